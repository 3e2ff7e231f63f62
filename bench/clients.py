"""The clients that the benchmark compares, each run in a process of its own so that its CPU
time is its own. Each prints one JSON object on its last line.

    clients.py pymodbus PORT N
    clients.py pymodbus-status PORT N      the motor-status read's 24 input registers
    clients.py sdk PORT N
    clients.py sdk-inflight PORT N         N awaitables in flight on one context
    clients.py sdk-multi PORT,PORT,... N   one context per port, N reads each, all at once
    clients.py sdk-rss PORT N              RSS before and after N reads (after warm-up)
    clients.py sdk-status PORT N           motor status reads (generation-1 hand)
"""

import asyncio
import json
import logging
import resource
import sys
import threading
import time


def cpu_seconds() -> float:
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return ru.ru_utime + ru.ru_stime


def report(latencies, cpu, n, **extra):
    latencies.sort()
    out = {"p50_us": latencies[len(latencies) // 2] * 1e6, "cpu_us": cpu / n * 1e6}
    out.update(extra)
    print(json.dumps(out), flush=True)


async def timed_loop(call, n):
    for _ in range(min(200, n)):  # warm-up
        await call()
    latencies = []
    cpu0 = cpu_seconds()
    for _ in range(n):
        t0 = time.perf_counter()
        await call()
        latencies.append(time.perf_counter() - t0)
    return latencies, cpu_seconds() - cpu0


async def run_pymodbus(port, n, status=False):
    from pymodbus.client import AsyncModbusSerialClient
    from pymodbus.transaction import ModbusRtuFramer

    logging.getLogger("pymodbus").setLevel(logging.CRITICAL)
    client = AsyncModbusSerialClient(port, framer=ModbusRtuFramer, baudrate=115200, timeout=1)
    await client.connect()

    async def call():
        rr = await client.read_holding_registers(901, 1, slave=1)
        if rr.isError() or rr.registers[0] != 1:
            raise RuntimeError(f"bad reply {rr}")

    async def call_status():
        # The SDK's motor status of a generation-1 hand: one read of 24 input registers.
        rr = await client.read_input_registers(2000, 24, slave=1)
        if rr.isError() or len(rr.registers) != 24:
            raise RuntimeError(f"bad reply {rr}")

    latencies, cpu = await timed_loop(call_status if status else call, n)
    await client.close() if asyncio.iscoroutinefunction(client.close) else client.close()
    report(latencies, cpu, n)


async def open_sdk(port):
    from qv_halvex_sdk import main_mod as m

    return m, await m.modbus_open(port, m.Baudrate.Baud115200)


async def run_sdk(port, n):
    m, ctx = await open_sdk(port)

    async def call():
        if await ctx.get_sku_type(1) != m.SkuType.MediumRight:
            raise RuntimeError("bad reply")

    latencies, cpu = await timed_loop(call, n)
    report(latencies, cpu, n, threads=threading.active_count())


async def run_sdk_status(port, n):
    m, ctx = await open_sdk(port)

    async def call():
        await ctx.get_motor_status(1)

    latencies, cpu = await timed_loop(call, n)
    report(latencies, cpu, n)


async def run_sdk_inflight(port, n):
    m, ctx = await open_sdk(port)
    for _ in range(200):
        await ctx.get_sku_type(1)
    order = []

    async def one(i):
        await ctx.get_sku_type(1)
        order.append(i)

    cpu0 = cpu_seconds()
    t0 = time.perf_counter()
    await asyncio.gather(*(one(i) for i in range(n)))
    total = time.perf_counter() - t0
    print(json.dumps({"total_us": total * 1e6, "cpu_us": (cpu_seconds() - cpu0) / n * 1e6,
                      "fifo": order == list(range(n))}), flush=True)


def native_threads() -> int:
    import os

    return len(os.listdir("/proc/self/task"))


async def run_sdk_multi(ports, n):
    from qv_halvex_sdk import main_mod as m

    threads_before = native_threads()
    ctxs = [await m.modbus_open(p, m.Baudrate.Baud115200) for p in ports]
    for ctx in ctxs:
        for _ in range(200):
            await ctx.get_sku_type(1)

    async def reads(ctx):
        for _ in range(n):
            await ctx.get_sku_type(1)

    t0 = time.perf_counter()
    await asyncio.gather(*(reads(c) for c in ctxs))
    total = time.perf_counter() - t0
    print(json.dumps({"rate": len(ctxs) * n / total, "threads": native_threads(),
                      "threads_before_open": threads_before}), flush=True)


def rss_kib() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


async def run_sdk_rss(port, n):
    m, ctx = await open_sdk(port)
    for _ in range(5000):
        await ctx.get_sku_type(1)
    before = rss_kib()
    for _ in range(n):
        await ctx.get_sku_type(1)
    print(json.dumps({"rss_growth_kib": rss_kib() - before}), flush=True)


def main():
    mode, port, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    runs = {
        "pymodbus": lambda: run_pymodbus(port, n),
        "pymodbus-status": lambda: run_pymodbus(port, n, status=True),
        "sdk": lambda: run_sdk(port, n),
        "sdk-status": lambda: run_sdk_status(port, n),
        "sdk-inflight": lambda: run_sdk_inflight(port, n),
        "sdk-multi": lambda: run_sdk_multi(port.split(","), n),
        "sdk-rss": lambda: run_sdk_rss(port, n),
    }
    asyncio.run(runs[mode]())


if __name__ == "__main__":
    main()
