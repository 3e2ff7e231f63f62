"""The system side of a simulated hand: link settings that take effect at a reboot, after a
silent period; the LED, buzzer and vibration switches and the LED word; the button, the supply
voltage and the force level; the resets; the factory key and serial-number stores and the
backlash values with their self-check. One model per hand, attached through the simulators'
hooks:

    RegisterSystem(banks, slave, ...)    a slave of a ModbusRtuSim or a CanFdBank
    RegisterSystem.on_pty(sim, slave)    the same, listening only at its own rate on the pty
    CanSystem(hand, ...)                 a CanHand (classic CAN)
    ProtobufSystem(sim)                  a ProtobufHandSim

A reboot (register 1009 = 1, or 111 = 1 on a New-map hand; the classic-CAN parameter 7 = 1)
takes the hand off the line for ``reboot_time`` seconds, or until ``complete_reboot()`` with
``hold_reboot=True``; it then answers at the slave id and rate staged in its registers
(1000 and 1001, or 108 and 109) or in its DeviceId parameter. ``rebooted`` is set once it is
back. A Protobuf hand takes a new id at once; its rate is only recorded.
"""

from __future__ import annotations

import fcntl
import os
import re
import struct
import threading
from typing import List, Optional

from sim.can_hand import CMD_PARAM_CONFIG

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _library_reset_word() -> int:
    """The library's RESET_CONFIRM_WORD, from its source, so that both sides share one value."""
    path = os.path.join(ROOT, "src", "halvex", "api", "system_config.hpp")
    with open(path, encoding="utf-8") as f:
        found = re.search(r"RESET_CONFIRM_WORD\s*=\s*(0x[0-9A-Fa-f]+|\d+)\s*;", f.read())
    if not found:
        raise RuntimeError(f"RESET_CONFIRM_WORD not found in {path}")
    return int(found.group(1), 0)


RESET_CONFIRM_WORD = _library_reset_word()

# Holding registers of generation-1/2 hands (and generation-3 hands under the Legacy map).
SKU_TYPE = 901
RESET_GESTURE, RESET_SETTINGS = 902, 903
LED_SWITCH, BUZZER_SWITCH, VIBRATION_SWITCH = 904, 905, 906
FACTORY_KEY, SET_SN = 910, 920
STALL_DURATION, PWM_TABLES, STALL_CURRENT_TABLES = 936, 942, 960
BACKLASH, BACKLASH_SELF_CHECK = 980, 986
SLAVE_ID, BAUDRATE, CANFD_OR_FORCE = 1000, 1001, 1002
REBOOT = 1009
LED_V1, LED_V2 = 1022, 1064
# Input registers.
VOLTAGE, BUTTON = 2024, 2025
SERIAL_NUMBER = 3010
# Holding registers of the New generation-3 map.
V3_RESET_FINGERS, V3_FACTORY_RESET = 102, 103
V3_BUZZER, V3_VIBRATION = 105, 106
V3_SLAVE_ID, V3_RS485, V3_CANFD, V3_REBOOT = 108, 109, 110, 111

# Baudrate codes in order, and the New map's RS-485 rate values.
BAUD_RATES = (115200, 57600, 19200, 460800, 1000000, 2000000, 5000000)
V3_RS485_RATES = {0: 1000000, 1: 2000000, 2: 3000000, 4: 5000000}

DEFAULT_LED_WORD = 0x0202  # Keep, green
TEXT_REGISTERS = 10

# Classic-CAN parameters.
PARAM_DEVICE_ID, PARAM_STORE_AND_REBOOT, PARAM_RESET_SETTINGS = 2, 7, 11
PARAM_SWITCHES = (8, 9, 10)  # LED, buzzer, vibration

_TCGETS2 = 0x802C542A  # _IOR('T', 0x2A, struct termios2)


def line_rate(fd: int) -> int:
    """The output bit rate the tty of `fd` is set to (custom rates included)."""
    data = fcntl.ioctl(fd, _TCGETS2, bytes(44))
    return struct.unpack_from("I", data, 40)[0]


def registers_text(values: List[int]) -> str:
    data = b"".join(v.to_bytes(2, "big") for v in values)
    return data.rstrip(b"\0").decode("utf-8", "replace")


class _Reboots:
    """The reboot cycle every model shares: off the line, then back with the staged settings."""

    def __init__(self, reboot_time: float, hold_reboot: bool):
        self.reboot_time = reboot_time
        self.hold_reboot = hold_reboot
        self.down = False
        self.reboots = 0
        self.rebooted = threading.Event()

    def _start_reboot(self) -> None:
        self.down = True
        self.reboots += 1
        self.rebooted.clear()
        if not self.hold_reboot:
            timer = threading.Timer(self.reboot_time, self.complete_reboot)
            timer.daemon = True
            timer.start()

    def complete_reboot(self) -> None:
        self._come_back()
        self.down = False
        self.rebooted.set()

    def _come_back(self) -> None:
        raise NotImplementedError


class RegisterSystem(_Reboots):
    def __init__(self, banks, slave: int, *, generation: int = 1, new_map: bool = False, rate: int = 115200,
                 reboot_time: float = 0.2, hold_reboot: bool = False, line_rate_of=None):
        super().__init__(reboot_time, hold_reboot)
        self.banks = banks
        self.slave = slave
        self.generation = generation
        self.new_map = new_map
        self.rate = rate
        self._line_rate_of = line_rate_of  # the line's current bit rate, or None: any rate
        self.voltage_mv = 7400
        self.button = 0x0002  # Up
        self.measured_backlash = [15, 20, 25, 30, 35, 40]  # what a self-check finds
        self.factory_key: Optional[str] = None
        self.serial_number: Optional[str] = None
        self.gesture_resets = 0
        self.settings_resets = 0
        self.self_checks: List[int] = []
        self._load_defaults()
        banks.write_hooks.append(self._on_write)
        banks.read_hooks.append(self._on_read)
        banks.gates.append(self._hears)

    @classmethod
    def on_pty(cls, sim, slave: int, **kw) -> "RegisterSystem":
        """A slave of a ModbusRtuSim that hears only requests sent at its own rate."""
        return cls(sim, slave, line_rate_of=lambda: line_rate(sim.slave_fd), **kw)

    # ---- state ------------------------------------------------------------------------------

    def _peripheral_defaults(self) -> dict:
        regs = {LED_SWITCH: 1, BUZZER_SWITCH: 1, VIBRATION_SWITCH: 1}
        if self.generation == 1:
            regs.update({LED_V1: DEFAULT_LED_WORD, CANFD_OR_FORCE: 2})  # force level Normal
        else:
            regs[LED_V2] = DEFAULT_LED_WORD
        if self.new_map:
            regs.update({V3_BUZZER: 1, V3_VIBRATION: 1})
        return regs

    def _load_defaults(self) -> None:
        code = BAUD_RATES.index(self.rate) if self.rate in BAUD_RATES else 0
        regs = {SLAVE_ID: self.slave, BAUDRATE: code, REBOOT: 0, RESET_GESTURE: 0, RESET_SETTINGS: 0,
                BACKLASH_SELF_CHECK: 0}
        regs.update({BACKLASH + i: 0 for i in range(6)})
        regs.update({FACTORY_KEY + i: 0 for i in range(TEXT_REGISTERS)})
        regs.update({SET_SN + i: 0 for i in range(TEXT_REGISTERS)})
        if self.generation == 1:
            # Stall durations, then the PWM and stall-current tables of the three force levels.
            regs.update({STALL_DURATION + i: 500 for i in range(6)})
            regs.update({PWM_TABLES + i: 600 + 100 * (i // 6) for i in range(18)})
            regs.update({STALL_CURRENT_TABLES + i: 300 + 100 * (i // 6) for i in range(18)})
        else:
            regs[CANFD_OR_FORCE] = 7  # 1 Mbit/s
        if self.new_map:
            regs.update({V3_SLAVE_ID: self.slave, V3_RS485: 4, V3_CANFD: 0, V3_REBOOT: 0, V3_RESET_FINGERS: 0,
                         V3_FACTORY_RESET: 0})
        regs.update(self._peripheral_defaults())
        for address, value in regs.items():
            self.banks.set_holding(self.slave, address, [value])
        inputs = {BUTTON: self.button}
        if self.generation == 1:
            inputs[VOLTAGE] = self.voltage_mv
        for address, value in inputs.items():
            self.banks.set_input(self.slave, address, [value])

    def holding(self, address: int, count: int = 1) -> List[int]:
        return self.banks.get_holding(self.slave, address, count)

    # ---- hooks (the banks' lock held) --------------------------------------------------------

    def _hears(self, slave: int) -> bool:
        if slave != self.slave:
            return True
        if self.down:
            return False
        return self._line_rate_of is None or self._line_rate_of() == self.rate

    def _on_read(self, slave: int, function: int, address: int, count: int) -> None:
        if slave != self.slave or function != 0x04:
            return
        inputs = self.banks.inputs[slave]
        inputs[BUTTON] = self.button & 0xFFFF
        if self.generation == 1:
            inputs[VOLTAGE] = self.voltage_mv & 0xFFFF

    def _on_write(self, slave: int, address: int, values: List[int]) -> None:
        if slave != self.slave:
            return
        written = {address + i: v for i, v in enumerate(values)}
        regs = self.banks.holding[slave]
        if written.get(V3_REBOOT if self.new_map else REBOOT) == 1:
            self._start_reboot()
        if written.get(RESET_GESTURE) == RESET_CONFIRM_WORD or (self.new_map and written.get(V3_RESET_FINGERS) == 1):
            self.gesture_resets += 1
        if written.get(RESET_SETTINGS) == RESET_CONFIRM_WORD or (self.new_map and written.get(V3_FACTORY_RESET) == 1):
            self.settings_resets += 1
            regs.update(self._peripheral_defaults())
        # Reset commands are taken, not kept.
        for reg in (RESET_GESTURE, RESET_SETTINGS) + ((V3_RESET_FINGERS, V3_FACTORY_RESET) if self.new_map else ()):
            if reg in written:
                regs[reg] = 0
        if any(FACTORY_KEY <= a < FACTORY_KEY + TEXT_REGISTERS for a in written):
            self.factory_key = registers_text([regs.get(FACTORY_KEY + i, 0) for i in range(TEXT_REGISTERS)])
        if any(SET_SN <= a < SET_SN + TEXT_REGISTERS for a in written):
            sn = [regs.get(SET_SN + i, 0) for i in range(TEXT_REGISTERS)]
            self.serial_number = registers_text(sn)
            for i, v in enumerate(sn):
                self.banks.inputs[slave][SERIAL_NUMBER + i] = v
        finger = written.get(BACKLASH_SELF_CHECK)
        if finger is not None and 0 <= finger < 6:
            self.self_checks.append(finger)
            regs[BACKLASH + finger] = self.measured_backlash[finger]

    # ---- reboot ------------------------------------------------------------------------------

    def _come_back(self) -> None:
        with self.banks._lock:
            regs = self.banks.holding[self.slave]
            regs[V3_REBOOT if self.new_map else REBOOT] = 0
            if self.new_map:
                new_id = regs.get(V3_SLAVE_ID, self.slave)
                self.rate = V3_RS485_RATES.get(regs.get(V3_RS485, 4), self.rate)
            else:
                new_id = regs.get(SLAVE_ID, self.slave) & 0xFF
                code = regs.get(BAUDRATE, 0) & 0xFF
                self.rate = BAUD_RATES[code] if code < len(BAUD_RATES) else BAUD_RATES[0]
            if 1 <= new_id <= 247 and new_id != self.slave:
                self._move(self.slave, new_id)

    def _move(self, old: int, new: int) -> None:
        banks = self.banks
        for table in (banks.holding, banks.inputs, banks.strict):
            table[new] = table.pop(old)
        banks.slaves = tuple(new if s == old else s for s in banks.slaves)
        self.slave = new


class CanSystem(_Reboots):
    """A CanHand's switches, settings reset and reboot; its DeviceId parameter is the id it
    answers at after a reboot."""

    def __init__(self, hand, *, reboot_time: float = 0.2, hold_reboot: bool = False):
        super().__init__(reboot_time, hold_reboot)
        self.hand = hand
        self.settings_resets = 0
        hand.params.setdefault(PARAM_DEVICE_ID, bytes([hand.slave]))
        for param in PARAM_SWITCHES:
            hand.params.setdefault(param, b"\x01")
        self._previous = hand.handlers.get(CMD_PARAM_CONFIG)
        hand.handlers[CMD_PARAM_CONFIG] = self._param_config
        hand.gates.append(lambda slave: not self.down)

    def _param_config(self, can_id: int, data: bytes):
        """A parameter write (the hand's lock held)."""
        if data[:2] == bytes([PARAM_STORE_AND_REBOOT, 1]):
            self._start_reboot()
            return None  # it restarts without answering
        if data[:2] == bytes([PARAM_RESET_SETTINGS, 1]):
            self.settings_resets += 1
            for param in PARAM_SWITCHES:
                self.hand.params[param] = b"\x01"
            return (can_id, bytes([data[0], 1]))
        if self._previous:
            return self._previous(can_id, data)
        self.hand.params[data[0]] = data[1:]
        return (can_id, bytes([data[0], 1]))

    def _come_back(self) -> None:
        with self.hand._lock:
            staged = self.hand.params.get(PARAM_DEVICE_ID, b"")
            if staged:
                self.hand.slave = staged[0]


class ProtobufSystem:
    """A ProtobufHandSim's LED command, button, voltage, total current limit, force level and
    serial settings (a new id is taken at once)."""

    def __init__(self, sim):
        self.sim = sim
        self.led: Optional[tuple] = None  # (mode, colour) of the last LED command
        self.press_status = 2
        self.timestamp = 0
        self.max_current_ma = 1500
        self.force_level: Optional[int] = 2  # None: the hand information has no force block
        self.factory_requests: List[object] = []
        sim.handlers.update({
            "led_cmd": self._led_cmd,
            "button_req": self._button,
            "bat_volt_req": self._voltage,
            "still_current_limit_req": self._current_limit,
            "still_current_limit": self._set_current_limit,
            "hand_info_req": self._hand_info,
            "factory_req": self._factory,
            "rs485_cfg": self._rs485_cfg,
        })

    def _led_cmd(self, msg):
        self.led = (msg.led_cmd.set_mode, msg.led_cmd.set_color)

    def _button(self, msg):
        reply = self.sim.pb.UMtrToMain()
        reply.button_event.SetInParent()
        reply.button_event.press_status = self.press_status
        reply.button_event.timestamp = self.timestamp
        return reply

    def _voltage(self, msg):
        reply = self.sim.pb.UMtrToMain()
        reply.bat_volt_resp.SetInParent()
        reply.bat_volt_resp.bat_volt = self.sim.bat_volt
        return reply

    def _current_limit(self, msg):
        reply = self.sim.pb.UMtrToMain()
        reply.still_current_limit.SetInParent()
        reply.still_current_limit.limit_m_a = self.max_current_ma
        return reply

    def _set_current_limit(self, msg):
        self.max_current_ma = msg.still_current_limit.limit_m_a

    def _hand_info(self, msg):
        sim = self.sim
        reply = sim.pb.UMtrToApp()
        info = reply.hand_info_resp
        info.SetInParent()
        info.board_sn, info.fw_version, info.bat_volt = sim.board_sn, sim.fw_version, sim.bat_volt
        if self.force_level is not None:
            info.force_control_paras.SetInParent()
            info.force_control_paras.force_level = self.force_level
        return reply

    def _factory(self, msg):
        request = msg.factory_req
        self.factory_requests.append(request)
        if request.HasField("set_force_control_paras"):
            self.force_level = request.set_force_control_paras.force_level

    def _rs485_cfg(self, msg):
        sim = self.sim
        sim.rs485_id, sim.rs485_baudrate = msg.rs485_cfg.id, msg.rs485_cfg.baudrate
        if 10 <= sim.rs485_id <= 253:
            sim.slave = sim.rs485_id
