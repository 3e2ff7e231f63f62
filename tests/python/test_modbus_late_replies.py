"""Modbus RTU replies carry no request id: a reply answers a request only because nothing else
is in flight. A request given up while its reply is on its way (cancelled, or past its
deadline) must not lend that reply to the next request; and a reply that reached the port in
time counts, even when the loop that waits on the port was busy when the deadline passed.

The hand holds back its reply to the first read until the test lets it go, and its fingers
have moved by the next read, so that a reply that answers the wrong request shows in the
values. The test sets the order of events; no outcome depends on a clock."""

import asyncio
import contextlib
import logging
import threading
import time

import pytest

import qv_halvex_sdk.main_mod as m
from sim.modbus_hand import ModbusRtuSim

HW = m.HalvexHardwareType
SKU = m.SkuType
SLAVE = 1
HANG_GUARD = 20.0  # seconds; only ever reached by a hang

# The live registers the reads below take, before and after the fingers moved: a
# generation-1 hand's finger positions (input registers, in tenths) and the SKU register.
POSITIONS, SKU_REGISTER = 2000, 901
BEFORE = {POSITIONS: [10, 20, 30, 40, 50, 60], SKU_REGISTER: [2]}
AFTER = {POSITIONS: [70, 60, 50, 40, 30, 20], SKU_REGISTER: [3]}
TARGETS = [800, 0, 500, 1000, 300, 100]


def unified(values):
    return [v * 10 for v in values]


class HeldReply:
    """Read hook: the first read is served only once the test releases it (its reply then
    carries the registers as they were); every later read finds the fingers moved."""

    def __init__(self, sim):
        self.sim = sim
        self.reads = 0
        self.held = threading.Event()
        self.release = threading.Event()

    def __call__(self, slave, function, address, count):
        self.reads += 1
        if self.reads == 1:
            self.held.set()
            self.release.wait(HANG_GUARD)
            return
        for start, values in AFTER.items():
            bank = self.sim.inputs if start == POSITIONS else self.sim.holding
            for i, v in enumerate(values):
                bank[slave][start + i] = v


@contextlib.asynccontextmanager
async def slow_hand():
    with ModbusRtuSim(slaves=(SLAVE,)) as sim:
        sim.set_input(SLAVE, POSITIONS, BEFORE[POSITIONS])
        sim.set_holding(SLAVE, SKU_REGISTER, BEFORE[SKU_REGISTER])
        hook = HeldReply(sim)
        sim.read_hooks.append(hook)
        ctx = await m.modbus_open(sim.port, m.Baudrate.Baud115200)
        try:
            await ctx.set_hardware_type(SLAVE, HW.Zelto1Basic)
            yield sim, hook, ctx
        finally:
            hook.release.set()
            await m.modbus_close(ctx)


async def held(hook):
    """Until the first read is on the wire and the hand holds its reply."""
    loop = asyncio.get_running_loop()
    assert await loop.run_in_executor(None, hook.held.wait, HANG_GUARD), "the read never reached the hand"


async def cancelled_read(ctx, hook):
    first = asyncio.ensure_future(ctx.get_finger_positions(SLAVE))
    await held(hook)
    first.cancel()
    with pytest.raises(asyncio.CancelledError):
        await first


async def read_past_its_deadline(ctx, hook):
    # The hand answers only after the attempt's bound: the read fails as a timeout.
    with pytest.raises(RuntimeError, match=r"read_input_registers\(address: 2000, count: 6\) failed"):
        await ctx.get_finger_positions(SLAVE)
    assert hook.held.is_set()


GIVEN_UP = {"cancelled": cancelled_read, "deadline": read_past_its_deadline}

# (how the first read was given up, the call made right after it, what that call must give)
NEXT_CASES = [
    ("cancelled", "read", unified(AFTER[POSITIONS])),
    ("deadline", "read", unified(AFTER[POSITIONS])),
    ("cancelled", "write", ()),
    ("deadline", "write", ()),
]


@pytest.mark.parametrize("given_up, call, expected", NEXT_CASES)
def test_a_reply_held_back_answers_only_its_own_request(given_up, call, expected, records):
    async def main():
        async with slow_hand() as (sim, hook, ctx):
            await GIVEN_UP[given_up](ctx, hook)
            # Started while the first read's reply is still held: a request that went out now
            # would take that reply for its own.
            if call == "read":
                nxt = ctx.get_finger_positions(SLAVE)
            else:
                nxt = ctx.set_finger_positions(SLAVE, TARGETS)
            hook.release.set()
            result = await nxt
            return result, [r.summary() for r in sim.requests], sim.get_holding(SLAVE, 1010, 6)

    result, wire, positions = asyncio.run(asyncio.wait_for(main(), HANG_GUARD))
    assert result == expected
    if call == "read":
        assert wire == ["1:4:2000:6", "1:4:2000:6"]
    else:
        # The hand received and carried out the write once, and the program knows it did.
        assert wire == ["1:4:2000:6", "1:16:1010:6:80,0,50,100,30,10"]
        assert positions == [80, 0, 50, 100, 30, 10]
    discarded = [msg for name, level, msg in records
                 if name == "qv_halvex_sdk.modbus.rtu_client" and msg.startswith("discarded ")]
    assert discarded and all(level == "DEBUG" for name, level, msg in records if name == "qv_halvex_sdk.modbus.rtu_client")
    assert sum(int(msg.split()[1]) for msg in discarded) == 5 + 2 * 6


def test_a_reply_that_came_in_time_counts_though_the_loop_was_busy():
    with ModbusRtuSim(slaves=(SLAVE,)) as sim:
        sim.set_input(SLAVE, POSITIONS, BEFORE[POSITIONS])

        async def main():
            ctx = await m.modbus_open(sim.port, m.Baudrate.Baud115200)
            try:
                await ctx.set_hardware_type(SLAVE, HW.Zelto1Basic)
                # The request goes out on this thread; its reply is read by this loop.
                pending = ctx.get_finger_positions(SLAVE)
                # The loop is busy (numerical work between awaits) until well past the
                # request's deadline; the hand answered meanwhile.
                guard = time.monotonic() + HANG_GUARD
                while not sim.replies:
                    assert time.monotonic() < guard, "the hand never answered"
                    time.sleep(0.001)
                time.sleep(0.15)
                return await pending
            finally:
                await m.modbus_close(ctx)

        assert asyncio.run(asyncio.wait_for(main(), HANG_GUARD)) == unified(BEFORE[POSITIONS])
        assert [r.summary() for r in sim.requests] == ["1:4:2000:6"]


# ---- A late reply costs no other request a wait ------------------------------------------------
#
# The hand answers a request only when it hears the next one (the "deferred" fault): the answer
# of a slave so slow that the master has moved on. A request whose reply that late answer cannot
# pass for goes out at once; the late answer arrives first and is told apart by its head.


def warnings(records):
    return [msg for name, level, msg in records if level == "WARNING" and name.startswith("qv_halvex_sdk")]


def discarded_bytes(records):
    return sum(int(msg.split()[1]) for name, level, msg in records
               if name == "qv_halvex_sdk.modbus.rtu_client" and msg.startswith("discarded "))


def test_a_read_right_after_a_retry_answered_late_goes_out_at_once(records):
    # get_device_info reads the SKU (holding) and then the serial number and firmware version
    # (input). The SKU read's first attempt is answered when its retry comes, and answers it;
    # the retry's answer comes when the serial-number read does, ahead of its reply.
    from sim.hands import PROFILES, load_modbus

    profile = PROFILES["zelto1_basic"]
    with ModbusRtuSim(slaves=(SLAVE,)) as sim:
        load_modbus(sim, SLAVE, profile)
        sim.add_fault("deferred", times=2)

        async def main():
            ctx = await m.modbus_open(sim.port, m.Baudrate.Baud115200)
            try:
                return await ctx.get_device_info(SLAVE)
            finally:
                await m.modbus_close(ctx)

        info = asyncio.run(asyncio.wait_for(main(), HANG_GUARD))
        wire = [r.summary() for r in sim.requests]
    assert (info.serial_number, info.firmware_version) == (profile.serial_number, profile.firmware_version)
    assert wire == ["1:3:901:1", "1:3:901:1", "1:4:3010:10", "1:4:3000:10"]
    assert warnings(records) == ["slave[1] read_holding_registers(address: 901, count: 1) timeout, retry 0/2"]
    assert discarded_bytes(records) == 5 + 2


async def protected_currents_of_a_zelto2(ctx, slave):
    await ctx.set_hardware_type(slave, HW.Zelto2Basic)
    return await ctx.get_finger_protected_currents(slave)


# (what the call right after a slow slave 2's SKU read asks, the call, what it gives, its request)
AFTER_A_SLOW_SLAVE = [
    ("another slave", lambda ctx: ctx.get_sku_type(1), SKU.SmallLeft, "1:3:901:1"),
    ("another function", lambda ctx: ctx.get_finger_positions(2), unified(BEFORE[POSITIONS]), "2:4:2000:6"),
    ("another length", lambda ctx: protected_currents_of_a_zelto2(ctx, 2), [0] * 6, "2:3:930:6"),
    ("a write", lambda ctx: ctx.set_finger_positions(2, TARGETS), (), "2:16:1010:6:80,0,50,100,30,10"),
]


@pytest.mark.parametrize("call, expected, request_line", [c[1:] for c in AFTER_A_SLOW_SLAVE],
                         ids=[c[0] for c in AFTER_A_SLOW_SLAVE])
def test_a_late_reply_is_told_apart_from_the_next_one_by_its_head(call, expected, request_line, records):
    with ModbusRtuSim(slaves=(1, 2)) as sim:
        sim.set_holding(1, SKU_REGISTER, [4])
        sim.set_holding(2, SKU_REGISTER, [2])
        sim.set_input(2, POSITIONS, BEFORE[POSITIONS])
        # Both attempts of slave 2's SKU read are answered only once the next request is heard.
        sim.add_fault("deferred", times=2)

        async def main():
            ctx = await m.modbus_open(sim.port, m.Baudrate.Baud115200)
            try:
                slow = await ctx.get_sku_type(2)
                return slow, await call(ctx)
            finally:
                await m.modbus_close(ctx)

        slow, result = asyncio.run(asyncio.wait_for(main(), HANG_GUARD))
        wire = [r.summary() for r in sim.requests]
    assert slow == SKU.MediumLeft and result == expected
    assert wire == ["2:3:901:1", "2:3:901:1", request_line]
    # Only the first attempt's timeout: the late answer reached no other request.
    assert warnings(records) == ["slave[2] read_holding_registers(address: 901, count: 1) timeout, retry 0/2"]
    assert discarded_bytes(records) == 5 + 2


# ---- One reply, one request, whichever attempt it answers ---------------------------------------
#
# A reply is expected until one timeout after its own attempt's deadline. A slave that always
# answers a little later than the attempt's bound (here 0.15 s, the bound being 0.1 s) keeps to
# that: the other attempt of a retry that the first attempt's reply answered must answer no
# later request either.

SLOW = 0.15


class FirstHeld:
    """Read and write hook: the first request is carried out but answered only once the test
    releases it; with `counted`, the SKU register holds the number of reads so far plus one."""

    def __init__(self, sim, counted=False):
        self.sim = sim
        self.counted = counted
        self.requests = 0
        self.release = threading.Event()

    def _hold(self):
        self.requests += 1
        if self.requests == 1:
            self.release.wait(HANG_GUARD)

    def on_read(self, slave, function, address, count):
        if self.counted:
            self.sim.holding[slave][SKU_REGISTER] = self.requests + 2
        self._hold()

    def on_write(self, slave, address, values):
        self._hold()


@contextlib.contextmanager
def released_on_retry(hook):
    """The first attempt's reply goes out as its retry goes on the wire."""

    class OnRetry(logging.Handler):
        def emit(self, rec):
            if rec.getMessage().endswith("timeout, retry 0/2"):
                hook.release.set()

    handler = OnRetry(level=logging.WARNING)
    logging.getLogger("qv_halvex_sdk").addHandler(handler)
    try:
        yield
    finally:
        hook.release.set()
        logging.getLogger("qv_halvex_sdk").removeHandler(handler)


@pytest.mark.parametrize("later", [None, SLOW], ids=["later replies at once", "later replies a little late"])
def test_a_retry_is_answered_by_either_attempt_and_the_other_reply_by_no_later_request(later, records):
    # get_sku_type retries a timed-out attempt at once; the hand lets the first attempt's reply
    # go as the retry starts. Both ask the same question, so that reply answers; the retry's
    # own reply, which follows (at once, or a little later than the bound, as every later
    # reply), must not answer the next read.
    with ModbusRtuSim(slaves=(SLAVE,)) as sim:
        hook = FirstHeld(sim, counted=True)
        sim.read_hooks.append(hook.on_read)
        if later:
            sim.add_fault("late", delay=0)
            sim.add_fault("late", times=None, delay=later)

        async def main():
            ctx = await m.modbus_open(sim.port, m.Baudrate.Baud115200)
            try:
                return await ctx.get_sku_type(SLAVE), await ctx.get_sku_type(SLAVE)
            finally:
                await m.modbus_close(ctx)

        with released_on_retry(hook):
            first, second = asyncio.run(asyncio.wait_for(main(), HANG_GUARD))
        wire = [r.summary() for r in sim.requests]
    # Read 1 found 2 and answered the first call; read 2's reply answered nothing; the second
    # call's first read (read 3) found 4.
    assert (first, second) == (SKU.MediumLeft, SKU.SmallLeft)
    retried = 2 if later else 1
    assert wire == ["1:3:901:1"] * (2 + retried)
    assert warnings(records) == ["slave[1] read_holding_registers(address: 901, count: 1) timeout, retry 0/2"] * retried


def test_the_other_attempts_echo_confirms_no_later_write():
    # The LED write is answered as the SKU reads above; the same write made again is carried
    # out by the hand, which never answers it: it is no write the program may take as done.
    with ModbusRtuSim(slaves=(SLAVE,)) as sim:
        hook = FirstHeld(sim)
        sim.write_hooks.append(hook.on_write)
        sim.add_fault("late", delay=0)
        sim.add_fault("late", delay=SLOW)
        sim.add_fault("late", times=None, delay=HANG_GUARD * 3)

        async def main():
            ctx = await m.modbus_open(sim.port, m.Baudrate.Baud115200)
            try:
                await ctx.set_led_enabled(SLAVE, False)
                with pytest.raises(RuntimeError, match=r"failed after 2 attempts"):
                    await ctx.set_led_enabled(SLAVE, False)
            finally:
                await m.modbus_close(ctx)

        with released_on_retry(hook):
            asyncio.run(asyncio.wait_for(main(), HANG_GUARD))
        assert [r.function for r in sim.requests] == [6] * 4


def test_an_exception_answers_the_request_it_was_sent_for(records):
    # The SKU read's first request is lost on the line, its retry answered: the lost one's
    # reply may still come. Slave 1's exception to the next read (six registers at 930, which
    # this hand does not have) could be either's; no other reply follows it, so it is that
    # read's own.
    with ModbusRtuSim(slaves=(SLAVE,)) as sim:
        sim.set_holding(SLAVE, SKU_REGISTER, [2])
        sim.set_strict(SLAVE)
        sim.add_fault("silence")

        async def main():
            ctx = await m.modbus_open(sim.port, m.Baudrate.Baud115200)
            try:
                sku = await ctx.get_sku_type(SLAVE)
                with pytest.raises(RuntimeError) as failed:
                    await protected_currents_of_a_zelto2(ctx, SLAVE)
                return sku, str(failed.value)
            finally:
                await m.modbus_close(ctx)

        sku, error = asyncio.run(asyncio.wait_for(main(), HANG_GUARD))
        wire = [r.summary() for r in sim.requests]
    assert sku == SKU.MediumLeft
    assert error == ("Error getting finger protected currents: slave[1] read_holding_registers(address: 930, "
                     "count: 6) failed after 2 attempts")
    assert wire == ["1:3:901:1", "1:3:901:1", "1:3:930:6", "1:3:930:6"]
    assert warnings(records) == [
        "slave[1] read_holding_registers(address: 901, count: 1) timeout, retry 0/2",
        "slave[1] read_holding_registers(address: 930, count: 6) failed with exception: IllegalDataAddress, retry 0/2",
        "slave[1] read_holding_registers(address: 930, count: 6) failed with exception: IllegalDataAddress, retry 1/2",
    ]
    assert discarded_bytes(records) == 0


def test_the_rest_of_a_late_reply_cut_in_two_is_no_head_of_the_next_reply(records):
    # Slave 2's positions come so late that their head reaches the port while slave 1's
    # positions read waits for its (lost) reply, and their rest only after that read gave up:
    # the SKU read that follows must read that rest as what it is, whenever it comes.
    with ModbusRtuSim(slaves=(SLAVE, 2)) as sim:
        sim.set_input(2, POSITIONS, [0x0A0B] * 6)
        sim.set_holding(SLAVE, SKU_REGISTER, [2])
        # Slave 2's read: its head 0.07 s into the next read's 0.1 s, the rest 0.06 s later.
        sim.add_fault("deferred", split=4, delay=0.07, rest_delay=0.06)
        sim.add_fault("silence")  # slave 1's positions read
        sim.add_fault("late", delay=0.06)  # the SKU read: answered after that rest

        async def main():
            ctx = await m.modbus_open(sim.port, m.Baudrate.Baud115200)
            try:
                for slave in (2, SLAVE):
                    with pytest.raises(RuntimeError, match=r"read_input_registers\(address: 2000, count: 6\) failed"):
                        await ctx.get_finger_positions(slave)
                return await ctx.get_sku_type(SLAVE)
            finally:
                await m.modbus_close(ctx)

        sku = asyncio.run(asyncio.wait_for(main(), HANG_GUARD))
        wire = [r.summary() for r in sim.requests]
    assert sku == SKU.MediumLeft
    assert wire == ["2:4:2000:6", "1:4:2000:6", "1:3:901:1"]
    assert warnings(records) == []
    assert discarded_bytes(records) == 5 + 2 * 6


# ---- An exception is weighed when it comes, by the next reply of its slave -------------------
#
# An exception of a slave that a late reply of that slave and function could be as well is the
# late one's only if a reply of that slave that follows it shows so: the request's own, or one
# more late reply than those still due. Whether a late reply is expected is asked as each reply
# comes; another slave's replies say nothing of the order of this one's.

SERIAL_NUMBER = 3010  # generation 1: ten input registers, read with a retry


def v3_serial_number():
    """Generation 3 reads its ten registers once, at the address the register map in use gives."""
    return 3050 if m.get_v3_protocol() else 30166


def test_an_exception_is_weighed_by_what_was_expected_when_it_came(records):
    # Neither attempt of the serial-number read is answered: their replies are expected until
    # one timeout after the second one's deadline. 40 ms after the read failed the positions
    # are read; the hand's exception to the second attempt comes 30 ms into that read, while
    # it is still expected, and the positions 80 ms after the read went out, once it is not.
    with ModbusRtuSim(slaves=(SLAVE,)) as sim:
        sim.set_input(SLAVE, POSITIONS, BEFORE[POSITIONS])
        sim.set_strict(SLAVE)  # no serial number: IllegalDataAddress
        sim.add_fault("silence")
        sim.add_fault("deferred", delay=0.03)
        sim.add_fault("late", delay=0.08)

        async def main():
            ctx = await m.modbus_open(sim.port, m.Baudrate.Baud115200)
            try:
                await ctx.set_hardware_type(SLAVE, HW.Zelto1Basic)
                with pytest.raises(RuntimeError, match=r"address: 3010, count: 10\) failed after 2 attempts"):
                    await ctx.get_device_sn(SLAVE)
                await asyncio.sleep(0.04)
                return await ctx.get_finger_positions(SLAVE)
            finally:
                await m.modbus_close(ctx)

        positions = asyncio.run(asyncio.wait_for(main(), HANG_GUARD))
        wire = [r.summary() for r in sim.requests]
        sent = list(sim.replies)
    assert positions == unified(BEFORE[POSITIONS])
    # The exception went out between the positions request and its reply.
    assert [r[1] for r in sent] == [0x84, 0x04]
    assert wire == [f"1:4:{SERIAL_NUMBER}:10"] * 2 + ["1:4:2000:6"]
    assert warnings(records) == [
        f"slave[1] read_input_registers(address: {SERIAL_NUMBER}, count: 10) timeout, retry {i}/2" for i in (0, 1)
    ]
    assert discarded_bytes(records) == 5


@contextlib.asynccontextmanager
async def hand_of_two_generations(sim):
    """Slave 1 read as a generation-1 hand, then as a generation-3 one (whose serial number is
    one read of ten registers)."""
    ctx = await m.modbus_open(sim.port, m.Baudrate.Baud115200)
    try:
        await ctx.set_hardware_type(SLAVE, HW.Zelto1Basic)
        yield ctx
    finally:
        await m.modbus_close(ctx)


def test_another_slaves_late_reply_says_nothing_of_whose_an_exception_is(records):
    # Slave 2's SKU read is answered late: its first attempt's reply answers the retry, and the
    # retry's comes right behind the hand's exception to slave 1's serial-number read, two
    # requests later. In between, slave 1's positions read is given up: its reply may still
    # come, and an exception would fit it as well. Nothing of slave 1 follows the exception.
    with ModbusRtuSim(slaves=(SLAVE, 2)) as sim:
        sim.set_holding(2, SKU_REGISTER, [2])
        sim.add_fault("deferred")
        sim.add_fault("deferred", skip=1, behind=True)
        sim.add_fault("silence")
        sim.add_fault("exception", code=2)

        async def main():
            async with hand_of_two_generations(sim) as ctx:
                sku = await ctx.get_sku_type(2)
                given_up = asyncio.ensure_future(ctx.get_finger_positions(SLAVE))
                loop = asyncio.get_running_loop()
                await loop.run_in_executor(None, sim.wait_for_requests, 3, HANG_GUARD)
                given_up.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await given_up
                await ctx.set_hardware_type(SLAVE, HW.Zelto3Basic)
                with pytest.raises(RuntimeError) as failed:
                    await ctx.get_device_sn(SLAVE)
                return sku, str(failed.value)

        sku, error = asyncio.run(asyncio.wait_for(main(), HANG_GUARD))
        wire = [r.summary() for r in sim.requests]
        sent = list(sim.replies)
    serial = f"slave[1] read_input_registers(address: {v3_serial_number()}, count: 10)"
    assert sku == SKU.MediumLeft
    assert error.endswith(f"{serial} failed")
    assert wire == ["2:3:901:1", "2:3:901:1", "1:4:2000:6", f"1:4:{v3_serial_number()}:10"]
    assert [r[:2] for r in sent] == [b"\x02\x03", b"\x01\x84", b"\x02\x03"]
    assert warnings(records) == [
        "slave[2] read_holding_registers(address: 901, count: 1) timeout, retry 0/2",
        f"{serial} failed with exception: IllegalDataAddress",
    ]
    assert discarded_bytes(records) == 5 + 2


def test_an_exception_before_the_one_late_reply_of_another_length_is_the_requests_own(records):
    # The positions read (one attempt) gives up on a reply that comes right behind the hand's
    # exception to the serial-number read that follows, which reads ten registers once. Only
    # that one positions reply was due: the exception came ahead of it, and is the
    # serial-number read's own.
    with ModbusRtuSim(slaves=(SLAVE,)) as sim:
        sim.set_input(SLAVE, POSITIONS, BEFORE[POSITIONS])
        sim.add_fault("deferred", behind=True)
        sim.add_fault("exception", code=2)

        async def main():
            async with hand_of_two_generations(sim) as ctx:
                with pytest.raises(RuntimeError, match=r"read_input_registers\(address: 2000, count: 6\) failed"):
                    await ctx.get_finger_positions(SLAVE)
                await ctx.set_hardware_type(SLAVE, HW.Zelto3Basic)
                with pytest.raises(RuntimeError) as failed:
                    await ctx.get_device_sn(SLAVE)
                # The late reply was counted off: a read of its shape goes out at once.
                await ctx.set_hardware_type(SLAVE, HW.Zelto1Basic)
                return str(failed.value), await ctx.get_finger_positions(SLAVE)

        error, positions = asyncio.run(asyncio.wait_for(main(), HANG_GUARD))
        wire = [r.summary() for r in sim.requests]
        sent = list(sim.replies)
    serial = f"slave[1] read_input_registers(address: {v3_serial_number()}, count: 10)"
    assert positions == unified(BEFORE[POSITIONS])
    assert error.endswith(f"{serial} failed")
    assert wire == ["1:4:2000:6", f"1:4:{v3_serial_number()}:10", "1:4:2000:6"]
    assert [r[:2] for r in sent] == [b"\x01\x84", b"\x01\x04", b"\x01\x04"]
    assert warnings(records) == [f"{serial} failed with exception: IllegalDataAddress"]
    assert not [msg for name, level, msg in records if "held back" in msg]
