"""Motor settings of a simulated hand on the register road: per-finger limits, protected
currents, the thumb auxiliary lock current, the unit mode, turbo and auto-calibration.

Generation-2 and generation-3 hands keep them at the generation-2 numbers:

    930-935  protected currents, thumb first        936  lock current      937  unit mode
    938/940/942/944  limit writes [finger index, value]: minimum position, maximum position,
             maximum speed, maximum current
    946-969  limit reads, four blocks of six (the same order), thumb first
    1065     turbo switch   1066, 1067  turbo interval, duration   1068  auto-calibration

A generation-1 hand has its turbo registers at 1030-1033 and keeps factory tables (stall
durations, PWM and stall currents, loaded by sim.system) at 936-977, so it gets none of the
rest. ``RegisterSettings(banks, slave, generation=...)`` attaches the model to a slave of a
ModbusRtuSim or a CanFdBank; ``limits(finger)`` gives a finger's four limits.
"""

from __future__ import annotations

from typing import List

FINGERS = 6
PROTECTED_CURRENTS, LOCK_CURRENT, UNIT_MODE = 930, 936, 937
LIMIT_WRITES, LIMIT_READS = 938, 946
LIMIT_KINDS = 4  # min position, max position, max speed, max current
TURBO_V1, TURBO_V2 = 1030, 1065  # switch, interval, duration, auto-calibration

DEFAULT_LIMITS = (0, 1000, 1000, 1000)
DEFAULT_PROTECTED_CURRENT = 500
DEFAULT_LOCK_CURRENT = 300
DEFAULT_TURBO = (0, 1000, 500, 1)  # off, interval, duration, auto-calibration on


class RegisterSettings:
    def __init__(self, banks, slave: int, *, generation: int = 2):
        self.banks, self.slave, self.generation = banks, slave, generation
        regs = {}
        base = TURBO_V1 if generation == 1 else TURBO_V2
        regs.update({base + k: v for k, v in enumerate(DEFAULT_TURBO)})
        if generation != 1:
            regs.update({PROTECTED_CURRENTS + i: DEFAULT_PROTECTED_CURRENT for i in range(FINGERS)})
            regs.update({LOCK_CURRENT: DEFAULT_LOCK_CURRENT, UNIT_MODE: 0})
            regs.update({LIMIT_WRITES + k: 0 for k in range(2 * LIMIT_KINDS)})
            for k, v in enumerate(DEFAULT_LIMITS):
                regs.update({LIMIT_READS + FINGERS * k + i: v for i in range(FINGERS)})
        for address, value in regs.items():
            banks.set_holding(slave, address, [value])
        if generation != 1:
            banks.write_hooks.append(self._on_write)

    def limits(self, finger: int) -> List[int]:
        """Minimum position, maximum position, maximum speed and maximum current of a finger
        (0 thumb ... 5 pinky)."""
        return self.banks.get_holding(self.slave, LIMIT_READS + finger, FINGERS * LIMIT_KINDS)[::FINGERS]

    def _on_write(self, slave: int, address: int, values: List[int]) -> None:
        """A limit write names its finger in the first word of each pair (the banks' lock held)."""
        if slave != self.slave:
            return
        regs = self.banks.holding[slave]
        for k in range(LIMIT_KINDS):
            pair = LIMIT_WRITES + 2 * k
            if address <= pair and pair + 1 < address + len(values):
                finger, value = values[pair - address], values[pair + 1 - address]
                if finger < FINGERS:
                    regs[LIMIT_READS + FINGERS * k + finger] = value
