"""A Zelto1Protobuf hand on a pseudo-terminal, speaking "ZuLM" frames.

Its messages are encoded and decoded by python3-protobuf from the test-only schema
tests/proto/halvex_test.proto (compiled by protoc when the simulator starts) and its frames
are checked with crcmod, so it shares no code with the library it tests.

Frame: "ZuLM", destination, source, big-endian 16-bit payload length, payload, zero bytes up
to a multiple of four, big-endian CRC-32/MPEG-2 of everything before it taken as
little-endian 32-bit words. Requests come from the main board (source 1, ``UMainToMtr``) or
the application (source 3, ``UAppToMtr``) to the hand (destination its slave id, or 2 for a
slave id below 10, or 254 for all). Replies go back to the side that asked, from the hand's
slave id (or 2).

Served: ``hand_info_req`` (``UMtrToApp.hand_info_resp``), ``finger_status_req``
(``UMtrToMain.motor_feedback``), ``rs485_cfg_req`` (``rs485_cfg_resp``), ``hand_type_req``
(``hand_type_resp``); ``rs485_cfg`` and ``mtr_cmd`` are commands: applied, not answered.

``sim.answer_arrays(count, *names)`` makes every finger status sent from then on carry
`count` values (5, 7, 0, ...) in the named arrays (default: positions, speeds, currents and
pwms), whoever built the reply; ``sim.answer_arrays(None)`` goes back to the hand's own.

In-process use (pytest)::

    with ProtobufHandSim(slave=10) as sim:
        sim.add_fault("split", pieces=3)
        ... open sim.port ...

As a subprocess (GoogleTest): ``python3 -m sim.protobuf_hand --slave 10`` prints
``{"port": "/dev/pts/N"}`` and then answers one line per command read from stdin (see
``_Console``). It exits when stdin closes.

Faults for the replies to come (``add_fault(kind, times=1, **params)``; ``times=None``: all):

=============  ==============================================================================
silence        the request is heard (and applied) but not answered
slow           the reply leaves ``delay`` seconds late (default 0.5)
split          the reply in ``pieces`` writes (default 2), ``gap`` seconds apart (default 0.05)
bad_crc        the reply's CRC is wrong
stray          ``data`` (hex, default deadbeef5a754c) goes out right before the reply
other_slave    the reply comes from slave ``slave`` (default own + 1); with ``then_real=1``
               the hand's own reply follows it
echo           the request itself goes back first (an RS-485 echo), then the reply
garbage        ``data`` (hex, default 0102030405) goes out instead of the reply
hangup         the hand hangs up on the request: the master side closes, nothing more is read
=============  ==============================================================================
"""

from __future__ import annotations

import argparse
import importlib
import os
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass
from typing import Callable, Dict, List, Optional

import crcmod.predefined

from sim.pty_peer import LineConsole, PtyPeer, serve_stdio

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROTO_DIR = os.path.join(ROOT, "tests", "proto")

MAGIC = b"ZuLM"
MCU, MTR, APP = 1, 2, 3
BROADCAST = 254

FAULT_KINDS = ("silence", "slow", "split", "bad_crc", "stray", "other_slave", "echo", "garbage", "hangup")
FINGER_ARRAYS = ("positions", "speeds", "currents", "pwms")
# The value that lengthens an array (answer_arrays).
EXTRA_VALUE = 0x2A

_crc32_mpeg = crcmod.predefined.mkCrcFun("crc-32-mpeg")
_pb = None
_pb_lock = threading.Lock()


def schema():
    """The test schema's python3-protobuf module, compiled by protoc on first use."""
    global _pb
    with _pb_lock:
        if _pb is None:
            out = tempfile.mkdtemp(prefix="qv-pbsim-")
            try:
                subprocess.run(
                    ["protoc", f"--proto_path={PROTO_DIR}", f"--python_out={out}", "halvex_test.proto"],
                    check=True,
                )
                sys.path.insert(0, out)
                try:
                    _pb = importlib.import_module("halvex_test_pb2")
                finally:
                    sys.path.remove(out)
            finally:
                shutil.rmtree(out, ignore_errors=True)
        return _pb


def frame_crc(data: bytes) -> int:
    """CRC-32/MPEG-2 over the little-endian 32-bit words of `data` (a multiple of four)."""
    swapped = b"".join(data[i : i + 4][::-1] for i in range(0, len(data), 4))
    return _crc32_mpeg(swapped)


def build_frame(payload: bytes, destination: int, source: int) -> bytes:
    body = MAGIC + bytes([destination, source]) + len(payload).to_bytes(2, "big") + payload
    body += bytes(-len(payload) % 4)
    return body + frame_crc(body).to_bytes(4, "big")


def frame_length(header: bytes) -> int:
    n = int.from_bytes(header[6:8], "big")
    return 8 + n + (-n % 4) + 4


def feedback_frame(seq: int, destination: int = MCU, source: int = 10) -> bytes:
    """An unsolicited motor-feedback frame carrying `seq`, as a hand streams them."""
    pb = schema()
    msg = pb.UMtrToMain()
    fb = msg.motor_feedback
    fb.seq_num = seq
    fb.current_finger_status.add(positions=bytes([seq % 101] * 6), speeds=bytes(6))
    return build_frame(msg.SerializeToString(), destination, source)


@dataclass
class Request:
    destination: int
    source: int
    kind: str  # the request field that was set, "crc" for a frame with a bad CRC
    message: object = None
    raw: bytes = b""
    time: float = 0.0

    def summary(self) -> str:
        if self.kind == "crc":
            return "crc:" + self.raw.hex()
        if self.kind == "rs485_cfg":
            cfg = self.message.rs485_cfg
            return f"rs485_cfg:{cfg.id}:{cfg.baudrate}"
        if self.kind == "mtr_cmd":
            cmd, status = self.message.mtr_cmd, self.message.mtr_cmd.expect_status
            text = f"mtr_cmd:{cmd.ctrl_mode}:{status.positions.hex()}"
            if status.speeds or status.currents:
                text += f":{status.speeds.hex()}:{status.currents.hex()}"
            return text
        return self.kind


class ProtobufHandSim(PtyPeer):
    FAULT_KINDS = FAULT_KINDS

    def __init__(self, slave: int = 10):
        super().__init__("protobuf-sim")
        os.set_blocking(self.master, False)
        self.pb = schema()
        self.slave = slave
        self.board_sn = "QVMR-PB-0001"
        self.fw_version = "1.4.2"
        self.bat_volt = 7.5
        self.hand_type = 1
        self.rs485_id = slave
        self.rs485_baudrate = 115200
        self.positions = bytes([10, 20, 30, 40, 50, 60])
        self.speeds = bytes([1, 2, 3, 0xFF, 0xFE, 0])
        self.currents = bytes([5, 0, 0, 0, 0, 0x80])
        self.pwms = bytes([7, 7, 7, 7, 7, 7])
        self.entries = 1  # finger-status entries in a feedback reply
        self.array_lengths: Dict[str, int] = {}  # see answer_arrays
        self.unanswered = set()  # request kinds this hand's firmware does not answer
        # Models of a hand's behaviour take whole requests: `handlers[kind](msg)` (lock held)
        # gives the reply message, or None for a request that gets no reply.
        self.handlers: Dict[str, Callable[[object], Optional[object]]] = {}
        self._write_lock = threading.Lock()
        self._flood_stop = threading.Event()
        self._flood_thread: Optional[threading.Thread] = None
        self.flooded = 0
        self._start()

    # ---- set-up and inspection -------------------------------------------------------------

    def clear(self) -> None:
        with self._lock:
            self._faults.clear()
            self.requests.clear()

    def answer_arrays(self, count: Optional[int], *names: str) -> None:
        """Every finger status sent from now on carries `count` values in each of the arrays
        `names` (all four when none is named): cut short, or lengthened with EXTRA_VALUE.
        None: the arrays as the hand has them."""
        names = names or FINGER_ARRAYS
        unknown = set(names) - set(FINGER_ARRAYS)
        if unknown:
            raise ValueError(f"no finger array {sorted(unknown)}")
        if count is not None and count < 0:
            raise ValueError(f"negative count {count}")
        with self._lock:
            if count is None:
                self.array_lengths.clear()
            else:
                self.array_lengths.update((name, count) for name in names)

    def send(self, data: bytes) -> None:
        """Writes raw bytes to the port as the hand."""
        self._write(data)

    def send_frames(self, count: int, piece: int = 0, gap: float = 0.01, first: int = 1) -> None:
        """Streams `count` feedback frames with sequence numbers from `first`; with `piece`,
        the bytes go out in writes of that size, `gap` seconds apart."""
        data = b"".join(feedback_frame(first + i, MCU, self._own_address()) for i in range(count))
        if not piece:
            self._write(data)
            return
        for i in range(0, len(data), piece):
            self._write(data[i : i + piece])
            time.sleep(gap)

    def start_flood(self) -> None:
        """Streams feedback frames back to back until stop_flood."""
        self._flood_stop.clear()
        self.flooded = 0
        self._flood_thread = threading.Thread(target=self._flood, name="protobuf-sim-flood", daemon=True)
        self._flood_thread.start()

    def stop_flood(self) -> int:
        self._flood_stop.set()
        if self._flood_thread:
            self._flood_thread.join(timeout=5)
        return self.flooded

    def close(self) -> None:
        self._flood_stop.set()
        if self._flood_thread:
            self._flood_thread.join(timeout=2)
        super().close()

    # ---- serving ---------------------------------------------------------------------------

    def _own_address(self) -> int:
        return self.slave if self.slave >= 10 else MTR

    def _serve(self) -> None:
        buf = b""
        for chunk in self._incoming():
            buf = self._take_frames(buf + chunk)

    def _take_frames(self, buf: bytes) -> bytes:
        while True:
            at = buf.find(MAGIC)
            if at < 0:
                return buf[-3:]
            buf = buf[at:]
            if len(buf) < 8 or len(buf) < frame_length(buf):
                return buf
            n = frame_length(buf)
            frame, rest = buf[:n], buf[n:]
            if frame_crc(frame[:-4]) != int.from_bytes(frame[-4:], "big"):
                self._record(Request(frame[4], frame[5], "crc", None, frame, time.monotonic()))
                buf = buf[4:]
                continue
            buf = rest
            self._handle(frame)

    def _handle(self, frame: bytes) -> None:
        destination, source = frame[4], frame[5]
        payload = frame[8 : 8 + int.from_bytes(frame[6:8], "big")]
        if destination not in (self._own_address(), BROADCAST):
            return
        pb = self.pb
        if source == MCU:
            msg = pb.UMainToMtr.FromString(payload)
        elif source == APP:
            msg = pb.UAppToMtr.FromString(payload)
        else:
            return
        fields = msg.ListFields()
        kind = fields[0][0].name if len(fields) == 1 else "+".join(f.name for f, _ in fields) or "empty"
        self._record(Request(destination, source, kind, msg, frame, time.monotonic()))
        with self._lock:
            reply = None if kind in self.unanswered else self._apply(kind, msg)
            if reply is not None:
                self._resize_arrays(reply)
        if reply is None:
            return
        self._answer(frame, build_frame(reply.SerializeToString(), source, self._own_address()), source)

    def _apply(self, kind: str, msg) -> Optional[object]:
        """Carries out one request (lock held) and gives the reply message, if any."""
        pb = self.pb
        if kind in self.handlers:
            return self.handlers[kind](msg)
        if kind == "hand_info_req":
            reply = pb.UMtrToApp()
            info = reply.hand_info_resp
            info.board_sn, info.fw_version, info.bat_volt = self.board_sn, self.fw_version, self.bat_volt
            return reply
        if kind == "finger_status_req":
            reply = pb.UMtrToMain()
            fb = reply.motor_feedback
            fb.SetInParent()
            fb.seq_num = len(self.requests)
            for i in range(self.entries):
                fb.current_finger_status.add(
                    positions=self.positions if i == 0 else bytes([i] * 6),
                    speeds=self.speeds,
                    currents=self.currents,
                    pwms=self.pwms,
                )
            return reply
        if kind == "rs485_cfg_req":
            reply = pb.UMtrToMain()
            reply.rs485_cfg_resp.id = self.rs485_id
            reply.rs485_cfg_resp.baudrate = self.rs485_baudrate
            reply.rs485_cfg_resp.SetInParent()
            return reply
        if kind == "hand_type_req":
            reply = pb.UMtrToMain()
            reply.hand_type_resp.hand_type = self.hand_type
            reply.hand_type_resp.SetInParent()
            return reply
        if kind == "rs485_cfg":
            self.rs485_id, self.rs485_baudrate = msg.rs485_cfg.id, msg.rs485_cfg.baudrate
        elif kind == "mtr_cmd":
            self.positions = bytes(msg.mtr_cmd.expect_status.positions) or self.positions
        return None

    def _resize_arrays(self, reply) -> None:
        """Applies answer_arrays to the finger status in `reply` (lock held)."""
        if not self.array_lengths or "motor_feedback" not in reply.DESCRIPTOR.fields_by_name:
            return
        if not reply.HasField("motor_feedback"):
            return
        for status in reply.motor_feedback.current_finger_status:
            for name, count in self.array_lengths.items():
                values = bytes(getattr(status, name))
                setattr(status, name, (values + bytes([EXTRA_VALUE]) * count)[:count])

    def _answer(self, request: bytes, reply: bytes, to: int) -> None:
        fault = self._next_fault()
        kind, p = (fault.kind, fault.params) if fault else (None, {})
        if kind == "silence":
            return
        if kind == "hangup":
            self.hangup()
            return
        pieces = [reply]
        if kind == "bad_crc":
            pieces = [reply[:-1] + bytes([reply[-1] ^ 0xFF])]
        elif kind == "stray":
            pieces = [bytes.fromhex(str(p.get("data", "deadbeef5a754c"))) + reply]
        elif kind == "garbage":
            pieces = [bytes.fromhex(str(p.get("data", "0102030405")))]
        elif kind == "other_slave":
            other = int(p.get("slave", self._own_address() + 1)) & 0xFF
            payload = reply[8 : 8 + int.from_bytes(reply[6:8], "big")]
            pieces = [build_frame(payload, to, other)]
            if int(p.get("then_real", 0)):
                pieces.append(reply)
        elif kind == "echo":
            pieces = [request, reply]
        elif kind == "split":
            data, count = reply, int(p.get("pieces", 2))
            step = -(-len(data) // count)
            pieces = [data[i : i + step] for i in range(0, len(data), step)]
        delay = float(p.get("delay", 0.5)) if kind == "slow" else 0.0
        gap = float(p.get("gap", 0.05)) if kind == "split" else 0.0
        if delay == 0 and gap == 0:
            self._write(b"".join(pieces))
            return
        # Late pieces go out from timers, so the serving thread keeps reading meanwhile.
        for i, piece in enumerate(pieces):
            self._later(delay + i * gap, self._write, piece)

    def _write(self, data: bytes, stop: Optional[threading.Event] = None) -> bool:
        """Writes all of `data` unless the simulator closes or `stop` is set first. A reply
        never lands inside a write of another; a flood may give way between its writes."""
        stop = stop or self._stop
        while data and not stop.is_set():
            with self._lock:
                if self._closed:
                    return False
                fd = self.master
            try:
                _, ready, _ = select.select([], [fd], [], 0.05)
                if not ready:
                    continue
                with self._write_lock:
                    n = os.write(fd, data)
            except BlockingIOError:
                continue
            except (OSError, ValueError):
                return False
            data = data[n:]
        return not data

    def _flood(self) -> None:
        seq = 1
        while not self._flood_stop.is_set():
            # Writes larger than a pty's buffer: the reader finds it full whenever it falls behind.
            frames = b"".join(feedback_frame(seq + i, MCU, self._own_address()) for i in range(128))
            if not self._write(frames, self._flood_stop):
                return
            seq += 128
            self.flooded = seq - 1


class _Console(LineConsole):
    """The commands of the Protobuf simulator, besides those of every LineConsole:

    set key=value ...                             ok   (board_sn fw_version bat_volt hand_type
                                                        rs485_id rs485_baudrate entries, and
                                                        positions speeds currents pwms in hex)
    send HEX                                      ok   (raw bytes from the hand)
    frames COUNT [PIECE [GAP_MS]]                 ok   (feedback frames, seq 1..COUNT)
    flood                                         ok   (feedback frames until "unflood")
    unflood                                       flooded COUNT
    clear                                         ok   (request log and faults)
    """

    _TEXT = ("board_sn", "fw_version")
    _BYTES = ("positions", "speeds", "currents", "pwms")

    def handle(self, cmd: str, args: List[str]) -> Optional[str]:
        sim = self.sim
        if cmd == "set":
            with sim._lock:
                for key, value in (kv.split("=", 1) for kv in args):
                    if key in self._TEXT:
                        setattr(sim, key, value)
                    elif key in self._BYTES:
                        setattr(sim, key, bytes.fromhex(value))
                    elif key == "bat_volt":
                        sim.bat_volt = float(value)
                    elif key in ("hand_type", "rs485_id", "rs485_baudrate", "entries"):
                        setattr(sim, key, int(value, 0))
                    else:
                        raise ValueError(f"unknown setting {key!r}")
            return "ok"
        if cmd == "send":
            sim.send(bytes.fromhex(args[0]))
            return "ok"
        if cmd == "frames":
            piece = int(args[1]) if len(args) > 1 else 0
            gap = int(args[2]) / 1000 if len(args) > 2 else 0.01
            sim.send_frames(int(args[0]), piece, gap)
            return "ok"
        if cmd == "flood":
            sim.start_flood()
            return "ok"
        if cmd == "unflood":
            return f"flooded {sim.stop_flood()}"
        if cmd == "clear":
            sim.clear()
            return "ok"
        return None


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--slave", type=int, default=10, help="slave id of the hand")
    args = parser.parse_args(argv)
    sim = ProtobufHandSim(slave=args.slave)
    return serve_stdio(sim, _Console(sim))


if __name__ == "__main__":
    sys.exit(main())
