"""The eight buffer classes and PressureDetailedItem, written through the test-only module
`_qv_collector_probe` (the writer side a running collector plays) and read from Python."""
import threading

import pytest

import _qv_collector_probe as probe
import qv_halvex_sdk.main_mod as m

OVERFLOW = "^out of range integral type conversion attempted$"

# The probe's samples carry their tag where these functions look.
SINGLE = {
    "MotorStatusBuffer": lambda r: r.positions[0],
    "V3MotorStatusBuffer": lambda r: r.statuses[0],
    "V3TouchDataBuffer": lambda r: r.summary[0],
    "Force3DTouchDataBuffer": lambda r: r.index.summary.fz,
    "ArrayPressureTouchDataBuffer": lambda r: r.status.sensor_status,
}
PARTS = {
    "TouchStatusBuffer": (5, lambda r: r.normal_force1, "finger_index must be 0-4"),
    "PressureSummaryBuffer": (6, lambda r: r // 10, "finger_index must be 0-5 (0-4=fingers, 5=palm)"),
    "PressureDetailedBuffer": (6, lambda r: r.sensors[0] // 100, "finger_index must be 0-5 (0-4=fingers, 5=palm)"),
}

MOTOR_METHODS = ["pop_all", "pop_latest", "peek_latest", "peek_all", "len", "is_empty", "clear"]
METHODS = {
    "MotorStatusBuffer": MOTOR_METHODS,
    "V3MotorStatusBuffer": ["pop_all", "pop_latest", "peek_latest", "len", "is_empty", "clear"],
    "V3TouchDataBuffer": ["pop_all", "peek_latest", "len", "is_empty", "clear"],
    "Force3DTouchDataBuffer": ["pop_all", "peek_latest", "len", "is_empty", "clear"],
    "ArrayPressureTouchDataBuffer": ["pop_all", "peek_latest", "len", "is_empty", "clear"],
    "TouchStatusBuffer": ["pop_all", "pop_finger", "pop_latest_all", "len_all", "clear"],
    "PressureSummaryBuffer": ["pop_all", "pop_finger", "pop_latest_all", "len_all", "is_empty", "clear"],
    "PressureDetailedBuffer": ["pop_all", "pop_finger", "pop_latest_all", "len_all", "is_empty", "clear"],
}

CLASS_DOCS = [
    ("MotorStatusBuffer", "Motor status shared buffer\n\nUses shared memory + polling mode to avoid GIL overhead "
     "from callbacks\nSDK side writes quickly, Python/C side reads on demand"),
    ("V3MotorStatusBuffer", "V3 motor status shared buffer for Zelto3 devices\n\nUses shared memory + polling mode "
     "to avoid GIL overhead from callbacks.\nStores V3MotorStatusData (23 motors with float "
     "position/velocity/current)."),
    ("V3TouchDataBuffer", "V3 touch data shared buffer for Zelto3 devices\n\nUses shared memory + polling mode to "
     "avoid GIL overhead from callbacks.\nStores V3TouchData (summary + 11 module pressure arrays)."),
    ("TouchStatusBuffer", "Touch sensor status shared buffer\n\nUses shared memory + polling mode to avoid GIL "
     "overhead from callbacks"),
    ("PressureSummaryBuffer", "Pressure summary buffer (Summary mode)\n\nFor Modulus pressure touch sensor summary "
     "data\nOne buffer per part, storing u16 pressure values"),
    ("PressureDetailedBuffer", "Pressure detailed data buffer (Detailed mode)\n\nFor Modulus pressure touch sensor "
     "detailed sensor point data\nOne buffer per part, storing PressureDetailedItem"),
    ("Force3DTouchDataBuffer", "Force3D touch data shared buffer\n\nStores Force3DTouchData (4 fingers × 3D force "
     "summary + arrays)."),
    ("ArrayPressureTouchDataBuffer", "ArrayPressure touch data shared buffer\n\nStores ArrayPressureTouchData (status "
     "+ 25 registers = 5 fingers × 5 params)."),
]
NAMES = [name for name, _ in CLASS_DOCS]


def filled(name, tags, limit=1000, max_size=10):
    b = getattr(m, name)(max_size)
    probe.push(b, tags, limit)
    return b


# ---- Classes ---------------------------------------------------------------------------------

def test_buffer_classes_follow_fingertip_pose_then_data_collector():
    start = m.__all__.index("FingertipPose") + 1
    assert m.__all__[start:start + 9] == NAMES + ["DataCollector"]
    assert "PressureDetailedItem" not in m.__all__ and not hasattr(m, "PressureDetailedItem")


@pytest.mark.parametrize("name,doc", CLASS_DOCS, ids=NAMES)
def test_class_docstring_signature_and_method_table(name, doc):
    cls = getattr(m, name)
    assert cls.__doc__ == doc
    assert cls.__text_signature__ == "(max_size)"
    assert [k for k in vars(cls) if not k.startswith("__")] == METHODS[name]
    buf = cls(0)
    with pytest.raises(TypeError):
        len(buf)
    with pytest.raises(TypeError):
        iter(buf)
    assert not hasattr(buf, "max_size") and not hasattr(buf, "push")
    assert repr(buf).startswith("<builtins.%s object at 0x" % name)


METHOD_DOCS = [
    ("MotorStatusBuffer", "pop_all", "pop_all($self)", "Get all pending motor status data"),
    ("MotorStatusBuffer", "pop_latest", "pop_latest($self, count)", "Get the latest N motor status data items"),
    ("V3MotorStatusBuffer", "pop_all", "pop_all($self)", "Get all pending V3 motor status data"),
    ("V3MotorStatusBuffer", "pop_latest", "pop_latest($self, count)",
     "Get the latest N V3 motor status data items"),
    ("V3TouchDataBuffer", "pop_all", "pop_all($self)", "Get all pending V3 touch data"),
    ("Force3DTouchDataBuffer", "pop_all", "pop_all($self)", "Get all pending Force3D touch data"),
    ("ArrayPressureTouchDataBuffer", "pop_all", "pop_all($self)", "Get all pending ArrayPressure touch data"),
    ("MotorStatusBuffer", "peek_latest", "peek_latest($self)", "Peek at the latest data without removing it"),
    ("MotorStatusBuffer", "peek_all", "peek_all($self)", "Peek at all data without removing it"),
    ("Force3DTouchDataBuffer", "len", "len($self)", "Check the number of items in the buffer"),
    ("V3TouchDataBuffer", "is_empty", "is_empty($self)", "Check if the buffer is empty"),
    ("ArrayPressureTouchDataBuffer", "clear", "clear($self)", "Clear the buffer"),
    ("TouchStatusBuffer", "pop_all", "pop_all($self)", "Get touch data for all fingers"),
    ("TouchStatusBuffer", "pop_finger", "pop_finger($self, finger_index)", "Get touch data for a single finger"),
    ("TouchStatusBuffer", "pop_latest_all", "pop_latest_all($self)", "Get the latest data for all fingers"),
    ("TouchStatusBuffer", "len_all", "len_all($self)", "Check the number of items in each finger's buffer"),
    ("TouchStatusBuffer", "clear", "clear($self)", "Clear all buffers"),
    ("PressureSummaryBuffer", "pop_finger", "pop_finger($self, finger_index)", None),
    ("PressureDetailedBuffer", "is_empty", "is_empty($self)", None),
]


@pytest.mark.parametrize("name,method,signature,doc", METHOD_DOCS)
def test_method_text_signatures_and_docstrings(name, method, signature, doc):
    fn = getattr(getattr(m, name), method)
    assert method + fn.__text_signature__ == signature
    assert fn.__doc__ == doc


# ---- Single-queue classes --------------------------------------------------------------------

@pytest.mark.parametrize("name", SINGLE)
def test_new_buffer_reads_nothing(name):
    b = getattr(m, name)(10)
    assert b.pop_all() == []
    assert b.peek_latest() is None
    assert b.len() == 0
    assert b.is_empty() is True
    if hasattr(b, "pop_latest"):
        assert b.pop_latest(5) == []
    if hasattr(b, "peek_all"):
        assert b.peek_all() == []


@pytest.mark.parametrize("name", SINGLE)
def test_pops_take_oldest_first_and_peek_copies(name):
    tag = SINGLE[name]
    b = filled(name, [1, 2, 3, 4, 5])
    assert b.len() == 5 and b.is_empty() is False
    peeked = b.peek_latest()
    assert tag(peeked) == 5 and b.len() == 5
    if hasattr(b, "pop_latest"):
        assert [tag(r) for r in b.pop_latest(2)] == [4, 5]
        assert b.len() == 3
    popped = b.pop_all()
    assert [tag(r) for r in popped] == ([1, 2, 3] if hasattr(b, "pop_latest") else [1, 2, 3, 4, 5])
    assert b.len() == 0 and b.is_empty() is True
    assert tag(peeked) == 5  # still valid after the pop
    assert peeked is not b.peek_latest()


@pytest.mark.parametrize("name", [n for n in SINGLE if "pop_latest" in METHODS[n]])
@pytest.mark.parametrize("count,taken,left", [
    (0, [], [1, 2, 3, 4, 5]),
    (1, [5], [1, 2, 3, 4]),
    (2, [4, 5], [1, 2, 3]),
    (5, [1, 2, 3, 4, 5], []),
    (7, [1, 2, 3, 4, 5], []),
    (2 ** 64 - 1, [1, 2, 3, 4, 5], []),
])
def test_pop_latest_takes_the_newest_in_queue_order(name, count, taken, left):
    tag = SINGLE[name]
    b = filled(name, [1, 2, 3, 4, 5], max_size=2)
    assert [tag(r) for r in b.pop_latest(count)] == taken
    assert [tag(r) for r in b.pop_all()] == left


def test_peek_all_copies_every_record_oldest_first():
    b = filled("MotorStatusBuffer", [7, 8, 9])
    first = b.peek_all()
    assert [r.positions[0] for r in first] == [7, 8, 9]
    assert [r.positions[0] for r in b.peek_all()] == [7, 8, 9]
    assert all(a is not c for a, c in zip(first, b.peek_all()))
    assert b.len() == 3


@pytest.mark.parametrize("limit,max_size,kept", [
    (3, 10, [3, 4, 5]),
    (1, 10, [5]),
    (0, 10, [5]),
    (5, 0, [1, 2, 3, 4, 5]),
    (1000, 2, [1, 2, 3, 4, 5]),  # the writer's limit bounds the queue, not max_size
])
def test_push_past_the_writers_limit_drops_the_oldest(limit, max_size, kept):
    b = filled("V3MotorStatusBuffer", [1, 2, 3, 4, 5], limit=limit, max_size=max_size)
    assert [r.statuses[0] for r in b.pop_all()] == kept


def test_a_small_max_size_still_holds_the_collectors_thousand():
    b = filled("MotorStatusBuffer", range(1500), limit=1000, max_size=10)
    assert b.len() == 1000
    records = b.pop_all()
    assert records[0].positions[0] == 500 and records[-1].positions[0] == 1499


def test_clear_discards_every_record():
    b = filled("ArrayPressureTouchDataBuffer", [1, 2, 3])
    assert b.clear() is None
    assert b.is_empty() and b.pop_all() == []
    probe.push(b, [4])
    assert [r.status.sensor_status for r in b.pop_all()] == [4]


# ---- Records handed to Python ----------------------------------------------------------------

def test_records_become_objects_of_their_data_classes():
    motor = filled("MotorStatusBuffer", [10]).pop_all()[0]
    assert type(motor) is m.MotorStatusData
    assert (motor.positions, motor.speeds, motor.currents) == (
        [10, 11, 12, 13, 14, 15], [0, -1, -2, -3, -4, -5], [0, 10, 20, 30, 40, 50])
    assert motor.states == [m.MotorState.Running] * 6

    v3 = filled("V3MotorStatusBuffer", [3]).peek_latest()
    assert type(v3) is m.V3MotorStatusData
    assert (v3.statuses, v3.velocities, v3.positions, v3.currents, v3.errors) == ([3], [3.5], [6.0], [-3.0], [4])

    touch = filled("V3TouchDataBuffer", [9]).pop_all()[0]
    assert type(touch) is m.V3TouchData
    assert touch.summary == [9] * 16 and touch.modules == [[9, k] for k in range(11)]

    force = filled("Force3DTouchDataBuffer", [200]).peek_latest()
    assert type(force).__name__ == "Force3DTouchData" and not hasattr(m, "Force3DTouchData")
    points = [getattr(force, f).summary for f in ("index", "middle", "ring", "pinky")]
    assert [(p.fx, p.fy, p.fz) for p in points] == [(-1, 1, 200), (-2, 2, 200), (-3, 3, 200), (-4, 4, 200)]
    assert force.index.points == []


@pytest.mark.parametrize("tag,warm", [(7, True), (8, False)])
def test_array_pressure_records_and_their_status_objects(tag, warm):
    data = filled("ArrayPressureTouchDataBuffer", [tag]).pop_all()[0]
    for cls, doc in ((type(data), "ArrayPressure touch data"), (type(data.status), "ArrayPressure touch sensor status")):
        assert cls.__doc__ == doc
        assert not hasattr(m, cls.__name__) and cls.__name__ not in m.__all__
        with pytest.raises(TypeError, match="^No constructor defined for %s$" % cls.__name__):
            cls()
    assert data.data == list(range(tag, tag + 25))
    first, second = data.status, data.status
    assert first is not second
    assert (first.sensor_status, first.warmup_complete) == (second.sensor_status, second.warmup_complete) == (tag, warm)
    assert first.warmup_complete is warm
    assert [k for k in vars(type(data)) if not k.startswith("__")] == ["status", "data"]
    assert type(data).status.__doc__ == "Sensor status"
    assert type(data).data.__doc__ == "Raw pressure data (25 registers = 50 bytes)"
    assert type(first).sensor_status.__doc__ == "Sensor status (5 bits, one per finger, 1=abnormal)"
    assert type(first).warmup_complete.__doc__ == "Warmup status (0x00: warming up, 0x01: complete)"


# ---- Per-part classes ------------------------------------------------------------------------

@pytest.mark.parametrize("name", PARTS)
def test_new_part_buffer_reads_nothing(name):
    n = PARTS[name][0]
    b = getattr(m, name)(10)
    assert b.pop_all() == [[]] * n
    assert b.pop_latest_all() == [None] * n
    assert b.len_all() == [0] * n
    if hasattr(b, "is_empty"):
        assert b.is_empty() is True


@pytest.mark.parametrize("name", PARTS)
def test_part_queues_drain_apart(name):
    n, tag, _ = PARTS[name]
    b = filled(name, [1, 2, 3])
    assert b.len_all() == [3] * n
    last = n - 1
    assert [tag(r) for r in b.pop_finger(last)] == [1, 2, 3]
    assert b.len_all() == [3] * last + [0]
    if hasattr(b, "is_empty"):
        assert b.is_empty() is False
    latest = b.pop_latest_all()
    assert [tag(r) for r in latest[:last]] == [3] * last and latest[last] is None
    assert b.len_all() == [2] * last + [0]
    assert [[tag(r) for r in q] for q in b.pop_all()] == [[1, 2]] * last + [[]]
    assert b.len_all() == [0] * n
    if hasattr(b, "is_empty"):
        assert b.is_empty() is True


def test_part_records_keep_their_part():
    touch = filled("TouchStatusBuffer", [4]).pop_latest_all()
    assert [type(t) for t in touch] == [m.TouchFingerItem] * 5
    assert [t.tangential_direction1 for t in touch] == [0, 1, 2, 3, 4]

    assert filled("PressureSummaryBuffer", [2]).pop_all() == [[20], [21], [22], [23], [24], [25]]

    items = filled("PressureDetailedBuffer", [3]).pop_latest_all()
    assert [len(i.sensors) for i in items] == [9, 9, 9, 9, 9, 46]
    assert items[1].sensors == list(range(309, 318))
    assert items[5].sensors == list(range(345, 391))


@pytest.mark.parametrize("name", PARTS)
def test_pop_finger_refuses_a_part_that_does_not_exist(name):
    n, _, text = PARTS[name]
    b = filled(name, [1])
    with pytest.raises(ValueError, match="^%s$" % text.replace("(", r"\(").replace(")", r"\)")):
        b.pop_finger(n)
    with pytest.raises(ValueError):
        b.pop_finger(2 ** 64 - 1)
    with pytest.raises(OverflowError, match=OVERFLOW):
        b.pop_finger(-1)
    with pytest.raises(TypeError, match="^argument 'finger_index': "):
        b.pop_finger("1")
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'finger_index'"):
        b.pop_finger()
    assert b.len_all() == [1] * n


def test_clear_empties_every_part():
    b = filled("TouchStatusBuffer", [1, 2])
    assert b.clear() is None
    assert b.len_all() == [0] * 5


def test_reader_sees_whole_samples_while_a_writer_pushes_without_the_interpreter_lock():
    total = 3000
    b = m.PressureSummaryBuffer(8)
    writer = threading.Thread(target=probe.push, args=(b, list(range(total)), total))
    writer.start()
    seen = []
    while len(seen) < total:
        parts = b.pop_all()
        assert len({len(p) for p in parts}) == 1
        for sample in zip(*parts):
            assert [v % 10 for v in sample] == list(range(6))
            assert len({v // 10 for v in sample}) == 1
            seen.append(sample[0] // 10)
    writer.join()
    assert seen == list(range(total))


# ---- Constructor arguments -------------------------------------------------------------------

@pytest.mark.parametrize("name", NAMES)
def test_max_size_is_one_unsigned_64_bit_integer(name):
    cls = getattr(m, name)
    for ok in (0, 10, 2 ** 64 - 1):
        cls(ok)
    cls(max_size=3)
    with pytest.raises(OverflowError, match=OVERFLOW):
        cls(-1)
    with pytest.raises(OverflowError, match=OVERFLOW):
        cls(2 ** 64)
    with pytest.raises(TypeError, match="^argument 'max_size': "):
        cls("10")
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'max_size'"):
        cls()


def test_an_unreservable_max_size_still_gives_a_working_buffer():
    b = m.PressureDetailedBuffer(2 ** 64 - 1)
    probe.push(b, [1, 2], 1)
    assert b.len_all() == [1] * 6


def test_pop_latest_count_is_an_unsigned_64_bit_integer():
    b = filled("MotorStatusBuffer", [1])
    with pytest.raises(OverflowError, match=OVERFLOW):
        b.pop_latest(-1)
    with pytest.raises(TypeError, match="^argument 'count': "):
        b.pop_latest(1.5)
    assert [r.positions[0] for r in b.pop_latest(count=1)] == [1]


# ---- PressureDetailedItem --------------------------------------------------------------------

@pytest.fixture
def item_class():
    return type(filled("PressureDetailedBuffer", [0]).pop_latest_all()[0])


def test_pressure_detailed_item_class(item_class):
    assert item_class.__name__ == "PressureDetailedItem"
    assert item_class.__text_signature__ is None
    assert item_class.__doc__ == ("Pressure sensor detailed data (Detailed mode)\n\nFor Modulus pressure touch sensor "
                                  "detailed sensor point data\n- Fingers: 9 sensor points\n- Palm: 46 sensor points")
    with pytest.raises(TypeError, match="^No constructor defined for PressureDetailedItem$"):
        item_class()
    assert item_class.new_finger.__text_signature__ == "(sensors)"
    assert item_class.new_finger.__doc__ == "Create finger data (9 sensor points)"
    assert item_class.new_palm.__doc__ == "Create palm data (46 sensor points)"
    assert item_class.sensors.__doc__ == ("Get valid sensor point data (returns only valid sensors based on "
                                          "sensor_count)")
    assert not hasattr(item_class, "sensor_count")


def test_new_finger_and_new_palm(item_class):
    finger = item_class.new_finger(list(range(100, 109)))
    assert finger.sensors == list(range(100, 109))
    assert item_class.new_finger(sensors=(65535,) * 9).sensors == [65535] * 9
    assert item_class.new_palm(range(46)).sensors == list(range(46))
    first = finger.sensors
    first.clear()
    assert finger.sensors == list(range(100, 109))


@pytest.mark.parametrize("make,sensors,error,pattern", [
    ("new_finger", [1] * 8, ValueError, "^Finger data must have exactly 9 sensors$"),
    ("new_finger", [1] * 10, ValueError, "^Finger data must have exactly 9 sensors$"),
    ("new_finger", [], ValueError, "^Finger data must have exactly 9 sensors$"),
    ("new_palm", [1] * 9, ValueError, "^Palm data must have exactly 46 sensors$"),
    ("new_finger", "123456789", TypeError, "^argument 'sensors': Can't extract `str` to `Vec`$"),
    ("new_finger", 9, TypeError, "^argument 'sensors': "),
    ("new_finger", [1] * 8 + ["x"], TypeError, "^argument 'sensors': "),
    ("new_finger", [1] * 8 + [70000], OverflowError, OVERFLOW),
    ("new_palm", [-1] * 46, OverflowError, OVERFLOW),
])
def test_item_constructors_refuse_wrong_sensor_lists(item_class, make, sensors, error, pattern):
    with pytest.raises(error, match=pattern):
        getattr(item_class, make)(sensors)
