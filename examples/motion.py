"""Closes the fingers of a hand on a serial port, opens them again, and prints the motor
status on the way.

    python3 examples/motion.py /dev/ttyUSB0 [slave_id]

Positions are in the unified range 0 (open) to 1000 (closed) whatever the hand.
"""

import asyncio
import logging
import sys

import qv_halvex_sdk.main_mod as sdk

FIST = [500, 500, 1000, 1000, 1000, 1000]
OPEN = [0, 0, 0, 0, 0, 0]


async def move(ctx, slave_id: int, label: str, positions, timeout: float = 10.0) -> None:
    """Commands the positions and polls the motor status until every finger is idle."""
    await ctx.set_finger_positions(slave_id, positions)
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while True:
        await asyncio.sleep(0.1)  # give the motors a moment to start
        status = await ctx.get_motor_status(slave_id)
        moving = sum(1 for s in status.states if s != sdk.MotorState.Idle)
        print(f"{label}: positions {status.positions}, speeds {status.speeds}, {moving} moving")
        if moving == 0:
            break
        if loop.time() > deadline:
            raise TimeoutError(f"{label}: fingers still moving after {timeout} s")
    print(status.desc())


async def main(port: str, slave_id: int) -> None:
    ctx = await sdk.modbus_open(port, sdk.Baudrate.Baud115200)
    try:
        info = await ctx.get_device_info(slave_id)
        if info.uses_zelto3_motor_api():
            print(f"{info.hardware_type} drives its joints with the Zelto3 motor API; nothing moved")
            return
        await move(ctx, slave_id, "closing", FIST)
        await move(ctx, slave_id, "opening", OPEN)
        print(f"motor states: {await ctx.get_motor_state(slave_id)}")
    finally:
        await sdk.modbus_close(ctx)


if __name__ == "__main__":
    logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(name)s: %(message)s")
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    asyncio.run(main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 1))
