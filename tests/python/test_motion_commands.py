"""Finger commands through real links to simulated hands that move: what goes on the wire on
each road, for each hand generation, and what the fingers then do."""

import asyncio
import re

import pytest

import qv_halvex_sdk.main_mod as m
from motion_rigs import HW, ROADS, hand_on, run
from sim import remote
from sim.modbus_hand import ModbusRtuSim

F = m.FingerId
RUNNING, IDLE, STALL = m.MotorState.Running, m.MotorState.Idle, m.MotorState.Stall
NO_ROAD = "Operation requires Modbus or CAN FD protocol"

# (road, hardware type): every road, and on the register roads both motor APIs.
HANDS = [
    ("rtu", HW.Zelto1Basic),
    ("rtu", HW.Zelto1AdvancedTouch),
    ("rtu", HW.Zelto2Basic),
    ("canfd", HW.Zelto1Basic),
    ("canfd", HW.Zelto2Touch),
    ("can", HW.Zelto1Basic),
    ("can", HW.Zelto2TouchPressure),
    ("protobuf", HW.Zelto1Protobuf),
]


def hand_id(case):
    return f"{case[0]}-{case[1].name}" if isinstance(case, tuple) else str(case)


def kind(road, hw):
    """How a hand of `hw` takes motion commands on `road`."""
    if road in ("can", "protobuf"):
        return road
    return f"{road}-gen1" if int(hw) < 3 else f"{road}-gen2"


TARGETS = [800, 0, 500, 1000, 300, 100]
# What set_finger_positions(TARGETS) puts on the wire, per kind.
POSITIONS_SENT = {
    "rtu-gen1": ("write", 3, 1010, [80, 0, 50, 100, 30, 10]),
    "rtu-gen2": ("write", 3, 1070, [80, 50 | 100 << 8, 30 | 10 << 8]),
    "canfd-gen1": ("write", 3, 1010, TARGETS),
    "canfd-gen2": ("write", 3, 1070, [80, 50 | 100 << 8, 30 | 10 << 8]),
    "can": ("can", 3 << 7 | 1 << 3 | 6, bytes([0, 0, 80, 0, 50, 100, 30, 10])),
    "protobuf": ("mtr_cmd", 1, {"positions": bytes([80, 0, 50, 100, 30, 10])}),
}


@pytest.mark.parametrize("road, hw", HANDS, ids=hand_id)
def test_fingers_move_to_their_positions(road, hw):
    async def main():
        async with hand_on(road, hw) as r:
            assert await r.ctx.set_finger_positions(r.slave, TARGETS) == ()
            await r.settle(1)
            started = await r.ctx.get_motor_status(r.slave)
            r.clock.advance(0.04)
            midway = await r.ctx.get_finger_positions(r.slave)
            r.clock.advance(10)
            done = await r.ctx.get_motor_status(r.slave)
            return started, midway, done, list(r.motion.log)

    started, midway, done, log = run(main())
    assert log == [POSITIONS_SENT[kind(road, hw)]]
    moving = [i for i, t in enumerate(TARGETS) if t]
    assert started.positions == [0] * 6
    assert all(started.speeds[i] > 0 and started.currents[i] > 0 for i in moving)
    assert all(0 < midway[i] < TARGETS[i] for i in moving) and midway[1] == 0
    assert done.positions == TARGETS and done.speeds == [0] * 6 and done.currents == [0] * 6
    if road == "protobuf":
        # The finger status has no motor states.
        assert started.states == done.states == [IDLE] * 6
    else:
        assert [started.states[i] for i in moving] == [RUNNING] * len(moving) and started.states[1] == IDLE
        assert done.states == [IDLE] * 6


# set_finger_position(Index, 700) with the fingers at 600, 500, 300, 0, 0, 0.
ONE_FINGER_SENT = {
    "rtu-gen1": [("write", 3, 1012, [70])],
    "rtu-gen2": [("write", 3, 1052, [2, 700, 1000])],
    "canfd-gen1": [("write", 3, 1012, [700])],
    "canfd-gen2": [("write", 3, 1052, [2, 700, 1000])],
    "can": [("can", 3 << 7 | 1 << 3 | 2, bytes([0, 0, 70, 0, 0, 0, 0, 0]))],
    # The other fingers are sent where the hand says they are, not to 0 (open).
    "protobuf": [("mtr_cmd", 1, {"positions": bytes([60, 50, 70, 0, 0, 0])})],
}


@pytest.mark.parametrize("road, hw", HANDS, ids=hand_id)
def test_one_finger_moves_and_the_others_stay(road, hw):
    async def main():
        async with hand_on(road, hw, positions=(600, 500, 300, 0, 0, 0)) as r:
            await r.ctx.set_finger_position(r.slave, F.Index, 700)
            await r.settle(1)
            r.clock.advance(10)
            kinds = [q.kind for q in r.sim.requests] if road == "protobuf" else None
            return await r.ctx.get_finger_positions(r.slave), list(r.motion.log), kinds

    positions, log, kinds = run(main())
    assert log == ONE_FINGER_SENT[kind(road, hw)]
    assert positions == [600, 500, 700, 0, 0, 0]
    if kinds is not None:
        assert kinds[:2] == ["finger_status_req", "mtr_cmd"]


@pytest.mark.parametrize("road, hw", HANDS, ids=hand_id)
def test_speeds_and_currents_drive_fingers_to_their_ends(road, hw):
    async def main():
        async with hand_on(road, hw, positions=(500,) * 6) as r:
            await r.ctx.set_finger_speeds(r.slave, [500, -500, 0, 0, 0, 0])
            await r.settle(1)
            by_speed = await r.ctx.get_motor_status(r.slave)
            r.clock.advance(10)
            # On the Protobuf link the other fingers get a current of 0; they are at rest anyway.
            await r.ctx.set_finger_current(r.slave, F.Middle, 300)
            await r.settle(2)
            by_current = await r.ctx.get_motor_status(r.slave)
            r.clock.advance(10)
            done = await r.ctx.get_motor_status(r.slave)
            states = None if road == "protobuf" else await r.ctx.get_motor_state(r.slave)
            return by_speed, by_current, done, states, r.motion.log

    by_speed, by_current, done, states, log = run(main())
    assert len(log) == 2
    assert by_speed.speeds[0] > 0 > by_speed.speeds[1] and by_speed.speeds[2:] == [0] * 4
    assert by_current.currents[3] == 300 and by_current.speeds[3] > 0
    assert done.positions == [1000, 0, 500, 1000, 500, 500]
    assert done.speeds == [0] * 6
    # A current command holds its finger against the end.
    assert done.currents == [0, 0, 0, 300, 0, 0]
    if states is not None:
        assert states == [0, 0, 0, 2, 0, 0]
        assert done.states == [IDLE, IDLE, IDLE, STALL, IDLE, IDLE]


@pytest.mark.parametrize("road", ["rtu", "canfd", "can"])
def test_pwm_drives_fingers(road):
    async def main():
        async with hand_on(road, HW.Zelto1Basic, positions=(500,) * 6) as r:
            await r.ctx.set_finger_pwms(r.slave, [0, 0, 0, 0, 0, -1000])
            await r.ctx.set_finger_pwm(r.slave, F.Thumb, 250)
            r.clock.advance(10)
            return await r.ctx.get_finger_positions(r.slave), r.motion.log

    positions, log = run(main())
    assert positions == [1000, 500, 500, 500, 500, 0]
    if road != "can":
        # Every hand takes PWM on the generation-2 registers, unscaled.
        assert log == [("write", 3, 1046, [0, 0, 0, 0, 0, 0x10000 - 1000]), ("write", 3, 1062, [0, 250])]


def test_durations_and_speeds_of_a_generation2_hand():
    async def main():
        out = {}
        for road in ("rtu", "can"):
            async with hand_on(road, HW.Zelto2Basic) as r:
                await r.ctx.set_finger_positions_and_durations(r.slave, [1000, 500, 0, 0, 0, 0],
                                                               [1000, 400, 0, 0, 0, 0])
                r.clock.advance(0.5)
                halfway = await r.ctx.get_finger_positions(r.slave)
                r.clock.advance(2)
                out[road] = (halfway, await r.ctx.get_finger_positions(r.slave), list(r.motion.log))
        async with hand_on("rtu", HW.Zelto2Basic) as r:
            await r.ctx.set_finger_positions_and_speeds(r.slave, [1000, 0, 0, 0, 0, 0], [250, 0, 0, 0, 0, 0])
            r.clock.advance(1)
            out["speeds"] = (await r.ctx.get_finger_positions(r.slave), list(r.motion.log))
        return out

    out = run(main())
    # Half a second: the thumb is half way through its second, the next finger has arrived.
    for road in ("rtu", "can"):
        halfway, done, _ = out[road]
        assert halfway[:2] == [500, 500], road
        assert done[:2] == [1000, 500], road
    assert out["rtu"][2] == [("write", 3, 1010, [1000, 1000, 500, 400, 0, 0, 0, 0, 0, 0, 0, 0])]
    duration_id = 3 << 7 | 12 << 3 | 6
    assert out["can"][2] == [("can", duration_id, bytes([0x12, 0, 100, 50, 0, 0, 0, 0])),
                             ("can", duration_id, bytes([0x22, 0, 100, 40, 0, 0, 0, 0]))]
    # At 250 the stroke takes 2 s: half way after one.
    positions, log = out["speeds"]
    assert positions[0] == 500
    assert log == [("write", 3, 1022, [1000, 250] + [0] * 10)]


def test_packing_pose_on_the_protobuf_link():
    async def main():
        async with hand_on("protobuf") as r:
            await r.ctx.reset_finger_positions(r.slave)
            await r.settle(1)
            r.clock.advance(10)
            return await r.ctx.get_finger_positions(r.slave), r.motion.log

    positions, log = run(main())
    assert log == [("mtr_cmd", 1, {"positions": bytes([60, 50, 2, 2, 2, 2])})]
    assert positions == [600, 500, 20, 20, 20, 20]


# ---- the forms that some roads do not have ----

@pytest.mark.parametrize(
    "road, hw, call, error",
    [
        ("protobuf", HW.Zelto1Basic, lambda c, s: c.set_finger_pwm(s, F.Thumb, 1), "Error setting finger pwm: "),
        ("protobuf", HW.Zelto1Basic, lambda c, s: c.set_finger_pwms(s, [1] * 6), "Error setting finger pwms: "),
        ("protobuf", HW.Zelto1Basic, lambda c, s: c.set_finger_position_with_millis(s, F.Thumb, 1, 2),
         "Error setting finger position_with_millis: "),
        ("protobuf", HW.Zelto1Basic, lambda c, s: c.set_finger_position_with_speed(s, F.Thumb, 1, 2),
         "Error setting finger position_with_speed: "),
        ("can", HW.Zelto2Basic, lambda c, s: c.set_finger_positions_and_speeds(s, [1] * 6, [1] * 6),
         "Error setting finger positions and speeds: "),
        ("can", HW.Zelto2Basic, lambda c, s: c.set_finger_position_with_speed(s, F.Thumb, 1, 2),
         "Error setting finger position_with_speed: "),
    ],
)
def test_roads_without_a_form(road, hw, call, error, records):
    async def main():
        async with hand_on(road, hw) as r:
            with pytest.raises(RuntimeError) as failed:
                await call(r.ctx, r.slave)
            return str(failed.value), r.sent()

    text, sent = run(main())
    assert text == error + NO_ROAD
    assert sent == []
    assert ("qv_halvex_sdk.python.py_device", "INFO", text) in records


def test_packing_pose_needs_the_protobuf_link():
    async def main():
        async with hand_on("rtu") as r:
            with pytest.raises(RuntimeError) as failed:
                await r.ctx.reset_finger_positions(r.slave)
            return str(failed.value)

    assert run(main()) == ("Error resetting finger positions: "
                           "reset_finger_positions is only available for Protobuf protocol")


# ---- lists hold one value per finger ----

@pytest.mark.parametrize("road", ROADS)
def test_lists_of_other_lengths_send_nothing(road):
    calls = [
        (lambda c, s: c.set_finger_positions(s, [100] * 5), "Error setting finger positions: invalid positions length"),
        (lambda c, s: c.set_finger_positions(s, [100] * 7), "Error setting finger positions: invalid positions length"),
        (lambda c, s: c.set_finger_speeds(s, [100] * 3), "Error setting finger speeds: invalid speeds length"),
        (lambda c, s: c.set_finger_currents(s, [100] * 9), "Error setting finger currents: invalid currents length"),
        (lambda c, s: c.set_finger_pwms(s, []), "Error setting finger pwms: invalid pwms length"),
        (lambda c, s: c.set_finger_positions_and_durations(s, [1] * 5, [1] * 5),
         "Error setting finger positions and durations: invalid positions length"),
        (lambda c, s: c.set_finger_positions_and_speeds(s, [1] * 7, [1] * 7),
         "Error setting finger positions and speeds: invalid positions length"),
    ]

    async def main():
        texts = []
        async with hand_on(road, HW.Zelto2Basic if road != "protobuf" else HW.Zelto1Protobuf) as r:
            for call, _ in calls:
                with pytest.raises(RuntimeError) as failed:
                    await call(r.ctx, r.slave)
                texts.append(str(failed.value))
            await asyncio.sleep(0.05)  # anything sent would have arrived
            return texts, r.sent(), r.motion.log

    texts, sent, log = run(main())
    assert texts == [text for _, text in calls]
    assert sent == [] and log == []


def test_lists_of_different_lengths_are_refused_at_the_call(records):
    ctx = m.DeviceContext()
    # Refused before any awaitable exists: no event loop is needed to see it.
    with pytest.raises(RuntimeError, match="^Positions and speeds must have the same length$"):
        ctx.set_finger_positions_and_speeds(1, [1] * 6, [1] * 5)
    with pytest.raises(RuntimeError, match="^Positions and durations must have the same length$"):
        ctx.set_finger_positions_and_durations(1, [1] * 6, [])
    assert ("qv_halvex_sdk.python.py_device", "ERROR", "Positions and speeds must have the same length") in records
    assert ("qv_halvex_sdk.python.py_device", "ERROR", "Positions and durations must have the same length") in records
    # Equal lengths pass the call; the operation then wants six.
    with pytest.raises(RuntimeError, match="no running event loop"):
        ctx.set_finger_positions_and_speeds(1, [1] * 5, [1] * 5)


# ---- what motion commands do not do ----

def test_commands_wait_for_no_reply():
    async def main():
        async with hand_on("can", HW.Zelto2Basic) as r:
            await r.ctx.set_finger_positions(r.slave, TARGETS)
            await r.ctx.set_finger_position_with_millis(r.slave, F.Ring, 10, 20)
            await r.ctx.set_finger_speed(r.slave, F.Ring, 10)
            await r.ctx.set_finger_positions_and_durations(r.slave, TARGETS, TARGETS)
            can = (len(r.sent()), list(r.sim.rx_calls))
        async with hand_on("protobuf") as r:
            # The hand answers no motor command: waiting for one would fail the call.
            await r.ctx.set_finger_positions(r.slave, TARGETS)
            await r.ctx.set_finger_currents(r.slave, [1] * 6)
            sent = await r.settle(2)
        return can, [q.kind for q in sent]

    can, protobuf = run(main())
    assert can == (5, [])
    assert protobuf == ["mtr_cmd", "mtr_cmd"]


def test_register_writes_make_one_attempt():
    async def main():
        out = []
        with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:
            ctx = await m.modbus_open(sim.port, m.Baudrate.Baud115200)
            for fault, call in (("silence", lambda: ctx.set_finger_position(1, F.Index, 500)),
                                ("exception", lambda: ctx.set_finger_positions(1, TARGETS))):
                sim.clear_requests()
                sim.add_fault(fault)
                with pytest.raises(RuntimeError) as failed:
                    await call()
                out.append((str(failed.value), [r.function for r in sim.requests]))
        return out

    (single, single_sent), (multiple, multiple_sent) = run(main())
    assert single.startswith("Error setting finger position: ") and single.endswith(" failed")
    assert single_sent == [0x06]
    assert multiple == "Error setting finger positions: Illegal data address"
    assert multiple_sent == [0x10]


# Every finger command that goes out as a register write, with its failure text:
# (method, arguments, text).
REGISTER_COMMANDS = [
    ("set_finger_position", (F.Index, 700), "Error setting finger position"),
    ("set_finger_position_with_millis", (F.Index, 700, 300), "Error setting finger position_with_millis"),
    ("set_finger_position_with_speed", (F.Index, 700, 300), "Error setting finger position_with_speed"),
    ("set_finger_positions", (TARGETS,), "Error setting finger positions"),
    ("set_finger_positions_and_durations", (TARGETS, [300] * 6), "Error setting finger positions and durations"),
    ("set_finger_positions_and_speeds", (TARGETS, [300] * 6), "Error setting finger positions and speeds"),
    ("set_finger_speed", (F.Index, 300), "Error setting finger speed"),
    ("set_finger_current", (F.Index, 300), "Error setting finger current"),
    ("set_finger_pwm", (F.Index, 300), "Error setting finger pwm"),
    ("set_finger_speeds", ([300] * 6,), "Error setting finger speeds"),
    ("set_finger_currents", ([300] * 6,), "Error setting finger currents"),
    ("set_finger_pwms", ([300] * 6,), "Error setting finger pwms"),
]


@pytest.mark.parametrize("road, hw", [c for c in HANDS if c[0] in ("rtu", "canfd")], ids=hand_id)
def test_a_hand_that_never_answers_fails_every_register_command(road, hw):
    # An unplugged hand: no command may report that it was obeyed.
    async def main():
        out = {}
        async with hand_on(road, hw) as r:
            r.sim.add_fault("silence", None)
            for name, args, _ in REGISTER_COMMANDS:
                try:
                    out[name] = await getattr(r.ctx, name)(r.slave, *args)
                except RuntimeError as e:
                    out[name] = str(e)
        return out

    out = run(main(), timeout=60)
    for name, _, text in REGISTER_COMMANDS:
        if road == "canfd":
            assert out[name] == f"{text}: No response from slave", name
        else:
            assert re.fullmatch(re.escape(text) + r": slave\[3\] write_\w+\(address: \d+, .+\) failed", out[name]), (
                name, out[name])


# A broadcast of each form, on both register maps, and what the hands on the line take from it:
# set_finger_position(0, Index, 500) is a single-register write on a generation-1 hand and a
# multiple one on a generation-2 hand; set_finger_positions(0, TARGETS) is a multiple one.
BROADCASTS = [
    (HW.Zelto1Basic, "one", ("write", 3, 1012, [50])),
    (HW.Zelto1Basic, "all", POSITIONS_SENT["rtu-gen1"]),
    (HW.Zelto2Basic, "one", ("write", 3, 1052, [2, 500, 1000])),
    (HW.Zelto2Basic, "all", POSITIONS_SENT["rtu-gen2"]),
]


@pytest.mark.parametrize("road", ["rtu", "canfd"])
@pytest.mark.parametrize("hw, command, taken_on_line", BROADCASTS, ids=lambda v: getattr(v, "name", v))
def test_a_broadcast_command_completes_without_a_reply(road, hw, command, taken_on_line, records):
    # Slave 0 is the broadcast address: nothing answers, and the command is done once it is
    # out: no attempt waits for a reply, none is repeated, nothing is worth a warning.
    async def main():
        async with hand_on(road, hw) as r:
            await r.ctx.set_hardware_type(0, hw)
            if command == "one":
                result = await r.ctx.set_finger_position(0, F.Index, 500)
            else:
                result = await r.ctx.set_finger_positions(0, TARGETS)
            # Answered only once the hand has taken all that came before it on the link.
            await r.ctx.get_finger_positions(r.slave)
            if road == "rtu":
                slaves = [q.slave for q in r.sim.requests]
            else:
                slaves = [f.can_id >> 16 for f in r.sim.frames]
            return result, list(r.motion.log), slaves

    result, taken, slaves = run(main())
    assert result == ()
    assert slaves == [0, 3]
    assert [rec for rec in records if rec[1] in ("WARNING", "ERROR", "CRITICAL")] == []
    # The simulated line hands a broadcast to its hand; the CAN FD bank serves addressed slaves only.
    assert taken == ([taken_on_line] if road == "rtu" else [])


def test_values_that_do_not_fit_a_can_byte_saturate():
    # A generation-3 hand on classic CAN takes unscaled values: they do not fit one byte.
    async def main():
        async with hand_on("can", HW.Zelto3Pro) as r:
            await r.ctx.set_finger_speed(r.slave, F.Thumb, -1000)
            await r.ctx.set_finger_position(r.slave, F.Thumb, 1000)
            await r.ctx.set_finger_currents(r.slave, [1000, -1000, 127, -128, 128, -129])
            return [f.data for f in r.sent()]

    speed, position, currents = run(main())
    assert speed[2] == 0x80  # -128, never +24
    assert position[2] == 0xFF  # 255, never 232
    assert currents == bytes([0, 0, 0x7F, 0x80, 0x7F, 0x80, 0x7F, 0x80])


def test_values_are_clamped_on_every_register_form():
    async def main():
        async with hand_on("rtu", HW.Zelto2Basic) as r:
            await r.ctx.set_finger_speed(r.slave, F.Index, 2000)
            await r.ctx.set_finger_current(r.slave, F.Index, -2000)
            await r.ctx.set_finger_pwms(r.slave, [5000, -5000, 0, 0, 0, 0])
            await r.ctx.set_finger_position_with_millis(r.slave, F.Index, 4000, 3000)
            await r.ctx.set_finger_positions_and_speeds(r.slave, [2000] * 6, [2000] * 6)
            return r.motion.log

    log = run(main())
    assert log == [
        ("write", 3, 1058, [2, 1000]),
        ("write", 3, 1060, [2, 0x10000 - 1000]),
        ("write", 3, 1046, [1000, 0x10000 - 1000, 0, 0, 0, 0]),
        ("write", 3, 1052, [2, 1000, 3000]),
        ("write", 3, 1022, [1000] * 12),
    ]


def test_argument_conversion():
    ctx = m.DeviceContext()
    with pytest.raises(TypeError, match="argument 'finger_id': 'int' object cannot be converted to 'FingerId'"):
        ctx.set_finger_position(1, 3, 100)
    with pytest.raises(TypeError, match="argument 'positions': Can't extract `str` to `Vec`"):
        ctx.set_finger_positions(1, "123456")
    with pytest.raises(TypeError, match="argument 'speeds': 'int' object cannot be converted to 'Sequence'"):
        ctx.set_finger_speeds(1, 5)
    with pytest.raises(OverflowError):
        ctx.set_finger_speed(1, F.Thumb, 40000)
    with pytest.raises(OverflowError):
        ctx.set_finger_positions(1, [0, 0, 0, 0, 0, -1])
    with pytest.raises(OverflowError):
        ctx.set_finger_pwms(1, [0, 0, 0, 0, 0, -32769])


def test_no_link_and_slave_table(records):
    async def main():
        texts = []
        for call in (lambda c: c.set_finger_positions(1, TARGETS), lambda c: c.set_finger_speed(1, F.Thumb, 1)):
            with pytest.raises(RuntimeError) as failed:
                await call(m.DeviceContext())
            texts.append(str(failed.value))
        async with hand_on("rtu") as r:
            with pytest.raises(RuntimeError) as failed:
                await r.ctx.set_finger_position(250, F.Thumb, 1)
            texts.append(str(failed.value))
        return texts

    assert run(main()) == [
        "Error setting finger positions: " + NO_ROAD,
        "Error setting finger speed: " + NO_ROAD,
        "Slave id 250 is outside the per-slave table (0~247)",
    ]


def test_method_table_entries():
    expected = {
        "reset_finger_positions": "($self, slave_id)\n--\n\nReset finger positions to packing position (Protobuf only).",
        "set_finger_position": "($self, slave_id, finger_id, position)\n--\n\nSet finger position\n",
        "set_finger_position_with_millis": "($self, slave_id, finger_id, position, milliseconds)\n--\n\n"
                                           "Set finger position with duration\n",
        "set_finger_position_with_speed": "($self, slave_id, finger_id, position, speed)\n--\n\n"
                                          "Set finger position with speed\n",
        "set_finger_positions": "($self, slave_id, positions)\n--\n\nSet multiple finger positions\n",
        "set_finger_positions_and_durations": "($self, slave_id, positions, durations)\n--\n\n"
                                              "Set multiple finger positions with durations (Zelto2 only).",
        "set_finger_positions_and_speeds": "($self, slave_id, positions, speeds)\n--\n\n"
                                           "Set multiple finger positions with speeds (Zelto2 only).",
        "set_finger_speed": "($self, slave_id, finger_id, speed)\n--\n\nSet finger speed\n",
        "set_finger_current": "($self, slave_id, finger_id, current)\n--\n\nSet finger current\n",
        "set_finger_pwm": "($self, slave_id, finger_id, pwm)\n--\n\nSet finger PWM\n",
        "set_finger_speeds": "($self, slave_id, speeds)\n--\n\nSet multiple finger speeds\n",
        "set_finger_currents": "($self, slave_id, currents)\n--\n\nSet multiple finger currents\n",
        "set_finger_pwms": "($self, slave_id, pwms)\n--\n\nSet multiple finger PWM values (Zelto2 only).",
    }
    for name, start in expected.items():
        method = getattr(m.DeviceContext, name)
        signature = start.split("\n", 1)[0]
        assert method.__text_signature__ == signature, name
        # The interpreter keeps what follows the signature lines as the docstring.
        assert (signature + "\n--\n\n" + method.__doc__).startswith(start), name
    names = [n for n in vars(m.DeviceContext) if not n.startswith("__")]
    # Table order: 16, 28-32, 58-63, 83-88 among the others.
    order = ["reset_finger_positions", "get_motor_state", "get_finger_positions", "get_finger_speeds",
             "get_finger_currents", "get_motor_status", "set_finger_position", "set_finger_position_with_millis",
             "set_finger_position_with_speed", "set_finger_positions", "set_finger_positions_and_durations",
             "set_finger_positions_and_speeds", "set_finger_speed", "set_finger_current", "set_finger_pwm",
             "set_finger_speeds", "set_finger_currents", "set_finger_pwms"]
    assert [n for n in names if n in order] == order
