"""A simulated ZQWL USB-CAN / CAN FD adapter on a pseudo-terminal, with a simulated hand behind
it on the bus.

The port under test (``sim.port``) speaks the adapter's serial protocol: CAN frames framed by
0x5A and 0xA5 (big-endian identifier, flags B and D mark CAN FD frames), 22-byte configuration
frames "I;" ... "E." and heartbeat packets (5A FF + 15 bytes, or 5A FE + 30 bytes for
four-channel adapters, ``quad=True``) every ``heartbeat`` seconds.

Configuration frames are answered with the same frame; the bit-rate frame (0x42) sets
``rate_code``, the start frame (0x44) sets ``started``. Until CAN is started, CAN frames from
the host are recorded but reach nobody. Once started, each frame goes to the hand
(``hand.tx(slave, can_id, data)``: a ``sim.can_hand.CanHand`` on classic CAN or a
``CanFdBank`` on CAN FD; the slave is ``can_id >> 16`` for CAN FD frames, ``can_id >> 7 & 0xF``
otherwise) and every reply the hand queued (``hand.rx``) goes back to the host, a classic
reply longer than 8 bytes as a sequence of 8-byte frames.

Every frame from the host is recorded in ``requests`` (``ZqwlRequest``). Faults
(``add_fault(kind, times=1, **params)``) apply to the replies to the next CAN frames:

==============  ============================================================================
silence         the hand gets the frame, but its replies are not sent
bad_footer      the first reply frame goes out with the footer byte ``footer`` (default 0x00)
junk            ``data`` (hex, default "001122") goes out before the replies
split           each reply frame goes out in ``pieces`` parts (default 3), ``gap`` seconds
                apart (default 0.005)
one_byte        the first reply frame carries only its first data byte
flood           ``count`` frames (default 300) of other identifiers go out before the replies:
                identifier ``id`` (default: another slave's) with 8 (CAN FD: 12) bytes
config_silence  a configuration frame is not answered (counts configuration frames, not CAN)
==============  ============================================================================

A fault with the parameter ``on_id`` waits for a CAN frame with that identifier; frames of
other identifiers pass it by.
"""

from __future__ import annotations

import os
import threading
import time
from dataclasses import dataclass
from typing import List, Optional, Tuple

from sim.pty_peer import PtyPeer

HEADER, FOOTER = 0x5A, 0xA5
CONFIG_SIZE = 22
FUNC_BITRATE, FUNC_START = 0x42, 0x44

FAULT_KINDS = ("silence", "bad_footer", "junk", "split", "one_byte", "flood", "config_silence")


def encode_frame(can_id: int, data: bytes, canfd: bool = False, channel: int = 0) -> bytes:
    """A CAN frame on the adapter's wire."""
    flags = ((channel >> 1) & 3) << 3 | (0x04 if can_id >= 0x800 else 0) | (0x01 if canfd else 0)
    return (
        bytes([HEADER, (channel & 1) << 7 | len(data), flags, (0x80 if canfd else 0) | (can_id >> 24) & 0x7F])
        + (can_id & 0xFFFFFF).to_bytes(3, "big")
        + bytes(data)
        + bytes([FOOTER])
    )


def config_frame(func: int, payload: bytes = bytes(16), write: bool = True) -> bytes:
    return b"I;" + bytes([func, ord("W" if write else "R")]) + payload.ljust(16, b"\0")[:16] + b"E."


@dataclass
class ZqwlRequest:
    """One frame from the host: a configuration frame, or a CAN frame."""

    kind: str  # "config" or "can"
    func: int = 0  # configuration: function code
    write: bool = False
    payload: bytes = b""  # configuration payload, or CAN data
    can_id: int = 0
    canfd: bool = False
    extended: bool = False
    raw: bytes = b""
    time: float = 0.0

    def summary(self) -> str:
        if self.kind == "config":
            return f"config:{self.func:02x}:{self.payload.hex()}"
        return f"can:{self.can_id:x}:{self.payload.hex()}"


class ZqwlAdapterSim(PtyPeer):
    FAULT_KINDS = FAULT_KINDS

    def __init__(self, hand=None, *, heartbeat: Optional[float] = 0.05, quad: bool = False):
        super().__init__("zqwl-sim")
        self.hand = hand
        self.rate_code: Optional[int] = None
        self.started = False
        self.sent: List[bytes] = []  # every write to the host but the heartbeats, in order
        self._write_lock = threading.Lock()
        # Held from a CAN frame's arrival until its replies are out: no heartbeat comes between
        # them (the host reads a reply in a few short polls, and a heartbeat would use one up).
        self._answering = threading.Lock()
        self._heartbeat = heartbeat
        self._quad = quad
        self._start()
        if heartbeat:
            threading.Thread(target=self._beat, name="zqwl-sim-heartbeat", daemon=True).start()

    # ---- inspection ------------------------------------------------------------------------

    def config_requests(self) -> List[ZqwlRequest]:
        with self._lock:
            return [r for r in self.requests if r.kind == "config"]

    def can_requests(self) -> List[ZqwlRequest]:
        with self._lock:
            return [r for r in self.requests if r.kind == "can"]

    def send(self, data: bytes) -> None:
        """Puts raw bytes on the host's side of the line, as the adapter would."""
        self._write(data)

    def send_frame(self, can_id: int, data: bytes, canfd: bool = False) -> None:
        self._write(encode_frame(can_id, data, canfd))

    # ---- serving ---------------------------------------------------------------------------

    def _serve(self) -> None:
        buf = b""
        for chunk in self._incoming():
            buf += chunk
            while buf:
                if buf.startswith(b"I;"):
                    if len(buf) < CONFIG_SIZE:
                        break
                    frame, buf = buf[:CONFIG_SIZE], buf[CONFIG_SIZE:]
                    self._on_config(frame)
                    continue
                start = buf.find(bytes([HEADER]))
                if start < 0:
                    buf = b""
                    break
                buf = buf[start:]
                if len(buf) < 2 or len(buf) < (buf[1] & 0x7F) + 8:
                    break
                length = (buf[1] & 0x7F) + 8
                frame, buf = buf[:length], buf[length:]
                if frame[-1] != FOOTER:
                    buf = frame[1:] + buf
                    continue
                self._on_can(frame)

    def _on_config(self, frame: bytes) -> None:
        req = ZqwlRequest("config", frame[2], frame[3] == ord("W"), frame[4:20], raw=frame, time=time.monotonic())
        if req.write and req.func == FUNC_BITRATE:
            self.rate_code = req.payload[2]
        if req.write and req.func == FUNC_START:
            self.started = True
        self._record(req)
        fault = self._next_fault() if self._peek_fault("config_silence") else None
        if fault is None:
            self._write(frame)

    def _on_can(self, frame: bytes) -> None:
        with self._answering:
            self._answer(frame)

    def _answer(self, frame: bytes) -> None:
        canfd = bool(frame[3] & 0x80) and bool(frame[2] & 0x01)
        can_id = (frame[3] & 0x7F) << 24 | int.from_bytes(frame[4:7], "big")
        data = frame[7:-1]
        self._record(ZqwlRequest("can", payload=data, can_id=can_id, canfd=canfd, extended=bool(frame[2] & 0x04),
                                 raw=frame, time=time.monotonic()))
        if not self.started or self.hand is None:
            return
        fault = self._fault_for(can_id)
        slave = (can_id >> 16) & 0xFF if canfd else (can_id >> 7) & 0xF
        try:
            self.hand.tx(slave, can_id, data)
        except OSError:
            return
        frames = []
        while True:
            reply_id, reply = self.hand.rx(slave, can_id, 1)[:2]
            if reply_id == 0 and not reply:
                break
            reply = bytes(reply)
            parts = [reply] if canfd or len(reply) <= 8 else [reply[i : i + 8] for i in range(0, len(reply), 8)]
            frames += [encode_frame(reply_id, part, canfd) for part in parts]
        self._reply(frames, fault, can_id, canfd)

    def _reply(self, frames: List[bytes], fault, can_id: int, canfd: bool) -> None:
        kind = fault.kind if fault else None
        p = fault.params if fault else {}
        if kind == "silence":
            return
        if kind == "flood":
            other = int(p["id"]) if "id" in p else ((can_id ^ 0x550000) if canfd else (can_id ^ 0x400))
            size = 12 if canfd else 8
            self._write(b"".join(encode_frame(other, bytes(range(size)), canfd) for _ in range(int(p.get("count", 300)))))
        if kind == "junk":
            self._write(bytes.fromhex(str(p.get("data", "001122"))))
        if frames and kind == "bad_footer":
            frames[0] = frames[0][:-1] + bytes([int(p.get("footer", 0))])
        if frames and kind == "one_byte":
            first = frames[0]
            frames[0] = encode_frame((first[3] & 0x7F) << 24 | int.from_bytes(first[4:7], "big"), first[7:8], canfd)
        for f in frames:
            if kind == "split":
                n = max(1, int(p.get("pieces", 3)))
                step = max(1, -(-len(f) // n))
                self._write(f, pieces=[f[i : i + step] for i in range(0, len(f), step)], gap=float(p.get("gap", 0.005)))
            else:
                self._write(f)

    def _fault_for(self, can_id: int):
        with self._lock:
            if not self._faults or self._faults[0].kind == "config_silence":
                return None
            on_id = self._faults[0].params.get("on_id")
            if on_id is not None and int(on_id) != can_id:
                return None
        return self._next_fault()

    def _peek_fault(self, kind: str) -> bool:
        with self._lock:
            return bool(self._faults) and self._faults[0].kind == kind

    def _write(self, data: bytes, record: bool = True, pieces=None, gap: float = 0.0) -> None:
        """Writes `data` (in `pieces`, `gap` seconds apart); nothing else goes out in between."""
        with self._write_lock:
            with self._lock:
                if self._closed:
                    return
                fd = self.master
            try:
                for i, piece in enumerate(pieces or [data]):
                    if i:
                        time.sleep(gap)
                    os.write(fd, piece)
            except OSError:
                return
            if record:
                with self._lock:
                    self.sent.append(data)

    def _beat(self) -> None:
        packet = bytes([HEADER, 0xFE]) + bytes(30) if self._quad else bytes([HEADER, 0xFF]) + bytes(range(1, 16))
        while not self._stop.wait(self._heartbeat):
            with self._answering:
                self._write(packet, record=False)
