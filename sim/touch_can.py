"""The touch sensors of a Zelto1AdvancedTouch hand on classic CAN, attached to a
``sim.can_hand.CanHand`` through its ``handlers``.

Touch-data requests (command 13, channel = finger, first byte = data type 1 force, 2
proximity, 3 status) are answered with a train of 8-byte frames: byte 0 the train's frame
total (high nibble) and the frame's sequence number (low nibble, from 1), byte 1 the data
type, bytes 2-7 six payload bytes; the train comes back joined, as a receiver gathers it.
Payloads (little-endian):

- force: (normal, tangential, direction) 16-bit words per measuring point, three points for
  index, middle and ring, two for thumb and pinky;
- proximity: 32-bit self proximity 1, then for index, middle and ring self proximity 2 and
  mutual proximity;
- status: one 16-bit word.

Every field of every finger holds a value of its own (``fields[channel]``).

Touch parameters (command 9, first byte 32 calibration, 33 switch, 34 reset, second byte the
value) are acknowledged and recorded in ``events`` as ``(action, part)``; a switch frame on
channel 6 switches every finger. Parameter read 33 answers 1 when every finger is on, else 0.
Parameter frames of other addresses go to the handler that was there before, or are stored
and acknowledged as the CanHand does. ``mute(channel)`` makes the hand acknowledge touch
parameter frames of that channel without data.

Train faults (``add_train_fault(kind, **params)``) change the next touch-data reply:

============  ==================================================================================
headers       ``headers``: the frames' first bytes replaced, one per frame (a longer list adds
              frames with zero payloads, a shorter one drops the last frames)
drop          frame ``index`` left out
stale         the last frame of an earlier train of ``total`` frames put before the train
foreign       a frame of another train's total put after frame ``index`` (default 0)
cut           the reply without its last ``drop`` bytes (default 3)
silence       no reply at all
============  ==================================================================================
"""

from __future__ import annotations

import collections
import struct
from typing import Deque, Dict, List, Optional, Tuple

CMD_PARAM_CONFIG = 9
CMD_PARAM_READ = 10
CMD_TOUCH_READ = 13
PARAM_CALIBRATION, PARAM_SWITCH, PARAM_RESET = 32, 33, 34
CHANNEL_ALL = 6
CHANNELS = {0: "thumb", 2: "index", 3: "middle", 4: "ring", 5: "pinky"}
THREE_POINTS = (2, 3, 4)

FORCE_FIELDS = ("normal_force{p}", "tangential_force{p}", "tangential_direction{p}")


def finger_fields(channel: int) -> Dict[str, int]:
    """Distinct values for every field that the finger's payloads carry."""
    base = channel * 1000
    points = 3 if channel in THREE_POINTS else 2
    fields = {}
    for p in range(1, points + 1):
        for i, name in enumerate(FORCE_FIELDS):
            fields[name.format(p=p)] = base + 100 * p + i + 1
    fields["self_proximity1"] = 0x01020304 * (channel + 1)
    if channel in THREE_POINTS:
        fields["self_proximity2"] = 0x11223344 + channel
        fields["mutual_proximity"] = 0x55667788 + channel
    fields["status"] = channel + 40
    return fields


def payloads(fields: Dict[str, int], channel: int) -> Dict[int, bytes]:
    points = 3 if channel in THREE_POINTS else 2
    force = b"".join(
        struct.pack("<3H", *(fields[name.format(p=p)] for name in FORCE_FIELDS)) for p in range(1, points + 1)
    )
    prox_names = ["self_proximity1"] + (["self_proximity2", "mutual_proximity"] if channel in THREE_POINTS else [])
    proximity = b"".join(struct.pack("<I", fields[n]) for n in prox_names)
    status = struct.pack("<H", fields["status"])
    return {1: force, 2: proximity, 3: status}


def train(data_type: int, payload: bytes) -> List[bytes]:
    """The frames of one train carrying `payload`, zero-padded to whole frames."""
    parts = [payload[i : i + 6] for i in range(0, len(payload), 6)] or [b""]
    total = len(parts)
    return [bytes([total << 4 | (k + 1), data_type]) + part.ljust(6, b"\0") for k, part in enumerate(parts)]


class CanTouchHand:
    def __init__(self, hand):
        self.hand = hand
        self.fields = {ch: finger_fields(ch) for ch in CHANNELS}
        self.switches = {ch: False for ch in CHANNELS}
        self.events: List[Tuple[str, str]] = []
        self.requests: List[Tuple[int, int]] = []  # (channel, data type) of the touch-data requests
        self.muted: set = set()
        self._faults: Deque[Tuple[str, dict]] = collections.deque()
        self._next_param = hand.handlers.get(CMD_PARAM_CONFIG)
        hand.handlers[CMD_TOUCH_READ] = self._touch_read
        hand.handlers[CMD_PARAM_CONFIG] = self._param_config
        self._publish_switch()

    def add_train_fault(self, kind: str, **params) -> None:
        if kind not in ("headers", "drop", "stale", "foreign", "cut", "silence"):
            raise ValueError(f"unknown train fault {kind!r}")
        self._faults.append((kind, params))

    def mute(self, channel: int) -> None:
        self.muted.add(channel)

    def parts(self, action: str) -> List[str]:
        """The fingers that got `action`, in order."""
        return [part for act, part in self.events if act == action]

    # ---- serving (called by the CanHand with its lock held) ----------------------------------

    def _touch_read(self, can_id: int, data: bytes) -> Optional[Tuple[int, bytes]]:
        channel, data_type = can_id & 0x7, data[0]
        self.requests.append((channel, data_type))
        if channel not in CHANNELS or data_type not in (1, 2, 3):
            return (can_id, b"")
        frames = train(data_type, payloads(self.fields[channel], channel)[data_type])
        fault = self._faults.popleft() if self._faults else None
        if fault is None:
            return (can_id, b"".join(frames))
        kind, p = fault
        if kind == "silence":
            return None
        if kind == "headers":
            headers = list(p["headers"])
            frames = frames[: len(headers)] + [bytes(8)] * (len(headers) - len(frames))
            frames = [bytes([h, data_type]) + f[2:] for h, f in zip(headers, frames)]
        elif kind == "drop":
            del frames[p["index"]]
        elif kind == "stale":
            total = p["total"]
            frames.insert(0, bytes([total << 4 | total, data_type]) + bytes([0xEE] * 6))
        elif kind == "foreign":
            other = ((frames[0][0] >> 4) % 15) + 1
            frames.insert(p.get("index", 0) + 1, bytes([other << 4 | 2, data_type]) + bytes([0xDD] * 6))
        reply = b"".join(frames)
        if kind == "cut":
            reply = reply[: len(reply) - p.get("drop", 3)]
        return (can_id, reply)

    def _param_config(self, can_id: int, data: bytes) -> Optional[Tuple[int, bytes]]:
        address, value, channel = data[0], data[1], can_id & 0x7
        if address not in (PARAM_CALIBRATION, PARAM_SWITCH, PARAM_RESET):
            if self._next_param is not None:
                return self._next_param(can_id, data)
            self.hand.params[address] = data[1:]
            return (can_id, bytes([address, 1]))
        if channel in self.muted:
            return (can_id, b"")
        targets = list(CHANNELS) if channel == CHANNEL_ALL else [channel] if channel in CHANNELS else []
        for ch in targets:
            if address == PARAM_SWITCH:
                self.switches[ch] = bool(value)
                self.events.append(("enable" if value else "disable", CHANNELS[ch]))
            elif value:
                self.events.append(("reset" if address == PARAM_RESET else "calibrate", CHANNELS[ch]))
        self._publish_switch()
        return (can_id, bytes([address, 1]))

    def _publish_switch(self) -> None:
        # What parameter read 33 answers (served by the CanHand from its params).
        self.hand.params[PARAM_SWITCH] = bytes([1 if all(self.switches.values()) else 0])
