"""A simulated hand on a pseudo-terminal, speaking Modbus RTU with one identity profile; its
fingers move (sim.motion).

    python3 -m sim.hand [--profile NAME] [--slave ID] [--link PATH]

Prints the port's path, then serves until interrupted (or until stdin closes, with
--until-stdin-closes). With --link, the path is also made available as a symlink.
"""

from __future__ import annotations

import argparse
import os
import signal
import sys
import threading

from sim.hands import PROFILES, load_modbus
from sim.modbus_hand import ModbusRtuSim
from sim.motion import attach_profile


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--profile", default="zelto2_touch_force3d", choices=sorted(PROFILES))
    parser.add_argument("--slave", type=int, default=1)
    parser.add_argument("--link", help="also expose the port under this path (a symlink)")
    parser.add_argument("--until-stdin-closes", action="store_true")
    args = parser.parse_args(argv)

    sim = ModbusRtuSim(slaves=(args.slave,))
    load_modbus(sim, args.slave, PROFILES[args.profile])
    attach_profile(sim, args.slave, PROFILES[args.profile])
    if args.link:
        if os.path.lexists(args.link):
            os.unlink(args.link)
        os.symlink(sim.port, args.link)
    print(sim.port, flush=True)

    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    try:
        if args.until_stdin_closes:
            sys.stdin.read()
        else:
            done.wait()
    finally:
        sim.close()
        if args.link and os.path.islink(args.link):
            os.unlink(args.link)
    return 0


if __name__ == "__main__":
    sys.exit(main())
