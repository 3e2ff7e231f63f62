"""Capacitive touch status and raw channels: the register layouts decoded from simulated hands
whose every register holds a value of its own, the classic-CAN frame trains of a
Zelto1AdvancedTouch hand with their faults, and the synchronous capability checks."""

import threading
import time

import pytest

import qv_halvex_sdk.main_mod as m
from sim import remote
from sim.modbus_hand import ModbusRtuSim
from sim.touch_hand import TouchHand, distinct, fill
from touch_support import DEVICE_LOGGER, HW, TOUCH_LOGGER, can_touch_hand, error_text, logged, modbus_ctx, run

FIELDS = ["normal_force1", "normal_force2", "normal_force3", "tangential_force1", "tangential_force2",
          "tangential_force3", "tangential_direction1", "tangential_direction2", "tangential_direction3",
          "self_proximity1", "self_proximity2", "mutual_proximity", "status"]
FINGERS = ["thumb", "index", "middle", "ring", "pinky"]


def as_dict(item):
    assert isinstance(item, m.TouchFingerItem)
    return {f: getattr(item, f) for f in FIELDS}


def low_first(a):
    return distinct(a) | distinct(a + 1) << 16


def item(**fields):
    out = dict.fromkeys(FIELDS, 0)
    out.update(fields)
    return out


def gen1_middle_finger(base):
    """Index, middle and ring: three force points and three 32-bit values from `base` on."""
    return item(normal_force1=distinct(base), tangential_force1=distinct(base + 1), tangential_direction1=distinct(base + 2),
                normal_force2=distinct(base + 3), tangential_force2=distinct(base + 4),
                tangential_direction2=distinct(base + 5), normal_force3=distinct(base + 6),
                tangential_force3=distinct(base + 7), tangential_direction3=distinct(base + 8),
                self_proximity1=low_first(base + 9), self_proximity2=low_first(base + 11),
                mutual_proximity=low_first(base + 13), status=distinct(base + 15))


GEN1_EXPECTED = [
    item(normal_force1=distinct(4000), tangential_force1=distinct(4001), tangential_direction1=distinct(4002),
         normal_force2=distinct(4003), tangential_force2=distinct(4004), tangential_direction2=distinct(4005),
         self_proximity1=low_first(4006), status=distinct(4008)),
    gen1_middle_finger(4009),
    gen1_middle_finger(4025),
    gen1_middle_finger(4041),
    # The pinky's mutual proximity is its registers 4065-4066.
    item(normal_force1=distinct(4057), tangential_force1=distinct(4058), tangential_direction1=distinct(4059),
         normal_force2=distinct(4060), tangential_force2=distinct(4061), tangential_direction2=distinct(4062),
         self_proximity1=low_first(4063), mutual_proximity=low_first(4065), status=distinct(4067)),
]
GEN1_SINGLE_BLOCKS = [(4000, 9), (4009, 16), (4025, 16), (4041, 16), (4057, 11)]

GEN2_EXPECTED = [
    item(normal_force1=distinct(4200 + 3 * i), tangential_force1=distinct(4201 + 3 * i),
         tangential_direction1=distinct(4202 + 3 * i),
         self_proximity1=distinct(4215 + 2 * i) << 16 | distinct(4216 + 2 * i),  # high word first
         status=distinct(4225 + i))
    for i in range(5)
]


def gen2_single_expected(i):
    a = 4250 + 6 * i
    value = (distinct(a + 3) << 16 | distinct(a + 4)).to_bytes(4, "big")
    return item(normal_force1=distinct(a), tangential_force1=distinct(a + 1), tangential_direction1=distinct(a + 2),
                self_proximity1=int.from_bytes(value, "little"), status=distinct(a + 5))


def raw_expected(blocks):
    return {finger: [distinct(a + 2 * k) | (distinct(a + 2 * k + 1) & 0xFF) << 16 for k in range(n)]
            for finger, (a, n) in zip(FINGERS, blocks)}


GEN1_RAW = [(4300, 7), (4314, 11), (4336, 11), (4358, 11), (4380, 7)]
GEN2_RAW = [(4300, 6), (4312, 6), (4324, 6), (4336, 6), (4348, 6)]


def raw_dict(raw):
    assert isinstance(raw, m.TouchRawData)
    return {f: list(getattr(raw, f)) for f in FINGERS}


def reads(sim):
    return [(r.function, r.address, r.count) for r in sim.requests]


# Per layout: the registers of its blocks, and what status, single fingers, raw channels
# and the requests must be.
LAYOUTS = {
    "generation 1": dict(
        blocks=((4000, 68), (4300, 94)),
        status=GEN1_EXPECTED, singles=GEN1_EXPECTED, raw=raw_expected(GEN1_RAW),
        requests=[(4, 4000, 68)] + [(4, a, n) for a, n in GEN1_SINGLE_BLOCKS] + [(4, 4300, 94)]),
    "generation 2": dict(
        blocks=((4200, 30), (4250, 30), (4300, 60)),
        status=GEN2_EXPECTED, singles=[gen2_single_expected(i) for i in range(5)], raw=raw_expected(GEN2_RAW),
        requests=[(4, 4200, 30)] + [(4, 4250 + 6 * i, 6) for i in range(5)] + [(4, 4300, 60)]),
}
LAYOUT_OF = [
    (HW.Zelto1Touch, "generation 1"), (HW.Zelto1AdvancedTouch, "generation 1"),
    # Every other touch code reads the generation-2 capacitive blocks.
    (HW.Zelto2Touch, "generation 2"), (HW.Zelto2TouchPressure, "generation 2"),
    (HW.Zelto2TouchForce3D, "generation 2"), (HW.Zelto2TouchArrayPressure, "generation 2"),
    (HW.Zelto3Basic, "generation 2"), (HW.Zelto3Apex, "generation 2"),
]


@pytest.mark.parametrize("hw, layout", LAYOUT_OF)
def test_status_and_raw_layouts(hw, layout):
    want = LAYOUTS[layout]

    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:
            for address, count in want["blocks"]:
                fill(sim, 1, address, count)
            ctx = await modbus_ctx(sim, hw=hw)
            status = await ctx.get_touch_sensor_status(1)
            singles = [await ctx.get_single_touch_sensor_status(1, i) for i in range(5)]
            raw = await ctx.get_touch_sensor_raw_data(1)
            return status, singles, raw, reads(sim)

    status, singles, raw, requests = run(main())
    assert [as_dict(i) for i in status] == want["status"]
    assert [as_dict(i) for i in singles] == want["singles"]
    assert raw_dict(raw) == want["raw"]
    assert requests == want["requests"]


def test_status_debug_lines(records):
    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:
            remote.apply(sim, TouchHand, 1, "capacitive2")
            ctx = await modbus_ctx(sim, hw=HW.Zelto2Touch)
            await ctx.get_touch_sensor_status(1)
            await ctx.get_single_touch_sensor_status(1, 2)
            await ctx.set_hardware_type(1, HW.Zelto1Touch)
            await ctx.get_single_touch_sensor_status(1, 2)  # generation 1: no line

    run(main())
    status = [distinct(4200 + i) for i in range(30)]
    single = [distinct(4262 + i) for i in range(6)]
    assert logged(records, TOUCH_LOGGER, "DEBUG") == [
        f"get_touch_sensor_status: values length: 30, values: [{', '.join(map(str, status))}]",
        f"get_single_touch_sensor_status: values: [{', '.join(map(str, single))}]",
    ]


@pytest.mark.parametrize("hw", [HW.Zelto1Touch, HW.Zelto2Touch])
@pytest.mark.parametrize("index", [5, 255])
def test_single_finger_index_beyond_the_pinky_is_refused_before_any_request(hw, index, records):
    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:
            remote.apply(sim, TouchHand, 1, "capacitive2")
            ctx = await modbus_ctx(sim, hw=hw)
            return await error_text(ctx.get_single_touch_sensor_status(1, index)), sim.requests

    text, requests = run(main())
    assert text == "Error getting single tactile sensor status: get_single_touch_sensor_status: invalid index"
    assert text in logged(records, DEVICE_LOGGER, "INFO")
    assert requests == []


def test_register_failures_carry_the_register_layer_error(records):
    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:
            remote.apply(sim, TouchHand, 1, "capacitive2")
            ctx = await modbus_ctx(sim, hw=HW.Zelto2Touch)
            sim.add_fault("silence")
            return await error_text(ctx.get_touch_sensor_raw_data(1)), reads(sim)

    text, requests = run(main())
    assert text.startswith("Error getting tactile sensor raw data: ")
    assert requests == [(4, 4300, 60)]  # one attempt only


# Replies one value short, from the register callbacks: nothing of them is taken, and no
# operation reads past their end. (hardware type, method and arguments, error, Warn line).
SHORT_CASES = [
    ("Zelto1Touch", "get_touch_sensor_status(1)",
     "Error getting tactile sensor status: Modbus read input callback: expected 68 registers, received 67", None),
    ("Zelto2Touch", "get_touch_sensor_status(1)",
     "Error getting tactile sensor status: Modbus read input callback: expected 30 registers, received 29", None),
    ("Zelto1Touch", "get_single_touch_sensor_status(1, 1)",
     "Error getting single tactile sensor status: Modbus read input callback: expected 16 registers, received 15",
     None),
    ("Zelto2Touch", "get_single_touch_sensor_status(1, 0)",
     "Error getting single tactile sensor status: Modbus read input callback: expected 6 registers, received 5",
     None),
    ("Zelto1AdvancedTouch", "get_touch_sensor_raw_data(1)",
     "Error getting tactile sensor raw data: Modbus read input callback: expected 94 registers, received 93", None),
    ("Zelto2TouchForce3D", "get_touch_sensor_raw_data(1)",
     "Error getting tactile sensor raw data: Modbus read input callback: expected 60 registers, received 59", None),
    ("Zelto1Touch", "get_touch_sensor_enabled(1)",
     "Error getting tactile sensor enabled: Modbus read holding callback: expected 5 registers, received 4", None),
    ("Zelto2TouchArrayPressure", "get_touch_sensor_enabled(1)",
     "Error getting tactile sensor enabled: Modbus read holding callback: expected 1 registers, received 0", None),
]


def test_short_replies_fail_and_read_nothing_past_the_end(fresh_python):
    r = fresh_python(
        f"""
        import asyncio
        import qv_halvex_sdk.main_mod as m

        def short(slave, address, count):
            return [3] if address == 970 else [7] * (count - 1)

        m.set_modbus_read_input_callback(short)
        m.set_modbus_read_holding_callback(short)

        async def main():
            for hw, call, _, _ in {SHORT_CASES!r}:
                ctx = m.DeviceContext()
                await ctx.set_hardware_type(1, getattr(m.HalvexHardwareType, hw))
                try:
                    print("unexpected:", await eval("ctx." + call))
                except RuntimeError as e:
                    print(e)

        asyncio.run(main())
        print([msg for _, lvl, msg in records if lvl == logging.WARNING])
        """,
        record_level="logging.WARNING",
    )
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[:-1] == [text for _, _, text, _ in SHORT_CASES]
    assert lines[-1] == repr([warn for _, _, _, warn in SHORT_CASES if warn])


def test_classic_can_without_code_4_reads_registers(fresh_python):
    r = fresh_python(
        """
        import asyncio
        import qv_halvex_sdk.main_mod as m

        sent, read = [], []
        m.set_can_tx_callback(lambda *a: sent.append(a))
        m.set_can_rx_callback(lambda *a: (0, b""))
        m.set_modbus_read_input_callback(lambda s, a, c: read.append((s, a, c)) or list(range(c)))

        async def main():
            ctx = m.init_device_handler(m.HalvexProtocolType.Can, slave_id=1, hw_type=m.HalvexHardwareType.Zelto1Touch)
            items = await ctx.get_touch_sensor_status(1)
            print(items[0].status, read, sent)

        asyncio.run(main())
        """
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "8 [(1, 4000, 68)] []"


# ---- classic CAN frame trains ----

CAN_FIELDS_OF = {"thumb": 0, "index": 2, "middle": 3, "ring": 4, "pinky": 5}


def test_classic_can_status_of_a_zelto1_advanced_touch_hand(records):
    async def main():
        hand, touch, ctx = can_touch_hand()
        items = await ctx.get_touch_sensor_status(1)
        return items, hand, touch

    items, hand, touch = run(main())
    for finger, got in zip(FINGERS, items):
        assert as_dict(got) == item(**touch.fields[CAN_FIELDS_OF[finger]]), finger
    # Three requests per finger, strictly one after another, each answered by a whole train.
    order = [(ch, t) for ch in (0, 2, 3, 4, 5) for t in (1, 2, 3)]
    assert touch.requests == order
    assert [(f.can_id, f.data) for f in hand.frames] == [(0xE8 + ch, bytes([t]) + bytes(7)) for ch, t in order]
    assert hand.rx_calls == [(1, 0xE8 + ch, 0) for ch, _ in order]
    debug = logged(records, TOUCH_LOGGER, "DEBUG")
    assert "Received touch data: can_id=0xE8, data_len=16" in debug
    assert "Parsing touch frame 1: total=2, seq=2, type=0x01, data=[C9, 00, CA, 00, CB, 00]" in debug
    assert f"Thumb self_proximity1={0x01020304}" in debug
    assert f"Pinky self_proximity1={0x01020304 * 6}" in debug


TRAIN_FAULTS = [
    ("headers", {"headers": [0x21, 0x23]}, "Frame sequence mismatch: expected 2, got 3"),
    ("drop", {"index": 0}, "Incomplete frames: expected 2, got 1"),
    ("drop", {"index": 1}, "Incomplete frames: expected 2, got 1"),
    ("foreign", {"index": 0}, "Frame sequence mismatch: expected 3, got 2"),
    ("cut", {"drop": 3}, "Invalid frame data length: 13, must be multiple of 8"),
    ("silence", {}, "No frames received"),
    ("stale", {"total": 3}, None),  # the tail of an earlier train is given up: no error
]


@pytest.mark.parametrize("kind, params, error", TRAIN_FAULTS)
def test_classic_can_train_faults(kind, params, error, records):
    async def main():
        hand, touch, ctx = can_touch_hand()
        touch.add_train_fault(kind, **params)
        if error is None:
            return await ctx.get_touch_sensor_status(1), touch
        return await error_text(ctx.get_touch_sensor_status(1)), touch

    got, touch = run(main())
    if error is None:
        assert as_dict(got[0]) == item(**touch.fields[0])
        assert len(touch.requests) == 15
    else:
        assert got == f"Error getting tactile sensor status: {error}"
        assert got in logged(records, DEVICE_LOGGER, "INFO")
        assert touch.requests == [(0, 1)]  # nothing after the failed train


def test_classic_can_transport_error_ends_the_status_read():
    async def main():
        hand, touch, ctx = can_touch_hand()
        hand.add_fault("rx_error", message="adapter gone")
        return await error_text(ctx.get_touch_sensor_status(1)), touch.requests

    text, requests = run(main())
    assert text == "Error getting tactile sensor status: OSError: adapter gone"
    assert requests == [(0, 1)]


# ---- the synchronous checks ----

def test_capability_checks_wait_for_a_running_touch_operation_without_the_interpreter_lock():
    # The operation's CAN callbacks need the interpreter lock while the operation holds the
    # context lock: a check waiting in another thread must not hold the interpreter lock.
    async def main():
        hand, touch, ctx = can_touch_hand()
        inside, waiting = threading.Event(), threading.Event()
        events, panics = [], []

        def tx(slave, can_id, data):
            if not inside.is_set():
                inside.set()
                waiting.wait(5)
                time.sleep(0.05)  # the checking thread is blocked on the context lock by now
                try:
                    ctx.is_touch_hand(1)  # on a runtime thread: refused, not a deadlock
                except BaseException as e:  # noqa: B036 - the panic exception is a BaseException
                    panics.append(type(e).__name__)
            hand.tx(slave, can_id, data)

        m.set_can_tx_callback(tx)

        def check():
            inside.wait(5)
            waiting.set()
            answer = ctx.is_touch_hand(1), ctx.uses_pressure_touch_api(1)
            events.append(("checked", answer))

        thread = threading.Thread(target=check)
        thread.start()
        items = await ctx.get_touch_sensor_status(1)
        events.append(("operation done", len(items)))
        thread.join(5)
        return events, panics

    events, panics = run(main())
    assert ("checked", (True, False)) in events and ("operation done", 5) in events
    assert panics == ["PanicException"]
