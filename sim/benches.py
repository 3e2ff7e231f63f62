"""Simulated hands built together with the models attached to them, so that ``sim.remote``
can build and serve them in a process of their own:

    bench = remote.spawn(motion_bench, "rtu", 3, (0,) * 6, "v1", True)
    bench.sim.port, bench.motion.positions, bench.clock.advance(10)

A bench closes its simulator when it closes."""

from __future__ import annotations

from typing import Optional

from sim import actions
from sim.hands import PROFILES, load_modbus, load_protobuf
from sim.modbus_hand import ModbusRtuSim
from sim.motion import FingerMotion, attach_protobuf, attach_registers
from sim.motor_settings import RegisterSettings
from sim.protobuf_hand import ProtobufHandSim
from sim.system import ProtobufSystem, RegisterSystem


class Clock:
    """A clock that the test turns by hand."""

    def __init__(self):
        self.t = 100.0

    def __call__(self):
        return self.t

    def advance(self, seconds):
        self.t += seconds


class Bench:
    """A simulator (``sim``) and the models attached to it, as attributes."""

    def __init__(self, sim, **parts):
        self.sim = sim
        for name, part in parts.items():
            setattr(self, name, part)

    def close(self) -> None:
        self.sim.close()


def motion_bench(road: str, slave: int, positions, register_map: str = "v2", tenths: bool = False) -> Bench:
    """Fingers at `positions` that move by a `Clock`, on a Modbus RTU hand ("rtu") or a
    Protobuf hand ("protobuf")."""
    clock = Clock()
    motion = FingerMotion(positions, clock=clock)
    if road == "rtu":
        sim = ModbusRtuSim(slaves=(slave,))
        attach_registers(sim, slave, motion, register_map, tenths=tenths)
    elif road == "protobuf":
        sim = ProtobufHandSim(slave=slave)
        attach_protobuf(sim, motion)
    else:
        raise ValueError(road)
    return Bench(sim, motion=motion, clock=clock)


def system_bench(road: str, slave: int, profile: str, generation: int, model_args: dict) -> Bench:
    """A hand of `profile` with its system model (``model``), on a Modbus RTU hand that hears
    only requests at its own rate ("rtu") or a Protobuf hand ("protobuf")."""
    if road == "rtu":
        sim = ModbusRtuSim(slaves=(slave,))
        load_modbus(sim, slave, PROFILES[profile])
        model = RegisterSystem.on_pty(sim, slave, generation=generation, new_map=generation == 3, **model_args)
    elif road == "protobuf":
        sim = ProtobufHandSim(slave=slave)
        load_protobuf(sim, PROFILES[profile])
        model = ProtobufSystem(sim)
    else:
        raise ValueError(road)
    return Bench(sim, model=model)


def add_settings(bench: Bench, road: str, slave: int, generation: int, clock: Optional[Clock] = None) -> None:
    """Fingers driven by a clock (``clock``, ``motion``), stored action sequences that play
    into them (``store``) and, on a register road, the motor settings model (``settings``)."""
    bench.clock = clock or Clock()
    bench.motion = FingerMotion(clock=bench.clock)
    bench.store = actions.ActionStore(actions.WIDE if generation == 2 else actions.NARROW, motion=bench.motion,
                                      tenths=generation == 1)
    bench.settings = None
    if road in ("rtu", "canfd"):
        bench.settings = RegisterSettings(bench.sim, slave, generation=generation)
        actions.attach_registers(bench.sim, slave, bench.store)
    elif road == "can":
        actions.attach_can(bench.sim, bench.store)


class RefuseAt:
    """A guard of RegisterBanks (``sim.guards``) that answers requests at `address` with the
    exception `code`; unlike a lambda, it can be handed to a simulator in another process."""

    def __init__(self, address: int, code: int):
        self.address, self.code = address, code

    def __call__(self, slave: int, function: int, address: int, count: int) -> Optional[int]:
        return self.code if address == self.address else None
