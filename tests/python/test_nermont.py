"""The USB CAN FD adapter (Nermont USB2CANFD): the simulated adapter of sim/nermont_adapter.py,
played as a USB device through the test probe, with a hand on its bus.

Opening the adapter installs its handlers in the process for good, so every test runs in a
fresh interpreter."""

from conftest import run_json

PRELUDE = """
import asyncio, json
import _qv_can_probe as probe
from sim.can_hand import CanFdBank, CanHand
from sim.hands import PROFILES, load_can, load_modbus
from sim.nermont_adapter import NermontUsbSim

def run(factory, limit=30):
    async def main():
        return await asyncio.wait_for(factory(), limit)
    return asyncio.run(main())

def logged(level=None):
    return [msg for name, lvl, msg in records
            if name == "qv_halvex_sdk.can.nermont" and (level is None or lvl == level)]
"""

CAN, CANFD = 2, 3


def isolated(body, timeout=120):
    """Runs `body` after PRELUDE in a fresh interpreter; gives the JSON it printed last."""
    return run_json(PRELUDE, body, timeout)


def test_device_info_of_a_can_fd_hand_through_the_adapter():
    out = isolated(
        """
        bank = CanFdBank(slaves=(0x7E,))
        load_modbus(bank, 0x7E, PROFILES["zelto2_touch"])
        usb = NermontUsbSim(bank, out_chunk=48)  # every frame goes out in two transfers
        probe.attach_nermont(usb, 1, True, 1000000, 5000000)
        info = run(lambda: probe.device_info(3, 0x7E, 1))
        print(json.dumps({
            "info": list(info),
            "calls": usb.calls,
            "controls": [(c.request_type, c.request, c.value, c.data.hex()) for c in usb.controls],
            "frames": [(f.can_id, f.extended, f.channel, f.flags, f.echo_id) for f in usb.frames],
            "out_sizes": sorted(set(usb.out_sizes)),
            "info_lines": logged(20),
        }))
        """
    )
    assert out["info"] == ["QVXTL2406005", "V2.2.7", 11]  # Zelto2Touch
    assert out["calls"] == [["auto_detach", True], ["reset"], ["claim", 0]]
    # Configuration read, nominal and data timings (1 and 5 Mbit/s), start in CAN FD mode.
    assert out["controls"] == [
        [0xC1, 5, 0, ""],
        [0x41, 1, 1, "00000000" "3f000000" "10000000" "10000000" "01000000"],
        [0x41, 7, 1, "00000000" "0c000000" "03000000" "03000000" "01000000"],
        [0x41, 2, 1, "01000000" "10010000"],
    ]
    # Every request went out as an extended CAN FD frame to slave 0x7E from master 1, on
    # channel 1, and arrived whole although the adapter took it in two pieces.
    assert out["frames"] and all(
        can_id >> 8 == 0x7E01 and ext and channel == 1 and flags == 6 and echo == 0
        for can_id, ext, channel, flags, echo in out["frames"]
    )
    assert out["out_sizes"] == [32, 80]
    assert "Nermont USB2CANFD opened: interface=0, ep_in=0x81, ep_out=0x02, channels=2" in out["info_lines"]
    assert "Nermont CANFD device initialized: channel=1, arb_baud=1000000, data_baud=5000000" in out["info_lines"]


def test_device_info_of_a_classic_can_hand_through_the_adapter():
    out = isolated(
        """
        hand = CanHand(slave=1)
        load_can(hand, PROFILES["zelto2_touch"])
        usb = NermontUsbSim(hand)
        probe.attach_nermont(usb, 0, False, 1000000, 1000000)
        info = run(lambda: probe.device_info(2, 1))
        print(json.dumps({
            "info": list(info),
            "mode": usb.controls[-1].data.hex(),
            "flags": sorted({f.flags for f in usb.frames}),
            "warn": logged(30),
        }))
        """
    )
    # The serial number and firmware version came as multi-frame replies of 8-byte frames.
    assert out["info"] == ["QVXTL2406005", "V2.2.7", 11]
    assert out["mode"] == "01000000" "10000000"
    assert out["flags"] == [0]
    assert out["warn"] == []


def test_after_close_requests_fail_with_the_send_error():
    out = isolated(
        """
        bank = CanFdBank(slaves=(0x7E,))
        load_modbus(bank, 0x7E, PROFILES["zelto2_touch"])
        usb = NermontUsbSim(bank)
        probe.attach_nermont(usb, 0, True, 1000000, 5000000)
        probe.close_nermont()
        try:
            run(lambda: probe.can_write(0x7E, 0x7E0108, bytes(8)))
            error = None
        except RuntimeError as e:
            error = str(e)
        print(json.dumps({"error": error, "calls": usb.calls[-1], "info": logged(20)[-2:]}))
        """
    )
    assert out["error"] == "Nermont CANFD send error: Device not open"
    assert out["calls"] == ["release", 0]
    assert out["info"] == ["Nermont USB2CANFD closed", "Nermont CAN device closed"]


def test_a_late_reply_never_answers_the_next_request():
    # The hand answers a read only after the adapter gave up on it; the late reply reaches the
    # host while it listens before the next request.
    out = isolated(
        """
        def error(factory):
            try:
                run(factory)
            except RuntimeError as e:
                return str(e)

        bank = CanFdBank(slaves=(0x7E,))
        bank.set_holding(0x7E, 0, [1, 2])
        usb = NermontUsbSim(bank)
        probe.attach_nermont(usb, 0, True, 1000000, 5000000)
        read = lambda: probe.read_registers(3, 0x03, 0x7E, 0, 2)
        usb.hold_next_reply()
        failed = error(read)
        bank.set_holding(0x7E, 0, [3, 4])
        seen = usb.release_late_on_next_read()
        value = run(read)
        discarded = [msg for name, lvl, msg in records
                     if name == "qv_halvex_sdk.callback.callback_rs" and "late reply discarded" in msg]
        print(json.dumps({"failed": failed, "value": value, "seen": seen, "requests": len(usb.frames),
                          "discarded": discarded}))
        """
    )
    assert out["failed"] == "No response from slave"
    assert out["value"] == [3, 4]
    # It came after the read gave up and before the next request went out, and was thrown away.
    assert out["seen"] == [1] and out["requests"] == 2
    assert len(out["discarded"]) == 1
    assert out["discarded"][0].startswith("late reply discarded: slave_id=0x7E, can_id=0x7E0009, data=[7E, 03, 04, 00, 01")


def test_a_late_classic_reply_never_answers_the_next_request():
    out = isolated(
        """
        hand = CanHand(slave=1)
        hand.params[1] = b"\\x03"
        usb = NermontUsbSim(hand)
        probe.attach_nermont(usb, 0, False, 1000000, 1000000)
        usb.hold_next_reply()
        try:
            run(lambda: probe.get_can_params(1, 1))
        except RuntimeError as e:
            failed = str(e)
        hand.params[1] = b"\\x04"
        seen = usb.release_late_on_next_read()
        value = list(run(lambda: probe.get_can_params(1, 1)))
        print(json.dumps({"failed": failed, "value": value, "seen": seen}))
        """
    )
    assert out["failed"] == "get_can_params: no response data, can_id: 0, address: SkuType"
    assert out["value"] == [4]
    assert out["seen"] == [1]


def test_a_frame_that_came_in_before_a_request_went_out_answers_none():
    # The adapter hands frames over in bus order, the echo of each frame sent among them: a reply
    # that waited in the adapter, held back until the next request reached it, and a reply that
    # came twice both come before that request's echo, and neither answers it.
    out = isolated(
        """
        class Doubling(CanFdBank):
            copies = {}
            def _reply_plan(self):
                return (0.0, self.copies.pop(len(self.frames), 1))

        def error(factory):
            try:
                return run(factory)
            except RuntimeError as e:
                return str(e)

        bank = Doubling(slaves=(0x7E,))
        usb = NermontUsbSim(bank)
        probe.attach_nermont(usb, 0, True, 1000000, 5000000)
        read = lambda: probe.read_registers(3, 0x03, 0x7E, 0, 1)
        got = []
        for value in range(1, 6):
            bank.set_holding(0x7E, 0, [value])
            if value == 2:
                usb.hold_next_reply()
            if value == 4:
                Doubling.copies[len(bank.frames) + 1] = 2
            got.append(error(read))
        print(json.dumps({"got": got, "requests": len(usb.frames)}))
        """
    )
    assert out["got"] == [[1], "No response from slave", [3], [4], [5]]
    assert out["requests"] == 5
