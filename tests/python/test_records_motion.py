"""MotorStatusData with its queries, ActionSequenceItem, ActionSequence, V3MotorStatusData
and FingertipPose."""
import pytest

import qv_halvex_sdk.main_mod as m

S = m.MotorState


def status(positions=(), speeds=(), currents=(), states=()):
    return m.MotorStatusData(list(positions), list(speeds), list(currents), list(states))


def test_motor_states_are_given_as_integers_and_read_back_as_members():
    d = status(states=[0, 1, 2, 3, 4, 255])
    assert d.states == [S.Idle, S.Running, S.Stall, S.Turbo, S.Unknown, S.Unknown]
    assert all(type(s) is S for s in d.states)
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        status(states=[0, 256])
    with pytest.raises(OverflowError):
        status(states=[-1])
    with pytest.raises(TypeError, match="^argument 'states': "):
        status(states=[S.Idle])


@pytest.mark.parametrize("positions,opened", [
    ([0] * 6 + [500], True),    # the seventh is ignored
    ([0, 1], False),
    ([], True),
    ([0, 0, 0, 0, 0, 1], False),
    ([0] * 6, True),
])
def test_is_opened(positions, opened):
    assert status(positions=positions).is_opened() is opened


@pytest.mark.parametrize("currents,states,idle", [
    ([0] * 5, [0] * 5, False),
    ([0] * 6, [0] * 6, True),
    ([0] * 7, [0] * 7, False),
    ([0] * 6, [0] * 5, False),
    ([0] * 5, [0] * 6, False),
    ([0] * 7, [0] * 6, False),
    ([0, 0, 0, 0, 0, 1], [0] * 6, False),
    ([0] * 6, [0, 0, 0, 0, 0, 1], False),
    ([0] * 6, [0, 0, 0, 0, 0, 7], False),  # Unknown is not Idle
])
def test_is_idle_looks_at_six_currents_and_states_only(currents, states, idle):
    assert status([1000, 5, 0, 0, 0, 0], [300] * 6, currents, states).is_idle() is idle


@pytest.mark.parametrize("positions,zelto1,zelto2", [
    ([400, 400, 990, 990, 990, 950], False, True),
    ([550, 550, 990, 990, 990, 949], False, False),
    ([1000, 1000], True, True),
    ([], True, True),
    ([550, 550, 990, 990, 990, 950], True, True),
    ([549, 1000, 1000, 1000, 1000, 1000], False, True),
    ([1000, 398, 1000, 1000, 1000, 1000], False, False),
    ([399, 399, 989, 990, 990, 950], False, False),
    ([399, 399, 990, 990, 990, 950], False, True),
    ([1000] * 6 + [0], True, True),  # the seventh is ignored
    ([65535] * 6, True, True),       # compared unsigned
])
def test_is_closed_thresholds(positions, zelto1, zelto2):
    d = status(positions=positions)
    assert d.is_closed(True) is zelto1
    assert d.is_closed(uses_zelto1_motor_api=False) is zelto2


def test_is_closed_takes_a_bool_only():
    d = status(positions=[0])
    for wrong in (1, 0, None, "True"):
        with pytest.raises(TypeError, match="^argument 'uses_zelto1_motor_api': "):
            d.is_closed(wrong)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'uses_zelto1_motor_api'"):
        d.is_closed()


def test_motor_status_method_docstrings():
    cls = m.MotorStatusData
    assert cls.is_closed.__text_signature__ == "($self, uses_zelto1_motor_api)"
    assert cls.is_closed.__doc__ == ("Check if hand is closed.\n\nArgs:\n    uses_zelto1_motor_api: "
                                     "Whether device uses Zelto1 Motor API")
    for name in ("is_opened", "is_idle", "desc"):
        assert getattr(cls, name).__text_signature__ == "($self)"
        assert getattr(cls, name).__doc__ is None


ITEM_TEXT = ("ActionSequenceItem {\n          \t index: 3,\n          \t duration: 500,\n"
             "          \t mode: 1,\n          \t positions: [0, 1000],\n          \t durations: [10, 20],\n"
             "          \t speeds: [-5, 5],\n          \t currents: [100, -100]\n      }")


def item():
    return m.ActionSequenceItem(3, 500, 1, [0, 1000], [10, 20], [-5, 5], [100, -100])


DESC = [
    (lambda: status([0, 500, 1000, 0, 0, 65535], [-1000, 0, 1000, 1, 2, 3], [-32768, 32767, 0, 0, 0, 0],
                    [0, 1, 2, 3, 4, 0]),
     "MotorStatusData {\n          \t positions: [0, 500, 1000, 0, 0, 65535],\n"
     "          \t speeds: [-1000, 0, 1000, 1, 2, 3],\n          \t currents: [-32768, 32767, 0, 0, 0, 0],\n"
     "          \t states: [Idle, Running, Stall, Turbo, Unknown, Idle],\n      }"),
    (lambda: status(),
     "MotorStatusData {\n          \t positions: [],\n          \t speeds: [],\n          \t currents: [],\n"
     "          \t states: [],\n      }"),
    (item, ITEM_TEXT),
    (lambda: m.ActionSequenceItem(255, 65535, 0, [], [], [], []),
     "ActionSequenceItem {\n          \t index: 255,\n          \t duration: 65535,\n          \t mode: 0,\n"
     "          \t positions: [],\n          \t durations: [],\n          \t speeds: [],\n"
     "          \t currents: []\n      }"),
    (lambda: m.ActionSequence(m.ActionSequenceId.CustomGesture22, [item(), item()]),
     "ActionSequence {\n          \t action_id: CustomGesture22,\n          \t data: ["
     + ITEM_TEXT + ", " + ITEM_TEXT + "]\n      }"),
    (lambda: m.ActionSequence(m.ActionSequenceId.DefaultGesturePoint, []),
     "ActionSequence {\n          \t action_id: DefaultGesturePoint,\n          \t data: []\n      }"),
    (lambda: m.FingertipPose(1, 2, 3, 0, 0, 0),
     "FingertipPose { x: 1.00, y: 2.00, z: 3.00, rx: 0.00, ry: 0.00, rz: 0.00 }"),
    (lambda: m.FingertipPose(1.5, -0.25, 123.456, -12.345, 99.999, 1e6),
     "FingertipPose { x: 1.50, y: -0.25, z: 123.46, rx: -12.35, ry: 100.00, rz: 1000000.00 }"),
    (lambda: m.V3MotorStatusData([0, 515, 0], [0, 0, 0], [-1.5, 2.25, 10], [0.126, 1, -3], [0, 7, 65535]),
     "V3MotorStatusData {\n  statuses: 0, 515, 0,\n  positions: [-1.50, 2.25, 10.00],\n"
     "  velocities: [0.00, 0.00, 0.00],\n  currents: [0.13, 1.00, -3.00],\n  errors: 0, 7, 65535\n"
     "1 fault(s): M1: FAULT[OC(OverCurrent)+OV(OverVoltage)](state=2)\n}"),
    (lambda: m.V3MotorStatusData([], [], [], [], []),
     "V3MotorStatusData {\n  statuses: ,\n  positions: [],\n  velocities: [],\n  currents: [],\n"
     "  errors: \nAll 0 motors OK\n}"),
]


@pytest.mark.parametrize("build,text", DESC, ids=[t.split(" ", 1)[0] + str(i) for i, (_, t) in enumerate(DESC)])
def test_desc_golden_texts(build, text):
    obj = build()
    assert obj.desc() == text
    assert obj.description == text


def summary_line(statuses):
    d = m.V3MotorStatusData(statuses, [], [], [], [])
    return d.desc().split("\n")[-2]


@pytest.mark.parametrize("statuses,line", [
    ([0] * 23, "All 23 motors OK"),
    ([0x0500] * 21, "All 21 motors OK"),  # a state without fault flags is healthy
    ([0x0060], "1 fault(s): M0: FAULT[Other](state=0)"),
    ([0x0080, 0x0020], "2 fault(s): M0: FAULT[Other](state=0), M1: FAULT[Other](state=0)"),
    ([0xFFFF], "1 fault(s): M0: FAULT[OC(OverCurrent)+OV(OverVoltage)+UV(UnderVoltage)+OT(OverTemp)"
               "+Stall+Other](state=255)"),
    ([0, 0x0310, 0, 0x0104, 0x0008],
     "3 fault(s): M1: FAULT[Stall](state=3), M3: FAULT[UV(UnderVoltage)](state=1), "
     "M4: FAULT[OT(OverTemp)](state=0)"),
])
def test_v3_fault_summary(statuses, line):
    assert summary_line(statuses) == line


def test_v3_motor_status_floats_are_single_precision_and_lists_need_not_match():
    d = m.V3MotorStatusData([1], [0.1, 2], [], [3.5], [1, 2, 3])
    assert d.velocities == [0.100000001490116119384765625, 2.0]
    assert all(type(v) is float for v in d.velocities)
    assert d.positions == [] and d.currents == [3.5] and d.errors == [1, 2, 3]


@pytest.mark.parametrize("attr,doc", [
    ("statuses", "Motor status codes (23 values)"),
    ("velocities", "Motor velocities in float (23 values)"),
    ("positions", "Motor positions in float (23 values)"),
    ("currents", "Motor currents in float (23 values)"),
    ("errors", "Motor error codes (23 values)"),
])
def test_v3_motor_status_attribute_docs(attr, doc):
    assert m.V3MotorStatusData.__dict__[attr].__doc__ == doc


def test_action_sequence_copies_its_items():
    first = item()
    seq = m.ActionSequence(m.ActionSequenceId.CustomGesture1, [first, m.ActionSequenceItem(
        0, 1, 2, [3], [4], [5], [6])])
    a, b = seq.data, seq.data
    assert [type(x) for x in a] == [m.ActionSequenceItem] * 2
    assert a[0] is not first and a[0] is not b[0]
    assert [x.desc() for x in a] == [x.desc() for x in b] == [ITEM_TEXT, m.ActionSequenceItem(
        0, 1, 2, [3], [4], [5], [6]).desc()]
    assert seq.action_id == m.ActionSequenceId.CustomGesture1


def test_action_sequence_refuses_other_objects_in_data():
    with pytest.raises(TypeError, match="^argument 'data': .*ActionSequenceItem"):
        m.ActionSequence(m.ActionSequenceId.CustomGesture1, [item(), m.TurboConfig(1, 2)])
    with pytest.raises(TypeError, match="^argument 'action_id': "):
        m.ActionSequence(1, [])
