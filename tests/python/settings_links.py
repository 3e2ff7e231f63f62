"""Hands that keep motor settings and stored action sequences, behind a DeviceContext on each
road of system_links ("rtu", "canfd", "can", "protobuf", "none"). On the register roads the
hand has the settings model of sim.motor_settings; every hand with a road for them keeps
stored sequences (sim.actions) that play into fingers driven by a clock the test turns."""

import contextlib
from typing import List, Tuple

import pytest

from sim import remote
from sim.benches import Bench, add_settings
from system_links import HW, hand_on, run

PARAM_READ, PARAM_CONFIG = 10, 9


def generation_of(hw) -> int:
    h = int(hw)
    return 1 if h < 3 else 2 if h < 20 else 3


@contextlib.asynccontextmanager
async def settings_hand(road: str, hw=HW.Zelto2Basic, *, generation=None, **model_args):
    """A hand of `generation` (by default the one `hw` names) whose context caches `hw`."""
    generation = generation or generation_of(hw)
    async with hand_on(road, generation=generation, hw=hw, **model_args) as link:
        if link.bench is not None:
            bench = link.bench
            remote.apply(bench, add_settings, road, link.slave, generation)
        else:
            bench = Bench(link.sim)
            add_settings(bench, road, link.slave, generation)
        link.clock, link.motion, link.store, link.settings = bench.clock, bench.motion, bench.store, bench.settings
        yield link


def can_params(link) -> List[Tuple[int, int, bytes]]:
    """(command, parameter address, the bytes after it) of the parameter frames sent."""
    return [((f.can_id >> 3) & 0xF, f.data[0], bytes(f.data[1:])) for f in link.sim.frames
            if (f.can_id >> 3) & 0xF in (PARAM_CONFIG, PARAM_READ)]


def padded(*data) -> bytes:
    """Parameter value bytes as a frame carries them: zero-filled to seven."""
    return bytes(data) + bytes(7 - len(data))


def refused_at_the_call(call, error, road="rtu") -> bool:
    """Whether `call(ctx)` raises `error` at once and sends nothing (an argument the binding
    layer refuses)."""
    async def main():
        async with settings_hand(road) as link:
            with pytest.raises(error):
                call(link.ctx)
            return link.sent_nothing()

    return run(main())
