"""Stored action sequences of a simulated hand.

An ``ActionStore`` keeps 30 slots (1-30) of rows in working memory and in flash; slots 1-6
hold the factory gestures. Rows are lists of register words, 27 a row on a generation-2 hand
and 20 on any other::

    27-word row: index, duration, mode, positions x6, durations x6, speeds x6, currents x6
    20-word row: index, duration, positions x6, speeds x6, currents x6

The hand is driven through three holding registers: the command word at 1098 (command in the
high byte, slot in the low byte), the row count at 1099 and the row window at 1100.

    SetStart (1) ... SetFinish (2)    the rows written to 1100 in between, one request each,
                                      become the slot (the count at 1099 says how many: 0
                                      empties it)
    ReadStart (3) ... ReadFinish (4)  1099 shows the slot's row count; each read of 1100 shows
                                      the next row
    Save (5)                          the slot goes to flash
    Run (6)                           the fingers play the slot's rows (FingerMotion.play)

A reboot (1009 = 1) reloads every slot from flash: what was not saved is lost. On classic CAN
a parameter write of DefaultGesture (22) with the slot runs it.

Attach one store per hand:

    attach_registers(banks, slave, store)   a slave of a ModbusRtuSim or a CanFdBank
    attach_can(hand, store)                 a CanHand
"""

from __future__ import annotations

import copy
from typing import Dict, List, Optional, Sequence, Tuple

from sim.can_hand import CMD_PARAM_CONFIG
from sim.motion import FINGERS, FingerMotion, Step

SLOTS = range(1, 31)
CMD_REGISTER, COUNT_REGISTER, ROW_REGISTER = 1098, 1099, 1100
REBOOT = 1009
SET_START, SET_FINISH, READ_START, READ_FINISH, SAVE, RUN = 1, 2, 3, 4, 5, 6
PARAM_DEFAULT_GESTURE = 22
WIDE, NARROW = 27, 20

# Factory gestures in unified positions, thumb first: (positions, milliseconds) per row.
FACTORY_GESTURES: Dict[int, List[Tuple[Sequence[int], int]]] = {
    1: [((0, 0, 0, 0, 0, 0), 500)],  # open
    2: [((0, 0, 0, 0, 0, 0), 200), ((600, 500, 1000, 1000, 1000, 1000), 800)],  # fist
    3: [((700, 600, 700, 0, 0, 0), 600)],  # pinch with two fingers
    4: [((700, 600, 700, 700, 0, 0), 600)],  # pinch with three fingers
    5: [((800, 0, 600, 600, 600, 600), 600)],  # side pinch
    6: [((600, 500, 0, 1000, 1000, 1000), 600)],  # point
}


def make_row(width: int, index: int, duration: int, positions: Sequence[int], *, mode: int = 0,
             durations: Optional[Sequence[int]] = None, speeds: Sequence[int] = (0,) * FINGERS,
             currents: Sequence[int] = (0,) * FINGERS) -> List[int]:
    """One row of `width` words (speeds and currents may be negative)."""
    words = [index, duration]
    if width == WIDE:
        words += [mode] + list(positions) + list(durations if durations is not None else [duration] * FINGERS)
    elif width == NARROW:
        words += list(positions)
    else:
        raise ValueError(f"row width {width}")
    words += list(speeds) + list(currents)
    return [w & 0xFFFF for w in words]


def row_motion(row: Sequence[int]) -> Tuple[List[int], List[int], int]:
    """(positions, per-finger milliseconds, row milliseconds) of a row, in its own units."""
    duration = row[1]
    if len(row) >= WIDE:
        positions, finger_ms = list(row[3:9]), [d or duration for d in row[9:15]]
    else:
        positions, finger_ms = list(row[2:8]), [duration] * FINGERS
    return positions, finger_ms, duration


class ActionStore:
    def __init__(self, width: int = WIDE, *, motion: Optional[FingerMotion] = None, tenths: bool = False):
        """`tenths`: rows hold positions in tenths of the unified range (generation-1 hands)."""
        self.width = width
        self.motion = motion
        self.tenths = tenths
        self.flash: Dict[int, List[List[int]]] = {slot: [] for slot in SLOTS}
        for slot, rows in FACTORY_GESTURES.items():
            self.flash[slot] = [
                make_row(width, k, ms, [self._device(p) for p in positions]) for k, (positions, ms) in enumerate(rows)
            ]
        self.slots = copy.deepcopy(self.flash)
        self.commands: List[Tuple[int, int]] = []  # (command, slot) as received
        self.runs: List[int] = []
        self.reboots = 0
        self._upload: Optional[Tuple[int, List[List[int]]]] = None  # slot and rows, between SetStart and SetFinish
        self._count = 0
        self._reading: Optional[int] = None  # slot between ReadStart and ReadFinish
        self._cursor = 0

    def _device(self, unified: int) -> int:
        return unified // 10 if self.tenths else unified

    # ---- what the hand is told -----------------------------------------------------------------

    def command(self, word: int) -> None:
        cmd, slot = word >> 8, word & 0xFF
        self.commands.append((cmd, slot))
        if slot not in SLOTS:
            return
        if cmd == SET_START:
            self._upload, self._count = (slot, []), 0
        elif cmd == SET_FINISH and self._upload and self._upload[0] == slot:
            self.slots[slot] = self._upload[1][: self._count]
            self._upload = None
        elif cmd == READ_START:
            self._reading, self._cursor = slot, 0
        elif cmd == READ_FINISH:
            self._reading = None
        elif cmd == SAVE:
            self.flash[slot] = copy.deepcopy(self.slots[slot])
        elif cmd == RUN:
            self.run(slot)

    def set_count(self, count: int) -> None:
        if self._upload:
            self._count = count

    def take_row(self, words: Sequence[int]) -> None:
        if self._upload:
            self._upload[1].append(list(words))

    def read_count(self) -> Optional[int]:
        """The row count 1099 shows during a read-back."""
        return len(self.slots[self._reading]) if self._reading else None

    def next_row(self) -> Optional[List[int]]:
        """The row the window shows to the next read of a read-back (zeros past the end)."""
        if not self._reading:
            return None
        rows = self.slots[self._reading]
        row = rows[self._cursor] if self._cursor < len(rows) else [0] * self.width
        self._cursor += 1
        return row

    def run(self, slot: int) -> None:
        self.runs.append(slot)
        if self.motion is None or slot not in SLOTS:
            return
        steps = []
        for row in self.slots[slot]:
            positions, finger_ms, ms = row_motion(row)
            unified = [p * 10 if self.tenths else p for p in positions]
            steps.append(Step(unified, finger_ms, ms))
        self.motion.play(steps)

    def reboot(self) -> None:
        self.reboots += 1
        self.slots = copy.deepcopy(self.flash)
        self._upload = None
        self._reading = None


# ---- registers -------------------------------------------------------------------------------


class _RegisterAttachment:
    def __init__(self, banks, slave: int, store: ActionStore):
        self.banks, self.slave, self.store = banks, slave, store
        # Strict slaves answer only registers that exist.
        banks.set_holding(slave, CMD_REGISTER, [0, 0] + [0] * store.width)

    def on_write(self, slave: int, address: int, values: List[int]) -> None:
        if slave != self.slave:
            return
        written = {address + i: v for i, v in enumerate(values)}
        store = self.store
        if address == ROW_REGISTER:
            store.take_row(values)
        if COUNT_REGISTER in written:
            store.set_count(written[COUNT_REGISTER])
        if CMD_REGISTER in written:
            store.command(written[CMD_REGISTER])
            count = store.read_count()
            if count is not None:
                self.banks.holding[slave][COUNT_REGISTER] = count
        if written.get(REBOOT) == 1:
            store.reboot()

    def on_read(self, slave: int, function: int, address: int, count: int) -> None:
        if slave != self.slave or function != 0x03 or address != ROW_REGISTER:
            return
        row = self.store.next_row()
        if row is not None:
            bank = self.banks.holding[slave]  # the banks' lock is held
            for k in range(self.store.width):
                bank[ROW_REGISTER + k] = row[k] if k < len(row) else 0


def attach_registers(banks, slave: int, store: ActionStore) -> ActionStore:
    """Gives `slave` of a RegisterBanks (ModbusRtuSim or CanFdBank) the stored sequences."""
    att = _RegisterAttachment(banks, slave, store)
    banks.write_hooks.append(att.on_write)
    banks.read_hooks.append(att.on_read)
    return store


# ---- classic CAN -----------------------------------------------------------------------------


def attach_can(hand, store: ActionStore) -> ActionStore:
    """Gives a CanHand the DefaultGesture parameter, which runs a slot; other parameter writes
    go on to the handler that was there before (or the hand's own store)."""
    previous = hand.handlers.get(CMD_PARAM_CONFIG)

    def param_config(can_id: int, data: bytes):
        if data[0] == PARAM_DEFAULT_GESTURE:
            store.run(data[1])
            return (can_id, bytes([data[0], 1]))
        if previous:
            return previous(can_id, data)
        hand.params[data[0]] = data[1:]
        return (can_id, bytes([data[0], 1]))

    hand.handlers[CMD_PARAM_CONFIG] = param_config
    return store
