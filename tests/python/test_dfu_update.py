"""Firmware updates from `start_dfu` to Completed or Aborted: the generation-1 OTA procedure
over Modbus and over the Protobuf link, and the generation-2 DFU procedure over RS-485 and
over CAN and CAN FD through the transport callbacks, against the simulated hands of
sim/dfu_hand.py."""

import asyncio
import collections
import contextlib
import gc
import logging
import re
import threading
import time
import weakref

import pytest

import qv_halvex_sdk.main_mod as m
from dfu_support import (
    ABORTED,
    COMPLETED,
    OTA_LOGGER,
    STARTED,
    STARTING,
    TRANSFER,
    LogGate,
    Watcher,
    error_of,
    port_free,
    reply_deadline,
    run,
    wait_for,
    zelto1_image,
    zelto2_image,
)
from sim import remote
from sim.dfu_hand import Bootloader, BootloaderCanBus, OtaModel, OtaProtobufHand, SerialUpdateHand, dfu_frame
from sim.remote import Build

HW = m.HalvexHardwareType
B = m.Baudrate
P = m.HalvexProtocolType
ENTER_OTA, SEND_FW_INFO, SEND_FW_DATA = 1, 2, 3


def approx_list(values):
    return pytest.approx(values, rel=1e-6)


def ota_log(model):
    """(cmd_code, offset or None, data length) of each OTA request the hand received."""
    out = []
    for req in model.log:
        if req.cmd_code == SEND_FW_DATA:
            out.append((SEND_FW_DATA, req.firmware_data.offset, len(req.firmware_data.data)))
        else:
            out.append((req.cmd_code, None, 0))
    return out


def open_modbus(hand, hw_type):
    async def go():
        ctx = await m.modbus_open(hand.port, B.Baud115200)
        await ctx.set_hardware_type(hand.slave, hw_type)
        return ctx

    return run(go)


def version_after_update(hand):
    """The firmware version of the hand through a new context, opened as soon as the end was
    reported: by then the update has let the port go."""
    ctx = open_modbus(hand, HW.Zelto1Basic)
    return run(lambda: ctx.get_device_fw_version(hand.slave))


def messages(caplog, logger=OTA_LOGGER):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == logger]


# ---- generation 1 -----------------------------------------------------------------------


class TestZelto1:
    def test_over_modbus_to_completed(self, tmp_path, caplog):
        caplog.set_level(logging.DEBUG, logger="qv_halvex_sdk")
        path, body = zelto1_image(tmp_path, 1180, version=258)
        model = Build(OtaModel, new_version="V9.9.9")
        with remote.spawn(SerialUpdateHand, model) as hand:
            model = hand.model
            ctx = open_modbus(hand, HW.Zelto1Basic)
            w = Watcher(port=hand.port)
            assert run(lambda: ctx.start_dfu(1, path, 0, w.state, w.on_progress)) == ()
            assert w.wait_end() == [STARTING, STARTED, TRANSFER, COMPLETED]
            assert w.port_free_at_end  # whoever is told Completed may open the port at once
            assert w.slaves == {1}
            # Chunks of 500 first, then 499: the hand asks for 0, 500 and 999.
            assert ota_log(model) == [
                (ENTER_OTA, None, 0),
                (SEND_FW_INFO, None, 0),
                (SEND_FW_DATA, 0, 500),
                (SEND_FW_DATA, 500, 499),
                (SEND_FW_DATA, 999, 181),
            ]
            assert model.info == (258, 1180, model.info[2]) and bytes(model.image) == body
            assert w.progress == approx_list([999 / 1180, 1.0]) and w.progress[-1] == 1.0
            # The hand was told by register first, then by message.
            writes = [r for r in hand.requests if r.function == 0x06]
            assert [(r.address, r.count) for r in writes] == [(900, 1)]
            assert ("INFO", "OTA finished") in messages(caplog)

            # The hand is back, with its new firmware; the old context's link is closed.
            assert version_after_update(hand) == "V9.9.9"

    @pytest.mark.parametrize("new_map, register", [(False, 40174), (True, 100)])
    def test_generation3_hand_enters_ota_through_its_own_register(self, tmp_path, new_map, register):
        path, _ = zelto1_image(tmp_path, 600)
        m.set_v3_protocol(new_map)
        try:
            with remote.spawn(SerialUpdateHand, Build(OtaModel)) as hand:
                ctx = open_modbus(hand, HW.Zelto3Pro)
                w = Watcher()
                run(lambda: ctx.start_dfu(1, path, 0, w.state, w.on_progress))
                assert w.wait_end()[-1] == COMPLETED
                assert [r.address for r in hand.requests if r.function == 0x06] == [register]
        finally:
            m.set_v3_protocol(False)

    def test_over_protobuf_to_completed(self, tmp_path, caplog):
        caplog.set_level(logging.DEBUG, logger="qv_halvex_sdk")
        path, body = zelto1_image(tmp_path, 700)
        model = Build(OtaModel, new_version="3.1.4")
        with remote.spawn(OtaProtobufHand, model, slave=10) as hand:
            model = hand.model

            async def go():
                ctx = await m.protobuf_open(hand.port, 10)
                return ctx, await ctx.start_dfu(10, path, 0, w.state, w.on_progress)

            w = Watcher()
            ctx, result = run(go)
            assert result == ()
            assert w.wait_end() == [STARTING, STARTED, TRANSFER, COMPLETED]
            assert bytes(model.image) == body
            kinds = [r.kind for r in hand.requests]
            assert kinds[0] == "hand_info_req"
            # Told to enter OTA twice: before the pause and once the reply tasks run.
            assert [c for c, _, _ in ota_log(model)][:2] == [ENTER_OTA, ENTER_OTA]
            assert ("INFO", f"SN: {hand.board_sn}, fwVersion: 1.4.2") in messages(caplog)
            assert w.progress == approx_list([1.0])

    def test_over_protobuf_the_context_carries_on_after_completed(self, tmp_path):
        path, _ = zelto1_image(tmp_path, 700)
        with remote.spawn(OtaProtobufHand, Build(OtaModel, new_version="3.1.4"), slave=10) as hand:
            ctx = run(lambda: m.protobuf_open(hand.port, 10))
            w = Watcher()
            run(lambda: ctx.start_dfu(10, path, 0, w.state, w.on_progress))
            assert w.wait_end()[-1] == COMPLETED
            # The same context: its connection is back, at its rate.
            info = run(lambda: ctx.get_device_info(10))
            assert (info.serial_number, info.firmware_version) == (hand.board_sn, "3.1.4")

    @staticmethod
    @contextlib.contextmanager
    def stalled_protobuf_update(tmp_path):
        """An update over the Protobuf link whose hand stops answering in the middle of the
        image: once the first chunk has reached the hand, it waits in Transfer for a reply that
        never comes. Gives (hand, model, context, watcher, path, image)."""
        path, body = zelto1_image(tmp_path, 1180)
        model = Build(OtaModel).then(setattr, "stall_after", 3)
        with reply_deadline(60000), remote.spawn(OtaProtobufHand, model, slave=10) as hand:
            ctx = run(lambda: m.protobuf_open(hand.port, 10))
            w = Watcher()
            run(lambda: ctx.start_dfu(10, path, 0, w.state, w.on_progress))
            assert wait_for(
                lambda: w.states[-1:] == [TRANSFER] and SEND_FW_DATA in [c for c, _, _ in ota_log(hand.model)]
            ), w.states
            yield hand, hand.model, ctx, w, path, body

    def test_over_protobuf_reset_then_a_second_update_on_the_same_context(self, tmp_path):
        with self.stalled_protobuf_update(tmp_path) as (hand, model, ctx, w, path, body):
            # While the update holds the port, the context says so at once and sends nothing.
            sent = len(hand.requests)
            assert error_of(lambda: ctx.get_device_info(10)) == (
                "Error getting device info: Protobuf connection is in use by a firmware update")
            assert len(hand.requests) == sent

            assert run(lambda: ctx.reset_dfu_state(10)) == ()
            model.stall_after = None
            w2 = Watcher()
            assert run(lambda: ctx.start_dfu(10, path, 0, w2.state, w2.on_progress)) == ()
            assert w2.wait_end() == [STARTING, STARTED, TRANSFER, COMPLETED]
            assert bytes(model.image) == body
            assert run(lambda: ctx.get_device_info(10)).serial_number == hand.board_sn
            assert w.states == [STARTING, STARTED, TRANSFER]

    def test_over_protobuf_closing_the_context_ends_the_update_and_frees_the_port(self, tmp_path):
        with self.stalled_protobuf_update(tmp_path) as (hand, model, ctx, w, path, body):
            assert run(lambda: ctx.close()) == ()
            sent = len(model.log)
            # The port is free as soon as close has returned.
            ctx2 = run(lambda: m.protobuf_open(hand.port, 10))
            assert run(lambda: ctx2.get_device_info(10)).serial_number == hand.board_sn
            assert w.wait_end() == [STARTING, STARTED, TRANSFER, ABORTED]
            assert len(model.log) == sent  # nothing more from the closed context's update
            assert error_of(lambda: ctx.get_device_info(10)) == (
                "Error getting device info: Protobuf connection is closed")

            model.stall_after = None
            w2 = Watcher()
            assert run(lambda: ctx2.start_dfu(10, path, 0, w2.state, w2.on_progress)) == ()
            assert w2.wait_end() == [STARTING, STARTED, TRANSFER, COMPLETED]
            assert bytes(model.image) == body
            assert w.states == [STARTING, STARTED, TRANSFER, ABORTED]

    def test_over_protobuf_a_cancelled_start_gives_the_port_back(self, tmp_path):
        path, _ = zelto1_image(tmp_path, 700)
        with remote.spawn(OtaProtobufHand, Build(OtaModel), slave=10) as hand:
            ctx = run(lambda: m.protobuf_open(hand.port, 10))
            w = Watcher()

            async def cancelled():
                # The hand is given a minute to enter OTA mode: the call is cancelled long before.
                with pytest.raises(asyncio.TimeoutError):
                    await asyncio.wait_for(ctx.start_dfu(10, path, 60, w.state, w.on_progress), 0.2)

            run(cancelled)
            assert run(lambda: ctx.get_device_info(10)).serial_number == hand.board_sn

    @pytest.mark.parametrize("case", ["missing", "empty path", "bad crc", "too small"])
    def test_bad_image_fails_and_nothing_reaches_the_hand(self, tmp_path, case):
        path, _ = zelto1_image(tmp_path, 600)
        expected = {"missing": "file not exists", "empty path": "file path is empty",
                    "bad crc": "Image CRC-32 mismatch", "too small": "File size is too small"}[case]
        if case == "missing":
            path = str(tmp_path / "nothing.bin")
        elif case == "empty path":
            path = ""
        elif case == "bad crc":
            data = bytearray(open(path, "rb").read())
            data[10] ^= 0xFF
            open(path, "wb").write(bytes(data))
        else:
            open(path, "wb").write(bytes(512))
        with remote.spawn(SerialUpdateHand, Build(OtaModel)) as hand:
            ctx = open_modbus(hand, HW.Zelto1Basic)
            w = Watcher()
            text = error_of(lambda: ctx.start_dfu(1, path, 0, w.state, w.on_progress))
            assert text.startswith("Error starting DFU: ") and expected in text
            assert hand.requests == [] and not hand.updating
            assert w.states == []
            # The context still works: nothing was closed.
            assert run(lambda: ctx.get_device_fw_version(1)) == "1.0.0"

    @pytest.mark.parametrize(
        "fault, sends",
        [("silent", 3), ("stall", None), ("fatal", None)],
    )
    def test_failures_end_in_aborted(self, tmp_path, caplog, fault, sends):
        path, _ = zelto1_image(tmp_path, 600)
        model = Build(OtaModel)
        if fault == "silent":
            model.then(setattr, "silent", True)
        elif fault == "stall":
            model.then(setattr, "stall_after", 3)
        else:
            model.then(setattr, "fatal", True)
        with reply_deadline(200), remote.spawn(SerialUpdateHand, model) as hand:
            model = hand.model
            ctx = open_modbus(hand, HW.Zelto1Basic)
            w = Watcher()
            started = time.monotonic()
            assert run(lambda: ctx.start_dfu(1, path, 0, w.state, w.on_progress)) == ()
            states = w.wait_end()
            assert states[0] == STARTING and states[-1] == ABORTED
            if sends:
                # The entry request went out three times, 200 ms apart, before the update gave up.
                assert time.monotonic() - started >= 0.4
                assert [c for c, _, _ in ota_log(model)] == [ENTER_OTA] * sends
            # A new update may start at once.
            model.silent, model.stall_after, model.fatal = False, None, False
            ctx2 = open_modbus(hand, HW.Zelto1Basic) if not hand.updating else None
            if ctx2 is not None:
                w2 = Watcher()
                run(lambda: ctx2.start_dfu(1, path, 0, w2.state, w2.on_progress))
                assert w2.wait_end()[-1] == COMPLETED


# ---- generation 2 over RS-485 -------------------------------------------------------------


def dfu_bodies(hand):
    """The command bodies the bootloader received, by command byte."""
    return [f[3:-1] for f in hand.frames]


class TestZelto2Serial:
    def test_to_completed(self, tmp_path, caplog):
        caplog.set_level(logging.DEBUG, logger="qv_halvex_sdk")
        path, body = zelto2_image(tmp_path, 130)
        model = Build(Bootloader, new_version="V5.0.0")
        with remote.spawn(SerialUpdateHand, model) as hand:
            model = hand.model
            hand.set_holding(1, 1001, [3])  # 460800
            ctx = open_modbus(hand, HW.Zelto2Basic)
            w = Watcher(port=hand.port)
            assert run(lambda: ctx.start_dfu(1, path, 99, w.state, w.on_progress)) == ()
            assert w.wait_end() == [STARTING, STARTED, TRANSFER, COMPLETED]
            assert w.port_free_at_end  # whoever is told Completed may open the port at once
            bodies = dfu_bodies(hand)
            assert [b[0] for b in bodies] == [0xF0, 0xF1, 0xF2, 0xF2, 0xF2, 0xF3]
            assert [int.from_bytes(b[1:4], "big") for b in bodies if b[0] == 0xF2] == [0, 60, 120]
            assert bodies[1][1:4] == (130).to_bytes(3, "big") and bodies[1][6] == 64
            assert len(model.passwords) == 1 and len(model.passwords[0]) == 2
            assert bytes(model.image) == body and model.updated
            # The first chunk is not reported; the last one is exactly 1.0.
            assert w.progress == approx_list([120 / 130, 1.0]) and w.progress[-1] == 1.0
            log = messages(caplog)
            assert ("INFO", "[1] Device baudrate: Baud460800") in log
            assert ("INFO", f"[1] re-opening serial port: {hand.port} with baudrate: Baud460800") in log
            assert ("INFO", "Device ID: 0x01, Firmware Version: 1.4.0, Hardware Version: 2.0.1") in log
            assert ("INFO", "Device ID: 0x01, Transfer Done, status: 0") in log
            # The password never reaches a log record, in any form.
            start_frame = hand.frames[1]
            shown = ", ".join(f"{b:02X}" for b in start_frame)
            everything = "\n".join(r.getMessage() for r in caplog.records)
            assert shown not in everything and start_frame.hex() not in everything.lower().replace(", ", "")
            assert "<redacted>" in everything

            # The update took the context's connection: the context says so at once.
            sent = len(hand.requests)
            assert error_of(lambda: ctx.get_device_fw_version(1)) == (
                "Error getting device fw version: Modbus RTU context is not initialized")
            assert len(hand.requests) == sent
            assert version_after_update(hand) == "V5.0.0"

    @pytest.mark.parametrize(
        "fault, line",
        [
            ("pwd", ("INFO", "Start Upgrade: pwd error")),
            ("refused", ("INFO", "Start Upgrade: failed, status: 7")),
            ("exit", ("ERROR", "Device ID: 0x01, Exit Upgrade with reason: 9 (InvalidReason)")),
            ("done status", ("INFO", "Device ID: 0x01, Transfer Done, status: 2")),
            ("silent", ("ERROR", "[1] No reply within 200 ms after 3 attempts, aborting the update")),
            ("stall", ("ERROR", "[1] No reply within 200 ms after 3 attempts, aborting the update")),
        ],
    )
    def test_failures_end_in_aborted(self, tmp_path, caplog, fault, line):
        caplog.set_level(logging.DEBUG, logger="qv_halvex_sdk")
        path, _ = zelto2_image(tmp_path, 130)
        model = Build(Bootloader)
        if fault == "pwd":
            model.then(setattr, "start_status", 1)
        elif fault == "refused":
            model.then(setattr, "start_status", 7)
        elif fault == "exit":
            model.then(setattr, "exit_at", 60)
            model.then(setattr, "exit_reason", 9)
        elif fault == "done status":
            model.then(setattr, "done_status", 2)
        elif fault == "silent":
            model.then(setattr, "silent", True)
        else:
            model.then(setattr, "stall_after", 3)
        with reply_deadline(200), remote.spawn(SerialUpdateHand, model) as hand:
            model = hand.model
            ctx = open_modbus(hand, HW.Zelto2Touch)
            w = Watcher()
            assert run(lambda: ctx.start_dfu(1, path, 0, w.state, w.on_progress)) == ()
            states = w.wait_end()
            assert states[0] == STARTING and states[-1] == ABORTED and COMPLETED not in states
            assert line in messages(caplog)
            if fault in ("pwd", "refused"):
                assert [b[0] for b in dfu_bodies(hand)] == [0xF0, 0xF1, 0xF4]
            if fault == "silent":
                assert [b[0] for b in dfu_bodies(hand)] == [0xF0] * 3

    def test_busy_hand_refuses_a_second_update_until_reset(self, tmp_path, caplog):
        caplog.set_level(logging.DEBUG, logger="qv_halvex_sdk")
        path, body = zelto2_image(tmp_path, 130)
        model = Build(Bootloader)
        model.then(setattr, "stall_after", 2)  # the update hangs in Started
        with reply_deadline(60000), remote.spawn(SerialUpdateHand, model) as hand:
            model = hand.model
            ctx = open_modbus(hand, HW.Zelto2Basic)
            w = Watcher()
            run(lambda: ctx.start_dfu(1, path, 0, w.state, w.on_progress))
            deadline = time.monotonic() + 10
            while w.states[-1:] != [STARTED] and time.monotonic() < deadline:
                time.sleep(0.01)
            assert w.states == [STARTING, STARTED]
            # The update holds the port: the same context asks again.
            assert error_of(lambda: ctx.start_dfu(1, path, 0, None, None)) == "Error starting DFU: dfu is not available"
            assert ("WARNING", "[1] start_dfu, while dfu is not available, state: Started") in messages(caplog)

            assert run(lambda: ctx.reset_dfu_state(1)) == ()
            assert ("WARNING", "Resetting DFU state from Started to Idle") in messages(caplog)
            # The stalled update's reader and its connection go: the port opens again, and the
            # new update gets every reply.
            model.stall_after = None
            hand.updating = False
            ctx3 = None
            while ctx3 is None:
                try:
                    ctx3 = open_modbus(hand, HW.Zelto2Basic)
                except RuntimeError:
                    assert time.monotonic() < deadline + 10
                    time.sleep(0.02)
            w3 = Watcher()
            run(lambda: ctx3.start_dfu(1, path, 0, w3.state, w3.on_progress))
            assert w3.wait_end() == [STARTING, STARTED, TRANSFER, COMPLETED]
            assert bytes(model.image) == body
            # The first update's callables heard nothing more.
            assert w.states == [STARTING, STARTED]

    def test_reset_of_a_hand_never_updated(self, tmp_path, caplog):
        caplog.set_level(logging.DEBUG, logger="qv_halvex_sdk")
        with remote.spawn(SerialUpdateHand, Build(Bootloader), slave=9) as hand:
            ctx = open_modbus(hand, HW.Zelto2Basic)
            assert run(lambda: ctx.reset_dfu_state(9)) == ()
            assert ("WARNING", "Resetting DFU state from Idle to Idle") in messages(caplog)

    @pytest.mark.parametrize("size, ok", [(60, False), (61, True)])
    def test_smallest_image(self, tmp_path, size, ok):
        path, body = zelto2_image(tmp_path, size)
        model = Build(Bootloader)
        with remote.spawn(SerialUpdateHand, model) as hand:
            model = hand.model
            ctx = open_modbus(hand, HW.Zelto2Basic)
            w = Watcher()
            if not ok:
                assert error_of(lambda: ctx.start_dfu(1, path, 0, w.state, w.on_progress)) == (
                    "Error starting DFU: File size is too small"
                )
                assert hand.requests == []
                return
            run(lambda: ctx.start_dfu(1, path, 0, w.state, w.on_progress))
            assert w.wait_end()[-1] == COMPLETED and bytes(model.image) == body

    def test_slave_outside_the_table_and_callables_that_are_not_callable(self, tmp_path, caplog):
        path, _ = zelto2_image(tmp_path, 61)
        with remote.spawn(SerialUpdateHand, Build(Bootloader)) as hand:
            ctx = open_modbus(hand, HW.Zelto2Basic)
            assert error_of(lambda: ctx.start_dfu(248, path, 0, None, None)) == (
                "Slave id 248 is outside the per-slave table (0~247)")
            caplog.set_level(logging.DEBUG, logger="qv_halvex_sdk")
            assert run(lambda: ctx.start_dfu(1, path, 0, None, None)) == ()
            deadline = time.monotonic() + 10
            while not hand.model.updated and time.monotonic() < deadline:
                time.sleep(0.01)
            assert hand.model.updated
            failed = [r for r in caplog.records if r.getMessage().startswith("Failed to call Python callback: TypeError")]
            assert failed


# ---- generation 2 over CAN and CAN FD through the callbacks ----------------------------------


def can_context(canfd, slave):
    if canfd:
        return m.init_device_handler(P.CanFd, master_id=1, slave_id=slave, hw_type=HW.Zelto2Basic)
    return m.init_device_handler(P.Can, slave_id=slave, hw_type=HW.Zelto2Basic)


def use_bus(bus):
    m.set_can_tx_callback(bus.tx)
    m.set_can_rx_callback(bus.rx)


class TestZelto2Can:
    @pytest.mark.parametrize(
        "canfd, slave, transfers, progress",
        [
            (False, 3, list(range(0, 61, 4)), [8 / 61] + [(o + 4) / 61 for o in range(8, 60, 4)] + [1.0]),
            (True, 4, [0, 60], [1.0]),
        ],
    )
    def test_to_completed(self, tmp_path, caplog, canfd, slave, transfers, progress):
        caplog.set_level(logging.DEBUG, logger="qv_halvex_sdk")
        path, body = zelto2_image(tmp_path, 61)
        model = Bootloader()
        bus = BootloaderCanBus(model, slave=slave, canfd=canfd)
        use_bus(bus)
        ctx = can_context(canfd, slave)
        w = Watcher()
        # On CAN the call carries the whole exchange.
        assert run(lambda: ctx.start_dfu(slave, path, 0, w.state, w.on_progress)) == ()
        assert model.updated and bytes(model.image) == body
        assert w.wait_end() == [STARTING, STARTED, TRANSFER, COMPLETED]
        commands = [bytes(b) for b in model.log]
        assert [c[0] for c in commands] == [0xF0, 0xF1] + [0xF2] * len(transfers) + [0xF3]
        assert [int.from_bytes(c[1:4], "big") for c in commands if c[0] == 0xF2] == transfers
        assert commands[1][6] == (64 if canfd else 8)
        assert commands[0] == b"\xF0"
        assert w.progress == approx_list(progress) and w.progress[-1] == 1.0
        everything = "\n".join(r.getMessage() for r in caplog.records)
        assert ", ".join(f"{b:02X}" for b in commands[1]) not in everything

    @pytest.mark.parametrize("canfd", [False, True])
    @pytest.mark.parametrize(
        "fault, text",
        [
            ("exit", "Error starting DFU: Device exited the upgrade, reason: 4 (Unknown)"),
            ("done status", "Error starting DFU: Transfer Done with status 5: the device did not accept the image"),
            ("silent", "Error starting DFU: No response from slave"),
        ],
    )
    def test_failures_raise_and_end_in_aborted(self, tmp_path, canfd, fault, text):
        path, _ = zelto2_image(tmp_path, 61)
        model = Bootloader()
        slave = 5 if canfd else 6
        if fault == "exit":
            model.exit_at = 8
        elif fault == "done status":
            model.done_status = 5
        else:
            model.stall_after = 4
        bus = BootloaderCanBus(model, slave=slave, canfd=canfd)
        use_bus(bus)
        ctx = can_context(canfd, slave)
        w = Watcher()
        assert error_of(lambda: ctx.start_dfu(slave, path, 0, w.state, w.on_progress)) == text
        states = w.wait_end()
        assert states[-1] == ABORTED and COMPLETED not in states
        if fault == "silent":
            # The unanswered command went out three times.
            assert len(model.log) == 4 + 3
            assert model.log[-1] == model.log[-2] == model.log[-3]
        # The session is free again.
        model.exit_at = model.done_status = model.stall_after = None
        bus.updating = False
        w2 = Watcher()
        run(lambda: ctx.start_dfu(slave, path, 0, w2.state, w2.on_progress))
        assert w2.wait_end()[-1] == COMPLETED

    def test_classic_can_refuses_slaves_above_15(self, tmp_path):
        path, _ = zelto2_image(tmp_path, 61)
        use_bus(BootloaderCanBus(Bootloader(), slave=1))
        ctx = m.init_device_handler(P.Can, slave_id=16, hw_type=HW.Zelto2Basic)
        assert error_of(lambda: ctx.start_dfu(16, path, 0, None, None)) == "Error starting DFU: Invalid slave ID"


# ---- generation 2: only the answer to the command sent counts ----------------------------------


# (link, slave, image size, chunk) of each road of the generation-2 procedure.
GEN2_LINKS = {"rs485": (1, 130, 60), "can": (7, 61, 4), "canfd": (8, 61, 60)}


def gen2_update_with(tmp_path, caplog, link, deadline_ms=60000, **faults):
    """Runs one generation-2 update over `link` against a bootloader with `faults`: the
    states the state callable saw, the command bodies the bootloader got, the error of
    start_dfu (None when it resolved) and the OTA log. On the serial link a request is sent
    again after `deadline_ms` without progress."""
    caplog.set_level(logging.DEBUG, logger="qv_halvex_sdk")
    slave, size, _ = GEN2_LINKS[link]
    path, _ = zelto2_image(tmp_path, size)
    w = Watcher()
    if link == "rs485":
        model = Build(Bootloader)
        for name, value in faults.items():
            model.then(setattr, name, value)
        with reply_deadline(deadline_ms), remote.spawn(SerialUpdateHand, model, slave=slave) as hand:
            ctx = open_modbus(hand, HW.Zelto2Basic)
            assert run(lambda: ctx.start_dfu(slave, path, 0, w.state, w.on_progress)) == ()
            states = w.wait_end()
            commands = [bytes(b) for b in dfu_bodies(hand)]
        return states, commands, None, messages(caplog)
    model = Bootloader()
    for name, value in faults.items():
        setattr(model, name, value)
    use_bus(BootloaderCanBus(model, slave=slave, canfd=link == "canfd"))
    ctx = can_context(link == "canfd", slave)
    error = error_of(lambda: ctx.start_dfu(slave, path, 0, w.state, w.on_progress))
    return w.wait_end(), [bytes(b) for b in model.log], error, messages(caplog)


@pytest.mark.parametrize("link", ["rs485", "can", "canfd"])
@pytest.mark.parametrize("reply", [bytes([0xF3, 0]), bytes([0xF1, 0])], ids=["transfer done", "start upgrade"])
def test_a_reply_to_another_command_is_no_answer_to_a_chunk(tmp_path, caplog, link, reply):
    """The bootloader answers the second TransferData with a reply to another command: a
    TransferDone-OK (the SDK never sent TransferDone) ends the update as Aborted at once, since
    such a reply ends an update; a StartUpgrade-OK is ignored, and the chunk goes out again until
    the update gives up."""
    slave, size, chunk = GEN2_LINKS[link]
    # Only a chunk that gets no answer goes out again: a short deadline for the ignored reply.
    deadline = 60000 if reply[0] == 0xF3 else 200
    states, commands, error, log = gen2_update_with(tmp_path, caplog, link, deadline, answer_at=(chunk, reply))
    assert states[-1] == ABORTED and COMPLETED not in states
    assert 0xF3 not in [c[0] for c in commands]
    sent = [int.from_bytes(c[1:4], "big") for c in commands if c[0] == 0xF2]
    if reply[0] == 0xF3:
        assert sent == [0, chunk]
        text = "Unexpected TransferDone reply to TransferData"
        assert ("ERROR", f"[{slave}] {text}: the update is aborted") in log
    else:
        assert sent == [0, chunk, chunk, chunk]
        text = "No reply to TransferData after 3 attempts"
        running = f"[{slave}] Ignoring a StartUpgrade reply: the last command sent was TransferData"
        ended = f"[{slave}] Ignoring a StartUpgrade reply: the update has ended"
        assert {m for lvl, m in log if "Ignoring" in m} <= {running, ended}
        if link != "rs485":
            assert [m for lvl, m in log if "Ignoring" in m] == [running] * 3
        else:
            # The reply deadline gives up while the third reply may still be on its way: each
            # reply read is ignored once, at Warn before the end and at Debug after it (the
            # first six-byte frame parsed answered StartUpgrade itself).
            end = log.index(("ERROR", f"[{slave}] No reply within 200 ms after 3 attempts, aborting the update"))
            before = [i for i, (lvl, m) in enumerate(log) if m == running]
            after = [i for i, (lvl, m) in enumerate(log) if m == ended]
            assert all(log[i][0] == "WARNING" and i < end for i in before)
            assert all(log[i][0] == "DEBUG" and i > end for i in after)
            parsed = log.count(("DEBUG", f"[{slave}] Successfully parsed DFU response, consumed 6 bytes"))
            assert len(before) + len(after) == parsed - 1 <= 3
    if link != "rs485":
        assert error == "Error starting DFU: " + text


@pytest.mark.parametrize(
    "link, skip",
    [("rs485", "end"), ("rs485", "gap"), ("can", "end"), ("can", "gap"), ("canfd", "end")],
)
def test_a_request_past_what_was_sent_ends_the_update_without_transfer_done(tmp_path, caplog, link, skip):
    """After the first chunk the bootloader asks for the end of the image, or for an offset
    past a gap: TransferDone never goes out (a bootloader that commits on it would take an
    incomplete image), and the update ends Aborted at once."""
    slave, size, chunk = GEN2_LINKS[link]
    offset = size if skip == "end" else 2 * chunk
    states, commands, error, log = gen2_update_with(tmp_path, caplog, link, skip_to=offset, done_status=0)
    assert states[-1] == ABORTED and COMPLETED not in states
    assert [c[0] for c in commands] == [0xF0, 0xF1, 0xF2]
    text = f"The device asked for offset {offset} when only {chunk} of {size} bytes were sent"
    assert ("ERROR", f"[{slave}] {text}: the update is aborted") in log
    if link != "rs485":
        assert error == "Error starting DFU: " + text


@pytest.mark.parametrize(
    "stray",
    [bytes([0xF0, 9, 9, 9, 9, 9, 9]), bytes([0xF1, 7])],
    ids=["device info", "start refused"],
)
def test_stray_replies_on_the_serial_link_change_nothing(tmp_path, caplog, stray):
    """Ahead of each reply to a chunk comes a reply to another command: it is logged and
    ignored, and the update goes on from the replies that answer its commands."""
    caplog.set_level(logging.DEBUG, logger="qv_halvex_sdk")
    path, body = zelto2_image(tmp_path, 130)
    model = Build(Bootloader).then(setattr, "stray", stray)
    with reply_deadline(60000), remote.spawn(SerialUpdateHand, model) as hand:
        model = hand.model
        ctx = open_modbus(hand, HW.Zelto2Basic)
        w = Watcher()
        run(lambda: ctx.start_dfu(1, path, 0, w.state, w.on_progress))
        assert w.wait_end() == [STARTING, STARTED, TRANSFER, COMPLETED]
        assert bytes(model.image) == body and model.updated
        assert [b[0] for b in dfu_bodies(hand)] == [0xF0, 0xF1, 0xF2, 0xF2, 0xF2, 0xF3]
        name = {0xF0: "RequestDeviceInfo", 0xF1: "StartUpgrade"}[stray[0]]
        line = f"[1] Ignoring a {name} reply: the last command sent was TransferData"
        assert [m for lvl, m in messages(caplog) if "Ignoring" in m] == [line] * 3


# ---- an update that keeps getting replies without progress ends --------------------------------


# (slave, image size, chunk offsets) of each road on which the hand's replies choose the next
# offset.
ASKING_ROADS = {
    "zelto1-modbus": (1, 1180, [0, 500, 999]),
    "zelto1-protobuf": (10, 1180, [0, 500, 999]),
    "rs485": (1, 130, [0, 60, 120]),
    "can": (7, 61, list(range(0, 61, 4))),
    "canfd": (8, 130, [0, 60, 120]),
}


# Of a fault given to road_update, the value that clears it for the second update.
CLEARED = {"ask": None, "late": None, "double": False, "held": None, "echo": None}


def chunk_offsets(road, size):
    """The offsets of the chunks of a `size`-byte image on `road`, as a hand that always asks for
    the next one gets them."""
    if road.startswith("zelto1"):
        return [0] + list(range(500, size, 499))
    return list(range(0, size, 4 if road == "can" else 60))


class RoadUpdate:
    """What one update against a hand with faults left (see road_update)."""

    states = offsets = error = log = port_free_at_end = image_taken = None
    can_sends = can_reads = None  # frames sent and receive calls of the first update (CAN)
    next_states = next_image_taken = None

    def lines(self, level, part):
        return [m for lvl, m in self.log if lvl == level and part in m]


def road_update(tmp_path, caplog, road, size=None, deadline_ms=60000, bus_timing=(0.0, 0.0), **faults):
    """One update over `road` against a hand with `faults` (attributes of its model, see
    sim.dfu_hand); when it ended Aborted, a second one with the faults cleared, the way a program
    starts one then: on the same context (CAN, CAN FD, Protobuf) or on a new one opened on the
    port the first update let go (RS-485, Modbus). On a serial link a request is sent again after
    `deadline_ms` without a reply that moves the update (a minute by default: only the replies
    end the first update); on CAN the bus's (reply_delay, rx_wait) are `bus_timing`."""
    caplog.set_level(logging.DEBUG, logger="qv_halvex_sdk")
    slave, default_size, _ = ASKING_ROADS[road]
    size = size or default_size
    zelto1 = road.startswith("zelto1")
    path, body = (zelto1_image if zelto1 else zelto2_image)(tmp_path, size)
    out = RoadUpdate()

    def update(ctx, w):
        try:
            assert run(lambda: ctx.start_dfu(slave, path, 0, w.state, w.on_progress)) == ()
            return None
        except RuntimeError as e:
            return str(e)

    def sent(model):
        if zelto1:
            return [o for c, o, _ in ota_log(model) if c == SEND_FW_DATA]
        return [int.from_bytes(b[1:4], "big") for b in model.log if b[0] == 0xF2]

    def first(ctx, model, port=None):
        w = Watcher(port=port)
        out.error = update(ctx, w)
        out.states = w.wait_end()
        out.port_free_at_end = w.port_free_at_end
        out.offsets = sent(model)
        out.image_taken = bytes(model.image) == body and model.updated
        out.log = messages(caplog)

    def clear(model):
        for name in faults:
            setattr(model, name, CLEARED[name])

    def second(ctx, model):
        if out.states[-1] != ABORTED:
            return
        w = Watcher()
        assert update(ctx, w) is None
        out.next_states = w.wait_end()
        out.next_image_taken = bytes(model.image) == body and model.updated

    if road in ("can", "canfd"):
        model = Bootloader()
        for name, value in faults.items():
            setattr(model, name, value)
        bus = BootloaderCanBus(model, slave=slave, canfd=road == "canfd")
        bus.reply_delay, bus.rx_wait = bus_timing
        use_bus(bus)
        ctx = can_context(road == "canfd", slave)
        first(ctx, model)
        out.can_sends, out.can_reads = len(bus.frames), len(bus.rx_calls)
        clear(model)
        # A reply may still be on the bus (a second copy, a late one): the next update starts on
        # a quiet one, as after the hand restarted.
        bus.updating = False
        bus.drop_frames()
        second(ctx, model)
        return out
    model = Build(OtaModel if zelto1 else Bootloader)
    for name, value in faults.items():
        model.then(setattr, name, value)
    with reply_deadline(deadline_ms):
        if road == "zelto1-protobuf":
            with remote.spawn(OtaProtobufHand, model, slave=slave) as hand:
                ctx = run(lambda: m.protobuf_open(hand.port, slave))
                first(ctx, hand.model)
                clear(hand.model)
                hand.drop_late()
                second(ctx, hand.model)
            return out
        hw = HW.Zelto1Basic if zelto1 else HW.Zelto2Basic
        with remote.spawn(SerialUpdateHand, model, slave=slave) as hand:
            first(open_modbus(hand, hw), hand.model, port=hand.port)
            clear(hand.model)
            # The next update starts on a hand that restarted: no reply of the first one is left.
            hand.drop_late()
            hand.updating = False
            # The port was let go before the end was reported: it opens at once.
            second(open_modbus(hand, hw), hand.model)
        return out


@pytest.mark.parametrize("road", list(ASKING_ROADS))
class TestRequestsWithoutProgress:
    """The hand keeps answering but its requests do not move the update on: a request for the
    offset reached, or an earlier one, counts like a resend to a silent hand; a request past
    the furthest offset reached is progress and starts the count anew."""

    def test_asking_for_the_same_chunk_for_ever_ends_aborted(self, tmp_path, caplog, road):
        slave, size, chunks = ASKING_ROADS[road]
        at = chunks[1]
        r = road_update(tmp_path, caplog, road, ask=(at, at, None))
        assert r.states[-1] == ABORTED and COMPLETED not in r.states
        # The chunk went out as often as a request to a silent hand: three times in all.
        assert r.offsets == [0, at, at, at]
        assert not r.image_taken
        text = f"The device asked for offset {at} again after 3 attempts without progress past offset {at}"
        assert ("WARNING", f"[{slave}] {text}: the update is aborted") in r.log
        assert [m for lvl, m in r.log if "sending it again" in m] == [
            f"[{slave}] The device asked for offset {at} again: sending it again ({n}/3)" for n in (2, 3)]
        assert r.error == (f"Error starting DFU: {text}" if road in ("can", "canfd") else None)
        if r.port_free_at_end is not None:
            assert r.port_free_at_end
        assert r.next_states == [STARTING, STARTED, TRANSFER, COMPLETED] and r.next_image_taken

    def test_asking_back_and_forth_ends_aborted(self, tmp_path, caplog, road):
        """Every reply to a chunk past the first asks for the start of the image again: going
        forward from there to the furthest offset reached is no progress either."""
        slave, size, chunks = ASKING_ROADS[road]
        r = road_update(tmp_path, caplog, road, ask=(chunks[1], 0, None))
        assert r.states[-1] == ABORTED and COMPLETED not in r.states
        assert not r.image_taken
        # The start went out again twice since the last progress, then the update gave up.
        again = [m for lvl, m in r.log if lvl == "WARNING" and "asked for offset" in m]
        assert again[-3:] == [
            f"[{slave}] The device asked for offset 0 again: sending it again (2/3)",
            f"[{slave}] The device asked for offset 0 again: sending it again (3/3)",
            f"[{slave}] The device asked for offset 0 again after 3 attempts without progress past offset "
            f"{r.offsets[-1]}: the update is aborted",
        ]
        assert r.next_states == [STARTING, STARTED, TRANSFER, COMPLETED] and r.next_image_taken

    @pytest.mark.parametrize("case", ["the same chunk twice more", "the start once more from the end"])
    def test_a_hand_that_asks_again_within_the_attempts_completes(self, tmp_path, caplog, road, case):
        slave, size, chunks = ASKING_ROADS[road]
        if case == "the same chunk twice more":
            ask, again = (chunks[1], chunks[1], 2), [chunks[1]] * 2
        else:
            # The whole image goes out twice; the second time is no progress until its end.
            ask, again = (chunks[-1], 0, 1), None
        r = road_update(tmp_path, caplog, road, ask=ask)
        assert r.states == [STARTING, STARTED, TRANSFER, COMPLETED] and r.error is None
        assert r.image_taken
        if again:
            assert r.offsets == chunks[:2] + again + chunks[2:]
        else:
            assert r.offsets[: len(chunks)] == chunks and r.offsets[len(chunks)] == 0
        assert not [m for lvl, m in r.log if m.endswith(": the update is aborted")]

    @pytest.mark.parametrize("replies", ["twice", "late"])
    @pytest.mark.parametrize("asks", ["the same chunk for ever", "back and forth"])
    def test_however_its_replies_come_it_ends_aborted(self, tmp_path, caplog, road, asks, replies):
        """A hand that never moves the update on ends it as before when its replies come twice
        or after a resend: neither hides one of its requests, nor makes one of them count twice."""
        slave, size, chunks = ASKING_ROADS[road]
        at = chunks[1]
        ask = (at, at, None) if asks == "the same chunk for ever" else (at, 0, None)
        how = dict(double=True) if replies == "twice" else late_replies(road, [at])
        r = road_update(tmp_path, caplog, road, ask=ask, **how)
        assert r.states[-1] == ABORTED and COMPLETED not in r.states
        assert not r.image_taken
        furthest = max(r.offsets)
        again = r.lines("WARNING", "asked for offset")
        if replies == "twice":
            assert again[-3:] == [
                f"[{slave}] The device asked for offset {ask[1]} again: sending it again (2/3)",
                f"[{slave}] The device asked for offset {ask[1]} again: sending it again (3/3)",
                f"[{slave}] The device asked for offset {ask[1]} again after 3 attempts without progress past "
                f"offset {furthest}: the update is aborted",
            ]
        else:
            # The late answer is one more request of the hand's, counted whenever it comes: the
            # update ends at the third request without progress, whichever offset that asks for.
            assert [m.rsplit(" ", 1)[-1] for m in again[-3:-1]] == ["(2/3)", "(3/3)"]
            assert re.fullmatch(
                rf"\[{slave}\] The device asked for offset \d+ again after 3 attempts without progress past "
                rf"offset {furthest}: the update is aborted", again[-1]), again
        if asks == "the same chunk for ever":
            # As often as to a silent hand, and the late one at most once more for the resend
            # after its missed deadline. On CAN, where the hand's next answer follows at once,
            # it may come before the late one and be taken for that twin: the line read on is
            # silent, and the chunk goes out once more.
            assert r.offsets[:1] == [0] and set(r.offsets[1:]) == {at}
            late_more = 2 if road in ("can", "canfd") else 1
            assert len(r.offsets) - 1 in ((3,) if replies == "twice" else range(3, 4 + late_more))
        assert r.next_states == [STARTING, STARTED, TRANSFER, COMPLETED] and r.next_image_taken


# ---- replies that come late or twice -------------------------------------------------------


def late_replies(road, offsets):
    """road_update arguments for a hand that answers the first arrival of the chunks at
    `offsets` only after the SDK sent them again: 1 s late against a reply deadline of 400 ms on
    a serial link; on CAN, where the deadline is the receiver's wait (0.1 s here, every reply
    taking 10 ms), 0.5 s late, past the wait for a late reply before the resend too."""
    if road in ("can", "canfd"):
        return dict(bus_timing=(0.01, 0.1), late=(tuple(offsets), 0.5))
    return dict(deadline_ms=400, late=(tuple(offsets), 1.0))


# (image size, the chunks answered late the first time) of each road: on a serial link, late
# answers go on coming while the update runs.
LATE_ROADS = {
    "rs485": (600, (60, 120, 180, 240, 300, 360)),
    "zelto1-modbus": (4000, (500, 999, 1498, 1997, 2496, 2995)),
    "zelto1-protobuf": (4000, (500, 999, 1498, 1997, 2496, 2995)),
    "can": (200, (4, 8, 12)),
    "canfd": (1500, (60, 120, 180)),
}


@pytest.mark.parametrize("road", list(LATE_ROADS))
def test_answers_that_come_after_a_resend_move_the_update_on_once(tmp_path, caplog, road):
    """The hand only ever asks for the next offset, but answers the first arrival of some
    chunks after the reply deadline: the chunk goes out again and the hand answers both copies.
    The first answer moves the update on; the other is explained by the resend and sends
    nothing."""
    size, late = LATE_ROADS[road]
    r = road_update(tmp_path, caplog, road, size, **late_replies(road, late))
    chunks = chunk_offsets(road, size)
    assert r.states == [STARTING, STARTED, TRANSFER, COMPLETED] and r.error is None, r.offsets
    assert r.image_taken
    # Each chunk went out for the hand's request, and once more for each resend after a missed
    # deadline (a late one's, at least); never for an answer that a resend explains.
    counts = collections.Counter(r.offsets)
    assert r.offsets == sorted(r.offsets) and set(counts) == set(chunks), r.offsets
    assert len(r.offsets) - len(chunks) <= len(r.lines("WARNING", "sending the last")), r.offsets
    assert [o for o in late if counts[o] > 1], r.offsets
    assert not r.lines("WARNING", "asked for offset")
    # The late answers said why they were passed over (on CAN one may also be read and dropped
    # before a resend, as any late reply is).
    ignored = r.lines("DEBUG", "Ignoring a request for offset")
    assert all("it answers another copy of the chunk at offset" in m for m in ignored), ignored
    assert ignored or road in ("can", "canfd")


@pytest.mark.parametrize("road", list(ASKING_ROADS))
@pytest.mark.parametrize("case", ["every reply twice, a chunk asked for twice more", "the request to start over twice"])
def test_replies_that_come_twice_are_answered_once(tmp_path, caplog, road, case):
    """Every reply reaches the SDK twice, back to back (or only the reply that asks to start
    over, its second copy waiting while the SDK pauses before chunk 0 on generation 1): the
    second copy answers no request and sends nothing, and the hand's own requests again count
    as before."""
    slave, size, chunks = ASKING_ROADS[road]
    at = chunks[1]
    if case.startswith("every reply"):
        r = road_update(tmp_path, caplog, road, double=True, ask=(at, at, 2))
        expected = chunks[:2] + [at, at] + chunks[2:]
        again = [f"[{slave}] The device asked for offset {at} again: sending it again ({n}/3)" for n in (2, 3)]
    else:
        r = road_update(tmp_path, caplog, road, double="asked", ask=(at, 0, 1))
        # Generation 1 sends at most 499 bytes after the first chunk.
        restart = [0] + list(range(499, size, 499)) if road.startswith("zelto1") else chunks
        expected = chunks[:2] + restart
        again = [f"[{slave}] The device asked for offset 0 again: sending it again (2/3)"]
    assert r.states == [STARTING, STARTED, TRANSFER, COMPLETED] and r.error is None, r.offsets
    assert r.image_taken
    assert r.offsets == expected
    assert r.lines("WARNING", "asked for offset") == again


@pytest.mark.parametrize("road", list(ASKING_ROADS))
def test_a_hand_that_starts_over_while_its_answers_come_late_completes(tmp_path, caplog, road):
    """The hand answers the first copy of chunk 0, and of the chunk after it, only once three
    more requests have reached it, so each goes out again first; it answers both copies of that
    later chunk with a request to start over at 0. The first of these is acted on; the other
    answers a copy of ours whatever it asks for, and sends nothing. The transfer starts over
    once and completes."""
    slave, size, chunks = ASKING_ROADS[road]
    at = chunks[1]
    # The deadline only has to pass for the two first copies: a long one, so that no other
    # request goes out again on a busy machine.
    r = road_update(tmp_path, caplog, road, deadline_ms=1000, held=((0, at), 3), ask=(at, 0, 2))
    assert r.states == [STARTING, STARTED, TRANSFER, COMPLETED] and r.error is None, r.offsets
    assert r.image_taken
    # Generation 1 sends at most 499 bytes after the first chunk.
    restart = [0] + list(range(499, size, 499)) if road.startswith("zelto1") else chunks
    assert r.offsets == [0, 0, at, at] + restart
    assert r.lines("WARNING", "asked for offset") == [
        f"[{slave}] The device asked for offset 0 again: sending it again (2/3)"]
    assert (f"[{slave}] Ignoring a request for offset 0: it answers another copy of the chunk at offset {at}, "
            "which was answered already") in r.lines("DEBUG", "Ignoring")


# ---- the end of an update is final ----------------------------------------------------------


def test_a_reply_that_comes_after_the_reply_deadline_gave_up_changes_nothing(tmp_path, caplog):
    """The SDK's reader is held up with the bootloader's reply to the chunk at 60 in hand
    until the reply watch has given up on that chunk: the reply then comes after the end. The
    update ends Aborted, reported once; no further chunk goes out; the next update is
    accepted."""
    caplog.set_level(logging.DEBUG, logger="qv_halvex_sdk")
    path, body = zelto2_image(tmp_path, 130)
    reply = dfu_frame(1, bytes([0xF2, 0, 0, 120]))
    held = "[1] Received 8 bytes from device: [" + ", ".join(f"{b:02X}" for b in reply) + "]"
    give_up = ("ERROR", "[1] No reply within 200 ms after 3 attempts, aborting the update")
    with reply_deadline(200), remote.spawn(SerialUpdateHand, Build(Bootloader)) as hand, LogGate(OTA_LOGGER, held) as gate:
        model = hand.model
        ctx = open_modbus(hand, HW.Zelto2Basic)
        w = Watcher()
        assert run(lambda: ctx.start_dfu(1, path, 0, w.state, w.on_progress)) == ()
        assert gate.reached.wait(30)
        assert wait_for(lambda: give_up in messages(caplog))
        gate.release()
        assert w.wait_end() == [STARTING, STARTED, TRANSFER, ABORTED]
        assert [int.from_bytes(b[1:4], "big") for b in dfu_bodies(hand) if b[0] == 0xF2] == [0, 60, 60, 60]
        assert ("DEBUG", "[1] Ignoring a TransferData reply: the update has ended") in messages(caplog)

        hand.updating = False
        assert wait_for(lambda: port_free(hand.port))
        ctx2 = open_modbus(hand, HW.Zelto2Basic)
        w2 = Watcher()
        assert run(lambda: ctx2.start_dfu(1, path, 0, w2.state, w2.on_progress)) == ()
        assert w2.wait_end() == [STARTING, STARTED, TRANSFER, COMPLETED]
        assert bytes(model.image) == body
        assert w.states == [STARTING, STARTED, TRANSFER, ABORTED]


def test_an_exit_upgrade_right_behind_transfer_done_leaves_the_update_completed(tmp_path, caplog):
    """The bootloader sends an ExitUpgrade reply in the same write as its TransferDone reply:
    the update has ended Completed when the ExitUpgrade is read, and it stays Completed."""
    caplog.set_level(logging.DEBUG, logger="qv_halvex_sdk")
    path, body = zelto2_image(tmp_path, 130)
    model = Build(Bootloader).then(setattr, "trailing", bytes([0xF4, 4]))
    with reply_deadline(60000), remote.spawn(SerialUpdateHand, model) as hand:
        model = hand.model
        ctx = open_modbus(hand, HW.Zelto2Basic)
        w = Watcher()
        assert run(lambda: ctx.start_dfu(1, path, 0, w.state, w.on_progress)) == ()
        assert w.wait_end() == [STARTING, STARTED, TRANSFER, COMPLETED]
        assert model.updated and bytes(model.image) == body
        assert not [m for lvl, m in messages(caplog) if "Exit Upgrade" in m]


# ---- what start_dfu takes and what it leaves behind -------------------------------------------


class Callables:
    """A program's two callables, bound to an object that holds a large buffer."""

    def __init__(self):
        self.ballast = bytearray(1 << 20)
        self.states = []
        self.ended = threading.Event()

    def state(self, slave, value):
        self.states.append(value)
        if value in (COMPLETED, ABORTED):
            self.ended.set()

    def progress(self, slave, value):
        pass


def released(ref, timeout=30):
    """Whether the object behind `ref` goes once the SDK lets its references go (references
    dropped on runtime threads are given back at the next call into the module)."""
    deadline = time.monotonic() + timeout
    while ref() is not None:
        if time.monotonic() > deadline:
            return False
        m.get_sdk_version()
        gc.collect()
        time.sleep(0.01)
    return True


@pytest.mark.parametrize("outcome", ["completed", "aborted", "no file"])
def test_the_callables_are_released_when_the_update_ends(tmp_path, outcome):
    path, _ = zelto2_image(tmp_path, 130)
    model = Build(Bootloader)
    if outcome == "aborted":
        model.then(setattr, "exit_at", 60)
    if outcome == "no file":
        path = str(tmp_path / "nothing.bin")
    with remote.spawn(SerialUpdateHand, model) as hand:
        ctx = open_modbus(hand, HW.Zelto2Basic)
        c = Callables()
        ref = weakref.ref(c)
        if outcome == "no file":
            assert error_of(lambda: ctx.start_dfu(1, path, 0, c.state, c.progress)) == (
                "Error starting DFU: file not exists")
            assert c.states == []
        else:
            assert run(lambda: ctx.start_dfu(1, path, 0, c.state, c.progress)) == ()
            assert c.ended.wait(30) and c.states[-1] == (COMPLETED if outcome == "completed" else ABORTED)
        del c
        assert released(ref)


def test_the_callables_of_an_update_refused_as_busy_are_released(tmp_path):
    path, _ = zelto1_image(tmp_path, 1180)
    model = Build(OtaModel).then(setattr, "stall_after", 3)  # the first update hangs in Transfer
    with reply_deadline(60000), remote.spawn(OtaProtobufHand, model, slave=10) as hand:
        ctx = run(lambda: m.protobuf_open(hand.port, 10))
        running = Callables()
        assert run(lambda: ctx.start_dfu(10, path, 0, running.state, running.progress)) == ()
        c = Callables()
        ref = weakref.ref(c)
        assert error_of(lambda: ctx.start_dfu(10, path, 0, c.state, c.progress)) == (
            "Error starting DFU: dfu is not available")
        del c
        assert released(ref)
        assert run(lambda: ctx.reset_dfu_state(10)) == ()


@pytest.mark.parametrize("generation", [HW.Zelto1Basic, HW.Zelto2Basic], ids=["zelto1", "zelto2"])
def test_a_path_with_a_nul_is_refused_as_open_refuses_it(tmp_path, generation):
    """The file named by the part before the NUL exists: it must not be flashed."""
    real, _ = (zelto1_image if generation == HW.Zelto1Basic else zelto2_image)(tmp_path, 600, name="fw.bin")
    with pytest.raises(ValueError) as builtin:
        open(real + "\0.x", "rb")
    model = Build(OtaModel if generation == HW.Zelto1Basic else Bootloader)
    with remote.spawn(SerialUpdateHand, model) as hand:
        ctx = open_modbus(hand, generation)
        w = Watcher()
        with pytest.raises(ValueError) as refused:
            run(lambda: ctx.start_dfu(1, real + "\0.x", 0, w.state, w.on_progress))
        assert str(refused.value) == str(builtin.value) == "embedded null byte"
        assert hand.requests == [] and not hand.updating and w.states == []
        # The context is untouched.
        assert run(lambda: ctx.get_device_fw_version(1)) == "1.0.0"


# ---- generation 2 through the simulated ZQWL adapter ------------------------------------------

ZQWL_SCRIPT = """
import asyncio, json, pathlib
import qv_halvex_sdk.main_mod as m
from dfu_support import Watcher, run, zelto2_image
from sim.dfu_hand import Bootloader, BootloaderCanBus
from sim import remote
from sim.zqwl_adapter import ZqwlAdapterSim
P, HW = m.HalvexProtocolType, m.HalvexHardwareType
canfd = {canfd}
path, body = zelto2_image(pathlib.Path({tmp!r}), 61)
bus = remote.Build(BootloaderCanBus, remote.Build(Bootloader), slave=2, canfd=canfd)
with remote.spawn(ZqwlAdapterSim, bus) as sim:
    if canfd:
        m.init_zqwl_canfd(sim.port)
        ctx = m.init_device_handler(P.CanFd, master_id=1, slave_id=2, hw_type=HW.Zelto2Basic)
    else:
        m.init_zqwl_can(sim.port)
        ctx = m.init_device_handler(P.Can, slave_id=2, hw_type=HW.Zelto2Basic)
    w = Watcher()
    result = run(lambda: ctx.start_dfu(2, path, 0, w.state, w.on_progress))
    states = w.wait_end()
    model = sim.hand.model
    start = [bytes(b) for b in remote.copy(model.log) if b[0] == 0xF1][0]
    shown = ", ".join(f"{{b:02X}}" for b in start)
    print(json.dumps({{
        "result": list(result),
        "states": states,
        "image": bytes(remote.copy(model.image)) == body,
        "progress": w.progress[-1],
        "leaked": any(shown in msg for _, _, msg in records),
        "closed": any(msg == "ZQWL CAN device closed" for _, _, msg in records),
    }}))
"""


@pytest.mark.parametrize("canfd", [False, True])
def test_through_the_zqwl_adapter(tmp_path, canfd):
    import json
    import os

    from conftest import run_python

    tests = os.path.dirname(os.path.abspath(__file__))
    r = run_python(
        f"import sys; sys.path.insert(0, {tests!r})\n" + ZQWL_SCRIPT.format(canfd=canfd, tmp=str(tmp_path)),
        record_level="logging.DEBUG",
        timeout=120,
    )
    assert r.returncode == 0, r.stderr[-4000:]
    out = json.loads(r.stdout.strip().splitlines()[-1])
    assert out == {
        "result": [],
        "states": [STARTING, STARTED, TRANSFER, COMPLETED],
        "image": True,
        "progress": 1.0,
        "leaked": False,
        "closed": True,
    }


def test_example_updates_a_simulated_hand(tmp_path):
    import os
    import subprocess
    import sys

    from conftest import BUILD_PYTHON, ROOT
    from sim.hands import PROFILES, load_modbus

    path, body = zelto2_image(tmp_path, 200)
    model = Build(Bootloader, new_version="V2.9.0")
    with remote.spawn(SerialUpdateHand, model) as hand:
        model = hand.model
        load_modbus(hand, 1, PROFILES["zelto2_basic"])
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([BUILD_PYTHON, ROOT]))
        r = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "firmware_update.py"), hand.port, path, "1", "0"],
                           capture_output=True, text=True, env=env, timeout=120)
        assert r.returncode == 0, r.stderr
        lines = r.stdout.splitlines()
        assert lines[0].startswith("updating ")
        assert [line for line in lines if not line.endswith("%")][1:] == [
            "hand 1: Starting", "hand 1: Started", "hand 1: Transfer", "hand 1: Completed"]
        assert "hand 1: 100.0%" in lines
        assert bytes(model.image) == body

@pytest.mark.parametrize("road", ["can", "canfd"])
def test_a_hand_that_asks_for_a_chunk_again_is_answered_without_reading_the_line_again(tmp_path, caplog, road):
    """An answer just like the one before it, which the road tells came after the command that
    it answers, is the hand asking again: it is answered at once, and the line is read for
    nothing but the replies (no look for a copy behind it, which finds nothing after one
    receiver's wait)."""
    slave, size, chunks = ASKING_ROADS[road]
    r = road_update(tmp_path, caplog, road, ask=(chunks[1], chunks[1], 2), bus_timing=(0.001, 0.05))
    assert r.states[-1] == COMPLETED and r.image_taken
    assert r.offsets.count(chunks[1]) == 3
    assert r.can_reads == r.can_sends


@pytest.mark.parametrize("canfd", [False, True], ids=["can", "canfd"])
def test_an_answer_still_owed_when_an_update_ends_answers_no_later_request(tmp_path, canfd):
    """The last chunk goes out again after its receiver's wait; its first copy is answered after
    the update has ended, by a receiver that tells no arrival times. The first request after the
    update reads the line for that answer before it goes out, so no request takes it."""
    road = "canfd" if canfd else "can"
    slave, size, chunks = ASKING_ROADS[road]
    path, body = zelto2_image(tmp_path, size)
    model = Bootloader()
    # Sent at t, the first copy goes unanswered until t + 0.25 s: its read ends at t + 0.1 s,
    # and the wait for its late answer before the copy goes out again at t + 0.2 s.
    model.late = ((chunks[-1],), 0.25)
    bus = BootloaderCanBus(model, slave=slave, canfd=canfd)
    bus.reply_delay, bus.rx_wait, bus.stamps = 0.001, 0.1, False
    use_bus(bus)
    ctx = can_context(canfd, slave)

    async def main():
        w = Watcher()
        await ctx.start_dfu(slave, path, 0, w.state, w.on_progress)
        states = w.wait_end()
        bus.updating = False  # the hand restarts with its new firmware
        got = []
        for _ in range(4):
            try:
                got.append(await ctx.get_device_sn(slave))
            except RuntimeError as e:
                got.append(str(e))
            await asyncio.sleep(0.1)
        return states, got

    states, got = run(main)
    assert states[-1] == COMPLETED and bytes(model.image) == body
    assert all(not sn.startswith("Error") for sn in got), got


# ---- what an update leaves on the line ------------------------------------------------------


# (slave, image size, chunk offsets) of each CAN road below: sizes at which a hand that doubles
# every reply has the twin of the last one still waiting when the update ends.
LEFTOVER_ROADS = {"can": (7, 61, list(range(0, 61, 4))), "canfd": (8, 190, [0, 60, 120, 180])}


def leftover_case(case, chunks):
    """(the faults of the hand, the error of the first update or None when it completes, the
    chunk that goes out twice in it or None)."""
    at, last = chunks[2], chunks[-1]
    if case == "every reply twice":
        return dict(double=True), None, None
    if case == "the same chunk for ever, every reply twice":
        return (dict(double=True, ask=(at, at, None)),
                f"Error starting DFU: The device asked for offset {at} again after 3 attempts without progress past "
                f"offset {at}", None)
    if case == "a resend's first answer after the end, an earlier reply twice":
        # The last chunk's first copy is answered 0.3 s late: past its read and the wait for it
        # before the copy goes out again, and soon after the end.
        return dict(double="asked", ask=(at, at, 1), late=((last,), 0.3)), None, last
    # The StartUpgrade reply comes again while the last chunk is awaited: the chunk goes out
    # again at once, and the first copy's answer comes 80 ms late, soon after the end.
    return dict(echo=((last,), bytes([0xF1, 0])), late=((last,), 0.08)), None, last


# (case, road, what comes next). A twin left on the line misleads only CAN FD requests: classic
# CAN ones read past frames of another identifier. The hands that double every reply are kept
# to a few cases: without arrival times a twin is told only by how fast the receiver hands it
# over, which a loaded host can blur.
LEFTOVERS = [
    ("every reply twice", "canfd", "request"),
    ("the same chunk for ever, every reply twice", "canfd", "update"),
] + [
    (case, road, then)
    for case in ("a resend's first answer after the end, an earlier reply twice",
                 "a resend's first answer after the end, an earlier reply again before it")
    for road in ("can", "canfd")
    for then in ("update", "request")
]


@pytest.mark.parametrize("stamps", [False, True], ids=["no-arrival-times", "arrival-times"])
@pytest.mark.parametrize("case, road, then", LEFTOVERS)
def test_what_an_update_leaves_on_the_line_answers_no_later_request(tmp_path, caplog, case, road, then, stamps):
    """An update ends with a reply still on the line or on its way: the twin of its last reply,
    or the answer to the first copy of a chunk that went out again. Nothing takes it off the
    bus; the hand restarts without the faults. Whichever comes next on the same context, a
    second update or a plain request (the firmware version), and then the other, each reads
    its own replies: the update's commands go out once each, the version is the hand's."""
    caplog.set_level(logging.DEBUG, logger="qv_halvex_sdk")
    slave, size, chunks = LEFTOVER_ROADS[road]
    path, body = zelto2_image(tmp_path, size)
    faults, failure, resent = leftover_case(case, chunks)
    model = Bootloader()
    for name, value in faults.items():
        setattr(model, name, value)
    bus = BootloaderCanBus(model, slave=slave, canfd=road == "canfd")
    # Replies take 10 ms, the receiver waits up to 100 ms: far above what the host adds.
    bus.reply_delay, bus.rx_wait, bus.stamps = 0.01, 0.1, stamps
    use_bus(bus)
    ctx = can_context(road == "canfd", slave)

    def update():
        w = Watcher()
        try:
            run(lambda: ctx.start_dfu(slave, path, 0, w.state, w.on_progress))
            error = None
        except RuntimeError as e:
            error = str(e)
        return error, w.wait_end()

    def fw_version():
        try:
            return run(lambda: ctx.get_device_fw_version(slave))
        except RuntimeError as e:
            return str(e)

    error, states = update()
    assert error == failure
    assert states[-1] == (ABORTED if failure else COMPLETED)
    if resent is not None:
        assert [int.from_bytes(b[1:4], "big") for b in model.log if b[0] == 0xF2].count(resent) == 2
    for name in faults:
        setattr(model, name, CLEARED[name])
    bus.updating = False
    model.new_version = "2.1.0"
    before = "1.0.0" if failure else "2.0.0"
    if then == "request":
        assert fw_version() == before
    sent_before, logged_before = len(model.log), len(messages(caplog))
    assert update() == (None, [STARTING, STARTED, TRANSFER, COMPLETED])
    # No frame was read that is not the reply to the command it answers.
    assert not [m for _, m in messages(caplog)[logged_before:] if m.startswith(f"[{slave}] Ignoring")]
    commands = [bytes(b) for b in model.log[sent_before:]]
    assert [c[0] for c in commands] == [0xF0, 0xF1] + [0xF2] * len(chunks) + [0xF3], commands
    assert [int.from_bytes(c[1:4], "big") for c in commands if c[0] == 0xF2] == chunks
    assert model.updated and bytes(model.image) == body
    assert fw_version() == "2.1.0"
