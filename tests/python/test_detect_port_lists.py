"""Detection without a port name: every listed port in turn. The test module lists USB serial
ports (a CP210x bridge each) whose names are links to the ptys of simulated hands; the
module's own functions are run against udev with no port at all (umockdev).

The port list keeps only names that start with /dev/tty, so the links live in /dev. (umockdev
cannot stand in for the listing of ports that are then opened: its preload library answers
the ioctls of every tty, TIOCEXCL included, with ENOTTY.)"""

import json
import os
import shutil

import pytest

import _qv_detect_probe as probe
from conftest import run_python
from detect_support import DEVICE_CTX, SCANNER, listed, messages, run  # noqa: F401 (fixture)
from sim import remote
from sim.detect_hand import DetectionLine
from sim.protobuf_hand import ProtobufHandSim

MODBUS, PROTOBUF = 1, 5
BAUD_460800, BAUD_1M, BAUD_5M = 3, 4, 6
DEVICE, ZELTO1, ZELTO2, ZELTO3 = 0, 1, 2, 3


def test_hand_on_the_second_listed_port_is_found_after_the_first(listed, records):
    with remote.spawn(ProtobufHandSim, slave=10) as quiet, remote.spawn(DetectionLine) as line:
        quiet.add_fault("silence", times=None)
        line.add_hand(0x7E, "zelto2_basic", 1000000)
        first, second = listed(quiet.port, line.port)
        assert run(probe.auto_detect_usb, ZELTO2) == (MODBUS, second, BAUD_1M, 0x7E)
    assert messages(records, DEVICE_CTX, "WARNING") == ["Found multiple USB ports, will try each one"]
    assert [x for x in messages(records, DEVICE_CTX, "INFO") if "port" in x] == [
        f"Trying port: {first}", f"Trying port: {second}", f"Successfully detected device on port: {second}"]
    assert f"Failed to detect device on port {first}: Failed to detect Zelto2 device on port: {first}" in messages(
        records, DEVICE_CTX, "DEBUG")


def test_device_detection_gives_every_quick_probe_to_a_port_before_the_next(listed, records):
    with remote.spawn(DetectionLine) as silent, remote.spawn(DetectionLine) as line:
        line.add_hand(0x01, "zelto3_pro", 5000000)
        first, second = listed(silent.port, line.port)
        assert run(probe.auto_detect_usb, DEVICE) == (MODBUS, second, BAUD_5M, 1)
        # Zelto3, Zelto2 and Zelto1 quick probes, then the Protobuf probe's frame.
        assert silent.rates_heard() == [5000000, 460800, 1000000, 2000000, 115200, 460800]
        assert silent.sim.requests[-1].raw.startswith(b"ZuLM")
    assert [x for x in messages(records, DEVICE_CTX, "INFO") if x.startswith(("Trying port", "Successfully"))] == [
        f"Trying port: {first}", f"Trying port: {second}", f"Successfully detected Zelto3 device on port: {second}"]


def test_zelto1_detection_falls_back_to_the_protobuf_probe_per_port(listed, records):
    with remote.spawn(DetectionLine) as silent, remote.spawn(ProtobufHandSim, slave=10) as pb:
        first, second = listed(silent.port, pb.port)
        assert run(probe.auto_detect_usb, ZELTO1) == (PROTOBUF, second, 0, 10)
    info = messages(records, DEVICE_CTX, "INFO")
    assert f"Successfully detected Protobuf device on port: {second}" in info
    assert not [x for x in messages(records, DEVICE_CTX, "DEBUG") if x.startswith("Failed to detect")]


def test_zelto3_detection_does_not_warn_about_several_ports(listed, records):
    with remote.spawn(DetectionLine) as a, remote.spawn(DetectionLine) as b:
        first, second = listed(a.port, b.port)
        with pytest.raises(RuntimeError, match="^Failed to detect Modbus Zelto3 device on any available port$"):
            run(probe.auto_detect_usb, ZELTO3)
    assert messages(records, DEVICE_CTX, "WARNING") == []
    assert [x for x in messages(records, DEVICE_CTX, "DEBUG") if x.startswith("Failed to detect")] == [
        f"Failed to detect Zelto3 device on port {p}: Failed to detect Zelto3 device on port: {p}"
        for p in (first, second)]


def test_full_scans_follow_on_the_same_port_before_the_next_port(listed):
    with remote.spawn(DetectionLine) as slow, remote.spawn(DetectionLine) as line:
        slow.add_hand(3, "zelto1_basic", 460800)  # found by a full scan only
        line.add_hand(0x7E, "zelto2_basic", 460800)
        first, _ = listed(slow.port, line.port)
        assert run(probe.auto_detect_usb, DEVICE, None, False) == (MODBUS, first, BAUD_460800, 3)
        assert line.heard == []


def test_scan_stages_list_the_ports_themselves(listed, records):
    with remote.spawn(DetectionLine) as line, remote.spawn(ProtobufHandSim, slave=10) as pb:
        line.add_hand(0x7E, "zelto2_basic", 460800)
        first, second = listed(line.port, pb.port)
        (modbus,) = run(probe.detect_modbus)
        (protobuf,) = run(probe.detect_protobuf)
    assert (modbus.port_name, modbus.slave_id) == (first, 0x7E)
    assert (protobuf.port_name, protobuf.slave_id) == (second, 10)
    # The Protobuf stage stops at the first port that answers: the Modbus hand's port is
    # tried first and fails.
    assert [x for x in messages(records, SCANNER, "INFO") if x.startswith("🔍 Trying Protobuf")] == [
        f"🔍 Trying Protobuf on {first}...", f"🔍 Trying Protobuf on {second}..."]


@pytest.mark.skipif(shutil.which("umockdev-run") is None, reason="umockdev not installed")
@pytest.mark.skipif(os.environ.get("QV_ASAN") == "1", reason="umockdev's preload library clashes with the sanitizer's")
def test_without_any_port(tmp_path):
    script = tmp_path / "detect.py"
    script.write_text(
        "import asyncio, json, logging\n"
        "import qv_halvex_sdk.main_mod as m\n"
        "import _qv_detect_probe as probe\n"
        "records = []\n"
        "class R(logging.Handler):\n"
        "    def emit(self, rec): records.append([rec.name, rec.getMessage()])\n"
        "logging.getLogger().addHandler(R()); logging.getLogger().setLevel(logging.DEBUG)\n"
        "async def outcome(f):\n"
        "    try:\n"
        "        return await f()\n"
        "    except RuntimeError as e:\n"
        "        return str(e)\n"
        "result = [asyncio.run(outcome(f)) for f in (m.auto_detect_device, m.auto_detect_modbus_zelto1,\n"
        "          m.auto_detect_modbus_zelto2, m.auto_detect_modbus_zelto3, probe.detect_modbus, probe.detect_protobuf)]\n"
        "print(json.dumps([result, [msg for name, msg in records if name.endswith('device_scanner')]]))\n")
    r = run_python(
        "import subprocess, sys\n"
        f"sys.exit(subprocess.call(['umockdev-run', '--', sys.executable, {str(script)!r}]))", timeout=60)
    assert r.returncode == 0, r.stderr
    result, scanner = json.loads(r.stdout.splitlines()[-1])
    assert result == [
        "Failed to auto-detect Modbus slaves: No available port found",
        "Failed to auto-detect Modbus Zelto1 slaves: No available port found",
        "Failed to auto-detect Modbus Zelto2 slaves: No available port found",
        "Failed to auto-detect Modbus Zelto3 device: No available port found",
        [],
        [],
    ]
    assert scanner == ["No serial ports found", "No serial ports found for Protobuf detection"]
