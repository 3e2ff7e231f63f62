"""Connects to a hand on a serial port, prints what it is, and disconnects.

    python3 examples/device_info.py /dev/ttyUSB0 [slave_id]
"""

import asyncio
import logging
import sys

import qv_halvex_sdk.main_mod as sdk


async def main(port: str, slave_id: int) -> None:
    ctx = await sdk.modbus_open(port, sdk.Baudrate.Baud115200)
    try:
        info = await ctx.get_device_info(slave_id)
        print(info.desc())
        print(f"hardware type: {info.hardware_type}")
        print(f"motor API:     Zelto{1 if info.uses_zelto1_motor_api() else 2 if info.uses_zelto2_motor_api() else 3}")
        print(f"touch sensors: {'yes' if info.is_touch() else 'no'}")
    finally:
        await sdk.modbus_close(ctx)


if __name__ == "__main__":
    logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(name)s: %(message)s")
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    asyncio.run(main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 1))
