"""auto_detect and init_from_detected on the serial links (simulated hands on ptys, the serial
ports listed through the test probe), the protocol words, and the two CAN-id scans over the
Python CAN callbacks."""

import asyncio
import os

import pytest

import _qv_detect_probe as probe
import qv_halvex_sdk.main_mod as m
from detect_support import HW, P, SCANNER, listed, messages, run  # noqa: F401 (fixture)
from sim.can_hand import CanFdBank, CanHand
from sim import remote
from sim.detect_hand import DetectionLine
from sim.hands import PROFILES, load_can, load_modbus, load_protobuf
from sim.protobuf_hand import ProtobufHandSim


def auto_lines(records):
    return [msg for msg in messages(records, SCANNER) if "Auto-detect" in msg]


# ---- Python surface --------------------------------------------------------------------------


def test_signatures_docstrings_and_argument_errors():
    assert m.auto_detect.__text_signature__ == "(scan_all=False, port=None, protocol=None)"
    assert m.init_from_detected.__text_signature__ == "(device)"
    assert m.auto_detect.__doc__.splitlines()[0] == "Auto-detect Halvex devices"
    assert '    protocol: Optional protocol to use ("CanFd", "Can", "Modbus"). If None, tries all.' in (
        m.auto_detect.__doc__.splitlines())
    assert m.init_from_detected.__doc__.splitlines()[-1] == (
        "        # ctx is ready to use, no need to call get_device_info")
    for kwargs, name in [({"scan_all": 1}, "scan_all"), ({"port": 5}, "port"), ({"protocol": b"can"}, "protocol")]:
        with pytest.raises(TypeError, match=f"^argument '{name}': "):
            m.auto_detect(**kwargs)
    with pytest.raises(TypeError, match="^argument 'device': "):
        m.init_from_detected("/dev/ttyUSB0")


@pytest.mark.parametrize(
    "word, shown",
    [
        ("CanFd", "Some(CanFd)"), ("CAN_FD", "Some(CanFd)"), ("can", "Some(Can)"), ("Can20", "Some(Can)"),
        ("CAN2.0", "Some(Can)"), ("RS485", "Some(Modbus)"), ("modbus", "Some(Modbus)"),
        ("ProtoBuf", "Some(Protobuf)"), ("CAN 2.0", "None"), ("", "None"), (" can", "None"), (None, "None"),
    ],
)
def test_protocol_words(word, shown, listed, records):
    listed()
    assert run(probe.auto_detect, port="/dev/qv-no-such-port", protocol=word) == []
    lines = auto_lines(records)
    assert lines[0] == f'🔍 Auto-detect: scan_all=false, port=Some("/dev/qv-no-such-port"), protocol={shown}'
    assert lines[-1] == "❌ Auto-detect: No devices found"
    port_check = [msg for msg in messages(records, SCANNER, "DEBUG") if msg.startswith("Port check")]
    if shown == "None":
        # Every link: nothing listed, nothing probed.
        assert port_check == ["Port check: has_zqwl=false, has_serial=false, has_socketcan=false, has_nermont=false"]
    else:
        assert port_check == []


# ---- serial links ------------------------------------------------------------------------------


def test_modbus_filter_then_init_from_detected_and_device_info(records):
    profile = PROFILES["zelto2_touch_pressure"]
    with remote.spawn(DetectionLine) as line:
        line.add_hand(0x7E, "zelto2_touch_pressure", 460800)

        async def main():
            found = await m.auto_detect(port=line.port, protocol="Modbus")
            ctx = await m.init_from_detected(found[0])
            # The context knows its hand before any read: the touch-sensor gate passes.
            info = await ctx.get_device_info(0x7E)
            return found, info

        found, info = run(main)

    (d,) = found
    assert (d.protocol_type, d.port_name, d.slave_id, d.baudrate, d.hardware_type) == (
        P.Modbus, line.port, 0x7E, m.Baudrate.Baud460800, HW.Zelto2TouchPressure)
    assert (info.serial_number, info.hardware_type) == (profile.serial_number, HW.Zelto2TouchPressure)
    assert "Initialized context for Zelto2TouchPressure device (slave 0x7E)" in messages(records, SCANNER, "INFO")
    assert auto_lines(records)[-1] == "✅ Auto-detect: Found 1 device(s)"


def test_opened_modbus_record_holds_hardware_type_and_touch_vendor():
    with remote.spawn(DetectionLine) as line:
        line.add_hand(0x7E, "zelto2_touch_pressure", 460800)
        (d,) = run(probe.detect_modbus, line.port)
        protocol, canfd, _, hw, vendor, identity = run(probe.open_detected, d)
    assert (protocol, canfd, hw, vendor) == (1, False, 12, 2)  # Zelto2TouchPressure, Pressure
    assert identity[0] == PROFILES["zelto2_touch_pressure"].serial_number


def test_protobuf_filter_then_init_from_detected_and_device_info(records):
    with remote.spawn(ProtobufHandSim, slave=10) as sim:
        load_protobuf(sim, PROFILES["zelto1_basic"])

        async def main():
            found = await m.auto_detect(port=sim.port, protocol="protobuf", scan_all=True)
            ctx = await m.init_from_detected(found[0])
            return found, await ctx.get_device_info(10)

        found, info = run(main)

    (d,) = found
    assert (d.protocol_type, d.slave_id, d.baudrate) == (P.Protobuf, 10, m.Baudrate.Baud115200)
    assert info.serial_number == PROFILES["zelto1_basic"].serial_number
    assert "Initialized context for Zelto1Basic device (slave 0x0A)" in messages(records, SCANNER, "INFO")


def test_init_from_detected_of_a_port_that_went_away():
    with remote.spawn(DetectionLine) as line:
        line.add_hand(0x01, "zelto1_basic", 115200)
        (d,) = run(m.auto_detect, port=line.port, protocol="rs485")
    with pytest.raises(RuntimeError, match="^Failed to initialize device: "):
        run(m.init_from_detected, d)
    assert d.port_name == line.port  # the record is unchanged


@pytest.mark.parametrize("scan_all", [False, True])
def test_every_link_modbus_then_protobuf_only_with_scan_all(scan_all, listed, records):
    with remote.spawn(DetectionLine) as line, remote.spawn(ProtobufHandSim, slave=10) as pb:
        line.add_hand(0x7E, "zelto2_basic", 460800)
        modbus_port, protobuf_port = listed(line.port, pb.port)
        found = run(probe.auto_detect, scan_all=scan_all)
        protobuf_asked = len(pb.requests)

    kinds = [(d.protocol_type, d.port_name) for d in found]
    if scan_all:
        assert kinds == [(P.Modbus, modbus_port), (P.Protobuf, protobuf_port)]
    else:
        assert kinds == [(P.Modbus, modbus_port)]
        assert protobuf_asked == 0
    info = messages(records, SCANNER, "INFO")
    assert "Serial is available" in info and "ZQWL is available" not in info
    assert info[-1] == f"✅ Auto-detect: Found {len(found)} device(s)"


def test_every_link_skips_ports_under_tty_dot_names(listed, records):
    # A ZQWL adapter listed only under a macOS-style name does not count.
    listed()
    probe.use_port_records(["/dev/tty.usbserial-1"], [0x3562], [0x100])
    assert run(probe.auto_detect) == []
    assert "Port check: has_zqwl=false, has_serial=false, has_socketcan=false, has_nermont=false" in (
        messages(records, SCANNER, "DEBUG"))
    assert not any(msg.endswith("is available") for msg in messages(records, SCANNER, "INFO"))


NAMED_PORT_HANDS = {
    # hand on a pty: (simulator, how it is set up, the record it gives)
    "modbus": (DetectionLine, lambda line: line.add_hand(0x7E, "zelto2_basic", 460800),
               (P.Modbus, 0x7E, m.Baudrate.Baud460800, HW.Zelto2Basic)),
    "protobuf": (ProtobufHandSim, lambda sim: None, (P.Protobuf, 10, m.Baudrate.Baud115200, HW.Zelto1Basic)),
}


@pytest.mark.parametrize("hand", NAMED_PORT_HANDS)
@pytest.mark.parametrize("zqwl_listed", [False, True], ids=["nothing listed", "a ZQWL adapter listed"])
def test_every_link_searches_a_named_port_that_no_usb_adapter_lists(hand, zqwl_listed, listed, records):
    # A pty, like an on-board UART, is no USB serial adapter: the port check does not see it.
    listed()
    if zqwl_listed:
        probe.use_port_records([f"/dev/ttyQVZQWL{os.getpid()}"], [0x3562], [0x100])
    factory, set_up, record = NAMED_PORT_HANDS[hand]
    with remote.spawn(factory) as sim:
        set_up(sim)
        found = run(probe.auto_detect, port=sim.port)

    assert [(d.protocol_type, d.slave_id, d.baudrate, d.hardware_type) for d in found] == [record]
    assert found[0].port_name == sim.port
    debug = messages(records, SCANNER, "DEBUG")
    assert f"Port check: has_zqwl={str(zqwl_listed).lower()}, has_serial=false, has_socketcan=false, " \
           "has_nermont=false" in debug
    if zqwl_listed:
        # The ZQWL stages keep their rule: they looked for an adapter of that name first.
        assert {"No CANFD-capable ZQWL device found", "No ZQWL device found"} <= set(debug)
    assert auto_lines(records)[-1] == "✅ Auto-detect: Found 1 device(s)"


def test_sdk_auto_detect_finds_a_hand_on_a_named_pty(records):
    with remote.spawn(DetectionLine) as line:
        line.add_hand(0x01, "zelto1_basic", 115200)
        found = run(m.auto_detect, port=line.port)
    assert [(d.protocol_type, d.port_name, d.slave_id, d.baudrate) for d in found] == [
        (P.Modbus, line.port, 0x01, m.Baudrate.Baud115200)]


# ---- CAN-id scans over the callbacks -------------------------------------------------------------


def use_bus(bus):
    m.set_can_tx_callback(bus.tx)
    m.set_can_rx_callback(bus.rx)


def test_can_scan_finds_the_first_answering_id(records):
    hand = CanHand(slave=2)
    load_can(hand, PROFILES["zelto1_basic"])
    use_bus(hand)
    assert run(m.scan_can_devices) == 2
    debug = messages(records, SCANNER, "DEBUG")
    assert messages(records, SCANNER, "INFO") == ["扫描 CAN 设备，候选 ID: [1, 2]", "✅ 找到设备 ID 2, SkuType: [01]"]
    assert debug[0] == "尝试设备 ID 1..."
    assert debug[1].startswith("设备 ID 1 错误: ") or debug[1] == "设备 ID 1 超时"
    assert debug[2] == "尝试设备 ID 2..."
    # Given ids replace the default; the second answering id is never probed.
    hand2 = CanHand(slave=3)
    load_can(hand2, PROFILES["zelto1_basic"])
    use_bus(hand2)
    assert run(m.scan_can_devices, [3, 2], 300) == 3
    assert {(f.can_id >> 7) & 0xF for f in hand2.frames} == {3}


def test_can_scan_empty_list_and_refused_ids(records):
    hand = CanHand(slave=1)
    use_bus(hand)
    assert run(m.scan_can_devices, []) is None
    assert messages(records, SCANNER) == ["扫描 CAN 设备，候选 ID: []", "未找到任何 CAN 设备"]
    # Classic CAN carries four bits of the id: 17 would reach slave 1.
    with pytest.raises(ValueError, match="^Invalid candidate ID 17: classic CAN carries slave IDs 0 to 15 only$"):
        m.scan_can_devices([2, 17])
    assert hand.frames == []


def test_can_scan_error_is_logged_as_error_and_the_next_id_follows(records):
    hand = CanHand(slave=2)
    load_can(hand, PROFILES["zelto1_basic"])
    hand.add_fault("tx_error", message="bus off")
    use_bus(hand)
    assert run(m.scan_can_devices, [2, 2]) == 2
    debug = messages(records, SCANNER, "DEBUG")
    assert debug[1].startswith("设备 ID 2 错误: ") and "bus off" in debug[1]


def test_canfd_scan_through_a_context(records):
    bank = CanFdBank(slaves=(0x7F,))
    load_modbus(bank, 0x7F, PROFILES["zelto2_basic"])
    use_bus(bank)
    ctx = m.init_device_handler(P.CanFd, master_id=1)
    assert run(m.scan_canfd_devices, ctx) == 0x7F
    assert [(f.can_id >> 16) & 0xFF for f in bank.frames][0] == 0x7E  # the default list, in order
    info = messages(records, SCANNER, "INFO")
    assert info == ["扫描 CANFD 设备，候选 ID: [126, 127]", "✅ 找到 CANFD 设备 ID 0x7F, SkuType: SmallLeft"]
    debug = messages(records, SCANNER, "DEBUG")
    assert debug[0] == "尝试设备 ID 0x7E..." and debug[-1] == "尝试设备 ID 0x7F..."
    assert run(m.scan_canfd_devices, ctx, [0x10], 100) is None
    assert messages(records, SCANNER, "DEBUG")[-1] == "未找到任何 CANFD 设备"


def test_canfd_scan_waits_for_the_context_lock():
    bank = CanFdBank(slaves=(0x7E,))
    load_modbus(bank, 0x7E, PROFILES["zelto2_basic"])
    order = []
    use_bus(bank)
    ctx = m.init_device_handler(P.CanFd, master_id=1)

    async def main():
        first = ctx.get_device_info(0x7E)
        first.add_done_callback(lambda _: order.append("info"))
        scan = m.scan_canfd_devices(ctx, [0x7E])
        scan.add_done_callback(lambda _: order.append("scan"))
        return await asyncio.gather(first, scan)

    info, found = run(main)
    assert found == 0x7E and info.serial_number == PROFILES["zelto2_basic"].serial_number
    assert order == ["info", "scan"]
