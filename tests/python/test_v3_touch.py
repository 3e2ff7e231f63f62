"""The eleven touch modules of generation-3 hands: the packed settings block 20000-20023, the
summary and module arrays read from a simulated hand whose every register holds a value of its
own, reads that stop at the first failure, and the generation-3 error form (the message alone,
nothing logged)."""

import pytest

import qv_halvex_sdk.main_mod as m
from sim import remote
from sim.can_hand import CanFdBank
from sim.modbus_hand import ModbusRtuSim
from sim.touch_data import V3_MODULES, V3TouchModules, values
from touch_support import HW, device_lines, error_text, logged, modbus_ctx, once_each, run

V3_LOGGER = "qv_halvex_sdk.halvex.api.v3_touch"


def wire(sim):
    """Requests as (function, address, count or value, values written), a retry's repeat folded."""
    return once_each([(r.function, r.address, r.count, r.values) for r in sim.requests])


def listed(vals):
    return "[" + ", ".join(map(str, vals)) + "]"


def call_on(ctx, call):
    """`ctx.<call>`, the call written as text."""
    return eval("ctx." + call, {"ctx": ctx})


@pytest.fixture(params=[False, True], ids=["legacy", "new"])
def v3_protocol(request):
    """Both generation-3 maps: the touch registers are the same under each."""
    m.set_v3_protocol(request.param)
    yield request.param
    m.set_v3_protocol(False)


# (call, what goes on the wire, result)
SETTINGS = [
    ("v3_set_all_touch_modules_enabled(1, 0x0405)", [(16, 20000, 11, [1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1])], ()),
    ("v3_set_all_touch_modules_enabled(1, 0xFFFF)", [(16, 20000, 11, [1] * 11)], ()),
    ("v3_set_all_touch_modules_enabled(1, 0xF800)", [(16, 20000, 11, [0] * 11)], ()),
    ("v3_get_all_touch_modules_enabled(1)", [(3, 20000, 11, [])], 2047),
    ("v3_set_touch_module_enabled(1, 10, True)", [(6, 20010, 1, [])], ()),
    ("v3_set_touch_module_enabled(1, 0, False)", [(6, 20000, 0, [])], ()),
    ("v3_get_touch_module_enabled(1, 4)", [(3, 20004, 1, [])], True),
    ("v3_reset_all_touch_pressure(1)", [(6, 20011, 1, [])], ()),
    ("v3_reset_touch_pressure(1, 0)", [(6, 20012, 1, [])], ()),
    ("v3_reset_touch_pressure(1, 10)", [(6, 20022, 1, [])], ()),
    ("v3_set_touch_data_type(1, 7)", [(6, 20023, 7, [])], ()),
    ("v3_get_touch_data_type(1)", [(3, 20023, 1, [])], 0),
]


@pytest.mark.parametrize("call, requests, result", SETTINGS)
def test_settings_registers(call, requests, result, v3_protocol, records):
    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:
            remote.apply(sim, V3TouchModules, 1)
            ctx = await modbus_ctx(sim, hw=HW.Zelto3Ultra)
            return await call_on(ctx, call), wire(sim)

    got, sent = run(main())
    assert got == result and type(got) is type(result)
    assert sent == requests
    assert device_lines(records) == []


def test_switches_clears_and_data_type_as_the_hand_sees_them():
    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:
            hand = remote.apply(sim, V3TouchModules, 1)
            sim.set_holding(1, 20002, [2])  # any non-zero value is on
            ctx = await modbus_ctx(sim, hw=HW.Zelto3Pro)
            await ctx.v3_set_all_touch_modules_enabled(1, 0b101_0000_0011)
            mask = await ctx.v3_get_all_touch_modules_enabled(1)
            await ctx.v3_set_touch_module_enabled(1, 2, True)
            single = [await ctx.v3_get_touch_module_enabled(1, i) for i in (1, 2, 3)]
            await ctx.v3_reset_touch_pressure(1, 3)
            after_one = [await ctx.v3_get_touch_module_data(1, i) for i in (3, 4)]
            await ctx.v3_set_touch_data_type(1, 1)
            data_type = await ctx.v3_get_touch_data_type(1)
            await ctx.v3_reset_all_touch_pressure(1)
            everything = await ctx.v3_get_all_touch_data(1)
            return hand.events, hand.enabled(), mask, single, after_one, data_type, everything

    events, enabled, mask, single, after_one, data_type, everything = run(main())
    assert enabled == [1, 1, 1, 0, 0, 0, 0, 0, 1, 0, 1]
    assert mask == 0b101_0000_0011
    assert single == [True, True, False]
    assert after_one == [[0] * 21, V3TouchModules.module(4)]
    assert data_type == 1
    assert everything.summary == [0] * 16 and everything.modules == [[0] * n for _, _, n in V3_MODULES]
    assert events[11:] == [("on", 2), ("clear", 3), ("data_type", 1), ("clear", "all")]


def test_switch_mask_reads_zero_when_every_module_is_off():
    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:
            sim.set_holding(1, 20000, [0] * 11 + [5])  # the clear-all register is not a switch
            ctx = await modbus_ctx(sim)
            return await ctx.v3_get_all_touch_modules_enabled(1)

    assert run(main()) == 0


@pytest.mark.parametrize("call", ["v3_set_touch_module_enabled(1, {}, True)", "v3_get_touch_module_enabled(1, {})",
                                  "v3_reset_touch_pressure(1, {})", "v3_get_touch_module_data(1, {})"])
@pytest.mark.parametrize("module_id", [11, 255])
def test_module_ids_beyond_10_are_refused_before_any_request(call, module_id, records):
    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:
            ctx = await modbus_ctx(sim, hw=HW.Zelto3Basic)
            return await error_text(call_on(ctx, call.format(module_id))), sim.requests

    text, requests = run(main())
    assert text == f"module_id must be 0..10, got {module_id}"
    assert requests == []
    assert device_lines(records) == []


@pytest.mark.parametrize("call, error, argument", [
    ("v3_set_touch_data_type(1, 65536)", OverflowError, None),
    ("v3_set_touch_data_type(1, -1)", OverflowError, None),
    ("v3_set_all_touch_modules_enabled(1, 65536)", OverflowError, None),
    ("v3_set_touch_module_enabled(1, 0, 1)", TypeError, "enabled"),
    ("v3_get_touch_module_data(1, 256)", OverflowError, None),
    ("v3_get_touch_module_data(1, -1)", OverflowError, None),
    ("v3_reset_touch_pressure(1, 'a')", TypeError, "module_id"),
    ("v3_get_touch_summary(256)", OverflowError, None),
])
def test_arguments_are_refused_before_anything_starts(call, error, argument):
    ctx = m.DeviceContext()
    with pytest.raises(error) as e:
        call_on(ctx, call)
    if argument:
        assert str(e.value).startswith(f"argument '{argument}': ")


def test_data_layout_and_read_order(v3_protocol, records):
    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:
            remote.apply(sim, V3TouchModules, 1)
            ctx = await modbus_ctx(sim, hw=HW.Zelto2Basic)  # the hardware type is not consulted
            summary = await ctx.v3_get_touch_summary(1)
            modules = [await ctx.v3_get_touch_module_data(1, i) for i in range(11)]
            first = len(sim.requests)
            everything = await ctx.v3_get_all_touch_data(1)
            return summary, modules, everything, [(r.function, r.address, r.count) for r in sim.requests[first:]]

    summary, modules, everything, requests = run(main())
    assert summary == values(20100, 16)
    assert modules == [values(first, n) for _, first, n in V3_MODULES]
    assert [len(x) for x in modules] == [36, 22, 51, 21, 49, 21, 49, 21, 49, 21, 49]
    assert isinstance(everything, m.V3TouchData)
    assert everything.summary == summary and everything.modules == modules
    assert requests == [(4, 20100, 16)] + [(4, first, n) for _, first, n in V3_MODULES]
    debug = logged(records, V3_LOGGER, "DEBUG")
    assert debug[0] == f"v3_get_touch_summary: {listed(summary)}"
    assert debug[4] == f"v3_get_touch_module_data[3=IndexTip]: {listed(modules[3])}"
    assert debug[12:] == debug[:12]  # the whole read logs the same lines


def test_whole_read_stops_at_the_first_failure(records):
    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:
            remote.apply(sim, V3TouchModules, 1)
            _, first, n = V3_MODULES[5]
            for a in range(first, first + n):  # before the first request
                del sim.inputs[1][a]
            sim.set_strict(1)  # unset registers are refused: module 5 fails
            ctx = await modbus_ctx(sim, hw=HW.Zelto3Pro)
            return await error_text(ctx.v3_get_all_touch_data(1)), [(r.address, r.count) for r in sim.requests]

    text, requests = run(main())
    assert "Caused by" not in text and text
    assert requests == [(20100, 16)] + [(first, n) for _, first, n in V3_MODULES[:6]]
    debug = logged(records, V3_LOGGER, "DEBUG")
    assert [line.split(":")[0] for line in debug] == ["v3_get_touch_summary"] + [
        f"v3_get_touch_module_data[{i}={name}]" for i, (name, _, _) in enumerate(V3_MODULES[:5])]
    assert device_lines(records) == []


def test_failures_give_the_message_alone(records):
    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:
            ctx = await modbus_ctx(sim)
            sim.add_fault("silence", times=None)
            texts = [await error_text(ctx.v3_get_touch_summary(1)),
                     await error_text(ctx.v3_get_touch_data_type(1)),
                     await error_text(ctx.v3_set_touch_data_type(1, 1))]
            return texts, [(r.function, r.address) for r in sim.requests]

    texts, requests = run(main())
    assert all(t and "Caused by" not in t for t in texts)
    assert texts[1].startswith("Failed, ")
    # Data reads are single attempts; settings retry once.
    assert requests == [(4, 20100), (3, 20023), (3, 20023), (6, 20023), (6, 20023)]
    assert device_lines(records) == []


def test_an_empty_single_read_and_a_missing_link(fresh_python):
    r = fresh_python(
        """
        import asyncio
        import qv_halvex_sdk.main_mod as m

        async def main():
            ctx = m.DeviceContext()
            for call in ("v3_get_all_touch_data(7)", "v3_set_touch_module_enabled(7, 1, True)"):
                try:
                    await eval("ctx." + call)
                except RuntimeError as e:
                    print(e)
            m.set_modbus_read_holding_callback(lambda s, a, c: [])
            try:
                await ctx.v3_get_touch_module_enabled(7, 4)
            except RuntimeError as e:
                print(e)

        asyncio.run(main())
        """
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "Modbus RTU context is not initialized",
        "Modbus RTU context is not initialized",
        "Failed, Modbus read holding callback: expected 1 registers, received 0",
    ]


def test_short_summary_is_refused_and_values_stay_unsigned(fresh_python):
    r = fresh_python(
        """
        import asyncio
        import qv_halvex_sdk.main_mod as m

        count = [15]
        m.set_modbus_read_input_callback(lambda s, a, c: [65535] * min(c, count[0]))

        async def main():
            ctx = m.DeviceContext()
            try:
                await ctx.v3_get_all_touch_data(1)
            except RuntimeError as e:
                print(e)
            count[0] = 10
            try:
                await ctx.v3_get_touch_module_data(1, 0)
            except RuntimeError as e:
                print(e)
            count[0] = 100
            data = await ctx.v3_get_all_touch_data(1)
            print(data.summary[0], [len(x) for x in data.modules])

        asyncio.run(main())
        """
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "Modbus read input callback: expected 16 registers, received 15",
        # A module array shorter than its module is no array of that module.
        "Modbus read input callback: expected 36 registers, received 10",
        "65535 [36, 22, 51, 21, 49, 21, 49, 21, 49, 21, 49]",
    ]


def test_whole_read_over_can_fd():
    async def main():
        bank = CanFdBank(slaves=(3,))
        V3TouchModules(bank, 3)
        m.set_can_tx_callback(bank.tx)
        m.set_can_rx_callback(bank.rx)
        ctx = m.init_device_handler(m.HalvexProtocolType.CanFd, master_id=1, slave_id=3, hw_type=HW.Zelto3Apex)
        data = await ctx.v3_get_all_touch_data(3)
        await ctx.v3_set_all_touch_modules_enabled(3, 0x0001)
        return data, bank

    data, bank = run(main())
    assert data.summary == values(20100, 16)
    assert data.modules == [values(first, n) for _, first, n in V3_MODULES]
    # The 51 registers of the thumb pad travel in frames of at most 29.
    reads = [(int.from_bytes(CanFdBank.request(f)[2:4], "big"), int.from_bytes(CanFdBank.request(f)[4:6], "big"))
             for f in bank.frames if CanFdBank.request(f)[1] == 4]
    assert (20290, 29) in reads and (20319, 22) in reads
    assert bank.get_holding(3, 20000, 11) == [1] + [0] * 10


SIGNATURES = {
    "v3_set_all_touch_modules_enabled": (
        "($self, slave_id, bits)",
        "Enable or disable all 11 touch modules at once.\n\nArgs:\n    slave_id: Slave device ID\n    bits: A 16-bit "
        "mask where bits 0~10 map to modules 0~10. 1 = on, 0 = off."),
    "v3_get_all_touch_modules_enabled": (
        "($self, slave_id)",
        "Read the enable state of all 11 touch modules.\n\nReturns a 16-bit mask where bits 0~10 map to modules 0~10. "
        "1 = enabled, 0 = disabled."),
    "v3_set_touch_module_enabled": (
        "($self, slave_id, module_id, enabled)",
        "Enable or disable a single touch module.\n\nArgs:\n    slave_id: Slave device ID\n    module_id: 0~10\n    "
        "enabled: True to enable, False to disable"),
    "v3_get_touch_module_enabled": (
        "($self, slave_id, module_id)",
        "Read the enable state of a single touch module.\n\nArgs:\n    slave_id: Slave device ID\n    module_id: 0~10\n"
        "\nReturns: True if enabled, False otherwise"),
    "v3_reset_all_touch_pressure": ("($self, slave_id)", "Clear all modules' pressure data to zero (global reset)."),
    "v3_reset_touch_pressure": ("($self, slave_id, module_id)", "Clear single module's pressure data."),
    "v3_set_touch_data_type": ("($self, slave_id, data_type)",
                               "Set the data type for V3 touch sensor reading.\n\nArgs:\n    data_type: 0=AD value, "
                               "1=calibrated value"),
    "v3_get_touch_data_type": ("($self, slave_id)", "Read the V3 touch data type configuration."),
    "v3_get_touch_summary": ("($self, slave_id)", "Read V3 touch summary data.\n\nReturns 16 u16 values:"),
    "v3_get_touch_module_data": ("($self, slave_id, module_id)",
                                 "Read pressure array data for a single V3 touch module."),
    "v3_get_all_touch_data": ("($self, slave_id)",
                              "Read all V3 touch data (summary + all 11 module arrays).\n\nReturns:\n    V3TouchData "
                              "struct containing summary (List[int]) and modules (List[List[int]])"),
}


def test_docstrings_and_places_in_the_method_table():
    names = [n for n in vars(m.DeviceContext) if not n.startswith("__")]
    i = names.index("v3_set_all_touch_modules_enabled")
    assert names[i:i + len(SIGNATURES)] == list(SIGNATURES)
    for name, (signature, doc) in SIGNATURES.items():
        method = getattr(m.DeviceContext, name)
        assert method.__text_signature__ == signature
        assert method.__doc__ == doc, name
