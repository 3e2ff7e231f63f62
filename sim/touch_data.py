"""Data of the pressure, Force3D, array-pressure and generation-3 touch sensors of simulated
hands, on a ``RegisterBanks`` (``ModbusRtuSim`` or ``CanFdBank``).

Every data register holds a value of its own (``value(address)``, built on
``sim.touch_hand.distinct``), so that a decoder reading the wrong register, or the right ones in
the wrong order, shows. Each model follows the writes meant for it through a write hook and
records what the hand understood in ``events``:

==================  ==============================================================================
model               registers
==================  ==============================================================================
PressureData        Zelto2TouchPressure: data mode 6000 (holding); summary 6001-6006 and detailed
                    points 6010-6100 (input). A new mode takes effect ``settle`` seconds after
                    it is written; the values read then are those of the new mode.
Force3DData         Zelto2TouchForce3D: summary 7100-7107, arrays of 62 registers from 7200, 7300,
                    7400, 7500 (input).
ArrayPressureData   Zelto2TouchArrayPressure: sleep 8016 (holding); status 8020, warm-up 8021,
                    data 8100-8124 (input). Waking up restarts the warm-up, which ends after
                    ``warmup_reads`` status reads.
V3TouchModules      Zelto3 hands: module switches 20000-20010, clear-all 20011, per-module clears
                    20012-20022, data type 20023 (holding); summary 20100-20115 and the eleven
                    module arrays (input). A clear zeroes the data it names.
==================  ==============================================================================
"""

from __future__ import annotations

import time
from typing import List, Tuple

from sim.touch_hand import TouchHand, distinct

# ---- pressure ----

MODULUS_MODE = 6000
MODULUS_SUMMARY = 6001
MODULUS_DETAIL = 6010
MODULUS_DETAIL_COUNT = 91
# Parts thumb ... pinky (9 points each), then the palm (46).
MODULUS_BLOCKS = [(6010 + 9 * i, 9) for i in range(5)] + [(6055, 46)]

# ---- Force3D ----

FORCE3D_SUMMARY = 7100
FORCE3D_ARRAYS = [7200, 7300, 7400, 7500]  # index, middle, ring, pinky

# ---- array pressure ----

ARRAY_SLEEP = 8016
ARRAY_STATUS = 8020
ARRAY_WARMUP = 8021
ARRAY_DATA = 8100
ARRAY_DATA_COUNT = 25

# ---- generation 3 ----

V3_ENABLE = 20000
V3_CLEAR_ALL = 20011
V3_CLEAR = 20012
V3_DATA_TYPE = 20023
V3_SUMMARY = 20100
V3_MODULES = [  # (name, first register, points)
    ("Palm", 20200, 36), ("ThumbTip", 20250, 22), ("ThumbPad", 20290, 51), ("IndexTip", 20350, 21),
    ("IndexPad", 20400, 49), ("MiddleTip", 20450, 21), ("MiddlePad", 20500, 49), ("RingTip", 20550, 21),
    ("RingPad", 20600, 49), ("PinkyTip", 20650, 21), ("PinkyPad", 20700, 49),
]


def value(address: int, mode: int = 0) -> int:
    """The value a data register holds; another in each data mode of a pressure hand."""
    return distinct(address + 0x1000 * mode)


def values(address: int, count: int, mode: int = 0) -> List[int]:
    return [value(address + i, mode) for i in range(count)]


def signed8(byte: int) -> int:
    return byte - 256 if byte & 0x80 else byte


def force3d_point(fxfy: int, fz: int) -> dict:
    """A Force3D register pair as the SDK's dicts show it."""
    return {"fx": signed8(fxfy >> 8), "fy": signed8(fxfy & 0xFF), "fz": fz}


class _Model:
    def __init__(self, banks, slave: int):
        self.banks = banks
        self.slave = slave
        self.events: List[Tuple[str, object]] = []

    def _fill(self, address: int, count: int, mode: int = 0) -> None:
        # Lock held (hooks) or not yet shared (constructors): touch the dict directly.
        bank = self.banks.inputs[self.slave]
        for i in range(count):
            bank[address + i] = value(address + i, mode)


class PressureData(_Model):
    def __init__(self, banks, slave: int, mode: int = 0, settle: float = 0.5):
        super().__init__(banks, slave)
        self.settle = settle
        self.mode = mode
        self._pending = None  # (mode, time it takes effect)
        banks.set_holding(slave, MODULUS_MODE, [mode])
        self._fill_mode(mode)
        banks.read_hooks.append(self._reading)
        banks.write_hooks.append(self._written)

    def _fill_mode(self, mode: int) -> None:
        self._fill(MODULUS_SUMMARY, 6, mode)
        self._fill(MODULUS_DETAIL, MODULUS_DETAIL_COUNT, mode)

    def _reading(self, slave, function, address, count) -> None:
        if slave == self.slave and self._pending and time.monotonic() >= self._pending[1]:
            self.mode = self._pending[0]
            self._pending = None
            self._fill_mode(self.mode)

    def _written(self, slave, address, written) -> None:
        if slave == self.slave and address <= MODULUS_MODE < address + len(written):
            mode = written[MODULUS_MODE - address]
            self.events.append(("mode", mode))
            self._pending = (mode, time.monotonic() + self.settle)


class Force3DData(_Model):
    def __init__(self, banks, slave: int):
        super().__init__(banks, slave)
        self._fill(FORCE3D_SUMMARY, 8)
        for base in FORCE3D_ARRAYS:
            self._fill(base, 62)

    @staticmethod
    def summary() -> dict:
        names = ("index", "middle", "ring", "pinky")
        return {n: force3d_point(value(FORCE3D_SUMMARY + 2 * f), value(FORCE3D_SUMMARY + 2 * f + 1))
                for f, n in enumerate(names)}

    @staticmethod
    def array(finger: int) -> List[dict]:
        base = FORCE3D_ARRAYS[finger]
        return [force3d_point(value(base + 2 * k), value(base + 2 * k + 1)) for k in range(31)]


class ArrayPressureData(_Model):
    def __init__(self, banks, slave: int, sensor_status: int = 0x0012, warmup_reads: int = 0):
        super().__init__(banks, slave)
        self.asleep = False
        self.warmup_reads = warmup_reads
        self._warming = warmup_reads
        banks.set_holding(slave, ARRAY_SLEEP, [0])
        banks.set_input(slave, ARRAY_STATUS, [sensor_status, 0 if warmup_reads else 1])
        self._fill(ARRAY_DATA, ARRAY_DATA_COUNT)
        banks.read_hooks.append(self._reading)
        banks.write_hooks.append(self._written)

    def _reading(self, slave, function, address, count) -> None:
        if slave != self.slave or function != 4 or not address <= ARRAY_WARMUP < address + count:
            return
        if self._warming:
            self._warming -= 1
            self.banks.inputs[slave][ARRAY_WARMUP] = 0
        else:
            self.banks.inputs[slave][ARRAY_WARMUP] = 1

    def _written(self, slave, address, written) -> None:
        if slave != self.slave or not address <= ARRAY_SLEEP < address + len(written):
            return
        asleep = bool(written[ARRAY_SLEEP - address])
        self.events.append(("sleep" if asleep else "wake", None))
        if self.asleep and not asleep:
            self._warming = self.warmup_reads
        self.asleep = asleep


class V3TouchModules(_Model):
    def __init__(self, banks, slave: int):
        super().__init__(banks, slave)
        banks.set_holding(slave, V3_ENABLE, [1] * 11 + [0] * 12 + [0])
        self._fill(V3_SUMMARY, 16)
        for _, first, points in V3_MODULES:
            self._fill(first, points)
        banks.write_hooks.append(self._written)

    def _written(self, slave, address, written) -> None:
        if slave != self.slave:
            return
        holding = self.banks.holding[slave]
        for i, v in enumerate(written):
            reg = address + i
            if V3_ENABLE <= reg < V3_ENABLE + 11:
                self.events.append(("on" if v else "off", reg - V3_ENABLE))
            elif reg == V3_CLEAR_ALL and v:
                self.events.append(("clear", "all"))
                self._zero(V3_SUMMARY, 16)
                for _, first, points in V3_MODULES:
                    self._zero(first, points)
                holding[reg] = 0
            elif V3_CLEAR <= reg < V3_CLEAR + 11 and v:
                module = reg - V3_CLEAR
                self.events.append(("clear", module))
                _, first, points = V3_MODULES[module]
                self._zero(first, points)
                holding[reg] = 0
            elif reg == V3_DATA_TYPE:
                self.events.append(("data_type", v))

    def _zero(self, address: int, count: int) -> None:
        bank = self.banks.inputs[self.slave]
        for i in range(count):
            bank[address + i] = 0

    def enabled(self) -> List[int]:
        return self.banks.get_holding(self.slave, V3_ENABLE, 11)

    @staticmethod
    def module(module_id: int) -> List[int]:
        _, first, points = V3_MODULES[module_id]
        return values(first, points)


# The data model of each touch kind, beside its switches (sim.touch_hand); capacitive hands
# keep their data in TouchHand's own registers.
KIND_MODELS = {"capacitive1": (), "capacitive2": (), "pressure": (PressureData,), "force3d": (Force3DData,),
               "array": (ArrayPressureData,)}


def attach_touch(banks, slave: int, profile) -> list:
    """The touch sensor of a sim.hands.HandProfile on a RegisterBanks: its switch registers and
    its data, with the models the tests use. Gives the models (none for a hand without touch)."""
    if profile.touch is None:
        return []
    if profile.touch == "v3":
        return [V3TouchModules(banks, slave)]
    return [TouchHand(banks, slave, profile.touch)] + [model(banks, slave) for model in KIND_MODELS[profile.touch]]
