"""Turbo mode, its configuration and the auto-calibration state, on the register roads (the
registers chosen by the slave's generation) and on classic CAN."""

import pytest

import qv_halvex_sdk.main_mod as m
from settings_links import can_params, padded, refused_at_the_call, settings_hand
from system_links import HW, PY_DEVICE, assert_docstrings, failure, logged, run

TARGET = "qv_halvex_sdk.halvex.api.motor_config"
NEEDS_LINK = "Operation requires Modbus or CAN FD protocol"
READ, WRITE = 10, 9
RH = 0x03


@pytest.mark.parametrize("road", ["rtu", "canfd"])
@pytest.mark.parametrize("hw, base", [
    (HW.Zelto1Basic, 1030), (HW.Zelto1Touch, 1030),
    (HW.Zelto1Advanced, 1065), (HW.Zelto1AdvancedTouch, 1065), (HW.Zelto2Basic, 1065), (HW.Zelto3Pro, 1065),
])
def test_registers_by_generation_and_round_trip(road, hw, base):
    async def main():
        async with settings_hand(road, hw) as link:
            ctx, s = link.ctx, link.slave
            start = (await ctx.get_turbo_mode_enabled(s), await ctx.get_auto_calibration_enabled(s))
            await ctx.set_turbo_mode_enabled(s, True)
            await ctx.set_turbo_config(s, m.TurboConfig(258, 772))
            on, config = await ctx.get_turbo_mode_enabled(s), await ctx.get_turbo_config(s)
            await ctx.set_turbo_mode_enabled(s, False)
            off = await ctx.get_turbo_mode_enabled(s)
            return start, on, (config.interval, config.duration), off, link.writes(), link.reads()

    start, on, config, off, writes, reads = run(main())
    assert (start, on, config, off) == ((False, True), True, (258, 772), False)
    assert writes == [(base, 1), (base + 1, (258, 772)), (base, 0)]
    assert set(reads) == {(RH, base, 1), (RH, base + 3, 1), (RH, base + 1, 2)}


@pytest.mark.parametrize("value, on", [(2, True), (0xFF00, True), (1, True), (0, False)])
def test_a_switch_register_is_on_for_any_value_but_0(value, on):
    async def main():
        async with settings_hand("rtu") as link:
            link.sim.set_holding(1, 1065, [value])
            link.sim.set_holding(1, 1068, [value])
            return await link.ctx.get_turbo_mode_enabled(1), await link.ctx.get_auto_calibration_enabled(1)

    assert run(main()) == (on, on)


def test_classic_can_parameters():
    async def main():
        async with settings_hand("can") as link:
            ctx, s = link.ctx, link.slave
            await ctx.set_turbo_config(s, m.TurboConfig(258, 772))
            await ctx.set_turbo_mode_enabled(s, True)
            got = (await ctx.get_turbo_config(s), await ctx.get_turbo_mode_enabled(s))
            await ctx.set_turbo_mode_enabled(s, False)
            return got, await ctx.get_turbo_mode_enabled(s), can_params(link)

    (config, on), off, sent = run(main())
    assert (config.interval, config.duration, on, off) == (258, 772, True, False)
    # Duration low and high, then interval low and high.
    assert sent == [(WRITE, 4, padded(4, 3, 2, 1)), (WRITE, 3, padded(1)), (READ, 4, padded()), (READ, 3, padded()),
                    (WRITE, 3, padded(0)), (READ, 3, padded())]


@pytest.mark.parametrize("call, reply, outcome", [
    (lambda c, s: c.get_turbo_config(s), bytes([4, 4, 3, 2, 1]), (258, 772)),
    (lambda c, s: c.get_turbo_config(s), bytes([4, 0xFF, 0xFF, 0xFF, 0xFF, 9, 9]), (65535, 65535)),
    (lambda c, s: c.get_turbo_config(s), bytes([4, 4, 3, 2]), "Error getting turbo config: Invalid TurboConfig length: 3"),
    (lambda c, s: c.get_turbo_config(s), bytes([4]), "Error getting turbo config: Invalid TurboConfig length: 0"),
    # A classic-CAN switch is on only for the byte 1.
    (lambda c, s: c.get_turbo_mode_enabled(s), bytes([3, 2]), False),
    (lambda c, s: c.get_turbo_mode_enabled(s), bytes([3, 1, 7]), True),
    (lambda c, s: c.get_auto_calibration_enabled(s), bytes([5, 1]), True),
    (lambda c, s: c.get_auto_calibration_enabled(s), bytes([5, 0xFF]), False),
    (lambda c, s: c.get_turbo_mode_enabled(s), bytes([3]),
     "Error getting turbo mode enabled: get_turbo_mode_enabled: no response data"),
    (lambda c, s: c.get_auto_calibration_enabled(s), bytes([5]),
     "Error getting auto calibration enabled: get_auto_calibration_enabled: no response data"),
    (lambda c, s: c.get_turbo_mode_enabled(s), bytes([4, 1]),
     "Error getting turbo mode enabled: get_can_params: address mismatch, expected: 3, got: 4"),
])
def test_classic_can_replies(call, reply, outcome, records):
    async def main():
        async with settings_hand("can") as link:
            link.sim.add_fault("reply", data=reply)
            try:
                got = await call(link.ctx, link.slave)
            except RuntimeError as e:
                return str(e)
            return (got.interval, got.duration) if isinstance(got, m.TurboConfig) else got

    assert run(main()) == outcome
    if isinstance(outcome, str):
        assert logged(records, PY_DEVICE, "INFO")[-1] == outcome


def test_a_short_register_read_fails_the_configuration():
    async def main():
        async with settings_hand("rtu") as link:
            link.sim.add_fault("fewer_values", times=None)
            return await failure(link.ctx.get_turbo_config(1))

    assert run(main()).startswith("Error getting turbo config: ")


def test_auto_calibration_outcome_is_logged_on_the_register_road(records):
    async def main():
        async with settings_hand("rtu") as link:
            first = await link.ctx.get_auto_calibration_enabled(1)
            link.sim.set_holding(1, 1068, [0])
            second = await link.ctx.get_auto_calibration_enabled(1)
            link.sim.add_fault("exception", times=None)
            third = await failure(link.ctx.get_auto_calibration_enabled(1))
            return first, second, third

    first, second, third = run(main())
    assert (first, second) == (True, False)
    reason = "Failed, slave[1] read_holding_registers(address: 1068, count: 1) failed after 2 attempts"
    assert third == "Error getting auto calibration enabled: " + reason
    lines = [(name, msg) for name, _, msg in records
             if (name == PY_DEVICE and msg.startswith("Error")) or name == TARGET]
    assert lines == [
        (TARGET, "get_auto_calibration_enabled: Ok(true)"),
        (TARGET, "get_auto_calibration_enabled: Ok(false)"),
        (TARGET, "get_auto_calibration_enabled: Err({})".format(reason)),
        (PY_DEVICE, third),
    ]


@pytest.mark.parametrize("road", ["protobuf", "none"])
def test_roads_without_a_form_are_refused(road, records):
    async def main():
        async with settings_hand(road) as link:
            c, s = link.ctx, link.slave
            texts = [await failure(c.get_turbo_mode_enabled(s)), await failure(c.set_turbo_mode_enabled(s, True)),
                     await failure(c.get_turbo_config(s)), await failure(c.set_turbo_config(s, m.TurboConfig(1, 2))),
                     await failure(c.get_auto_calibration_enabled(s))]
            return texts, link.sent_nothing(), s

    texts, nothing, slave = run(main())
    assert texts == [p + NEEDS_LINK for p in ("Error getting turbo mode enabled: ", "Error setting turbo mode enabled: ",
                                              "Error getting turbo config: ", "Error setting turbo config: ",
                                              "Error getting auto calibration enabled: ")]
    assert nothing
    # The setter's line comes first, on every road.
    assert logged(records, TARGET, "DEBUG") == ["set_turbo_mode_enabled, slave_id: {}, enabled: true".format(slave)]


@pytest.mark.parametrize("road", ["rtu", "can"])
def test_slave_outside_the_table_is_refused_on_every_road(road):
    def calls(c):
        return [c.get_turbo_mode_enabled, lambda s: c.set_turbo_mode_enabled(s, False), c.get_turbo_config,
                lambda s: c.set_turbo_config(s, m.TurboConfig(1, 2)), c.get_auto_calibration_enabled]

    async def main(road):
        async with settings_hand(road) as link:
            return [await failure(call(250)) for call in calls(link.ctx)], link.sent_nothing()

    texts, nothing = run(main(road))
    assert nothing and texts == ["Slave id 250 is outside the per-slave table (0~247)"] * 5


@pytest.mark.parametrize("call, error", [
    (lambda c: c.set_turbo_config(1, (1, 2)), TypeError),
    (lambda c: c.set_turbo_mode_enabled(256, True), OverflowError),
])
def test_arguments_are_checked_before_anything_is_sent(call, error):
    assert refused_at_the_call(call, error)


def test_docstrings():
    sid = "Args:\n    slave_id: The slave ID of the device"
    assert_docstrings([
        ("get_turbo_mode_enabled", "($self, slave_id)", "Check if turbo mode is enabled (Zelto1 Basic only).\n\n" + sid
         + "\n\nReturns:\n    bool: True if turbo mode is enabled"),
        ("set_turbo_mode_enabled", "($self, slave_id, enabled)",
         "Enable or disable turbo mode (Zelto1 Basic only).\n\n" + sid + "\n    enabled: True to enable, False to disable"),
        ("get_turbo_config", "($self, slave_id)", "Get turbo mode configuration (Zelto1 Basic only).\n\n" + sid
         + "\n\nReturns:\n    TurboConfig: Turbo mode configuration"),
        ("set_turbo_config", "($self, slave_id, turbo_config)",
         "Set turbo mode configuration (Zelto1 Basic only).\n\n" + sid + "\n    turbo_config: TurboConfig object"),
        ("get_auto_calibration_enabled", "($self, slave_id)", "Check if auto calibration is enabled.\n\n" + sid
         + "\n\nReturns:\n    bool: True if auto calibration is enabled"),
    ])
