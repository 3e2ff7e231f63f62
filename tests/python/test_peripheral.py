"""LED, buzzer and vibration; the LED word; button, voltage, maximum current and force level;
on every road they take."""

import pytest

import qv_halvex_sdk.main_mod as m
from system_links import assert_docstrings, HW, PY_DEVICE, REGISTER_ROADS, failure, hand_on, logged, run

TARGET = "qv_halvex_sdk.halvex.api.peripheral"
NEEDS_LINK = "Operation requires Modbus or CAN FD protocol"
NEEDS_ZELTO1 = "Operation requires Zelto1 device"
READ_HOLDING, READ_INPUT, WRITE_SINGLE = 0x03, 0x04, 0x06
SWITCHES = [("led", 904, 8), ("buzzer", 905, 9), ("vibration", 906, 10)]


@pytest.fixture
def v3_map():
    yield m.set_v3_protocol
    m.set_v3_protocol(False)


# ---- switches ----


@pytest.mark.parametrize("road", REGISTER_ROADS)
@pytest.mark.parametrize("name, register, _param", SWITCHES)
def test_switch_registers_read_as_on_for_any_value_but_zero(road, name, register, _param, records, v3_map):
    v3_map(True)  # the readers use 904-906 on a New-map hand too

    async def main():
        async with hand_on(road, generation=3, hw=HW.Zelto3Pro) as link:
            got = []
            for value in (0, 1, 2):
                link.sim.set_holding(link.slave, register, [value])
                got.append(await getattr(link.ctx, f"get_{name}_enabled")(link.slave))
            return got, link.reads()

    got, reads = run(main())
    assert got == [False, True, True]
    assert set(reads) == {(READ_HOLDING, register, 1)}
    assert logged(records, TARGET, "DEBUG") == [f"get_{name}_enabled: {v}" for v in ("false", "true", "true")]


@pytest.mark.parametrize("name, _register, param", SWITCHES)
def test_classic_can_switches_read_on_only_for_exactly_one(name, _register, param, records):
    async def main():
        async with hand_on("can", slave=4) as link:
            got = []
            for byte in (1, 2, 0):
                link.sim.params[param] = bytes([byte])
                got.append(await getattr(link.ctx, f"get_{name}_enabled")(4))
            link.sim.params[param] = b""
            empty = await failure(getattr(link.ctx, f"get_{name}_enabled")(4))
            return got, empty, [f.data[0] for f in link.sim.frames]

    got, empty, params = run(main())
    assert got == [True, False, False] and params == [param] * 4
    assert empty.endswith(" reply of slave 4 carries no value")
    assert logged(records, TARGET) == []  # no Debug line off the register road


@pytest.mark.parametrize("road", REGISTER_ROADS)
@pytest.mark.parametrize("hw, new_map, method, enabled, outcome", [
    (HW.Zelto1Basic, False, "set_led_enabled", False, [(904, 0)]),
    (HW.Zelto2Basic, False, "set_buzzer_enabled", True, [(905, 1)]),
    (HW.Zelto3Pro, False, "set_led_enabled", True, [(904, 1)]),  # Legacy map: like every other hand
    (HW.Zelto3Pro, True, "set_buzzer_enabled", False, [(105, 0)]),
    (HW.Zelto3Pro, True, "set_vibration_enabled", True, [(106, 1)]),
    (HW.Zelto3Pro, True, "set_led_enabled", True, "LED switch not supported in V1.4 new protocol"),
])
def test_switch_writers(road, hw, new_map, method, enabled, outcome, v3_map):
    v3_map(new_map)

    async def main():
        async with hand_on(road, generation=3 if new_map else 2, hw=hw) as link:
            try:
                await getattr(link.ctx, method)(link.slave, enabled)
            except RuntimeError as e:
                return str(e), link.writes()
            return link.writes(), link.writes()

    got, writes = run(main())
    if isinstance(outcome, str):
        assert got == "Error setting led enabled status: " + outcome and writes == []
    else:
        assert writes == outcome


def test_switch_write_attempts():
    # Two attempts on 904-906; one on the New map's 105 and 106.
    async def main():
        async with hand_on("rtu", generation=3, hw=HW.Zelto3Pro) as link:
            link.sim.add_fault("silence")
            await link.ctx.set_vibration_enabled(1, False)
            m.set_v3_protocol(True)
            link.sim.add_fault("silence")
            text = await failure(link.ctx.set_vibration_enabled(1, False))
            return [a for a, _ in link.writes(raw=True)], text

    try:
        addresses, text = run(main())
    finally:
        m.set_v3_protocol(False)
    assert addresses == [906, 906, 106]
    assert text == "Error setting vibration enabled status: slave[1] write_single_register(address: 106, value: 0) failed"


def test_classic_can_switch_writes_ignore_the_generation():
    async def main():
        async with hand_on("can", slave=1, hw=HW.Zelto3Pro) as link:
            await link.ctx.set_vibration_enabled(1, True)
            await link.ctx.set_led_enabled(1, False)
            return [(f.can_id, f.data) for f in link.sim.frames], link.sim.params[10][0], link.sim.params[8][0]

    frames, vibration, led = run(main())
    config = 1 << 7 | 9 << 3 | 6
    assert frames == [(config, bytes([10, 1, 0, 0, 0, 0, 0, 0])), (config, bytes([8, 0, 0, 0, 0, 0, 0, 0]))]
    assert (vibration, led) == (1, 0)


def test_slave_table_bound_applies_to_readers_and_writers():
    async def main():
        async with hand_on("rtu") as link:
            texts = [await failure(link.ctx.set_led_enabled(250, True)), await failure(link.ctx.get_led_enabled(250))]
            return texts, link.sim.requests

    texts, requests = run(main())
    assert texts == ["Slave id 250 is outside the per-slave table (0~247)"] * 2
    assert requests == []


# ---- LED information ----


@pytest.mark.parametrize("word, mode, color", [
    (0x0307, "Blink", "RGB"), (0x0605, "Blink2Hz", "RB"), (0x0000, "Unknown", "Unchanged"),
    (0x0708, "Unknown", "Unchanged"), (0x06FF, "Blink2Hz", "Unchanged"), (0x0012, "Unknown", "Unchanged"),
])
def test_led_word_decoding(word, mode, color, records):
    async def main():
        async with hand_on("rtu") as link:
            link.sim.set_holding(1, 1022, [word])
            return await link.ctx.get_led_info(1), link.reads()

    info, reads = run(main())
    assert (info.mode, info.color) == (getattr(m.LedMode, mode), getattr(m.LedColor, color))
    assert reads == [(READ_HOLDING, 1022, 1)]
    # The raw bytes, before the range rule.
    assert logged(records, TARGET, "DEBUG") == [f"get_led_info color: {word & 0xFF}, mode: {word >> 8}"]


@pytest.mark.parametrize("road", REGISTER_ROADS)
@pytest.mark.parametrize("hw, new_map, register", [
    (HW.Zelto1Basic, False, 1022), (HW.Zelto1Touch, False, 1022), (HW.Zelto2Basic, False, 1064),
    (HW.Zelto3Pro, False, 1064), (HW.Zelto3Pro, True, 1064),
])
def test_led_register_by_hardware_type(road, hw, new_map, register, v3_map):
    v3_map(new_map)

    async def main():
        async with hand_on(road, generation=1 if int(hw) < 3 else 2, hw=hw) as link:
            await link.ctx.set_led_info(link.slave, m.LedInfo(m.LedColor.RGB, m.LedMode.Blink))
            back = await link.ctx.get_led_info(link.slave)
            return link.writes(), (back.color, back.mode)

    writes, back = run(main())
    assert writes == [(register, 0x0307)]
    assert back == (m.LedColor.RGB, m.LedMode.Blink)


def test_led_on_the_protobuf_and_classic_can_roads():
    async def main():
        async with hand_on("protobuf") as link:
            await link.ctx.set_led_info(10, m.LedInfo(m.LedColor.G, m.LedMode.Keep))
            sent = [r.kind for r in link.sim.wait_for_requests(1)]
            get = await failure(link.ctx.get_led_info(10))
            led, after = link.model.led, [r.kind for r in link.sim.requests]
        async with hand_on("can") as link:
            on_can = [await failure(link.ctx.get_led_info(3)),
                      await failure(link.ctx.set_led_info(3, m.LedInfo(m.LedColor.R, m.LedMode.Keep)))]
            can_frames = link.sim.frames
        return sent, get, led, after, on_can, can_frames

    sent, get, led, after, on_can, can_frames = run(main())
    assert sent == ["led_cmd"] and led == (2, 2)  # Keep, G
    assert get == "Error getting led info: get_led_info is not supported for Protobuf protocol. Use set_led_info instead."
    assert after == ["led_cmd"]  # the refused read sent nothing
    assert on_can == ["Error getting led info: " + NEEDS_LINK, "Error setting led info: " + NEEDS_LINK]
    assert can_frames == []


def test_switches_are_refused_on_the_protobuf_road():
    async def main():
        async with hand_on("protobuf") as link:
            texts = []
            for name in ("led", "buzzer", "vibration"):
                texts.append(await failure(getattr(link.ctx, f"get_{name}_enabled")(10)))
                texts.append(await failure(getattr(link.ctx, f"set_{name}_enabled")(10, True)))
            return texts, link.sim.requests

    texts, requests = run(main())
    assert all(t.endswith(": " + NEEDS_LINK) for t in texts) and len(texts) == 6
    assert texts[1] == "Error setting led enabled status: " + NEEDS_LINK
    assert requests == []


# ---- button ----


@pytest.mark.parametrize("road", REGISTER_ROADS)
@pytest.mark.parametrize("value, state", [(0x0101, "Down"), (0x0002, "Up"), (0x0200, "Unknown"), (0x0003, "Unknown")])
def test_button_register(road, value, state):
    async def main():
        async with hand_on(road, generation=2, hw=HW.Zelto2Basic) as link:
            link.model.button = value
            return await link.ctx.get_button_event(link.slave), link.reads()

    event, reads = run(main())
    assert (event.timestamp, event.button_id, event.press_state) == (0, 0, getattr(m.PressState, state))
    assert reads == [(READ_INPUT, 2025, 1)]


@pytest.mark.parametrize("status, timestamp, state", [
    # The timestamp is the hand's unsigned count, never a negative number.
    (1, 2 ** 31, "Down"), (2, 2 ** 32 - 1, "Up"), (0, 5, "Unknown"), (7, 0, "Unknown"),
])
def test_button_on_the_protobuf_road(status, timestamp, state):
    async def main():
        async with hand_on("protobuf", hw=HW.Zelto2Basic) as link:
            link.model.press_status, link.model.timestamp = status, timestamp
            return await link.ctx.get_button_event(10)

    event = run(main())
    assert (event.timestamp, event.button_id, event.press_state) == (timestamp, 0, getattr(m.PressState, state))


def test_button_needs_a_road():
    async def main():
        async with hand_on("can") as link:
            return await failure(link.ctx.get_button_event(3)), link.sim.frames

    assert run(main()) == ("Error getting button event: " + NEEDS_LINK, [])


# ---- voltage ----


@pytest.mark.parametrize("volts, millivolts", [
    (3.7, 3700), (0.0015, 1), (70.0, 65535), (-1.0, 0), (float("nan"), 0),
    (4.1, 4100),  # multiplied in single precision: 4099.9999 in double
])
def test_protobuf_voltage_in_millivolts(volts, millivolts):
    async def main():
        async with hand_on("protobuf", hw=HW.Zelto2Basic) as link:  # no generation test on this road
            link.sim.bat_volt = volts
            return await link.ctx.get_voltage(10)

    assert run(main()) == millivolts


def test_voltage_register_of_a_generation1_hand(records):
    async def main():
        async with hand_on("rtu") as link:
            link.model.voltage_mv = 7123
            mv = await link.ctx.get_voltage(1)
            await link.ctx.set_hardware_type(1, HW.Zelto2Basic)
            refused = await failure(link.ctx.get_voltage(1))
            return mv, refused, link.reads()

    mv, refused, reads = run(main())
    assert mv == 7123 and reads == [(READ_INPUT, 2024, 1)]
    assert refused == "Error getting voltage level: " + NEEDS_ZELTO1
    assert logged(records, TARGET, "DEBUG") == ["get_voltage", "get_voltage: 7123"]


def test_voltage_on_classic_can_goes_to_the_register_layer():
    async def main():
        async with hand_on("can") as link:
            return await failure(link.ctx.get_voltage(3)), link.sim.frames

    assert run(main()) == ("Error getting voltage level: Failed, Modbus RTU context is not initialized", [])


# ---- maximum current ----


def test_max_current_on_the_protobuf_road():
    async def main():
        async with hand_on("protobuf") as link:
            first = await link.ctx.get_max_current(10)
            await link.ctx.set_max_current(10, 0)
            link.sim.wait_for_requests(2)
            zero = link.model.max_current_ma
            await link.ctx.set_max_current(10, 4000000)
            link.sim.wait_for_requests(3)
            return first, zero, await link.ctx.get_max_current(10), [r.kind for r in link.sim.requests]

    first, zero, last, kinds = run(main())
    assert (first, zero, last) == (1500, 0, 4000000)
    # 0 travels as an empty TotalStillCurrentLimit, present all the same.
    assert kinds == ["still_current_limit_req", "still_current_limit", "still_current_limit", "still_current_limit_req"]


@pytest.mark.parametrize("road", ["rtu", "canfd", "can"])
def test_max_current_is_protobuf_only(road):
    async def main():
        async with hand_on(road) as link:
            got = (await failure(link.ctx.get_max_current(link.slave)),
                   await failure(link.ctx.set_max_current(link.slave, 100)))
            return got, link.sent_nothing()

    (get, put), nothing = run(main())
    assert get == ("Error getting max current: get_max_current is only available for Protobuf protocol. "
                   "Use get_finger_max_current instead.")
    assert put == ("Error setting max current: set_max_current is only available for Protobuf protocol. "
                   "Use set_finger_max_current instead.")
    assert nothing


def test_max_current_argument_is_unsigned_32_bit():
    ctx = m.DeviceContext()
    for bad in (-1, 2 ** 32):
        with pytest.raises(OverflowError):
            ctx.set_max_current(1, bad)


# ---- force level ----


@pytest.mark.parametrize("road", REGISTER_ROADS)
@pytest.mark.parametrize("value, level", [(0x0003, "Full"), (0x0102, "Normal"), (0x0000, "Small"), (0x0001, "Small"),
                                          (0x0004, "Small")])
def test_force_register(road, value, level):
    async def main():
        async with hand_on(road) as link:
            link.sim.set_holding(link.slave, 1002, [value])
            return await link.ctx.get_force_level(link.slave), link.reads()

    got, reads = run(main())
    assert got == getattr(m.ForceLevel, level) and reads == [(READ_HOLDING, 1002, 1)]


def test_force_level_writes(records):
    async def main():
        async with hand_on("rtu") as link:
            link.sim.add_fault("silence")  # two attempts
            await link.ctx.set_force_level(1, m.ForceLevel.Full)
            await link.ctx.set_hardware_type(1, HW.Zelto1Advanced)
            refused = [await failure(link.ctx.set_force_level(1, m.ForceLevel.Small)),
                       await failure(link.ctx.get_force_level(1))]
            return link.writes(raw=True), refused

    writes, refused = run(main())
    assert writes == [(1002, 3), (1002, 3)]
    assert refused == ["Error setting force level: " + NEEDS_ZELTO1, "Error getting force level: " + NEEDS_ZELTO1]
    assert logged(records, TARGET, "INFO") == ["set_force_level: Full"]


def test_force_level_on_the_protobuf_road(records):
    async def main():
        async with hand_on("protobuf", hw=HW.Zelto2Basic) as link:
            got = [await link.ctx.get_force_level(10)]
            await link.ctx.set_force_level(10, m.ForceLevel.Full)
            (request,) = link.sim.wait_for_requests(2)[1:]
            got.append(await link.ctx.get_force_level(10))
            link.model.force_level = 0  # Unused
            got.append(await link.ctx.get_force_level(10))
            link.model.force_level = None  # no force block in the hand information
            missing = await failure(link.ctx.get_force_level(10))
            return got, request, missing

    got, request, missing = run(main())
    assert got == [m.ForceLevel.Normal, m.ForceLevel.Full, m.ForceLevel.Small]
    factory = request.message.factory_req
    assert request.kind == "factory_req"
    assert factory.set_force_control_paras.force_level == 3
    # Neither a key nor a serial number goes on the wire.
    assert [f.name for f, _ in factory.ListFields()] == ["set_force_control_paras"]
    assert missing == "Error getting force level: Failed to parse force level response"
    assert logged(records, TARGET) == []


DOCS = [
    ("get_max_current", "($self, slave_id)",
     "Get maximum current limit (Protobuf only).\n\nNote: This API is only available for Protobuf protocol.\n"
     "For Modbus/CAN protocols, use get_finger_max_current instead.\n\nArgs:\n    slave_id: The slave ID of the "
     "device\n\nReturns:\n    int: Maximum current in mA (0-2000000)"),
    ("set_force_level", "($self, slave_id, force_level)",
     "Set force level (Zelto1 Basic only).\n\n@deprecated Use set_finger_protected_currents() for Zelto2 devices.\n\n"
     "Args:\n    slave_id: The slave ID of the device\n    force_level: ForceLevel enum value"),
    ("set_led_info", "($self, slave_id, led_info)",
     "Set LED information (color, mode, brightness).\n\nArgs:\n    slave_id: The slave ID of the device\n"
     "    led_info: LedInfo object"),
]


def test_docstrings():
    assert_docstrings(DOCS)


def test_arguments_are_checked_at_the_call():
    ctx = m.DeviceContext()
    with pytest.raises(TypeError, match="^argument 'led_info': "):
        ctx.set_led_info(1, (1, 2))
    with pytest.raises(TypeError, match="^argument 'force_level': "):
        ctx.set_force_level(1, 3)
    with pytest.raises(TypeError, match="^argument 'enabled': "):
        ctx.set_led_enabled(1, "yes")


def test_failures_are_logged_at_info(records):
    async def main():
        async with hand_on("none") as link:
            return await failure(link.ctx.get_led_enabled(1))

    text = run(main())
    assert text == "Error getting led enabled status: " + NEEDS_LINK
    assert text in logged(records, PY_DEVICE, "INFO")
