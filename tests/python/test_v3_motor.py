"""Generation-3 motor commands against simulated generation-3 hands, over Modbus RTU on a pty
and over CAN FD through the transport callbacks, under both register maps."""

import asyncio
import re

import pytest

import qv_halvex_sdk.main_mod as m
from sim.benches import RefuseAt
from sim.v3_hand import CURRENT_RANGE, GAIN_RANGE, LEGACY, NEW, POSITION_RANGE, VELOCITY_RANGE, V3Hand, f32
from v3_links import (DEVICE_LOGGER, INF, NAN, CanFdLink, check_method_doc, drive, gated, link, outcome,  # noqa: F401
                      rtu, run, s16, v3_map)


# ---- per-motor commands ----------------------------------------------------------------------

MIT_LEGACY_MOTOR4 = [(40051, [33898]), (40028, [32768]), (40074, [32799]), (40097, [32767]), (40120, [6553])]

# (call, Legacy-map writes, New-map writes)
PER_MOTOR = [
    (lambda c: c.v3_set_ctrl_mode_all(1, 4), [(40000, [4])], [(40000, [4])]),
    (lambda c: c.v3_set_motor_ctrl_mode(1, 22, 5), [(40023, [5])], [(40023, [5])]),
    (lambda c: c.v3_set_all_motor_ctrl_modes(1, list(range(23))), [(40001, list(range(23)))],
     [(40001, list(range(23)))]),
    # Motor 19 is limited to [0, 110] degrees under both maps.
    (lambda c: c.v3_set_motor_position(1, 19, -5.0), [(40066, [32767])], [(1000, [19, 0, 0])]),
    (lambda c: c.v3_set_motor_position(1, 1, 45), [(40048, [36159])], [(1000, [1, 0, 4500])]),
    (lambda c: c.v3_set_motor_position(1, 0, 0.1), [(40047, [32775])], [(1000, [0, 0, 10])]),
    (lambda c: c.v3_set_motor_velocity(1, 0, 1.0), [(40024, [32768])], [(1000, [0, 1, 100])]),
    (lambda c: c.v3_set_motor_current(1, 2, -1.5), [(40072, [32719])], [(1000, [2, 2, 65535])]),
    (lambda c: c.v3_set_motor_mit_params(1, 3, 12.0, -1.0), [(40096, [65535]), (40119, [0])],
     [(40096, [65535]), (40119, [0])]),
    # Legacy: five writes, the position clamped to row 4; New: the MIT joint block, the current
    # as the torque feed-forward and the position unclamped.
    (lambda c: c.v3_set_motor_mit(1, 4, 200.0, 1.0, 1.0, 5.0, 1.0), MIT_LEGACY_MOTOR4,
     [(1050, [4, 500, 100, 20000, 100, 1])]),
]


@pytest.mark.parametrize("call, legacy, new", PER_MOTOR)
def test_per_motor_commands_under_both_maps(link, v3_map, call, legacy, new):
    for use_new, expected in ((False, legacy), (True, new)):
        v3_map(use_new)
        lk = link()
        assert drive(lk, call) == ()
        assert lk.writes() == expected


def near(value, target, value_range):
    """Within one step of a Legacy range."""
    lo, hi = value_range
    return abs(value - target) <= (hi - lo) / 65535


def test_the_hand_reads_the_commands_as_sent(link, v3_map):
    legacy = link(speaks=LEGACY)

    async def legacy_body(ctx):
        await ctx.v3_set_motor_mit(1, 4, 200.0, 1.0, -1.0, 5.0, 1.0)
        await ctx.v3_set_ctrl_mode_all(1, 4)

    drive(legacy, legacy_body)
    motor = legacy.hand.motors[4]
    assert motor.mode == 4
    assert near(motor.position, 15.0, POSITION_RANGE)  # limited to row 4
    assert motor.velocity == 0.5  # 1.0 is one step above the middle word
    assert near(motor.current, -1.0, CURRENT_RANGE)
    assert near(motor.kp, 5.0, GAIN_RANGE) and near(motor.kd, 1.0, GAIN_RANGE)

    v3_map(True)
    new = link(speaks=NEW)

    async def new_body(ctx):
        await ctx.v3_set_motor_position(1, 18, 120.0)
        await ctx.v3_set_motor_mit(1, 2, -1.234, 3.0, 12.9, 2.5, 0.1)

    drive(new, new_body)
    assert (new.hand.motors[18].mode, new.hand.motors[18].position) == (0, 103.0)
    j2 = new.hand.motors[2]
    assert (j2.kp, j2.kd, j2.position, j2.velocity, j2.torque) == (2.5, f32(0.1), f32(-1.23), 3.0, 12.0)


# ---- all-motor commands ----------------------------------------------------------------------

POS_BOUND = 434.7168273925781


def quant(v, bound=POS_BOUND):
    """Offset binary of a symmetric range in single precision (the Legacy encoding)."""
    return int(f32(f32(f32(v + f32(bound)) * 65535.0) / f32(2 * f32(bound))))


def legacy_positions():
    values = [0.0] * 23
    values[0], values[1], values[22] = 200.0, 90.0, -30.0
    return values


def new_positions():
    values = [float(j) for j in range(23)]
    values[0], values[18] = -20.0, 120.0
    return values


ALL_MOTOR = [
    (lambda c: c.v3_set_all_motor_positions(1, legacy_positions()), False,
     [(40047, [33898, 39551] + [32767] * 20 + [quant(-25.0)])]),
    (lambda c: c.v3_set_all_motor_positions(1, new_positions()), True,
     [(1010, [0, s16(-1400)] + [100 * j for j in range(1, 18)] + [10300, 1900, 2000])]),
    (lambda c: c.v3_set_all_motor_positions(1, [1.0] * 5), True, [(1010, [0] + [100] * 5)]),
    (lambda c: c.v3_set_all_motor_positions(1, []), True, [(1010, [0])]),
    (lambda c: c.v3_set_all_motor_velocities(1, [0.0] * 23), False, [(40024, [32767] * 23)]),
    (lambda c: c.v3_set_all_motor_velocities(1, [400.0] * 21), True, [(1010, [1] + [32767] * 21)]),
    (lambda c: c.v3_set_all_motor_currents(1, [1.0] * 23), False, [(40070, [32799] * 23)]),
    (lambda c: c.v3_set_all_motor_currents(1, [2.9, -2.9]), True, [(1010, [2, 2, s16(-2)])]),
    (lambda c: c.v3_set_all_motor_kp(1, [5.0, 12.0, -1.0] + [0.0] * 20), True,
     [(40093, [32767, 65535, 0] + [0] * 20)]),
    (lambda c: c.v3_set_all_motor_kd(1, [1.0] * 23), True, [(40116, [6553] * 23)]),
    (lambda c: c.v3_set_all_motor_mit_params(1, [5.0] * 23, [10.0] * 23), True,
     [(40093, [32767] * 23 + [65535] * 23)]),
    (lambda c: c.v3_set_all_motor_mit(1, [1.0] * 23, legacy_positions(), [-1.0] * 23, [5.0] * 23, [11.0] * 23), True,
     [(40024, [32768] * 23 + [33898, 39551] + [32767] * 20 + [quant(-25.0)] + [32735] * 23
       + [32767] * 23 + [65535] * 23)]),
]



@pytest.mark.parametrize("call, use_new, expected", ALL_MOTOR)
def test_all_motor_commands_make_one_write(link, v3_map, call, use_new, expected):
    v3_map(use_new)
    lk = link()
    assert drive(lk, call) == ()
    assert lk.writes() == expected
    address, values = expected[0]
    assert lk.banks.get_holding(1, address, len(values)) == values


def test_long_writes_arrive_in_frames_of_27_values_over_can_fd(v3_map):
    lk = CanFdLink(1)
    lk.hand = V3Hand(lk.banks, slave=1, speaks=LEGACY)

    async def body(ctx):
        await ctx.v3_set_all_motor_mit(1, [float(i) for i in range(23)], [1.0] * 23, [0.5] * 23, [2.0] * 23,
                                       [0.25] * 23)

    drive(lk, body)
    assert [(a, len(v)) for _, a, v in lk.frames()] == [(40024, 27), (40051, 27), (40078, 27), (40105, 27),
                                                         (40132, 7)]
    # The hand put the pieces together: every motor got all five values.
    for i, motor in enumerate(lk.hand.motors):
        assert near(motor.velocity, i, VELOCITY_RANGE) and near(motor.position, 1.0, POSITION_RANGE)
        assert near(motor.current, 0.5, CURRENT_RANGE)
        assert near(motor.kp, 2.0, GAIN_RANGE) and near(motor.kd, 0.25, GAIN_RANGE)

    new = CanFdLink(1)
    new.hand = V3Hand(new.banks, slave=1, speaks=NEW)
    lists = [[0.5] * 21, [0.25] * 21, [float(j) for j in range(21)], [-1.0] * 21, [float(-j) for j in range(21)]]
    drive(new, lambda ctx: ctx.v3_new_set_all_mit_batch(1, *lists))
    assert [(a, len(v)) for _, a, v in new.frames()] == [(1300, 27), (1327, 27), (1354, 27), (1381, 24)]
    assert [(j.kp, j.kd, j.position, j.velocity, j.torque) for j in new.hand.motors[19:]] == [
        (0.5, 0.25, 19.0, -1.0, -19.0), (0.5, 0.25, 20.0, -1.0, -20.0)]


# ---- argument checks made in the task ----------------------------------------------------------

L23, L22, L24 = [0.0] * 23, [0.0] * 22, [0.0] * 24
L21, L20 = [0.0] * 21, [0.0] * 20

# (call, map, text)
TASK_CHECKS = [
    (lambda c: c.v3_set_all_motor_ctrl_modes(1, [0] * 22), True, "modes must have 23 elements"),
    (lambda c: c.v3_set_all_motor_ctrl_modes(1, [0] * 24), False, "modes must have 23 elements"),
    (lambda c: c.v3_set_all_motor_positions(1, L22), False, "positions must have 23 elements"),
    (lambda c: c.v3_set_all_motor_positions(1, L24), False, "positions must have 23 elements"),
    (lambda c: c.v3_set_all_motor_velocities(1, L22), False, "velocities must have 23 elements"),
    (lambda c: c.v3_set_all_motor_currents(1, L24), False, "currents must have 23 elements"),
    (lambda c: c.v3_set_all_motor_kp(1, L22), True, "kp_values must have 23 elements"),
    (lambda c: c.v3_set_all_motor_kd(1, L24), False, "kd_values must have 23 elements"),
    (lambda c: c.v3_set_all_motor_mit_params(1, L23, L22), False, "kd_values must have 23 elements"),
    (lambda c: c.v3_set_all_motor_mit_params(1, L22, L22), False, "kp_values must have 23 elements"),
    (lambda c: c.v3_set_all_motor_mit(1, L22, L22, L22, L22, L22), False, "velocities must have 23 elements"),
    (lambda c: c.v3_set_all_motor_mit(1, L23, L22, L23, L23, L23), False, "positions must have 23 elements"),
    (lambda c: c.v3_set_all_motor_mit(1, L23, L23, L23, L23, L24), True, "kd_values must have 23 elements"),
    (lambda c: c.v3_new_multi_joint_control(1, 0, [0] * 20), False, "params must have 21 elements"),
    (lambda c: c.v3_new_multi_joint_control(1, 0, [0] * 22), False, "params must have 21 elements"),
    (lambda c: c.v3_new_multi_mit_set_joint(1, 21, 1.0, 1.0, 1.0, 1.0, 1.0), False, "joint_id must be 0..20"),
    (lambda c: c.v3_new_multi_mit_set_all(1, L20, [0.0] * 3, L21, L21, L21), False, "kp must have 21 elements"),
    (lambda c: c.v3_new_multi_mit_set_all(1, L21, L21, L21, L21, L22), False, "torques must have 21 elements"),
    (lambda c: c.v3_new_set_all_mit_batch(1, L21, L20, L20, L21, L21), False, "kd must have 21 elements"),
    (lambda c: c.v3_new_set_all_mit_batch(1, L21, L21, L21, L22, L21), False, "velocities must have 21 elements"),
    (lambda c: c.v3_new_set_all_mit_kp(1, L20), False, "kp must have 21 elements"),
    (lambda c: c.v3_new_set_all_mit_kd(1, L22), False, "kd must have 21 elements"),
    (lambda c: c.v3_new_set_all_mit_positions(1, L22), False, "positions must have 21 elements"),
    (lambda c: c.v3_new_set_all_mit_velocities(1, L20), False, "velocities must have 21 elements"),
    (lambda c: c.v3_new_set_all_mit_torques(1, []), False, "torques must have 21 elements"),
    (lambda c: c.v3_new_finger_control(1, 0, 0, [0] * 4), False, "finger_index must be 1..4"),
    (lambda c: c.v3_new_finger_control(1, 5, 0, [0] * 4), False, "finger_index must be 1..4"),
    (lambda c: c.v3_new_finger_mit_control(1, 0, [0] * 20), False, "finger_index must be 1..4"),
]


@pytest.mark.parametrize("call, use_new, text", TASK_CHECKS)
def test_checks_in_the_task_fail_before_anything_is_sent(rtu, v3_map, records, call, use_new, text):
    v3_map(use_new)
    lk = rtu()
    assert outcome(lk, call) == ("error", text)
    assert lk.banks.requests == []
    assert not [r for r in records if r[0] == DEVICE_LOGGER]  # these methods log nothing


def test_a_wrong_length_still_waits_for_the_context_lock():
    """The check runs in the task, after the lock: it cannot overtake a running operation."""
    lk = CanFdLink(1)
    entered, release = gated(lk)
    events = []  # completions seen while the first operation holds the lock

    async def body(ctx):
        first = asyncio.ensure_future(ctx.v3_set_ctrl_mode_all(1, 2))
        first.add_done_callback(lambda _: events.append("first"))
        await asyncio.get_running_loop().run_in_executor(None, entered.wait, 10)
        second = asyncio.ensure_future(ctx.v3_set_all_motor_kp(1, L22))
        second.add_done_callback(lambda _: events.append("second"))
        await asyncio.sleep(0.05)
        assert events == []
        release.set()
        await first
        with pytest.raises(RuntimeError, match="^kp_values must have 23 elements$"):
            await second

    drive(lk, body)
    assert lk.writes() == [(40000, [2])]


# ---- the map is read after the lock is taken ---------------------------------------------------


def test_map_setting_is_read_when_the_write_is_prepared(v3_map):
    lk = CanFdLink(1)
    entered, release = gated(lk)

    async def body(ctx):
        first = asyncio.ensure_future(ctx.v3_set_ctrl_mode_all(1, 4))
        await asyncio.get_running_loop().run_in_executor(None, entered.wait, 10)
        second = ctx.v3_set_motor_position(1, 1, 45.0)  # called while the setting is Legacy
        v3_map(True)
        release.set()
        await first
        await second

    drive(lk, body)
    assert lk.writes() == [(40000, [4]), (1000, [1, 0, 4500])]


def test_legacy_mit_reads_the_setting_again_before_each_target_write(v3_map):
    lk = CanFdLink(1)
    entered, release = gated(lk)

    async def body(ctx):
        op = asyncio.ensure_future(ctx.v3_set_motor_mit(1, 4, 200.0, 1.0, 1.0, 5.0, 1.0))
        await asyncio.get_running_loop().run_in_executor(None, entered.wait, 10)
        v3_map(True)  # while the position write is under way
        release.set()
        await op

    drive(lk, body)
    assert lk.writes() == [(40051, [33898]), (1000, [4, 1, 100]), (1000, [4, 2, 1]), (40097, [32767]),
                           (40120, [6553])]


@pytest.mark.parametrize("use_new", [False, True])
def test_new_map_methods_ignore_the_setting_and_the_hardware_type(rtu, v3_map, use_new):
    v3_map(use_new)
    lk = rtu(slave=247)

    async def body(ctx):
        # A fresh context holds hardware type 1 (Zelto1Basic) for every slave: no gate applies.
        assert await ctx.v3_new_single_joint_control(247, 20, 3, 65535) == ()
        await ctx.v3_new_thumb_control(247, 7, [1, 2, 3, 4, 5])

    drive(lk, body)
    assert lk.writes() == [(1000, [20, 3, 65535]), (1510, [7, 1, 2, 3, 4, 5])]


# ---- New map: joints, MIT blocks, fingers --------------------------------------------------------

NEW_MAP = [
    (lambda c: c.v3_new_multi_joint_control(1, 4, list(range(100, 121))), [(1010, [4] + list(range(100, 121)))]),
    (lambda c: c.v3_new_mit_control(1, 0, -1.0, 0.123, -1.234, 3.0, 12.9), [(1050, [0, 0, 12, 65413, 300, 12])]),
    (lambda c: c.v3_new_mit_control(1, 20, 700.0, 0.57, 400.0, -500.0, -12.9),
     [(1050, [20, 65535, 57, 32767, s16(-32768), s16(-12)])]),
    (lambda c: c.v3_new_mit_control(1, 1, 20.0, 0, 0, 0, 0), [(1050, [1, 2000, 0, 0, 0, 0])]),  # no clamp
    (lambda c: c.v3_new_multi_mit_set_joint(1, 0, 2.5, 0.1, -10.0, 3.0, 150.6), [(1100, [250, 10, s16(-1000), 300, 150])]),
    (lambda c: c.v3_new_multi_mit_set_joint(1, 20, 1, 1, 1, 1, 1), [(1200, [100, 100, 100, 100, 1])]),
    (lambda c: c.v3_new_set_all_mit_torques(1, [40000.0, -0.9] + [0.0] * 19), [(1384, [32767, 0] + [0] * 19)]),
    (lambda c: c.v3_new_set_all_mit_kp(1, [-3.0] + [0.5] * 20), [(1300, [0] + [50] * 20)]),
    (lambda c: c.v3_new_set_all_mit_kd(1, [0.57] * 21), [(1321, [57] * 21)]),
    (lambda c: c.v3_new_set_all_mit_positions(1, [-1.234] * 21), [(1342, [65413] * 21)]),
    (lambda c: c.v3_new_set_all_mit_velocities(1, [1.0] * 21), [(1363, [100] * 21)]),
    (lambda c: c.v3_new_finger_control(1, 2, 1, [10, 20, 30, 40]), [(1500, [2, 1, 10, 20, 30, 40])]),
    (lambda c: c.v3_new_thumb_control(1, 7, [1, 2, 3, 4, 65535]), [(1510, [7, 1, 2, 3, 4, 65535])]),
    (lambda c: c.v3_new_finger_mit_control(1, 4, list(range(20))), [(1520, [4] + list(range(20)))]),
    (lambda c: c.v3_new_thumb_mit_control(1, list(range(25, 0, -1))), [(1550, list(range(25, 0, -1)))]),
]


@pytest.mark.parametrize("call, expected", NEW_MAP)
def test_new_map_commands(link, v3_map, call, expected):
    lk = link(speaks=NEW, strict=True)
    assert drive(lk, call) == ()
    assert lk.writes() == expected


def test_mit_regions_joint_by_joint_and_block_by_block(link):
    kp = [j / 4 for j in range(21)]
    kd = [(j % 4) / 2 for j in range(21)]
    pos = [float(-j) for j in range(21)]
    vel = [float(j) for j in range(21)]
    tq = [float(1000 + j) for j in range(21)]
    lk = link(speaks=NEW)

    async def body(ctx):
        await ctx.v3_new_multi_mit_set_all(1, kp, kd, pos, vel, tq)
        await ctx.v3_new_set_all_mit_batch(1, kp, kd, pos, vel, tq)

    drive(lk, body)
    (a1, per_joint), (a2, batch) = lk.writes()
    assert (a1, len(per_joint), a2, len(batch)) == (1100, 105, 1300, 105)
    reg = {a: v for a, v in zip(range(1100, 1205), per_joint)}
    reg.update(zip(range(1300, 1405), batch))
    assert (reg[1105], reg[1106], reg[1204]) == (25, 50, 1020)  # Kp, Kd of joint 1; torque of joint 20
    assert (reg[1321], reg[1322], reg[1345], reg[1404]) == (0, 50, s16(-300), 1020)
    # Both regions tell the hand the same.
    assert [(j.kp, j.kd, j.position, j.velocity, j.torque) for j in lk.hand.motors] == list(zip(kp, kd, pos, vel, tq))


# ---- checks of the call itself ------------------------------------------------------------------

SYNC_LENGTHS = [
    (lambda c: c.v3_new_finger_control(1, 9, 0, [1, 2, 3]), "params must have exactly 4 elements"),
    (lambda c: c.v3_new_finger_control(1, 1, 0, [1, 2, 3, 4, 5]), "params must have exactly 4 elements"),
    (lambda c: c.v3_new_thumb_control(1, 0, [1, 2, 3, 4]), "params must have exactly 5 elements"),
    (lambda c: c.v3_new_finger_mit_control(1, 1, [0] * 21), "params must have exactly 20 elements"),
    (lambda c: c.v3_new_thumb_mit_control(1, [0] * 24), "params must have exactly 25 elements"),
]


@pytest.mark.parametrize("call, text", SYNC_LENGTHS)
def test_finger_and_thumb_lengths_are_refused_by_the_call(call, text):
    ctx = m.DeviceContext()  # no event loop needed: nothing is started
    with pytest.raises(RuntimeError) as e:
        call(ctx)
    assert str(e.value) == text


BINDING_ERRORS = [
    (lambda c: c.v3_new_multi_joint_control(1, 0, "x" * 21), TypeError, "Can't extract `str` to `Vec`"),
    (lambda c: c.v3_set_all_motor_positions(1, "positions"), TypeError, "Can't extract `str` to `Vec`"),
    (lambda c: c.v3_new_set_all_mit_positions(1, "abc"), TypeError, "Can't extract `str` to `Vec`"),
    (lambda c: c.v3_new_single_joint_control(1, 0, 0, -1), OverflowError, ""),
    (lambda c: c.v3_new_single_joint_control(1, 0, 0, 65536), OverflowError, ""),
    (lambda c: c.v3_new_thumb_control(1, 0, [0, 0, 0, 0, 65536]), OverflowError, ""),
    (lambda c: c.v3_new_finger_control(1, 1, 0, [-1, 0, 0, 0]), OverflowError, ""),
    (lambda c: c.v3_set_motor_position(256, 0, 1.0), OverflowError, ""),
    (lambda c: c.v3_set_motor_position(1, 65536, 1.0), OverflowError, ""),
    (lambda c: c.v3_set_motor_velocity(1, 0, "fast"), TypeError, "argument 'velocity'"),
]


@pytest.mark.parametrize("call, error, text", BINDING_ERRORS)
def test_bad_arguments_raise_at_the_call(call, error, text):
    ctx = m.DeviceContext()
    with pytest.raises(error) as e:
        call(ctx)
    assert text in str(e.value)


# ---- mends: non-finite values and ids past the last motor ------------------------------------------

# (call, map, text): refused before anything is sent, where the faulty reading would have sent a
# command built from NaN, or one into the next register block.
MENDS = [
    (lambda c: c.v3_set_motor_position(1, 0, NAN), False, "position_deg must be a finite number, got nan"),
    (lambda c: c.v3_set_motor_position(1, 0, -INF), True, "position_deg must be a finite number, got -inf"),
    (lambda c: c.v3_set_motor_velocity(1, 0, NAN), False, "velocity must be a finite number, got nan"),
    (lambda c: c.v3_set_motor_current(1, 0, INF), True, "current must be a finite number, got inf"),
    (lambda c: c.v3_set_motor_mit_params(1, 0, 1.0, NAN), False, "kd must be a finite number, got nan"),
    (lambda c: c.v3_set_motor_mit(1, 0, 1.0, 1.0, 1.0, 1.0, NAN), False, "kd must be a finite number, got nan"),
    (lambda c: c.v3_set_motor_mit(1, 0, 1.0, NAN, 1.0, 1.0, 1.0), True, "velocity must be a finite number, got nan"),
    (lambda c: c.v3_set_all_motor_positions(1, [0.0] * 22 + [NAN]), False,
     "positions[22] must be a finite number, got nan"),
    (lambda c: c.v3_set_all_motor_velocities(1, [INF]), True, "velocities[0] must be a finite number, got inf"),
    (lambda c: c.v3_set_all_motor_kp(1, [NAN] * 23), False, "kp_values[0] must be a finite number, got nan"),
    (lambda c: c.v3_set_all_motor_mit_params(1, L23, [0.0] * 5 + [NAN] * 18), False,
     "kd_values[5] must be a finite number, got nan"),
    (lambda c: c.v3_set_all_motor_mit(1, L23, L23, [NAN] * 23, L23, L23), False,
     "currents[0] must be a finite number, got nan"),
    (lambda c: c.v3_new_mit_control(1, 0, 1.0, 1.0, 1.0, 1.0, NAN), False,
     "torque_ff must be a finite number, got nan"),
    (lambda c: c.v3_new_multi_mit_set_joint(1, 0, NAN, 1.0, 1.0, 1.0, 1.0), False, "kp must be a finite number, got nan"),
    (lambda c: c.v3_new_multi_mit_set_all(1, L21, L21, L21, [0.0] * 20 + [-INF], L21), False,
     "velocities[20] must be a finite number, got -inf"),
    (lambda c: c.v3_new_set_all_mit_batch(1, L21, L21, [NAN] + [0.0] * 20, L21, L21), False,
     "positions[0] must be a finite number, got nan"),
    (lambda c: c.v3_new_set_all_mit_torques(1, [0.0] * 20 + [NAN]), False, "torques[20] must be a finite number, got nan"),
    # A float beyond single precision becomes infinity when narrowed.
    (lambda c: c.v3_set_motor_velocity(1, 0, 1e300), False, "velocity must be a finite number, got inf"),
    (lambda c: c.v3_set_motor_ctrl_mode(1, 23, 0), False, "motor_id must be 0..22"),
    (lambda c: c.v3_set_motor_ctrl_mode(1, 23, 0), True, "motor_id must be 0..22"),
    (lambda c: c.v3_set_motor_position(1, 23, 0.0), False, "motor_id must be 0..22"),
    (lambda c: c.v3_set_motor_position(1, 21, 0.0), True, "motor_id must be 0..20"),
    (lambda c: c.v3_set_motor_velocity(1, 65535, 0.0), False, "motor_id must be 0..22"),
    (lambda c: c.v3_set_motor_current(1, 22, 0.0), True, "motor_id must be 0..20"),
    (lambda c: c.v3_set_motor_mit_params(1, 23, 1.0, 1.0), True, "motor_id must be 0..22"),
    (lambda c: c.v3_set_motor_mit(1, 23, 0, 0, 0, 0, 0), False, "motor_id must be 0..22"),
    (lambda c: c.v3_set_motor_mit(1, 21, 0, 0, 0, 0, 0), True, "motor_id must be 0..20"),
    (lambda c: c.v3_new_single_joint_control(1, 30, 3, 0), False, "joint_id must be 0..20"),
    (lambda c: c.v3_new_mit_control(1, 21, 0, 0, 0, 0, 0), True, "joint_id must be 0..20"),
]


@pytest.mark.parametrize("call, use_new, text", MENDS)
def test_non_finite_values_and_ids_past_the_last_motor_are_refused(rtu, v3_map, call, use_new, text):
    v3_map(use_new)
    lk = rtu()
    assert outcome(lk, call) == ("error", text)
    assert lk.banks.requests == []


def test_values_beyond_the_sent_joints_are_not_checked(rtu, v3_map):
    """Under the New map only the first 21 values are sent, so only they must be finite."""
    v3_map(True)
    lk = rtu()
    drive(lk, lambda c: c.v3_set_all_motor_velocities(1, [1.0] * 21 + [NAN, INF]))
    assert lk.writes() == [(1010, [1] + [100] * 21)]


def test_last_motor_ids_are_accepted(rtu, v3_map):
    lk = rtu()

    async def body(ctx):
        await ctx.v3_set_motor_position(1, 22, 100.0)  # row 22 is [-25, 25]
        v3_map(True)
        await ctx.v3_set_motor_position(1, 20, 100.0)  # row 20 is [0, 75]
        await ctx.v3_new_mit_control(1, 20, 0, 0, 0, 0, 0)

    drive(lk, body)
    assert lk.writes() == [(40069, [quant(25.0)]), (1000, [20, 0, 7500]),
                           (1050, [20, 0, 0, 0, 0, 0])]


# ---- failures of the link ----------------------------------------------------------------------------


def silent_outcome(lk, call):
    """The outcome of `call` on a hand that never answers (its writes are lost on the line)."""
    lk.banks.add_fault("silence", None)
    return outcome(lk, call)


def no_answer_text(lk):
    return r"slave\[1\] write_multiple_registers\(address: \d+, data: \[.*\]\) failed" if lk.name == "rtu" else (
        "No response from slave")


@pytest.mark.parametrize("call, use_new, expected", ALL_MOTOR)
def test_all_motor_commands_fail_when_the_hand_never_answers(link, v3_map, call, use_new, expected):
    v3_map(use_new)
    lk = link()
    result = silent_outcome(lk, call)
    assert result[0] == "error"
    assert re.fullmatch(no_answer_text(lk), result[1]), result[1]


@pytest.mark.parametrize("call, expected", NEW_MAP)
def test_new_map_commands_fail_when_the_hand_never_answers(link, call, expected):
    lk = link(speaks=NEW, strict=True)
    result = silent_outcome(lk, call)
    assert result[0] == "error"
    assert re.fullmatch(no_answer_text(lk), result[1]), result[1]


def test_a_broadcast_all_motor_command_completes_without_a_reply(rtu, v3_map):
    # Slave 0 is the broadcast address: every hand on the line takes the write, none answers.
    v3_map(True)
    lk = rtu()
    async def body(c):
        done = await c.v3_set_all_motor_positions(0, [1.0] * 5)
        # The broadcast is done once sent; an answered request shows the hand has taken it.
        await c.get_sku_type(1)
        return done

    assert drive(lk, body) == ()
    assert [r.slave for r in lk.banks.requests] == [0, 1]
    assert lk.banks.get_holding(1, 1010, 6) == [0] + [100] * 5


def test_failed_write_ends_the_sequence_and_keeps_what_was_written(rtu, records):
    lk = rtu()
    lk.banks.guards.append(RefuseAt(40028, 4))  # the velocity of motor 4
    result = outcome(lk, lambda c: c.v3_set_motor_mit(1, 4, 200.0, 1.0, 1.0, 5.0, 1.0))
    assert result[0] == "error" and "Caused by" not in result[1] and result[1]
    assert lk.writes() == MIT_LEGACY_MOTOR4[:2]  # position written, velocity refused, no more
    assert lk.banks.get_holding(1, 40051, 1) == [33898]
    assert not [r for r in records if r[0] == DEVICE_LOGGER]


def test_failed_kd_write_leaves_kp_changed(link, v3_map):
    v3_map(True)
    lk = link()
    lk.banks.guards.append(RefuseAt(40119, 2))
    assert outcome(lk, lambda c: c.v3_set_motor_mit_params(1, 3, 12.0, 1.0))[0] == "error"
    assert lk.banks.get_holding(1, 40096, 1) == [65535]


def test_strict_new_hand_refuses_the_legacy_only_methods(link, v3_map):
    v3_map(True)
    lk = link(speaks=NEW, strict=True)

    async def body(ctx):
        await ctx.v3_set_motor_current(1, 5, 3.0)  # follows the setting: New registers
        for call in (lambda: ctx.v3_set_ctrl_mode_all(1, 0), lambda: ctx.v3_set_all_motor_kp(1, L23)):
            with pytest.raises(RuntimeError) as e:
                await call()
            assert "Caused by" not in str(e.value)

    drive(lk, body)
    assert lk.hand.motors[5].current == 3.0
    assert lk.banks.get_holding(1, 40000, 1) == [0] and lk.banks.get_holding(1, 40093, 1) == [0]


def test_no_register_link_gives_the_register_layer_message():
    async def main():
        ctx = m.DeviceContext()
        for call in (lambda: ctx.v3_set_all_motor_mit(1, L23, L23, L23, L23, L23),
                     lambda: ctx.v3_new_thumb_mit_control(1, [0] * 25),
                     lambda: ctx.v3_set_motor_mit(1, 0, 0, 0, 0, 0, 0)):
            with pytest.raises(RuntimeError) as e:
                await call()
            assert str(e.value) == "Modbus RTU context is not initialized"

    run(main())


# ---- the methods as Python sees them ----------------------------------------------------------------

SIGNATURES = {
    "v3_set_ctrl_mode_all": ("($self, slave_id, mode)", "Set control mode for all V3 motors at once."),
    "v3_set_motor_ctrl_mode": ("($self, slave_id, motor_id, mode)", "Set control mode for a single V3 motor."),
    "v3_set_all_motor_ctrl_modes": ("($self, slave_id, modes)", "Set control mode for all 23 V3 motors individually."),
    "v3_set_motor_position": ("($self, slave_id, motor_id, position_deg)",
                              "Set target position for a single V3 motor (degrees)."),
    "v3_set_motor_velocity": ("($self, slave_id, motor_id, velocity)", "Set target velocity for a single V3 motor."),
    "v3_set_motor_current": ("($self, slave_id, motor_id, current)", "Set target current for a single V3 motor (A)."),
    "v3_set_motor_mit_params": ("($self, slave_id, motor_id, kp, kd)", "Set MIT mode Kp/Kd for a single V3 motor."),
    "v3_set_motor_mit": ("($self, slave_id, motor_id, position_deg, velocity, current, kp, kd)",
                         "Full MIT mode control for a single V3 motor."),
    "v3_set_all_motor_positions": ("($self, slave_id, positions)", "Set all 23 V3 motor positions at once (degrees)."),
    "v3_set_all_motor_velocities": ("($self, slave_id, velocities)", "Set all 23 V3 motor velocities at once."),
    "v3_set_all_motor_currents": ("($self, slave_id, currents)", "Set all 23 V3 motor currents at once (A)."),
    "v3_set_all_motor_kp": ("($self, slave_id, kp_values)", "Set all 23 V3 motor MIT Kp values at once."),
    "v3_set_all_motor_kd": ("($self, slave_id, kd_values)", "Set all 23 V3 motor MIT Kd values at once."),
    "v3_set_all_motor_mit_params": ("($self, slave_id, kp_values, kd_values)",
                                    "Set all 23 V3 motor MIT Kp and Kd values in a single write (46 registers)."),
    "v3_set_all_motor_mit": ("($self, slave_id, velocities, positions, currents, kp_values, kd_values)",
                             "Set all MIT parameters for all 23 V3 motors in a single write (115 registers)."),
    "v3_new_single_joint_control": ("($self, slave_id, joint_id, mode, param)", "[New Protocol] Single joint control."),
    "v3_new_multi_joint_control": ("($self, slave_id, mode, params)", "[New Protocol] Multi-joint synchronous control."),
    "v3_new_mit_control": ("($self, slave_id, joint_id, kp, kd, pos, vel, torque_ff)",
                           "[New Protocol] MIT control for a single joint."),
    "v3_new_multi_mit_set_joint": ("($self, slave_id, joint_id, kp, kd, pos, vel, torque_ff)",
                                   "[New Protocol] Multi-MIT: set all 5 parameters for a single joint."),
    "v3_new_multi_mit_set_all": ("($self, slave_id, kp_values, kd_values, positions, velocities, torques)",
                                 "[New Protocol] Multi-MIT: set all 21 joints at once (105 registers)."),
    "v3_new_set_all_mit_kp": ("($self, slave_id, kp_values)", "[New Protocol] Set all 21 joint KP values at once."),
    "v3_new_set_all_mit_kd": ("($self, slave_id, kd_values)", "[New Protocol] Set all 21 joint KD values at once."),
    "v3_new_set_all_mit_positions": ("($self, slave_id, positions)",
                                     "[New Protocol] Set all 21 joint target positions at once."),
    "v3_new_set_all_mit_velocities": ("($self, slave_id, velocities)",
                                      "[New Protocol] Set all 21 joint target velocities at once."),
    "v3_new_set_all_mit_torques": ("($self, slave_id, torques)",
                                   "[New Protocol] Set all 21 joint feed-forward torques at once."),
    "v3_new_set_all_mit_batch": ("($self, slave_id, kp_values, kd_values, positions, velocities, torques)",
                                 "[New Protocol] Set all 5 MIT batch parameters in a single write (105 registers)."),
    "v3_new_finger_control": ("($self, slave_id, finger_index, mode, params)",
                              "[New Protocol] Four-finger control (index/middle/ring/pinky)."),
    "v3_new_thumb_control": ("($self, slave_id, mode, params)", "[New Protocol] Thumb control."),
    "v3_new_finger_mit_control": ("($self, slave_id, finger_index, params)", "[New Protocol] Four-finger MIT control."),
    "v3_new_thumb_mit_control": ("($self, slave_id, params)", "[New Protocol] Thumb MIT control."),
}


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_text_signatures_and_summaries(name):
    check_method_doc(name, *SIGNATURES[name])


def test_docstrings_that_state_the_control_law_and_the_raw_values():
    doc = m.DeviceContext.v3_set_all_motor_mit.__doc__
    assert doc.split("\n")[1] == "τ = Kp * (P_des - P_actual) + Kd * (V_des - V_actual) + T_ff"
    assert "\n    currents: List of 23 feedforward currents (A)\n" in doc
    assert m.DeviceContext.v3_new_finger_control.__doc__.endswith(
        "\n    params: [Abd_MCP, MCP, PIP, DIP] — 4 raw u16 values")
    assert "\n    torque_ff: Feed-forward torque/current (mA)" in m.DeviceContext.v3_new_mit_control.__doc__
