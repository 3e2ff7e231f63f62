"""Touch sensor setup, reset, calibration and enabled state on every sensor kind, over Modbus
RTU (simulated hands on a pty) and classic CAN (a simulated hand behind the CAN callbacks)."""

import re

import pytest

import qv_halvex_sdk.main_mod as m
from sim import remote
from sim.modbus_hand import ModbusRtuSim
from sim.touch_hand import TouchHand
from touch_support import (DEVICE_LOGGER, HW, KIND_HW, TOUCH_LOGGER, can_touch_hand, error_text, once_each,
                                        logged, modbus_ctx, run, writes)

OPS = {"setup": "touch_sensor_setup", "reset": "touch_sensor_reset", "calibrate": "touch_sensor_calibrate"}

# (kind, operation, mask) -> the one write that goes out, and what the hand made of it.
REGISTER_CASES = [
    ("capacitive2", "setup", 0b10110, (4000, [0, 1, 1, 0, 1]), ("enable", ["index", "middle", "pinky"])),
    ("capacitive1", "setup", 0b10110, (4110, [0, 1, 1, 0, 1]), ("enable", ["index", "middle", "pinky"])),
    ("capacitive1", "reset", 0b00101, (4100, [1, 0, 1, 0, 0]), ("reset", ["thumb", "middle"])),
    ("capacitive1", "calibrate", 0xFF, (4105, [1, 1, 1, 1, 1]), ("calibrate", ["thumb", "index", "middle", "ring", "pinky"])),
    ("capacitive2", "reset", 0b01000, (4005, [0, 0, 0, 1, 0]), ("reset", ["ring"])),
    ("capacitive2", "calibrate", 0b00011, (4010, [1, 1, 0, 0, 0]), ("calibrate", ["thumb", "index"])),
    ("pressure", "setup", 0x20, (6200, [0, 0, 0, 0, 0, 1]), ("enable", ["palm"])),
    ("pressure", "calibrate", 0x3F, (6310, [1] * 6), ("calibrate", ["thumb", "index", "middle", "ring", "pinky", "palm"])),
    # Only its own five reset registers: the thumb's calibration register 4010 stays untouched.
    ("pressure", "reset", 0x3F, (4005, [1] * 5), ("reset", ["thumb", "index", "middle", "ring", "pinky"])),
    # Bit i is part i on the Force3D block (index ... pinky) too.
    ("force3d", "calibrate", 0b00011, (7006, [1, 0, 0, 0]), ("calibrate", ["index"])),
    ("force3d", "calibrate", 0b00001, (7006, [0, 0, 0, 0]), ("calibrate", [])),
    ("force3d", "setup", 0b10000, (7001, [0, 0, 0, 1]), ("enable", ["pinky"])),
    ("force3d", "reset", 0b11110, (7006, [1, 1, 1, 1]), ("calibrate", ["index", "middle", "ring", "pinky"])),
    ("array", "setup", 0x20, (8000, [0]), ("disable", ["hand"])),
    ("array", "setup", 0b00100, (8000, [1]), ("enable", ["hand"])),
    ("array", "reset", 0b10010, (8011, [0, 1, 0, 0, 1]), ("zero", ["index", "pinky"])),
    ("array", "calibrate", 0b00001, (8011, [1, 0, 0, 0, 0]), ("zero", ["thumb"])),
]


@pytest.mark.parametrize("kind, op, bits, write, understood", REGISTER_CASES)
def test_register_road_writes_one_block(kind, op, bits, write, understood):
    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:
            hand = remote.apply(sim, TouchHand, 1, kind)
            ctx = await modbus_ctx(sim, hw=KIND_HW[kind])
            assert await getattr(ctx, OPS[op])(1, bits) == ()
            return writes(sim), hand

    sent, hand = run(main())
    assert sent == [write]
    action, parts = understood
    assert hand.parts(action) == parts
    assert not hand.parts("unknown")


def test_register_road_logs(records):
    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:
            remote.apply(sim, TouchHand, 1, "force3d")
            ctx = await modbus_ctx(sim, hw=HW.Zelto2TouchForce3D)
            await ctx.touch_sensor_calibrate(1, 0b00011)
            await ctx.set_hardware_type(1, HW.Zelto2TouchArrayPressure)
            await ctx.touch_sensor_setup(1, 0xFF)

    run(main())
    assert logged(records, TOUCH_LOGGER, "INFO") == [
        "touch_sensor_calibrate: slave_id=1, bits=0b00011",
        "touch_sensor_calibrate: slave_id=1, address=0x1B5E, bits=0b00011, values=[1, 0, 0, 0]",
        "touch_sensor_setup: slave_id=1, bits=0b11111111",
        "touch_sensor_setup: ArrayPressure global=1 (address=0x1F40)",
    ]


def test_setup_then_enabled_state_round_trip_on_every_kind():
    async def main():
        out = {}
        with remote.spawn(ModbusRtuSim, slaves=(1, 2, 3, 4, 5)) as sim:
            ctx = await modbus_ctx(sim)
            for slave, (kind, hw) in enumerate(KIND_HW.items(), start=1):
                hand = remote.apply(sim, TouchHand, slave, kind)
                await ctx.set_hardware_type(slave, hw)
                await ctx.touch_sensor_setup(slave, 0b10010)
                out[kind] = (await ctx.get_touch_sensor_enabled(slave), hand.switched_on())
        return out

    out = run(main())
    assert out["capacitive1"] == (0b10010, ["index", "pinky"])
    assert out["capacitive2"] == (0b10010, ["index", "pinky"])
    assert out["pressure"] == (0b10010, ["index", "pinky"])
    assert out["force3d"] == (0b10010, ["index", "pinky"])  # the pinky bit comes back at bit 4
    assert out["array"] == (0x1F, ["hand"])


# (kind or hardware type, registers set, result)
ENABLED_CASES = [
    ("capacitive2", {4000: [1, 0, 3, 0, 1]}, 0b10101),  # only bit 0 of each register counts
    ("capacitive1", {4110: [0, 1, 1, 1, 2]}, 0b01110),
    ("pressure", {6200: [0, 0, 0, 0, 0, 1]}, 0b100000),
    ("force3d", {7001: [1, 0, 0, 1]}, 0b10010),
    ("array", {8000: [2]}, 0x1F),
    ("array", {8000: [0]}, 0),
    (HW.Zelto3Pro, {4000: [1, 1, 0, 0, 0]}, 0b00011),
]


@pytest.mark.parametrize("kind, regs, expected", ENABLED_CASES)
def test_enabled_state_per_kind(kind, regs, expected):
    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:
            hw = kind
            if isinstance(kind, str):
                remote.apply(sim, TouchHand, 1, kind)
                hw = KIND_HW[kind]
            for address, values in regs.items():
                sim.set_holding(1, address, values)
            ctx = await modbus_ctx(sim, hw=hw)
            first = await ctx.get_touch_sensor_enabled(1)
            n = len(sim.requests)
            second = await ctx.get_touch_sensor_enabled(1)
            # Each call's requests apart, a retry's repeat folded.
            reads = [(r.function, r.address, r.count) for r in sim.requests]
            return first, second, once_each(reads[:n]), once_each(reads[n:])

    first, second, reads1, reads2 = run(main())
    assert first == second == expected
    block = min(regs)
    count = len(regs[block])
    if kind == "capacitive1":
        assert reads1 == reads2 == [(3, block, count)]  # generation 1 needs no vendor
    elif isinstance(kind, str):
        assert reads1 == [(3, 970, 1), (3, block, count)]
        assert reads2 == [(3, block, count)]  # the vendor is cached
    else:
        # A generation-3 hand reports vendor 0, which is not cached: read again each time.
        assert reads1 == reads2 == [(3, 970, 1), (3, block, count)]


def test_enabled_state_logs(records):
    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:
            remote.apply(sim, TouchHand, 1, "capacitive2")
            sim.set_holding(1, 4000, [1, 0, 3, 0, 1])
            ctx = await modbus_ctx(sim, hw=HW.Zelto2Touch)
            await ctx.get_touch_sensor_enabled(1)
            remote.apply(sim, TouchHand, 1, "array")
            sim.set_holding(1, 8000, [2])
            await ctx.set_hardware_type(1, HW.Zelto2TouchArrayPressure)
            await ctx.get_touch_sensor_enabled(1)

    run(main())
    assert logged(records, TOUCH_LOGGER, "INFO") == [
        "get_touch_sensor_enabled: raw values=[1, 0, 3, 0, 1]",
        "get_touch_sensor_enabled: ArrayPressure global=2",
    ]


def test_enabled_state_failure_is_logged(records):
    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:
            remote.apply(sim, TouchHand, 1, "capacitive1")
            ctx = await modbus_ctx(sim, hw=HW.Zelto1Touch)
            sim.add_fault("exception", times=None)
            return await error_text(ctx.get_touch_sensor_enabled(1))

    got = run(main())
    assert got.startswith("Error getting tactile sensor enabled: slave[1] read_holding_registers(address: 4110, count: 5)")
    assert got in logged(records, DEVICE_LOGGER, "INFO")


def test_vendor_read_failure_ends_the_enabled_read():
    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:
            remote.apply(sim, TouchHand, 1, "pressure")
            sim.set_strict(1, True)
            del sim.holding[1][970]  # before the first request: nothing is served meanwhile
            ctx = await modbus_ctx(sim, hw=HW.Zelto2TouchPressure)
            return await error_text(ctx.get_touch_sensor_enabled(1)), [r.address for r in sim.requests]

    text, addresses = run(main())
    assert text.startswith("Error getting tactile sensor enabled: Failed, ")
    assert set(addresses) == {970}


# ---- classic CAN ----

ALL = 0x0CE  # slave 1, ParamConfig, channel All


def frame(address, value):
    return bytes([address, value, 0, 0, 0, 0, 0, 0])


# (operation, mask) -> frames sent (identifier, data), and what the hand made of them.
CAN_CASES = [
    ("setup", 0, [(ALL, frame(33, 0))], ("disable", ["thumb", "index", "middle", "ring", "pinky"])),
    ("setup", 31, [(ALL, frame(33, 1))], ("enable", ["thumb", "index", "middle", "ring", "pinky"])),
    ("setup", 255, [(ALL, frame(33, 1))], ("enable", ["thumb", "index", "middle", "ring", "pinky"])),
    ("setup", 32, [(ALL, frame(33, 0))], ("enable", [])),
    ("setup", 5, [(0xC8, frame(33, 1)), (0xCA, frame(33, 0)), (0xCB, frame(33, 1)), (0xCC, frame(33, 0)),
                  (0xCD, frame(33, 0))], ("enable", ["thumb", "middle"])),
    ("reset", 0, [], ("reset", [])),
    ("reset", 18, [(0xCA, frame(34, 1)), (0xCD, frame(34, 1))], ("reset", ["index", "pinky"])),
    ("calibrate", 31, [(ALL, frame(32, 1))], ("calibrate", ["thumb", "index", "middle", "ring", "pinky"])),
    ("calibrate", 0b100110, [(0xCA, frame(32, 1)), (0xCB, frame(32, 1))], ("calibrate", ["index", "middle"])),
]


@pytest.mark.parametrize("hw", [HW.Zelto1AdvancedTouch, HW.Zelto2TouchForce3D])
@pytest.mark.parametrize("op, bits, frames, understood", CAN_CASES)
def test_classic_can_road_sends_parameter_frames(op, bits, frames, understood, hw):
    async def main():
        hand, touch, ctx = can_touch_hand(hw=hw)
        assert await getattr(ctx, OPS[op])(1, bits) == ()
        return hand, touch

    hand, touch = run(main())
    assert [(f.can_id, f.data) for f in hand.frames] == frames
    assert hand.rx_calls == [(1, can_id, 1) for can_id, _ in frames]
    action, parts = understood
    assert touch.parts(action) == parts


def test_classic_can_debug_lines(records):
    async def main():
        hand, touch, ctx = can_touch_hand()
        await ctx.touch_sensor_setup(1, 0)
        await ctx.touch_sensor_setup(1, 0b00011)
        await ctx.touch_sensor_reset(1, 31)
        await ctx.touch_sensor_calibrate(1, 0b10000)

    run(main())
    assert logged(records, TOUCH_LOGGER, "DEBUG") == [
        "CAN touch sensor switch: All fingers disabled",
        "CAN touch sensor switch: Thumb enabled",
        "CAN touch sensor switch: Index enabled",
        "CAN touch sensor switch: Middle disabled",
        "CAN touch sensor switch: Ring disabled",
        "CAN touch sensor switch: Pinky disabled",
        "CAN touch sensor reset: All fingers",
        "CAN touch sensor calibrate: Pinky",
    ]


@pytest.mark.parametrize(
    "op, bits, muted, text, sent",
    [
        ("setup", 0b00011, 2, "Error setup tactile sensor: can_touch_sensor_switch: no response for Index, can_id: CA", 2),
        ("setup", 31, 6, "Error setup tactile sensor: can_touch_sensor_switch: no response for All, can_id: CE", 1),
        ("reset", 0b10001, 5, "Error resetting tactile sensor: can_touch_sensor_reset: no response for Pinky, can_id: CD", 2),
        ("calibrate", 31, 6, "Error calibrating tactile sensor: can_touch_sensor_calibrate: no response for All, can_id: CE", 1),
    ],
)
def test_classic_can_no_response_stops_the_command(op, bits, muted, text, sent, records):
    async def main():
        hand, touch, ctx = can_touch_hand()
        touch.mute(muted)
        return await error_text(getattr(ctx, OPS[op])(1, bits)), hand, touch

    got, hand, touch = run(main())
    assert got == text
    assert got in logged(records, DEVICE_LOGGER, "INFO")
    assert len(hand.frames) == sent  # the fingers after the silent one are not attempted
    if op == "setup" and sent == 2:
        assert touch.events == [("enable", "thumb")]  # the frame before stays applied


def test_classic_can_transport_errors_pass_through():
    async def main():
        hand, touch, ctx = can_touch_hand()
        hand.add_fault("tx_error", message="bus off")
        return await error_text(ctx.touch_sensor_setup(1, 1))

    assert run(main()) == "Error setup tactile sensor: OSError: bus off"


@pytest.mark.parametrize("switches, expected", [(True, 0x1F), (False, 0)])
def test_classic_can_enabled_state(switches, expected):
    async def main():
        hand, touch, ctx = can_touch_hand()
        await ctx.touch_sensor_setup(1, 31 if switches else 0b01111)
        hand.frames.clear()
        return await ctx.get_touch_sensor_enabled(1), hand.frames

    got, frames = run(main())
    assert got == expected
    assert [(f.can_id, f.data) for f in frames] == [(0x0D6, bytes([33, 0, 0, 0, 0, 0, 0, 0]))]


@pytest.mark.parametrize(
    "reply, result",
    [
        (bytes([33, 2]), 0),
        (bytes([33]), "Error getting tactile sensor enabled: get_touch_sensor_enabled: TouchSwitch reply holds no "
                      "switch state"),
        (bytes([32, 1]), "Error getting tactile sensor enabled: get_can_params: address mismatch, expected: 33, got: 32"),
    ],
)
def test_classic_can_enabled_state_replies(reply, result):
    async def main():
        hand, touch, ctx = can_touch_hand()
        hand.add_fault("reply", data=reply)
        if isinstance(result, int):
            return await ctx.get_touch_sensor_enabled(1)
        return await error_text(ctx.get_touch_sensor_enabled(1))

    assert run(main()) == result


def test_classic_can_addresses_slaves_0_to_15_only():
    async def main():
        hand, touch, ctx = can_touch_hand(slave=1, hw=HW.Zelto1AdvancedTouch)
        await ctx.set_hardware_type(17, HW.Zelto1AdvancedTouch)
        return await error_text(ctx.touch_sensor_setup(17, 31)), hand.frames

    text, frames = run(main())
    assert text == "Error setup tactile sensor: Invalid CAN slave id 17, classic CAN addresses slaves 0~15"
    assert frames == []


# ---- checks ----

REFUSALS = [
    ("touch_sensor_setup", (31,), "Error setup tactile sensor: {}"),
    ("touch_sensor_reset", (31,), "Error resetting tactile sensor: {}"),
    ("touch_sensor_calibrate", (31,), "Error calibrating tactile sensor: {}"),
    ("get_touch_sensor_enabled", (), "Error getting tactile sensor enabled: {}"),
    ("get_touch_sensor_status", (), "Error getting tactile sensor status: {}"),
    ("get_single_touch_sensor_status", (0,), "Error getting single tactile sensor status: {}"),
    ("get_touch_sensor_raw_data", (), "Error getting tactile sensor raw data: {}"),
]


@pytest.mark.parametrize("method, args, form", REFUSALS)
@pytest.mark.parametrize("hw", [None, HW.Zelto1Advanced, HW.Zelto2Basic, HW.Zelto1Protobuf])
def test_hands_without_touch_sensors_are_refused_before_any_request(method, args, form, hw, records):
    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:
            remote.apply(sim, TouchHand, 1, "capacitive2")
            ctx = await modbus_ctx(sim, hw=hw)
            checks = (ctx.is_touch_hand(1), ctx.uses_pressure_touch_api(1))
            return await error_text(getattr(ctx, method)(1, *args)), checks, sim.requests

    text, checks, requests = run(main())
    assert checks == (False, False)
    assert text == form.format("Operation requires Tactile sensor device")
    assert text in logged(records, DEVICE_LOGGER, "INFO")
    assert requests == []


@pytest.mark.parametrize("method, args, form", REFUSALS)
@pytest.mark.parametrize("slave", [248, 255])
def test_slaves_outside_the_table_fail_with_an_error_naming_them(method, args, form, slave):
    reason = f"Slave id {slave} is outside the per-slave table (0~247)"

    async def main():
        ctx = m.DeviceContext()
        for check in (ctx.is_touch_hand, ctx.uses_pressure_touch_api):
            with pytest.raises(RuntimeError, match=f"^{re.escape(reason)}$"):
                check(slave)
        text = await error_text(getattr(ctx, method)(slave, *args))
        # The context stays usable.
        await ctx.set_hardware_type(247, HW.Zelto2TouchPressure)
        return text, (ctx.is_touch_hand(247), ctx.uses_pressure_touch_api(247))

    text, after = run(main())
    assert text == reason  # refused before the operation, the same way by every method
    assert after == (True, True)


HW_NAMES = ["Zelto1Protobuf", "Zelto1Basic", "Zelto1Touch", "Zelto1Advanced", "Zelto1AdvancedTouch", "Zelto2Basic",
            "Zelto2Touch", "Zelto2TouchPressure", "Zelto2TouchForce3D", "Zelto2TouchArrayPressure", "Zelto3Basic",
            "Zelto3Pro", "Zelto3Ultra", "Zelto3Apex"]


def test_sensor_kinds_by_hardware_type():
    async def main():
        ctx = m.DeviceContext()
        out = {}
        for name in HW_NAMES:
            await ctx.set_hardware_type(1, getattr(HW, name))
            out[int(getattr(HW, name))] = (ctx.is_touch_hand(1), ctx.uses_pressure_touch_api(1))
        return out

    out = run(main())
    touch = {2, 4, 11, 12, 13, 14, 20, 21, 22, 23}
    assert out == {code: (code in touch, code == 12) for code in out}


def test_force3d_hand_reaches_its_own_block_and_not_the_pressure_operations():
    # Only the hardware-type code decides: a Force3D hand passes the touch check of every
    # switch and is told apart from a pressure hand.
    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(1, 2)) as sim:
            remote.apply(sim, TouchHand, 1, "force3d")
            remote.apply(sim, TouchHand, 2, "capacitive1")
            ctx = await modbus_ctx(sim, slave=1, hw=HW.Zelto2TouchForce3D)
            await ctx.set_hardware_type(2, HW.Zelto1Touch)
            await ctx.touch_sensor_setup(1, 0b11110)
            await ctx.touch_sensor_setup(2, 0b00001)
            return writes(sim), (ctx.is_touch_hand(1), ctx.uses_pressure_touch_api(1), ctx.is_touch_hand(3))

    sent, checks = run(main())
    assert sent == [(7001, [1, 1, 1, 1]), (4110, [1, 0, 0, 0, 0])]
    assert checks == (True, False, False)


def test_without_a_register_link_reset_is_refused_and_the_others_reach_the_register_layer(fresh_python):
    r = fresh_python(
        """
        import asyncio
        import qv_halvex_sdk.main_mod as m

        async def main():
            ctx = m.DeviceContext()
            await ctx.set_hardware_type(1, m.HalvexHardwareType.Zelto2Touch)
            for call in (ctx.touch_sensor_reset(1, 1), ctx.touch_sensor_setup(1, 1), ctx.touch_sensor_calibrate(1, 1)):
                try:
                    await call
                except RuntimeError as e:
                    print(e)

        asyncio.run(main())
        """
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "Error resetting tactile sensor: Operation requires Modbus or CAN FD protocol",
        "Error setup tactile sensor: Modbus RTU context is not initialized",
        "Error calibrating tactile sensor: Modbus RTU context is not initialized",
    ]


def test_argument_conversion():
    ctx = m.DeviceContext()
    with pytest.raises(OverflowError):
        ctx.touch_sensor_setup(1, 256)
    with pytest.raises(OverflowError):
        ctx.get_single_touch_sensor_status(1, -1)
    with pytest.raises(TypeError, match="argument 'bits': "):
        ctx.touch_sensor_reset(1, "1")
    cls = m.DeviceContext
    assert cls.touch_sensor_setup.__text_signature__ == "($self, slave_id, bits)"
    assert cls.get_touch_sensor_enabled.__doc__.startswith("Get which touch sensors are enabled.\n\nArgs:")
    assert cls.get_single_touch_sensor_status.__text_signature__ == "($self, slave_id, index)"


def test_can_fd_context_takes_the_register_road():
    from sim.can_hand import CanFdBank

    async def main():
        bank = CanFdBank(slaves=(2,))
        hand = TouchHand(bank, 2, "force3d", enabled=True)
        m.set_can_tx_callback(bank.tx)
        m.set_can_rx_callback(bank.rx)
        ctx = m.init_device_handler(m.HalvexProtocolType.CanFd, master_id=1, slave_id=2, hw_type=HW.Zelto2TouchForce3D)
        await ctx.touch_sensor_reset(2, 0b01100)  # the link check passes on the CAN FD flag
        return await ctx.get_touch_sensor_enabled(2), hand.parts("calibrate")

    assert run(main()) == (0b11110, ["middle", "ring"])
