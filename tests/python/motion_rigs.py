"""A simulated hand that moves, on each road a motion command can take, with a clock that the
test turns by hand: the hand's fingers move only when the test says so."""

import asyncio
import contextlib
from dataclasses import dataclass
from typing import Callable, List

import qv_halvex_sdk.main_mod as m
from sim import remote
from sim.benches import Clock, motion_bench
from sim.can_hand import CanFdBank, CanHand
from sim.motion import FingerMotion, attach_can, attach_registers

HW = m.HalvexHardwareType
ROADS = ("rtu", "canfd", "can", "protobuf")
SLAVE = {"rtu": 3, "canfd": 3, "can": 3, "protobuf": 10}


def run(coro, timeout=30):
    return asyncio.run(asyncio.wait_for(coro, timeout))


@dataclass
class Rig:
    road: str
    ctx: object
    slave: int
    motion: FingerMotion
    clock: Clock
    sim: object
    # Motion commands that reached the far side of the link (its own log, not the model's).
    sent: Callable[[], List[object]]

    async def settle(self, commands):
        """The motion commands on the far side once there are `commands` of them: a Protobuf
        hand reads a command after the SDK has returned from sending it."""
        for _ in range(500):
            if len(self.sent()) >= commands:
                break
            await asyncio.sleep(0.01)
        return self.sent()


def use_bus(bus):
    m.set_can_tx_callback(bus.tx)
    m.set_can_rx_callback(bus.rx)


@contextlib.asynccontextmanager
async def hand_on(road, hw=HW.Zelto1Basic, positions=(0,) * 6):
    """A hand of hardware type `hw` on `road`, its fingers at `positions` (unified). The hands on
    a line (Modbus RTU, Protobuf) are served by a process of their own."""
    clock = Clock()
    motion = FingerMotion(positions, clock=clock)
    gen1 = int(hw) < 3
    slave = SLAVE[road]
    if road == "rtu":
        with remote.spawn(motion_bench, road, slave, positions, "v1" if gen1 else "v2", gen1) as bench:
            sim = bench.sim
            ctx = await m.modbus_open(sim.port, m.Baudrate.Baud115200)
            await ctx.set_hardware_type(slave, hw)
            yield Rig(road, ctx, slave, bench.motion, bench.clock, sim,
                      lambda: [r for r in sim.requests if r.function in (0x06, 0x10)])
            await m.modbus_close(ctx)
    elif road == "canfd":
        bank = CanFdBank(slaves=(slave,))
        # A generation-1 hand on CAN FD takes unified values.
        attach_registers(bank, slave, motion, "v1" if gen1 else "v2", tenths=False)
        use_bus(bank)
        ctx = m.init_device_handler(m.HalvexProtocolType.CanFd, master_id=1, slave_id=slave, hw_type=hw)
        yield Rig(road, ctx, slave, motion, clock, bank,
                  lambda: [f for f in bank.frames if CanFdBank.request(f)[1] in (0x06, 0x10)])
    elif road == "can":
        hand = CanHand(slave=slave)
        attach_can(hand, motion, tenths=int(hw) < 20)
        use_bus(hand)
        ctx = m.init_device_handler(m.HalvexProtocolType.Can, slave_id=slave, hw_type=hw)
        yield Rig(road, ctx, slave, motion, clock, hand,
                  lambda: [f for f in hand.frames if (f.can_id >> 3) & 0xF in (1, 2, 3, 4, 12)])
    elif road == "protobuf":
        with remote.spawn(motion_bench, road, slave, positions) as bench:
            sim = bench.sim
            ctx = await m.protobuf_open(sim.port)
            yield Rig(road, ctx, slave, bench.motion, bench.clock, sim,
                      lambda: [r for r in sim.requests if r.kind == "mtr_cmd"])
            await ctx.close()
    else:
        raise ValueError(road)
