"""A hand on a CAN bus as detection meets it: behind a tap that lets it hear frames only while
a condition holds (a data rate, a moment of the test), and that tells when the first frame
reached the bus.

    tap = BusTap(CanFdBank(slaves=(0x7F,)), hears=lambda: rate_frames(sim) >= 3)
    ZqwlAdapterSim(tap) ...
    tap.reached.wait(30)      the bus saw a frame

or, for an adapter built in a process of its own (sim.remote), with the condition built there:

    remote.spawn(Build(ZqwlAdapterSim).then(tap_from_rate, Build(CanFdBank, slaves=(0x7F,)), 3))
"""

from __future__ import annotations

import threading
from typing import Callable

FUNC_BITRATE = 0x42


class BusTap:
    def __init__(self, hand, hears: Callable[[], bool] = lambda: True):
        self.hand = hand
        self.hears = hears
        self.reached = threading.Event()
        self.frames = 0

    def tx(self, slave: int, can_id: int, data: bytes) -> None:
        self.frames += 1
        self.reached.set()
        if self.hears():
            self.hand.tx(slave, can_id, data)

    def rx(self, slave: int, can_id: int, frame_count: int):
        return self.hand.rx(slave, can_id, frame_count)


def rate_frames(sim) -> int:
    """How many times a ZqwlAdapterSim was given bit rates: once per fresh opening."""
    return sum(1 for r in sim.config_requests() if r.func == FUNC_BITRATE)


def tap_from_rate(sim, hand, rate: int) -> None:
    """Puts `hand` behind a tap on the ZqwlAdapterSim `sim` that lets it hear from the
    `rate`-th bit-rate setting on."""
    sim.hand = BusTap(hand, hears=lambda: rate_frames(sim) >= rate)
