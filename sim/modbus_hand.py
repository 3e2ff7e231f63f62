"""A Modbus RTU slave on a pseudo-terminal, serving one or more slave ids.

Each slave has a holding and an input register bank (unset registers read 0). Function codes
0x03, 0x04, 0x06 and 0x10 are served; any other gets an IllegalFunction exception. Every
request that arrives is logged, and faults can be queued for the requests to come.

In-process use (pytest)::

    with ModbusRtuSim(slaves=(1, 2)) as sim:
        sim.set_holding(1, 0, [10, 20])
        sim.add_fault("silence")
        ... open sim.port ...

As a subprocess (GoogleTest): ``python3 -m sim.modbus_hand --slave 1 --slave 2`` prints
``{"port": "/dev/pts/N"}`` and then answers one line per command read from stdin (see
``_Console``). It exits when stdin closes.

Faults (``add_fault(kind, times=1, **params)``; ``times=None`` means every request):

=============  ==============================================================================
silence        the request is not heard: no effect, no reply
late           effect and reply, the reply ``delay`` seconds late (default 0.15)
deferred       effect and reply, the reply sent only when the next request is heard, ahead of
               that request's own: the answer of a slave so slow that the master asks again;
               with ``skip``, that many requests later; with ``behind``, right behind the
               reply to that request (or where it would be, when none goes out at once);
               ``delay`` seconds after it is heard, if given; with ``split`` only its first
               ``split`` bytes then, the rest ``rest_delay`` seconds later (default 0.05): a
               late reply that straddles the next request's deadline
bad_crc        the reply's CRC is wrong
exception      an exception reply with ``code`` (default 2), no effect
short          the reply without its last ``drop`` bytes (default 1)
garbage        ``data`` (hex text, default DEADBEEF) sent instead of the reply
extra          the reply followed by ``data`` (hex text, default 0000)
wrong_slave    the reply carries slave id ``slave`` (default the request's + 1), CRC matching
fewer_values   a read reply that carries ``drop`` registers fewer (default 1), CRC matching
hangup         the master side closes: the port sees a hang-up, nothing is served any more
=============  ==============================================================================
"""

from __future__ import annotations

import argparse
import os
import sys
import threading
import time
from dataclasses import dataclass
from typing import Callable, Dict, List, Optional

import crcmod.predefined

# Fault and take_fault are also this module's for the simulators that build on it.
from sim.pty_peer import Fault, LineConsole, PtyPeer, serve_stdio, take_fault  # noqa: F401

_crc16 = crcmod.predefined.mkCrcFun("modbus")

FAULT_KINDS = (
    "silence",
    "late",
    "deferred",
    "bad_crc",
    "exception",
    "short",
    "garbage",
    "extra",
    "wrong_slave",
    "fewer_values",
    "hangup",
)

# A partial frame older than this is dropped, like a slave that saw the line go quiet.
_FRAME_GAP = 0.05


def with_crc(frame: bytes) -> bytes:
    crc = _crc16(frame)
    return frame + bytes([crc & 0xFF, crc >> 8])


@dataclass
class Request:
    slave: int
    function: int
    address: Optional[int]
    count: Optional[int]  # count of a read or a multiple write, value of a single write
    values: List[int]
    raw: bytes
    crc_ok: bool
    time: float

    def summary(self) -> str:
        if not self.crc_ok:
            return "crc:" + self.raw.hex()
        text = f"{self.slave}:{self.function}:{self.address}:{self.count}"
        if self.function == 0x10:
            text += ":" + ",".join(str(v) for v in self.values)
        return text


class RegisterBanks:
    """A holding and an input register bank per slave (unset registers read 0), and the
    register requests served from them. Shared with the CAN FD simulator of sim.can_hand."""

    def __init__(self, slaves=(1,), bank_size: int = 0x10000):
        self.slaves = tuple(slaves)
        self.bank_size = bank_size
        self.holding: Dict[int, Dict[int, int]] = {s: {} for s in self.slaves}
        self.inputs: Dict[int, Dict[int, int]] = {s: {} for s in self.slaves}
        # Strict slaves answer reads only of registers that were set, like a real register map:
        # anything else gets an IllegalDataAddress exception.
        self.strict: Dict[int, bool] = {s: False for s in self.slaves}
        # Models of a hand's behaviour (motion, settings, ...) hook into the banks: read hooks
        # run before a read is served, `hook(slave, function, address, count)`, so that they
        # can refresh live registers; write hooks run after a write took effect,
        # `hook(slave, address, values)`. Both run with the lock held.
        self.read_hooks: List[Callable[[int, int, int, int], None]] = []
        self.write_hooks: List[Callable[[int, int, List[int]], None]] = []
        # A slave hears a request only while every gate passes, `gate(slave)` (it takes no lock):
        # a hand that is rebooting, or that listens at another rate, hears nothing.
        self.gates: List[Callable[[int], bool]] = []
        # Guards run before anything else, `guard(slave, function, address, count)`: one that
        # returns an exception code refuses the request with it, without effect.
        self.guards: List[Callable[[int, int, int, int], Optional[int]]] = []
        self._lock = threading.Lock()

    def serves(self, slave: int) -> bool:
        return slave in self.slaves and all(gate(slave) for gate in self.gates)

    def set_strict(self, slave: int, strict: bool = True) -> None:
        with self._lock:
            self.strict[slave] = strict

    def set_holding(self, slave: int, address: int, values) -> None:
        with self._lock:
            for i, v in enumerate(values):
                self.holding[slave][address + i] = v & 0xFFFF

    def set_input(self, slave: int, address: int, values) -> None:
        with self._lock:
            for i, v in enumerate(values):
                self.inputs[slave][address + i] = v & 0xFFFF

    def get_holding(self, slave: int, address: int, count: int) -> List[int]:
        with self._lock:
            return [self.holding[slave].get(address + i, 0) for i in range(count)]

    def _apply(self, slave: int, fc: int, address, count, values) -> bytes:
        """Carries out one request on a slave's banks (lock held) and gives the reply."""

        def exception(code: int) -> bytes:
            return with_crc(bytes([slave, fc | 0x80, code]))

        if fc in (0x03, 0x04, 0x06, 0x10):
            for guard in self.guards:
                code = guard(slave, fc, address, 1 if fc == 0x06 else count)
                if code is not None:
                    return exception(code)

        if fc in (0x03, 0x04):
            if not 1 <= count <= 125:
                return exception(3)
            if address + count > self.bank_size:
                return exception(2)
            for hook in self.read_hooks:
                hook(slave, fc, address, count)
            bank = self.holding[slave] if fc == 0x03 else self.inputs[slave]
            if self.strict[slave] and any(address + i not in bank for i in range(count)):
                return exception(2)
            data = b"".join(bank.get(address + i, 0).to_bytes(2, "big") for i in range(count))
            return with_crc(bytes([slave, fc, len(data)]) + data)
        if fc == 0x06:
            if address >= self.bank_size:
                return exception(2)
            self.holding[slave][address] = count
            for hook in self.write_hooks:
                hook(slave, address, [count])
            return with_crc(bytes([slave, fc]) + address.to_bytes(2, "big") + count.to_bytes(2, "big"))
        if fc == 0x10:
            if not 1 <= count <= 123 or len(values) != count:
                return exception(3)
            if address + count > self.bank_size:
                return exception(2)
            for i, v in enumerate(values):
                self.holding[slave][address + i] = v
            for hook in self.write_hooks:
                hook(slave, address, list(values))
            return with_crc(bytes([slave, fc]) + address.to_bytes(2, "big") + count.to_bytes(2, "big"))
        return exception(1)


class ModbusRtuSim(RegisterBanks, PtyPeer):
    FAULT_KINDS = FAULT_KINDS

    def __init__(self, slaves=(1,), *, bank_size: int = 0x10000):
        RegisterBanks.__init__(self, slaves, bank_size)
        PtyPeer.__init__(self, "modbus-sim")
        self.replies: List[bytes] = []  # every reply as it went out, late ones when they left
        self._deferred: List[tuple] = []  # (reply, the fault's params)
        self._start()

    # ---- set-up and inspection -------------------------------------------------------------

    def clear_requests(self) -> None:
        with self._lock:
            self.requests.clear()
            self.replies.clear()

    # ---- serving ---------------------------------------------------------------------------

    def _serve(self) -> None:
        buf = b""
        last = time.monotonic()
        for chunk in self._incoming():
            now = time.monotonic()
            if buf and now - last > _FRAME_GAP:
                buf = b""
            if not chunk:
                continue
            buf += chunk
            last = now
            while True:
                need = self._frame_length(buf)
                if need is None or len(buf) < need:
                    break
                frame, buf = buf[:need], buf[need:]
                self._handle(frame)

    @staticmethod
    def _frame_length(buf: bytes) -> Optional[int]:
        if len(buf) < 2:
            return None
        fc = buf[1]
        if fc in (0x03, 0x04, 0x06):
            return 8
        if fc == 0x10:
            return 9 + buf[6] if len(buf) >= 7 else None
        # Unknown function: our peers write one frame at a time, so take what came.
        return len(buf)

    def _handle(self, frame: bytes) -> None:
        deferred, self._deferred = self._deferred, []
        behind = []
        for reply, p in deferred:
            if p.get("skip", 0) > 0:
                p["skip"] = int(p["skip"]) - 1
                self._deferred.append((reply, p))
            elif p.get("behind"):
                behind.append((reply, p))
            else:
                self._release(reply, p)
        self._answer(frame)
        for reply, p in behind:
            self._release(reply, p)

    def _release(self, reply: bytes, p: dict) -> None:
        if "delay" in p:
            self._later(float(p["delay"]), self._send_deferred, reply, p)
        else:
            self._send_deferred(reply, p)

    def _answer(self, frame: bytes) -> None:
        crc_ok = len(frame) >= 4 and with_crc(frame[:-2]) == frame
        slave, fc = frame[0], frame[1]
        address = count = None
        values: List[int] = []
        if crc_ok and fc in (0x03, 0x04, 0x06, 0x10):
            address = int.from_bytes(frame[2:4], "big")
            count = int.from_bytes(frame[4:6], "big")
            if fc == 0x10:
                values = [int.from_bytes(frame[7 + 2 * i : 9 + 2 * i], "big") for i in range(frame[6] // 2)]
        self._record(Request(slave, fc, address, count, values, frame, crc_ok, time.monotonic()))
        if not crc_ok:
            return
        if slave == 0:
            with self._lock:
                for s in self.slaves:
                    self._apply(s, fc, address, count, values)
            return
        if not self.serves(slave):
            return
        fault = self._next_fault()
        kind = fault.kind if fault else None
        if kind == "silence":
            return
        if kind == "hangup":
            self.hangup()
            return
        if kind == "exception":
            reply = with_crc(bytes([slave, fc | 0x80, int(fault.params.get("code", 2))]))
        else:
            with self._lock:
                reply = self._apply(slave, fc, address, count, values)
        reply = self._distort(reply, fault)
        if kind == "late":
            self._later(float(fault.params.get("delay", 0.15)), self._send, reply)
        elif kind == "deferred":
            self._deferred.append((reply, dict(fault.params)))
        else:
            self._send(reply)

    @staticmethod
    def _distort(reply: bytes, fault: Optional[Fault]) -> bytes:
        if fault is None:
            return reply
        kind, p = fault.kind, fault.params
        if kind == "bad_crc":
            return reply[:-2] + bytes([reply[-2] ^ 0xFF, reply[-1]])
        if kind == "short":
            return reply[: len(reply) - int(p.get("drop", 1))]
        if kind == "garbage":
            return bytes.fromhex(str(p.get("data", "deadbeef")))
        if kind == "extra":
            return reply + bytes.fromhex(str(p.get("data", "0000")))
        if kind == "wrong_slave":
            return with_crc(bytes([int(p.get("slave", reply[0] + 1)) & 0xFF]) + reply[1:-2])
        if kind == "fewer_values" and reply[1] in (0x03, 0x04):
            data = reply[3:-2][: max(0, reply[2] - 2 * int(p.get("drop", 1)))]
            return with_crc(reply[:2] + bytes([len(data)]) + data)
        return reply

    def _send_deferred(self, reply: bytes, params: dict) -> None:
        split = int(params.get("split", len(reply)))
        self._send(reply[:split])
        if split < len(reply):
            self._later(float(params.get("rest_delay", 0.05)), self._send, reply[split:])

    def _send(self, data: bytes) -> None:
        with self._cond:
            if self._closed:
                return
            try:
                os.write(self.master, data)
            except OSError:
                return
            self.replies.append(data)
            self._cond.notify_all()


class _Console(LineConsole):
    """The commands of the Modbus simulator, besides those of every LineConsole:

    holding SLAVE ADDRESS VALUE...                ok
    input SLAVE ADDRESS VALUE...                  ok
    get SLAVE ADDRESS COUNT                       values V...
    replies                                       replies HEX...        (in the order sent)
    clear                                         ok   (request and reply logs, faults)
    """

    def handle(self, cmd: str, args: List[str]) -> Optional[str]:
        sim = self.sim
        if cmd in ("holding", "input"):
            slave, address, *values = (int(a, 0) for a in args)
            (sim.set_holding if cmd == "holding" else sim.set_input)(slave, address, values)
            return "ok"
        if cmd == "get":
            slave, address, count = (int(a, 0) for a in args)
            return "values " + " ".join(str(v) for v in sim.get_holding(slave, address, count))
        if cmd == "replies":
            with sim._lock:
                sent = [r.hex() for r in sim.replies]
            return " ".join(["replies"] + sent)
        if cmd == "clear":
            sim.clear_requests()
            sim.clear_faults()
            return "ok"
        return None


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--slave", type=int, action="append", help="slave id to serve (repeatable)")
    args = parser.parse_args(argv)
    sim = ModbusRtuSim(slaves=tuple(args.slave or [1]))
    return serve_stdio(sim, _Console(sim))


if __name__ == "__main__":
    sys.exit(main())
