"""Hands on CAN and CAN FD buses, played by the transport callbacks.

Two simulators, each with a ``tx(slave, can_id, data)`` and an ``rx(slave, can_id,
frame_count)`` method to hand to ``set_can_tx_callback`` and ``set_can_rx_callback``:

``CanFdBank``
    Modbus RTU slaves carried in CAN FD frames. A request frame is the first ``can_id & 0xFF``
    bytes of the payload; the reply goes out under ``slave << 16 | master << 8 | length`` with
    its payload zero-padded to the next CAN FD length. Function codes 0x03, 0x04, 0x06 and 0x10
    are served from a holding and an input bank per slave (unset registers read 0); any other
    gets an IllegalFunction exception.

``CanHand``
    One hand on classic CAN 2.0, speaking the command protocol of 11-bit identifiers
    ``(slave & 0xF) << 7 | command << 3 | sub-command``: parameter writes (command 9) and
    reads (10), multi-frame reads (11) in 8-byte chunks, firmware-update commands (identifier
    ``slave * 128``), and any other command answered from ``command_replies`` or by echoing
    its data.

Both record every frame sent to them (``frames``) and every receive call (``rx_calls``), and
queue their replies; ``rx`` gives the next queued frame whatever identifier was asked for (as
a raw bus would), or ``(0, b"")`` when nothing is queued. ``frame_count`` 0 asks for a whole
multi-frame sequence, which is queued joined. ``queue_reply(can_id, data)`` puts a frame of
another node on the bus. Each frame given carries, as a third item, the ``time.monotonic()`` at
which it reached the bus, as a receiver that helps the SDK does; ``stamps = False`` gives the
pair alone, as a receiver that cannot tell.

Faults (``add_fault(kind, times=1, **params)``; ``times=None`` means every request) apply to
the next requests that reach a slave:

=============  ==============================================================================
silence        the request takes effect, but no reply is queued (a broadcast)
tx_error       ``tx`` raises ``OSError(message)`` (default "bus off"); nothing takes effect
rx_error       the next ``rx`` raises ``OSError(message)`` (default "bus off")
empty          the reply carries no data (identifier kept)
exception      CAN FD: an exception reply with ``code`` (default 2), no effect
bad_crc        CAN FD: the reply's CRC is wrong
short          CAN FD: the reply, unpadded, without its last ``drop`` bytes (default 1)
odd_count      CAN FD: a read reply whose byte count is one more than it should be
wrong_function CAN FD: the reply's function code is ``function`` (default 0x04)
registers      CAN FD: a read reply that carries ``count`` registers (default 0) from the
               request's first register on, whatever was asked, CRC matching
reply          the reply's data replaced by ``data`` (classic CAN, or raw CAN FD bytes)
late           the request takes effect, but its reply is held back: the receive calls find
               nothing until it comes onto the bus, ahead of every frame queued, at
               ``release_late()`` or, at the latest, as the next request arrives (before that
               request's reply)
=============  ==============================================================================

``rx_hooks``: callables run at the start of every receive call, ``hook(slave, can_id,
frame_count)``, before it looks at the bus (a test releases a late reply there, as the SDK
listens).

Timing, as on a real bus behind an adapter (both 0 by default: replies are there at once and
``rx`` never waits): ``reply_delay`` puts each reply on the bus that many seconds after its
request, and ``rx_wait`` makes ``rx`` wait up to that many seconds for a frame, as an adapter's
receive timeout does. A receive call that starts once a reply is due always finds it. A hand
of its own (``_reply_plan``) may send a reply later still, or twice.
"""

from __future__ import annotations

import collections
import threading
import time
from dataclasses import dataclass
from typing import Callable, Deque, Dict, List, Optional, Tuple

from sim.modbus_hand import Fault, RegisterBanks, take_fault, with_crc

CANFD_LENGTHS = (8, 12, 16, 20, 24, 32, 48, 64)

FAULT_KINDS = (
    "silence",
    "tx_error",
    "rx_error",
    "empty",
    "exception",
    "bad_crc",
    "short",
    "odd_count",
    "wrong_function",
    "registers",
    "reply",
    "late",
)

# Classic CAN commands the hand serves itself.
CMD_PARAM_CONFIG = 9
CMD_PARAM_READ = 10
CMD_MULTI_READ = 11


def canfd_padded(data: bytes) -> bytes:
    if len(data) <= 8:
        return data
    for length in CANFD_LENGTHS:
        if len(data) <= length:
            return data + bytes(length - len(data))
    raise ValueError("CAN FD frame longer than 64 bytes")


@dataclass
class Frame:
    """One frame the SDK sent: the slave id it named, the identifier and the payload."""

    slave: int
    can_id: int
    data: bytes
    time: float = 0.0


class _Bus:
    """Recording, reply queue and fault queue shared by both simulators."""

    def __init__(self):
        self.frames: List[Frame] = []
        self.rx_calls: List[Tuple[int, int, int]] = []
        self.stamps = True
        # Frames on the bus: (identifier, data, when they reached it).
        self._replies: Deque[Tuple[int, bytes, float]] = collections.deque()
        self._faults: Deque[Fault] = collections.deque()
        self._rx_errors: Deque[str] = collections.deque()
        self._late: List[Tuple[int, bytes]] = []
        # Replies on their way: (when they reach the bus, identifier, data), in that order.
        self._coming: Deque[Tuple[float, int, bytes]] = collections.deque()
        self.reply_delay = 0.0
        self.rx_wait = 0.0
        self.rx_hooks: List[Callable[[int, int, int], None]] = []
        self._lock = threading.Lock()
        self._arrived = threading.Condition(self._lock)

    def add_fault(self, kind: str, times: Optional[int] = 1, **params) -> None:
        if kind not in FAULT_KINDS:
            raise ValueError(f"unknown fault kind {kind!r}")
        with self._lock:
            self._faults.append(Fault(kind, times, params))

    def queue_reply(self, can_id: int, data: bytes) -> None:
        """Puts a frame on the bus, as if a node had sent it unasked."""
        with self._lock:
            self._replies.append((can_id, bytes(data), time.monotonic()))
            self._arrived.notify_all()

    def drop_frames(self) -> None:
        """Takes every frame off the bus, those on their way and those held back included."""
        with self._lock:
            self._replies.clear()
            self._coming.clear()
            self._late.clear()

    def release_late(self) -> int:
        """Puts the replies held back by ``late`` faults on the bus, ahead of every frame queued;
        gives their number."""
        with self._lock:
            return self._release_late()

    def release_late_on_next_rx(self) -> List[int]:
        """Makes the held-back replies arrive at the start of the next receive call, as the SDK
        listens. Gives a list that then gets the number of requests the hand had seen."""
        seen: List[int] = []

        def arrive(*_):
            with self._lock:
                if self._late:
                    seen.append(len(self.frames))
                    self._release_late()

        self.rx_hooks.append(arrive)
        return seen

    def _release_late(self) -> int:
        n = len(self._late)
        now = time.monotonic()
        self._replies.extendleft(reversed([(can_id, data, now) for can_id, data in self._late]))
        self._late.clear()
        self._arrived.notify_all()
        return n

    def _arrive(self, now: float) -> None:
        while self._coming and self._coming[0][0] <= now:
            when, can_id, data = self._coming.popleft()
            self._replies.append((can_id, data, when))

    def tx(self, slave: int, can_id: int, data: bytes) -> None:
        with self._lock:
            fault = take_fault(self._faults)
            if fault and fault.kind == "tx_error":
                raise OSError(fault.params.get("message", "bus off"))
            # A reply that was on its way arrives before the answer to this request.
            self._release_late()
            self.frames.append(Frame(slave, can_id, bytes(data), time.monotonic()))
            if fault and fault.kind == "rx_error":
                self._rx_errors.append(str(fault.params.get("message", "bus off")))
            reply = self._serve(slave, can_id, bytes(data), fault)
            if reply is None or (fault and fault.kind == "silence"):
                return
            reply_id, reply_data = reply
            if fault and fault.kind == "empty":
                reply_data = b""
            if fault and fault.kind == "reply":
                reply_data = bytes(fault.params["data"])
            if fault and fault.kind == "late":
                self._late.append((reply_id, reply_data))
                return
            late, copies = self._reply_plan()
            delay = self.reply_delay + late
            for _ in range(copies):
                if delay > 0:
                    self._schedule(time.monotonic() + delay, reply_id, reply_data)
                else:
                    self._replies.append((reply_id, reply_data, time.monotonic()))

    def _reply_plan(self) -> Tuple[float, int]:
        """(seconds late beyond ``reply_delay``, copies) of the reply just served."""
        return (0.0, 1)

    def _schedule(self, when: float, can_id: int, data: bytes) -> None:
        """Puts a reply on its way, behind those due no later (lock held)."""
        at = len(self._coming)
        while at > 0 and self._coming[at - 1][0] > when:
            at -= 1
        self._coming.insert(at, (when, can_id, data))
        self._arrived.notify_all()

    def rx(self, slave: int, can_id: int, frame_count: int):
        for hook in list(self.rx_hooks):
            hook(slave, can_id, frame_count)
        with self._lock:
            self.rx_calls.append((slave, can_id, frame_count))
            if self._rx_errors:
                raise OSError(self._rx_errors.popleft())
            give_up = time.monotonic() + self.rx_wait
            while True:
                now = time.monotonic()
                self._arrive(now)
                if self._replies:
                    frame = self._replies.popleft()
                    return frame if self.stamps else frame[:2]
                if now >= give_up:
                    return (0, b"")
                wake = min(give_up, self._coming[0][0]) if self._coming else give_up
                self._arrived.wait(wake - now)

    def _serve(self, slave: int, can_id: int, data: bytes, fault: Optional[Fault]):
        raise NotImplementedError


class CanFdBank(_Bus, RegisterBanks):
    def __init__(self, slaves=(1,)):
        RegisterBanks.__init__(self, slaves)
        # Last: the bus's lock, which its receive wait is bound to, serves the banks too.
        _Bus.__init__(self)

    @staticmethod
    def request(frame: Frame) -> bytes:
        """The Modbus frame inside a CAN FD frame: the first can_id & 0xFF bytes."""
        return frame.data[: frame.can_id & 0xFF]

    def _serve(self, slave, can_id, data, fault):
        request = data[: can_id & 0xFF]
        if len(request) < 8 or with_crc(request[:-2]) != request:
            return None
        unit, function = request[0], request[1]
        if not self.serves(unit) or unit != (can_id >> 16) & 0xFF:
            return None
        address = int.from_bytes(request[2:4], "big")
        count = int.from_bytes(request[4:6], "big")
        values = [int.from_bytes(request[7 + 2 * i : 9 + 2 * i], "big") for i in range(count)] if function == 0x10 else []
        if fault and fault.kind == "exception":
            body = bytes([unit, function | 0x80, int(fault.params.get("code", 2))])
        elif fault and fault.kind == "registers" and function in (3, 4):
            bank = self.holding[unit] if function == 3 else self.inputs[unit]
            n = int(fault.params.get("count", 0))
            data = b"".join(bank.get(address + i, 0).to_bytes(2, "big") for i in range(n))
            body = bytes([unit, function, len(data)]) + data
        else:
            body = self._apply(unit, function, address, count, values)[:-2]
        if fault and fault.kind == "odd_count" and function in (3, 4):
            body = body[:2] + bytes([body[2] + 1]) + body[3:]
        if fault and fault.kind == "wrong_function":
            body = body[:1] + bytes([int(fault.params.get("function", 0x04))]) + body[2:]
        reply = with_crc(body)
        if fault and fault.kind == "bad_crc":
            reply = reply[:-1] + bytes([reply[-1] ^ 0xFF])
        if fault and fault.kind == "short":
            reply = reply[: len(reply) - int(fault.params.get("drop", 1))]
        master = (can_id >> 8) & 0xFF
        return (unit << 16 | master << 8 | len(reply), canfd_padded(reply))


class CanHand(_Bus):
    def __init__(self, slave: int = 1):
        super().__init__()
        self.slave = slave
        self.params: Dict[int, bytes] = {}
        self.multi: Dict[int, bytes] = {}
        self.command_replies: Dict[Tuple[int, int], bytes] = {}
        self.dfu_reply: Optional[Tuple[int, bytes]] = None
        # Models of a hand's behaviour take whole commands: `handlers[command](can_id, data)`
        # gives the reply frame, or None for a command that gets no reply.
        self.handlers: Dict[int, Callable[[int, bytes], Optional[Tuple[int, bytes]]]] = {}
        # The hand hears a frame only while every gate passes, `gate(slave)`.
        self.gates: List[Callable[[int], bool]] = []

    @staticmethod
    def fields(can_id: int) -> Tuple[int, int, int]:
        """(slave bits, command, sub-command) of an identifier."""
        return (can_id >> 7) & 0xF, (can_id >> 3) & 0xF, can_id & 0x7

    @staticmethod
    def chunks(address: int, payload: bytes) -> bytes:
        """A multi-frame reply: 8-byte chunks of up to 6 payload bytes, the last one marked."""
        parts = [payload[i : i + 6] for i in range(0, len(payload), 6)] or [b""]
        out = b""
        for i, part in enumerate(parts):
            last = 0x80 if i == len(parts) - 1 else 0
            out += bytes([address, last | len(part)]) + part + bytes(6 - len(part))
        return out

    def _serve(self, slave, can_id, data, fault):
        slave_bits, cmd, sub = self.fields(can_id)
        if slave_bits != self.slave & 0xF or not all(gate(self.slave) for gate in self.gates):
            return None
        if cmd == 0 and sub == 0:
            return self.dfu_reply
        if cmd in self.handlers:
            return self.handlers[cmd](can_id, data)
        if cmd == CMD_PARAM_CONFIG:
            self.params[data[0]] = data[1:]
            return (can_id, bytes([data[0], 1]))
        if cmd == CMD_PARAM_READ:
            return (can_id, bytes([data[0]]) + self.params.get(data[0], b""))
        if cmd == CMD_MULTI_READ:
            return (can_id, self.chunks(data[0], self.multi.get(data[0], b"")))
        return (can_id, self.command_replies.get((cmd, sub), data))
