"""Generation-3 motor state reads and fingertip poses against simulated generation-3 hands
whose report registers each start with a distinct word, over Modbus RTU and CAN FD, under
both register maps."""

import asyncio

import pytest

import qv_halvex_sdk.main_mod as m
from sim.benches import RefuseAt
from sim.v3_hand import CURRENT_RANGE, LEGACY, NEW, POSITION_RANGE, VELOCITY_RANGE, centi, f32, legacy_value, s16
from sim.v3_hand import V3Hand
from v3_links import (DEVICE_LOGGER, INF, NAN, CanFdLink, check_method_doc, drive, gated, link, outcome,  # noqa: F401
                      rtu, run, v3_map)

POSE_RANGE = (-100.0, 100.0)
READ_INPUT = 0x04


def merged_reads(lk):
    """The read requests, with the frames of one long read joined again."""
    out = []
    for fc, address, count in lk.reads():
        if out and out[-1][0] == fc and out[-1][1] + out[-1][2] == address:
            out[-1] = (fc, out[-1][1], out[-1][2] + count)
        else:
            out.append((fc, address, count))
    return out


def no_device_log(records):
    return not [r for r in records if r[0] == DEVICE_LOGGER]


# ---- motor state ----------------------------------------------------------------------------

def raw(word, new):
    return word


def velocity(word, new):
    return centi(word) if new else legacy_value(word, VELOCITY_RANGE)


def position(word, new):
    return centi(word) if new else legacy_value(word, POSITION_RANGE)


def current(word, new):
    return float(s16(word)) if new else legacy_value(word, CURRENT_RANGE)


# method: (Legacy block, New block, decoding), in the order of the combined read
QUANTITIES = {
    "v3_get_all_motor_status": (30000, 2000, raw),
    "v3_get_all_motor_velocities": (30023, 2030, velocity),
    "v3_get_all_motor_positions": (30046, 2060, position),
    "v3_get_all_motor_currents": (30069, 2090, current),
    "v3_get_all_motor_errors": (30092, 2120, raw),
}
FIELDS = ("statuses", "velocities", "positions", "currents", "errors")
MAPS = [pytest.param(False, id="legacy"), pytest.param(True, id="new")]


def block(use_new, method):
    legacy, new, _ = QUANTITIES[method]
    return (new, 21) if use_new else (legacy, 23)


def expected(lk, use_new, method):
    address, count = block(use_new, method)
    decode = QUANTITIES[method][2]
    return [decode(w, use_new) for w in lk.hand.inputs(address, count)]


@pytest.mark.parametrize("use_new", MAPS)
@pytest.mark.parametrize("method", list(QUANTITIES))
def test_single_quantity_reads_decode_every_word(link, v3_map, records, use_new, method):
    v3_map(use_new)
    lk = link(speaks=NEW if use_new else LEGACY)
    got = drive(lk, lambda c: getattr(c, method)(1))
    assert got == expected(lk, use_new, method)
    assert len(got) == (21 if use_new else 23)  # the docstrings say 23 under both maps
    assert lk.reads() == [(READ_INPUT, *block(use_new, method))]
    assert no_device_log(records)


@pytest.mark.parametrize("use_new", MAPS)
def test_combined_read_gives_the_five_quantities_of_the_single_reads(link, v3_map, use_new):
    v3_map(use_new)
    lk = link(speaks=NEW if use_new else LEGACY)

    async def body(ctx):
        return await ctx.v3_get_motor_status_data(1)

    data = drive(lk, body)
    assert isinstance(data, m.V3MotorStatusData)
    for field, method in zip(FIELDS, QUANTITIES):
        assert getattr(data, field) == expected(lk, use_new, method), field
    if use_new:  # five requests of 21, in block order
        assert lk.reads() == [(READ_INPUT, 2000 + 30 * k, 21) for k in range(5)]
    else:  # one read of the contiguous 115 (carried in several frames over CAN FD)
        assert merged_reads(lk) == [(READ_INPUT, 30000, 115)]
        assert lk.name == "canfd" or lk.reads() == [(READ_INPUT, 30000, 115)]


# (map, method, register, word, Python value)
ANCHORS = [
    (False, "v3_get_all_motor_positions", 30046, 0, -434.7168273925781),
    (False, "v3_get_all_motor_positions", 30047, 32767, -0.00665283203125),
    (False, "v3_get_all_motor_positions", 30048, 32768, 0.006622314453125),
    (False, "v3_get_all_motor_positions", 30049, 39551, 89.99472045898438),
    (False, "v3_get_all_motor_positions", 30068, 65535, 434.7168273925781),
    (False, "v3_get_all_motor_velocities", 30045, 32767, -0.5),
    (False, "v3_get_all_motor_currents", 30070, 32768, 0.015625),
    (False, "v3_get_all_motor_status", 30002, 0x0105, 261),
    (False, "v3_get_all_motor_errors", 30114, 0xFFFF, 65535),
    (True, "v3_get_all_motor_positions", 2060, 9000, 90.0),
    (True, "v3_get_all_motor_positions", 2061, 0xFFFF, -0.009999999776482582),
    (True, "v3_get_all_motor_velocities", 2050, 0x8000, f32(-327.68)),
    (True, "v3_get_all_motor_currents", 2091, 0xFFFF, -1.0),
    (True, "v3_get_all_motor_status", 2020, 0x0105, 261),
]


@pytest.mark.parametrize("use_new, method, register, word, value", ANCHORS)
def test_read_back_anchors(rtu, v3_map, use_new, method, register, word, value):
    v3_map(use_new)
    lk = rtu(speaks=NEW if use_new else LEGACY)
    lk.banks.set_input(1, register, [word])
    index = register - block(use_new, method)[0]
    single = drive(lk, lambda c: getattr(c, method)(1))
    data = drive(lk, lambda c: c.v3_get_motor_status_data(1))
    field = FIELDS[list(QUANTITIES).index(method)]
    assert single[index] == value and getattr(data, field)[index] == value
    assert type(single[index]) is type(value)


def test_a_read_snapshot_prints_two_decimals_and_its_faults(rtu, v3_map):
    v3_map(True)
    lk = rtu(speaks=NEW)
    zeros = [0] * 18
    lk.banks.set_input(1, 2000, [0x0203, 0x0500, 0x00E0] + zeros)  # flags 3 in state 2; healthy; "Other"
    lk.banks.set_input(1, 2030, [0] * 21)
    lk.banks.set_input(1, 2060, [9000, 0xFFFF, -150 & 0xFFFF] + zeros)
    lk.banks.set_input(1, 2090, [0xFFFF] * 21)
    lk.banks.set_input(1, 2120, [7] + [0] * 20)
    data = drive(lk, lambda c: c.v3_get_motor_status_data(1))
    assert data.desc() == (
        "V3MotorStatusData {\n"
        f"  statuses: 515, 1280, 224, {', '.join(['0'] * 18)},\n"
        f"  positions: [90.00, -0.01, -1.50, {', '.join(['0.00'] * 18)}],\n"
        f"  velocities: [{', '.join(['0.00'] * 21)}],\n"
        f"  currents: [{', '.join(['-1.00'] * 21)}],\n"
        f"  errors: 7, {', '.join(['0'] * 20)}\n"
        "2 fault(s): M0: FAULT[OC(OverCurrent)+OV(OverVoltage)](state=2), M2: FAULT[Other](state=0)\n}")


@pytest.mark.parametrize("use_new, register", [(False, 40207), (True, 117)])
def test_clear_errors_writes_one_register_and_the_hand_reports_no_faults(link, v3_map, use_new, register):
    v3_map(use_new)
    lk = link(speaks=NEW if use_new else LEGACY, mirror=True)
    motors = 21 if use_new else 23

    async def body(ctx):
        before = await ctx.v3_get_motor_status_data(1)
        assert await ctx.v3_clear_motor_errors(1) == ()
        return before, await ctx.v3_get_motor_status_data(1)

    before, after = drive(lk, body)
    assert lk.writes() == [(register, [1])]
    assert "fault(s): M0: FAULT[" in before.desc()  # the distinct words carry fault flags
    assert after.errors == [0] * motors
    assert [s >> 8 for s in after.statuses] == [s >> 8 for s in before.statuses]  # states stay
    assert after.desc().endswith(f"  errors: {', '.join(['0'] * motors)}\nAll {motors} motors OK\n}}")


def test_mirrored_targets_read_back_as_sent(link, v3_map):
    lk = link(speaks=LEGACY, mirror=True)

    async def body(ctx):
        await ctx.v3_set_all_motor_positions(1, [10.0] * 23)
        await ctx.v3_set_motor_velocity(1, 3, 100.0)
        return await ctx.v3_get_motor_status_data(1)

    data = drive(lk, body)
    assert all(abs(p - 10.0) <= 870 / 65535 for p in data.positions)
    assert data.velocities[3] == legacy_value(32867, VELOCITY_RANGE)  # the word of 100.0, read back

    v3_map(True)
    new = link(speaks=NEW, mirror=True)

    async def new_body(ctx):
        await ctx.v3_set_motor_position(1, 2, 45.5)
        await ctx.v3_set_all_motor_currents(1, [-3.0] * 21)
        return await ctx.v3_get_motor_status_data(1)

    data = drive(new, new_body)
    assert (data.positions[2], data.currents) == (45.5, [-3.0] * 21)


def test_new_combined_read_keeps_the_map_it_started_with(v3_map):
    v3_map(True)
    lk = CanFdLink(1)
    lk.hand = V3Hand(lk.banks, slave=1, speaks=NEW)
    entered, release = gated(lk)

    async def body(ctx):
        op = asyncio.ensure_future(ctx.v3_get_motor_status_data(1))
        await asyncio.get_running_loop().run_in_executor(None, entered.wait, 10)
        v3_map(False)  # while the first of the five reads is under way
        release.set()
        return await op

    data = drive(lk, body)
    assert lk.reads() == [(READ_INPUT, 2000 + 30 * k, 21) for k in range(5)]
    assert len(data.statuses) == 21


def test_new_combined_read_stops_at_the_first_failure(rtu, v3_map, records):
    v3_map(True)
    lk = rtu(speaks=NEW)
    lk.banks.guards.append(RefuseAt(2060, 4))
    result = outcome(lk, lambda c: c.v3_get_motor_status_data(1))
    assert result[0] == "error" and result[1] and "Caused by" not in result[1]
    assert lk.reads() == [(READ_INPUT, 2000, 21), (READ_INPUT, 2030, 21), (READ_INPUT, 2060, 21)]
    assert no_device_log(records)


def test_a_hand_of_the_other_map_refuses_and_the_error_is_the_register_layers(link, v3_map):
    lk = link(speaks=NEW, strict=True)  # the setting is Legacy

    async def body(ctx):
        texts = []
        for call in (lambda: ctx.v3_get_motor_status_data(1), lambda: ctx.v3_get_all_motor_errors(1),
                     lambda: ctx.v3_clear_motor_errors(1)):
            with pytest.raises(RuntimeError) as e:
                await call()
            texts.append(str(e.value))
        return texts

    texts = drive(lk, body)
    assert all(t and "Caused by" not in t for t in texts)


# ---- fingertip poses --------------------------------------------------------------------------

def pose_word(v):
    """The Legacy encoding of a pose coordinate, in single precision."""
    v = min(max(f32(v), -100.0), 100.0)
    return int(f32(f32(f32(v + 100.0) * 65535.0) / 200.0))


def pose_value(word):
    return legacy_value(word, POSE_RANGE)


def pose_tuple(p):
    return (p.x, p.y, p.z, p.rx, p.ry, p.rz)


@pytest.mark.parametrize("use_new", MAPS)  # the New map has no fingertip registers: Legacy's always
def test_fingertip_reads_decode_the_coordinate_major_blocks(link, v3_map, use_new):
    v3_map(use_new)
    lk = link(speaks=LEGACY)
    hand = lk.hand

    async def body(ctx):
        return (await ctx.v3_get_all_fingertip_poses(1), await ctx.v3_get_fingertip_pose(1, 4),
                await ctx.v3_get_all_fingertip_status(1), await ctx.v3_get_all_fingertip_errors(1))

    poses, pinky, status, errors = drive(lk, body)
    words = hand.inputs(30120, 30)
    assert [pose_tuple(p) for p in poses] == [tuple(pose_value(words[5 * k + f]) for k in range(6)) for f in range(5)]
    assert pose_tuple(pinky) == pose_tuple(poses[4])
    assert (status, errors) == (hand.inputs(30115, 5), hand.inputs(30150, 5))
    assert merged_reads(lk) == ([(READ_INPUT, 30120, 30)] + [(READ_INPUT, 30124 + 5 * k, 1) for k in range(6)]
                          + [(READ_INPUT, 30115, 5), (READ_INPUT, 30150, 5)])


def test_fingertip_anchor_words(rtu):
    lk = rtu()
    lk.banks.set_input(1, 30120, [32767, 32768, 0, 65535, 0] + [0, 0, 65535, 0, 0] + [0] * 20)
    lk.banks.set_input(1, 30115, [0] * 5)
    poses, status = drive(lk, lambda c: asyncio.gather(c.v3_get_all_fingertip_poses(1),
                                                       c.v3_get_all_fingertip_status(1)))
    assert [p.x for p in poses] == [-0.00152587890625, 0.00152587890625, -100.0, 100.0, -100.0]
    assert poses[2].y == 100.0  # word 7 = 5 + 2
    assert status == [0, 0, 0, 0, 0]
    text = "FingertipPose { x: 100.00, y: -100.00, z: -100.00, rx: -100.00, ry: -100.00, rz: -100.00 }"
    assert poses[3].desc() == poses[3].description == text


def test_pose_setters_write_quantised_coordinates_and_the_hand_reports_them(link, v3_map):
    v3_map(True)
    lk = link(speaks=LEGACY, mirror=True)
    xs = [0.0, 50.0, -50.0, 100.0, 150.0]
    poses = [m.FingertipPose(x, -100.0, 12.5, -250.0, 1.0, 0.0) for x in xs]

    async def body(ctx):
        await ctx.v3_set_all_fingertip_poses(1, poses)
        await ctx.v3_set_fingertip_pose(1, 2, m.FingertipPose(1, 2, 3, 4, 5, 6))
        return await ctx.v3_get_fingertip_pose(1, 2), await ctx.v3_get_all_fingertip_poses(1)

    finger2, everything = drive(lk, body)
    (first, block), *singles = lk.writes()
    assert first == 40139 and len(block) == 30
    assert block[:5] == [32767, 49151, 16383, 65535, 65535]
    assert block[5:10] == [0] * 5 and block[10:15] == [36863] * 5 and block[15:20] == [0] * 5
    assert singles == [(40141 + 5 * k, [pose_word(v)]) for k, v in enumerate([1, 2, 3, 4, 5, 6])]
    assert [pose_word(v) for v in (12.5, 1.0, -100.0, 150.0)] == [36863, 33095, 0, 65535]
    assert [round(v, 2) for v in pose_tuple(finger2)] == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    assert pose_tuple(everything[2]) == pose_tuple(finger2)
    assert [round(p.x, 2) for p in everything] == [0.0, 50.0, 1.0, 100.0, 100.0]  # finger 2 set again


def test_pose_write_that_fails_keeps_the_coordinates_before_it(rtu, records):
    lk = rtu()
    lk.banks.guards.append(RefuseAt(40151, 4))  # z of finger 2
    result = outcome(lk, lambda c: c.v3_set_fingertip_pose(1, 2, m.FingertipPose(1, 2, 3, 4, 5, 6)))
    assert result[0] == "error" and "Caused by" not in result[1]
    assert [a for a, _ in lk.writes()] == [40141, 40146, 40151]
    assert lk.banks.get_holding(1, 40141, 1) == [33095] and lk.banks.get_holding(1, 40146, 1) == [33422]
    assert lk.banks.get_holding(1, 40151, 1) == [0]
    assert no_device_log(records)


@pytest.mark.parametrize("count", [0, 4, 6])
def test_a_pose_list_of_another_length_is_refused_through_the_awaitable(rtu, records, count):
    lk = rtu()

    async def body(ctx):
        pending = ctx.v3_set_all_fingertip_poses(1, [m.FingertipPose(0, 0, 0, 0, 0, 0)] * count)  # no raise here
        with pytest.raises(RuntimeError) as e:
            await pending
        return str(e.value)

    assert drive(lk, body) == "poses must have exactly 5 elements"
    assert lk.sent_nothing()
    assert no_device_log(records)


# Mends: ids past the pinky would reach the next coordinate's block (and, for rz, the
# calibration registers); a target pose never comes from a non-finite value.
POSE_REFUSALS = [
    (lambda c: c.v3_set_fingertip_pose(1, 5, m.FingertipPose(0, 0, 0, 0, 0, 0)), "finger_id must be 0..4"),
    (lambda c: c.v3_set_fingertip_pose(1, 65535, m.FingertipPose(0, 0, 0, 0, 0, 0)), "finger_id must be 0..4"),
    (lambda c: c.v3_get_fingertip_pose(1, 5), "finger_id must be 0..4"),
    (lambda c: c.v3_set_fingertip_pose(1, 0, m.FingertipPose(0, 0, NAN, 0, 0, 0)),
     "pose.z must be a finite number, got nan"),
    (lambda c: c.v3_set_all_fingertip_poses(1, [m.FingertipPose(0, 0, 0, 0, 0, 0)] * 4
                                            + [m.FingertipPose(0, 0, 0, 0, 0, -INF)]),
     "poses[4].rz must be a finite number, got -inf"),
]


@pytest.mark.parametrize("call, text", POSE_REFUSALS)
def test_pose_refusals_send_nothing(rtu, records, call, text):
    lk = rtu()
    assert outcome(lk, call) == ("error", text)
    assert lk.sent_nothing()
    assert lk.banks.get_holding(1, 40164, 10) == [0] * 10
    assert no_device_log(records)


def test_pose_arguments_are_fingertip_poses(rtu):
    lk = rtu()
    drive(lk, lambda c: c.v3_set_all_fingertip_poses(1, tuple(m.FingertipPose(1, 0, 0, 0, 0, 0) for _ in range(5))))
    assert lk.writes()[0][1][:5] == [33095] * 5
    ctx = m.DeviceContext()
    for call, error, text in [
        (lambda: ctx.v3_set_fingertip_pose(1, 0, (0, 0, 0, 0, 0, 0)), TypeError,
         "argument 'pose': 'tuple' object cannot be converted to 'FingertipPose'"),
        (lambda: ctx.v3_set_all_fingertip_poses(1, [m.FingertipPose(0, 0, 0, 0, 0, 0), 3]), TypeError,
         "argument 'poses': 'int' object cannot be converted to 'FingertipPose'"),
        (lambda: ctx.v3_set_all_fingertip_poses(1, "poses"), TypeError, "Can't extract `str` to `Vec`"),
        (lambda: ctx.v3_get_fingertip_pose(1, 65536), OverflowError, ""),
        (lambda: ctx.v3_get_all_fingertip_poses(256), OverflowError, ""),
    ]:
        with pytest.raises(error) as e:
            call()
        assert text in str(e.value)


# ---- no register link; short replies through the read callback ---------------------------------

def test_no_register_link_gives_the_register_layer_message():
    async def main():
        ctx = m.DeviceContext()
        calls = [lambda: getattr(ctx, name)(1) for name in QUANTITIES]
        calls += [lambda: ctx.v3_get_motor_status_data(1), lambda: ctx.v3_clear_motor_errors(1),
                  lambda: ctx.v3_get_all_fingertip_poses(1), lambda: ctx.v3_get_fingertip_pose(1, 0),
                  lambda: ctx.v3_set_fingertip_pose(1, 0, m.FingertipPose(0, 0, 0, 0, 0, 0))]
        for call in calls:
            with pytest.raises(RuntimeError) as e:
                await call()
            assert str(e.value) == "Modbus RTU context is not initialized"

    run(main())


def test_replies_of_another_length_through_the_read_callback(fresh_python):
    # In a fresh process: a registered read callback serves every later read of the process.
    r = fresh_python(
        """
        import asyncio
        import qv_halvex_sdk.main_mod as m

        LENGTHS = {30000: 114, 30023: 22, 30120: 29, 30125: 0, 30176: 0, 2030: 20, 2120: 22,
                   3020: 1, 2150: 20, 2170: 0, 3300: 22}

        def read(slave, address, count):
            return [(address + i) & 0xFFFF for i in range(LENGTHS.get(address, count))]

        m.set_modbus_read_input_callback(read)

        async def show(awaitable):
            try:
                r = await awaitable
            except RuntimeError as e:
                return "error: " + str(e)
            return len(r) if isinstance(r, list) else r

        async def main():
            ctx = m.DeviceContext()
            print(await show(ctx.v3_get_motor_status_data(1)))
            print(await show(ctx.v3_get_all_motor_velocities(1)))
            print(await show(ctx.v3_get_all_fingertip_poses(1)))
            print(await show(ctx.v3_get_fingertip_pose(1, 0)))
            print(await show(ctx.v3_get_phase_resistance(1)))
            m.set_v3_protocol(True)
            print(await show(ctx.v3_get_motor_status_data(1)))
            print(await show(ctx.v3_new_get_motor_online_status(1)))
            print(await show(ctx.v3_new_get_all_motor_temperatures(1)))
            print(await show(ctx.v3_new_get_motor_temperature(1, 20)))
            print(await show(ctx.v3_new_get_motor_fw_versions(1)))

        asyncio.run(main())
        """
    )
    assert r.returncode == 0, r.stderr
    # Fewer or more values than asked for: the read fails, and nothing of it is returned.
    assert r.stdout.splitlines() == [
        "error: Modbus read input callback: expected 115 registers, received 114",
        "error: Modbus read input callback: expected 23 registers, received 22",
        "error: Modbus read input callback: expected 30 registers, received 29",
        "error: Modbus read input callback: expected 1 registers, received 29",
        "error: Modbus read input callback: expected 1 registers, received 0",
        "error: Modbus read input callback: expected 21 registers, received 20",
        "error: Modbus read input callback: expected 2 registers, received 1",
        "error: Modbus read input callback: expected 21 registers, received 20",
        "error: Modbus read input callback: expected 1 registers, received 0",
        "error: Modbus read input callback: expected 21 registers, received 22",
    ]


# ---- the methods as Python sees them -------------------------------------------------------------

DOCS = {
    "v3_get_all_motor_status": ("($self, slave_id)",
                                "Read all 23 V3 motor status codes.\n\nReturns:\n    List of 23 u16 status codes"),
    "v3_get_all_motor_velocities": ("($self, slave_id)",
                                    "Read all 23 V3 motor velocities.\n\nReturns:\n    List of 23 float velocities"),
    "v3_get_all_motor_positions": ("($self, slave_id)", "Read all 23 V3 motor positions (degrees).\n\nReturns:\n"
                                   "    List of 23 float positions"),
    "v3_get_all_motor_currents": ("($self, slave_id)",
                                  "Read all 23 V3 motor currents (A).\n\nReturns:\n    List of 23 float currents"),
    "v3_get_all_motor_errors": ("($self, slave_id)",
                                "Get all 23 V3 motor error codes.\n\nReturns:\n    List of 23 u16 error codes"),
    "v3_get_motor_status_data": ("($self, slave_id)", "Read complete V3 motor status data.\n\nReturns:\n"
                                 "    V3MotorStatusData with statuses, positions, velocities, currents, errors"),
    "v3_clear_motor_errors": ("($self, slave_id)", "Clear all V3 motor error states."),
    "v3_set_fingertip_pose": ("($self, slave_id, finger_id, pose)", "Set fingertip target pose for one finger."),
    "v3_set_all_fingertip_poses": ("($self, slave_id, poses)", "Set all 5 V3 fingertip poses at once (30 registers)."),
    "v3_get_fingertip_pose": ("($self, slave_id, finger_id)", "Get single V3 fingertip pose."),
    "v3_get_all_fingertip_poses": ("($self, slave_id)", "Read all 5 fingertip poses."),
    "v3_get_all_fingertip_status": ("($self, slave_id)", "Get all 5 V3 fingertip status codes."),
    "v3_get_all_fingertip_errors": ("($self, slave_id)", "Get all 5 V3 fingertip error codes."),
}


@pytest.mark.parametrize("name", sorted(DOCS))
def test_text_signatures_and_docstrings(name):
    check_method_doc(name, *DOCS[name])


def test_the_pose_setter_states_the_range():
    assert "in range [-100, 100]" in m.DeviceContext.v3_set_fingertip_pose.__doc__
