"""The data collector against a native simulated hand: a capacitive collector at 1000 Hz motor
and 100 Hz touch (by default) for a few seconds, then the rates it achieved, the jitter of its
ticks, the CPU its threads took and how long a stop takes, then the goal and its verdict (the
exit status is 1 when the goal is missed).

Ticks are timed by the hand itself (qv_native_hand --stamps): each tick opens with a motor
status read, so the arrival times of those reads are the tick starts. The hand answers at
once in C; its own CPU is printed beside the collector's so that the report says which side
limits.

    bench/collector [--seconds S] [--motor HZ] [--touch HZ] [--build DIR]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
MOTOR_ADDRESS = 2000
TOUCH_ADDRESS = 4200
TICKS_PER_SECOND = os.sysconf("SC_CLK_TCK")
RATE_GOAL = 0.99  # achieved motor rate / rate asked, at least
GAP_GOAL = 0.02  # |tick gap p50 - interval| / interval, at most


def thread_cpu(pid: int, name: str | None = None) -> float:
    """CPU seconds of the threads of `pid` (those called `name` only, when given)."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                stat = f.read()
        except FileNotFoundError:
            continue
        comm = stat[stat.index("(") + 1 : stat.rindex(")")]
        if name is not None and comm != name:
            continue
        fields = stat[stat.rindex(")") + 2 :].split()
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / TICKS_PER_SECOND


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--motor", type=int, default=1000, help="motor frequency, Hz")
    parser.add_argument("--touch", type=int, default=100, help="touch frequency, Hz")
    parser.add_argument("--build", default=os.environ.get("BUILD_DIR", os.path.join(ROOT, "build")))
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(args.build, "python"))
    import qv_halvex_sdk.main_mod as m

    stamps = tempfile.NamedTemporaryFile(prefix="qv-collector-bench-", delete=False).name
    hand = subprocess.Popen([os.path.join(args.build, "qv_native_hand"), "--stamps", stamps],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port = hand.stdout.readline().strip()

    async def open_ctx():
        ctx = await m.modbus_open(port, m.Baudrate.Baud115200)
        await ctx.set_hardware_type(1, m.HalvexHardwareType.Zelto2Touch)
        return ctx

    ctx = asyncio.run(open_ctx())
    motor, touch = m.MotorStatusBuffer(1000), m.TouchStatusBuffer(1000)
    collector = m.DataCollector.new_capacitive(ctx, motor, touch, motor_frequency=args.motor,
                                               touch_frequency=args.touch, enable_stats=False)
    me = os.getpid()
    motor_records = touch_records = 0
    collector.start()
    began = time.monotonic()
    cpu0 = (thread_cpu(me), thread_cpu(me, "collector-worke"), thread_cpu(hand.pid))
    while time.monotonic() - began < args.seconds:
        time.sleep(0.1)  # drained well before the queues' 1000-record limit
        motor_records += len(motor.pop_all())
        touch_records += min(len(part) for part in touch.pop_all())
    elapsed = time.monotonic() - began
    cpu1 = (thread_cpu(me), thread_cpu(me, "collector-worke"), thread_cpu(hand.pid))
    stop_began = time.monotonic()
    collector.stop()
    collector.wait()
    stop_latency = time.monotonic() - stop_began
    hand.stdin.close()
    hand.wait(timeout=30)

    with open(stamps) as f:
        rows = [line.split() for line in f]
    os.unlink(stamps)
    ticks = [int(ns) for ns, address in rows if int(address) == MOTOR_ADDRESS]
    gaps = [(b - a) / 1000 for a, b in zip(ticks, ticks[1:])]
    interval = 1e6 / args.motor
    jitter = [abs(g - interval) for g in gaps]
    busy = lambda i: 100 * (cpu1[i] - cpu0[i]) / elapsed

    motor_rate = motor_records / elapsed
    gap_p50 = statistics.median(gaps) if gaps else float("nan")
    print(f"collector: capacitive, motor {args.motor} Hz, touch {args.touch} Hz, {elapsed:.1f} s "
          f"(load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs)")
    print(f"achieved: motor {motor_rate:.0f} Hz, touch {touch_records / elapsed:.0f} Hz, "
          f"ticks seen by the hand {len(ticks) / elapsed:.0f} Hz")
    if jitter:
        print(f"tick jitter: p50 {percentile(jitter, 0.5):.0f} us, p99 {percentile(jitter, 0.99):.0f} us "
              f"(gap p50 {gap_p50:.0f} us, target {interval:.0f} us)")
    print(f"CPU: collector workers {busy(1):.1f}%, whole SDK process {busy(0):.1f}% "
          f"(includes this script's draining), simulated hand {busy(2):.1f}%")
    print(f"stop latency (stop + wait): {1000 * stop_latency:.1f} ms")
    rate_met = motor_rate >= RATE_GOAL * args.motor
    gap_met = abs(gap_p50 - interval) <= GAP_GOAL * interval  # False without gaps (nan)
    if rate_met:
        limited = "nobody (the target rate was reached)"
    elif busy(2) > 90:
        limited = "the simulated hand"
    elif busy(1) > 90:
        limited = "the collector"
    else:
        limited = "neither side is saturated: the port round trip or a busy machine"
    print(f"limited by: {limited}")
    print(f"goal (on a quiet machine): motor >= {100 * RATE_GOAL:.0f}% of the rate asked "
          f"(>= {RATE_GOAL * args.motor:.0f} Hz), tick gap p50 within {100 * GAP_GOAL:.0f}% of the interval "
          f"({(1 - GAP_GOAL) * interval:.0f}..{(1 + GAP_GOAL) * interval:.0f} us)")
    print(f"verdict: motor rate {'met' if rate_met else 'MISSED'}, gap p50 {'met' if gap_met else 'MISSED'}")
    return 0 if rate_met and gap_met else 1


if __name__ == "__main__":
    sys.exit(main())
