"""A closed context: every later operation fails at once with the link's own closed text inside
the operation's usual error, sending and retrying nothing, and closing again is harmless. Run
against simulated Modbus RTU and Protobuf hands on real ptys."""

import logging

import pytest

import qv_halvex_sdk.main_mod as m
from dfu_support import error_of, run, zelto1_image
from sim import remote
from sim.hands import PROFILES, load_modbus
from sim.modbus_hand import ModbusRtuSim
from sim.protobuf_hand import ProtobufHandSim

MODBUS_CLOSED = "Modbus RTU context is not initialized"
PROTOBUF_CLOSED = "Protobuf connection is closed"


async def close_by(how, ctx):
    if how == "modbus_close":
        return await m.modbus_close(ctx)
    if how == "close_device_handler":
        return await m.close_device_handler(ctx)
    return await ctx.close()


# (call, the operation's usual error prefix) of operations of every kind: reads, a write, a
# firmware update, and the link settings and reboot, which announce themselves at Warn when
# they do go out.
OPERATIONS = [
    (lambda ctx, slave, path: ctx.get_device_info(slave), "Error getting device info: "),
    (lambda ctx, slave, path: ctx.get_device_fw_version(slave), "Error getting device fw version: "),
    (lambda ctx, slave, path: ctx.set_finger_positions(slave, [100] * 6), "Error setting finger positions: "),
    (lambda ctx, slave, path: ctx.start_dfu(slave, path, 0, None, None), "Error starting DFU: "),
    (lambda ctx, slave, path: ctx.reboot(slave), "Error rebooting: "),
    (lambda ctx, slave, path: ctx.set_serialport_baudrate(slave, m.Baudrate.Baud460800),
     "Error setting serialport baudrate: "),
    (lambda ctx, slave, path: ctx.set_rs485_baudrate(slave, m.Baudrate.Baud460800),
     "Error setting serialport baudrate: "),
    (lambda ctx, slave, path: ctx.set_slave_id(slave, 12), "Error setting set_slave_id: "),
]
# Register-road operations only: a Protobuf context refuses them whether closed or not.
REGISTER_ONLY = [
    (lambda ctx, slave, path: ctx.set_canfd_baudrate(slave, m.BaudrateCAN.Baud5Mbps), "Error setting canfd baudrate: "),
]


@pytest.fixture
def image(tmp_path):
    """An image either generation takes."""
    return zelto1_image(tmp_path, 600)[0]


@pytest.mark.parametrize("how", ["modbus_close", "close_device_handler", "close"])
def test_closed_modbus_context(caplog, image, how):
    caplog.set_level(logging.DEBUG, logger="qv_halvex_sdk")
    with remote.spawn(remote.Build(ModbusRtuSim, slaves=(1,)).then(load_modbus, 1, PROFILES["zelto2_basic"])) as hand:
        ctx = run(lambda: m.modbus_open(hand.port, m.Baudrate.Baud115200))
        assert run(lambda: ctx.get_device_fw_version(1)) == PROFILES["zelto2_basic"].firmware_version
        assert run(lambda: close_by(how, ctx)) == ()
        hand.clear_requests()
        caplog.clear()
        for call, prefix in OPERATIONS + REGISTER_ONLY:
            assert error_of(lambda: call(ctx, 1, image)) == prefix + MODBUS_CLOSED
        assert list(hand.requests) == []
        assert [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING] == []
        # Closing again changes nothing.
        assert run(lambda: close_by(how, ctx)) == ()
        assert error_of(lambda: ctx.get_device_info(1)) == "Error getting device info: " + MODBUS_CLOSED


@pytest.mark.parametrize("how", ["modbus_close", "close"])
def test_closed_protobuf_context(caplog, image, how):
    with remote.spawn(ProtobufHandSim, 10) as hand:
        ctx = run(lambda: m.protobuf_open(hand.port, 10))
        assert run(lambda: ctx.get_device_info(10)).serial_number == hand.board_sn
        assert run(lambda: close_by(how, ctx)) == ()
        hand.clear()
        caplog.set_level(logging.DEBUG, logger="qv_halvex_sdk")
        for call, prefix in OPERATIONS:
            assert error_of(lambda: call(ctx, 10, image)) == prefix + PROTOBUF_CLOSED
        assert list(hand.requests) == []
        assert [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING] == []
        assert run(lambda: close_by(how, ctx)) == ()
        assert error_of(lambda: ctx.get_device_info(10)) == "Error getting device info: " + PROTOBUF_CLOSED
        # The port is free again: a new context opens it.
        ctx2 = run(lambda: m.protobuf_open(hand.port, 10))
        assert run(lambda: ctx2.get_device_info(10)).serial_number == hand.board_sn


def test_a_closed_modbus_context_calls_no_register_callback(fresh_python):
    # The callback slots are process-wide and never emptied: a process of its own.
    r = fresh_python(
        """
        import asyncio
        import qv_halvex_sdk.main_mod as m
        from sim.modbus_hand import ModbusRtuSim
        calls = []
        m.set_modbus_read_input_callback(lambda *a: calls.append(("read", a)) or [0] * a[2])
        m.set_modbus_write_callback(lambda *a: calls.append(("write", a)) or True)
        async def attempt(call):
            try:
                return await call()
            except RuntimeError as e:
                return str(e)
        async def main():
            with ModbusRtuSim(slaves=(1,)) as sim:
                ctx = await m.modbus_open(sim.port, m.Baudrate.Baud115200)
                await ctx.set_hardware_type(1, m.HalvexHardwareType.Zelto2Basic)
                print(await ctx.get_finger_positions(1))
                print(len(calls) > 0)
                await m.modbus_close(ctx)
                calls.clear()
                print(await attempt(lambda: ctx.get_finger_positions(1)))
                print(await attempt(lambda: ctx.set_finger_positions(1, [100] * 6)))
                print(calls, len(sim.requests))
        asyncio.run(main())
        """,
        timeout=30,
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        str([0] * 6),
        "True",
        "Error getting finger positions: " + MODBUS_CLOSED,
        "Error setting finger positions: " + MODBUS_CLOSED,
        "[] 0",
    ]
