"""A simulated Nermont USB2CANFD adapter, seen from USB: vendor control requests and 80-byte
bulk frames, with a CAN hand (sim/can_hand.py) on its bus.

The test probe `_qv_can_probe.attach_nermont` plays this object as the USB device. Every frame
the host sends is echoed back (echo id 0, as the adapter does) before the hand's replies
(echo id 0xFFFFFFFF); one bulk IN read hands out as many queued frames as fit.

`hold_next_reply()` holds back the hand's replies to the next frame from the host: they come,
ahead of every frame queued, at `release_late()`, at the next bulk IN read once
`release_late_on_next_read()` asked for it, or at the latest as the host's next frame arrives."""

import collections
import struct
import threading
from dataclasses import dataclass
from typing import Deque, List, Optional, Tuple

VENDOR_ID = 0x1D50
PRODUCT_ID = 0x606F
FRAME_SIZE = 80
RX_ECHO_ID = 0xFFFFFFFF
DLC_LENGTHS = (0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64)


def dlc_of(length: int) -> int:
    return next(code for code, n in enumerate(DLC_LENGTHS) if n >= length)


def encode_frame(echo_id: int, can_id: int, data: bytes, channel: int = 0, flags: int = 0) -> bytes:
    extended = can_id >= 0x800
    raw = (can_id & 0x1FFFFFFF) | 0x80000000 if extended else can_id & 0x7FF
    head = struct.pack("<IIBBBB", echo_id, raw, dlc_of(len(data)), channel, flags, 0)
    return head + bytes(data).ljust(64, b"\0") + struct.pack("<I", 0)


@dataclass
class HostFrame:
    """One frame the host sent, as the adapter read it."""

    echo_id: int
    can_id: int
    extended: bool
    dlc: int
    channel: int
    flags: int
    data: bytes
    raw: bytes


def parse_frame(raw: bytes) -> HostFrame:
    echo_id, raw_id, dlc, channel, flags, _ = struct.unpack_from("<IIBBBB", raw)
    extended = bool(raw_id >> 31)
    can_id = raw_id & (0x1FFFFFFF if extended else 0x7FF)
    return HostFrame(echo_id, can_id, extended, dlc, channel, flags, raw[12 : 12 + DLC_LENGTHS[dlc]], raw)


@dataclass
class Control:
    request_type: int
    request: int
    value: int
    index: int
    data: bytes


class NermontUsbSim:
    vendor_id = VENDOR_ID
    product_id = PRODUCT_ID

    def __init__(self, hand, *, channels: int = 2, out_chunk: Optional[int] = None):
        """`out_chunk`: the most bytes one bulk OUT transfer takes (partial transfers)."""
        self.hand = hand
        self.channels = channels
        self.out_chunk = out_chunk
        self.endpoints: List[Tuple[int, int]] = [(0x81, 2), (0x02, 2)]
        self.calls: List[tuple] = []
        self.controls: List[Control] = []
        self.frames: List[HostFrame] = []
        self.out_sizes: List[int] = []
        self._pending = bytearray()
        self._in: Deque[bytes] = collections.deque()
        self._hold = False
        self._late: List[bytes] = []
        self._release_on_read: Optional[List[int]] = None
        self._lock = threading.Lock()

    # Requests that only get recorded.
    def auto_detach(self, on: bool) -> int:
        return self._note("auto_detach", on)

    def reset(self) -> int:
        return self._note("reset")

    def claim(self, interface: int) -> int:
        return self._note("claim", interface)

    def release(self, interface: int) -> int:
        return self._note("release", interface)

    def control(self, request_type: int, request: int, value: int, index: int, data):
        with self._lock:
            if request_type & 0x80:
                self.controls.append(Control(request_type, request, value, index, b""))
                return bytes([0, 0, 0, self.channels - 1] + [0] * 8)[:data]
            self.controls.append(Control(request_type, request, value, index, bytes(data)))
            return len(data)

    def bulk_out(self, endpoint: int, data: bytes) -> int:
        with self._lock:
            n = len(data) if self.out_chunk is None else min(self.out_chunk, len(data))
            self.out_sizes.append(len(data))
            self._pending += data[:n]
            while len(self._pending) >= FRAME_SIZE:
                raw = bytes(self._pending[:FRAME_SIZE])
                del self._pending[:FRAME_SIZE]
                self._on_frame(raw)
            return n

    def hold_next_reply(self) -> None:
        with self._lock:
            self._hold = True

    def release_late(self) -> int:
        with self._lock:
            return self._release_late()

    def release_late_on_next_read(self) -> List[int]:
        """The held-back replies come at the next bulk IN read. Gives a list that then gets the
        number of frames the host had sent."""
        with self._lock:
            self._release_on_read = []
            return self._release_on_read

    def _release_late(self) -> int:
        n = len(self._late)
        self._in.extendleft(reversed(self._late))
        self._late.clear()
        return n

    def bulk_in(self, endpoint: int, size: int, timeout_ms: int) -> bytes:
        with self._lock:
            if self._release_on_read is not None and self._late:
                self._release_on_read.append(len(self.frames))
                self._release_on_read = None
                self._release_late()
            out = b""
            while self._in and len(out) + len(self._in[0]) <= size:
                out += self._in.popleft()
            return out

    def _note(self, *call) -> int:
        with self._lock:
            self.calls.append(call)
        return 0

    def _on_frame(self, raw: bytes) -> None:
        frame = parse_frame(raw)
        # Replies that were on their way arrive before anything about this frame.
        self._release_late()
        held, self._hold = self._hold, False
        self.frames.append(frame)
        self._in.append(struct.pack("<I", 0) + raw[4:])  # the echo of what was sent
        slave = (frame.can_id >> 16) & 0xFF
        self.hand.tx(slave, frame.can_id, frame.data)
        while True:
            can_id, data = self.hand.rx(slave, frame.can_id, 1)[:2]
            if can_id == 0 and not data:
                break
            # A classic-CAN hand's multi-frame reply comes as one byte string: 8-byte frames.
            pieces = [data[i : i + 8] for i in range(0, len(data), 8)] if frame.flags == 0 and data else [data]
            for piece in pieces:
                reply = encode_frame(RX_ECHO_ID, can_id, piece, frame.channel, frame.flags)
                (self._late if held else self._in).append(reply)
