"""Auto-detection over CAN: the CAN FD and CAN 2.0 stages through the simulated ZQWL adapter (a
pty) and the simulated USB CAN FD adapter (a USB device played through the test probe), the
adapters' closing (also when the awaitable is cancelled), and init_from_detected of what they
found, followed by get_device_info.

The test probe runs the SDK's auto-detection over a port list and a USB bus of the test's
choosing. Opening an adapter installs its handlers for good, so every test runs in a fresh
interpreter."""

import os

from conftest import run_json

PRELUDE = f"""
import sys
sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
""" + """
import asyncio, json
import _qv_detect_probe as probe
import qv_halvex_sdk.main_mod as m
from detect_support import descriptors_on
from sim.can_detect_hand import BusTap, rate_frames, tap_from_rate
from sim.can_hand import CanFdBank, CanHand
from sim.hands import PROFILES, can_expected_hw, can_sku, load_can, load_modbus
from sim.nermont_adapter import NermontUsbSim
from sim import remote
from sim.remote import Build
from sim.zqwl_adapter import ZqwlAdapterSim

ZQWL_VID = 0x3562
SCANNER = "qv_halvex_sdk.halvex.device_scanner"

def run(factory, limit=120):
    async def main():
        return await asyncio.wait_for(factory(), limit)
    return asyncio.run(main())

def logged(level=None, logger=SCANNER):
    return [msg for name, lvl, msg in records if name == logger and (level is None or lvl == level)]

def nm(member):
    return None if member is None else repr(member).split(".", 1)[1]

def fields(d):
    return [nm(d.protocol_type), d.port_name, d.slave_id, nm(d.baudrate), d.data_baudrate, nm(d.hardware_type),
            nm(d.sku_type), d.serial_number, d.firmware_version]

def canfd_bank(slave, profile):
    bank = CanFdBank(slaves=(slave,))
    load_modbus(bank, slave, PROFILES[profile])
    return bank

def can_hand(slave, profile):
    hand = CanHand(slave=slave)
    load_can(hand, PROFILES[profile])
    return hand

# Hands for an adapter of its own process (remote.spawn).
def remote_canfd_bank(slave, profile):
    return Build(CanFdBank, slaves=(slave,)).then(load_modbus, slave, PROFILES[profile])

def remote_can_hand(slave, profile):
    return Build(CanHand, slave=slave).then(load_can, PROFILES[profile])

def cancel_when_reached(tap, factory):
    # Starts factory(), cancels it once the tap saw a frame; True when it ended cancelled.
    async def main():
        task = asyncio.ensure_future(factory())
        loop = asyncio.get_running_loop()
        assert await loop.run_in_executor(None, tap.reached.wait, 60)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            return True
        return False
    return asyncio.run(main())

def wait_until(check, what, limit=60.0):
    # A hang guard: the event comes in its own time.
    async def main():
        loop = asyncio.get_running_loop()
        end = loop.time() + limit
        while not check():
            assert loop.time() < end, "gave up waiting for " + what
            await asyncio.sleep(0.01)
    asyncio.run(main())
"""


def isolated(body, timeout=240):
    return run_json(PRELUDE, body, timeout)


def test_zqwl_can_fd_hand_is_found_without_a_filter_and_opened_from_its_record():
    out = isolated(
        """
        with remote.spawn(ZqwlAdapterSim, remote_canfd_bank(0x7E, "zelto2_touch")) as sim:
            probe.use_port_records([sim.port], [ZQWL_VID], [0x100])
            found = run(lambda: probe.auto_detect())
            after_detection = probe.adapters_open()
            # The record opens the adapter again, in the SDK module this time.
            ctx = run(lambda: m.init_from_detected(found[0]))
            info = run(lambda: ctx.get_device_info(0x7E))
            print(json.dumps({
                "found": [fields(d) for d in found],
                "after": after_detection,
                "info": [info.serial_number, nm(info.hardware_type)],
                "info_lines": logged(20),
                "init": logged(20, "qv_halvex_sdk.halvex.device_scanner")[-2:],
                "port": sim.port,
            }))
        """
    )
    port = out["port"]
    sn = "QVXTL2406005"
    assert out["found"] == [["CanFd", port, 0x7E, "Baud1Mbps", 5000000, "Zelto2Touch", "MediumLeft", sn, "V2.2.7"]]
    assert out["after"] == [False, False]  # the stage closed its adapter after the hand
    assert out["info"] == [sn, "Zelto2Touch"]
    info = out["info_lines"]
    assert info[:3] == ["🔍 Auto-detect: scan_all=false, port=None, protocol=None", "ZQWL is available",
                        f"🔍 Trying CANFD on {port}..."]
    assert "✅ Found CANFD device: ID=0x7E at data_baud=5000000 bps" in info
    assert "✅ CANFD connected at data baudrate: 5000000 bps" in info
    assert "✅ Auto-detect: Found 1 device(s)" in info
    assert "Serial is available" not in info and "Nermont is available" not in info
    assert out["init"] == [f"ZQWL CANFD initialized: port={port}, arb_baud=1000000, data_baud=5000000",
                           "Initialized context for Zelto2Touch device (slave 0x7E)"]


def test_zqwl_can_fd_stage_walks_the_data_rates_until_the_hand_answers():
    out = isolated(
        """
        # The hand hears from the third rate on.
        bank = remote_canfd_bank(0x7F, "zelto2_basic")
        with remote.spawn(Build(ZqwlAdapterSim).then(tap_from_rate, bank, 3)) as sim:
            probe.use_port_records([sim.port], [ZQWL_VID], [0x105])
            found = run(lambda: probe.auto_detect(protocol="CAN_FD", scan_all=True))
            print(json.dumps({
                "found": [fields(d)[:5] for d in found],
                "rates": rate_frames(sim),
                "info": [l for l in logged(20) if "data baudrate" in l or "Found" in l],
                "closed": logged(20, "qv_halvex_sdk.can.zqwl").count("ZQWL CAN device closed"),
                "open": probe.adapters_open(),
                "port": sim.port,
            }))
        """
    )
    assert out["found"] == [["CanFd", out["port"], 0x7F, "Baud1Mbps", 2000000]]
    assert out["rates"] == 3  # 1000000 never tried
    assert out["info"] == [
        "🔍 Trying CANFD data baudrate: 5000000 bps...",
        "🔍 Trying CANFD data baudrate: 4000000 bps...",
        "🔍 Trying CANFD data baudrate: 2000000 bps...",
        "✅ Found CANFD device: ID=0x7F at data_baud=2000000 bps",
        "✅ CANFD connected at data baudrate: 2000000 bps",
        "✅ Auto-detect: Found 1 device(s)",
    ]
    # Closed after each silent rate, and once at the end.
    assert out["closed"] == 3 and out["open"] == [False, False]


def test_zqwl_can_2_hand_with_the_can_filter_then_init_from_detected():
    out = isolated(
        """
        with remote.spawn(ZqwlAdapterSim, remote_can_hand(2, "zelto1_basic")) as sim:
            probe.use_port_records(["/dev/ttyS9", sim.port], [0x10C4, ZQWL_VID], [0xEA60, 0x102])
            found = run(lambda: probe.auto_detect(protocol="Can2.0"))
            probed = sorted({(r.can_id >> 7) & 0xF for r in sim.can_requests()})
            ctx = run(lambda: m.init_from_detected(found[0]))
            info = run(lambda: ctx.get_device_info(2))
            p = PROFILES["zelto1_basic"]
            print(json.dumps({
                "found": [fields(d) for d in found],
                "expected": [can_expected_hw(p), can_sku(p), p.serial_number, p.firmware_version],
                "probed": probed,
                "info": [info.serial_number, nm(info.hardware_type)],
                "lines": logged(),
                "port": sim.port,
            }))
        """
    )
    port = out["port"]
    assert out["found"] == [["Can", port, 2, "Baud1Mbps", 0] + out["expected"]]
    assert out["probed"] == [1, 2]
    assert out["info"] == [out["expected"][2], out["expected"][0]]
    lines = out["lines"]
    assert "🔍 Auto-detect: scan_all=false, port=None, protocol=Some(Can)" in lines
    assert f"🔍 Trying CAN 2.0 on {port}..." in lines
    assert "✅ Found CAN device: ID=2" in lines
    # A filter makes no port check.
    assert not any(l.startswith("Port check") for l in lines)


def test_zqwl_can_fd_filter_skips_an_adapter_that_is_not_can_fd_capable():
    out = isolated(
        """
        with remote.spawn(ZqwlAdapterSim, remote_canfd_bank(0x7E, "zelto2_basic")) as sim:
            probe.use_port_records([sim.port], [ZQWL_VID], [0x102])
            found = run(lambda: probe.auto_detect(port=sim.port, protocol="canfd"))
            print(json.dumps({"found": len(found), "configs": len(sim.config_requests()),
                              "debug": logged(10), "warn": logged(30)}))
        """
    )
    assert out["found"] == 0 and out["configs"] == 0
    assert "No CANFD-capable ZQWL device found" in out["debug"]
    assert out["warn"] == ["❌ Auto-detect: No devices found"]


def test_usb_can_fd_adapter_stage_then_init_from_detected_and_device_info():
    out = isolated(
        """
        usb = NermontUsbSim(canfd_bank(0x7F, "zelto2_touch_pressure"))
        probe.use_usb(usb)
        probe.use_port_records([], [], [])
        found = run(lambda: probe.auto_detect())
        released = usb.calls[-1]
        opened = run(lambda: probe.open_detected(found[0]))
        print(json.dumps({
            "found": [fields(d) for d in found],
            "released": released,
            "opened": opened,
            "lines": logged(),
            "debug": logged(10),
        }))
        """
    )
    rec = out["found"][0]
    assert rec[:5] == ["CanFd", "nermont:0", 0x7F, "Baud1Mbps", 5000000]
    assert rec[5] == "Zelto2TouchPressure"
    assert out["released"] == ["release", 0]  # closed at the end of the stage
    lines = out["lines"]
    assert "Port check: has_zqwl=false, has_serial=false, has_socketcan=false, has_nermont=true" in lines
    assert "Nermont is available" in lines
    assert "🔍 Trying Nermont CANFD on Bus 001 Device 001..." in lines
    assert "✅ Found Nermont CANFD device: ID=0x7F at data_baud=5000000 bps" in lines
    # 0x7E was probed first and did not answer.
    assert "尝试设备 ID 0x7E..." in lines and lines.index("尝试设备 ID 0x7E...") < lines.index("尝试设备 ID 0x7F...")
    protocol, canfd, master, hw, vendor, identity = out["opened"]
    # CAN FD context, master 1; the USB adapter road stores the hardware type only.
    assert (protocol, canfd, master, hw, vendor) == (3, True, 1, 12, 0)
    assert identity[0] == rec[7] and identity[2] == 12
    assert "Nermont CANFD initialized: channel=0, arb_baud=1000000, data_baud=5000000" in lines
    assert not any(l.startswith("Initialized context") for l in lines)


def test_usb_adapter_can_2_stage_after_a_silent_can_fd_stage():
    out = isolated(
        """
        usb = NermontUsbSim(can_hand(1, "zelto2_touch"))
        probe.use_usb(usb)
        probe.use_port_records([], [], [])
        found = run(lambda: probe.auto_detect())
        opened = run(lambda: probe.open_detected(found[0]))
        print(json.dumps({"found": [fields(d) for d in found], "opened": opened, "lines": logged(),
                          "releases": sum(1 for c in usb.calls if c[0] == "release")}))
        """
    )
    assert [f[:5] for f in out["found"]] == [["Can", "nermont:0", 1, "Baud1Mbps", 0]]
    lines = out["lines"]
    assert "No Nermont CANFD device found at any data baudrate" in lines
    assert "🔍 Trying Nermont CAN 2.0 on Bus 001 Device 001..." in lines
    assert "✅ Found Nermont CAN device: ID=1" in lines
    assert "Nermont CAN initialized: channel=0, baudrate=1000000" in lines
    protocol, canfd, _, hw, vendor, identity = out["opened"]
    assert (protocol, canfd, vendor) == (2, False, 0)
    assert identity[0] == out["found"][0][7]
    assert hw == identity[2]
    # One close after each silent data rate (the closing at the end of the CAN FD stage finds
    # nothing open), and the CAN 2.0 stage's own.
    assert out["releases"] == 4


def test_cancelled_auto_detect_closes_the_adapter_its_stage_opened():
    out = isolated(
        """
        tap = BusTap(CanFdBank(slaves=(0x10,)))  # nobody answers 0x7E or 0x7F
        with ZqwlAdapterSim(tap) as sim:
            probe.use_port_records([sim.port], [ZQWL_VID], [0x100])
            cancelled = cancel_when_reached(tap, lambda: probe.auto_detect(protocol="canfd"))
            wait_until(lambda: not probe.adapters_open()[0], "the adapter to close")
            wait_until(lambda: descriptors_on(sim.port) == 1, "the port to close")
            print(json.dumps({"cancelled": cancelled, "rates": rate_frames(sim),
                              "end": "No CANFD device found at any data baudrate" in logged()}))
        """
    )
    assert out["cancelled"]
    # The stage was cut short: not every data rate was tried, and it never reached its end.
    assert out["rates"] < 4 and not out["end"]


def test_cancelled_auto_detect_closes_the_usb_adapter():
    out = isolated(
        """
        tap = BusTap(CanFdBank(slaves=(0x10,)))
        usb = NermontUsbSim(tap)
        probe.use_usb(usb)
        probe.use_port_records([], [], [])
        cancelled = cancel_when_reached(tap, lambda: probe.auto_detect())
        wait_until(lambda: not probe.adapters_open()[1], "the adapter to close")
        print(json.dumps({"cancelled": cancelled, "last": usb.calls[-1],
                          "can2": any("CAN 2.0" in l for l in logged())}))
        """
    )
    assert out["cancelled"] and out["last"] == ["release", 0] and not out["can2"]


def test_detection_leaves_open_an_adapter_that_a_live_context_uses():
    out = isolated(
        """
        with remote.spawn(ZqwlAdapterSim, remote_can_hand(1, "zelto1_basic")) as sim:
            probe.use_port_records([sim.port], [ZQWL_VID], [0x102])
            probe.hold_zqwl_user(True)
            first = run(lambda: probe.auto_detect(protocol="can"))
            kept = probe.adapters_open()[0]
            probe.hold_zqwl_user(False)
            second = run(lambda: probe.auto_detect(protocol="can"))
            print(json.dumps({"found": [len(first), len(second)], "kept": kept,
                              "closed_after": probe.adapters_open()[0], "info": logged(20)}))
        """
    )
    assert out["found"] == [1, 1]
    assert out["kept"] is True and out["closed_after"] is False
    assert out["info"].count("ZQWL adapter left open: 1 context(s) still use it") == 1
