"""Hands as detection meets them on a serial line: each listens at its own bit rate and slave
id, and every request that reaches the line is logged with the rate it was sent at.

    line = DetectionLine()                     a ModbusRtuSim on a pty
    line.add_hand(0x7E, "zelto2_basic", 460800)
    ... run detection on line.port ...
    line.heard                                 [(rate, slave, function, address), ...]

Slaves without a hand stay silent, as do hands asked at another rate. A generation-3 hand can
be told what it does after it answered its presence test (a hand-type register):

    after_presence="silent"    it answers nothing more (its identity read runs out of time)
    after_presence="refuse"    it answers every later read with an exception

``line.send_before(slave, data)`` puts bytes on the line when the next request to `slave` is
heard, ahead of any reply: a reply that another slave sent too late arrives inside the wait
for this one.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Dict, List, Optional, Tuple

from sim.hands import PROFILES, V3_LEGACY, V3_NEW, load_modbus
from sim.modbus_hand import ModbusRtuSim
from sim.system import line_rate

HAND_TYPE_REGISTERS = (V3_LEGACY["hand_type"], V3_NEW["hand_type"])
AFTER_PRESENCE = (None, "silent", "refuse")


@dataclass
class DetectableHand:
    slave: int
    rate: int
    after_presence: Optional[str] = None
    presence_answered: bool = False

    def hears(self, rate: int) -> bool:
        if self.after_presence == "silent" and self.presence_answered:
            return False
        return rate == self.rate


class DetectionLine:
    def __init__(self, slaves=tuple(range(1, 248))):
        self.sim = ModbusRtuSim(slaves=slaves)
        self.port = self.sim.port
        self.hands: Dict[int, DetectableHand] = {}
        self.heard: List[Tuple[int, int, int, Optional[int]]] = []
        self._before: Dict[int, bytes] = {}
        self.sim.gates.append(self._gate)
        self.sim.read_hooks.append(self._on_read)

    def add_hand(self, slave: int, profile: str, rate: int, after_presence: Optional[str] = None) -> DetectableHand:
        if after_presence not in AFTER_PRESENCE:
            raise ValueError(f"unknown behaviour {after_presence!r}")
        load_modbus(self.sim, slave, PROFILES[profile])
        hand = DetectableHand(slave, rate, after_presence)
        self.hands[slave] = hand
        return hand

    def send_before(self, slave: int, data: bytes) -> None:
        self._before[slave] = data

    def rates_heard(self) -> List[int]:
        """The line rates requests went out at, each run of one rate once."""
        rates = [r for r, _, _, _ in self.heard]
        return [r for i, r in enumerate(rates) if i == 0 or rates[i - 1] != r]

    def slaves_heard(self, rate: Optional[int] = None) -> List[int]:
        return [s for r, s, _, _ in self.heard if rate is None or r == rate]

    # Gates run on the simulator's thread for every request to a served slave, right after it
    # was recorded, without the simulator's lock.
    def _gate(self, slave: int) -> bool:
        rate = line_rate(self.sim.slave_fd)
        request = self.sim.requests[-1]
        self.heard.append((rate, slave, request.function, request.address))
        stale = self._before.pop(slave, None)
        if stale is not None:
            self.sim._send(stale)
        hand = self.hands.get(slave)
        return hand is not None and hand.hears(rate)

    # Read hooks run with the simulator's lock held, before the read is served.
    def _on_read(self, slave: int, function: int, address: int, count: int) -> None:
        hand = self.hands.get(slave)
        if hand is None:
            return
        if hand.presence_answered and hand.after_presence == "refuse":
            # A strict slave with empty banks answers IllegalDataAddress.
            self.sim.holding[slave].clear()
            self.sim.inputs[slave].clear()
        if function == 0x04 and address in HAND_TYPE_REGISTERS:
            hand.presence_answered = True

    def close(self) -> None:
        self.sim.close()

    def __enter__(self) -> "DetectionLine":
        return self

    def __exit__(self, *exc) -> None:
        self.close()
