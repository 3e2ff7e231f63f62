"""The ZQWL adapter: the simulated adapter of sim/zqwl_adapter.py on a pty, with a CAN FD or
classic-CAN hand behind it.

Opening an adapter installs its handlers in the process for good (the Python CAN callbacks
are bypassed from then on), so every test that opens one runs in a fresh interpreter."""

import json

import pytest

import qv_halvex_sdk.main_mod as m
from conftest import needs_umockdev, run_json, run_with_devices
from sim.hands import PROFILES
from sim.zqwl_adapter import ZqwlAdapterSim

PRELUDE = """
import asyncio, gc, json
import qv_halvex_sdk.main_mod as m
from sim.can_hand import CanFdBank, CanHand
from sim.hands import PROFILES, can_expected_hw, load_can, load_modbus
from sim import remote
from sim.remote import Build
from sim.zqwl_adapter import ZqwlAdapterSim
P, HW = m.HalvexProtocolType, m.HalvexHardwareType

# Awaits factory() in a fresh event loop: awaitables are made inside a running loop.
def run(factory, limit=30):
    async def main():
        return await asyncio.wait_for(factory(), limit)
    return asyncio.run(main())

def logged(logger, level=None):
    return [msg for name, lvl, msg in records if name == logger and (level is None or lvl == level)]

def error_text(factory):
    try:
        run(factory)
    except RuntimeError as e:
        return str(e)
    return None
"""

ZQWL = "qv_halvex_sdk.can.zqwl"


def isolated(body, timeout=120):
    """Runs `body` after PRELUDE in a fresh interpreter; gives the JSON it printed last."""
    return run_json(PRELUDE, body, timeout)


def test_device_info_of_a_can_fd_hand_through_the_adapter():
    out = isolated(
        """
        bank = Build(CanFdBank, slaves=(0x7E,)).then(load_modbus, 0x7E, PROFILES["zelto2_touch"])
        with remote.spawn(ZqwlAdapterSim, bank) as sim:
            assert m.init_zqwl_canfd(sim.port) is None
            ctx = m.init_device_handler(P.CanFd, master_id=1)
            info = run(lambda: ctx.get_device_info(0x7E))
            print(json.dumps({
                "info": [info.serial_number, info.firmware_version, info.hardware_type == HW.Zelto2Touch],
                "configs": [(r.func, r.write, r.payload.hex()) for r in sim.config_requests()],
                "rate": sim.rate_code,
                "frames": [(r.can_id, r.canfd, r.extended) for r in sim.can_requests()],
                "init": logged("qv_halvex_sdk.python.py_zqwl", 20),
                "port": sim.port,
            }))
        """
    )
    assert out["info"] == [PROFILES_SN["zelto2_touch"], "V2.2.7", True]
    assert out["configs"] == [[0x42, True, "00" * 16], [0x44, True, "010001" + "00" * 13]]
    assert out["rate"] == 0x00
    # Every request went out as an extended CAN FD frame to slave 0x7E from master 1.
    assert out["frames"] and all(can_id >> 8 == 0x7E01 and canfd and ext for can_id, canfd, ext in out["frames"])
    port = out["port"]
    assert out["init"] == [f"ZQWL CANFD device initialized: port={port}, arb_baud=1000000, data_baud=5000000"]


PROFILES_SN = {"zelto2_touch": "QVXTL2406005", "zelto1_basic": "QVMRR24010001"}


@pytest.mark.parametrize("quad", [False, True], ids=["heartbeat", "quad-heartbeat"])
def test_device_info_of_a_classic_can_hand_through_the_adapter(quad):
    out = isolated(
        f"""
        hand = Build(CanHand, slave=1).then(load_can, PROFILES["zelto1_basic"])
        with remote.spawn(ZqwlAdapterSim, hand, quad={quad}, heartbeat=0.01) as sim:
            m.init_zqwl_can(sim.port)
            ctx = m.init_device_handler(P.Can)
            info = run(lambda: ctx.get_device_info(1))
            print(json.dumps({{
                "info": [info.serial_number, info.firmware_version,
                         info.hardware_type == getattr(HW, can_expected_hw(PROFILES["zelto1_basic"]))],
                "rate": sim.rate_code,
                "frames": [(r.can_id, r.canfd) for r in sim.can_requests()],
                "init": logged("qv_halvex_sdk.python.py_zqwl", 20),
            }}))
        """
    )
    assert out["info"] == [PROFILES_SN["zelto1_basic"], "V1.4.2", True]
    # CAN 2.0 runs its data phase at the arbitration rate: 1 Mbit/s, code 0x00 | 0x03.
    assert out["rate"] == 0x03
    assert out["frames"] and not any(canfd for _, canfd in out["frames"])
    assert all((can_id >> 7) & 0xF == 1 for can_id, _ in out["frames"])
    assert len(out["init"]) == 1 and out["init"][0].endswith(", baudrate=1000000")


@pytest.mark.parametrize(
    "kind, build, load, before, after",
    [
        ("CanFd", 'Build(CanFdBank, slaves=(1,)).then(load_modbus, 1, PROFILES["zelto2_basic"])',
         "load_modbus, 1", "zelto2_basic", "zelto2_touch"),
        ("Can", 'Build(CanHand, slave=1).then(load_can, PROFILES["zelto1_basic"])',
         "load_can", "zelto1_basic", "zelto1_touch"),
    ],
    ids=["canfd", "classic"],
)
def test_replies_left_unread_in_the_line_are_not_taken_for_the_next_request(kind, build, load, before, after):
    # Replies that came after their request gave up sit unread in the line when the next
    # request goes out; the hand has changed since, so taking one would give the old identity.
    out = isolated(
        f"""
        with remote.spawn(ZqwlAdapterSim, {build}) as sim:
            getattr(m, "init_zqwl_canfd" if "{kind}" == "CanFd" else "init_zqwl_can")(sim.port)
            ctx = m.init_device_handler(P.{kind})
            ident = lambda i: [i.serial_number, i.firmware_version, str(i.sku_type), str(i.hardware_type)]
            first = ident(run(lambda: ctx.get_device_info(1)))
            old = b"".join(f for f in list(sim.sent) if not f.startswith(b"I;"))
            remote.apply(sim.hand, {load}, PROFILES["{after}"])
            sim.send(old)
            second = ident(run(lambda: ctx.get_device_info(1)))
            ctx2 = m.init_device_handler(P.{kind})
            fresh = ident(run(lambda: ctx2.get_device_info(1)))
            print(json.dumps({{"first": first, "second": second, "fresh": fresh, "old": len(old)}}))
        """
    )
    assert out["old"] > 0
    assert [out["first"][0], out["second"][0]] == [PROFILES[before].serial_number, PROFILES[after].serial_number]
    # Every field, not only the serial number, comes from the hand as it is now.
    assert out["second"] == out["fresh"] and out["second"] != out["first"]


def test_close_device_handler_with_two_contexts_on_one_adapter():
    out = isolated(
        """
        bank = Build(CanFdBank, slaves=(1, 2)).then(load_modbus, 1, PROFILES["zelto2_basic"])
        bank.then(load_modbus, 2, PROFILES["zelto2_touch"])
        with remote.spawn(ZqwlAdapterSim, bank) as sim:
            m.init_zqwl_canfd(sim.port)
            first = m.init_device_handler(P.CanFd)
            second = m.init_device_handler(P.CanFd)
            gone = m.init_device_handler(P.CanFd)
            run(lambda: first.get_device_info(1))
            run(lambda: second.get_device_info(2))
            del gone  # dropped without a close: it holds nothing open
            gc.collect()
            run(lambda: m.close_device_handler(first))
            after_first = logged("qv_halvex_sdk.python.py_connection", 20)
            still = run(lambda: second.get_device_info(2)).serial_number
            run(lambda: m.close_device_handler(second))
            after_second = logged("qv_halvex_sdk.python.py_connection", 20)
            closed = error_text(lambda: second.get_device_info(2))
            print(json.dumps({
                "after_first": after_first, "still": still, "after_second": after_second,
                "closed": closed, "zqwl": logged("qv_halvex_sdk.can.zqwl", 20),
            }))
        """
    )
    assert out["after_first"] == ["ZQWL device left open: 1 other context(s) still use it"]
    assert out["still"] == PROFILES_SN["zelto2_touch"]
    assert out["after_second"][-1] == "ZQWL CAN/CANFD device closed"
    assert out["zqwl"].count("ZQWL CAN device closed") == 1
    # The handlers stay installed after the close: the next request fails to send.
    assert "ZQWL CANFD send error: Device not open" in out["closed"] or "No response from slave" in out["closed"]


def test_close_of_a_context_that_never_used_an_open_adapter_elsewhere():
    out = isolated(
        """
        # A context closed before the adapter opens is one of its users once it opens again.
        early = m.init_device_handler(P.Can)
        run(lambda: m.close_device_handler(early))
        bank = Build(CanFdBank, slaves=(1,)).then(load_modbus, 1, PROFILES["zelto2_basic"])
        with remote.spawn(ZqwlAdapterSim, bank) as sim:
            m.init_zqwl_canfd(sim.port)
            ctx = m.init_device_handler(P.CanFd)
            run(lambda: m.close_device_handler(early))
            kept = logged("qv_halvex_sdk.python.py_connection", 20)[-1]
            sn = run(lambda: ctx.get_device_info(1)).serial_number
            m.close_zqwl()  # closes whatever uses it
            failed = error_text(lambda: ctx.get_device_info(1))
            print(json.dumps({"kept": kept, "sn": sn, "failed": failed}))
        """
    )
    assert out["kept"] == "ZQWL device left open: 1 other context(s) still use it"
    assert out["sn"] == "QVXR24050004"
    assert out["failed"].startswith("Error getting device info: ")


@pytest.mark.parametrize(
    "fault, params, first_ok, warning",
    [
        ("junk", {}, True, None),
        ("split", {"pieces": 4}, True, None),
        ("flood", {}, True, "ZQWL receive queue full, dropped"),
        # The reply of the first request is lost or cut short: CAN FD reads are not retried,
        # so the first operation fails; the next one finds the line in order.
        ("bad_footer", {}, False, "Invalid frame footer at position"),
        ("one_byte", {}, False, None),
        ("silence", {}, False, None),
    ],
)
def test_line_faults_on_can_fd(fault, params, first_ok, warning):
    out = isolated(
        f"""
        bank = Build(CanFdBank, slaves=(1,)).then(load_modbus, 1, PROFILES["zelto2_basic"])
        with remote.spawn(ZqwlAdapterSim, bank) as sim:
            m.init_zqwl_canfd(sim.port)
            ctx = m.init_device_handler(P.CanFd)
            sim.add_fault({fault!r}, **{params!r})
            first = error_text(lambda: ctx.get_device_info(1))
            info = run(lambda: ctx.get_device_info(1))
            print(json.dumps({{"first": first, "sn": info.serial_number, "warn": logged("{ZQWL}", 30)}}))
        """
    )
    if first_ok:
        assert out["first"] is None
    else:
        assert out["first"].startswith("Error getting device info: ")
    assert out["sn"] == "QVXR24050004"
    if warning:
        assert any(w.startswith(warning) for w in out["warn"]), out["warn"]


def test_one_byte_frame_for_a_multi_frame_read_is_a_reply_of_its_own():
    out = isolated(
        """
        hand = Build(CanHand, slave=1).then(load_can, PROFILES["zelto1_basic"])
        with remote.spawn(ZqwlAdapterSim, hand) as sim:
            m.init_zqwl_can(sim.port)
            ctx = m.init_device_handler(P.Can)
            sim.add_fault("one_byte", on_id=1 << 7 | 0x5E)  # the MultiRead identifier of slave 1
            failed = error_text(lambda: ctx.get_device_info(1))
            sn = run(lambda: ctx.get_device_info(1)).serial_number
            print(json.dumps({"failed": failed, "sn": sn, "got": logged("qv_halvex_sdk.can.zqwl", 10)}))
        """
    )
    assert "Invalid data length for multi-frame read" in out["failed"]
    assert "ZQWL CAN received frame - ID: 0xDE, Data: [02]" in out["got"]
    assert out["sn"] == PROFILES_SN["zelto1_basic"]


def test_a_multi_frame_reply_that_lost_a_frame_on_the_line_gives_no_value():
    out = isolated(
        """
        hand = Build(CanHand, slave=1).then(load_can, PROFILES["zelto2_basic"])
        with remote.spawn(ZqwlAdapterSim, hand) as sim:
            m.init_zqwl_can(sim.port)
            ctx = m.init_device_handler(P.Can)
            # The first of the serial number's two chunks reaches the host with a bad footer.
            sim.add_fault("bad_footer", on_id=1 << 7 | 0x5E)
            failed = error_text(lambda: ctx.get_device_sn(1))
            sn = run(lambda: ctx.get_device_sn(1))
            print(json.dumps({"failed": failed, "sn": sn, "warn": logged("qv_halvex_sdk.can.zqwl", 30)}))
        """
    )
    assert out["failed"] == (
        "Error getting device sn: ZQWL receive error: damaged input on the line while the multi-frame reply to "
        "CAN ID: 0xDE came in"
    )
    assert any(w.startswith("Invalid frame footer at position 15") for w in out["warn"]), out["warn"]
    assert out["sn"] == "QVXR24050004"


def test_reopening_the_same_port_switches_the_mode_without_configuring():
    out = isolated(
        """
        bank = Build(CanFdBank, slaves=(1,)).then(load_modbus, 1, PROFILES["zelto2_basic"])
        with remote.spawn(ZqwlAdapterSim, bank) as sim:
            m.init_zqwl_can(sim.port, 500000)
            m.init_zqwl_canfd(sim.port, 500000, 2000000)
            ctx = m.init_device_handler(P.CanFd)
            sn = run(lambda: ctx.get_device_info(1)).serial_number
            print(json.dumps({"sn": sn, "configs": len(sim.config_requests()), "rate": sim.rate_code,
                              "reuse": [l for l in logged("qv_halvex_sdk.can.zqwl", 20) if "reusing" in l]}))
        """
    )
    assert out["sn"] == "QVXR24050004"
    # Configured once, at the first opening: 500 kbit/s for both phases.
    assert out["configs"] == 2 and out["rate"] == 0x25
    assert len(out["reuse"]) == 1


def test_opening_at_125000_and_refused_rates():
    out = isolated(
        """
        with remote.spawn(ZqwlAdapterSim) as sim:
            try:
                m.init_zqwl_can(sim.port, 50000)
            except RuntimeError as e:
                low = str(e)
            m.init_zqwl_can(sim.port, arb_baudrate=125000)
            print(json.dumps({"low": low, "rate": sim.rate_code}))
        """
    )
    assert out["low"] == "Failed to initialize ZQWL CAN device: IO error: Unsupported data baudrate: 50000"
    assert out["rate"] == 0x69


def test_refusals_before_the_port_is_touched():
    with ZqwlAdapterSim() as sim:
        with pytest.raises(RuntimeError) as e:
            m.init_zqwl_canfd(sim.port, data_baudrate=3000000)
        assert str(e.value) == "Failed to initialize ZQWL CANFD device: IO error: Unsupported data baudrate: 3000000"
        with pytest.raises(RuntimeError, match="^Failed to initialize ZQWL CANFD device: IO error: Unsupported "
                                               "arbitration baudrate: 3000000$"):
            m.init_zqwl_canfd(sim.port, 3000000, 3000000)
        assert sim.requests == []
    with pytest.raises(RuntimeError, match="^Failed to initialize ZQWL CAN device: IO error: No such file or directory$"):
        m.init_zqwl_can("/nonexistent/zqwl")
    with pytest.raises(TypeError, match="argument 'port_name'"):
        m.init_zqwl_can(5)
    with pytest.raises(OverflowError):
        m.init_zqwl_can("/nonexistent/zqwl", -1)
    with pytest.raises(TypeError, match="argument 'data_baudrate'"):
        m.init_zqwl_canfd("/nonexistent/zqwl", 1000000, "fast")
    with pytest.raises(TypeError):
        m.close_zqwl(1)


def test_close_zqwl_without_an_adapter(records):
    assert m.close_zqwl() is None
    assert ("qv_halvex_sdk.can.zqwl", "INFO", "ZQWL CAN device closed") in records
    assert ("qv_halvex_sdk.python.py_zqwl", "DEBUG", "ZQWL device closed") in records


def test_listing_without_adapters_and_the_info_class():
    # This machine has no ZQWL adapter (the udev listing sees its real ports only).
    assert m.list_zqwl_devices() == []
    with pytest.raises(TypeError, match="^No constructor defined for ZqwlDeviceInfo$"):
        m.ZqwlDeviceInfo()
    assert m.ZqwlDeviceInfo.__doc__ == "ZQWL Device Information"
    docs = {name: getattr(m.ZqwlDeviceInfo, name).__doc__ for name in
            ("port_name", "vid", "pid", "supports_canfd", "channel_count", "description")}
    assert docs == {"port_name": "Serial port name", "vid": "USB VID", "pid": "USB PID",
                    "supports_canfd": "Whether CANFD is supported", "channel_count": "Number of channels",
                    "description": "Device description"}


@needs_umockdev
def test_listed_adapters_and_their_models(tmp_path):
    r = run_with_devices(
        "zqwl_adapters.umockdev",
        "import json, qv_halvex_sdk.main_mod as m\n"
        "print(json.dumps(sorted([d.port_name, d.vid, d.pid, d.supports_canfd, d.channel_count, d.description]"
        " for d in m.list_zqwl_devices())))\n",
        tmp_path,
    )
    assert r.returncode == 0, r.stderr
    # Not the other product of the vendor, nor the CP210x.
    assert json.loads(r.stdout) == [
        ["/dev/ttyACM0", 0x3562, 0x104, False, 4, "ZQWL-UCAN-401 (4通道 CAN)"],
        ["/dev/ttyACM1", 0x3562, 0x100, True, 2, "ZQWL-UCANFD-200 (2通道 CANFD)"],
    ]
