"""The USB-port detection functions of the module on a given port, the single-port Modbus and
Protobuf probes under them, and the DetectedDevice class, against simulated hands on ptys."""

import asyncio

import pytest

import _qv_detect_probe as probe
import qv_halvex_sdk.main_mod as m
from detect_support import DEVICE_CTX, P, code, descriptors_on, messages, run
from sim import remote
from sim.detect_hand import DetectionLine
from sim.hands import PROFILES, text_registers
from sim.modbus_hand import ModbusRtuSim, with_crc
from sim.protobuf_hand import ProtobufHandSim, build_frame

RTU_CLIENT = "qv_halvex_sdk.modbus.rtu_client"

FAILURES = {
    "auto_detect_device": "Failed to auto-detect Modbus slaves: {}",
    "auto_detect_modbus_zelto1": "Failed to auto-detect Modbus Zelto1 slaves: {}",
    "auto_detect_modbus_zelto2": "Failed to auto-detect Modbus Zelto2 slaves: {}",
    "auto_detect_modbus_zelto3": "Failed to auto-detect Modbus Zelto3 device: {}",
}


def detect(function, *args, **kwargs):
    return run(getattr(m, function), *args, **kwargs)


def detect_error(function, *args, **kwargs):
    with pytest.raises(RuntimeError) as err:
        detect(function, *args, **kwargs)
    return str(err.value)


# ---- DetectedDevice ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def protobuf_record():
    with remote.spawn(ProtobufHandSim, slave=10) as sim:
        (d,) = run(probe.detect_protobuf, sim.port)
    return d


def test_detected_device_has_no_constructor_and_read_only_attributes(protobuf_record):
    with pytest.raises(TypeError, match="^No constructor defined for DetectedDevice$"):
        m.DetectedDevice()
    attributes = ["protocol_type", "port_name", "slave_id", "baudrate", "data_baudrate", "hardware_type",
                  "sku_type", "serial_number", "firmware_version"]
    for name in attributes:
        before = getattr(protobuf_record, name)
        with pytest.raises(AttributeError):
            setattr(protobuf_record, name, before)
        assert getattr(protobuf_record, name) == before
    assert [n for n in dir(m.DetectedDevice) if not n.startswith("__")] == sorted(attributes)


def test_detected_device_docstrings():
    cls = m.DetectedDevice
    assert cls.__doc__ == ("Detected device information\n\nContains information about a detected Halvex device "
                           "including protocol,\nport, slave ID, and optional device details.")
    docs = {name: getattr(cls, name).__doc__ for name in ("protocol_type", "port_name", "slave_id", "baudrate",
                                                            "data_baudrate", "hardware_type", "sku_type",
                                                            "serial_number", "firmware_version")}
    assert docs == {
        "protocol_type": "Protocol type",
        "port_name": "Port name (serial port or CAN adapter port)",
        "slave_id": "Slave ID on the bus",
        "baudrate": "Baudrate (for Modbus/serial protocols, or CAN arbitration baudrate)",
        "data_baudrate": "Data baudrate (for CANFD only, 0 for other protocols)",
        "hardware_type": "Hardware type (if detected)",
        "sku_type": "SKU type (if detected)",
        "serial_number": "Serial number (if detected)",
        "firmware_version": "Firmware version (if detected)",
    }


def test_detection_functions_are_module_functions_with_their_signatures():
    names = list(m.__all__)
    at = names.index("close_device_handler")
    assert names[at + 1] == "DetectedDevice"
    signatures = {
        "auto_detect_device": "(port_name=None, quick=...)",
        "auto_detect_modbus_zelto1": "(port_name=None, quick=...)",
        "auto_detect_modbus_zelto2": "(port_name=None, quick=...)",
        "auto_detect_modbus_zelto3": "(port_name=None)",
    }
    for name, text in signatures.items():
        assert name in names
        assert getattr(m, name).__text_signature__ == text
        assert getattr(m, name).__doc__ is None  # nothing beyond the signature


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda: m.auto_detect_device(port_name=5), "port_name"),
        (lambda: m.auto_detect_device(None, "yes"), "quick"),
        (lambda: m.auto_detect_modbus_zelto1(b"/dev/ttyUSB0"), "port_name"),
        (lambda: m.auto_detect_modbus_zelto2(quick=1), "quick"),
    ],
)
def test_bad_arguments_raise_type_error_before_any_work(call, argument):
    with pytest.raises(TypeError, match=f"^argument '{argument}': "):
        call()


def test_zelto3_takes_no_quick_argument():
    with pytest.raises(TypeError):
        m.auto_detect_modbus_zelto3(None, True)


# ---- Modbus hands on a given port -------------------------------------------------------------


@pytest.mark.parametrize(
    "function, profile, slave, rate, rates_tried",
    [
        ("auto_detect_modbus_zelto1", "zelto1_basic", 10, 115200, [115200]),
        ("auto_detect_modbus_zelto1", "zelto1_touch", 0x7F, 460800, [115200, 460800]),
        ("auto_detect_modbus_zelto2", "zelto2_basic", 0x7F, 2000000, [460800, 1000000, 2000000]),
        ("auto_detect_modbus_zelto3", "zelto3_apex_left", 0x7E, 5000000, [5000000]),
        ("auto_detect_device", "zelto3_pro", 0x01, 5000000, [5000000]),
        ("auto_detect_device", "zelto2_touch", 0x7E, 1000000, [5000000, 460800, 1000000]),
        ("auto_detect_device", "zelto1_basic", 0x02, 460800, [5000000, 460800, 1000000, 2000000, 115200, 460800]),
    ],
)
def test_hand_of_each_generation_is_found_at_its_rate_and_id(function, profile, slave, rate, rates_tried):
    with remote.spawn(DetectionLine) as line:
        line.add_hand(slave, profile, rate)
        found = detect(function, line.port)
        assert descriptors_on(line.port) == 0  # the simulator's own is in its process
        heard = line.rates_heard()
    assert found == (P.Modbus, line.port, code(rate), slave)
    assert heard == rates_tried


def test_zelto1_probe_logs_each_silent_id_and_the_hand_it_found(records):
    p = PROFILES["zelto1_basic"]
    with remote.spawn(DetectionLine) as line:
        line.add_hand(10, "zelto1_basic", 115200)
        assert detect("auto_detect_modbus_zelto1", line.port) == (P.Modbus, line.port, m.Baudrate.Baud115200, 10)
        asked = line.slaves_heard()
    assert asked == [1, 2, 10, 10]  # the serial number, then the firmware version of the hand
    debug = messages(records, DEVICE_CTX, "DEBUG")
    assert [x for x in debug if x.startswith(("Trying", "No response"))] == [
        "Trying Zelto1 baudrate: Baud115200",
        "Trying slave_id: 0x1",
        "No response from slave_id: 0x1 @ Baud115200: Timeout while reading SN",
        "Trying slave_id: 0x2",
        "No response from slave_id: 0x2 @ Baud115200: Timeout while reading SN",
        "Trying slave_id: 0xA",
    ]
    info = messages(records, DEVICE_CTX, "INFO")
    assert info == [
        "Found device at baudrate Baud115200, slave_id: 0xA",
        f"Device SN: {p.serial_number}, hw_type: Zelto1Basic",
        f"Device FW Version: {p.firmware_version}",
    ]


def test_zelto3_probe_logs_the_identity_it_read(records):
    with remote.spawn(DetectionLine) as line:
        line.add_hand(0x7F, "zelto3_apex_left", 5000000)
        detect("auto_detect_modbus_zelto3", line.port)
    info = messages(records, DEVICE_CTX, "INFO")
    assert info == ["Found Zelto3 (V3) device at Baud5Mbps, slave_id=127",
                    "V3 Device SN: QVV3A2409010, hw_type: Zelto3Apex"]


def test_hand_whose_firmware_read_fails_is_still_found(records):
    with remote.spawn(DetectionLine) as line:
        line.add_hand(0x7E, "zelto2_basic", 460800)
        del line.sim.inputs[0x7E][3000]  # the firmware version block is refused
        assert detect("auto_detect_modbus_zelto2", line.port) == (P.Modbus, line.port, m.Baudrate.Baud460800, 0x7E)
    (warn,) = messages(records, DEVICE_CTX, "WARNING")
    assert warn.startswith("Failed to get firmware version: ") and "Caused by" not in warn


def test_hand_with_an_empty_serial_number_counts_as_found(records):
    with remote.spawn(DetectionLine) as line:
        line.add_hand(0x7E, "zelto2_basic", 460800)
        line.sim.set_input(0x7E, 3010, [0] * 10)
        assert detect("auto_detect_modbus_zelto2", line.port) == (P.Modbus, line.port, m.Baudrate.Baud460800, 0x7E)
    assert "Device SN: , hw_type: Zelto2Basic" in messages(records, DEVICE_CTX, "INFO")


def late_serial_number(slave):
    return with_crc(bytes([slave, 4, 20]) + b"".join(v.to_bytes(2, "big") for v in text_registers("QVMRR0000001")))


def test_late_reply_of_a_silent_slave_is_not_taken_for_the_next_ones(records):
    # Slave 1's serial number arrives after its wait ended, inside the wait for slave 2.
    with remote.spawn(DetectionLine) as line:
        line.add_hand(10, "zelto1_basic", 115200)
        line.send_before(0x02, late_serial_number(1))
        assert detect("auto_detect_modbus_zelto1", line.port) == (P.Modbus, line.port, m.Baudrate.Baud115200, 10)
    debug = messages(records, DEVICE_CTX, "DEBUG")
    (slave2,) = [x for x in debug if x.startswith("No response from slave_id: 0x2 ")]
    assert slave2.endswith("Timeout while reading SN")
    assert "discarded 25 bytes that answer no request in flight" in messages(records, RTU_CLIENT, "DEBUG")


def test_a_hand_asked_right_after_a_slave_that_answers_too_late_is_found(records):
    # Slave 1 answers its serial number only as slave 2 is asked: slave 2's request goes out
    # at once, and the late answer ahead of slave 2's own is told apart by its head.
    with remote.spawn(DetectionLine) as line:
        line.add_hand(2, "zelto1_basic", 115200)
        line.send_before(0x02, late_serial_number(1))
        assert detect("auto_detect_modbus_zelto1", line.port) == (P.Modbus, line.port, m.Baudrate.Baud115200, 2)
        assert line.slaves_heard() == [1, 2, 2]
    assert messages(records, DEVICE_CTX, "WARNING") == []


def test_a_generation3_hand_that_leaves_its_first_hand_type_read_unanswered_is_found():
    # The second hand-type read, under the other map, is asked at once within the presence
    # test's bound; a late answer to the first would do as well.
    with remote.spawn(DetectionLine) as line:
        line.add_hand(1, "zelto3_apex_left", 5000000)
        line.sim.add_fault("silence")
        assert detect("auto_detect_modbus_zelto3", line.port) == (P.Modbus, line.port, m.Baudrate.Baud5Mbps, 1)


def test_quick_off_scans_every_id_and_none_means_quick():
    with remote.spawn(DetectionLine) as line:
        line.add_hand(3, "zelto2_basic", 460800)
        assert detect("auto_detect_modbus_zelto2", line.port, quick=False) == (
            P.Modbus, line.port, m.Baudrate.Baud460800, 3)
        assert line.slaves_heard() == [1, 2, 3, 3]
        line.heard.clear()
        text = detect_error("auto_detect_modbus_zelto2", line.port, None)
        assert set(line.slaves_heard()) == {0x7E, 0x7F}
    assert text == FAILURES["auto_detect_modbus_zelto2"].format(f"Failed to detect Zelto2 device on port: {line.port}")


@pytest.mark.parametrize(
    "function, reason",
    [
        ("auto_detect_device", "Failed to detect Modbus slaves on port: {}"),
        ("auto_detect_modbus_zelto1", "Failed to detect device on port: {}"),
        ("auto_detect_modbus_zelto2", "Failed to detect Zelto2 device on port: {}"),
        ("auto_detect_modbus_zelto3", "Failed to detect Zelto3 device on port: {}"),
    ],
)
def test_silent_port_fails_with_the_function_text(function, reason, records):
    with remote.spawn(DetectionLine) as line:
        text = detect_error(function, line.port)
        assert descriptors_on(line.port) == 0  # the simulator's own is in its process
    assert text == FAILURES[function].format(reason.format(line.port))
    # The failure is raised, not logged.
    assert not [r for r in records if "Failed to auto-detect" in r[2]]


def test_device_without_quick_ends_with_the_full_scan_error(records):
    # Every id refuses at once, so the full scans are quick.
    with remote.spawn(ModbusRtuSim, slaves=tuple(range(1, 248))) as sim:
        for s in sim.slaves:
            sim.set_strict(s)
        text = detect_error("auto_detect_device", sim.port, quick=False)
        full_scanned = sorted({r.slave for r in sim.requests if r.crc_ok})
    assert text == FAILURES["auto_detect_device"].format(f"Failed to detect Zelto1 device on port: {sim.port}")
    assert full_scanned == list(range(1, 248))
    # The Protobuf probe's failure shows in full at Debug.
    assert "deadline has elapsed" in messages(records, DEVICE_CTX, "DEBUG")


# ---- Protobuf hands ---------------------------------------------------------------------------


@pytest.mark.parametrize("function", ["auto_detect_device", "auto_detect_modbus_zelto1"])
def test_protobuf_hand_is_found_by_the_functions_that_probe_for_it(function):
    with remote.spawn(ProtobufHandSim, slave=10) as sim:
        assert detect(function, sim.port) == (P.Protobuf, sim.port, m.Baudrate.Baud115200, 10)
        assert descriptors_on(sim.port) == 0  # the simulator's own is in its process


@pytest.mark.parametrize("function", ["auto_detect_modbus_zelto2", "auto_detect_modbus_zelto3"])
def test_modbus_only_functions_never_ask_a_protobuf_hand(function):
    with remote.spawn(ProtobufHandSim, slave=10) as sim:
        detect_error(function, sim.port)
        assert [r.kind for r in sim.requests if r.kind != "crc"] == []


def test_protobuf_probe_sends_one_request_and_checks_only_the_magic(records):
    request = build_frame(bytes.fromhex("1a020801"), 10, 3)
    with remote.spawn(ProtobufHandSim, slave=10) as sim:
        sim.add_fault("bad_crc")
        assert run(probe.protobuf_probe, sim.port) == (5, sim.port, 0, 10)
        assert [r.raw for r in sim.requests] == [request]
        assert descriptors_on(sim.port) == 0  # the simulator's own is in its process
    debug = messages(records, DEVICE_CTX, "DEBUG")
    assert f"Sending get_motorboard_info command, {','.join(f'0x{b:02x}' for b in request)}" in debug
    assert f"Sent get_motorboard_info command to {sim.port}" in debug
    (received,) = [x for x in debug if x.startswith("Received ")]
    count = int(received.split()[1])
    assert received.startswith(f"Received {count} bytes from {sim.port}: 0x5a, 0x75, 0x4c, 0x4d, ")
    assert len(received.split(": ", 1)[1].split(", ")) == count
    assert messages(records, DEVICE_CTX, "INFO") == [
        f"Detected Protobuf protocol on port: {sim.port}, Baudrate: 115200, slave_id: 10"]


@pytest.mark.parametrize(
    "fault, params, error",
    [
        ("silence", {}, "deadline has elapsed"),
        ("garbage", {"data": "5a754c"}, "No Protobuf protocol detected on port: {}"),
        ("garbage", {"data": "00005a754c4d"}, "No Protobuf protocol detected on port: {}"),
        ("hangup", {}, None),
    ],
)
def test_protobuf_probe_refuses_what_is_not_a_protobuf_hand(fault, params, error):
    with remote.spawn(ProtobufHandSim, slave=10) as sim:
        sim.add_fault(fault, **params)
        with pytest.raises(RuntimeError) as err:
            run(probe.protobuf_probe, sim.port)
        assert descriptors_on(sim.port) == 0  # the simulator's own is in its process
    if error is not None:
        assert str(err.value) == error.format(sim.port)


def test_protobuf_probe_of_a_missing_port():
    with pytest.raises(RuntimeError, match="No such file or directory"):
        run(probe.protobuf_probe, "/dev/qv-no-such-port")


def test_modbus_probe_of_a_missing_port_tries_each_rate(records):
    with pytest.raises(RuntimeError) as err:
        run(probe.modbus_probe, "/dev/qv-no-such-port", 1, True)
    assert str(err.value) == "Failed to detect Zelto2 device on port: /dev/qv-no-such-port"
    debug = messages(records, DEVICE_CTX, "DEBUG")
    assert [x for x in debug if x.startswith("Failed to open")] == [
        f"Failed to open port /dev/qv-no-such-port with {rate}: No such file or directory"
        for rate in ("Baud460800", "Baud1Mbps", "Baud2Mbps")]
    assert not [x for x in debug if x.startswith("Trying slave_id")]


@pytest.mark.parametrize(
    "start", [m.auto_detect_modbus_zelto3, m.auto_detect_device, probe.detect_modbus, probe.protobuf_probe])
def test_cancelled_detection_closes_the_port_it_had_open(start):
    async def cancel_while_open(port):
        pending = asyncio.ensure_future(start(port))
        while descriptors_on(port) < 1:  # the detection has the port open
            await asyncio.sleep(0.002)
        pending.cancel()
        with pytest.raises(asyncio.CancelledError):
            await pending
        while descriptors_on(port) > 0:  # the abandoned detection lets go of it
            await asyncio.sleep(0.002)

    with remote.spawn(DetectionLine) as line:
        run(cancel_while_open, line.port, timeout=30)
        assert descriptors_on(line.port) == 0  # the simulator's own is in its process


# ---- Python callbacks ---------------------------------------------------------------------------


def test_python_read_callbacks_never_answer_for_a_probed_port(fresh_python):
    # Callback slots are never emptied again: this runs in a process of its own. The test
    # module has a callback registry of its own, used by its scan plan.
    r = fresh_python(
        """
        import asyncio
        import _qv_detect_probe as probe
        import qv_halvex_sdk.main_mod as m
        from sim import remote
        from sim.detect_hand import DetectionLine
        calls = []
        def answer(slave, address, count):
            calls.append((slave, address, count))
            return [1] * count
        for module in (m, probe):
            module.set_modbus_read_input_callback(answer)
            module.set_modbus_read_holding_callback(answer)
        async def outcome(f, *args):
            try:
                return await f(*args)
            except RuntimeError as e:
                return str(e)
        async def main():
            with remote.spawn(DetectionLine) as line:
                print(await outcome(m.auto_detect_modbus_zelto3, line.port) ==
                      f"Failed to auto-detect Modbus Zelto3 device: Failed to detect Zelto3 device on port: {line.port}")
                print(await probe.detect_modbus(line.port))
                line.add_hand(0x7E, "zelto3_pro", 5000000)
                print(await m.auto_detect_modbus_zelto3(line.port) == (m.HalvexProtocolType.Modbus, line.port,
                                                                       m.Baudrate.Baud5Mbps, 0x7E))
                print([(d.slave_id, str(d.baudrate)) for d in await probe.detect_modbus(line.port)])
        asyncio.run(main())
        print(calls)
        """,
        timeout=60,
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["True", "[]", "True", "[(126, 'Baudrate.Baud5Mbps')]", "[]"]
