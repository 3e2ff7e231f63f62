"""Touch sensors of simulated hands, one model per sensor kind.

``TouchHand(banks, slave, kind)`` puts the touch registers of one sensor kind into a
``RegisterBanks`` (``ModbusRtuSim`` or ``CanFdBank``) and follows the writes to them through
its write hook, recording what the hand understood in ``events`` as ``(action, part)``:

==============  =====================================================================
kind            registers (holding: switches and triggers; input: data)
==============  =====================================================================
capacitive1     Zelto1Touch / Zelto1AdvancedTouch: switches 4110, reset 4100, calibration
                4105 (thumb ... pinky); status 4000-4067, raw channels 4300-4393
capacitive2     Zelto2Touch: switches 4000, reset 4005, calibration 4010; status
                4200-4229, single fingers 4250-4279, raw channels 4300-4359
pressure        Zelto2TouchPressure: switches 6200, calibration 6310 (thumb ... palm),
                reset 4005 (thumb ... pinky)
force3d         Zelto2TouchForce3D: switches 7001, calibration 7006 (index ... pinky)
array           Zelto2TouchArrayPressure: one switch 8000 for the hand, zeroing 8011
                (thumb ... pinky)
==============  =====================================================================

Actions: ``enable`` / ``disable`` (a switch written 1 / 0), ``reset``, ``calibrate`` and
``zero`` (a trigger written 1; triggers clear themselves). A write into the touch range that
the kind has no register for is recorded as ``("unknown", address)``. Data registers hold
``distinct(address)``, a different value at every address (``fill`` puts them anywhere).
"""

from __future__ import annotations

from typing import Dict, List, Tuple

PARTS = ("thumb", "index", "middle", "ring", "pinky", "palm")
FINGERS = PARTS[:5]

# Holding blocks per kind: (first register, role, first part, count).
BLOCKS = {
    "capacitive1": [(4110, "switch", 0, 5), (4100, "reset", 0, 5), (4105, "calibrate", 0, 5)],
    "capacitive2": [(4000, "switch", 0, 5), (4005, "reset", 0, 5), (4010, "calibrate", 0, 5)],
    "pressure": [(6200, "switch", 0, 6), (4005, "reset", 0, 5), (6310, "calibrate", 0, 6)],
    "force3d": [(7001, "switch", 1, 4), (7006, "calibrate", 1, 4)],
    "array": [(8000, "global", 0, 1), (8011, "zero", 0, 5)],
}
# Input data blocks per kind: (first register, count).
DATA = {
    "capacitive1": [(4000, 68), (4300, 94)],
    "capacitive2": [(4200, 30), (4250, 30), (4300, 60)],
    "pressure": [],
    "force3d": [],
    "array": [],
}
# TouchVendor register 970 of generation-2 hands.
VENDOR = {"capacitive2": 1, "pressure": 2, "array": 3, "force3d": 4}
TOUCH_VENDOR = 970
# Writes here belong to some touch module.
TOUCH_RANGE = range(4000, 8200)


def distinct(address: int) -> int:
    """A 16-bit value of its own for every address (an odd multiplier is a bijection), with
    both bytes busy so that decoders that mask or swap bytes show it."""
    return (address * 0x9E37 + 0x1234) & 0xFFFF


def fill(banks, slave: int, address: int, count: int) -> None:
    banks.set_input(slave, address, [distinct(address + i) for i in range(count)])


class TouchHand:
    def __init__(self, banks, slave: int, kind: str, enabled: bool = False):
        if kind not in BLOCKS:
            raise ValueError(f"unknown touch kind {kind!r}")
        self.banks = banks
        self.slave = slave
        self.kind = kind
        self.events: List[Tuple[str, object]] = []
        self._roles: Dict[int, Tuple[str, str]] = {}
        for first, role, first_part, count in BLOCKS[kind]:
            for i in range(count):
                self._roles[first + i] = (role, PARTS[first_part + i] if role != "global" else "hand")
            banks.set_holding(slave, first, [1 if enabled and role in ("switch", "global") else 0] * count)
        for first, count in DATA[kind]:
            fill(banks, slave, first, count)
        if kind in VENDOR:
            banks.set_holding(slave, TOUCH_VENDOR, [VENDOR[kind]])
        banks.write_hooks.append(self._written)

    def _written(self, slave: int, address: int, values: List[int]) -> None:
        # Runs with the banks' lock held: touch the dicts directly.
        if slave != self.slave:
            return
        for i, value in enumerate(values):
            reg = address + i
            role = self._roles.get(reg)
            if role is None:
                if reg in TOUCH_RANGE:
                    self.events.append(("unknown", reg))
                continue
            kind, part = role
            if kind in ("switch", "global"):
                self.events.append(("enable" if value else "disable", part))
            elif value:
                self.events.append((kind, part))
                self.banks.holding[slave][reg] = 0  # a trigger clears itself

    def parts(self, action: str) -> List[str]:
        """The parts that got `action`, in order."""
        return [part for act, part in self.events if act == action]

    def switched_on(self) -> List[str]:
        """The parts whose switch reads 1 now."""
        on = []
        for reg, (role, part) in sorted(self._roles.items()):
            if role in ("switch", "global") and self.banks.get_holding(self.slave, reg, 1)[0] & 1:
                on.append(part)
        return on
