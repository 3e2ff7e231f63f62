"""Stored sequences and motor settings through the user's Modbus callbacks, which fail or
deliver short replies exactly where a test wants them. In a fresh interpreter: the callback
slots are never emptied, and a filled one takes over the register access of every later test
in the same process."""

import json

SCRIPT = """
import asyncio, json
import qv_halvex_sdk.main_mod as m
from sim.callback_banks import read_registers, write_registers
from sim.actions import ActionStore, attach_registers, make_row
from sim.modbus_hand import ModbusRtuSim, RegisterBanks
from sim.motor_settings import RegisterSettings

A, F = m.ActionSequenceId, m.FingerId
banks = RegisterBanks(slaves=(2,))
store = attach_registers(banks, 2, ActionStore(27))
RegisterSettings(banks, 2)
writes = []
fail_at = [None]   # a write to this register fails
short_at = [None]  # a read of this register gives one value fewer

def write(slave, address, values):
    writes.append([address, list(values)])
    if address == fail_at[0]:
        raise OSError("line down")
    write_registers(banks, slave, address, values)

def read_holding(slave, address, count):
    values = read_registers(banks, slave, 0x03, address, count)
    return values[:-1] if address == short_at[0] else values

async def attempt(call):
    try:
        return await call
    except RuntimeError as e:
        return str(e)

async def main():
    out = {}
    rows = [make_row(27, k, 100, [k] * 6) for k in range(3)]
    with ModbusRtuSim(slaves=(2,)) as sim:
        ctx = await m.modbus_open(sim.port, m.Baudrate.Baud115200)
        await ctx.set_hardware_type(2, m.HalvexHardwareType.Zelto2Basic)
        m.set_modbus_write_callback(write)
        m.set_modbus_read_holding_callback(read_holding)

        fail_at[0] = 1100
        out["transfer"] = await attempt(ctx.transfer_action_sequence(2, A.CustomGesture1, rows))
        out["transfer_writes"] = writes[:]
        fail_at[0] = 1099
        del writes[:]
        out["clear"] = await attempt(ctx.clear_action_sequence(2, A.DefaultGestureFist))
        out["clear_writes"] = writes[:]
        fail_at[0] = None

        del writes[:]
        short_at[0] = 1100
        out["read_back"] = await attempt(ctx.get_action_sequence(2, A.DefaultGestureFist))
        out["read_back_writes"] = writes[:]
        short_at[0] = 946
        out["settings"] = await attempt(ctx.get_finger_settings(2, F.Thumb))
        out["all_settings"] = await attempt(ctx.get_all_finger_settings(2))
        short_at[0] = 930
        out["protected"] = await attempt(ctx.get_finger_protected_currents(2))
        short_at[0] = None
        out["port"] = len(sim.requests)

        # A context with no register road of its own uploads through the callback.
        del writes[:]
        bare = m.DeviceContext()
        await bare.set_hardware_type(2, m.HalvexHardwareType.Zelto2Basic)
        await bare.transfer_action_sequence(2, A.CustomGesture2, rows[:1])
        out["bare"] = writes[:]
        out["slot"] = store.slots[11]
        await m.modbus_close(ctx)
    print(json.dumps(out))

asyncio.run(main())
"""


def test_failures_inside_a_bracket_and_short_replies(fresh_python):
    proc = fresh_python(SCRIPT)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    row0 = [0, 100, 0] + [0] * 6 + [100] * 6 + [0] * 12

    # A failing write inside a bracket ends it: no SetFinish follows.
    assert out["transfer"] == "Error transferring action sequence: OSError: line down"
    assert out["transfer_writes"] == [[1098, [0x010A]], [1099, [3]], [1100, row0]]
    assert out["clear"] == "Error clearing action sequence: OSError: line down"
    assert out["clear_writes"] == [[1098, [0x0102]], [1099, [0]]]

    # A short row ends the read-back: no ReadFinish follows.
    assert out["read_back"] == ("Error getting action sequence item: Modbus read holding callback: expected 27 "
                                "registers, received 26")
    assert out["read_back_writes"] == [[1098, [0x0302]]]

    # A callback that gives another number of values than asked for fails the read.
    mismatch = "Modbus read holding callback: expected 24 registers, received 23"
    assert out["settings"] == "Error getting finger settings: " + mismatch
    assert out["all_settings"] == "Error getting all finger settings: " + mismatch
    assert out["protected"] == ("Error getting finger protected currents: Modbus read holding callback: expected 6 "
                                "registers, received 5")
    assert out["port"] == 0

    assert out["bare"] == [[1098, [0x010B]], [1099, [1]], [1100, row0], [1098, [0x020B]]]
    assert out["slot"] == [row0]
