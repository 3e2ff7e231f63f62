"""Hands with their system model behind a DeviceContext, on each road the system operations
take: Modbus RTU on a pty ("rtu"), Modbus over CAN FD through the transport callbacks
("canfd"), classic CAN ("can"), the Protobuf link ("protobuf") and no link at all ("none").
The register roads give the requests they carried in one form, so that one table of cases
serves both."""

import asyncio
import contextlib
from dataclasses import dataclass
from typing import List, Optional, Tuple

import qv_halvex_sdk.main_mod as m
from sim import remote
from sim.benches import system_bench
from sim.can_hand import CanFdBank, CanHand
from sim.hands import PROFILES, load_can, load_modbus
from sim.system import CanSystem, RegisterSystem

HW = m.HalvexHardwareType
REGISTER_ROADS = ("rtu", "canfd")
PY_DEVICE = "qv_halvex_sdk.python.py_device"

# A profile per generation for the simulated hands.
GENERATION_PROFILE = {1: "zelto1_basic", 2: "zelto2_basic", 3: "zelto3_pro"}


def run(coro, timeout=30):
    return asyncio.run(asyncio.wait_for(coro, timeout))


def use_bus(bus):
    m.set_can_tx_callback(bus.tx)
    m.set_can_rx_callback(bus.rx)


def modbus_request(frame: bytes) -> Tuple[int, int, object]:
    """(function, address, count | value | tuple of values) of a Modbus request frame."""
    function, address, count = frame[1], int.from_bytes(frame[2:4], "big"), int.from_bytes(frame[4:6], "big")
    if function == 0x10:
        return function, address, tuple(int.from_bytes(frame[7 + 2 * i: 9 + 2 * i], "big") for i in range(count))
    return function, address, count


def _once(items, raw):
    """`items` with runs of equal neighbours taken once, unless `raw`."""
    if raw:
        return items
    return [x for i, x in enumerate(items) if i == 0 or items[i - 1] != x]


@dataclass
class Link:
    road: str
    ctx: object
    sim: object
    model: object
    slave: int
    # The simulator and its models where they are served by a process of their own.
    bench: object = None

    def requests(self) -> List[Tuple[int, int, object]]:
        """The register requests that reached the hand's line, in order."""
        if self.road == "rtu":
            return [modbus_request(r.raw) for r in self.sim.requests if r.crc_ok]
        if self.road == "canfd":
            return [modbus_request(CanFdBank.request(f)) for f in self.sim.frames]
        return []

    def writes(self, raw: bool = False) -> List[Tuple[int, object]]:
        """(address, value or values) of the register writes; a repeated attempt counts once
        unless `raw` (a loaded machine may make the library retry)."""
        return _once([(a, v) for f, a, v in self.requests() if f in (0x06, 0x10)], raw)

    def reads(self, raw: bool = False) -> List[Tuple[int, int, int]]:
        return _once([(f, a, n) for f, a, n in self.requests() if f in (0x03, 0x04)], raw)

    def sent_nothing(self) -> bool:
        if self.road in ("rtu", "protobuf"):
            return not self.sim.requests
        if self.road in ("canfd", "can"):
            return not self.sim.frames
        return True

    def clear(self) -> None:
        if self.road == "rtu":
            self.sim.clear_requests()
        elif self.road in ("canfd", "can"):
            self.sim.frames.clear()
            self.sim.rx_calls.clear()
        elif self.road == "protobuf":
            self.sim.clear()


@contextlib.asynccontextmanager
async def hand_on(road: str, *, generation: int = 1, slave: Optional[int] = None, hw=None, **model_args):
    """A hand of `generation` (3: under the New map) with its system model, and a context on
    `road` whose cached hardware type for the slave is `hw` (default: what a fresh context
    assumes, Zelto1Basic). The hands on a line (Modbus RTU, Protobuf) are served by a process
    of their own."""
    profile = PROFILES[GENERATION_PROFILE[generation]]
    if road == "rtu":
        slave = slave or 1
        with remote.spawn(system_bench, road, slave, GENERATION_PROFILE[generation], generation, model_args) as bench:
            ctx = await m.modbus_open(bench.sim.port, m.Baudrate.Baud115200)
            if hw is not None:
                await ctx.set_hardware_type(slave, hw)
            link = Link(road, ctx, bench.sim, bench.model, slave, bench)
            try:
                yield link
            finally:
                await m.modbus_close(link.ctx)  # the one a test may have re-opened
    elif road == "canfd":
        slave = slave or 0x7E
        bank = CanFdBank(slaves=(slave,))
        load_modbus(bank, slave, profile)
        model = RegisterSystem(bank, slave, generation=generation, new_map=generation == 3, **model_args)
        use_bus(bank)
        ctx = m.init_device_handler(m.HalvexProtocolType.CanFd, master_id=1)
        if hw is not None:
            await ctx.set_hardware_type(slave, hw)
        yield Link(road, ctx, bank, model, slave)
    elif road == "can":
        slave = 3 if slave is None else slave
        hand = CanHand(slave=slave)
        load_can(hand, profile)
        model = CanSystem(hand, **model_args)
        use_bus(hand)
        ctx = m.init_device_handler(m.HalvexProtocolType.Can)
        if hw is not None:
            await ctx.set_hardware_type(slave, hw)
        yield Link(road, ctx, hand, model, slave)
    elif road == "protobuf":
        slave = slave or 10
        with remote.spawn(system_bench, road, slave, GENERATION_PROFILE[generation], generation, model_args) as bench:
            ctx = await m.protobuf_open(bench.sim.port, slave)
            if hw is not None:
                await ctx.set_hardware_type(slave, hw)
            try:
                yield Link(road, ctx, bench.sim, bench.model, slave, bench)
            finally:
                await ctx.close()
    elif road == "none":
        yield Link(road, m.DeviceContext(), None, None, slave or 1)
    else:
        raise ValueError(road)


async def failure(awaitable) -> str:
    """The RuntimeError text of an operation that must fail."""
    try:
        result = await awaitable
    except RuntimeError as e:
        return str(e)
    raise AssertionError(f"expected a failure, got {result!r}")


def logged(records, target, level=None):
    """Messages of one logger (dotted name), optionally of one level name."""
    return [msg for name, lvl, msg in records if name == target and (level is None or lvl == level)]


def assert_docstrings(docs):
    """(method name, text signature, docstring) of DeviceContext methods."""
    for name, signature, doc in docs:
        method = getattr(m.DeviceContext, name)
        assert (method.__text_signature__, method.__doc__) == (signature, doc), name
