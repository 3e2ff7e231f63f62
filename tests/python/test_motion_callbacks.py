"""Finger commands and status reads through the user's Modbus callbacks. In a fresh
interpreter: the callback slots are never emptied, and a filled one takes over the register
access of every later test in the same process."""

import json


SCRIPT = """
import asyncio, json
import qv_halvex_sdk.main_mod as m
from sim.callback_banks import read_registers, write_registers
from sim.modbus_hand import ModbusRtuSim, RegisterBanks
from sim.motion import FingerMotion, attach_registers

t = [0.0]
banks = RegisterBanks(slaves=(2,))
motion = FingerMotion(clock=lambda: t[0])
attach_registers(banks, 2, motion, "v1", tenths=True)
short = [False]
fail_writes = [False]

def write(slave, address, values):
    if fail_writes[0]:
        raise OSError("bus unplugged")
    write_registers(banks, slave, address, values)

def read_input(slave, address, count):
    values = read_registers(banks, slave, 0x04, address, count)
    return values[:-1] if short[0] else values

async def attempt(call):
    try:
        return await call
    except RuntimeError as e:
        return str(e)

async def main():
    out = {}
    with ModbusRtuSim(slaves=(2,)) as sim:
        # A Modbus context: with the callbacks set, nothing goes to its port.
        ctx = await m.modbus_open(sim.port, m.Baudrate.Baud115200)
        m.set_modbus_write_callback(write)
        m.set_modbus_read_input_callback(read_input)
        await ctx.set_finger_positions(2, [800, 0, 500, 1000, 300, 100])
        await ctx.set_finger_speed(2, m.FingerId.Pinky, -1000)
        s = await ctx.get_motor_status(2)
        out["moving"] = [s.positions, s.speeds, [int(x) for x in s.states]]
        t[0] += 10
        s = await ctx.get_motor_status(2)
        out["done"] = [s.positions, s.speeds, [int(x) for x in s.states]]
        out["log"] = [list(e) for e in motion.log]
        short[0] = True
        out["short"] = await attempt(ctx.get_motor_status(2))
        out["single"] = await attempt(ctx.get_finger_positions(2))
        fail_writes[0] = True
        out["failed_write"] = await attempt(ctx.set_finger_position(2, m.FingerId.Thumb, 10))
        out["port"] = len(sim.requests)
    print(json.dumps(out))

asyncio.run(main())
"""


def test_commands_and_reads_through_the_callbacks(fresh_python):
    r = fresh_python(SCRIPT, timeout=60)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout.strip().splitlines()[-1])
    # A Modbus RTU client is present: the generation-1 hand takes and reports tenths.
    assert out["log"] == [["write", 2, 1010, [80, 0, 50, 100, 30, 10]], ["write", 2, 1021, [65436]]]
    positions, speeds, states = out["moving"]
    assert positions == [0] * 6 and speeds[0] > 0 and speeds[5] == 0 and states[0] == 1
    assert out["done"] == [[800, 0, 500, 1000, 300, 0], [0] * 6, [0] * 6]
    # A callback that gives fewer values than asked for fails the read: nothing of it is used.
    assert out["short"] == "Error getting finger status: Modbus read input callback: expected 24 registers, received 23"
    assert out["single"] == "Error getting finger positions: Modbus read input callback: expected 6 registers, received 5"
    assert out["failed_write"] == "Error setting finger position: OSError: bus unplugged"
    assert out["port"] == 0
