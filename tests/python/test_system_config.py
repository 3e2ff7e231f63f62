"""Link settings, slave id, reboot and resets, on every road they take, against simulated
hands that take their new settings when they restart."""

import pytest

import qv_halvex_sdk.main_mod as m
from sim.system import RESET_CONFIRM_WORD
from system_links import assert_docstrings, HW, PY_DEVICE, REGISTER_ROADS, failure, hand_on, logged, run

B = m.Baudrate
BC = m.BaudrateCAN
TARGET = "qv_halvex_sdk.halvex.api.system_config"
NEEDS_LINK = "Operation requires Modbus or CAN FD protocol"
READ_HOLDING, WRITE_SINGLE = 0x03, 0x06


@pytest.fixture
def v3_map():
    """Sets the process-wide generation-3 map for one test: v3_map(True) selects New."""
    yield m.set_v3_protocol
    m.set_v3_protocol(False)


# ---- reading the settings ----


@pytest.mark.parametrize("road", REGISTER_ROADS)
def test_serialport_cfg_reads_1001_before_1000(road):
    async def main():
        async with hand_on(road) as link:
            link.sim.set_holding(link.slave, 1000, [0x0105])
            link.sim.set_holding(link.slave, 1001, [6])
            cfg = await link.ctx.get_serialport_cfg(link.slave)
            return cfg, link.reads()

    cfg, reads = run(main())
    assert (cfg.slave_id, cfg.baudrate) == (5, B.Baud5Mbps)
    assert reads == [(READ_HOLDING, 1001, 1), (READ_HOLDING, 1000, 1)]


@pytest.mark.parametrize("reported_id, reported_rate, slave_id, rate", [
    (300, 230400, 44, B.Baud115200),
    (10, 115200, 10, B.Baud115200),
    (20, 2000000, 20, B.Baud2Mbps),
    (11, 19200, 11, B.Baud19200),
])
def test_serialport_cfg_on_the_protobuf_road(reported_id, reported_rate, slave_id, rate):
    async def main():
        async with hand_on("protobuf") as link:
            link.sim.rs485_id, link.sim.rs485_baudrate = reported_id, reported_rate
            return await link.ctx.get_serialport_cfg(10), [r.kind for r in link.sim.requests]

    cfg, kinds = run(main())
    assert (cfg.slave_id, cfg.baudrate) == (slave_id, rate)
    assert kinds == ["rs485_cfg_req"]


@pytest.mark.parametrize("register, value, expected", [
    (1001, 0x0103, B.Baud460800), (1001, 0x0007, B.Baud115200), (1001, 0x00FF, B.Baud115200),
    (1001, 0x0001, B.Baud57600),
    (1002, 0x000B, BC.Baud100Kbps), (1002, 0x0109, BC.Baud4Mbps), (1002, 0x0005, BC.Baud500Kbps),
])
@pytest.mark.parametrize("new_map", [False, True])
def test_rate_registers_are_read_by_their_low_byte(register, value, expected, new_map, v3_map):
    # A New-map hand is read at 1001 and 1002 all the same.
    v3_map(new_map)

    async def main():
        async with hand_on("rtu", generation=3 if new_map else 2, hw=HW.Zelto3Pro if new_map else HW.Zelto2Basic) as link:
            link.sim.set_holding(1, register, [value])
            if register == 1001:
                got = await link.ctx.get_serialport_baudrate(1)
            else:
                got = await link.ctx.get_canfd_baudrate(1)
            return got, link.reads()

    got, reads = run(main())
    assert got == expected
    assert reads == [(READ_HOLDING, register, 1)]


def test_serial_port_baudrate_read_logs_its_line(records):
    async def main():
        async with hand_on("rtu") as link:
            return await link.ctx.get_serialport_baudrate(1)

    assert run(main()) == B.Baud115200
    assert logged(records, "qv_halvex_sdk.halvex.api.system_config", "DEBUG") == ["get_serial_port_baudrate"]


@pytest.mark.parametrize("road", REGISTER_ROADS)
def test_canfd_rate_of_a_generation1_hand_is_refused(road, records):
    # Register 1002 of a generation-1 hand is its force level: neither read nor written.
    async def main():
        async with hand_on(road) as link:
            get = await failure(link.ctx.get_canfd_baudrate(link.slave))
            put = await failure(link.ctx.set_canfd_baudrate(link.slave, BC.Baud2Mbps))
            return get, put, link.requests(), link.model.reboots, link.sim.get_holding(link.slave, 1002, 1)

    get, put, requests, reboots, force = run(main())
    reason = "CAN FD baudrate is not available on Zelto1 devices (register 1002 is their force level)"
    assert get == "Error getting canfd baudrate: " + reason
    assert put == "Error setting canfd baudrate: " + reason
    assert requests == [] and reboots == 0 and force == [2]
    assert put in logged(records, PY_DEVICE, "INFO") and get in logged(records, PY_DEVICE, "DEBUG")


# ---- changing the RS-485 rate and the CAN FD rate ----


@pytest.mark.parametrize("road", REGISTER_ROADS)
@pytest.mark.parametrize("hw, new_map, rate, writes, reboots", [
    # A generation-1 hand takes the rate when it restarts: the write is followed by the reboot.
    (HW.Zelto1Basic, False, B.Baud57600, [(1001, 1), (1009, 1)], 1),
    (HW.Zelto2Basic, False, B.Baud57600, [(1001, 1)], 0),
    (HW.Zelto3Pro, False, B.Baud2Mbps, [(1001, 5)], 0),
    (HW.Zelto3Pro, True, B.Baud2Mbps, [(109, 1)], 0),
    (HW.Zelto3Pro, True, B.Baud5Mbps, [(109, 4)], 0),
])
def test_set_serialport_baudrate_writes(road, hw, new_map, rate, writes, reboots, v3_map):
    v3_map(new_map)
    generation = 1 if int(hw) < 3 else 2 if int(hw) < 20 else 3

    async def main():
        async with hand_on(road, generation=generation, hw=hw) as link:
            await link.ctx.set_serialport_baudrate(link.slave, rate)
            return link.writes(), link.model.reboots

    assert run(main()) == (writes, reboots)


@pytest.mark.parametrize("method", ["set_serialport_baudrate", "set_rs485_baudrate"])
def test_rates_a_new_map_hand_lacks_are_refused(method, records, v3_map):
    v3_map(True)

    async def main():
        async with hand_on("rtu", generation=3, hw=HW.Zelto3Ultra) as link:
            text = await failure(getattr(link.ctx, method)(1, B.Baud460800))
            return text, link.writes()

    text, writes = run(main())
    assert text == ("Error setting serialport baudrate: Baudrate Baud460800 not supported by V3 new protocol "
                    "(only 1/2/3/4/5 Mbps)")
    assert writes == []
    # Both names run one operation: the same Warn line first, the same failure text.
    assert logged(records, TARGET, "WARNING") == ["set_serialport_baudrate: Baud460800"]
    assert text in logged(records, PY_DEVICE, "INFO")


@pytest.mark.parametrize("road", REGISTER_ROADS)
@pytest.mark.parametrize("hw, new_map, rate, outcome", [
    (HW.Zelto2Basic, False, BC.Baud4Mbps, [(1002, 9)]),
    (HW.Zelto3Pro, False, BC.Baud5Mbps, [(1002, 10)]),
    (HW.Zelto3Pro, True, BC.Baud4Mbps, [(110, 2)]),
    (HW.Zelto3Pro, True, BC.Baud1Mbps, [(110, 0)]),
    (HW.Zelto3Pro, True, BC.Baud500Kbps,
     "Error setting canfd baudrate: BaudrateCAN Baud500Kbps not supported by V3 new protocol (only 1/2/4/5 Mbps)"),
])
def test_set_canfd_baudrate(road, hw, new_map, rate, outcome, v3_map, records):
    v3_map(new_map)

    async def main():
        async with hand_on(road, generation=2 if int(hw) < 20 else 3, hw=hw) as link:
            try:
                await link.ctx.set_canfd_baudrate(link.slave, rate)
            except RuntimeError as e:
                return str(e), link.writes()
            return link.writes(), link.model.reboots

    got = run(main())
    if isinstance(outcome, str):
        assert got == (outcome, [])
    else:
        assert got == (outcome, 0)
    assert logged(records, TARGET, "WARNING") == ["set_canfd_baudrate: " + str(rate).split(".")[1]]


def test_rate_writes_make_their_attempts():
    # 1001 and 1002 take a second attempt; 109 and 110 one.
    async def main():
        async with hand_on("rtu", generation=2, hw=HW.Zelto2Basic) as link:
            link.sim.add_fault("silence")
            await link.ctx.set_serialport_baudrate(1, B.Baud1Mbps)
            link.sim.add_fault("silence")
            await link.ctx.set_canfd_baudrate(1, BC.Baud2Mbps)
            m.set_v3_protocol(True)
            await link.ctx.set_hardware_type(1, HW.Zelto3Pro)
            link.sim.add_fault("silence")
            first = await failure(link.ctx.set_serialport_baudrate(1, B.Baud1Mbps))
            link.sim.add_fault("silence")
            second = await failure(link.ctx.set_canfd_baudrate(1, BC.Baud2Mbps))
            return [(f, a) for f, a, _ in link.requests()], first, second

    try:
        requests, first, second = run(main())
    finally:
        m.set_v3_protocol(False)
    assert requests == [(WRITE_SINGLE, 1001)] * 2 + [(WRITE_SINGLE, 1002)] * 2 + [(WRITE_SINGLE, 109),
                                                                                  (WRITE_SINGLE, 110)]
    assert first.startswith("Error setting serialport baudrate: slave[1] write_single_register(address: 109")
    assert second.startswith("Error setting canfd baudrate: slave[1] write_single_register(address: 110")


def test_a_generation1_hand_answers_at_its_new_rate_after_the_reboot():
    async def main():
        async with hand_on("rtu", hold_reboot=True) as link:
            await link.ctx.set_serialport_baudrate(1, B.Baud460800)
            # Restarting: silent at any rate.
            during = await failure(link.ctx.get_serialport_cfg(1))
            link.model.complete_reboot()
            old_rate = await failure(link.ctx.get_serialport_cfg(1))
            await m.modbus_close(link.ctx)
            link.ctx = await m.modbus_open(link.sim.port, B.Baud460800)
            return during, old_rate, await link.ctx.get_serialport_cfg(1), link.model.reboots

    during, old_rate, cfg, reboots = run(main())
    for text in (during, old_rate):
        assert text.startswith("Error getting serialport cfg: Failed, slave[1] read_holding_registers(address: 1001")
    assert (cfg.slave_id, cfg.baudrate, reboots) == (1, B.Baud460800, 1)


def test_protobuf_rate_change_keeps_the_reported_id():
    async def main():
        async with hand_on("protobuf") as link:
            link.sim.rs485_id = 10
            await link.ctx.set_serialport_baudrate(10, B.Baud460800)
            # A command returns once written: the hand reads it afterwards.
            kinds = [r.summary() for r in link.sim.wait_for_requests(2)]
            link.clear()
            link.sim.unanswered = {"rs485_cfg_req"}
            text = await failure(link.ctx.set_rs485_baudrate(10, B.Baud1Mbps))
            return kinds, text, [r.kind for r in link.sim.requests]

    kinds, text, after_failure = run(main())
    assert kinds == ["rs485_cfg_req", "rs485_cfg:10:460800"]
    # The configuration read failed: nothing was sent after it.
    assert text == "Error setting serialport baudrate: deadline has elapsed"
    assert after_failure == ["rs485_cfg_req"]


# ---- changing the slave id ----


@pytest.mark.parametrize("road", REGISTER_ROADS)
@pytest.mark.parametrize("hw, new_map, new_id, outcome, reboots", [
    (HW.Zelto1Basic, False, 0, "invalid slave id: 0", 0),
    (HW.Zelto1Basic, False, 248, "invalid slave id: 248", 0),
    (HW.Zelto1Basic, False, 1, [(1000, 1), (1009, 1)], 1),
    (HW.Zelto1Basic, False, 247, [(1000, 247), (1009, 1)], 1),
    (HW.Zelto2Basic, False, 9, [(1000, 9)], 0),
    (HW.Zelto3Pro, True, 9, [(108, 9)], 0),
])
def test_set_slave_id_on_the_register_road(road, hw, new_map, new_id, outcome, reboots, v3_map):
    v3_map(new_map)

    async def main():
        async with hand_on(road, generation=1 if int(hw) < 3 else 2 if int(hw) < 20 else 3, hw=hw,
                           slave=2) as link:
            try:
                await link.ctx.set_slave_id(2, new_id)
            except RuntimeError as e:
                return str(e), link.writes(), link.model.reboots
            return outcome, link.writes(), link.model.reboots

    text_or_writes, writes, got_reboots = run(main())
    if isinstance(outcome, str):
        assert (text_or_writes, writes) == ("Error setting set_slave_id: " + outcome, [])
    else:
        assert writes == outcome
    assert got_reboots == reboots


@pytest.mark.parametrize("road", REGISTER_ROADS)
def test_a_generation1_hand_answers_at_its_new_id_after_the_reboot(road, records):
    async def main():
        async with hand_on(road, slave=2, hold_reboot=True) as link:
            await link.ctx.set_slave_id(2, 9)
            during = await failure(link.ctx.get_serialport_cfg(9))
            link.model.complete_reboot()
            cfg = await link.ctx.get_serialport_cfg(9)
            old = await failure(link.ctx.get_serialport_cfg(2))
            return during, cfg, old

    during, cfg, old = run(main())
    assert during.startswith("Error getting serialport cfg: ")
    assert (cfg.slave_id, cfg.baudrate) == (9, B.Baud115200)
    assert old.startswith("Error getting serialport cfg: ")
    assert logged(records, TARGET, "WARNING")[:2] == ["set_slave_id: 9", "send reboot command"]


def test_set_slave_id_on_classic_can(records):
    async def main():
        async with hand_on("can", generation=2, hw=HW.Zelto2Basic, slave=3) as link:
            await link.ctx.set_slave_id(3, 9)
            frames = [(f.can_id, f.data) for f in link.sim.frames]
            link.model.rebooted.wait(5)
            enabled = await link.ctx.get_led_enabled(9)
            link.clear()
            refused = await failure(link.ctx.set_slave_id(15, 4))
            return frames, enabled, refused, link.sim.frames

    frames, enabled, refused, after = run(main())
    param_config, param_read = 3 << 7 | 9 << 3 | 6, 3 << 7 | 10 << 3 | 6
    assert frames == [
        (param_config, bytes([2, 9, 0, 0, 0, 0, 0, 0])),  # DeviceId = 9
        (param_read, bytes([2, 0, 0, 0, 0, 0, 0, 0])),  # read back at the old id
        (param_config, bytes([7, 1])),  # the reboot, even for a generation-2 hand
    ]
    assert ("INFO", "verify new_id from can: 9") in [(lvl, msg) for n, lvl, msg in records if n.endswith("system_config")]
    assert enabled is True  # it answers at its new id
    assert refused == "Error setting set_slave_id: assertion failed: slave_id <= 14" and after == []


@pytest.mark.parametrize("new_id, accepted", [(9, False), (10, True), (247, True), (248, False), (253, False), (255, False)])
def test_set_slave_id_on_the_protobuf_road(new_id, accepted):
    # Ids from 248 have no entry in the per-slave table: a hand moved there could not be reached.
    async def main():
        async with hand_on("protobuf") as link:
            link.sim.rs485_baudrate = 460800
            try:
                await link.ctx.set_slave_id(10, new_id)
            except RuntimeError as e:
                return str(e), [r.summary() for r in link.sim.requests], None
            sent = [r.summary() for r in link.sim.wait_for_requests(2)]
            # The hand answers at its new id at once.
            return None, sent, await link.ctx.get_serialport_cfg(new_id)

    text, sent, cfg = run(main())
    if accepted:
        assert sent == ["rs485_cfg_req", f"rs485_cfg:{new_id}:460800"]
        assert (cfg.slave_id, cfg.baudrate) == (new_id, B.Baud460800)
    else:
        assert text == f"Error setting set_slave_id: invalid slave id for Protobuf: {new_id} (must be 10-247)"
        assert sent == []


def test_setters_refuse_slaves_outside_the_table_without_sending():
    async def main():
        async with hand_on("rtu") as link:
            texts = [await failure(link.ctx.set_serialport_baudrate(250, B.Baud57600)),
                     await failure(link.ctx.set_slave_id(250, 5)),
                     await failure(link.ctx.reboot(250))]
            return texts, link.requests()

    texts, requests = run(main())
    assert all(t.endswith("Slave id 250 is outside the per-slave table (0~247)") for t in texts)
    assert requests == []


# ---- reboot ----


def test_classic_can_reboot_is_one_unpadded_frame_without_a_reply():
    async def main():
        async with hand_on("can", slave=2) as link:
            await link.ctx.reboot(2)
            sent = [(f.can_id, f.data) for f in link.sim.frames]
            rx = list(link.sim.rx_calls)
            link.clear()
            # Slave 18 would reach slave 2 through the four identifier bits: refused.
            refused = await failure(link.ctx.reboot(18))
            return sent, rx, link.model.reboots, refused, link.sim.frames

    sent, rx, reboots, refused, after = run(main())
    assert sent == [(0x14E, b"\x07\x01")] and rx == [] and reboots == 1
    assert refused == "Error rebooting: Invalid CAN slave id 18, classic CAN addresses slaves 0~15" and after == []


@pytest.mark.parametrize("road", REGISTER_ROADS)
@pytest.mark.parametrize("hw, new_map, register", [
    (HW.Zelto1Basic, False, 1009), (HW.Zelto2Basic, False, 1009), (HW.Zelto3Pro, False, 1009),
    (HW.Zelto3Pro, True, 111),
])
def test_reboot_on_the_register_road(road, hw, new_map, register, v3_map):
    v3_map(new_map)

    async def main():
        async with hand_on(road, generation=3 if new_map else 2, hw=hw) as link:
            await link.ctx.reboot(link.slave)
            return link.writes()

    assert run(main()) == [(register, 1)]


def test_reboot_makes_one_attempt_and_needs_a_register_road(records):
    async def main():
        async with hand_on("rtu", generation=2, hw=HW.Zelto2Basic) as link:
            link.sim.add_fault("silence")
            silent = await failure(link.ctx.reboot(1))
            attempts = len(link.requests())
        async with hand_on("protobuf") as link:
            on_protobuf = await failure(link.ctx.reboot(10))
            sent = [r.kind for r in link.sim.requests]
        return silent, attempts, on_protobuf, sent

    silent, attempts, on_protobuf, sent = run(main())
    assert silent == "Error rebooting: slave[1] write_single_register(address: 1009, value: 1) failed"
    assert attempts == 1
    assert on_protobuf == "Error rebooting: " + NEEDS_LINK and sent == []
    # The Warn line comes first, on the failing context too.
    assert logged(records, TARGET, "WARNING") == ["send reboot command"] * 2
    assert on_protobuf in logged(records, PY_DEVICE, "INFO")


# ---- resets ----


def test_resets_write_the_confirmation_word_that_the_hand_requires():
    async def main():
        async with hand_on("rtu", generation=2, hw=HW.Zelto2Basic) as link:
            # The gesture reset takes a second attempt; the settings reset does not.
            link.sim.add_fault("silence")
            await link.ctx.reset_default_gesture(1)
            link.sim.add_fault("silence")
            failed = await failure(link.ctx.reset_default_settings(1))
            await link.ctx.set_led_enabled(1, False)
            await link.ctx.reset_default_settings(1)
            led = await link.ctx.get_led_enabled(1)
            return link.writes(raw=True), failed, link.model.gesture_resets, link.model.settings_resets, led

    writes, failed, gestures, settings, led = run(main())
    word = RESET_CONFIRM_WORD
    assert writes == [(902, word), (902, word), (903, word), (904, 0), (903, word)]
    assert failed == f"Error resetting default settings: slave[1] write_single_register(address: 903, value: {word}) failed"
    # The hand carried out the one gesture reset and the one settings reset it heard.
    assert (gestures, settings, led) == (1, 1, True)


@pytest.mark.parametrize("road", REGISTER_ROADS)
def test_resets_of_a_new_map_hand_write_one(road, v3_map):
    v3_map(True)

    async def main():
        async with hand_on(road, generation=3, hw=HW.Zelto3Apex) as link:
            await link.ctx.reset_default_gesture(link.slave)
            await link.ctx.reset_default_settings(link.slave)
            return link.writes(), link.model.gesture_resets, link.model.settings_resets

    assert run(main()) == ([(102, 1), (103, 1)], 1, 1)


def test_resets_on_classic_can():
    async def main():
        async with hand_on("can", slave=1) as link:
            gesture = await failure(link.ctx.reset_default_gesture(1))
            sent_for_gesture = list(link.sim.frames)
            await link.ctx.reset_default_settings(1)
            return gesture, sent_for_gesture, [(f.can_id, f.data) for f in link.sim.frames], link.model.settings_resets

    gesture, sent_for_gesture, frames, resets = run(main())
    assert gesture == "Error resetting default gesture: " + NEEDS_LINK and sent_for_gesture == []
    assert frames == [(1 << 7 | 9 << 3 | 6, bytes([11, 1, 0, 0, 0, 0, 0, 0]))] and resets == 1


# ---- roads an operation does not have ----

REFUSALS = [
    # (method, arguments after slave id, road, failure text)
    ("get_serialport_baudrate", (), "protobuf", "Error getting serialport baudrate: " + NEEDS_LINK),
    ("get_canfd_baudrate", (), "protobuf", "Error getting canfd baudrate: " + NEEDS_LINK),
    ("set_canfd_baudrate", (BC.Baud2Mbps,), "protobuf", "Error setting canfd baudrate: " + NEEDS_LINK),
    ("reset_default_gesture", (), "protobuf", "Error resetting default gesture: " + NEEDS_LINK),
    ("reset_default_settings", (), "protobuf", "Error resetting default settings: " + NEEDS_LINK),
    ("get_serialport_cfg", (), "can", "Error getting serialport cfg: " + NEEDS_LINK),
    ("get_serialport_baudrate", (), "can", "Error getting serialport baudrate: " + NEEDS_LINK),
    ("get_canfd_baudrate", (), "can", "Error getting canfd baudrate: " + NEEDS_LINK),
    ("set_serialport_baudrate", (B.Baud57600,), "can", "Error setting serialport baudrate: " + NEEDS_LINK),
    ("set_rs485_baudrate", (B.Baud57600,), "can", "Error setting serialport baudrate: " + NEEDS_LINK),
    ("set_canfd_baudrate", (BC.Baud2Mbps,), "can", "Error setting canfd baudrate: " + NEEDS_LINK),
    ("get_serialport_cfg", (), "none", "Error getting serialport cfg: " + NEEDS_LINK),
    ("set_slave_id", (5,), "none", "Error setting set_slave_id: " + NEEDS_LINK),
    ("reboot", (), "none", "Error rebooting: " + NEEDS_LINK),
]


@pytest.mark.parametrize("method, args, road, text", REFUSALS)
def test_roads_an_operation_lacks(method, args, road, text):
    async def main():
        async with hand_on(road, slave=10 if road == "protobuf" else 3) as link:
            got = await failure(getattr(link.ctx, method)(link.slave, *args))
            return got, link.sent_nothing()

    assert run(main()) == (text, True)


def test_arguments_are_checked_at_the_call():
    ctx = m.DeviceContext()
    with pytest.raises(TypeError, match="^argument 'baudrate': "):
        ctx.set_serialport_baudrate(1, 4)
    with pytest.raises(TypeError, match="^argument 'baudrate': "):
        ctx.set_canfd_baudrate(1, B.Baud1Mbps)
    with pytest.raises(OverflowError):
        ctx.set_slave_id(1, 256)
    with pytest.raises(OverflowError):
        ctx.reboot(-1)


DOCS = [
    ("set_rs485_baudrate", "($self, slave_id, baudrate)", "Alias for set_serialport_baudrate."),
    ("set_slave_id", "($self, slave_id, new_id)",
     "Set device slave ID.\n\nArgs:\n    slave_id: Current slave ID\n    new_id: New slave ID to set"),
    ("get_canfd_baudrate", "($self, slave_id)",
     "Get CANFD data baudrate.\n\nArgs:\n    slave_id: The slave ID of the device\n\nReturns:\n    BaudrateCAN: "
     "CANFD data baudrate (1M, 2M, 4M, or 5M)"),
    ("reset_default_settings", "($self, slave_id)",
     "Reset all settings to factory defaults.\n\nArgs:\n    slave_id: Device slave ID"),
]


def test_docstrings():
    assert_docstrings(DOCS)
