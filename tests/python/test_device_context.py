import asyncio
import json
import os
import threading

import pytest

import qv_halvex_sdk.main_mod as m

HW = m.HalvexHardwareType
CHECKS = ["uses_zelto1_motor_api", "uses_zelto2_motor_api", "uses_zelto3_motor_api", "uses_pressure_touch_api", "is_touch_hand"]


def checks(ctx, slave):
    return tuple(getattr(ctx, name)(slave) for name in CHECKS)


def panic_type():
    try:
        m.init_device_handler(m.HalvexProtocolType.Modbus)
    except BaseException as e:  # the panic exception is not an Exception subclass
        return type(e)
    raise AssertionError("no panic")


def test_class_identity_and_docs():
    cls = m.DeviceContext
    assert cls.__module__ == "builtins" and cls.__name__ == "DeviceContext"
    assert cls.__text_signature__ == "()"
    assert cls.__doc__.startswith("Device context for Python API.\n\nThis class wraps")
    assert cls.set_hardware_type.__text_signature__ == "($self, slave_id, hw_type)"
    assert cls.close.__text_signature__ == "($self)"
    assert cls.is_touch_hand.__doc__.startswith("Check if device has touch sensors.")
    with pytest.raises(TypeError):
        m.DeviceContext(1)


@pytest.mark.parametrize(
    "hw, expected",
    [
        (None, (True, False, False, False, False)),  # fresh context: hardware type 1
        (HW.Zelto2TouchPressure, (False, True, False, True, True)),
        (HW.Zelto3Apex, (False, False, True, False, True)),
        (HW.Zelto1Protobuf, (True, False, False, False, False)),
        (HW.Zelto1AdvancedTouch, (False, True, False, False, True)),
        (HW.Zelto2Basic, (False, True, False, False, False)),
    ],
)
def test_capability_checks_follow_the_cached_hardware_type(hw, expected):
    async def main():
        ctx = m.DeviceContext()
        if hw is not None:
            assert await ctx.set_hardware_type(5, hw) == ()
        assert checks(ctx, 5) == expected
        assert checks(ctx, 6) == (True, False, False, False, False)

    asyncio.run(main())


@pytest.mark.parametrize("slave", [248, 250, 255])
def test_slave_outside_the_table_is_refused_and_leaves_context_usable(slave):
    text = f"^Slave id {slave} is outside the per-slave table \\(0~247\\)$"

    async def main():
        ctx = m.DeviceContext()
        with pytest.raises(RuntimeError, match=text):
            await ctx.set_hardware_type(slave, HW.Zelto2Touch)
        assert await asyncio.wait_for(ctx.set_hardware_type(247, HW.Zelto2Touch), 10) == ()
        # The five checks follow one rule: they raise the same error.
        for name in CHECKS:
            with pytest.raises(RuntimeError, match=text):
                getattr(ctx, name)(slave)
        assert ctx.is_touch_hand(247) is True

    asyncio.run(main())


def test_argument_errors_are_raised_at_the_call_without_a_loop():
    ctx = m.DeviceContext()
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        ctx.set_hardware_type(256, HW.Zelto2Touch)
    with pytest.raises(OverflowError):
        ctx.is_touch_hand(-1)
    with pytest.raises(TypeError, match="argument 'slave_id': "):
        ctx.set_hardware_type("1", HW.Zelto2Touch)
    with pytest.raises(TypeError, match="argument 'hw_type': 'int' object cannot be converted to 'HalvexHardwareType'"):
        ctx.set_hardware_type(1, 11)
    with pytest.raises(TypeError, match="DeviceContext.set_hardware_type\\(\\) missing 1 required positional argument: 'hw_type'"):
        ctx.set_hardware_type(1)
    # Arguments are fine, but no event loop runs in this thread.
    with pytest.raises(RuntimeError, match="no running event loop"):
        ctx.set_hardware_type(True, HW.Zelto2Touch)
    assert ctx.is_touch_hand(1) is False  # nothing was done


def test_close_of_an_empty_context_and_results_are_empty_tuples():
    async def main():
        ctx = m.DeviceContext()
        assert await ctx.close() == ()
        assert await m.modbus_close(ctx) == ()
        assert await m.close_device_handler(ctx) == ()

    asyncio.run(main())


def test_many_operations_on_many_contexts_all_complete():
    async def main():
        contexts = [m.DeviceContext() for _ in range(20)]
        hws = [HW.Zelto1Touch, HW.Zelto2Touch, HW.Zelto3Pro]
        ops = [
            ctx.set_hardware_type(slave, hws[(i + slave) % 3])
            for i, ctx in enumerate(contexts)
            for slave in range(30)
        ]
        results = await asyncio.wait_for(asyncio.gather(*ops), 10)
        assert results == [()] * len(ops)
        for i, ctx in enumerate(contexts):
            for slave in range(30):
                expected = hws[(i + slave) % 3]
                assert ctx.uses_zelto3_motor_api(slave) == (expected == HW.Zelto3Pro)
                assert ctx.is_touch_hand(slave)

    asyncio.run(main())


def test_capability_check_from_another_thread_while_loop_runs():
    async def main():
        ctx = m.DeviceContext()
        await ctx.set_hardware_type(3, HW.Zelto2Touch)
        results = []
        threads = [threading.Thread(target=lambda: results.append(ctx.is_touch_hand(3))) for _ in range(8)]
        for t in threads:
            t.start()
        await asyncio.gather(*[ctx.set_hardware_type(4, HW.Zelto3Basic) for _ in range(50)])
        for t in threads:
            t.join(5)
        assert results == [True] * 8

    asyncio.run(main())


def test_cancelled_operation_delivers_nothing_and_raises_cancelled():
    async def main():
        ctx = m.DeviceContext()
        fut = ctx.set_hardware_type(2, HW.Zelto2Touch)
        fut.cancel()
        with pytest.raises(asyncio.CancelledError):
            await fut
        # The context stays usable. The cancelled operation may still have run (before or after
        # this one): its outcome is only discarded.
        assert await asyncio.wait_for(ctx.set_hardware_type(2, HW.Zelto3Basic), 2) == ()
        assert ctx.is_touch_hand(2)

    asyncio.run(main())


def test_python_callback_inside_an_operation():
    # A transport callback runs on a runtime worker while its operation holds the context
    # lock: a capability check there must fail at once rather than wait for that lock, and
    # an awaitable started there belongs to the operation's event loop.
    from sim.can_hand import CanHand
    from sim.hands import PROFILES, load_can

    async def main():
        hand = CanHand(slave=1)
        load_can(hand, PROFILES["zelto2_basic"])
        ctx = m.init_device_handler(m.HalvexProtocolType.Can)
        other = m.DeviceContext()
        seen, started = [], []

        def tx(slave, can_id, data):
            try:
                ctx.is_touch_hand(1)
            except BaseException as e:  # noqa: B036 - the panic exception is a BaseException
                seen.append(type(e).__name__)
            if not started:
                started.append(other.set_hardware_type(1, HW.Zelto3Pro))
            hand.tx(slave, can_id, data)

        m.set_can_tx_callback(tx)
        m.set_can_rx_callback(hand.rx)
        info = await ctx.get_device_info(1)
        assert started[0].get_loop() is asyncio.get_running_loop()
        assert await started[0] == ()
        return info, seen, other.uses_zelto3_motor_api(1)

    info, seen, nested_done = asyncio.run(asyncio.wait_for(main(), 10))
    assert info.hardware_type == HW.Zelto2Basic
    assert seen and set(seen) == {panic_type().__name__}
    assert nested_done


CHECKS_SCRIPT = """
import asyncio, json, os, threading
import qv_halvex_sdk.main_mod as m
CHECKS = {checks!r}
master, follower = os.openpty()
async def open_hand(hw):
    ctx = await m.modbus_open(os.ttyname(follower), m.Baudrate.Baud115200)
    await ctx.set_hardware_type(1, getattr(m.HalvexHardwareType, hw))
    return ctx
async def positions(ctx):
    return await ctx.get_finger_positions(1)
"""


def test_capability_checks_inside_a_callback_of_an_operation_answer_at_once(fresh_python):
    # A register callback runs inside the operation that holds the context lock, on the event
    # loop's thread that awaits it: a check there answers from the cached hardware type.
    r = fresh_python(CHECKS_SCRIPT.format(checks=CHECKS) + """
answers = []
def read(slave, address, count):
    answers.append([getattr(ctx, name)(1) for name in CHECKS])
    try:
        ctx.is_touch_hand(250)
    except RuntimeError as e:
        answers.append(str(e))
    return [0] * count
m.set_modbus_read_input_callback(read)
ctx = asyncio.run(open_hand("Zelto2TouchPressure"))
print(json.dumps([asyncio.run(positions(ctx)), answers]))
""", timeout=120)
    assert r.returncode == 0, r.stderr[-4000:]
    positions, answers = json.loads(r.stdout.strip().splitlines()[-1])
    assert positions == [0] * 6
    assert answers == [[False, True, False, True, True], "Slave id 250 is outside the per-slave table (0~247)"]


def test_capability_check_from_a_loop_thread_while_another_threads_callback_holds_an_operation(fresh_python):
    # The operation holds the context lock for as long as its callback blocks; a check from
    # another thread's event loop meanwhile answers without waiting for that lock. The check
    # runs in a thread of its own: were it to wait, the join gives up and the test fails.
    r = fresh_python(CHECKS_SCRIPT.format(checks=CHECKS) + """
entered, release = threading.Event(), threading.Event()
def read(slave, address, count):
    entered.set()
    release.wait(120)
    return [0] * count
m.set_modbus_read_input_callback(read)
ctx = asyncio.run(open_hand("Zelto3Apex"))
holder = threading.Thread(target=lambda: asyncio.run(positions(ctx)))
holder.start()
assert entered.wait(60)
answers = []
async def check():
    answers.append([getattr(ctx, name)(1) for name in CHECKS])
checker = threading.Thread(target=lambda: asyncio.run(check()))
checker.start()
checker.join(30)
answered_while_held = not checker.is_alive() and not release.is_set()
release.set()
holder.join(60)
checker.join(60)
print(json.dumps([answered_while_held, answers]))
""", timeout=240)
    assert r.returncode == 0, r.stderr[-4000:]
    assert json.loads(r.stdout.strip().splitlines()[-1]) == [True, [[False, False, True, False, True]]]
