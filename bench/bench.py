"""The request path measured against its peers, in ratios taken within one round.

Each round runs, back to back against native simulated hands on pseudo-terminals: the C floor
client (alone, then one per hand at once: how far the machine's own pty path lets requests on
several ports overlap, the reference for the four-context ratio), pymodbus's async client, and the SDK (one register read, the motor-status read, 1000
awaitables in flight, one and four contexts at once, the threads they take, the memory of a
long run). A ratio compares two numbers of the same round, so a machine that is busy in one
round and idle in the next moves both sides together. The report gives the median ratio over
the rounds and each goal's verdict; it never prints bare times.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
from contextlib import ExitStack

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PYTHON = "/usr/bin/python3"


class NativeHand:
    """One qv_native_hand process; its port lives while the process does."""

    def __init__(self, build: str, baud: int):
        args = [os.path.join(build, "qv_native_hand")]
        if baud:
            args += ["--baud", str(baud)]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = self.proc.stdout.readline().strip()
        if not self.port:
            raise RuntimeError("the native hand did not start")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def run_json(args, env=None) -> dict:
    out = subprocess.run(args, check=True, capture_output=True, text=True, env=env, timeout=600)
    return json.loads(out.stdout.strip().splitlines()[-1])


def sdk_env(build: str) -> dict:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.join(build, "python")
    return env


def client(mode: str, port: str, n: int, build: str) -> dict:
    return run_json([PYTHON, os.path.join(HERE, "clients.py"), mode, port, str(n)], env=sdk_env(build))


def floors_at_once(build: str, ports, n: int) -> float:
    """Aggregate rate of one C floor client per port, all running at once: how far the machine's
    own pty path lets requests on several ports overlap."""
    procs = [subprocess.Popen([os.path.join(build, "qv_floor_client"), p, str(n)], stdout=subprocess.PIPE, text=True)
             for p in ports]
    outs = [p.communicate(timeout=600)[0] for p in procs]
    if any(p.returncode for p in procs):
        raise RuntimeError("a floor client failed")
    return sum(json.loads(o.strip().splitlines()[-1])["rate"] for o in outs)


def one_round(build: str, n: int, baud: int) -> dict:
    with ExitStack() as stack:
        hands = [NativeHand(build, baud) for _ in range(4)]
        for h in hands:
            stack.callback(h.close)
        port = hands[0].port
        floor = run_json([os.path.join(build, "qv_floor_client"), port, str(n)])
        floor_four = floors_at_once(build, [h.port for h in hands], n)
        pym = client("pymodbus", port, n, build)
        sdk = client("sdk", port, n, build)
        pym_status = client("pymodbus-status", port, n, build)
        sdk_status = client("sdk-status", port, n, build)
        inflight = client("sdk-inflight", port, 1000, build)
        one = client("sdk-multi", port, n, build)
        four = client("sdk-multi", ",".join(h.port for h in hands), n, build)
        rss = client("sdk-rss", port, 100_000, build)
    return {
        "sdk_p50_over_floor": sdk["p50_us"] / floor["p50_us"],
        "sdk_p50_over_pymodbus": sdk["p50_us"] / pym["p50_us"],
        "sdk_cpu_over_pymodbus": sdk["cpu_us"] / pym["cpu_us"],
        "status_p50_over_pymodbus": sdk_status["p50_us"] / pym_status["p50_us"],
        "status_cpu_over_pymodbus": sdk_status["cpu_us"] / pym_status["cpu_us"],
        "inflight_total_over_serial": inflight["total_us"] / (1000 * sdk["p50_us"]),
        "inflight_fifo": inflight["fifo"],
        "four_over_one": four["rate"] / one["rate"],
        "floor_four_over_one": floor_four / floor["rate"],
        "threads_one": one["threads"],
        "threads_four": four["threads"],
        "rss_growth_kib": rss["rss_growth_kib"],
    }


GOALS = [
    # key, text, goal, test
    ("sdk_p50_over_floor", "register read p50: SDK / C floor", "<= 2.0", lambda v: v <= 2.0),
    ("sdk_p50_over_pymodbus", "register read p50: SDK / pymodbus", "<= 0.7", lambda v: v <= 0.7),
    ("sdk_cpu_over_pymodbus", "register read CPU per request: SDK / pymodbus", "<= 0.3", lambda v: v <= 0.3),
    ("status_p50_over_pymodbus", "motor status p50: SDK / pymodbus (24 registers)", "<= 0.7", lambda v: v <= 0.7),
    ("status_cpu_over_pymodbus", "motor status CPU per request: SDK / pymodbus", "<= 0.3", lambda v: v <= 0.3),
    ("inflight_total_over_serial", "1000 in flight on one context: total / (1000 x p50)", "<= 1.2",
     lambda v: v <= 1.2),
    ("four_over_one", "4 contexts on 4 hands: throughput / one context's", ">= 2.5", lambda v: v >= 2.5),
]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--requests", type=int, default=2000, help="requests per client and round")
    parser.add_argument("--baud", type=int, default=0, help="delay each reply by the wire time at this rate")
    args = parser.parse_args()

    rounds = []
    for i in range(args.rounds):
        r = one_round(args.build, args.requests, args.baud)
        rounds.append(r)
        print(f"round {i + 1}/{args.rounds}: " + ", ".join(
            f"{k}={v:.2f}" if isinstance(v, float) else f"{k}={v}" for k, v in r.items()), flush=True)

    med = {k: statistics.median(r[k] for r in rounds) for k, *_ in GOALS}
    print()
    print(f"Median over {args.rounds} rounds of {args.requests} requests"
          + (f", replies delayed to {args.baud} Bd" if args.baud else "") + ":")
    ok = True
    for key, text, goal, test in GOALS:
        good = test(med[key])
        ok &= good
        print(f"  {text:<58} {med[key]:6.2f}  goal {goal:<7} {'met' if good else 'MISSED'}")
    floor_four = statistics.median(r["floor_four_over_one"] for r in rounds)
    print(f"  {'  for reference, 4 C floor clients at once / one (no goal)':<58} {floor_four:6.2f}")
    fifo = all(r["inflight_fifo"] for r in rounds)
    threads_one = max(r["threads_one"] for r in rounds)
    threads_four = max(r["threads_four"] for r in rounds)
    rss = max(r["rss_growth_kib"] for r in rounds)
    print(f"  {'1000 in flight completed in FIFO order':<58} {'yes' if fifo else 'NO':>6}")
    print(f"  {'threads of the process: 1 context / 4 contexts':<58} {threads_one:>3} / {threads_four}"
          f"  goal equal  {'met' if threads_one == threads_four else 'MISSED'}")
    print(f"  {'RSS growth over 100000 requests after warm-up (KiB)':<58} {rss:6d}  goal <= 1024  "
          f"{'met' if rss <= 1024 else 'MISSED'}")
    ok &= fifo and threads_one == threads_four and rss <= 1024
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
