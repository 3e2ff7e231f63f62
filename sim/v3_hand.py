"""Generation-3 hands for the register simulators: the motor command registers of the Legacy
map (23 motors) and of the New map (21 joints), and what the hand makes of them.

    sim = ModbusRtuSim(slaves=(1,))            # or sim.can_hand.CanFdBank
    hand = V3Hand(sim, slave=1, speaks="new", strict=True)

A hand attaches to a RegisterBanks through its write hooks. Every write lands in the holding
bank as usual; the hand then decodes the registers of the map it speaks into physical values
(``hand.motors[i]``: mode, position in degrees, velocity, current, Kp, Kd, torque), and keeps
the raw finger and thumb commands of the New map. A write that arrives in pieces (CAN FD
carries at most 27 values a frame) is decoded piece by piece, register by register.

``speaks`` is "legacy" or "new". A strict hand refuses every request that touches the motor
registers of the other map with an IllegalDataAddress exception (code 2), without effect,
like a hand whose firmware knows only its own map.

The input registers the hand reports from (motor state blocks, fingertip poses and codes,
constants, the New map's diagnostics) start with a distinct word in every register
(``state_word(address)``), texts where the map has texts (``HARDWARE_VERSION_TEXT``,
``motor_sn_text(n)``). With ``mirror=True`` the hand copies what it is told into what it
reports: a target word into the matching read-back register, the clear-errors command into
zero error codes and status words without fault flags.

The decoders here are written from the register layout alone, in single precision, so that
tests can check our encoders against a second reading of the words.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

LEGACY, NEW = "legacy", "new"

LEGACY_MOTORS = 23
NEW_JOINTS = 21

# Motor registers of each map, as (first, last) ranges.
MAP_RANGES = {
    LEGACY: ((30000, 30180), (40000, 40207)),
    NEW: ((100, 118), (200, 341), (1000, 1574), (2000, 2170), (3020, 3320)),
}

# Legacy holding registers.
CTRL_MODE_ALL = 40000
CTRL_MODE_BASE = 40001
TARGET_VEL_BASE = 40024
TARGET_POS_BASE = 40047
TARGET_CUR_BASE = 40070
MIT_KP_BASE = 40093
MIT_KD_BASE = 40116

FINGERTIP_CTRL_BASE = 40139  # 30 words, coordinate-major: x of fingers 0-4, then y, ...
LEGACY_CLEAR_ERRORS = 40207

# Legacy input registers.
MOTOR_STATUS_BASE = 30000
MOTOR_VEL_BASE = 30023
MOTOR_POS_BASE = 30046
MOTOR_CUR_BASE = 30069
MOTOR_ERROR_BASE = 30092
FINGERTIP_STATUS_BASE = 30115
FINGERTIP_POS_BASE = 30120  # the same 30-word layout as the targets
FINGERTIP_ERROR_BASE = 30150
BOARD_TEMPERATURE = 30155
PHASE_RESISTANCE, PHASE_INDUCTANCE, GEAR_RATIO = 30176, 30177, 30178

# New holding registers.
NEW_CLEAR_ERRORS = 117
SINGLE_JOINT = 1000  # joint, mode, value
MULTI_JOINT = 1010  # mode, 21 values
MIT_JOINT = 1050  # joint, Kp, Kd, position, velocity, torque
MULTI_MIT_BASE = 1100  # 5 per joint: Kp, Kd, position, velocity, torque
MIT_BATCH_BASE = 1300  # 5 blocks of 21: Kp, Kd, positions, velocities, torques
FINGER = 1500  # finger index, mode, 4 values
THUMB = 1510  # mode, 5 values
FINGER_MIT = 1520  # finger index, 20 values
THUMB_MIT = 1550  # 25 values

# New input registers: state blocks of 21, 30 apart (status, speed, position, current, error,
# temperature), the online mask, the texts and the firmware words.
NEW_STATE_BASE = 2000
NEW_SPEED_BASE = 2030
NEW_POSITION_BASE = 2060
NEW_CURRENT_BASE = 2090
NEW_ERROR_BASE = 2120
NEW_TEMPERATURE_BASE = 2150
MOTOR_ONLINE = 3020  # 2 words, high half first
HARDWARE_VERSION = 3040  # 10 words of text
MOTOR_SN_BASE = 3060  # 10 words of text per motor, motor n at 3060 + 10 n
MOTOR_FW_BASE = 3300

# The input blocks of numbers each map reports from, as (first, count).
STATE_BLOCKS = {
    LEGACY: ((MOTOR_STATUS_BASE, 5 * LEGACY_MOTORS), (FINGERTIP_STATUS_BASE, 41), (PHASE_RESISTANCE, 3)),
    NEW: tuple((NEW_STATE_BASE + 30 * k, NEW_JOINTS) for k in range(6))
    + ((MOTOR_ONLINE, 2), (MOTOR_FW_BASE, NEW_JOINTS)),
}

HARDWARE_VERSION_TEXT = "HV3.1-\u00e9"  # a Latin-1 character beyond ASCII


def state_word(address: int) -> int:
    """The word a register starts with: distinct for every address (an odd multiplier is a
    bijection modulo 2**16)."""
    return (address * 40503) & 0xFFFF


def motor_sn_text(motor: int) -> str:
    return f"QVM{motor:02d}-{2400 + 7 * motor}"


def text_words(text: str, count: int = 10) -> List[int]:
    """Two Latin-1 characters per register, high byte first, NUL-padded to `count` words."""
    raw = text.encode("latin-1").ljust(2 * count, b"\0")
    return [raw[2 * i] << 8 | raw[2 * i + 1] for i in range(count)]


def f32(x: float) -> float:
    """x rounded to single precision."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


def s16(word: int) -> int:
    return word - 0x10000 if word & 0x8000 else word


# Legacy ranges: (min, max) of the offset-binary words.
VELOCITY_RANGE = (-32767.0, 32767.0)
POSITION_RANGE = (-f32(434.71683), f32(434.71683))
CURRENT_RANGE = (-1023.984375, 1023.984375)
GAIN_RANGE = (0.0, 10.0)


def legacy_value(word: int, value_range: Tuple[float, float]) -> float:
    lo, hi = value_range
    return f32(lo + f32(f32(f32(hi - lo) * word) / 65535.0))


def centi(word: int) -> float:
    return f32(s16(word) / 100.0)


def centi_unsigned(word: int) -> float:
    return f32(word / 100.0)


@dataclass
class Motor:
    mode: Optional[int] = None
    position: Optional[float] = None
    velocity: Optional[float] = None
    current: Optional[float] = None
    kp: Optional[float] = None
    kd: Optional[float] = None
    torque: Optional[float] = None
    raw: Optional[int] = None  # a single-joint value under a mode without a known unit


# Legacy per-motor blocks: (base, field, decoder).
_LEGACY_BLOCKS = (
    (TARGET_VEL_BASE, "velocity", lambda w: legacy_value(w, VELOCITY_RANGE)),
    (TARGET_POS_BASE, "position", lambda w: legacy_value(w, POSITION_RANGE)),
    (TARGET_CUR_BASE, "current", lambda w: legacy_value(w, CURRENT_RANGE)),
    (MIT_KP_BASE, "kp", lambda w: legacy_value(w, GAIN_RANGE)),
    (MIT_KD_BASE, "kd", lambda w: legacy_value(w, GAIN_RANGE)),
)

# The five MIT parameters of the New map, in register order: (field, decoder).
_MIT_FIELDS = (
    ("kp", centi_unsigned),
    ("kd", centi_unsigned),
    ("position", centi),
    ("velocity", centi),
    ("torque", lambda w: float(s16(w))),
)

# What a joint value means under a mode word of the New control blocks.
_NEW_TARGETS = {0: ("position", centi), 1: ("velocity", centi), 2: ("current", lambda w: float(s16(w)))}


@dataclass
class V3Hand:
    banks: object
    slave: int = 1
    speaks: str = LEGACY
    strict: bool = False
    mirror: bool = False
    motors: List[Motor] = field(default_factory=list)
    fingers: Dict[int, Tuple[int, List[int]]] = field(default_factory=dict)  # index -> (mode, values)
    thumb: Optional[Tuple[int, List[int]]] = None
    finger_mit: Dict[int, List[int]] = field(default_factory=dict)
    thumb_mit: Optional[List[int]] = None

    def __post_init__(self):
        if self.speaks not in (LEGACY, NEW):
            raise ValueError(f"unknown map {self.speaks!r}")
        self.motors = [Motor() for _ in range(LEGACY_MOTORS if self.speaks == LEGACY else NEW_JOINTS)]
        self.banks.write_hooks.append(self._on_write)
        if self.strict:
            self.banks.guards.append(self._guard)
        self._load_state()

    def _load_state(self) -> None:
        for first, count in STATE_BLOCKS[self.speaks]:
            self.banks.set_input(self.slave, first, [state_word(a) for a in range(first, first + count)])
        if self.speaks == NEW:
            self.banks.set_input(self.slave, HARDWARE_VERSION, text_words(HARDWARE_VERSION_TEXT))
            for n in range(NEW_JOINTS):
                self.banks.set_input(self.slave, MOTOR_SN_BASE + 10 * n, text_words(motor_sn_text(n)))

    def inputs(self, address: int, count: int) -> List[int]:
        """The words the hand reports now."""
        bank = self.banks.inputs[self.slave]
        return [bank.get(address + i, 0) for i in range(count)]

    # ---- hooks (the banks' lock is held) ---------------------------------------------------

    def _guard(self, slave: int, function: int, address: int, count: int) -> Optional[int]:
        if slave != self.slave:
            return None
        other = NEW if self.speaks == LEGACY else LEGACY
        last = address + count - 1
        if any(address <= hi and last >= lo for lo, hi in MAP_RANGES[other]):
            return 2
        return None

    def _on_write(self, slave: int, address: int, values: List[int]) -> None:
        if slave != self.slave:
            return
        written = range(address, address + len(values))
        reg = self.banks.holding[slave]
        if self.speaks == LEGACY:
            self._legacy(written, reg)
        else:
            self._new(written, reg)
        if self.mirror:
            self._report(written, reg)

    # ---- read-back (mirror) ------------------------------------------------------------------

    def _report(self, written: range, reg: Dict[int, int]) -> None:
        """Copies what was written into the registers the hand reports from (lock held)."""
        inputs = self.banks.inputs[self.slave]
        if self.speaks == LEGACY:
            copies = ((TARGET_VEL_BASE, MOTOR_VEL_BASE, LEGACY_MOTORS), (TARGET_POS_BASE, MOTOR_POS_BASE, LEGACY_MOTORS),
                      (TARGET_CUR_BASE, MOTOR_CUR_BASE, LEGACY_MOTORS), (FINGERTIP_CTRL_BASE, FINGERTIP_POS_BASE, 30))
            for a in written:
                for target, report, count in copies:
                    if target <= a < target + count:
                        inputs[report + a - target] = reg[a]
            clear = LEGACY_CLEAR_ERRORS in written and reg[LEGACY_CLEAR_ERRORS] == 1
            status, errors, motors = MOTOR_STATUS_BASE, MOTOR_ERROR_BASE, LEGACY_MOTORS
        else:
            for j, motor in enumerate(self.motors):
                for base, value in ((NEW_POSITION_BASE, motor.position), (NEW_SPEED_BASE, motor.velocity)):
                    if value is not None:
                        inputs[base + j] = int(round(value * 100)) & 0xFFFF
                if motor.current is not None:
                    inputs[NEW_CURRENT_BASE + j] = int(motor.current) & 0xFFFF
            clear = NEW_CLEAR_ERRORS in written and reg[NEW_CLEAR_ERRORS] == 1
            status, errors, motors = NEW_STATE_BASE, NEW_ERROR_BASE, NEW_JOINTS
        if clear:
            for i in range(motors):
                inputs[errors + i] = 0
                inputs[status + i] = inputs.get(status + i, 0) & 0xFF00

    # ---- Legacy map ------------------------------------------------------------------------

    def _legacy(self, written: range, reg: Dict[int, int]) -> None:
        for a in written:
            if a == CTRL_MODE_ALL:
                for m in self.motors:
                    m.mode = reg[a]
            elif CTRL_MODE_BASE <= a < CTRL_MODE_BASE + LEGACY_MOTORS:
                self.motors[a - CTRL_MODE_BASE].mode = reg[a]
            for base, name, decode in _LEGACY_BLOCKS:
                if base <= a < base + LEGACY_MOTORS:
                    setattr(self.motors[a - base], name, decode(reg[a]))

    # ---- New map ---------------------------------------------------------------------------

    def _new(self, written: range, reg: Dict[int, int]) -> None:
        if SINGLE_JOINT + 2 in written:
            self._apply_joint(reg.get(SINGLE_JOINT, 0), reg.get(SINGLE_JOINT + 1, 0), reg[SINGLE_JOINT + 2])
        for a in written:
            if MULTI_JOINT + 1 <= a <= MULTI_JOINT + NEW_JOINTS:
                self._apply_joint(a - MULTI_JOINT - 1, reg.get(MULTI_JOINT, 0), reg[a])
            elif MULTI_MIT_BASE <= a < MULTI_MIT_BASE + 5 * NEW_JOINTS:
                joint, k = divmod(a - MULTI_MIT_BASE, 5)
                self._set_mit(joint, k, reg[a])
            elif MIT_BATCH_BASE <= a < MIT_BATCH_BASE + 5 * NEW_JOINTS:
                k, joint = divmod(a - MIT_BATCH_BASE, NEW_JOINTS)
                self._set_mit(joint, k, reg[a])
        if MIT_JOINT + 5 in written:
            joint = reg.get(MIT_JOINT, 0)
            for k in range(5):
                self._set_mit(joint, k, reg.get(MIT_JOINT + 1 + k, 0))
        if FINGER + 5 in written:
            self.fingers[reg.get(FINGER, 0)] = (reg.get(FINGER + 1, 0), [reg.get(FINGER + 2 + i, 0) for i in range(4)])
        if THUMB + 5 in written:
            self.thumb = (reg.get(THUMB, 0), [reg.get(THUMB + 1 + i, 0) for i in range(5)])
        if FINGER_MIT + 20 in written:
            self.finger_mit[reg.get(FINGER_MIT, 0)] = [reg.get(FINGER_MIT + 1 + i, 0) for i in range(20)]
        if THUMB_MIT + 24 in written:
            self.thumb_mit = [reg.get(THUMB_MIT + i, 0) for i in range(25)]

    def _apply_joint(self, joint: int, mode: int, word: int) -> None:
        if joint >= NEW_JOINTS:
            return  # a joint the hand does not have
        motor = self.motors[joint]
        motor.mode = mode
        if mode in _NEW_TARGETS:
            name, decode = _NEW_TARGETS[mode]
            setattr(motor, name, decode(word))
        else:
            motor.raw = word

    def _set_mit(self, joint: int, k: int, word: int) -> None:
        if joint >= NEW_JOINTS:
            return
        name, decode = _MIT_FIELDS[k]
        setattr(self.motors[joint], name, decode(word))
