"""Requests hosted on the calling event loop: the loop waits on the port itself, reads the reply
and completes the future in place. The edges where the port, the loop and the worker meet, on
real ptys and real loops: bytes that no request waits for, a reply after its request was
cancelled or after its loop closed, one context used from two loops at once and beside the
collector's worker. Each test orders events by what it sees on the wire, never by time."""

import asyncio
import fcntl
import os
import select
import struct
import sys
import termios
import threading
import time

import pytest

import qv_halvex_sdk.main_mod as m
from sim.modbus_hand import ModbusRtuSim, with_crc

SKU = m.SkuType
# get_sku_type reads this holding register.
SKU_REGISTER = 901
HANG_GUARD = 20.0  # seconds; only ever reached by a hang


def reply(value):
    """The hand's reply to the one-register read of get_sku_type."""
    return with_crc(bytes([1, 3, 2, value >> 8, value & 0xFF]))


def read_request(master):
    """The next request on the master side (blocking; a hang guard bounds it)."""
    ready, _, _ = select.select([master], [], [], HANG_GUARD)
    assert ready, "no request reached the hand"
    data = os.read(master, 256)
    assert data[:2] == b"\x01\x03" and len(data) == 8, data
    return data


def queued(fd):
    """Bytes received on the tty behind `fd` and not read yet."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]


class ReaderCalls:
    """Counts the calls of the loop's reader for the port, through the handle the loop keeps."""

    def __init__(self, loop):
        self.count = 0
        handles = [key.data[0] for key in loop._selector.get_map().values()
                   if key.data[0] is not None and getattr(key.data[0]._callback, "__name__", "") == "_qv_port_ready"]
        assert len(handles) == 1, "one watched port expected"
        self.handle = handles[0]
        inner = self.handle._callback

        def counted(*args):
            self.count += 1
            return inner(*args)

        self.handle._callback = counted

    async def until_drained(self, slave_fd, seen):
        """Until the reader has run past `seen` calls and the port holds no byte."""
        deadline = time.monotonic() + HANG_GUARD
        while self.count <= seen or queued(slave_fd):
            assert time.monotonic() < deadline, "the stray bytes were never taken"
            await asyncio.sleep(0.001)


@pytest.fixture
def pty_pair():
    master, slave = os.openpty()
    yield master, slave
    os.close(master)
    os.close(slave)


async def answered(ctx, master, value):
    """get_sku_type, answered by the test once its request is on the wire."""
    loop = asyncio.get_running_loop()
    task = asyncio.ensure_future(ctx.get_sku_type(1))
    await loop.run_in_executor(None, read_request, master)
    os.write(master, reply(value))
    return await task


def test_bytes_without_a_request_are_dropped_once_and_answer_nothing(pty_pair):
    master, slave = pty_pair

    async def main():
        ctx = await m.modbus_open(os.ttyname(slave), m.Baudrate.Baud115200)
        assert await answered(ctx, master, 2) == SKU.MediumLeft
        calls = ReaderCalls(asyncio.get_running_loop())
        # A whole, well-formed reply that nobody asked for.
        os.write(master, reply(4))
        await calls.until_drained(slave, 0)
        # Taken once: a loop that kept being called for them would count a call per round.
        settled = calls.count
        for _ in range(50):
            await asyncio.sleep(0)
        assert calls.count == settled
        # The next request gets its own reply, not the stray one.
        assert await answered(ctx, master, 3) == SKU.SmallRight
        return calls.count

    assert asyncio.run(asyncio.wait_for(main(), HANG_GUARD)) >= 2


def test_a_reply_after_cancellation_does_not_answer_the_next_request(pty_pair):
    master, slave = pty_pair

    async def main():
        loop = asyncio.get_running_loop()
        ctx = await m.modbus_open(os.ttyname(slave), m.Baudrate.Baud115200)
        assert await answered(ctx, master, 1) == SKU.MediumRight
        calls = ReaderCalls(loop)
        task = asyncio.ensure_future(ctx.get_sku_type(1))
        await loop.run_in_executor(None, read_request, master)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        seen = calls.count
        os.write(master, reply(4))  # the cancelled request's reply, late
        await calls.until_drained(slave, seen)
        # The cancelled request gave the context lock back, and its reply is gone.
        assert await answered(ctx, master, 3) == SKU.SmallRight

    asyncio.run(asyncio.wait_for(main(), HANG_GUARD))


def test_a_request_left_on_a_closed_loop_ends_on_the_worker(pty_pair):
    master, slave = pty_pair
    reports = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = lambda u: reports.append(u)
    try:
        loop = asyncio.new_event_loop()

        async def start():
            ctx = await m.modbus_open(os.ttyname(slave), m.Baudrate.Baud115200)
            return ctx, ctx.get_sku_type(1)

        ctx, pending = loop.run_until_complete(start())
        read_request(master)  # written by the loop's thread before it stopped
        loop.close()
        # A reply that no running loop will read. The request's deadline hands the request
        # to the worker, which takes this reply when it came in time, or else waits it out
        # and tries again; the hand answers whatever comes.
        os.write(master, reply(4))
        stop = threading.Event()

        def hand():
            while not stop.is_set():
                ready, _, _ = select.select([master], [], [], 0.01)
                if ready:
                    os.read(master, 256)
                    os.write(master, reply(3))

        answering = threading.Thread(target=hand)
        answering.start()
        try:
            # The context lock came back: a request on a new loop is served after the left
            # request has ended.
            assert asyncio.run(asyncio.wait_for(sku(ctx), HANG_GUARD)) == SKU.SmallRight
        finally:
            stop.set()
            answering.join()
        assert not pending.done()
    finally:
        sys.unraisablehook = old_hook
    assert all("Event loop is closed" in str(u.exc_value) for u in reports)


async def opened(port):
    return await m.modbus_open(port, m.Baudrate.Baud115200)


async def sku(ctx):
    return await ctx.get_sku_type(1)


def sim_with_sku(value):
    sim = ModbusRtuSim(slaves=(1,))
    sim.set_holding(1, SKU_REGISTER, [value])
    return sim


def test_one_context_used_from_two_loops_in_two_threads():
    n = 60
    with sim_with_sku(3) as sim:
        ctx = asyncio.run(opened(sim.port))
        start = threading.Barrier(2)
        results = {}

        def thread_main(name):
            async def reads():
                start.wait()
                # Gathered, so that each loop keeps requests queued on the lock while the
                # other loop's requests hold it.
                return await asyncio.gather(*(ctx.get_sku_type(1) for _ in range(n)))

            results[name] = asyncio.run(asyncio.wait_for(reads(), HANG_GUARD))

        threads = [threading.Thread(target=thread_main, args=(k,)) for k in ("a", "b")]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert results == {"a": [SKU.SmallRight] * n, "b": [SKU.SmallRight] * n}
        # Still served from a third loop, this thread's.
        assert asyncio.run(sku(ctx)) == SKU.SmallRight


def test_context_moves_between_its_loop_and_the_collectors_worker():
    with sim_with_sku(4) as sim:
        sim.set_input(1, 2000, [0] * 24)

        async def main():
            ctx = await m.modbus_open(sim.port, m.Baudrate.Baud115200)
            await ctx.set_hardware_type(1, m.HalvexHardwareType.Zelto2Basic)
            assert await ctx.get_sku_type(1) == SKU.SmallLeft
            buffer = m.MotorStatusBuffer(1000)
            collector = m.DataCollector.new_basic(ctx, buffer, motor_frequency=500)
            collector.start()
            try:
                results = []
                # Requests of the loop between the collector's, until the collector has taken
                # the port a few times after the loop held it.
                deadline = time.monotonic() + HANG_GUARD
                while buffer.len() < 20 or len(results) < 50:
                    assert time.monotonic() < deadline, "the collector or the loop made no progress"
                    results.append(await ctx.get_sku_type(1))
            finally:
                collector.stop()
                await asyncio.get_running_loop().run_in_executor(None, collector.wait)
            assert results == [SKU.SmallLeft] * len(results)
            # The port comes back to this loop once the collector is gone.
            assert await asyncio.gather(*(ctx.get_sku_type(1) for _ in range(20))) == [SKU.SmallLeft] * 20

        asyncio.run(asyncio.wait_for(main(), 2 * HANG_GUARD))


# (fault, times, result or None for the failure, requests on the wire)
DEADLINE_CASES = [
    ("silence", None, None, 2),
    ("silence", 1, SKU.SmallRight, 2),
    ("late", 1, SKU.SmallRight, 2),
]


@pytest.mark.parametrize("fault, times, result, requests", DEADLINE_CASES)
def test_deadlines_and_retries_of_a_loop_hosted_request(fault, times, result, requests):
    with sim_with_sku(3) as sim:
        async def main():
            ctx = await opened(sim.port)
            assert await ctx.get_sku_type(1) == SKU.SmallRight
            sim.clear_requests()
            sim.add_fault(fault, times, delay=0.15)
            # The deadline ends the loop's wait from the worker, which then keeps the request.
            if result is None:
                with pytest.raises(RuntimeError, match=r"read_holding_registers\(address: 901, count: 1\) failed"):
                    await ctx.get_sku_type(1)
            else:
                assert await ctx.get_sku_type(1) == result
            assert len(sim.requests) == requests
            sim.clear_faults()
            # The next request is the loop's again.
            assert await asyncio.gather(*(ctx.get_sku_type(1) for _ in range(5))) == [SKU.SmallRight] * 5

        asyncio.run(asyncio.wait_for(main(), HANG_GUARD))
