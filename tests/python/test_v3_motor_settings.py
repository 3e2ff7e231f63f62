"""Generation-3 constants and settings, the New map's limits, protection currents and switches,
and its motor diagnostics, against simulated generation-3 hands over Modbus RTU and CAN FD."""

import pytest

import qv_halvex_sdk.main_mod as m
from sim.benches import RefuseAt
from sim.v3_hand import (CURRENT_RANGE, HARDWARE_VERSION_TEXT, LEGACY, NEW, legacy_value, motor_sn_text, state_word,
                         text_words)
from v3_links import DEVICE_LOGGER, INF, NAN, check_method_doc, drive, link, outcome, rtu, run, s16, v3_map  # noqa: F401

READ_INPUT = 0x04
MAPS = [pytest.param(False, id="legacy"), pytest.param(True, id="new")]


def no_device_log(records):
    return not [r for r in records if r[0] == DEVICE_LOGGER]


# ---- constants ----------------------------------------------------------------------------------

CONSTANTS = {
    "v3_get_board_temperature": 30155,
    "v3_get_phase_resistance": 30176,
    "v3_get_phase_inductance": 30177,
    "v3_get_gear_ratio": 30178,
}


@pytest.mark.parametrize("use_new", MAPS)  # always the Legacy registers
@pytest.mark.parametrize("method", sorted(CONSTANTS))
def test_constants_decode_the_hands_word(link, v3_map, use_new, method):
    v3_map(use_new)
    lk = link(speaks=LEGACY)
    register = CONSTANTS[method]
    got = drive(lk, lambda c: getattr(c, method)(1))
    word = state_word(register)
    assert got == (float(word) if method == "v3_get_board_temperature" else legacy_value(word, CURRENT_RANGE))
    assert lk.reads() == [(READ_INPUT, register, 1)]


# (word, value of the three current-range constants)
CURRENT_RANGE_WORDS = [(0, -1023.984375), (32767, -0.015625), (32768, 0.015625), (32800, 1.015625),
                       (65535, 1023.984375)]


@pytest.mark.parametrize("word, value", CURRENT_RANGE_WORDS)
def test_constant_anchor_words(rtu, word, value):
    lk = rtu()
    lk.banks.set_input(1, 30176, [word] * 3)
    lk.banks.set_input(1, 30155, [word])

    async def body(ctx):
        return [await ctx.v3_get_phase_resistance(1), await ctx.v3_get_phase_inductance(1),
                await ctx.v3_get_gear_ratio(1), await ctx.v3_get_board_temperature(1)]

    assert drive(lk, body) == [value] * 3 + [float(word)]  # the temperature unscaled and unsigned


# ---- settings -------------------------------------------------------------------------------------

# (call, map, writes)
SETTINGS = [
    (lambda c: c.v3_set_max_acceleration(1, 1000.0), False, [(40172, [33767])]),
    (lambda c: c.v3_set_max_acceleration(1, 40000.0), False, [(40172, [65535])]),
    (lambda c: c.v3_set_max_acceleration(1, 0), False, [(40172, [32767])]),
    (lambda c: c.v3_set_calibration_current(1, 2.5), False, [(40169, [32847])]),
    (lambda c: c.v3_set_calibration_current(1, 2.5), True, [(114, [2])]),
    (lambda c: c.v3_set_max_continuous_current(1, -5.0), False, [(40173, [32607])]),
    (lambda c: c.v3_set_max_continuous_current(1, -5.0), True, [(116, [65531])]),
    (lambda c: c.v3_set_max_continuous_current(1, 40000.0), False, [(40173, [65535])]),
    (lambda c: c.v3_set_max_continuous_current(1, 40000.0), True, [(116, [32767])]),
    (lambda c: c.v3_set_max_continuous_current(1, 2000.0), False, [(40173, [65535])]),
    (lambda c: c.v3_set_teaching_mode(1, True), False, [(118, [1])]),
    (lambda c: c.v3_set_teaching_mode(1, False), True, [(118, [0])]),
    (lambda c: c.v3_new_set_teaching_mode(1, True), False, [(118, [1])]),
    (lambda c: c.v3_new_set_teaching_mode(1, False), True, [(118, [0])]),
    (lambda c: c.v3_new_set_touch_screen(1, True), False, [(107, [1])]),
    (lambda c: c.v3_new_set_touch_screen(1, False), True, [(107, [0])]),
    (lambda c: c.v3_new_reset_finger_defaults(1), False, [(102, [1])]),
    (lambda c: c.v3_new_set_joint_position_limits(1, 0, 10, 90), False, [(240, [10]), (270, [90])]),
    (lambda c: c.v3_new_set_joint_position_limits(1, 20, 5, 6), True, [(260, [5]), (290, [6])]),
    (lambda c: c.v3_new_set_joint_speed_limits(1, 20, 5, 500), False, [(320, [5]), (341, [500])]),
    (lambda c: c.v3_new_set_joint_speed_limits(1, 0, 65535, 0), False, [(300, [65535]), (321, [0])]),  # unchanged
    (lambda c: c.v3_new_set_global_protect_current(1, 12.9), False, [(200, [12])]),
    (lambda c: c.v3_new_set_global_protect_current(1, -12.9), False, [(200, [0xFFF4])]),
    (lambda c: c.v3_new_set_global_protect_current(1, 40000.0), True, [(200, [32767])]),
    (lambda c: c.v3_new_set_global_protect_current(1, -1e9), False, [(200, [s16(-32768)])]),
    (lambda c: c.v3_new_set_joint_protect_current(1, 5, 800.0), False, [(206, [800])]),
    (lambda c: c.v3_new_set_joint_protect_current(1, 20, 3), False, [(221, [3])]),
]


@pytest.mark.parametrize("call, use_new, writes", SETTINGS)
def test_settings_write_their_registers(link, v3_map, records, call, use_new, writes):
    v3_map(use_new)
    lk = link()
    assert drive(lk, call) == ()
    assert lk.writes() == writes
    assert no_device_log(records)


# (call, map, text): refused inside the operation before anything is sent. Mends: a joint id past
# the last joint would reach the next block; a setting never comes from a non-finite value.
REFUSALS = [
    (lambda c: c.v3_set_max_acceleration(1, 1000.0), True, "MaxAcceleration register removed in V1.4 new protocol"),
    (lambda c: c.v3_set_max_acceleration(1, NAN), True, "MaxAcceleration register removed in V1.4 new protocol"),
    (lambda c: c.v3_new_set_joint_position_limits(1, 21, 1, 2), False, "joint_id must be 0..20"),
    (lambda c: c.v3_new_set_joint_speed_limits(1, 65535, 1, 2), True, "joint_id must be 0..20"),
    (lambda c: c.v3_new_set_joint_protect_current(1, 21, 1.0), False, "joint_id must be 0..20"),
    (lambda c: c.v3_set_max_acceleration(1, NAN), False, "accel must be a finite number, got nan"),
    (lambda c: c.v3_set_calibration_current(1, INF), False, "current must be a finite number, got inf"),
    (lambda c: c.v3_set_max_continuous_current(1, NAN), True, "current must be a finite number, got nan"),
    (lambda c: c.v3_new_set_global_protect_current(1, NAN), False, "current must be a finite number, got nan"),
    (lambda c: c.v3_new_set_joint_protect_current(1, 0, -INF), False, "current must be a finite number, got -inf"),
]


@pytest.mark.parametrize("call, use_new, text", REFUSALS)
def test_refusals_send_nothing(rtu, v3_map, records, call, use_new, text):
    v3_map(use_new)
    lk = rtu()
    assert outcome(lk, call) == ("error", text)
    assert lk.sent_nothing()
    assert no_device_log(records)


@pytest.mark.parametrize("failing, writes", [(240, [(240, [10])]), (270, [(240, [10]), (270, [90])])])
def test_a_failed_limit_write_ends_the_pair(rtu, failing, writes):
    lk = rtu()
    lk.banks.guards.append(RefuseAt(failing, 4))
    result = outcome(lk, lambda c: c.v3_new_set_joint_position_limits(1, 0, 10, 90))
    assert result[0] == "error" and result[1] and "Caused by" not in result[1]
    assert lk.writes() == writes
    assert lk.banks.get_holding(1, 240, 1) == ([10] if failing == 270 else [0])  # the minimum stays written


def test_the_new_maps_settings_ignore_the_hardware_type(rtu):
    lk = rtu(slave=247)

    async def body(ctx):
        await ctx.set_hardware_type(247, m.HalvexHardwareType.Zelto1Basic)
        await ctx.v3_new_set_joint_protect_current(247, 0, 1.0)
        await ctx.v3_set_teaching_mode(247, True)

    drive(lk, body)
    assert lk.writes() == [(201, [1]), (118, [1])]


BINDING_ERRORS = [
    (lambda c: c.v3_set_teaching_mode(1, 1), TypeError, "argument 'enabled'"),
    (lambda c: c.v3_new_set_touch_screen(1, None), TypeError, "argument 'enabled'"),
    (lambda c: c.v3_new_set_joint_position_limits(1, 0, -1, 5), OverflowError, ""),
    (lambda c: c.v3_new_set_joint_speed_limits(1, 0, 5, 65536), OverflowError, ""),
    (lambda c: c.v3_set_calibration_current(1, "2"), TypeError, "argument 'current'"),
    (lambda c: c.v3_new_get_motor_sn(1, 65536), OverflowError, ""),
]


@pytest.mark.parametrize("call, error, text", BINDING_ERRORS)
def test_bad_arguments_raise_at_the_call(call, error, text):
    ctx = m.DeviceContext()
    with pytest.raises(error) as e:
        call(ctx)
    assert text in str(e.value)


# ---- diagnostics -----------------------------------------------------------------------------------

@pytest.mark.parametrize("use_new", MAPS)  # always the New map's registers
def test_diagnostics_read_the_hands_registers(link, v3_map, use_new):
    v3_map(use_new)
    lk = link(speaks=NEW)
    hand = lk.hand

    async def body(ctx):
        return (await ctx.v3_new_get_hardware_version(1), await ctx.v3_new_get_motor_online_status(1),
                await ctx.v3_new_get_all_motor_temperatures(1), await ctx.v3_new_get_motor_temperature(1, 20),
                await ctx.v3_new_get_motor_sn(1, 20), await ctx.v3_new_get_motor_fw_versions(1),
                await ctx.v3_new_get_all_motor_sns(1))

    version, online, temperatures, last, sn20, firmware, sns = drive(lk, body)
    assert version == HARDWARE_VERSION_TEXT
    assert online == state_word(3020) << 16 | state_word(3021)
    assert temperatures == hand.inputs(2150, 21) and last == state_word(2170)
    assert sn20 == motor_sn_text(20) and sns == [motor_sn_text(n) for n in range(21)]
    assert firmware == hand.inputs(3300, 21)
    assert lk.reads() == ([(READ_INPUT, 3040, 10), (READ_INPUT, 3020, 2), (READ_INPUT, 2150, 21),
                           (READ_INPUT, 2170, 1), (READ_INPUT, 3260, 10), (READ_INPUT, 3300, 21)]
                          + [(READ_INPUT, 3060 + 10 * n, 10) for n in range(21)])


# (registers of the online mask, mask)
ONLINE = [([0x001F, 0xFFFF], 2097151), ([0x8000, 0x0000], 2147483648), ([0, 0], 0), ([0xFFFF, 0xFFFF], 0xFFFFFFFF)]


@pytest.mark.parametrize("words, mask", ONLINE)
def test_online_mask_is_unsigned_high_half_first(rtu, words, mask):
    lk = rtu(speaks=NEW)
    lk.banks.set_input(1, 3020, words)
    assert drive(lk, lambda c: c.v3_new_get_motor_online_status(1)) == mask


# (serial-number registers, text): two Latin-1 characters a register, trailing NULs trimmed
TEXTS = [
    ([0x4142, 0x4300] + [0] * 8, "ABC"),
    ([0x00E9] + [0] * 9, "\x00\u00e9"),
    ([0x4100, 0x4200] + [0] * 8, "A\x00B"),
    ([0xFFA9] * 10, "\u00ff\u00a9" * 10),
    ([0] * 10, ""),
]


@pytest.mark.parametrize("words, text", TEXTS)
def test_texts_decode_byte_for_byte(rtu, words, text):
    lk = rtu(speaks=NEW)
    lk.banks.set_input(1, 3130, words)  # motor 7
    lk.banks.set_input(1, 3040, words)
    async def body(ctx):
        return await ctx.v3_new_get_motor_sn(1, 7), await ctx.v3_new_get_hardware_version(1)

    assert drive(lk, body) == (text, text)


def test_words_stay_unsigned(rtu):
    lk = rtu(speaks=NEW)
    lk.banks.set_input(1, 2150, [0xFFFF] + [1] * 20)
    lk.banks.set_input(1, 3300, [0x8000] * 21)

    async def body(ctx):
        return (await ctx.v3_new_get_all_motor_temperatures(1), await ctx.v3_new_get_motor_temperature(1, 0),
                await ctx.v3_new_get_motor_fw_versions(1))

    temperatures, first, firmware = drive(lk, body)
    assert (temperatures[0], first, firmware) == (65535, 65535, [32768] * 21)


def test_serial_numbers_stop_at_the_first_failed_read(rtu, records):
    lk = rtu(speaks=NEW)
    lk.banks.guards.append(RefuseAt(3130, 4))  # motor 7
    result = outcome(lk, lambda c: c.v3_new_get_all_motor_sns(1))
    assert result[0] == "error" and result[1] and "Caused by" not in result[1]
    assert lk.reads() == [(READ_INPUT, 3060 + 10 * n, 10) for n in range(8)]
    assert no_device_log(records)


@pytest.mark.parametrize("call, text", [
    (lambda c: c.v3_new_get_motor_temperature(1, 21), "joint_id must be 0..20"),
    (lambda c: c.v3_new_get_motor_sn(1, 21), "motor_id must be 0..20"),
    (lambda c: c.v3_new_get_motor_sn(1, 65535), "motor_id must be 0..20"),
])
def test_ids_past_the_last_motor_are_refused_without_bus_traffic(rtu, call, text):
    lk = rtu(speaks=NEW)
    assert outcome(lk, call) == ("error", text)
    assert lk.sent_nothing()


def test_a_strict_legacy_hand_refuses_the_new_maps_registers(link, records):
    lk = link(speaks=LEGACY, strict=True)

    async def body(ctx):
        texts = []
        for call in (lambda: ctx.v3_new_get_hardware_version(1), lambda: ctx.v3_new_set_touch_screen(1, True),
                     lambda: ctx.v3_set_teaching_mode(1, True)):
            with pytest.raises(RuntimeError) as e:
                await call()
            texts.append(str(e.value))
        await ctx.v3_set_calibration_current(1, 1.0)  # follows the setting: the Legacy register
        return texts

    texts = drive(lk, body)
    assert all(t and "Caused by" not in t for t in texts)
    assert lk.writes() == [(107, [1]), (118, [1]), (40169, [32799])]  # the first two without effect
    assert lk.banks.get_holding(1, 107, 12) == [0] * 12 and lk.banks.get_holding(1, 40169, 1) == [32799]
    assert no_device_log(records)


def test_no_register_link_gives_the_register_layer_message():
    async def main():
        ctx = m.DeviceContext()
        for call in (lambda: ctx.v3_get_board_temperature(1), lambda: ctx.v3_set_max_acceleration(1, 1.0),
                     lambda: ctx.v3_new_set_joint_speed_limits(1, 0, 1, 2), lambda: ctx.v3_new_reset_finger_defaults(1),
                     lambda: ctx.v3_new_get_all_motor_sns(1), lambda: ctx.v3_new_get_motor_online_status(1)):
            with pytest.raises(RuntimeError) as e:
                await call()
            assert str(e.value) == "Modbus RTU context is not initialized"

    run(main())


# ---- the methods as Python sees them -------------------------------------------------------------

DOCS = {
    "v3_get_board_temperature": ("($self, slave_id)",
                                 "Get V3 board temperature.\n\nReturns:\n    Temperature in degrees Celsius (f32)"),
    "v3_get_phase_resistance": ("($self, slave_id)",
                                "Get V3 motor phase resistance.\n\nReturns:\n    Phase resistance in Ohms (f32)"),
    "v3_get_phase_inductance": ("($self, slave_id)",
                                "Get V3 motor phase inductance.\n\nReturns:\n    Phase inductance in Henries (f32)"),
    "v3_get_gear_ratio": ("($self, slave_id)", "Get V3 motor gear ratio.\n\nReturns:\n    Gear ratio (f32)"),
    "v3_set_calibration_current": ("($self, slave_id, current)", "Set V3 calibration current."),
    "v3_set_max_acceleration": ("($self, slave_id, accel)", "Set V3 max acceleration."),
    "v3_set_max_continuous_current": ("($self, slave_id, current)", "Set V3 max continuous current."),
    "v3_set_teaching_mode": ("($self, slave_id, enabled)", "[New Protocol] Enter or exit teaching mode."),
    "v3_new_set_joint_position_limits": ("($self, slave_id, joint_id, min_pos, max_pos)",
                                         "[New Protocol] Set joint position limits (min, max)."),
    "v3_new_set_joint_speed_limits": ("($self, slave_id, joint_id, min_speed, max_speed)",
                                      "[New Protocol] Set joint speed limits (min, max)."),
    "v3_new_set_global_protect_current": ("($self, slave_id, current)",
                                          "[New Protocol] Set global motor protection current."),
    "v3_new_set_joint_protect_current": ("($self, slave_id, joint_id, current)",
                                         "[New Protocol] Set per-joint protection current."),
    "v3_new_set_teaching_mode": ("($self, slave_id, enabled)", "[New Protocol] Set teaching mode (enter/exit)."),
    "v3_new_set_touch_screen": ("($self, slave_id, enabled)", "[New Protocol] Set touch screen switch."),
    "v3_new_reset_finger_defaults": ("($self, slave_id)", "[New Protocol] Reset finger parameters to defaults."),
    "v3_new_get_hardware_version": ("($self, slave_id)", "[New Protocol] Read hardware version string."),
    "v3_new_get_motor_online_status": ("($self, slave_id)", "[New Protocol] Read motor online status bitmask."),
    "v3_new_get_all_motor_temperatures": ("($self, slave_id)", "[New Protocol] Read all 21 motor temperatures (°C)."),
    "v3_new_get_motor_temperature": ("($self, slave_id, joint_id)",
                                     "[New Protocol] Read a single motor's temperature (°C)."),
    "v3_new_get_motor_sn": ("($self, slave_id, motor_id)",
                            "[New Protocol] Read a motor's serial number string.\n\nArgs:\n    motor_id: 0~20"),
    "v3_new_get_all_motor_sns": ("($self, slave_id)", "[New Protocol] Read all 21 motor serial numbers."),
    "v3_new_get_motor_fw_versions": ("($self, slave_id)", "[New Protocol] Read all 21 motor firmware versions."),
}


@pytest.mark.parametrize("name", sorted(DOCS))
def test_text_signatures_and_docstrings(name):
    check_method_doc(name, *DOCS[name])


def test_method_table_positions():
    names = [n for n in m.DeviceContext.__dict__ if not n.startswith("__")]
    positions = {"set_auto_calibration": 53, "calibrate_position": 54, "v3_set_fingertip_pose": 132,
                 "v3_get_all_motor_status": 139, "v3_get_gear_ratio": 151, "v3_new_set_global_protect_current": 166,
                 "v3_new_reset_finger_defaults": 175, "v3_new_get_all_motor_temperatures": 188,
                 "v3_new_get_motor_fw_versions": 192}
    assert names.index("v3_set_fingertip_pose") < names.index("v3_get_all_motor_positions")
    for a, b in zip(sorted(positions, key=positions.get), sorted(positions, key=positions.get)[1:]):
        assert names.index(a) < names.index(b)
    assert names[-1] == "v3_new_get_motor_fw_versions"
