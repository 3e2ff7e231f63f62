"""The Modbus stage of auto-detection (its scan plan) and the Protobuf stage, run through the
test module against simulated hands on ptys, with the DetectedDevice records they give."""

import fcntl
import os

import pytest

import _qv_detect_probe as probe
import qv_halvex_sdk.main_mod as m
from detect_support import (
    DEVICE_INFO, HW, P, PLAN_RATES, RATE_NAMES, SCANNER, SKU, code, descriptors_on, messages, run,
)
from sim import remote
from sim.detect_hand import DetectionLine
from sim.hands import PROFILES
from sim.modbus_hand import with_crc
from sim.protobuf_hand import ProtobufHandSim

PLAN_IDS = [[0x7E, 0x7F], [1, 0x7E, 0x7F], [1, 2], [1, 2], [0x7E, 0x7F], [0x7E, 0x7F]]


def expected_repr(d_port, slave, rate, sn):
    sn_text = "None" if sn is None else f'Some("{sn}")'
    return (f"DetectedDevice(protocol=Modbus, port='{d_port}', slave_id=0x{slave:02X}, "
            f"baudrate={RATE_NAMES[rate]}, sn={sn_text})")


@pytest.mark.parametrize(
    "profile, slave, rate, entry",
    [
        ("zelto2_basic", 0x7E, 460800, 1),
        ("zelto3_pro", 0x01, 5000000, 2),
        ("zelto1_basic", 0x01, 115200, 3),
        ("zelto1_touch", 0x02, 460800, 4),
        ("zelto2_touch_pressure", 0x7F, 1000000, 5),
        ("zelto2_basic", 0x7E, 2000000, 6),
    ],
)
def test_plan_finds_a_hand_at_its_rate_and_id_and_stops(profile, slave, rate, entry, records):
    p = PROFILES[profile]
    with remote.spawn(DetectionLine) as line:
        line.add_hand(slave, profile, rate)
        found = run(probe.detect_modbus, line.port)
        assert descriptors_on(line.port) == 0  # the simulator's own is in its process
        heard = line.rates_heard()

    assert len(found) == 1
    d = found[0]
    assert isinstance(d, m.DetectedDevice)
    assert (d.protocol_type, d.port_name, d.slave_id, d.baudrate, d.data_baudrate) == (
        P.Modbus, line.port, slave, code(rate), 0)
    assert (d.hardware_type, d.sku_type) == (getattr(HW, p.expect_hw), getattr(SKU, p.expect_sku))
    assert (d.serial_number, d.firmware_version) == (p.serial_number, p.firmware_version)
    assert repr(d) == str(d) == expected_repr(line.port, slave, rate, p.serial_number)
    # The plan was walked in its order up to the hand's entry, and not beyond.
    assert heard == PLAN_RATES[:entry]
    info = messages(records, SCANNER, "INFO")
    assert (f"✅ Found Modbus device: port={line.port}, ID=0x{slave:02X}, baudrate={RATE_NAMES[rate]}, "
            f"hw={p.expect_hw}") in info
    assert [i for i in info if i.startswith("🔍 Trying Modbus on")] == [f"🔍 Trying Modbus on {line.port}..."] + [
        f"🔍 Trying Modbus on {line.port} at {RATE_NAMES[r]}..." for r in PLAN_RATES[:entry]]


def test_silent_port_walks_the_whole_plan_and_gives_nothing(records):
    with remote.spawn(DetectionLine) as line:
        assert run(probe.detect_modbus, line.port) == []
        heard = list(line.heard)

    # Every entry in order, each of its ids once, reopened per entry.
    walked = []
    for rate, slave, _, _ in heard:
        if not walked or walked[-1][0] != rate:
            walked.append((rate, []))
        if slave not in walked[-1][1]:
            walked[-1][1].append(slave)
    assert walked == list(zip(PLAN_RATES, PLAN_IDS))
    # The silent SKU test reads holding register 901; the 5 Mbit/s entry asks for the
    # generation-3 hand-type registers instead.
    for rate, _, function, address in heard:
        if rate == 5000000:
            assert (function, address) in ((4, 30179), (4, 101))
        else:
            assert (function, address) == (3, 901)
    debug = messages(records, SCANNER, "DEBUG")
    assert [x for x in debug if x.startswith("Probing Modbus ID")] == [
        f"Probing Modbus ID 0x{i:02X}..." for ids in PLAN_IDS for i in ids]
    assert [x for x in messages(records, DEVICE_INFO, "DEBUG") if x.startswith("GetSkuType")] == []


def test_scan_all_keeps_to_the_rate_of_the_first_hand(records):
    with remote.spawn(DetectionLine) as line:
        line.add_hand(0x7E, "zelto2_basic", 460800)
        line.add_hand(0x02, "zelto1_touch", 460800)
        line.add_hand(0x01, "zelto1_basic", 115200)  # at a rate the scan no longer walks
        found = run(probe.detect_modbus, line.port, scan_all=True)
        heard = line.rates_heard()
        slaves = line.slaves_heard()

    assert [(d.slave_id, d.baudrate, d.serial_number) for d in found] == [
        (0x7E, m.Baudrate.Baud460800, PROFILES["zelto2_basic"].serial_number),
        (0x02, m.Baudrate.Baud460800, PROFILES["zelto1_touch"].serial_number),
    ]
    assert heard == [460800]
    # Entry 1 goes on to 0x7F after the first hand; entry 4 tries 1 and 2.
    assert [s for i, s in enumerate(slaves) if i == 0 or slaves[i - 1] != s] == [0x7E, 0x7F, 0x01, 0x02]
    info = messages(records, SCANNER, "INFO")
    assert [i for i in info if " at " in i and i.startswith("🔍")] == [
        f"🔍 Trying Modbus on {line.port} at Baud460800..."] * 2


@pytest.mark.parametrize(
    "after_presence, line_text",
    [
        ("silent", "✅ Found V3 Modbus device (timeout on device_info): port={}, ID=0x7F, baudrate=Baud5Mbps"),
        ("refuse", "✅ Found V3 Modbus device (no device_info): port={}, ID=0x7F, baudrate=Baud5Mbps"),
    ],
)
def test_generation3_hand_without_identity_gets_the_fallback_record(after_presence, line_text, records):
    with remote.spawn(DetectionLine) as line:
        line.add_hand(0x7F, "zelto3_pro", 5000000, after_presence=after_presence)
        found = run(probe.detect_modbus, line.port)

    assert len(found) == 1
    d = found[0]
    assert (d.protocol_type, d.slave_id, d.baudrate, d.data_baudrate) == (P.Modbus, 0x7F, m.Baudrate.Baud5Mbps, 0)
    assert (d.hardware_type, d.sku_type, d.serial_number, d.firmware_version) == (
        HW.Zelto3Ultra, SKU.MediumRight, None, None)
    assert repr(d) == expected_repr(line.port, 0x7F, 5000000, None)
    assert line_text.format(line.port) in messages(records, SCANNER, "INFO")


def test_generation2_hand_whose_identity_fails_is_not_recorded(records):
    with remote.spawn(DetectionLine) as line:
        line.add_hand(0x7E, "zelto2_basic", 460800)
        line.sim.inputs[0x7E].clear()  # it answers its SKU type, not its serial number
        found = run(probe.detect_modbus, line.port)
        heard = line.rates_heard()

    assert found == []
    warns = messages(records, SCANNER, "WARNING")
    assert len(warns) == 1 and warns[0].startswith("Failed to get device info for ID 0x7E: ")
    assert "Caused by" not in warns[0]
    assert "Device exists at slave_id=126, getting full info..." in messages(records, SCANNER, "DEBUG")
    assert "GetSkuType, values: [4]" in messages(records, DEVICE_INFO, "DEBUG")
    assert heard == PLAN_RATES  # the rest of the plan still runs


def test_busy_port_is_given_up_after_the_first_open(records):
    with remote.spawn(DetectionLine) as line:
        line.add_hand(0x7E, "zelto2_basic", 460800)
        holder = os.open(line.port, os.O_RDWR | os.O_NOCTTY)
        try:
            fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
            found = run(probe.detect_modbus, line.port)
        finally:
            os.close(holder)
        heard = list(line.heard)

    assert found == [] and heard == []
    debug = [x for x in messages(records, SCANNER, "DEBUG") if x.startswith("Failed to open")]
    assert debug == [f"Failed to open {line.port} at Baud460800: Unable to acquire exclusive lock on serial port, "
                     "skip this scan port"]
    assert len([i for i in messages(records, SCANNER, "INFO") if " at " in i]) == 1


def test_late_reply_of_another_slave_is_not_taken_for_an_answer(records):
    # Slave 1 answers its SKU read too late: the reply arrives while slave 2 is being asked.
    late_sku = with_crc(bytes([1, 3, 2, 0, 1]))
    with remote.spawn(DetectionLine) as line:
        line.add_hand(0x7E, "zelto2_basic", 1000000)
        line.send_before(0x02, late_sku)
        found = run(probe.detect_modbus, line.port)
    assert [d.slave_id for d in found] == [0x7E]
    assert [x for x in messages(records, SCANNER, "DEBUG") if x.startswith("Device exists")] == [
        "Device exists at slave_id=126, getting full info..."]


# ---- Protobuf stage ---------------------------------------------------------------------------


def test_protobuf_stage_records_the_hand_without_identity(records):
    with remote.spawn(ProtobufHandSim, slave=10) as sim:
        found = run(probe.detect_protobuf, sim.port)
        assert descriptors_on(sim.port) == 0  # the simulator's own is in its process
        asked = [(r.destination, r.source, r.kind) for r in sim.requests]

    assert asked == [(10, 3, "hand_info_req")]
    assert len(found) == 1
    d = found[0]
    assert (d.protocol_type, d.port_name, d.slave_id, d.baudrate, d.data_baudrate) == (
        P.Protobuf, sim.port, 10, m.Baudrate.Baud115200, 0)
    assert (d.hardware_type, d.sku_type, d.serial_number, d.firmware_version) == (HW.Zelto1Basic, None, None, None)
    assert repr(d) == (f"DetectedDevice(protocol=Protobuf, port='{sim.port}', slave_id=0x0A, "
                       "baudrate=Baud115200, sn=None)")
    info = messages(records, SCANNER, "INFO")
    assert info == [f"🔍 Trying Protobuf on {sim.port}...", f"✅ Found Protobuf device: port={sim.port}, ID=10"]


@pytest.mark.parametrize(
    "fault, params, reason",
    [
        ("silence", {}, "deadline has elapsed"),
        ("garbage", {"data": "5a754c"}, "No Protobuf protocol detected on port: {}"),
        ("garbage", {}, "No Protobuf protocol detected on port: {}"),
    ],
)
def test_protobuf_stage_moves_past_a_port_without_a_hand(fault, params, reason, records):
    with remote.spawn(ProtobufHandSim, slave=10) as sim:
        sim.add_fault(fault, times=None, **params)
        assert run(probe.detect_protobuf, sim.port) == []
        assert descriptors_on(sim.port) == 0  # the simulator's own is in its process
    assert messages(records, SCANNER, "DEBUG") == [f"No Protobuf device on {sim.port}: {reason.format(sim.port)}"]


def test_protobuf_stage_on_a_missing_port(records):
    port = "/dev/qv-no-such-port"
    assert run(probe.detect_protobuf, port) == []
    assert messages(records, SCANNER, "INFO") == [f"🔍 Trying Protobuf on {port}..."]
    (debug,) = messages(records, SCANNER, "DEBUG")
    assert debug.startswith(f"No Protobuf device on {port}: ")
