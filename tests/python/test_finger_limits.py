"""Finger limits and motor settings against simulated hands that keep them, on the register
roads; the refusals on other roads and on generation-1 hands, whose registers there hold
their factory stall and PWM tables."""

import pytest

import qv_halvex_sdk.main_mod as m
from settings_links import refused_at_the_call, settings_hand
from sim.system import PWM_TABLES, STALL_CURRENT_TABLES, STALL_DURATION
from system_links import HW, PY_DEVICE, assert_docstrings, failure, logged, run

F = m.FingerId
TARGET = "qv_halvex_sdk.halvex.api.motor_config"
NEEDS_LINK = "Operation requires Modbus or CAN FD protocol"
REFUSES_ZELTO1 = "Operation is not available on Zelto1 devices: these registers hold their factory stall and PWM tables"
REGISTER_ROADS = ("rtu", "canfd")
READ_HOLDING = 0x03

# Every limit: getter, setter, its pair register, its block and the failure texts' word.
LIMITS = [
    ("get_finger_min_position", "set_finger_min_position", 938, 946, "min position"),
    ("get_finger_max_position", "set_finger_max_position", 940, 952, "max position"),
    ("get_finger_max_speed", "set_finger_max_speed", 942, 958, "max speed"),
    ("get_finger_max_current", "set_finger_max_current", 944, 964, "max current"),
]
# What the simulated hand starts with, in the same order.
DEFAULTS = {946: 0, 952: 1000, 958: 1000, 964: 1000}
ARG_NAME = {"min position": "position", "max position": "position", "max speed": "speed", "max current": "current"}


@pytest.mark.parametrize("road", REGISTER_ROADS)
@pytest.mark.parametrize("hw", [HW.Zelto2Basic, HW.Zelto1Advanced, HW.Zelto3Pro])
@pytest.mark.parametrize("getter, setter, pair, block, word", LIMITS)
def test_single_limits(road, hw, getter, setter, pair, block, word, records):
    async def main():
        async with settings_hand(road, hw) as link:
            await getattr(link.ctx, setter)(link.slave, F.Ring, 65535)
            writes = link.writes()
            link.clear()
            got = await getattr(link.ctx, getter)(link.slave, F.Ring)
            other = await getattr(link.ctx, getter)(link.slave, F.Thumb)
            return writes, link.reads(), got, other, link.settings.limits(4)

    writes, reads, got, other, ring = run(main())
    assert writes == [(pair, (4, 65535))]
    assert reads == [(READ_HOLDING, block + 4, 1), (READ_HOLDING, block, 1)]
    assert got == 65535 and other == DEFAULTS[block]
    assert ring[(block - 946) // 6] == 65535
    assert logged(records, TARGET, "DEBUG") == ["{}: Ring, {}: 65535".format(setter, ARG_NAME[word]),
                                                "{}: Ring".format(getter), "{}: Thumb".format(getter)]


@pytest.mark.parametrize("road", REGISTER_ROADS)
def test_settings_of_one_finger_and_of_all(road, records):
    async def main():
        async with settings_hand(road) as link:
            ctx = link.ctx
            await ctx.set_finger_settings(link.slave, F.Index, m.MotorSettings(100, 900, 500, 300))
            writes = link.writes()
            link.clear()
            one = await ctx.get_finger_settings(link.slave, F.Index)
            every = await ctx.get_all_finger_settings(link.slave)
            return writes, link.reads(raw=True), one, every

    writes, reads, one, every = run(main())
    # The four pairs of the finger in one request.
    assert writes == [(938, (2, 100, 2, 900, 2, 500, 2, 300))]
    fields = lambda s: (s.min_position, s.max_position, s.max_speed, s.max_current)  # noqa: E731
    assert fields(one) == (100, 900, 500, 300)
    assert [fields(s) for s in every] == [(0, 1000, 1000, 1000)] * 2 + [(100, 900, 500, 300)] + [
        (0, 1000, 1000, 1000)] * 3
    assert set(reads) == {(READ_HOLDING, 946, 24)}
    text = ("MotorSettings {\n          \t min_position: 100,\n          \t max_position: 900,\n          \t "
            "max_speed: 500,\n          \t max_current: 300,\n        }")
    assert logged(records, TARGET, "DEBUG") == ["set_finger_settings: Index, settings: " + text,
                                                "get_finger_settings: Index", "get_all_finger_settings"]


def test_settings_pick_their_finger_from_each_block():
    async def main():
        async with settings_hand("canfd") as link:
            link.sim.set_holding(link.slave, 946, list(range(1, 25)))
            pinky = await link.ctx.get_finger_settings(link.slave, F.Pinky)
            return (pinky.min_position, pinky.max_position, pinky.max_speed, pinky.max_current)

    # Registers 951, 957, 963 and 969.
    assert run(main()) == (6, 12, 18, 24)


def every_method(slave):
    """(failure text, call) of each of the eleven methods."""
    calls = []
    for getter, setter, _, _, word in LIMITS:
        calls.append(("Error getting finger {}: ".format(word), lambda c, g=getter: getattr(c, g)(slave, F.Middle)))
        calls.append(("Error setting finger {}: ".format(word), lambda c, s=setter: getattr(c, s)(slave, F.Middle, 7)))
    calls += [
        ("Error getting finger settings: ", lambda c: c.get_finger_settings(slave, F.Middle)),
        ("Error getting all finger settings: ", lambda c: c.get_all_finger_settings(slave)),
        ("Error setting finger settings: ", lambda c: c.set_finger_settings(slave, F.Middle, m.MotorSettings(1, 2, 3, 4))),
    ]
    return calls


@pytest.mark.parametrize("road", ["can", "protobuf", "none"])
def test_other_roads_are_refused(road, records):
    async def main():
        async with settings_hand(road) as link:
            texts = [(prefix, await failure(call(link.ctx))) for prefix, call in every_method(link.slave)]
            return texts, link.sent_nothing()

    texts, nothing = run(main())
    assert [t for _, t in texts] == [p + NEEDS_LINK for p, _ in texts]
    assert nothing and logged(records, TARGET) == []
    assert [t for _, t in texts] == [t for t in logged(records, PY_DEVICE, "INFO") if t.startswith("Error")]


@pytest.mark.parametrize("road", REGISTER_ROADS)
@pytest.mark.parametrize("hw", [HW.Zelto1Basic, HW.Zelto1Touch])
def test_generation1_hands_keep_their_factory_tables(road, hw, records):
    tables = (STALL_DURATION, 42)  # 936 to 977: stall durations, then the PWM and stall-current tables

    async def main():
        async with settings_hand(road, hw) as link:
            before = link.sim.get_holding(link.slave, *tables)
            texts = [(prefix, await failure(call(link.ctx))) for prefix, call in every_method(link.slave)]
            return texts, link.sent_nothing(), before, link.sim.get_holding(link.slave, *tables)

    texts, nothing, before, after = run(main())
    assert [t for _, t in texts] == [p + REFUSES_ZELTO1 for p, _ in texts]
    assert nothing and after == before
    assert before[PWM_TABLES - STALL_DURATION] == 600 and before[STALL_CURRENT_TABLES - STALL_DURATION] == 300
    assert logged(records, TARGET) == []


def test_a_slave_outside_the_table_is_refused_on_the_register_road():
    async def main():
        async with settings_hand("rtu") as link:
            return [await failure(call(link.ctx)) for _, call in every_method(250)], link.sent_nothing()

    texts, nothing = run(main())
    assert texts and all(t == "Slave id 250 is outside the per-slave table (0~247)" for t in texts) and nothing


def test_a_request_that_fails_is_reported_with_the_register_layer_error():
    async def main():
        async with settings_hand("rtu") as link:
            link.sim.add_fault("exception", times=None, code=2)
            get = await failure(link.ctx.get_finger_max_speed(1, F.Thumb))
            put = await failure(link.ctx.set_finger_max_speed(1, F.Thumb, 5))
            return get, put

    get, put = run(main())
    assert get == ("Error getting finger max speed: Failed, slave[1] read_holding_registers(address: 958, count: 1) "
                   "failed after 2 attempts")
    assert put == "Error setting finger max speed: Illegal data address"


@pytest.mark.parametrize("call, error", [
    (lambda c: c.set_finger_max_speed(1, F.Thumb, 65536), OverflowError),
    (lambda c: c.set_finger_min_position(1, F.Thumb, -1), OverflowError),
    (lambda c: c.get_finger_max_current(1, 3), TypeError),
    (lambda c: c.set_finger_settings(1, F.Thumb, (1, 2, 3, 4)), TypeError),
    (lambda c: c.set_finger_max_current(1, F.Thumb, "5"), TypeError),
])
def test_arguments_are_checked_before_anything_is_sent(call, error):
    assert refused_at_the_call(call, error)


def test_docstrings():
    args = "Args:\n    slave_id: Device slave ID\n    finger_id: Finger ID"
    docs = []
    for getter, setter, _, _, word in LIMITS:
        what = {"min position": "minimum position", "max position": "maximum position", "max speed": "maximum speed",
                "max current": "maximum current"}[word]
        limit = what.split()[0] + " " + what.split()[1] + " limit"
        value = what[0].upper() + what[1:] + " value"
        docs.append((getter, "($self, slave_id, finger_id)",
                     "Get {} for a finger (Zelto2 only).\n\n{}\n\nReturns:\n    int: {}".format(limit, args, value)))
        docs.append((setter, "($self, slave_id, finger_id, {})".format(ARG_NAME[word]),
                     "Set {} for a finger (Zelto2 only).\n\n{}\n    {}: {}".format(limit, args, ARG_NAME[word], value)))
    docs += [
        ("get_finger_settings", "($self, slave_id, finger_id)",
         "Get motor settings for a single finger (Zelto2 only).\n\n" + args
         + "\n\nReturns:\n    MotorSettings: Settings for the specified finger"),
        ("get_all_finger_settings", "($self, slave_id)",
         "Get motor settings for all fingers (Zelto2 only).\n\nArgs:\n    slave_id: Device slave ID\n\nReturns:\n"
         "    list: MotorSettings for all fingers"),
        ("set_finger_settings", "($self, slave_id, finger_id, settings)",
         "Set motor settings for a finger (Zelto2 only).\n\n" + args + "\n    settings: MotorSettings object"),
    ]
    assert_docstrings(docs)
