"""Pressure ("modulus"), Force3D and array-pressure sensors: the register layouts decoded from
simulated hands whose every data register holds a value of its own, the data-mode write and
its wait, the checks before any request, and the replies of unexpected length that the
register callbacks can give."""

import asyncio
import time

import pytest

import qv_halvex_sdk.main_mod as m
from sim import remote
from sim.modbus_hand import ModbusRtuSim
from sim.touch_data import (ArrayPressureData, Force3DData, PressureData, force3d_point, value, values)
from touch_support import HW, TOUCH_LOGGER, device_lines, error_text, logged, modbus_ctx, once_each, run

ARRAY_LOGGER = "qv_halvex_sdk.halvex.api.array_pressure_touch"
MDT = m.ModulusTouchDataType


def attempts(sim):
    return [(r.function, r.address, r.count) for r in sim.requests]


def reads(sim):
    return once_each(attempts(sim))


def listed(vals):
    return "[" + ", ".join(map(str, vals)) + "]"


def call_on(ctx, call):
    """`ctx.<call>`, the call written as text."""
    return eval("ctx." + call, {"ctx": ctx})


# ---- pressure ----

def test_pressure_layouts():
    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:
            remote.apply(sim, PressureData, 1)
            ctx = await modbus_ctx(sim, hw=HW.Zelto2TouchPressure)
            summary = await ctx.get_modulus_touch_summary(1)
            singles = [await ctx.get_single_modulus_touch_summary(1, i) for i in range(6)]
            detail = await ctx.get_modulus_touch_data(1)
            parts = [await ctx.get_single_modulus_touch_data(1, i) for i in range(6)]
            return summary, singles, detail, parts, reads(sim)

    summary, singles, detail, parts, requests = run(main())
    assert summary == values(6001, 6)
    assert singles == summary  # index 5 is the palm, register 6006
    assert detail == values(6010, 91)
    blocks = [(6010, 9), (6019, 9), (6028, 9), (6037, 9), (6046, 9), (6055, 46)]
    assert parts == [values(a, n) for a, n in blocks]
    # The parts' blocks lie back to back in the whole hand's 91 values.
    assert sum(parts, []) == detail
    assert requests == ([(4, 6001, 6)] + [(4, 6001 + i, 1) for i in range(6)] + [(4, 6010, 91)]
                        + [(4, a, n) for a, n in blocks])


def test_pressure_debug_lines(records):
    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:
            remote.apply(sim, PressureData, 1)
            ctx = await modbus_ctx(sim, hw=HW.Zelto2TouchPressure)
            await ctx.get_modulus_touch_summary(1)
            await ctx.get_single_modulus_touch_summary(1, 2)
            await ctx.get_modulus_touch_data(1)
            await ctx.get_single_modulus_touch_data(1, 5)

    run(main())
    assert logged(records, TOUCH_LOGGER, "DEBUG") == [
        f"get_modulus_touch_summary, values: {listed(values(6001, 6))}",
        f"get_single_modulus_touch_summary, value: {value(6003)}",
        f"get_modulus_touch_data, values: {listed(values(6010, 91))}",
        f"get_single_modulus_touch_data, values: {listed(values(6055, 46))}",
    ]


@pytest.mark.parametrize("register, mode", [(0, MDT.Raw), (1, MDT.Calibrated), (2, MDT.Force), (3, MDT.Raw),
                                            (0x0102, MDT.Force), (0xFF01, MDT.Calibrated)])
def test_data_mode_is_the_low_byte_of_register_6000(register, mode):
    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:
            sim.set_holding(1, 6000, [register])
            ctx = await modbus_ctx(sim, hw=HW.Zelto2TouchPressure)
            return await ctx.get_modulus_touch_data_type(1), reads(sim)

    got, requests = run(main())
    assert got == mode and type(got) is MDT
    assert requests == [(3, 6000, 1)]


def test_setting_the_data_mode_keeps_the_context_until_the_hand_has_switched(records):
    # The hand reports in a new mode 0.5 s after it was written. A read queued on the same
    # context behind the write must wait for that, and so reads values of the new mode.
    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:
            hand = remote.apply(sim, PressureData, 1, mode=0, settle=0.5)
            ctx = await modbus_ctx(sim, hw=HW.Zelto2TouchPressure)
            started = time.monotonic()
            setting = ctx.set_modulus_touch_data_type(1, MDT.Force)
            reading = ctx.get_modulus_touch_summary(1)
            done = await setting
            elapsed = time.monotonic() - started
            summary = await reading
            return done, elapsed, summary, hand.events, reads(sim)

    done, elapsed, summary, events, requests = run(main())
    assert done == ()
    assert elapsed >= 0.5
    assert events == [("mode", 2)]
    assert summary == values(6001, 6, mode=2)
    assert requests == [(6, 6000, 2), (4, 6001, 6)]
    assert device_lines(records) == []


def test_setting_the_data_mode_needs_no_pressure_hand():
    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:
            ctx = await modbus_ctx(sim, hw=HW.Zelto2TouchForce3D)
            with pytest.raises(TypeError, match="^argument 'data_type': "):
                ctx.set_modulus_touch_data_type(1, 1)
            before = list(sim.requests)
            done = await ctx.set_modulus_touch_data_type(1, MDT.Calibrated)
            return before, done, sim.get_holding(1, 6000, 1), reads(sim)

    before, done, register, requests = run(main())
    assert before == [] and done == ()
    assert register == [1] and requests == [(6, 6000, 1)]


def test_a_failed_data_mode_write_is_reported_and_logged(records):
    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:
            ctx = await modbus_ctx(sim, hw=HW.Zelto2TouchPressure)
            sim.add_fault("exception", times=None, code=2)
            return await error_text(ctx.set_modulus_touch_data_type(1, MDT.Raw)), attempts(sim)

    text, requests = run(main())
    assert text.startswith("Error setting modulus touch data type: ")
    assert text in device_lines(records, "INFO")
    assert requests == [(6, 6000, 0)] * 2  # two attempts


PRESSURE_CALLS = [
    ("get_modulus_touch_data_type(1)", "Error getting modulus touch data type: {}"),
    ("get_modulus_touch_summary(1)", "Error getting modulus touch summary: {}"),
    ("get_single_modulus_touch_summary(1, 0)", "Error getting single modulus touch summary: {}"),
    ("get_modulus_touch_data(1)", "Error getting modulus touch data: {}"),
    ("get_single_modulus_touch_data(1, 0)", "Error getting single modulus touch data: {}"),
]


@pytest.mark.parametrize("hw", [HW.Zelto2TouchForce3D, HW.Zelto2Touch, HW.Zelto1Basic, HW.Zelto3Apex])
def test_pressure_reads_need_a_pressure_hand(hw, records):
    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:
            remote.apply(sim, PressureData, 1)
            ctx = await modbus_ctx(sim, hw=hw)
            return [await error_text(call_on(ctx, call)) for call, _ in PRESSURE_CALLS], sim.requests

    texts, requests = run(main())
    want = [fmt.format("Operation requires Pressure Tactile sensor device") for _, fmt in PRESSURE_CALLS]
    assert texts == want
    assert device_lines(records, "INFO") == want
    assert requests == []


def test_pressure_reads_need_a_register_link_and_name_a_bad_index_first():
    async def main():
        ctx = m.DeviceContext()  # no RTU client, no CAN FD flag
        await ctx.set_hardware_type(1, HW.Zelto2TouchPressure)
        texts = [await error_text(call_on(ctx, call)) for call, _ in PRESSURE_CALLS]
        texts.append(await error_text(ctx.get_single_modulus_touch_summary(1, 9)))
        texts.append(await error_text(ctx.get_single_modulus_touch_data(1, 6)))
        return texts

    texts = run(main())
    assert texts[:-2] == [fmt.format("Operation requires Modbus or CAN FD protocol") for _, fmt in PRESSURE_CALLS]
    assert texts[-2:] == [
        "Error getting single modulus touch summary: get_single_modulus_touch_summary: invalid index",
        "Error getting single modulus touch data: get_single_modulus_touch_data: invalid index",
    ]


def test_slave_ids_outside_the_table_fail_naming_the_id():
    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:
            ctx = await modbus_ctx(sim)
            return [await error_text(ctx.get_modulus_touch_summary(250)),
                    await error_text(ctx.get_force3d_touch_summary(248)),
                    await error_text(ctx.get_force3d_finger_array(255, 0)),
                    await error_text(ctx.get_array_pressure_touch_data(249)),
                    await error_text(ctx.set_array_pressure_sleep(251, True))], sim.requests

    texts, requests = run(main())
    assert texts == [f"Slave id {slave} is outside the per-slave table (0~247)" for slave in (250, 248, 255, 249, 251)]
    assert requests == []


# Replies of another length than asked for, from the register callbacks: the hardware type,
# the call, its failure text, and the one read it makes (first register, count). Each call is
# answered with one value fewer and one more than asked, and the status read of ArrayPressure
# also with none and with many.
CALLBACK_CASES = [
    (12, "get_modulus_touch_data(1)", "Error getting modulus touch data", 6010, 91),
    (12, "get_modulus_touch_summary(1)", "Error getting modulus touch summary", 6001, 6),
    (12, "get_single_modulus_touch_summary(1, 2)", "Error getting single modulus touch summary", 6003, 1),
    (12, "get_single_modulus_touch_data(1, 1)", "Error getting single modulus touch data", 6019, 9),
    (13, "get_force3d_touch_summary(1)", "Error getting Force3D summary", 7100, 8),
    (13, "get_force3d_finger_array(1, 2)", "Error getting Force3D finger array", 7400, 62),
    (14, "get_array_pressure_touch_data(1)", "Error getting ArrayPressure data", 8020, 2),
]
CALLBACK_RUNS = [(hw, n, call) for hw, call, _, _, count in CALLBACK_CASES
                 for n in ((count - 1, count + 1) if hw != 14 else (0, 1, 3, 20))]


def test_replies_of_other_lengths_from_the_callbacks(fresh_python):
    r = fresh_python(
        f"""
        import asyncio
        import qv_halvex_sdk.main_mod as m
        from sim import remote
        from sim.modbus_hand import ModbusRtuSim

        length = [0]
        asked = []

        def reply(slave, address, count):
            asked.append((address, count))
            return [0x0101 * (k + 1) for k in range(length[0])]

        m.set_modbus_read_input_callback(reply)

        async def main():
            with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:  # the pressure reads want a register link
                ctx = await m.modbus_open(sim.port, m.Baudrate.Baud115200)
                for hw, n, call in {CALLBACK_RUNS!r}:
                    await ctx.set_hardware_type(1, m.HalvexHardwareType(hw))
                    length[0] = n
                    asked.clear()
                    try:
                        print(repr(await eval("ctx." + call)), asked)
                    except RuntimeError as e:
                        print(repr(str(e)), asked)
                print(len(sim.requests))

        asyncio.run(main())
        print([msg for name, lvl, msg in records if name.endswith("touch_sensor") and lvl == logging.WARNING])
        """,
        record_level="logging.DEBUG",
    )
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    cases = {call: (failure, address, count) for _, call, failure, address, count in CALLBACK_CASES}
    for (hw, n, call), line in zip(CALLBACK_RUNS, lines):
        failure, address, count = cases[call]
        # Nothing of a reply of the wrong length is taken, and nothing more is read.
        text = f"{failure}: Modbus read input callback: expected {count} registers, received {n}"
        assert line == f"{text!r} {[(address, count)]!r}", (call, n)
    assert lines[len(CALLBACK_RUNS)] == "0"  # the callbacks answered every read
    assert lines[-1] == "[]"


# ---- Force3D ----

def test_force3d_layouts():
    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:
            remote.apply(sim, Force3DData, 1)
            ctx = await modbus_ctx(sim, hw=HW.Zelto2TouchForce3D)
            summary = await ctx.get_force3d_touch_summary(1)
            arrays = [await ctx.get_force3d_finger_array(1, f) for f in range(4)]
            return summary, arrays, reads(sim)

    summary, arrays, requests = run(main())
    assert summary == Force3DData.summary()
    assert list(summary) == ["index", "middle", "ring", "pinky"]
    assert all(list(p) == ["fx", "fy", "fz"] for p in summary.values())
    assert arrays == [Force3DData.array(f) for f in range(4)]
    assert all(list(p) == ["fx", "fy", "fz"] for p in arrays[0])
    assert requests == [(4, 7100, 8), (4, 7200, 62), (4, 7300, 62), (4, 7400, 62), (4, 7500, 62)]


def test_force3d_signed_components():
    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:
            sim.set_input(1, 7100, [0x80FF, 0x0123] + [0] * 6)
            sim.set_input(1, 7560, [0x7F80, 255])  # point 30 of the pinky
            ctx = await modbus_ctx(sim, hw=HW.Zelto2TouchForce3D)
            return await ctx.get_force3d_touch_summary(1), await ctx.get_force3d_finger_array(1, 3)

    summary, pinky = run(main())
    assert summary == {"index": {"fx": -128, "fy": -1, "fz": 291}, "middle": {"fx": 0, "fy": 0, "fz": 0},
                       "ring": {"fx": 0, "fy": 0, "fz": 0}, "pinky": {"fx": 0, "fy": 0, "fz": 0}}
    assert len(pinky) == 31 and pinky[30] == {"fx": 127, "fy": -128, "fz": 255}
    assert pinky[30] == force3d_point(0x7F80, 255)


def test_force3d_checks_before_any_request(records):
    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(1, 2)) as sim:
            remote.apply(sim, Force3DData, 1)
            ctx = await modbus_ctx(sim)
            await ctx.set_hardware_type(1, HW.Zelto1Touch)  # any touch code passes
            await ctx.set_hardware_type(2, HW.Zelto2Basic)
            texts = [await error_text(ctx.get_force3d_finger_array(1, 4)),
                     await error_text(ctx.get_force3d_touch_summary(2)),
                     await error_text(ctx.get_force3d_finger_array(2, 0))]
            before = reads(sim)
            summary = await ctx.get_force3d_touch_summary(1)
            return texts, before, summary, reads(sim)

    texts, before, summary, requests = run(main())
    assert texts == ["Error getting Force3D finger array: Force3D: invalid finger index 4",
                     "Error getting Force3D summary: Operation requires Tactile sensor device",
                     "Error getting Force3D finger array: Operation requires Tactile sensor device"]
    assert before == []
    assert summary == Force3DData.summary() and requests == [(4, 7100, 8)]
    assert device_lines(records) == []  # failures of these methods are not logged


def test_force3d_register_errors_carry_the_register_layer_message(records):
    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:
            ctx = await modbus_ctx(sim, hw=HW.Zelto2TouchForce3D)
            sim.add_fault("exception", code=2)
            return await error_text(ctx.get_force3d_touch_summary(1)), attempts(sim)

    text, requests = run(main())
    assert text.startswith("Error getting Force3D summary: ") and len(text) > len("Error getting Force3D summary: ")
    assert requests == [(4, 7100, 8)]  # one attempt
    assert device_lines(records) == []


# ---- array pressure ----

def test_array_pressure_data_and_its_dict():
    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:
            remote.apply(sim, ArrayPressureData, 1, sensor_status=0x0012)
            ctx = await modbus_ctx(sim, hw=HW.Zelto2TouchArrayPressure)
            return await ctx.get_array_pressure_touch_data(1), reads(sim)

    data, requests = run(main())
    assert data == {"status": {"sensor_status": 18, "warmup_complete": True}, "data": values(8100, 25)}
    assert list(data) == ["status", "data"] and list(data["status"]) == ["sensor_status", "warmup_complete"]
    assert data["status"]["warmup_complete"] is True
    assert requests == [(4, 8020, 2), (4, 8100, 25)]


@pytest.mark.parametrize("warmup, complete", [(0, False), (1, True), (2, False)])
def test_warmup_complete_only_for_one(warmup, complete):
    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:
            sim.set_input(1, 8020, [0, warmup])
            ctx = await modbus_ctx(sim, hw=HW.Zelto2TouchArrayPressure)
            return await ctx.get_array_pressure_touch_data(1)

    assert run(main())["status"]["warmup_complete"] is complete


def test_sleep_and_wake_restart_the_warmup(records):
    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:
            hand = remote.apply(sim, ArrayPressureData, 1, warmup_reads=2)
            ctx = await modbus_ctx(sim, hw=HW.Zelto2TouchForce3D)  # the code is not checked to be 14
            seen = [(await ctx.get_array_pressure_touch_data(1))["status"]["warmup_complete"] for _ in range(3)]
            with pytest.raises(TypeError, match="^argument 'enable': "):
                ctx.set_array_pressure_sleep(1, 1)
            asleep = await ctx.set_array_pressure_sleep(1, True)
            awake = await ctx.set_array_pressure_sleep(1, False)
            seen += [(await ctx.get_array_pressure_touch_data(1))["status"]["warmup_complete"] for _ in range(3)]
            writes = once_each([(r.function, r.address, r.values) for r in sim.requests if r.function in (6, 16)])
            return seen, asleep, awake, hand.events, writes

    seen, asleep, awake, events, writes = run(main())
    assert seen == [False, False, True, False, False, True]
    assert asleep == () and awake == ()
    assert events == [("sleep", None), ("wake", None)]
    assert writes == [(16, 8016, [1]), (16, 8016, [0])]  # a multiple write of one register
    assert logged(records, ARRAY_LOGGER, "INFO") == ["ArrayPressure sleep: on", "ArrayPressure sleep: off"]


def test_array_pressure_refusals_and_failures_are_not_logged(records):
    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(1, 2)) as sim:
            remote.apply(sim, ArrayPressureData, 1)
            ctx = await modbus_ctx(sim, hw=HW.Zelto2TouchArrayPressure)
            await ctx.set_hardware_type(2, HW.Zelto1Basic)
            texts = [await error_text(ctx.get_array_pressure_touch_data(2)),
                     await error_text(ctx.set_array_pressure_sleep(2, True))]
            refused_requests = list(sim.requests)
            sim.add_fault("exception", times=None, code=4)
            texts.append(await error_text(ctx.set_array_pressure_sleep(1, True)))
            texts.append(await error_text(ctx.get_array_pressure_touch_data(1)))
            return texts, refused_requests, attempts(sim)

    texts, refused_requests, requests = run(main())
    assert texts[:2] == ["Error getting ArrayPressure data: Operation requires Tactile sensor device",
                         "Error setting ArrayPressure sleep: Operation requires Tactile sensor device"]
    assert refused_requests == []
    assert texts[2].startswith("Error setting ArrayPressure sleep: ")
    assert texts[3].startswith("Error getting ArrayPressure data: ")
    # An exception reply ends a multiple-register write at once; the failed status read is
    # followed by no data read.
    assert requests == [(16, 8016, 1), (4, 8020, 2)]
    assert device_lines(records) == [] and logged(records, ARRAY_LOGGER) == []


# ---- the methods themselves ----

SIGNATURES = {
    "set_modulus_touch_data_type": ("($self, slave_id, data_type)", "Set modulus touch data type (pressure sensors)."),
    "get_modulus_touch_data_type": ("($self, slave_id)", "Get modulus touch data type (pressure sensors)."),
    "get_modulus_touch_summary": ("($self, slave_id)",
                                  "Get modulus touch summary data for all fingers (pressure sensors)."),
    "get_single_modulus_touch_summary": ("($self, slave_id, index)",
                                         "Get modulus touch summary data for a single finger (pressure sensors)."),
    "get_modulus_touch_data": ("($self, slave_id)",
                               "Get modulus touch detailed data for all fingers (pressure sensors)."),
    "get_single_modulus_touch_data": ("($self, slave_id, index)",
                                      "Get modulus touch detailed data for a single finger (pressure sensors)."),
    "get_force3d_touch_summary": ("($self, slave_id)", "[Force3D] Get touch summary data (4 fingers, no thumb)."),
    "get_force3d_finger_array": ("($self, slave_id, finger)",
                                 "[Force3D] Get finger array data (31 measurement points)."),
    "get_array_pressure_touch_data": ("($self, slave_id)", "[ArrayPressure] Get touch data (status + 25 registers)."),
    "set_array_pressure_sleep": ("($self, slave_id, enable)", "[ArrayPressure] Set device sleep mode."),
}


@pytest.mark.parametrize("name", SIGNATURES)
def test_signatures_and_docstring_summaries(name):
    signature, summary = SIGNATURES[name]
    method = getattr(m.DeviceContext, name)
    assert method.__text_signature__ == signature
    assert method.__doc__.split("\n")[0] == summary


def test_methods_sit_in_their_places_of_the_method_table():
    names = [n for n in vars(m.DeviceContext) if not n.startswith("__")]
    assert names.index("get_touch_sensor_raw_data") + 1 == names.index("set_modulus_touch_data_type")
    assert names[names.index("set_modulus_touch_data_type"):names.index("get_single_touch_sensor_status")] == [
        "set_modulus_touch_data_type", "get_modulus_touch_data_type", "get_modulus_touch_summary",
        "get_single_modulus_touch_summary", "get_modulus_touch_data", "get_single_modulus_touch_data"]
    i = names.index("get_force3d_touch_summary")
    assert names[i:i + 4] == ["get_force3d_touch_summary", "get_force3d_finger_array",
                              "get_array_pressure_touch_data", "set_array_pressure_sleep"]


@pytest.mark.parametrize("call, error", [
    ("get_single_modulus_touch_summary(1, 256)", OverflowError),
    ("get_single_modulus_touch_data(1, -1)", OverflowError),
    ("get_force3d_finger_array(1, 256)", OverflowError),
    ("get_force3d_finger_array(1, '1')", TypeError),
    ("get_modulus_touch_summary(256)", OverflowError),
    ("set_array_pressure_sleep(1, None)", TypeError),
])
def test_arguments_are_refused_before_anything_starts(call, error):
    ctx = m.DeviceContext()
    with pytest.raises(error):
        call_on(ctx, call)


def test_a_data_mode_write_cancelled_during_its_wait_frees_the_context():
    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:
            remote.apply(sim, PressureData, 1)
            ctx = await modbus_ctx(sim, hw=HW.Zelto2TouchPressure)
            setting = asyncio.ensure_future(ctx.set_modulus_touch_data_type(1, MDT.Force))
            while not any(r.function == 6 for r in sim.requests):
                await asyncio.sleep(0.01)
            setting.cancel()
            # The context is free again: the next operation runs.
            return await ctx.get_modulus_touch_data_type(1)

    assert run(main()) == MDT.Force
