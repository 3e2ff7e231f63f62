"""Wall time of detection on a silent port, beside the sum of its timeouts and pauses.

    PYTHONPATH=build/python:. /usr/bin/python3 bench/detection.py [--rounds N]

A silent id costs at most 50 ms in the single-port Modbus probe of generations 1 and 2 and
200 ms in its generation-3 presence test; the Protobuf probe about 300 ms; the scan plan of
auto-detection six openings with their 150 ms pauses plus one silent test per plan id (100 ms
for the SKU test, 200 ms for the two reads of the generation-3 presence test, within its 500 ms
bound). What a run takes beyond that budget is the cost of opening ports and of the requests
themselves; it is flagged when it exceeds a tenth of the budget. On a loaded machine the
times grow.
"""

import argparse
import asyncio
import statistics
import sys
import time

import _qv_detect_probe as probe
import qv_halvex_sdk.main_mod as m
from sim.detect_hand import DetectionLine

CASES = [
    # name, awaitable factory on a port, budget of timeouts and pauses in seconds
    ("auto_detect_modbus_zelto1 (quick)", lambda p: m.auto_detect_modbus_zelto1(p), 2 * 5 * 0.05 + 0.3),
    ("auto_detect_modbus_zelto2 (quick)", lambda p: m.auto_detect_modbus_zelto2(p), 3 * 2 * 0.05),
    ("auto_detect_modbus_zelto3", lambda p: m.auto_detect_modbus_zelto3(p), 3 * 0.2),
    ("auto_detect_device (quick)", lambda p: m.auto_detect_device(p), 3 * 0.2 + 3 * 2 * 0.05 + 2 * 5 * 0.05 + 0.3),
    ("Protobuf probe", lambda p: probe.protobuf_probe(p), 0.3),
    ("Modbus scan plan", lambda p: probe.detect_modbus(p), 6 * 0.15 + 10 * 0.1 + 3 * 0.2),
]


async def timed(factory, port):
    start = time.monotonic()
    try:
        await factory(port)
    except RuntimeError:
        pass
    return time.monotonic() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    print(f"{'detection on a silent port':40} {'budget s':>8} {'median s':>9} {'max s':>7} {'overhead':>9}")
    over = 0
    with DetectionLine() as line:
        for name, factory, budget in CASES:
            times = [asyncio.run(timed(factory, line.port)) for _ in range(args.rounds)]
            overhead = statistics.median(times) - budget
            mark = "" if overhead <= budget / 10 else "  slow"
            over += bool(mark)
            print(f"{name:40} {budget:8.3f} {statistics.median(times):9.3f} {max(times):7.3f} "
                  f"{overhead * 1000:7.1f}ms{mark}")
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
