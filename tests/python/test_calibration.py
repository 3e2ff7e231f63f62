"""Automatic and manual position calibration on hands of every generation, over classic CAN and
the register roads, with the reboot of a generation-1 hand after its automatic calibration."""

import pytest

import qv_halvex_sdk.main_mod as m
from sim.benches import RefuseAt
from system_links import HW, PY_DEVICE, REGISTER_ROADS, assert_docstrings, failure, hand_on, logged, run

SYSTEM = "qv_halvex_sdk.halvex.api.system_config"
NEEDS_LINK = "Operation requires Modbus or CAN FD protocol"
AUTO_TEXT = "Error setting position auto calibration: {}"
MANUAL_TEXT = "Error setting manual calibration: {}"


@pytest.fixture
def v3_map():
    yield m.set_v3_protocol
    m.set_v3_protocol(False)


def failures_logged(records):
    """The Info records of the device methods that report a failure."""
    return [t for t in logged(records, PY_DEVICE, "INFO") if t.startswith("Error ")]


def auto(enabled):
    return lambda ctx, slave: ctx.set_auto_calibration(slave, enabled)


def manual(ctx, slave):
    return ctx.calibrate_position(slave)


# (cached hardware type (None: a fresh context's Zelto1Basic), map New, call, register writes)
REGISTER_CASES = [
    (None, False, auto(False), [(1033, 0), (1009, 1)]),  # generation 1: the switch, then a reboot
    (HW.Zelto1Touch, True, auto(True), [(1033, 1), (1009, 1)]),
    (HW.Zelto1Advanced, False, auto(True), [(1068, 1)]),  # code 3: generation 2, no reboot
    (HW.Zelto2Touch, False, auto(False), [(1068, 0)]),
    (HW.Zelto3Basic, False, auto(True), [(40171, 1)]),
    (HW.Zelto3Pro, True, auto(False), [(112, 0)]),
    (None, False, manual, [(1034, 1)]),
    (HW.Zelto1Touch, True, manual, [(1034, 1)]),
    (HW.Zelto2TouchPressure, False, manual, [(1069, 1)]),
    (HW.Zelto3Pro, False, manual, [(40170, 1)]),
    (HW.Zelto3Apex, True, manual, [(113, 1)]),
]


@pytest.mark.parametrize("road", REGISTER_ROADS)
@pytest.mark.parametrize("hw, use_new, call, writes", REGISTER_CASES)
def test_register_road_by_hardware_type_and_map(records, v3_map, road, hw, use_new, call, writes):
    v3_map(use_new)

    async def main():
        async with hand_on(road, hw=hw) as link:
            assert await call(link.ctx, link.slave) == ()
            return link.writes()

    assert run(main()) == writes
    rebooted = writes[-1] == (1009, 1)
    assert logged(records, SYSTEM, "WARNING") == (["send reboot command"] if rebooted else [])
    assert not failures_logged(records)


@pytest.mark.parametrize("hw", [HW.Zelto1Basic, HW.Zelto2Basic, HW.Zelto3Pro])
def test_classic_can_sends_one_parameter_write_whatever_the_hardware_type(records, v3_map, hw):
    v3_map(True)

    async def main():
        async with hand_on("can", hw=hw) as link:
            await link.ctx.set_auto_calibration(link.slave, True)
            await link.ctx.set_auto_calibration(link.slave, False)
            await link.ctx.calibrate_position(link.slave)
            return link.slave, [(f.can_id, f.data) for f in link.sim.frames]

    slave, frames = run(main())
    param_config = (slave & 0xF) << 7 | 9 << 3 | 6
    assert frames == [(param_config, bytes([5, 1, 0, 0, 0, 0, 0, 0])), (param_config, bytes([5, 0, 0, 0, 0, 0, 0, 0])),
                      (param_config, bytes([6, 1, 0, 0, 0, 0, 0, 0]))]
    assert not logged(records, SYSTEM)  # no reboot


@pytest.mark.parametrize("road", ["protobuf", "none"])
def test_without_a_register_link_nothing_is_sent_and_the_failure_is_logged(records, road):
    async def main():
        async with hand_on(road) as link:
            texts = [await failure(link.ctx.set_auto_calibration(link.slave, True)),
                     await failure(link.ctx.calibrate_position(link.slave))]
            return texts, link.sent_nothing()

    texts, nothing = run(main())
    assert texts == [AUTO_TEXT.format(NEEDS_LINK), MANUAL_TEXT.format(NEEDS_LINK)]
    assert nothing
    assert failures_logged(records) == texts


@pytest.mark.parametrize("road", REGISTER_ROADS)
def test_slave_ids_past_the_table_fail_with_their_id(records, road):
    async def main():
        async with hand_on(road, slave=250) as link:
            texts = [await failure(link.ctx.calibrate_position(250)),
                     await failure(link.ctx.set_auto_calibration(250, False))]
            return texts, link.sent_nothing()

    texts, nothing = run(main())
    # Refused before the operation starts, as every method refuses such an id.
    assert texts == ["Slave id 250 is outside the per-slave table (0~247)"] * 2
    assert nothing
    assert failures_logged(records) == []


@pytest.mark.parametrize("hw, attempts", [(None, 2), (HW.Zelto2Basic, 2), (HW.Zelto3Pro, 1)])
def test_generation_3_writes_once_the_others_twice(records, hw, attempts):
    async def main():
        async with hand_on("rtu", hw=hw) as link:
            link.sim.add_fault("silence", times=None)
            texts = [await failure(link.ctx.calibrate_position(link.slave)),
                     await failure(link.ctx.set_auto_calibration(link.slave, True))]
            return texts, link.writes(raw=True)

    texts, writes = run(main())
    assert len(writes) == 2 * attempts
    assert texts[0].startswith(MANUAL_TEXT.format("")) and texts[1].startswith(AUTO_TEXT.format(""))
    assert all(t.endswith(" failed after 2 attempts" if attempts == 2 else ") failed") for t in texts)
    assert failures_logged(records) == texts
    assert not logged(records, SYSTEM)  # no reboot after a failed switch


def test_a_failed_reboot_fails_the_call_and_the_switch_stays_written(records):
    async def main():
        async with hand_on("rtu") as link:
            link.sim.guards.append(RefuseAt(1009, 4))
            text = await failure(link.ctx.set_auto_calibration(link.slave, True))
            return text, link.writes(), link.sim.get_holding(link.slave, 1033, 1)

    text, writes, switch = run(main())
    assert text.startswith(AUTO_TEXT.format(""))
    assert writes == [(1033, 1), (1009, 1)] and switch == [1]
    assert logged(records, SYSTEM, "WARNING") == ["send reboot command"]
    assert failures_logged(records) == [text]


def test_classic_can_failures_are_logged_in_the_same_form(records):
    async def main():
        async with hand_on("can") as link:
            link.sim.add_fault("empty")
            return await failure(link.ctx.calibrate_position(link.slave))

    text = run(main())
    assert text.startswith(MANUAL_TEXT.format("set_can_params: no response data"))
    assert failures_logged(records) == [text]


def test_enabled_must_be_a_bool():
    ctx = m.DeviceContext()
    with pytest.raises(TypeError, match="argument 'enabled'"):
        ctx.set_auto_calibration(1, 1)


def test_docstrings():
    assert_docstrings([
        ("set_auto_calibration", "($self, slave_id, enabled)",
         "Enable or disable auto calibration.\n\nArgs:\n    slave_id: The slave ID of the device\n"
         "    enabled: True to enable, False to disable"),
        ("calibrate_position", "($self, slave_id)",
         "Trigger manual position calibration.\n\nArgs:\n    slave_id: The slave ID of the device"),
    ])
