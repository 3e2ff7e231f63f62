import asyncio
import os

import pytest

import qv_halvex_sdk.main_mod as m

HW = m.HalvexHardwareType
P = m.HalvexProtocolType


@pytest.fixture
def pty_path():
    master, slave = os.openpty()
    path = os.ttyname(slave)
    yield path
    os.close(master)
    os.close(slave)


def test_modbus_open_and_close_on_a_pty(pty_path, records):
    async def main():
        ctx = await m.modbus_open(pty_path, m.Baudrate.Baud1Mbps)
        assert isinstance(ctx, m.DeviceContext)
        assert ctx.uses_zelto1_motor_api(1)
        assert await m.modbus_close(ctx) == ()
        assert await m.close_device_handler(ctx) == ()

    asyncio.run(main())
    assert ("qv_halvex_sdk.python.py_connection", "INFO", "Modbus device closed") in records


def test_modbus_open_failure_is_logged_and_raised_with_their_texts(records, tmp_path):
    missing = str(tmp_path / "no-such-port")

    async def main():
        with pytest.raises(RuntimeError) as info:
            await m.modbus_open(missing, m.Baudrate.Baud115200)
        return str(info.value)

    text = asyncio.run(main())
    assert text.startswith("Failed to open Modbus context: ")
    logged = [msg for name, lvl, msg in records if lvl == "ERROR" and msg.startswith("Failed to open Modbus: ")]
    assert logged == ["Failed to open Modbus: " + text[len("Failed to open Modbus context: "):]]


def test_modbus_open_refuses_integer_baudrate(pty_path):
    with pytest.raises(TypeError, match="argument 'baudrate': 'int' object cannot be converted to 'Baudrate'"):
        m.modbus_open(pty_path, 4)


def test_protobuf_open_defaults_and_errors(pty_path, records):
    assert m.protobuf_open.__text_signature__ == "(port_name, slave_id=10, baudrate=115200)"
    assert m.protobuf_open.__doc__.startswith("Open a Protobuf protocol connection\n\n")
    with pytest.raises(OverflowError):
        m.protobuf_open(pty_path, 256)

    async def main():
        ctx = await m.protobuf_open(pty_path)
        assert ctx.uses_zelto1_motor_api(10) and not ctx.is_touch_hand(10)
        assert await m.close_device_handler(ctx) == ()  # leaves a Protobuf link open
        assert await ctx.close() == ()

    asyncio.run(main())
    assert ("qv_halvex_sdk.python.py_connection", "INFO",
            f"Protobuf device opened: port={pty_path}, slave_id=10, baudrate=115200") in records
    assert ("qv_halvex_sdk.python.py_connection", "WARNING", "Unknown protocol type: Protobuf, nothing to close") in records


@pytest.mark.parametrize("slave_id", [248, 255])
def test_connection_functions_refuse_a_reserved_slave_id(pty_path, slave_id, records):
    text = f"Slave id {slave_id} is outside the per-slave table (0~247)"

    async def main():
        with pytest.raises(RuntimeError) as opened:
            await m.protobuf_open(pty_path, slave_id=slave_id)
        return str(opened.value)

    assert asyncio.run(main()) == text
    for call in (lambda: m.init_device_handler(P.CanFd, slave_id=slave_id, hw_type=HW.Zelto2Touch),
                 lambda: m.init_device_handler(P.Can, 1, slave_id)):
        with pytest.raises(RuntimeError) as made:
            call()
        assert str(made.value) == text
    assert not [r for r in records if "Failed to open Protobuf" in r[2] or "init_device_handler" in r[2]]


def test_init_device_handler(records):
    ctx = m.init_device_handler(P.Can, slave_id=2, hw_type=HW.Zelto2Touch)
    assert ctx.is_touch_hand(2) and not ctx.is_touch_hand(3)
    assert ("qv_halvex_sdk.python.py_connection", "INFO", "init_device_handler: Set hw_type for slave 2: Zelto2Touch") in records
    records.clear()
    ctx = m.init_device_handler(P.CanFd, 0, 2)  # slave id alone: nothing set, nothing logged
    assert not ctx.is_touch_hand(2)
    assert not [r for r in records if "init_device_handler" in r[2]]
    for refused, word in [(P.Modbus, "Modbus"), (P.Protobuf, "Protobuf")]:
        with pytest.raises(BaseException) as info:
            m.init_device_handler(refused)
        assert not isinstance(info.value, Exception)
        assert f"cannot be used with {word} protocol" in str(info.value)
    with pytest.raises(RuntimeError, match="^Slave id 249 is outside the per-slave table"):
        m.init_device_handler(P.Can, 0, 249, HW.Zelto2Touch)
    with pytest.raises(TypeError, match="argument 'protocol_type'"):
        m.init_device_handler(2)


def test_close_device_handler_on_can_context_closes_the_adapter(records):
    async def main():
        assert await m.close_device_handler(m.init_device_handler(P.Can)) == ()

    asyncio.run(main())
    names = [(lvl, msg) for name, lvl, msg in records if "closed" in msg]
    assert ("INFO", "ZQWL CAN device closed") in names
    assert ("INFO", "ZQWL CAN/CANFD device closed") in names
