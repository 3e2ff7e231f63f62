"""Protected currents, the thumb auxiliary lock current and the finger unit mode, on the
register roads and on classic CAN, against simulated hands that keep them."""

import pytest

import qv_halvex_sdk.main_mod as m
from motion_rigs import hand_on as motion_hand_on
from settings_links import can_params, padded, refused_at_the_call, settings_hand
from system_links import HW, PY_DEVICE, assert_docstrings, failure, logged, run

F = m.FingerId
U = m.FingerUnitMode
TARGET = "qv_halvex_sdk.halvex.api.motor_config"
NEEDS_LINK = "Operation requires Modbus or CAN FD protocol"
REFUSES_ZELTO1 = "Operation is not available on Zelto1 devices: these registers hold their factory stall and PWM tables"
READ, WRITE = 10, 9  # classic-CAN parameter read and write
RH, WS, WM = 0x03, 0x06, 0x10  # register reads and writes
CURRENTS = [100, 200, 300, 400, 500, 700]


# (call, its register requests, its classic-CAN parameter frames, its result)
CASES = [
    (lambda c, s: c.get_finger_protected_current(s, F.Index), [(RH, 932, 1)], [(READ, 18, padded())], 500),
    (lambda c, s: c.get_finger_protected_current(s, F.Thumb), [(RH, 930, 1)], [(READ, 16, padded())], 500),
    (lambda c, s: c.get_finger_protected_currents(s), [(RH, 930, 6)],
     [(READ, p, padded()) for p in range(16, 22)], [500] * 6),
    (lambda c, s: c.set_finger_protected_current(s, F.Middle, 700), [(WS, 933, 700)], [(WRITE, 19, padded(0xBC, 2))],
     ()),
    (lambda c, s: c.set_finger_protected_currents(s, CURRENTS), [(WM, 930, tuple(CURRENTS))],
     [(WRITE, 16 + k, padded(v & 0xFF, v >> 8)) for k, v in enumerate(CURRENTS)], ()),
    (lambda c, s: c.get_thumb_aux_lock_current(s), [(RH, 936, 1)], [(READ, 12, padded())], 300),
    # The hand takes at most 1000 over classic CAN; the register gets the value as it is.
    (lambda c, s: c.set_thumb_aux_lock_current(s, 1500), [(WS, 936, 1500)], [(WRITE, 12, padded(0xE8, 3))], ()),
    (lambda c, s: c.set_thumb_aux_lock_current(s, 999), [(WS, 936, 999)], [(WRITE, 12, padded(0xE7, 3))], ()),
    (lambda c, s: c.get_finger_unit_mode(s), [(RH, 937, 1)], [(READ, 13, padded())], U.Normalized),
    (lambda c, s: c.set_finger_unit_mode(s, U.Physical), [(WS, 937, 1)], [(WRITE, 13, padded(1))], ()),
    (lambda c, s: c.set_finger_unit_mode(s, U.Normalized), [(WS, 937, 0)], [(WRITE, 13, padded(0))], ()),
]


def can_defaults(hand):
    """What the simulated CAN hand answers before anything is written (the register hand's
    defaults of sim.motor_settings)."""
    for p in range(16, 22):
        hand.params[p] = padded(0xF4, 1)  # 500
    hand.params[12] = padded(0x2C, 1)  # 300
    hand.params[13] = padded(0)


@pytest.mark.parametrize("road", ["rtu", "canfd", "can"])
@pytest.mark.parametrize("hw", [HW.Zelto2Basic, HW.Zelto3Pro])
@pytest.mark.parametrize("call, registers, params, result", CASES)
def test_requests_on_each_road(road, hw, call, registers, params, result):
    async def main():
        async with settings_hand(road, hw) as link:
            if road == "can":
                can_defaults(link.sim)
            got = await call(link.ctx, link.slave)
            return got, (can_params(link) if road == "can" else link.requests())

    got, sent = run(main())
    assert got == result
    if road == "can":
        assert sent == params
    else:
        # One request each: a repeated attempt on a loaded machine only repeats it.
        assert sent and set(sent) == set(registers)


def test_a_generation1_hand_on_classic_can_is_served():
    # Its parameters are not the register tables: nothing to refuse there.
    async def main():
        async with settings_hand("can", HW.Zelto1Basic) as link:
            await link.ctx.set_finger_protected_current(link.slave, F.Pinky, 258)
            await link.ctx.set_finger_unit_mode(link.slave, U.Physical)
            return can_params(link), await link.ctx.get_finger_protected_current(link.slave, F.Pinky)

    sent, back = run(main())
    assert sent[:2] == [(WRITE, 21, padded(2, 1)), (WRITE, 13, padded(1))] and back == 258


@pytest.mark.parametrize("road", ["rtu", "canfd", "can"])
def test_values_round_trip(road):
    async def main():
        async with settings_hand(road) as link:
            ctx, s = link.ctx, link.slave
            await ctx.set_finger_protected_currents(s, CURRENTS)
            await ctx.set_finger_protected_current(s, F.ThumbAux, 65535)
            await ctx.set_thumb_aux_lock_current(s, 800)
            await ctx.set_finger_unit_mode(s, U.Physical)
            return (await ctx.get_finger_protected_currents(s), await ctx.get_finger_protected_current(s, F.Ring),
                    await ctx.get_thumb_aux_lock_current(s), await ctx.get_finger_unit_mode(s))

    assert run(main()) == ([100, 65535, 300, 400, 500, 700], 500, 800, U.Physical)


@pytest.mark.parametrize("value, mode", [(257, U.Physical), (1, U.Physical), (2, U.Normalized), (0x0100, U.Normalized)])
def test_unit_mode_register_is_read_by_its_low_byte(value, mode, records):
    async def main():
        async with settings_hand("rtu") as link:
            link.sim.set_holding(1, 937, [value])
            return await link.ctx.get_finger_unit_mode(1)

    assert run(main()) == mode
    assert logged(records, TARGET, "DEBUG") == ["get_finger_unit_mode: " + str(mode).split(".")[1]]


@pytest.mark.parametrize("reply, outcome", [
    (bytes([13, 2]), U.Normalized),
    (bytes([13, 1, 9]), U.Physical),
    (bytes([13]), "Error getting finger unit mode: get_finger_unit_mode: no response data"),
])
def test_unit_mode_from_classic_can(reply, outcome, records):
    async def main():
        async with settings_hand("can") as link:
            link.sim.add_fault("reply", data=reply)
            try:
                return await link.ctx.get_finger_unit_mode(link.slave)
            except RuntimeError as e:
                return str(e)

    assert run(main()) == outcome
    if isinstance(outcome, str):
        assert logged(records, PY_DEVICE, "WARNING") == [outcome]


@pytest.mark.parametrize("call, reply, text", [
    (lambda c, s: c.get_finger_protected_current(s, F.Index), bytes([18, 5]),
     "Error getting finger protected current: get_finger_protected_current, data length mismatch, expected: 2, "
     "got: 1"),
    (lambda c, s: c.get_finger_protected_currents(s), bytes([16]),
     "Error getting finger protected currents: get_finger_protected_currents, data length mismatch, expected: 2, "
     "got: 0"),
    (lambda c, s: c.get_thumb_aux_lock_current(s), bytes([12]),
     "Error getting thumb aux lock current: get_thumb_aux_lock_current: no response data"),
    (lambda c, s: c.get_thumb_aux_lock_current(s), bytes([12, 7]),
     "Error getting thumb aux lock current: get_thumb_aux_lock_current, data length mismatch, expected: 2, got: 1"),
    (lambda c, s: c.get_finger_protected_current(s, F.Index), bytes([17, 5, 0]),
     "Error getting finger protected current: get_can_params: address mismatch, expected: 18, got: 17"),
])
def test_short_classic_can_replies_fail(call, reply, text, records):
    async def main():
        async with settings_hand("can") as link:
            link.sim.add_fault("reply", data=reply)
            return await failure(call(link.ctx, link.slave))

    assert run(main()) == text
    assert text in logged(records, PY_DEVICE, "INFO")


def test_lock_current_reply_data_is_logged_before_its_value(records):
    async def main():
        async with settings_hand("can") as link:
            link.sim.params[12] = bytes([0x20, 3, 0, 0])
            return await link.ctx.get_thumb_aux_lock_current(link.slave)

    assert run(main()) == 800
    assert logged(records, TARGET, "INFO") == ["get_thumb_aux_lock_current, data: [32, 3, 0, 0]"]
    assert logged(records, TARGET, "DEBUG")[-1] == "get_thumb_aux_lock_current: 800"


def test_a_failing_exchange_ends_the_six_parameter_writes():
    async def main():
        async with settings_hand("can") as link:
            hand = link.sim
            previous = hand.handlers[WRITE]
            # The hand does not answer the write of Index (parameter 18).
            hand.handlers[WRITE] = lambda can_id, data: None if data[0] == 18 else previous(can_id, data)
            text = await failure(link.ctx.set_finger_protected_currents(link.slave, CURRENTS))
            return text, [p for _, p, _ in can_params(link)]

    text, sent = run(main())
    assert text.startswith("Error setting finger protected currents: ")
    assert sent == [16, 17, 18]


@pytest.mark.parametrize("road", ["rtu", "can", "protobuf", "none"])
@pytest.mark.parametrize("currents", [[1] * 5, [1] * 7, []])
def test_six_protected_currents_are_needed_before_anything_else(road, currents):
    async def main():
        async with settings_hand(road) as link:
            return await failure(link.ctx.set_finger_protected_currents(link.slave, currents)), link.sent_nothing()

    assert run(main()) == ("Error setting finger protected currents: set_finger_protected_currents: "
                           "protected_currents length must be 6", True)


def every_method(slave):
    """(failure text, call) of the eight methods."""
    return [
        ("Error getting finger protected current: ", lambda c: c.get_finger_protected_current(slave, F.Ring)),
        ("Error getting finger protected currents: ", lambda c: c.get_finger_protected_currents(slave)),
        ("Error setting finger protected current: ", lambda c: c.set_finger_protected_current(slave, F.Ring, 5)),
        ("Error setting finger protected currents: ", lambda c: c.set_finger_protected_currents(slave, [5] * 6)),
        ("Error getting thumb aux lock current: ", lambda c: c.get_thumb_aux_lock_current(slave)),
        ("Error setting thumb aux lock current: ", lambda c: c.set_thumb_aux_lock_current(slave, 5)),
        ("Error getting finger unit mode: ", lambda c: c.get_finger_unit_mode(slave)),
        ("Error setting finger unit mode: ", lambda c: c.set_finger_unit_mode(slave, U.Physical)),
    ]


@pytest.mark.parametrize("road", ["protobuf", "none"])
def test_roads_without_a_form_are_refused(road):
    async def main():
        async with settings_hand(road) as link:
            return [(p, await failure(call(link.ctx))) for p, call in every_method(link.slave)], link.sent_nothing()

    texts, nothing = run(main())
    assert [t for _, t in texts] == [p + NEEDS_LINK for p, _ in texts] and nothing


@pytest.mark.parametrize("road", ["rtu", "canfd"])
@pytest.mark.parametrize("hw", [HW.Zelto1Basic, HW.Zelto1Touch])
def test_generation1_hands_are_refused_on_the_register_road(road, hw, records):
    async def main():
        async with settings_hand(road, hw) as link:
            before = link.sim.get_holding(link.slave, 930, 12)
            texts = [(p, await failure(call(link.ctx))) for p, call in every_method(link.slave)]
            return texts, link.sent_nothing(), before, link.sim.get_holding(link.slave, 930, 12)

    texts, nothing, before, after = run(main())
    assert [t for _, t in texts] == [p + REFUSES_ZELTO1 for p, _ in texts]
    assert nothing and after == before and before[6:] == [500] * 6  # the stall durations at 936
    assert logged(records, TARGET, "DEBUG") == []
    assert "Error getting finger unit mode: " + REFUSES_ZELTO1 in logged(records, PY_DEVICE, "WARNING")


def test_unit_mode_is_cached_only_once_the_hand_took_it():
    # A generation-2 hand on classic CAN takes positions in tenths unless its mode is Physical.
    async def main():
        async with motion_hand_on("can", hw=HW.Zelto2Basic) as rig:
            ctx, s = rig.ctx, rig.slave
            rig.sim.add_fault("tx_error", message="bus off")
            refused = await failure(ctx.set_finger_unit_mode(s, U.Physical))
            await ctx.set_finger_position(s, F.Thumb, 200)
            await ctx.set_finger_unit_mode(s, U.Physical)
            await ctx.set_finger_position(s, F.Thumb, 200)
            rig.sim.add_fault("empty")
            silent = await failure(ctx.set_finger_unit_mode(s, U.Normalized))
            await ctx.set_finger_position(s, F.Thumb, 200)
            return refused, silent, [f.data[2] for f in rig.sent()]

    refused, silent, thumb = run(main())
    assert refused == "Error setting finger unit mode: OSError: bus off"
    assert silent.startswith("Error setting finger unit mode: set_can_params: no response data")
    assert thumb == [20, 200, 200]


def test_set_unit_mode_refuses_a_slave_outside_the_table_before_it_starts(records):
    async def main():
        async with settings_hand("rtu") as link:
            text = await failure(link.ctx.set_finger_unit_mode(250, U.Physical))
            return text, link.sent_nothing()

    text, nothing = run(main())
    assert text == "Slave id 250 is outside the per-slave table (0~247)" and nothing
    assert logged(records, TARGET, "INFO") == []


def test_register_road_debug_lines(records):
    async def main():
        async with settings_hand("canfd") as link:
            ctx, s = link.ctx, link.slave
            await ctx.get_finger_protected_current(s, F.Pinky)
            await ctx.set_finger_protected_current(s, F.Thumb, 9)
            await ctx.get_thumb_aux_lock_current(s)
            await ctx.set_thumb_aux_lock_current(s, 1500)
            await ctx.get_finger_protected_currents(s)
            await ctx.set_finger_protected_currents(s, [1] * 6)

    run(main())
    assert logged(records, TARGET, "DEBUG") == [
        "get_finger_protected_current: Pinky, addr: 935",
        "set_finger_protected_current, finger: Thumb, addr: 930, protected_current: 9",
        "get_thumb_aux_lock_current, addr: 936",
        "set_thumb_aux_lock_current, addr: 936, lock_current: 1500",
    ]


@pytest.mark.parametrize("call, error", [
    (lambda c: c.set_finger_protected_currents(1, [70000] + [0] * 5), OverflowError),
    (lambda c: c.set_finger_protected_currents(1, "123456"), TypeError),
    (lambda c: c.set_thumb_aux_lock_current(1, -1), OverflowError),
    (lambda c: c.set_finger_unit_mode(1, 1), TypeError),
    (lambda c: c.get_finger_protected_current(1, 1), TypeError),
])
def test_arguments_are_checked_before_anything_is_sent(call, error):
    assert refused_at_the_call(call, error)


def test_docstrings():
    sid = "Args:\n    slave_id: Device slave ID"
    assert_docstrings([
        ("get_finger_protected_current", "($self, slave_id, finger_id)",
         "Get protected current for a single finger (Zelto2 only).\n\n" + sid
         + "\n    finger_id: Finger ID\n\nReturns:\n    int: Protected current value"),
        ("get_finger_protected_currents", "($self, slave_id)",
         "Get protected currents for all fingers (Zelto2 only).\n\n" + sid
         + "\n\nReturns:\n    list: Protected current array (length 6)"),
        ("set_finger_protected_current", "($self, slave_id, finger_id, current)",
         "Set protected current for a single finger (Zelto2 only).\n\n" + sid
         + "\n    finger_id: Finger ID\n    current: Protected current value"),
        ("set_finger_protected_currents", "($self, slave_id, protected_currents)",
         "Set protected currents for all fingers (Zelto2 only).\n\nProtected current is the threshold for stall "
         "detection.\n\n" + sid + "\n    protected_currents: Current array (length 6)"),
        ("get_thumb_aux_lock_current", "($self, slave_id)",
         "Get thumb auxiliary motor lock current (Zelto2 only).\n\n" + sid + "\n\nReturns:\n    int: Lock current value"),
        ("set_thumb_aux_lock_current", "($self, slave_id, lock_current)",
         "Set thumb auxiliary motor lock current (Zelto2 only).\n\n" + sid + "\n    lock_current: Lock current value"),
        ("get_finger_unit_mode", "($self, slave_id)",
         "Get finger unit mode (Zelto2 only).\n\n" + sid + "\n\nReturns:\n    FingerUnitMode: Current finger unit mode"),
        ("set_finger_unit_mode", "($self, slave_id, mode)",
         "Set finger unit mode (Zelto2 only).\n\n" + sid + "\n    mode: FingerUnitMode (FiveFingers or SixFingers)"),
    ])
