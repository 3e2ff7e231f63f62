"""Finger motion of the simulated hands.

A ``FingerMotion`` holds six fingers that really move: a command gives a finger a target, and
its position runs there linearly over the command's duration (or at its speed); while it
moves, its speed and current read non-zero and its state is Running, then Idle (Stall after a
current command that drove it against its end). Positions, speeds and currents are kept in the
unified ranges (positions 0~1000, the others -1000~+1000); each attachment converts to what its
link carries (tenths or unified values).

Attach one model to a simulator through its hooks:

``attach_registers(banks, slave, motion, map="v1"|"v2", tenths=...)``
    a ``RegisterBanks`` (Modbus RTU or CAN FD): holding-register writes are commands, reads of
    input registers 2000-2023 see the live status (positions, speeds, currents, states).
``attach_can(hand, motion, tenths=True)``
    a classic-CAN ``CanHand``: motion frames (commands 1-4 and 12) are commands and get no
    reply; the read commands 5-8 are answered with [0, 0, six values].
``attach_protobuf(sim, motion)``
    a ``ProtobufHandSim``: ``mtr_cmd`` is a command and gets no reply; ``finger_status_req`` is
    answered with the live status in tenths.

Every command is recorded in ``motion.log`` in one form for all links, for tests to assert on:

    ("write", slave, address, [values])       a holding-register write
    ("can", can_id, bytes)                     a classic-CAN motion frame
    ("mtr_cmd", ctrl_mode, {field: bytes})     a Protobuf motor command (non-empty fields)

``motion.play(steps)`` plays a stored sequence (sim.actions): one ``Step`` after another, each
starting when the one before has had its time; any command stops it.

``attach_profile(sim, slave, profile)`` gives a Modbus RTU simulator slave the model its
generation speaks (generation 1: register map v1 in tenths; generation 2: map v2, unified).
"""

from __future__ import annotations

import collections
import threading
import time
from dataclasses import dataclass
from typing import Deque, Dict, List, Optional, Tuple

FINGERS = 6
# Travel per second at speed 1000: a full stroke takes half a second.
FULL_RATE = 2000.0
DEFAULT_SPEED = 1000
# What a moving finger draws, and the least speed a moving finger reports (one tenth step).
MOVING_CURRENT = 200
MIN_REPORTED_SPEED = 10

IDLE, RUNNING, STALL = 0, 1, 2

# Status input registers (the same for every generation).
STATUS_BASE = 2000
STATUS_COUNT = 4 * FINGERS

# Classic-CAN commands.
CAN_POSITION, CAN_SPEED, CAN_CURRENT, CAN_PWM = 1, 2, 3, 4
CAN_POSITION_READ, CAN_SPEED_READ, CAN_CURRENT_READ, CAN_STATE_READ = 5, 6, 7, 8
CAN_POSITION_WITH_DURATION = 12
CAN_ALL = 6

# Protobuf control modes.
PB_POSITION, PB_SPEED, PB_CURRENT = 1, 2, 3


def signed16(v: int) -> int:
    v &= 0xFFFF
    return v - 0x10000 if v >= 0x8000 else v


def signed8(v: int) -> int:
    v &= 0xFF
    return v - 0x100 if v >= 0x80 else v


def to_tenths(v: float) -> int:
    """Toward zero, like the hand's own integer division."""
    return int(v / 10)


@dataclass
class Step:
    """One row of a stored sequence as the fingers play it (unified positions)."""

    targets: List[float]
    finger_millis: List[int]  # time each finger takes to reach its target
    millis: int  # time before the next step starts


@dataclass
class _Finger:
    start: float = 0.0
    target: float = 0.0
    t0: float = 0.0
    duration: float = 0.0  # seconds; 0: at rest at `target`
    drive: str = "position"  # what moves it: position, speed, current or pwm
    value: int = 0  # the speed, current or PWM command
    stall_current: int = 0  # current held at the end of a current command

    def position(self, now: float) -> float:
        if self.duration <= 0 or now >= self.t0 + self.duration:
            return self.target
        return self.start + (self.target - self.start) * (now - self.t0) / self.duration

    def moving(self, now: float) -> bool:
        return self.duration > 0 and now < self.t0 + self.duration and self.target != self.start


class FingerMotion:
    """Six fingers, thumb first, in unified units."""

    def __init__(self, positions=(0,) * FINGERS, clock=time.monotonic):
        self._clock = clock
        self._lock = threading.Lock()
        self.fingers = [_Finger(start=p, target=p) for p in positions]
        self.log: List[tuple] = []
        # A stored sequence being played: steps still to start, and when the next one starts.
        self._program: Deque[Step] = collections.deque()
        self._next_step_at = 0.0

    # ---- commands (unified units) ----------------------------------------------------------

    def _retarget(self, i: int, target: float, seconds: float, drive="position", value=0,
                  now: Optional[float] = None) -> None:
        now = self._clock() if now is None else now
        f = self.fingers[i]
        here = f.position(now)
        target = min(1000.0, max(0.0, float(target)))
        f.start, f.target, f.t0 = here, target, now
        f.duration = max(0.0, seconds) if target != here else 0.0
        f.drive, f.value, f.stall_current = drive, value, 0

    def move_to(self, i: int, target: float, *, millis: Optional[int] = None, speed: int = DEFAULT_SPEED) -> None:
        with self._lock:
            self._program.clear()  # a command takes over from a playing sequence
            if millis is None:
                here = self.fingers[i].position(self._clock())
                rate = max(1, min(1000, speed)) / 1000.0 * FULL_RATE
                seconds = abs(float(target) - here) / rate
            else:
                seconds = millis / 1000.0
            self._retarget(i, target, seconds)

    def drive(self, i: int, kind: str, value: int) -> None:
        """Speed, current or PWM: runs toward the end the sign points at (0 stops)."""
        with self._lock:
            self._program.clear()
            here = self.fingers[i].position(self._clock())
            value = max(-1000, min(1000, int(value)))
            if value == 0:
                self._retarget(i, here, 0, kind, 0)
                return
            target = 1000.0 if value > 0 else 0.0
            rate = abs(value) / 1000.0 * FULL_RATE
            self._retarget(i, target, abs(target - here) / rate, kind, value)
            if kind == "current":
                self.fingers[i].stall_current = value

    def play(self, steps: List["Step"]) -> None:
        """Plays a stored sequence: each step sends every finger to its target over the
        finger's own duration, and the next step starts once the step's time has passed. A
        later command stops the playback."""
        with self._lock:
            self._program = collections.deque(steps)
            self._next_step_at = self._clock()
            self._advance(self._next_step_at)

    def _advance(self, now: float) -> None:
        """Starts every step that is due by `now`, each at its own start time (lock held)."""
        while self._program and now >= self._next_step_at:
            step = self._program.popleft()
            t0 = self._next_step_at
            for i in range(FINGERS):
                self._retarget(i, step.targets[i], step.finger_millis[i] / 1000.0, now=t0)
            self._next_step_at = t0 + step.millis / 1000.0

    def record(self, entry: tuple) -> None:
        with self._lock:
            self.log.append(entry)

    # ---- status (unified units) ------------------------------------------------------------

    def status(self) -> Tuple[List[int], List[int], List[int], List[int]]:
        """Positions, speeds, currents and state codes now."""
        with self._lock:
            now = self._clock()
            self._advance(now)
            positions, speeds, currents, states = [], [], [], []
            for f in self.fingers:
                positions.append(int(round(f.position(now))))
                if f.moving(now):
                    sign = 1 if f.target > f.start else -1
                    rate = abs(f.target - f.start) / f.duration
                    speeds.append(sign * max(MIN_REPORTED_SPEED, min(1000, int(round(rate / FULL_RATE * 1000)))))
                    currents.append(f.value if f.drive == "current" else sign * MOVING_CURRENT)
                    states.append(RUNNING)
                else:
                    speeds.append(0)
                    currents.append(f.stall_current)
                    states.append(STALL if f.stall_current else IDLE)
            return positions, speeds, currents, states

    def idle(self) -> bool:
        return all(s == IDLE for s in self.status()[3])

    def positions(self) -> List[int]:
        return self.status()[0]


# ---- registers -------------------------------------------------------------------------------

# Generation-2 register blocks (the generation-1 hands take those marked "any" as well).
V2_POSITION_DURATION, V2_POSITION_SPEED = 1010, 1022
V2_SPEED, V2_CURRENT, V2_PWM = 1034, 1040, 1046
V2_POSITION_DURATION_SINGLE, V2_POSITION_SPEED_SINGLE = 1052, 1055
V2_SPEED_SINGLE, V2_CURRENT_SINGLE, V2_PWM_SINGLE = 1058, 1060, 1062
V2_PERCENT = 1070
# Generation-1 registers, one per finger.
V1_POSITION, V1_SPEED, V1_CURRENT = 1010, 1016, 1023


class _RegisterAttachment:
    def __init__(self, banks, slave: int, motion: FingerMotion, register_map: str, tenths: bool):
        if register_map not in ("v1", "v2"):
            raise ValueError(f"unknown register map {register_map!r}")
        self.banks, self.slave, self.motion = banks, slave, motion
        self.map, self.tenths = register_map, tenths

    def unify(self, v: int) -> int:
        return v * 10 if self.tenths else v

    def device(self, v: float) -> int:
        return to_tenths(v) if self.tenths else int(v)

    def on_write(self, slave: int, address: int, values: List[int]) -> None:
        if slave != self.slave:
            return
        self.motion.record(("write", slave, address, list(values)))
        m = self.motion
        block = (address, len(values))
        if self.map == "v1":
            for k, v in enumerate(values):
                reg = address + k
                if V1_POSITION <= reg < V1_POSITION + FINGERS:
                    m.move_to(reg - V1_POSITION, self.unify(v))
                elif V1_SPEED <= reg < V1_SPEED + FINGERS:
                    m.drive(reg - V1_SPEED, "speed", self.unify(signed16(v)))
                elif V1_CURRENT <= reg < V1_CURRENT + FINGERS:
                    m.drive(reg - V1_CURRENT, "current", self.unify(signed16(v)))
        else:
            if block == (V2_POSITION_DURATION, 2 * FINGERS):
                for i in range(FINGERS):
                    m.move_to(i, values[2 * i], millis=values[2 * i + 1])
            elif block == (V2_POSITION_SPEED, 2 * FINGERS):
                for i in range(FINGERS):
                    m.move_to(i, values[2 * i], speed=values[2 * i + 1])
            elif block == (V2_PERCENT, 3):
                for k, w in enumerate(values):
                    m.move_to(2 * k, (w & 0xFF) * 10)
                    m.move_to(2 * k + 1, (w >> 8) * 10)
            for base, kind in ((V2_SPEED, "speed"), (V2_CURRENT, "current")):
                if block == (base, FINGERS):
                    for i, v in enumerate(values):
                        m.drive(i, kind, signed16(v))
            for base, kind in ((V2_SPEED_SINGLE, "speed"), (V2_CURRENT_SINGLE, "current")):
                if block == (base, 2) and values[0] < FINGERS:
                    m.drive(values[0], kind, signed16(values[1]))
        # Blocks every hand takes, in unified values.
        if block == (V2_PWM, FINGERS):
            for i, v in enumerate(values):
                m.drive(i, "pwm", signed16(v))
        elif block == (V2_PWM_SINGLE, 2) and values[0] < FINGERS:
            m.drive(values[0], "pwm", signed16(values[1]))
        elif block == (V2_POSITION_DURATION_SINGLE, 3) and values[0] < FINGERS:
            m.move_to(values[0], values[1], millis=values[2])
        elif block == (V2_POSITION_SPEED_SINGLE, 3) and values[0] < FINGERS:
            m.move_to(values[0], values[1], speed=values[2])

    def on_read(self, slave: int, function: int, address: int, count: int) -> None:
        if slave != self.slave or function != 0x04:
            return
        if address >= STATUS_BASE + STATUS_COUNT or address + count <= STATUS_BASE:
            return
        positions, speeds, currents, states = self.motion.status()
        words = ([self.device(p) for p in positions] + [self.device(s) & 0xFFFF for s in speeds]
                 + [self.device(c) & 0xFFFF for c in currents] + states)
        bank = self.banks.inputs[slave]  # the banks' lock is held: write the dict directly
        for k, w in enumerate(words):
            bank[STATUS_BASE + k] = w


def attach_registers(banks, slave: int, motion: FingerMotion, register_map: str = "v2", tenths: bool = False):
    """Gives `slave` of a RegisterBanks (ModbusRtuSim or CanFdBank) the finger motion."""
    att = _RegisterAttachment(banks, slave, motion, register_map, tenths)
    banks.write_hooks.append(att.on_write)
    banks.read_hooks.append(att.on_read)
    return att


def attach_profile(sim, slave: int, profile, positions=(0,) * FINGERS) -> Optional[FingerMotion]:
    """The motion of a hands.HandProfile on a Modbus RTU simulator: generation-1 hands take and
    report tenths on the generation-1 registers, generation-2 hands unified values on the
    generation-2 registers. Generation-3 hands have motors of their own: none is attached."""
    if profile.generation == 3:
        return None
    motion = FingerMotion(positions)
    zelto1_motor_api = profile.generation == 1 and not profile.expect_hw.startswith("Zelto1Advanced")
    attach_registers(sim, slave, motion, "v1" if zelto1_motor_api else "v2", tenths=zelto1_motor_api)
    return motion


# ---- classic CAN -----------------------------------------------------------------------------


class _CanAttachment:
    def __init__(self, hand, motion: FingerMotion, tenths: bool):
        self.hand, self.motion, self.tenths = hand, motion, tenths
        self.pending: Optional[List[int]] = None  # positions of an every-finger duration pair

    def unify(self, v: int) -> int:
        return v * 10 if self.tenths else v

    def command(self, can_id: int, data: bytes):
        self.motion.record(("can", can_id, bytes(data)))
        cmd, channel = (can_id >> 3) & 0xF, can_id & 0x7
        m = self.motion
        data = bytes(data) + bytes(max(0, 8 - len(data)))
        if cmd == CAN_POSITION:
            if channel < FINGERS:
                m.move_to(channel, self.unify(data[2]))
            elif channel == CAN_ALL:
                for i in range(FINGERS):
                    m.move_to(i, self.unify(data[2 + i]))
        elif cmd in (CAN_SPEED, CAN_CURRENT, CAN_PWM):
            kind = {CAN_SPEED: "speed", CAN_CURRENT: "current", CAN_PWM: "pwm"}[cmd]
            if channel < FINGERS:
                m.drive(channel, kind, self.unify(signed8(data[2])))
            elif channel == CAN_ALL:
                for i in range(FINGERS):
                    m.drive(i, kind, self.unify(signed8(data[2 + i])))
        elif cmd == CAN_POSITION_WITH_DURATION:
            if channel < FINGERS and data[0] == 0x11:
                m.move_to(channel, self.unify(data[1]), millis=data[2] * 10)
            elif channel == CAN_ALL and data[0] == 0x12:
                self.pending = [data[2 + i] * 10 for i in range(FINGERS)]
            elif channel == CAN_ALL and data[0] == 0x22 and self.pending is not None:
                for i in range(FINGERS):
                    m.move_to(i, self.pending[i], millis=data[2 + i] * 10)
                self.pending = None
        return None  # motion commands get no reply

    def read(self, can_id: int, data: bytes):
        cmd = (can_id >> 3) & 0xF
        positions, speeds, currents, states = self.motion.status()

        def byte(v, signed):
            d = to_tenths(v) if self.tenths else int(v)
            return (max(-128, min(127, d)) if signed else max(0, min(255, d))) & 0xFF

        values = {
            CAN_POSITION_READ: [byte(p, False) for p in positions],
            CAN_SPEED_READ: [byte(s, True) for s in speeds],
            CAN_CURRENT_READ: [byte(c, True) for c in currents],
            CAN_STATE_READ: states,
        }[cmd]
        return (can_id, bytes([0, 0] + values))


def attach_can(hand, motion: FingerMotion, tenths: bool = True):
    """Gives a classic-CAN CanHand the finger motion."""
    att = _CanAttachment(hand, motion, tenths)
    for cmd in (CAN_POSITION, CAN_SPEED, CAN_CURRENT, CAN_PWM, CAN_POSITION_WITH_DURATION):
        hand.handlers[cmd] = att.command
    for cmd in (CAN_POSITION_READ, CAN_SPEED_READ, CAN_CURRENT_READ, CAN_STATE_READ):
        hand.handlers[cmd] = att.read
    return att


# ---- Protobuf --------------------------------------------------------------------------------


class _ProtobufAttachment:
    def __init__(self, sim, motion: FingerMotion):
        self.sim, self.motion = sim, motion

    def command(self, msg):
        cmd = msg.mtr_cmd
        status = cmd.expect_status
        fields: Dict[str, bytes] = {
            name: bytes(getattr(status, name))
            for name in ("positions", "speeds", "currents", "pwms")
            if getattr(status, name)
        }
        self.motion.record(("mtr_cmd", cmd.ctrl_mode, fields))
        m = self.motion
        if cmd.ctrl_mode == PB_POSITION:
            for i, b in enumerate(fields.get("positions", b"")[:FINGERS]):
                m.move_to(i, b * 10)
        elif cmd.ctrl_mode in (PB_SPEED, PB_CURRENT):
            name, kind = ("speeds", "speed") if cmd.ctrl_mode == PB_SPEED else ("currents", "current")
            for i, b in enumerate(fields.get(name, b"")[:FINGERS]):
                m.drive(i, kind, signed8(b) * 10)
        return None  # commands get no reply

    def finger_status(self, msg):
        positions, speeds, currents, _ = self.motion.status()
        reply = self.sim.pb.UMtrToMain()
        fb = reply.motor_feedback
        fb.SetInParent()
        fb.current_finger_status.add(
            positions=bytes(max(0, min(255, to_tenths(p))) for p in positions),
            speeds=bytes(to_tenths(s) & 0xFF for s in speeds),
            currents=bytes(to_tenths(c) & 0xFF for c in currents),
            pwms=bytes(FINGERS),
        )
        return reply


def attach_protobuf(sim, motion: FingerMotion):
    """Gives a ProtobufHandSim the finger motion."""
    att = _ProtobufAttachment(sim, motion)
    sim.handlers["mtr_cmd"] = att.command
    sim.handlers["finger_status_req"] = att.finger_status
    return att
