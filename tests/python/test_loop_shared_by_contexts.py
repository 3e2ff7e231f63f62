"""Requests of several contexts in flight on one event loop at once, each port waited on by the
loop beside the others: every reply answers its own request, in order, and a deadline, a retry
or a cancellation on one port leaves the others' requests alone. Each test orders events by
what it sees on the wire or on the loop, never by time."""

import asyncio
import os

import pytest

import qv_halvex_sdk.main_mod as m
from sim.modbus_hand import ModbusRtuSim
from test_loop_hosted_requests import (
    DEADLINE_CASES,
    HANG_GUARD,
    SKU_REGISTER,
    queued,
    read_request,
    reply,
)

SKU = m.SkuType
# Each hand of a test answers with a SKU of its own, so that a reply read on another context's
# port would show.
VALUES = [1, 2, 3, 4]


def hand(value):
    sim = ModbusRtuSim(slaves=(1,))
    sim.set_holding(1, SKU_REGISTER, [value])
    return sim


def in_order(ctx, n):
    """Queues n requests on `ctx` at once, here and now: an awaitable of their results and of
    the order they completed in."""
    order = []
    calls = [ctx.get_sku_type(1) for _ in range(n)]
    for i, call in enumerate(calls):
        call.add_done_callback(lambda _, i=i: order.append(i))

    async def done():
        return list(await asyncio.gather(*calls)), order

    return done()


def port_handles(loop):
    """The handles of the loop's readers for the ports it waits on."""
    return [key.data[0] for key in loop._selector.get_map().values()
            if key.data[0] is not None and getattr(key.data[0]._callback, "__name__", "") == "_qv_port_ready"]


def watched_ports(loop):
    return len(port_handles(loop))


class PortReaderCalls:
    """Counts the calls of the loop's readers of every port."""

    def __init__(self, loop):
        self.count = 0
        for handle in port_handles(loop):
            def counted(*args, inner=handle._callback):
                self.count += 1
                return inner(*args)

            handle._callback = counted


async def opened(port):
    return await m.modbus_open(port, m.Baudrate.Baud115200)


def test_contexts_in_flight_together_each_get_their_own_replies_in_order():
    n = 40
    hands = [hand(v) for v in VALUES]
    for h in hands:
        h.__enter__()
    try:
        async def main():
            loop = asyncio.get_running_loop()
            ctxs = [await opened(h.port) for h in hands]
            # Every context has requests queued on its lock while the others' are in flight.
            runs = await asyncio.gather(*(in_order(ctx, n) for ctx in ctxs))
            for value, (results, order) in zip(VALUES, runs):
                assert results == [SKU(value)] * n
                assert order == list(range(n))
            # The loop waits on every port itself.
            assert watched_ports(loop) == 4
            # Alone again, a context's requests go on.
            assert [await ctxs[0].get_sku_type(1) for _ in range(100)] == [SKU(VALUES[0])] * 100

        asyncio.run(asyncio.wait_for(main(), HANG_GUARD))
    finally:
        for h in hands:
            h.__exit__(None, None, None)


# The faults of one loop-hosted request, now on A's hand: A's result and requests on the wire.
@pytest.mark.parametrize("fault, times, result, requests", DEADLINE_CASES)
def test_deadlines_and_retries_while_another_context_is_in_flight(fault, times, result, requests):
    n = 30
    with hand(3) as sim_a, hand(2) as sim_b:

        async def main():
            a, b = await opened(sim_a.port), await opened(sim_b.port)
            assert await a.get_sku_type(1) == SKU.SmallRight
            sim_a.clear_requests()
            sim_a.add_fault(fault, times, delay=0.15)
            # B's first request is in flight when A's starts, and B's go on while A waits.
            b_reads = asyncio.ensure_future(in_order(b, n))
            a_read = asyncio.ensure_future(a.get_sku_type(1))
            if result is None:
                with pytest.raises(RuntimeError, match=r"read_holding_registers\(address: 901, count: 1\) failed"):
                    await a_read
            else:
                assert await a_read == result
            assert await b_reads == ([SKU.MediumLeft] * n, list(range(n)))
            assert len(sim_a.requests) == requests
            sim_a.clear_faults()
            # Both go on, side by side.
            both = await asyncio.gather(asyncio.gather(*(a.get_sku_type(1) for _ in range(5))),
                                        asyncio.gather(*(b.get_sku_type(1) for _ in range(8))))
            assert list(both[0]) == [SKU.SmallRight] * 5
            assert list(both[1]) == [SKU.MediumLeft] * 8

        asyncio.run(asyncio.wait_for(main(), HANG_GUARD))


def test_a_request_cancelled_beside_another_contexts_leaves_no_reply_behind():
    pairs = [os.openpty() for _ in range(2)]
    try:
        (master_a, slave_a), (master_b, slave_b) = pairs

        async def main():
            loop = asyncio.get_running_loop()
            a = await opened(os.ttyname(slave_a))
            b = await opened(os.ttyname(slave_b))
            held = asyncio.ensure_future(b.get_sku_type(1))
            await loop.run_in_executor(None, read_request, master_b)
            # B's request waits for its reply all along.
            task = asyncio.ensure_future(a.get_sku_type(1))
            await loop.run_in_executor(None, read_request, master_a)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            # The loop waits on both ports.
            assert watched_ports(loop) == 2
            calls = PortReaderCalls(loop)
            os.write(master_a, reply(4))  # the cancelled request's reply, late
            # Taken and dropped by A's reader (B's port stays quiet until B is answered).
            deadline = loop.time() + HANG_GUARD
            while calls.count == 0 or queued(slave_a):
                assert loop.time() < deadline, "the late reply was never taken"
                await asyncio.sleep(0.001)
            # The next request of A drops it, and gets its own reply.
            task = asyncio.ensure_future(a.get_sku_type(1))
            await loop.run_in_executor(None, read_request, master_a)
            os.write(master_a, reply(3))
            assert await task == SKU.SmallRight
            os.write(master_b, reply(2))
            assert await held == SKU.MediumLeft

        asyncio.run(asyncio.wait_for(main(), HANG_GUARD))
    finally:
        for master, slave in pairs:
            os.close(master)
            os.close(slave)
