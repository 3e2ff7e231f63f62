"""The transport callback registry seen from Python: the five setters, what the Python
objects are called with, and how what they return or raise becomes the operation's result."""

import gc
import threading
import weakref

import pytest

import qv_halvex_sdk.main_mod as m
from can_probe import CAN, HOLDING, INPUT, enable_debug, error_of, probe, records, run

SETTERS = (
    "set_can_tx_callback",
    "set_can_rx_callback",
    "set_modbus_read_input_callback",
    "set_modbus_read_holding_callback",
    "set_modbus_write_callback",
)


def test_setters_take_any_object_and_return_none(fresh_python):
    # In a fresh process: slots are never emptied, and a filled Modbus slot takes over the
    # register access of every later test in the same process.
    r = fresh_python(
        f"""
        import qv_halvex_sdk.main_mod as m
        for name in {SETTERS!r}:
            setter = getattr(m, name)
            assert setter.__text_signature__ == "(func)", name
            for func in (print, None, 42, "text"):
                assert setter(func) is None
            assert setter(func=None) is None
            for bad in ((), (None, None)):
                try:
                    setter(*bad)
                except TypeError:
                    pass
                else:
                    raise AssertionError(name)
        print("ok")
        """,
        timeout=30,
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


def test_empty_slots_give_their_texts(fresh_python):
    # Slots are never emptied: only a fresh process sees them empty.
    r = fresh_python(
        """
        import asyncio
        import _qv_can_probe as p
        async def attempt(call):
            try:
                return await call()
            except RuntimeError as e:
                return str(e)
        async def main():
            print(await attempt(lambda: p.can_write(1, 2, b"x")))
            print(await attempt(lambda: p.can_read(1, 2, 1)))
            # No Modbus callback: register access falls through to the missing RTU client.
            print(await attempt(lambda: p.read_registers(2, 3, 1, 0, 1)))
            print(p.has_modbus_callbacks())
            p.set_modbus_write_callback(None)
            p.set_modbus_read_input_callback(None)
            p.set_modbus_read_holding_callback(None)
            print(p.has_modbus_callbacks())
            print(await attempt(lambda: p.read_registers(2, 3, 1, 0, 1)))
        asyncio.run(main())
        """,
        timeout=30,
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "CAN TX callback not set",
        "CAN FD read callback not set",
        "Modbus RTU context is not initialized",
        "[False, False, False]",
        "[True, True, True]",
        "TypeError: 'NoneType' object is not callable",
    ]


def test_python_objects_are_called_with_plain_values():
    calls = []

    def tx(*args):
        calls.append(("tx", args))
        return "ignored"

    def rx(*args):
        calls.append(("rx", args))
        return (0x123, b"\x01")

    def write(*args):
        calls.append(("write", args))
        return 99

    def read_input(*args):
        calls.append(("input", args))
        return [1, 2]

    def read_holding(*args):
        calls.append(("holding", args))
        return (3,)

    probe.set_can_tx_callback(tx)
    probe.set_can_rx_callback(rx)
    probe.set_modbus_write_callback(write)
    probe.set_modbus_read_input_callback(read_input)
    caller = threading.get_ident()
    seen = []
    probe.set_modbus_read_holding_callback(lambda *a: seen.append(threading.get_ident()) or read_holding(*a))

    assert run(lambda: probe.can_write(7, 0x1ABCDEF, [1, 42])) is None
    assert run(lambda: probe.can_read(7, 0x1ABCDEF, 0)) == (0x123, b"\x01")
    assert run(lambda: probe.write_single_register(CAN, 3, 500, 65535)) is None
    assert run(lambda: probe.write_multiple_registers(CAN, 3, 501, [1, 2, 3])) is None
    assert run(lambda: probe.read_registers(CAN, INPUT, 4, 10, 2)) == [1, 2]
    assert run(lambda: probe.read_registers(CAN, HOLDING, 255, 65535, 1)) == [3]
    assert calls == [
        ("tx", (7, 0x1ABCDEF, b"\x01\x2a")),
        ("rx", (7, 0x1ABCDEF, 0)),
        ("write", (3, 500, [65535])),
        ("write", (3, 501, [1, 2, 3])),
        ("input", (4, 10, 2)),
        ("holding", (255, 65535, 1)),
    ]
    for _, args in calls:
        assert all(type(a) in (int, bytes, list) for a in args)
    # The call happens on a runtime worker, not on the thread that awaits.
    assert seen and seen[0] != caller


def test_empty_frame_goes_out_as_one_zero_byte(caplog):
    enable_debug(caplog)
    sent = []
    probe.set_can_tx_callback(lambda *a: sent.append(a))
    run(lambda: probe.can_write(1, 0x2A, b""))
    assert sent == [(1, 0x2A, b"\x00")]
    assert ("DEBUG", "CAN write: slave_id=0x1, can_id=0x2A, data=[00]") in records(
        caplog, "qv_halvex_sdk.callback.callback_rs"
    )


@pytest.mark.parametrize(
    "returned, expected",
    [
        ((0x123, [1, 2, 3]), (0x123, b"\x01\x02\x03")),
        ((0x123, b"\x01\x02\x03"), (0x123, b"\x01\x02\x03")),
        ((0x123, (1, 2, 3)), (0x123, b"\x01\x02\x03")),
        ((0x123, bytearray(b"\x01\x02\x03")), (0x123, b"\x01\x02\x03")),
        ((0xFFFFFFFF, []), (0xFFFFFFFF, b"")),
        # One frame carries 64 bytes at most: a longer reply to a one-frame read is none.
        ((0x123, bytes(range(64))), (0x123, bytes(range(64)))),
        ((0x123, bytes(65)), "invalid CAN reply length, expected at most 64 bytes, received 65"),
        ((0x123, bytes(10_000_000)), "invalid CAN reply length, expected at most 64 bytes, received 10000000"),
        ((0x123, "abc"), "TypeError: Can't extract `str` to `Vec`"),
        ([0x123, b"\x01"], "TypeError: 'list' object cannot be converted to 'PyTuple'"),
        (None, "TypeError: 'NoneType' object cannot be converted to 'PyTuple'"),
        # A third item tells when the frame came in (time.monotonic()), or None.
        ((0x123, b"\x01", None), (0x123, b"\x01")),
        ((0x123, b"\x01", 0.5), (0x123, b"\x01")),
        ((0x123, b"\x01", "now"), "TypeError: must be real number, not str"),
        ((0x123, b"\x01", 4e9), "ValueError: arrival time 4000000000 is later than time.monotonic() now"),
        # Not a time of that clock: said so, never passed over as a frame that came before.
        ((0x123, b"\x01", float("nan")), "ValueError: arrival time nan is not a finite number: give the "
         "time.monotonic() at which the frame came in"),
        ((0x123, b"\x01", float("inf")), "ValueError: arrival time inf is not a finite number"),
        ((0x123, b"\x01", float("-inf")), "ValueError: arrival time -inf is not a finite number"),
        ((0x123, b"\x01", -1e300), "ValueError: arrival time -1e+300 is before time.monotonic() began: give the "
         "time.monotonic() at which the frame came in"),
        ((0x123, b"\x01", -0.5), "ValueError: arrival time -0.5 is before time.monotonic() began"),
        ((0x123, b"\x01", 1e300), "ValueError: arrival time 1e+300 is later than time.monotonic() now"),
        ((1, 2, 3), "TypeError: 'int' object cannot be converted to 'Sequence'"),
        ((1, b"", 3, 4), "ValueError: expected tuple of length 2, but got tuple of length 4"),
        ((1,), "ValueError: expected tuple of length 2, but got tuple of length 1"),
        ((0x100000000, b""), "OverflowError: out of range integral type conversion attempted"),
        ((-1, b""), "OverflowError: out of range integral type conversion attempted"),
        ((1, [256]), "OverflowError: out of range integral type conversion attempted"),
        ((1, [-1]), "OverflowError: out of range integral type conversion attempted"),
        ((1, 5), "TypeError: 'int' object cannot be converted to 'Sequence'"),
        (("1", b""), "TypeError: 'str' object cannot be interpreted as an integer"),
    ],
)
def test_can_rx_return_conversions(returned, expected):
    probe.set_can_rx_callback(lambda *a: returned)
    if isinstance(expected, str):
        assert error_of(lambda: probe.can_read(1, 2, 1)).startswith(expected)
    else:
        assert run(lambda: probe.can_read(1, 2, 1)) == expected


def test_a_multi_frame_read_takes_the_frames_joined():
    # Frame count 0 asks for a whole train of frames: longer than one frame is its nature.
    train = bytes(range(80))
    probe.set_can_rx_callback(lambda *a: (0x15E, train))
    assert run(lambda: probe.can_read(2, 0x15E, 0)) == (0x15E, train)


@pytest.mark.parametrize(
    "returned, expected",
    [
        ([0, 65535], [0, 65535]),
        ((5, 6), [5, 6]),
        (range(2), [0, 1]),
        # Two registers were asked for: another number of values is a fault of the callback.
        ((5,), "Modbus read {kind} callback: expected 2 registers, received 1"),
        ([], "Modbus read {kind} callback: expected 2 registers, received 0"),
        ([1, 2, 3, 4], "Modbus read {kind} callback: expected 2 registers, received 4"),
        ([70000, 1], "OverflowError: out of range integral type conversion attempted"),
        ([-1, 1], "OverflowError: out of range integral type conversion attempted"),
        ("12", "TypeError: Can't extract `str` to `Vec`"),
        (7, "TypeError: 'int' object cannot be converted to 'Sequence'"),
        ([1.5, 1], "TypeError: 'float' object cannot be interpreted as an integer"),
    ],
)
@pytest.mark.parametrize("function", [HOLDING, INPUT])
def test_modbus_read_return_conversions(function, returned, expected):
    setter = probe.set_modbus_read_holding_callback if function == HOLDING else probe.set_modbus_read_input_callback
    setter(lambda *a: returned)
    if isinstance(expected, str):
        kind = "holding" if function == HOLDING else "input"
        assert error_of(lambda: probe.read_registers(CAN, function, 1, 0, 2)) == expected.format(kind=kind)
    else:
        assert run(lambda: probe.read_registers(CAN, function, 1, 0, 2)) == expected


def test_a_register_callback_that_returns_the_wrong_count_fails_the_operation(fresh_python):
    # Through a DeviceContext: the operation fails with its own text, and nothing of the reply
    # comes back as data.
    r = fresh_python(
        """
        import asyncio
        import qv_halvex_sdk.main_mod as m
        from sim.modbus_hand import ModbusRtuSim
        count = [6]
        m.set_modbus_read_input_callback(lambda slave, address, n: [500] * count[0])
        async def main():
            with ModbusRtuSim(slaves=(1,)) as sim:
                # A Modbus context: with a read callback set, no read goes to its port.
                ctx = await m.modbus_open(sim.port, m.Baudrate.Baud115200)
                await ctx.set_hardware_type(1, m.HalvexHardwareType.Zelto2Basic)
                print(await ctx.get_finger_positions(1))
                for n in (4, 8):
                    count[0] = n
                    try:
                        print(await ctx.get_finger_positions(1))
                    except RuntimeError as e:
                        print(e)
                print(len(sim.requests))
        asyncio.run(main())
        """,
        timeout=30,
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        str([500] * 6),
        "Error getting finger positions: Modbus read input callback: expected 6 registers, received 4",
        "Error getting finger positions: Modbus read input callback: expected 6 registers, received 8",
        "0",
    ]


class HandError(Exception):
    pass


def test_exceptions_become_errors_and_the_object_stays():
    calls = []

    def failing(*args):
        calls.append(args)
        raise HandError("gone")

    probe.set_can_tx_callback(failing)
    probe.set_can_rx_callback(lambda *a: 1 / 0)
    probe.set_modbus_write_callback(lambda *a: {}["missing"])
    assert error_of(lambda: probe.can_write(1, 2, b"\x05")) == "HandError: gone"
    assert error_of(lambda: probe.can_write(1, 2, b"\x06")) == "HandError: gone"
    assert calls == [(1, 2, b"\x05"), (1, 2, b"\x06")]
    assert error_of(lambda: probe.can_read(1, 2, 1)) == "ZeroDivisionError: division by zero"
    assert error_of(lambda: probe.write_single_register(CAN, 1, 2, 3)) == "KeyError: 'missing'"
    probe.set_can_tx_callback(42)
    assert error_of(lambda: probe.can_write(1, 2, b"")) == "TypeError: 'int' object is not callable"


def test_replacing_an_object_releases_the_previous_one():
    class Hand:
        def __call__(self, *args):
            return (1, b"\x01")

    first = Hand()
    gone = weakref.ref(first)
    probe.set_can_rx_callback(first)
    assert run(lambda: probe.can_read(1, 2, 1)) == (1, b"\x01")
    del first
    gc.collect()
    assert gone() is not None  # the registry holds it
    probe.set_can_rx_callback(lambda *a: (2, b"\x02"))
    assert run(lambda: probe.can_read(1, 2, 1)) == (2, b"\x02")
    gc.collect()
    assert gone() is None


def test_callable_that_replaces_its_own_slot_does_not_deadlock(fresh_python):
    # A deadlock here would hang the interpreter with its lock held: only a separate process
    # with a timeout can turn it into a failure.
    r = fresh_python(
        """
        import asyncio, threading
        import _qv_can_probe as p

        log = []
        def second(slave, can_id, data):
            log.append("second")
        def first(slave, can_id, data):
            p.set_can_tx_callback(second)   # its own slot, from inside the call
            p.set_can_rx_callback(lambda *a: (can_id, b"ok"))
            log.append("first")
        p.set_can_tx_callback(first)

        async def main():
            await p.can_write(1, 5, b"a")
            await p.can_write(1, 5, b"a")
            print(log, await p.can_read(1, 5, 1))
            # Setters on another Python thread while worker threads are inside the slots.
            p.set_can_rx_callback(lambda s, i, c: (i, b"x"))
            stop = threading.Event()
            def churn():
                while not stop.is_set():
                    p.set_can_rx_callback(lambda s, i, c: (i, b"x"))
                    p.set_can_tx_callback(lambda *a: None)
            t = threading.Thread(target=churn)
            t.start()
            results = await asyncio.gather(*[p.can_read(1, 7, 1) for _ in range(200)],
                                           *[p.can_write(1, 7, b"") for _ in range(200)])
            stop.set()
            t.join()
            print(sum(1 for r in results if r == (7, b"x")))
        asyncio.run(main())
        """,
        timeout=30,
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["['first', 'second'] (5, b'ok')", "200"]
