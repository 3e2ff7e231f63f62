"""Motor status reads through real links: scaling into the unified ranges per road and hand,
the one-request snapshot, raw states, and the failures of short replies."""

import pytest

import qv_halvex_sdk.main_mod as m
from motion_rigs import HW, hand_on, run, use_bus
from sim import remote
from sim.can_hand import CanFdBank, CanHand
from sim.modbus_hand import ModbusRtuSim

S = m.MotorState
# The 24 status input registers: positions, speeds, currents, states.
REGS = [0, 50, 100, 10, 20, 30] + [0xFFF6, 1, 0, 0, 0, 0] + [5, 0xFFFB, 0, 0, 0, 0] + [0, 3, 4, 200, 0x0102, 1]
STATES = [S.Idle, S.Turbo, S.Unknown, S.Unknown, S.Stall, S.Running]


@pytest.mark.parametrize("road, hw, x10", [
    ("rtu", HW.Zelto1Basic, True),
    ("rtu", HW.Zelto2Basic, False),
    ("rtu", HW.Zelto3Pro, False),
    ("canfd", HW.Zelto1Basic, False),
    ("canfd", HW.Zelto2TouchForce3D, False),
])
def test_register_road(road, hw, x10):
    async def main():
        if road == "rtu":
            with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:
                sim.set_input(1, 2000, REGS)
                ctx = await m.modbus_open(sim.port, m.Baudrate.Baud115200)
                return await reads(ctx, hw), [(r.function, r.address, r.count) for r in sim.requests]
        bank = CanFdBank(slaves=(1,))
        bank.set_input(1, 2000, REGS)
        use_bus(bank)
        ctx = m.init_device_handler(m.HalvexProtocolType.CanFd)
        return await reads(ctx, hw), [(4, int.from_bytes(CanFdBank.request(f)[2:4], "big"),
                                       int.from_bytes(CanFdBank.request(f)[4:6], "big")) for f in bank.frames]

    async def reads(ctx, hw):
        await ctx.set_hardware_type(1, hw)
        return (await ctx.get_finger_positions(1), await ctx.get_finger_speeds(1), await ctx.get_finger_currents(1),
                await ctx.get_motor_state(1), await ctx.get_motor_status(1))

    (positions, speeds, currents, state, status), requests = run(main())
    k = 10 if x10 else 1
    assert positions == [k * v for v in (0, 50, 100, 10, 20, 30)]
    assert speeds == [-10 * k, k, 0, 0, 0, 0] and currents == [5 * k, -5 * k, 0, 0, 0, 0]
    # The raw codes, all 16 bits; the snapshot maps the low byte.
    assert state == [0, 3, 4, 200, 258, 1]
    assert (status.positions, status.speeds, status.currents) == (positions, speeds, currents)
    assert status.states == STATES
    assert requests == [(4, 2000, 6), (4, 2006, 6), (4, 2012, 6), (4, 2018, 6), (4, 2000, 24)]


def test_products_wrap_in_16_bits():
    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:
            sim.set_input(1, 2000, [7000, 0, 0, 0, 0, 0, 4000, 0, 0, 0, 0, 0] + [0] * 12)
            ctx = await m.modbus_open(sim.port, m.Baudrate.Baud115200)
            return await ctx.get_motor_status(1)

    status = run(main())
    assert status.positions[0] == 70000 - 65536
    assert status.speeds[0] == 40000 - 65536


def test_reads_make_one_attempt(records):
    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:
            ctx = await m.modbus_open(sim.port, m.Baudrate.Baud115200)
            texts = []
            for call in (ctx.get_motor_status, ctx.get_finger_currents, ctx.get_motor_state):
                sim.add_fault("silence")
                with pytest.raises(RuntimeError) as failed:
                    await call(1)
                texts.append(str(failed.value))
            return texts, [(r.function, r.address) for r in sim.requests]

    texts, requests = run(main())
    assert texts == [
        "Error getting finger status: slave[1] read_input_registers(address: 2000, count: 24) failed",
        "Error getting finger currents: slave[1] read_input_registers(address: 2012, count: 6) failed",
        "Error getting motor state: slave[1] read_input_registers(address: 2018, count: 6) failed",
    ]
    assert all(("qv_halvex_sdk.python.py_device", "INFO", t) in records for t in texts)
    assert requests == [(4, 2000), (4, 2012), (4, 2018)]


def test_classic_can(records):
    async def main():
        hand = CanHand(slave=5)
        use_bus(hand)
        replies = {5: [9, 9, 0, 10, 50, 100, 200, 255], 6: [9, 9, 0xF6, 1, 0x80, 0x7F, 0, 0],
                   7: [9, 9, 5, 0xFB, 0, 0, 0, 0], 8: [9, 9, 0, 1, 2, 3, 4, 200]}
        for cmd, data in replies.items():
            hand.command_replies[(cmd, 6)] = bytes(data)
        ctx = m.init_device_handler(m.HalvexProtocolType.Can)
        out = {}
        for hw in (HW.Zelto1Basic, HW.Zelto2Touch, HW.Zelto3Ultra):
            await ctx.set_hardware_type(5, hw)
            out[int(hw)] = (await ctx.get_finger_positions(5), await ctx.get_finger_speeds(5),
                       await ctx.get_finger_currents(5), await ctx.get_motor_state(5), await ctx.get_motor_status(5))
        # Every read wants a whole frame of 8 bytes from each reply.
        hand.command_replies[(5, 6)] = bytes(8)
        hand.command_replies[(6, 6)] = bytes(7)
        with pytest.raises(RuntimeError) as snapshot:
            await ctx.get_motor_status(5)
        hand.command_replies[(8, 6)] = bytes(9)
        with pytest.raises(RuntimeError) as state:
            await ctx.get_motor_state(5)
        return out, str(snapshot.value), str(state.value), [(f.can_id, f.data) for f in hand.frames[:4]]

    out, snapshot, state, frames = run(main())
    for hw, k in ((HW.Zelto1Basic, 10), (HW.Zelto2Touch, 10), (HW.Zelto3Ultra, 1)):
        positions, speeds, currents, states, status = out[int(hw)]
        assert positions == [0, 10 * k, 50 * k, 100 * k, 200 * k, 255 * k]
        assert speeds == [-10 * k, k, -128 * k, 127 * k, 0, 0]
        assert currents == [5 * k, -5 * k, 0, 0, 0, 0]
        assert states == [0, 1, 2, 3, 4, 200]
        assert (status.positions, status.speeds, status.currents) == (positions, speeds, currents)
        assert status.states == [S.Idle, S.Running, S.Stall, S.Turbo, S.Unknown, S.Unknown]
    assert snapshot == ("Error getting finger status: "
                        "create_motor_status_from_can, finger_speeds: invalid response length, expected 8 bytes, "
                        "received 7")
    # No classic CAN frame holds 9 bytes.
    assert state == ("Error getting motor state: invalid CAN reply length, can_id: 2C6, expected at most 8 bytes, "
                     "received 9")
    # Slave 5, channel All, no data of their own.
    assert frames == [(5 << 7 | cmd << 3 | 6, b"\x00") for cmd in (5, 6, 7, 8)]
    assert any(msg.startswith("create_motor_status_from_can, finger_positions: [9, 9, 0, 10, 50, 100, 200, 255], ")
               for _, lvl, msg in records if lvl == "DEBUG")


# A classic-CAN finger reply other than one whole frame gives no values: (method, command,
# reply length, error after the method's failure text).
WRONG_LENGTHS = [
    ("get_finger_positions", 5, 3, "get_finger_positions: invalid response length, expected 8 bytes, received 3"),
    ("get_finger_positions", 5, 2, "get_finger_positions: invalid response length, expected 8 bytes, received 2"),
    ("get_finger_speeds", 6, 7, "get_finger_speeds: invalid response length, expected 8 bytes, received 7"),
    ("get_finger_currents", 7, 1, "get_finger_currents: invalid response length, expected 8 bytes, received 1"),
    ("get_finger_positions", 5, 64, "invalid CAN reply length, can_id: 2AE, expected at most 8 bytes, received 64"),
    ("get_finger_speeds", 6, 9, "invalid CAN reply length, can_id: 2B6, expected at most 8 bytes, received 9"),
    ("get_finger_positions", 5, 10_000_000,
     "invalid CAN reply length, expected at most 64 bytes, received 10000000"),
]
FAILURE_TEXT = {"get_finger_positions": "Error getting finger positions",
                "get_finger_speeds": "Error getting finger speeds",
                "get_finger_currents": "Error getting finger currents"}


@pytest.mark.parametrize("method, cmd, length, error", WRONG_LENGTHS)
def test_classic_can_replies_of_another_length(method, cmd, length, error):
    async def main():
        hand = CanHand(slave=5)
        use_bus(hand)
        hand.command_replies[(cmd, 6)] = bytes([9, 9, 50]) + bytes(length - 3) if length >= 3 else bytes(length)
        ctx = m.init_device_handler(m.HalvexProtocolType.Can)
        with pytest.raises(RuntimeError) as failed:
            await getattr(ctx, method)(5)
        return str(failed.value)

    assert run(main()) == f"{FAILURE_TEXT[method]}: {error}"


def test_protobuf_link(records):
    async def main():
        async with hand_on("protobuf", positions=(600, 0, 250, 1000, 0, 0)) as r:
            r.sim.handlers.clear()  # the hand's own finger status
            r.sim.positions = bytes([60, 0, 25, 100, 255, 1])
            r.sim.speeds = bytes([0xF6, 10, 0x80, 0, 0, 0x7F])
            r.sim.currents = bytes([5, 0xFB, 0, 0, 0, 7])
            status = await r.ctx.get_motor_status(r.slave)
            single = (await r.ctx.get_finger_positions(r.slave), await r.ctx.get_finger_speeds(r.slave),
                      await r.ctx.get_finger_currents(r.slave))
            with pytest.raises(RuntimeError) as state:
                await r.ctx.get_motor_state(r.slave)
            r.sim.unanswered = {"finger_status_req"}
            with pytest.raises(RuntimeError) as silent:
                await r.ctx.get_finger_positions(r.slave)
            return status, single, str(state.value), str(silent.value)

    status, single, state, silent = run(main())
    # Always tenths; no motor states.
    assert status.positions == [600, 0, 250, 1000, 2550, 10]
    assert status.speeds == [-100, 100, -1280, 0, 0, 1270]
    assert status.currents == [50, -50, 0, 0, 0, 70]
    assert status.states == [S.Idle] * 6
    assert single == (status.positions, status.speeds, status.currents)
    assert state == "Error getting motor state: Operation requires Modbus or CAN FD protocol"
    assert silent == "Error getting finger positions: deadline has elapsed"


def test_no_link_and_slave_table():
    async def main():
        texts = []
        with pytest.raises(RuntimeError) as failed:
            await m.DeviceContext().get_motor_status(1)
        texts.append(str(failed.value))
        with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:
            ctx = await m.modbus_open(sim.port, m.Baudrate.Baud115200)
            for call in (ctx.get_finger_speeds, ctx.get_motor_status):
                with pytest.raises(RuntimeError) as failed:
                    await call(250)
                texts.append(str(failed.value))
            sent = list(sim.requests)
        return texts, sent

    texts, sent = run(main())
    assert texts == [
        "Error getting finger status: Operation requires Modbus or CAN FD protocol",
        "Slave id 250 is outside the per-slave table (0~247)",
        "Slave id 250 is outside the per-slave table (0~247)",
    ]
    assert sent == []


def test_docstrings():
    common = ("\n\nArgs:\n    slave_id: Device slave ID\n\nReturns:\n    {}\n\nNote:\n    SDK automatically converts "
              "internal values to unified external range.")
    assert m.DeviceContext.get_finger_positions.__doc__ == "Get finger positions" + common.format(
        "Position array (length 6), unified range **0~1000** (all devices, all protocols)")
    assert m.DeviceContext.get_finger_speeds.__doc__ == "Get finger speeds" + common.format(
        "Speed array (length 6), unified range **-1000~+1000** (all devices, all protocols)")
    assert m.DeviceContext.get_finger_currents.__doc__ == "Get finger currents" + common.format(
        "Current array (length 6), unified range **-1000~+1000** (all devices, all protocols)")
    assert m.DeviceContext.get_motor_state.__doc__ == (
        "Get motor state (running, idle, stalled, etc.).\n\nArgs:\n    slave_id: The slave ID of the device\n\n"
        "Returns:\n    list: Motor state array for each finger")
    assert m.DeviceContext.get_motor_status.__doc__ == (
        "Get motor status\n\nArgs:\n    slave_id: Device slave ID\n\nReturns:\n    MotorStatusData containing:\n"
        "    - positions: Position array, unified range **0~1000** (all devices, all protocols)\n"
        "    - speeds: Speed array, unified range **-1000~+1000** (all devices, all protocols)\n"
        "    - currents: Current array, unified range **-1000~+1000** (all devices, all protocols)\n"
        "    - states: Motor state array\n\nNote:\n    SDK automatically converts internal values to unified "
        "external range.")
    for name in ("get_finger_positions", "get_finger_speeds", "get_finger_currents", "get_motor_state",
                 "get_motor_status"):
        assert getattr(m.DeviceContext, name).__text_signature__ == "($self, slave_id)"
