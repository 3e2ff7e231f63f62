"""A simulated hand on a pseudo-terminal that speaks Modbus RTU with the identity of one
profile: its fingers move (sim.motion), and a touch profile serves its touch sensor's
switches and data (sim.touch_data).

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
from sim.touch_data import attach_touch


def main(argv=None) -> int:
    first, rest = __doc__.split("\n\n", 1)
    parser = argparse.ArgumentParser(prog="python3 -m sim.hand", description=" ".join(first.split()),
                                     epilog=" ".join(rest.split("\n\n", 1)[1].split()))
    parser.add_argument("--profile", default="zelto2_touch_force3d", choices=sorted(PROFILES), metavar="NAME",
                        help="the hand to be, one of: " + ", ".join(sorted(PROFILES)) + " (default: %(default)s)")
    parser.add_argument("--slave", type=int, default=1, help="its slave id (default: %(default)s)")
    parser.add_argument("--link", help="also expose the port under this path (a symlink)")
    parser.add_argument("--until-stdin-closes", action="store_true", help="serve until stdin closes")
    args = parser.parse_args(argv)

    profile = PROFILES[args.profile]
    sim = ModbusRtuSim(slaves=(args.slave,))
    load_modbus(sim, args.slave, profile)
    attach_profile(sim, args.slave, profile)
    attach_touch(sim, args.slave, profile)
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
