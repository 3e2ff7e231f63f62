"""Requests of several contexts in flight on one event loop at once, each port waited on by the
loop beside the others: every reply answers its own request, in order, and a deadline, a retry
or a cancellation on one port leaves the others' requests alone. Each test orders events by
what it sees on the wire or on the loop, never by time."""

import asyncio
import itertools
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
# The values get_sku_type knows, in the order the cycling hands give them.
CYCLE = [1, 2, 3, 4]


def cycling_hand(phase):
    """A hand whose SKU register takes the next value of CYCLE at every read, from `phase` on:
    a reply answers its own request only if the values come back in order."""
    sim = ModbusRtuSim(slaves=(1,))
    values = itertools.cycle(CYCLE[phase:] + CYCLE[:phase])

    def next_value(slave, function, address, count):
        if function == 0x03 and address == SKU_REGISTER:
            sim.holding[slave][SKU_REGISTER] = next(values)

    sim.read_hooks.append(next_value)
    return sim


def expected(phase, n):
    cycle = CYCLE[phase:] + CYCLE[:phase]
    return [SKU(cycle[i % 4]) for i in range(n)]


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
    hands = [cycling_hand(phase) for phase in range(4)]
    for h in hands:
        h.__enter__()
    try:
        async def main():
            loop = asyncio.get_running_loop()
            ctxs = [await opened(h.port) for h in hands]
            # Every context has requests queued on its lock while the others' are in flight.
            results = await asyncio.gather(
                *(asyncio.gather(*(ctx.get_sku_type(1) for _ in range(n))) for ctx in ctxs))
            for phase, got in enumerate(results):
                assert list(got) == expected(phase, n)
            # The loop waits on every port itself.
            assert watched_ports(loop) == 4
            # Alone again, a context's requests go on in order.
            more = [await ctxs[0].get_sku_type(1) for _ in range(100)]
            assert more == expected(0, n + 100)[n:]

        asyncio.run(asyncio.wait_for(main(), HANG_GUARD))
    finally:
        for h in hands:
            h.__exit__(None, None, None)


# The faults of one loop-hosted request, now on A's hand: A's result and requests on the wire.
@pytest.mark.parametrize("fault, times, result, requests", DEADLINE_CASES)
def test_deadlines_and_retries_while_another_context_is_in_flight(fault, times, result, requests):
    n = 30
    with ModbusRtuSim(slaves=(1,)) as sim_a, cycling_hand(0) as sim_b:
        sim_a.set_holding(1, SKU_REGISTER, [3])

        async def main():
            a, b = await opened(sim_a.port), await opened(sim_b.port)
            assert await a.get_sku_type(1) == SKU.SmallRight
            sim_a.clear_requests()
            sim_a.add_fault(fault, times, delay=0.15)
            # B's first request is in flight when A's starts, and B's go on while A waits.
            b_reads = asyncio.gather(*(b.get_sku_type(1) for _ in range(n)))
            a_read = asyncio.ensure_future(a.get_sku_type(1))
            if result is None:
                with pytest.raises(RuntimeError, match=r"read_holding_registers\(address: 901, count: 1\) failed"):
                    await a_read
            else:
                assert await a_read == result
            assert list(await b_reads) == expected(0, n)
            assert len(sim_a.requests) == requests
            sim_a.clear_faults()
            # Both go on, side by side.
            both = await asyncio.gather(asyncio.gather(*(a.get_sku_type(1) for _ in range(5))),
                                        asyncio.gather(*(b.get_sku_type(1) for _ in range(8))))
            assert list(both[0]) == [SKU.SmallRight] * 5
            assert list(both[1]) == expected(0, n + 8)[n:]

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
