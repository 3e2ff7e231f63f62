"""Hands that take a firmware update: the generation-1 OTA hand and the generation-2
bootloader, on every link the SDK updates over.

Protocol models (link-free, one per hand):

``OtaModel``
    The OTA side of a generation-1 hand: ``handle(UAppToMtr)`` gives the ``UMtrToApp`` reply
    or None. Enter OTA -> OK_OTA_STARTED; firmware information -> OK_FW_INFO asking for offset
    0; each data chunk -> OK_FW_DATA_ACCEPTED asking for the next offset, and OK_FW_UPDATED
    once the whole image arrived and its CRC-32 matches.
``Bootloader``
    The generation-2 bootloader: ``handle(body)`` gives the reply body or None. It accepts any
    upgrade password and records it (``passwords``), stores the image, checks its CRC at
    TransferDone.

Both store what they received (``image``), record every request (``log``) and come back with
``new_version`` after a successful update (``updated``). Misbehaviour, set as attributes:

=================  =========================================================================
silent             no reply to anything
stall_after        replies to this many requests, then goes silent
start_status       Bootloader: StartUpgrade status (1: wrong password, other: refused)
exit_at            Bootloader: a TransferData at or past this offset gets ExitUpgrade
exit_reason        Bootloader: the reason byte of ExitUpgrade replies (default 4)
done_status        Bootloader: TransferDone status regardless of the CRC
answer_at          Bootloader: (offset, body): a TransferData at or past the offset gets that
                   reply body instead (a reply to another command)
skip_to            Bootloader: the reply to the first TransferData asks for this offset
stray              Bootloader, serial link: a reply body sent ahead of each TransferData reply
trailing           Bootloader, serial link: a reply body sent right behind the TransferDone
                   reply, in the same write
fatal              OtaModel: the firmware information gets FATAL_OTA_DISABLED
ask                OtaModel/Bootloader: (at, to, times): a reply to a chunk at or past offset
                   `at` asks for offset `to` (`at` again, or an earlier one) instead of the
                   next, the first `times` times (None: every time); an OtaModel reply that
                   does so carries ERR_FW_DATA_OFFSET
late               OtaModel/Bootloader: (offsets, seconds): the reply to the first arrival of a
                   chunk at one of the offsets leaves that many seconds late; the hand answers
                   whatever arrives meanwhile at once (a copy of that chunk included)
double             OtaModel/Bootloader: every reply goes out twice, back to back (True), or only
                   the replies that `ask` changes ("asked"); on a serial link both copies go in
                   one write, as a repeater delivers them; on CAN the frame is received twice
held               OtaModel/Bootloader: (offsets, n): the reply to the first arrival of a chunk at
                   one of the offsets is held back until the n-th request that reaches the hand
                   after it, and goes out right ahead of that request's reply (or alone, when it
                   gets none): late by events rather than by time
echo               Bootloader, CAN: (offsets, body): the first arrival of a chunk at one of the
                   offsets also brings that reply body (a reply to another command, come again),
                   in the time a reply takes and ahead of the chunk's own reply
=================  =========================================================================

Links:

``SerialUpdateHand``
    A Modbus RTU hand on a pty (``sim.modbus_hand.ModbusRtuSim``) that enters its update mode
    when 1 is written to its OTA register (900, or 100 / 40174 of a generation-3 hand) and from
    then on speaks the model's protocol on the same port: "ZuLM" frames (``OtaModel``) or the
    bootloader's A5 frames (``Bootloader``). After a successful update it is a Modbus hand
    again, with the new firmware version in its registers.
``OtaProtobufHand``
    A ``sim.protobuf_hand.ProtobufHandSim`` that also takes OTA requests addressed to the
    motor board and answers them from an ``OtaModel``.
``BootloaderCanBus``
    The transport callbacks (``tx`` / ``rx``, or behind ``sim.zqwl_adapter.ZqwlAdapterSim``) of
    a hand on classic CAN or CAN FD: the EnterOta parameter write (CAN) or register write (CAN
    FD) puts it into the bootloader, whose command bodies then travel bare. Outside it the hand
    reports its firmware version (multi-frame read on CAN, input registers on CAN FD): the new
    one after a successful update.
"""

from __future__ import annotations

import threading
import time
from typing import List, Optional, Tuple

from sim.can_hand import CanFdBank, CanHand, canfd_padded
from sim.hands import CAN_MULTI_FIRMWARE_VERSION, FW_VERSION, text_registers
from sim.modbus_hand import ModbusRtuSim
from sim.protobuf_hand import MTR, ProtobufHandSim, build_frame, frame_crc, frame_length, schema

OTA_REGISTERS = (900, 100, 40174)
CAN_PARAM_ENTER_OTA = 14

# OtaCmd and OtaStatus numbers.
ENTER_OTA, SEND_FW_INFO, SEND_FW_DATA = 1, 2, 3
OK_OTA_STARTED, OK_FW_INFO, OK_FW_DATA_ACCEPTED, OK_FW_UPDATED = 3, 4, 5, 6
ERR_FW_DATA_OFFSET, FATAL_OTA_DISABLED = 10, 13


def crc32_words(data: bytes) -> int:
    """The SDK's image CRC: CRC-32/MPEG-2 over little-endian words, a last partial word
    zero-filled at its high end."""
    return frame_crc(bytes(data) + bytes(-len(data) % 4))


class _Model:
    def __init__(self, new_version):
        self.lock = threading.Lock()
        self.image = bytearray()
        self.size: Optional[int] = None
        self.log: List[object] = []
        self.updated = False
        self.new_version = new_version
        self.silent = False
        self.stall_after: Optional[int] = None
        self.ask: Optional[Tuple[int, int, Optional[int]]] = None
        self.late: Optional[Tuple[Tuple[int, ...], float]] = None
        self.double: object = False
        self.held: Optional[Tuple[Tuple[int, ...], int]] = None
        # Replies held back, each with the requests still to reach the hand before it leaves.
        self._holding: List[list] = []
        self._held_seen: set = set()
        # Of the request handle() took last: the held replies that leave right ahead of its
        # reply, and whether its own reply is held back (the link then gives it to keep()).
        self.ahead: List[object] = []
        self.hold = False
        # How the reply that handle() gave last goes out: (seconds late, copies).
        self.plan: Tuple[float, int] = (0.0, 1)
        self._replies = 0
        self._asked = 0
        self._late_seen: set = set()

    def _store(self, offset: int, data: bytes) -> None:
        if len(self.image) < offset + len(data):
            self.image.extend(bytes(offset + len(data) - len(self.image)))
        self.image[offset : offset + len(data)] = data

    def _asked_instead(self, offset: int) -> Optional[int]:
        """The offset the reply to the chunk at `offset` asks for in place of the next one."""
        if self.ask is None:
            return None
        at, to, times = self.ask
        if offset < at or (times is not None and self._asked >= times):
            return None
        self._asked += 1
        return to

    def _plan_chunk(self, offset: int, asked: bool) -> None:
        """How the reply to the chunk at `offset` goes out (see `late` and `double`)."""
        delay = 0.0
        if self.late is not None and offset in self.late[0] and offset not in self._late_seen:
            self._late_seen.add(offset)
            delay = float(self.late[1])
        copies = 2 if self.double is True or (self.double == "asked" and asked) else 1
        self.plan = (delay, copies)
        if self.held is not None and offset in self.held[0] and offset not in self._held_seen:
            self._held_seen.add(offset)
            self.hold = True

    def keep(self, reply: object) -> None:
        """Holds back `reply`, the link's form of the reply handle() gave last (see `held`)."""
        with self.lock:
            self._holding.append([self.held[1], reply])

    def _tick(self) -> None:
        """A request reached the hand: the held replies due now go ahead of its reply."""
        self.ahead, self.hold = [], False
        if self.held is None:  # cleared: what was held is forgotten, as by a restart
            self._holding = []
        for entry in self._holding:
            entry[0] -= 1
        self.ahead = [reply for left, reply in self._holding if left <= 0]
        self._holding = [entry for entry in self._holding if entry[0] > 0]

    def _answer(self, make_reply):
        """The reply `make_reply()` gives, unless the hand is silent now: then the request is
        not heard at all."""
        self.plan = (0.0, 2 if self.double is True else 1)
        self._tick()
        if self.silent or (self.stall_after is not None and self._replies >= self.stall_after):
            return None
        reply = make_reply()
        if reply is not None:
            self._replies += 1
        return reply


class OtaModel(_Model):
    def __init__(self, new_version: str = "2.0.0"):
        super().__init__(new_version)
        self.pb = schema()
        self.info = None  # (version, size, crc)
        self.fatal = False

    def handle(self, msg):
        req = msg.ota_operation_request
        with self.lock:
            self.log.append(req)
            return self._answer(lambda: self._reply(req))

    def _reply(self, req):
        reply = self.pb.UMtrToApp()
        resp = reply.ota_resp
        resp.cmd_code = req.cmd_code
        if req.cmd_code == ENTER_OTA:
            resp.cmd_status = OK_OTA_STARTED
        elif req.cmd_code == SEND_FW_INFO:
            fw = req.firmware_info
            self.info = (fw.ota_version, fw.image_size, fw.crc32)
            self.size = fw.image_size
            self.image = bytearray()
            self.updated = False
            resp.cmd_status = FATAL_OTA_DISABLED if self.fatal else OK_FW_INFO
            resp.cmd_extra_info.next_offset_expected = 0
        elif req.cmd_code == SEND_FW_DATA:
            data = req.firmware_data
            self._store(data.offset, bytes(data.data))
            instead = self._asked_instead(data.offset)
            self._plan_chunk(data.offset, instead is not None)
            if instead is not None:
                resp.cmd_status = ERR_FW_DATA_OFFSET
                resp.cmd_extra_info.next_offset_expected = instead
                return reply
            nxt = data.offset + len(data.data)
            if nxt >= (self.size or 0) and crc32_words(bytes(self.image[: self.size])) == self.info[2]:
                resp.cmd_status = OK_FW_UPDATED
                self.updated = True
            else:
                resp.cmd_status = OK_FW_DATA_ACCEPTED
                resp.cmd_extra_info.next_offset_expected = nxt
        else:
            return None
        return reply


class Bootloader(_Model):
    def __init__(self, firmware=(1, 4, 0), hardware=(2, 0, 1), new_version: str = "2.0.0"):
        super().__init__(new_version)
        self.firmware = bytes(firmware)
        self.hardware = bytes(hardware)
        self.passwords: List[bytes] = []
        self.chunk_size: Optional[int] = None
        self.crc: Optional[int] = None
        self.start_status = 0
        self.exit_at: Optional[int] = None
        self.exit_reason = 4
        self.done_status: Optional[int] = None
        self.answer_at: Optional[Tuple[int, bytes]] = None
        self.skip_to: Optional[int] = None
        self.stray: Optional[bytes] = None
        self.trailing: Optional[bytes] = None
        self.echo: Optional[Tuple[Tuple[int, ...], bytes]] = None
        # The reply body that goes out ahead of the reply handle() gave last (see `echo`).
        self.echoing: Optional[bytes] = None
        self._skipped = False
        self._echo_seen: set = set()

    def handle(self, body: bytes) -> Optional[bytes]:
        with self.lock:
            self.log.append(bytes(body))
            self.echoing = None
            return self._answer(lambda: self._reply(bytes(body)))

    def _reply(self, body: bytes) -> Optional[bytes]:
        cmd = body[0]
        if cmd == 0xF0:
            return bytes([0xF0]) + self.firmware + self.hardware
        if cmd == 0xF1:
            self.size = int.from_bytes(body[1:4], "big")
            self.passwords.append(body[4:6])
            self.chunk_size = body[6]
            self.image = bytearray()
            self.updated = False
            return bytes([0xF1, self.start_status])
        if cmd == 0xF2:
            offset = int.from_bytes(body[1:4], "big")
            if self.exit_at is not None and offset >= self.exit_at:
                return bytes([0xF4, self.exit_reason])
            if self.answer_at is not None and offset >= self.answer_at[0]:
                return bytes(self.answer_at[1])
            self._store(offset, body[4:])
            instead = self._asked_instead(offset)
            self._plan_chunk(offset, instead is not None)
            if self.echo is not None and offset in self.echo[0] and offset not in self._echo_seen:
                self._echo_seen.add(offset)
                self.echoing = bytes(self.echo[1])
            nxt = offset + len(body) - 4 if instead is None else instead
            if self.skip_to is not None and not self._skipped:
                self._skipped = True
                nxt = self.skip_to
            return bytes([0xF2]) + nxt.to_bytes(3, "big")
        if cmd == 0xF3:
            self.crc = int.from_bytes(body[1:5], "big")
            good = self.size is not None and crc32_words(bytes(self.image[: self.size])) == self.crc
            status = self.done_status if self.done_status is not None else (0 if good else 3)
            self.updated = status == 0
            return bytes([0xF3, status])
        if cmd == 0xF4:
            return bytes([0xF4, self.exit_reason])
        return None


def dfu_frame(slave: int, body: bytes) -> bytes:
    """A bootloader frame of the serial link: A5, slave, length, body, 8-bit sum."""
    frame = bytes([0xA5, slave, len(body)]) + body
    return frame + bytes([sum(frame) & 0xFF])


class SerialUpdateHand(ModbusRtuSim):
    """A Modbus hand that takes an update through `model` (an OtaModel or a Bootloader)."""

    def __init__(self, model, slave: int = 1, version: str = "1.0.0"):
        super().__init__(slaves=(slave,))
        self.model = model
        self.slave = slave
        self.updating = False
        self.frames: List[bytes] = []  # every update frame received, as it came
        self._buf = b""
        self.set_holding(slave, FW_VERSION, text_registers(version))
        self.set_input(slave, FW_VERSION, text_registers(version))
        self.write_hooks.append(self._on_write)

    def _on_write(self, slave: int, address: int, values) -> None:
        if address in OTA_REGISTERS and values and values[0] == 1:
            self.updating = True
            self.model.updated = False
            self._buf = b""

    def _frame_length(self, buf: bytes):
        if self.updating:
            return len(buf) or None
        return ModbusRtuSim._frame_length(buf)

    def _handle(self, frame: bytes) -> None:
        if not self.updating:
            super()._handle(frame)
            return
        self._buf += frame
        if isinstance(self.model, Bootloader):
            self._take_dfu_frames()
        else:
            self._take_ota_frames()

    def _take_dfu_frames(self) -> None:
        buf = self._buf
        while len(buf) >= 4:
            if buf[0] != 0xA5:
                buf = buf[1:]
                continue
            n = buf[2]
            if len(buf) < n + 4:
                break
            frame, buf = buf[: n + 4], buf[n + 4 :]
            if sum(frame[:-1]) & 0xFF != frame[-1]:
                continue
            with self._lock:
                self.frames.append(frame)
            reply = self.model.handle(frame[3:-1])
            ahead = b"".join(self.model.ahead)
            if reply is not None:
                if self.model.stray is not None and frame[3] == 0xF2:
                    self._send(dfu_frame(frame[1], self.model.stray))
                delay, copies = self.model.plan
                out = dfu_frame(frame[1], reply) * copies
                if self.model.trailing is not None and frame[3] == 0xF3:
                    out += dfu_frame(frame[1], self.model.trailing)
                self._reply_after(ahead, out, delay)
            elif ahead:
                self._send(ahead)
            self._finish_if_updated()
        self._buf = buf

    def _take_ota_frames(self) -> None:
        buf = self._buf
        while True:
            at = buf.find(b"ZuLM")
            if at < 0:
                buf = buf[-3:]
                break
            buf = buf[at:]
            if len(buf) < 8 or len(buf) < frame_length(buf):
                break
            n = frame_length(buf)
            frame, buf = buf[:n], buf[n:]
            if frame_crc(frame[:-4]) != int.from_bytes(frame[-4:], "big"):
                continue
            with self._lock:
                self.frames.append(frame)
            pb = self.model.pb
            msg = pb.UAppToMtr.FromString(frame[8 : 8 + int.from_bytes(frame[6:8], "big")])
            ota = msg.HasField("ota_operation_request")
            reply = self.model.handle(msg) if ota else None
            ahead = b"".join(self.model.ahead) if ota else b""
            if reply is not None:
                delay, copies = self.model.plan
                self._reply_after(ahead, build_frame(reply.SerializeToString(), frame[5], MTR) * copies, delay)
            elif ahead:
                self._send(ahead)
            self._finish_if_updated()
        self._buf = buf

    def _reply_after(self, ahead: bytes, out: bytes, delay: float) -> None:
        """Writes the replies held back that go ahead, then `out` unless the model holds it."""
        if self.model.hold:
            self.model.keep(out)
            out = b""
        self._deliver(ahead + out, delay)

    def _deliver(self, data: bytes, delay: float) -> None:
        """Writes `data` now, or `delay` seconds from now while the hand serves on."""
        if delay > 0:
            self._later(delay, self._send, data)
        else:
            self._send(data)

    def _finish_if_updated(self) -> None:
        if self.model.updated:
            self.updating = False
            self._buf = b""
            self.set_input(self.slave, FW_VERSION, text_registers(self.model.new_version))
            self.set_holding(self.slave, FW_VERSION, text_registers(self.model.new_version))


class OtaProtobufHand(ProtobufHandSim):
    """A Protobuf hand whose OTA requests (addressed to the motor board) go to `model`."""

    def __init__(self, model: OtaModel, slave: int = 10):
        super().__init__(slave)
        self.model = model
        self.handlers["ota_operation_request"] = self._ota
        self._plan = (0.0, 1)  # of the reply being answered
        self._ahead, self._hold = b"", False  # held replies due, and whether this one is held

    def _ota(self, msg):
        reply = self.model.handle(msg)
        self._plan = self.model.plan
        self._ahead, self._hold = b"".join(self.model.ahead), self.model.hold
        if self.model.updated:
            self.fw_version = self.model.new_version
        return reply

    def _handle(self, frame: bytes) -> None:
        if frame[4] == MTR:
            frame = frame[:4] + bytes([self._own_address()]) + frame[5:]
        self._plan = (0.0, 1)
        self._ahead, self._hold = b"", False
        super()._handle(frame)
        if self._ahead:  # the request got no reply: the held ones leave alone
            self._write(self._ahead)
            self._ahead = b""

    def _answer(self, request: bytes, reply: bytes, to: int) -> None:
        delay, copies = self._plan
        reply *= copies
        if self._hold:
            self.model.keep(reply)
            reply = b""
        if self._ahead:
            self._write(self._ahead)
            self._ahead = b""
        if not reply:
            return
        if delay > 0:
            self._later(delay, super()._answer, request, reply, to)
        else:
            super()._answer(request, reply, to)


class BootloaderCanBus(CanHand):
    """A hand on classic CAN (`canfd` False) or CAN FD (True) with a `Bootloader`."""

    def __init__(self, model: Bootloader, slave: int = 1, canfd: bool = False, version: str = "1.0.0"):
        super().__init__(slave)
        self.model = model
        self.canfd = canfd
        self.updating = False
        self._plan = (0.0, 1)  # of the reply being served
        self._bank = CanFdBank((slave,))
        self._bank.write_hooks.append(self._on_register_write)
        self._show_version(version)

    def _show_version(self, version: str) -> None:
        self._bank.set_input(self.slave, FW_VERSION, text_registers(version))
        self.multi[CAN_MULTI_FIRMWARE_VERSION] = version.encode()

    def _on_register_write(self, slave: int, address: int, values) -> None:
        if address in OTA_REGISTERS and values and values[0] == 1:
            self.updating = True
            self.model.updated = False

    def _reply_plan(self):
        return self._plan

    def _serve(self, slave, can_id, data, fault):
        self._plan = (0.0, 1)
        if self.canfd:
            if not self.updating:
                return self._bank._serve(slave, can_id, data, fault)
            reply = self.model.handle(data[: can_id & 0xFF])
            return self._planned(None if reply is None else (can_id, canfd_padded(reply)))
        slave_bits, cmd, sub = self.fields(can_id)
        if slave_bits != self.slave & 0xF:
            return None
        if cmd == 0 and sub == 0:
            if not self.updating:
                return None
            reply = self.model.handle(data)
            return self._planned(None if reply is None else (can_id, reply))
        out = super()._serve(slave, can_id, data, fault)
        if self.params.pop(CAN_PARAM_ENTER_OTA, None) == b"\x01":
            self.updating = True
            self.model.updated = False
        return out

    def _planned(self, reply):
        """`reply` as the model plans it: held replies now due go onto the bus first (lock
        held), and a reply held back goes nowhere yet."""
        for frames in self.model.ahead:
            self._replies.extend(frames)
        self._plan = self.model.plan
        if reply is not None and self.model.echoing is not None:
            echo = canfd_padded(self.model.echoing) if self.canfd else self.model.echoing
            self._schedule(time.monotonic() + self.reply_delay, reply[0], echo)
        if reply is not None and self.model.hold:
            self.model.keep([reply] * self._plan[1])
            self._plan = (0.0, 0)
        if self.model.updated:
            self.updating = False
            self._show_version(self.model.new_version)
        return reply
