"""Updates the firmware of a hand on a serial port and reports how it goes.

    python3 examples/firmware_update.py /dev/ttyUSB0 FIRMWARE_FILE [slave_id] [wait_secs]

The hand's identity chooses the procedure (generation-1 OTA or the generation-2 bootloader);
the update goes on after start_dfu returns, so the program waits for Completed or Aborted.
"""

import asyncio
import logging
import sys

import qv_halvex_sdk.main_mod as sdk

STATES = ["Idle", "Starting", "Started", "Transfer", "Completed", "Aborted"]


async def main(port: str, path: str, slave_id: int, wait_secs: int) -> int:
    loop = asyncio.get_running_loop()
    ended = loop.create_future()

    def on_state(slave, state):
        print(f"hand {slave}: {STATES[state]}", flush=True)
        if state in (4, 5):
            loop.call_soon_threadsafe(lambda: ended.done() or ended.set_result(state))

    def on_progress(slave, progress):
        print(f"hand {slave}: {progress * 100:.1f}%", flush=True)

    ctx = await sdk.modbus_open(port, sdk.Baudrate.Baud115200)
    info = await ctx.get_device_info(slave_id)
    print(f"updating {info.serial_number} ({info.hardware_type}), firmware {info.firmware_version}")
    await ctx.start_dfu(slave_id, path, wait_secs, on_state, on_progress)
    state = await asyncio.wait_for(ended, 600)
    return 0 if state == 4 else 1


if __name__ == "__main__":
    logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(name)s: %(message)s")
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    slave = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    wait = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    sys.exit(asyncio.run(main(sys.argv[1], sys.argv[2], slave, wait)))
