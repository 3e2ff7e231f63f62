import asyncio
import time

import pytest

import qv_halvex_sdk.main_mod as m
from sim.hands import PROFILES, V3_LEGACY, V3_NEW, load_modbus, text_registers
from sim.modbus_hand import ModbusRtuSim

HW = m.HalvexHardwareType


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 20))


@pytest.fixture
def legacy_map():
    m.set_v3_protocol(False)
    yield
    m.set_v3_protocol(False)


def capability(ctx, slave):
    return (ctx.uses_zelto1_motor_api(slave), ctx.uses_zelto2_motor_api(slave), ctx.uses_zelto3_motor_api(slave),
            ctx.uses_pressure_touch_api(slave), ctx.is_touch_hand(slave))


def expected_capability(hw_name):
    h = getattr(HW, hw_name)
    code = int(h)
    return (code < 3, 3 <= code <= 19, code >= 20, code == 12, code in (2, 4, 11, 12, 13, 14, 20, 21, 22, 23))


async def open_ctx(sim):
    return await m.modbus_open(sim.port, m.Baudrate.Baud115200)


# The map setting matters only for generation-3 hands.
CASES = [(n, False) for n in sorted(PROFILES)] + [(n, True) for n in sorted(PROFILES) if PROFILES[n].generation == 3]


@pytest.mark.parametrize("name, v3_new_map", CASES)
def test_register_road_profiles(name, v3_new_map, legacy_map):
    profile = PROFILES[name]
    m.set_v3_protocol(v3_new_map)

    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(3,)) as sim:
            load_modbus(sim, 3, profile)
            ctx = await open_ctx(sim)
            info = await ctx.get_device_info(3)
            regs = {r.address for r in sim.requests}
            return info, capability(ctx, 3), regs

    info, caps, regs = run(main())
    assert isinstance(info, m.DeviceInfo)
    assert info.serial_number == profile.serial_number
    assert info.firmware_version == profile.firmware_version
    assert info.sku_type == getattr(m.SkuType, profile.expect_sku)
    assert info.hardware_type == getattr(HW, profile.expect_hw)
    assert caps == expected_capability(profile.expect_hw)
    if profile.generation == 3:
        v3 = V3_NEW if v3_new_map else V3_LEGACY
        assert {v3["sn"], v3["fw"], v3["hand_type"]} <= regs
        other = V3_LEGACY if v3_new_map else V3_NEW
        assert not regs & {other["sn"], other["fw"]}


def test_register_road_logs_the_device_info_json(records):
    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:
            load_modbus(sim, 1, PROFILES["zelto2_touch_force3d"])
            ctx = await open_ctx(sim)
            await ctx.get_device_info(1)

    run(main())
    target = "qv_halvex_sdk.halvex.api.device_info"
    mine = [(lvl, msg) for name, lvl, msg in records if name == target]
    assert ("INFO", "slave[1] get_device_info...") in mine
    assert ("DEBUG", "sku: 1") in mine
    assert ("DEBUG", 'SN: "QVXTR2406007"') in mine
    assert ("DEBUG", 'Firmware version: "V2.3.1"') in mine
    assert ("INFO", "TouchVendor for slave 1: Force3D") in mine
    assert ("INFO", 'DeviceInfo: "{\\"sku_type\\":\\"MediumRight\\",\\"hardware_type\\":\\"Zelto2TouchForce3D\\",'
                    '\\"serial_number\\":\\"QVXTR2406007\\",\\"firmware_version\\":\\"V2.3.1\\"}"') in mine
    assert ("DEBUG", "hw_type: Zelto2TouchForce3D") in mine


def test_cached_generation3_hand_skips_the_generation1_registers(legacy_map):
    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:
            load_modbus(sim, 1, PROFILES["zelto3_pro"])
            ctx = await open_ctx(sim)
            await ctx.set_hardware_type(1, HW.Zelto3Apex)
            info = await ctx.get_device_info(1)
            return info, [r.address for r in sim.requests]

    info, addresses = run(main())
    assert 901 not in addresses and 3010 not in addresses
    assert info.hardware_type == HW.Zelto3Pro


def test_serial_number_of_a_generation3_hand_on_the_generation1_registers(legacy_map):
    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:
            load_modbus(sim, 1, PROFILES["zelto2_basic"])
            sim.set_input(1, 3010, text_registers("QVV3U2409011"))
            for key, value in (("sn", "QVV3U2409011"), ("fw", "V3.2.0")):
                sim.set_input(1, V3_LEGACY[key], text_registers(value))
            sim.set_input(1, V3_LEGACY["hand_type"], [0])
            ctx = await open_ctx(sim)
            info = await ctx.get_device_info(1)
            return info, [r.address for r in sim.requests]

    info, addresses = run(main())
    assert 3000 not in addresses  # the generation-1 firmware block is never read
    assert (info.hardware_type, info.firmware_version, info.sku_type) == (HW.Zelto3Ultra, "V3.2.0", m.SkuType.MediumLeft)


def test_generation3_serial_number_of_an_older_family_is_overridden(records, legacy_map):
    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:
            sim.set_strict(1, True)
            sim.set_input(1, V3_LEGACY["sn"], text_registers("QVXR00001"))
            sim.set_input(1, V3_LEGACY["fw"], text_registers(""))
            ctx = await open_ctx(sim)
            return await ctx.get_device_info(1)

    info = run(main())
    assert info.hardware_type == HW.Zelto3Ultra and info.sku_type == m.SkuType.MediumRight
    assert ("qv_halvex_sdk.halvex.api.device_info", "WARNING",
            "SN 'QVXR00001' mapped to Zelto2Basic, but device is V3 — overriding to Zelto3Ultra") in records


@pytest.mark.parametrize(
    "setup, error, cached",
    [
        # Nothing answers at all: the first generation-3 read's error, nothing stored.
        ("absent", "Error getting device info: ", "Zelto1Basic"),
        ("empty_firmware", "Error getting device info: Firmware version is empty", "Zelto2Basic"),
        ("sn_read_fails", "Error getting device info: ", "Zelto1Basic"),
    ],
)
def test_failures_raise_the_logged_text(setup, error, cached, records, legacy_map):
    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(1, 9)) as sim:
            profile = PROFILES["zelto2_basic"]
            if setup == "empty_firmware":
                load_modbus(sim, 1, profile)
                sim.set_input(1, 3000, [0] * 10)
            elif setup == "sn_read_fails":
                sim.set_strict(1, True)
                sim.set_holding(1, 901, [1])
            ctx = await open_ctx(sim)
            # An absent hand: slave 9 answers nothing (the simulator serves another id).
            slave = 1 if setup != "absent" else 7
            with pytest.raises(RuntimeError) as info:
                await ctx.get_device_info(slave)
            return str(info.value), capability(ctx, slave)

    text, caps = run(main())
    assert text.startswith(error)
    assert caps == expected_capability(cached)
    logged = [msg for name, lvl, msg in records if name == "qv_halvex_sdk.python.py_device" and lvl == "INFO"]
    assert text in logged


def test_touch_vendor_read_failure_keeps_zelto2touch(records):
    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:
            load_modbus(sim, 1, PROFILES["zelto2_touch"])
            sim.set_strict(1, True)
            del sim.holding[1][970]  # before the first request: nothing is served meanwhile
            ctx = await open_ctx(sim)
            return await ctx.get_device_info(1)

    info = run(main())
    assert info.hardware_type == HW.Zelto2Touch
    assert any(lvl == "WARNING" and msg.startswith("Failed to get TouchVendor for slave 1: ")
               and msg.endswith(", keeping Zelto2Touch") for _, lvl, msg in records)


def test_identity_reads_on_the_register_road(legacy_map):
    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(1, 2)) as sim:
            load_modbus(sim, 1, PROFILES["zelto2_touch_pressure"])
            sim.set_holding(1, 901, [0x0102])
            sim.set_input(1, 6110, text_registers("T1") + text_registers("I1") + text_registers("M1")
                          + text_registers("R1") + text_registers("P1") + text_registers("PALM"))
            load_modbus(sim, 2, PROFILES["zelto3_apex_left"])
            ctx = await open_ctx(sim)
            out = {
                "sku": await ctx.get_sku_type(1),
                "fw": await ctx.get_device_fw_version(1),
                "sn": await ctx.get_device_sn(1),
            }
            out["after_sn"] = capability(ctx, 1)
            await ctx.get_device_info(1)
            out["touch_fw"] = await ctx.get_touch_sensor_fw_versions(1)
            await ctx.set_hardware_type(2, HW.Zelto3Basic)
            out["v3_sn"] = await ctx.get_device_sn(2)
            out["v3_sku"] = await ctx.get_sku_type(2)
            with pytest.raises(RuntimeError, match="^Error getting tactile sensor fw versions: Operation requires Tactile sensor device$"):
                await ctx.set_hardware_type(1, HW.Zelto2Basic)
                await ctx.get_touch_sensor_fw_versions(1)
            return out

    out = run(main())
    assert out["sku"] == m.SkuType.MediumLeft
    assert out["fw"] == "V2.3.0"
    assert out["sn"] == "QVXTR2406006"
    assert out["after_sn"] == expected_capability("Zelto2Touch")  # the serial number alone
    assert out["touch_fw"] == ["T1", "I1", "M1", "R1", "P1", "PALM"]
    assert out["v3_sn"] == "QVV3A2409010" and out["v3_sku"] == m.SkuType.MediumLeft


def test_operations_on_one_context_never_interleave():
    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(1, 2, 3, 4, 5)) as sim:
            for slave in (1, 2, 3, 4, 5):
                load_modbus(sim, slave, PROFILES["zelto2_basic"])
            ctx = await open_ctx(sim)
            infos = await asyncio.gather(*[ctx.get_device_info(s) for s in (1, 2, 3, 4, 5)])
            return infos, [r.slave for r in sim.requests]

    infos, slaves = run(main())
    assert all(i.serial_number == PROFILES["zelto2_basic"].serial_number for i in infos)
    # Each operation's three reads come together: the slave changes exactly four times.
    changes = sum(1 for a, b in zip(slaves, slaves[1:]) if a != b)
    assert len(slaves) == 15 and changes == 4


def test_cancelling_releases_the_context_lock(records):
    async def main():
        with remote.spawn(ModbusRtuSim, slaves=(1,)) as sim:
            load_modbus(sim, 1, PROFILES["zelto1_basic"])
            ctx = await open_ctx(sim)
            # Slave 9 does not exist: its operation runs through every timeout.
            slow = ctx.get_device_info(9)
            await asyncio.sleep(0.03)  # the slow one holds the lock now
            queued = ctx.get_device_info(1)
            await asyncio.sleep(0.03)
            queued.cancel()
            slow.cancel()
            info = await ctx.get_device_info(1)
            for fut in (slow, queued):
                with pytest.raises(asyncio.CancelledError):
                    await fut
            return info, [r.slave for r in sim.requests]

    info, slaves = run(main())
    assert info.hardware_type == HW.Zelto1Basic
    # The next operation ran once the slow one was cancelled, not after its remaining
    # timeouts: slave 9 was asked fewer than the six times a whole run asks it, and never again.
    assert 0 < slaves.count(9) < 6
    assert slaves[: slaves.count(9)] == [9] * slaves.count(9)
    assert slaves.count(1) == 3  # the cancelled queued operation sent nothing
    assert not [r for r in records if "aborted" in r[2]]  # a cancelled request is not a failure


def test_no_link_and_bad_arguments():
    async def main():
        with pytest.raises(RuntimeError, match="^Error getting device info: Operation requires Modbus or CAN FD protocol$"):
            await m.DeviceContext().get_device_info(1)
        with pytest.raises(OverflowError):
            m.DeviceContext().get_device_info(256)

    run(main())


# ---- CAN FD and classic CAN, played through the transport callbacks ----

from sim.can_hand import CanFdBank, CanHand  # noqa: E402
from sim.hands import can_expected_hw, can_sku, load_can  # noqa: E402


def use_bus(bus):
    m.set_can_tx_callback(bus.tx)
    m.set_can_rx_callback(bus.rx)


@pytest.mark.parametrize("name", sorted(PROFILES))
def test_canfd_road_profiles(name, legacy_map):
    profile = PROFILES[name]

    async def main():
        bank = CanFdBank(slaves=(0x7E,))
        load_modbus(bank, 0x7E, profile)
        use_bus(bank)
        ctx = m.init_device_handler(m.HalvexProtocolType.CanFd, master_id=1)
        info = await ctx.get_device_info(0x7E)
        return info, capability(ctx, 0x7E), bank.frames

    info, caps, frames = run(main())
    assert (info.serial_number, info.firmware_version) == (profile.serial_number, profile.firmware_version)
    assert info.sku_type == getattr(m.SkuType, profile.expect_sku)
    assert info.hardware_type == getattr(HW, profile.expect_hw)
    assert caps == expected_capability(profile.expect_hw)
    # Every request went out as a CAN FD frame to slave 0x7E from master 1.
    assert frames and all(f.can_id >> 8 == 0x7E01 for f in frames)


@pytest.mark.parametrize("name", sorted(PROFILES))
def test_classic_can_road_profiles(name, records):
    profile = PROFILES[name]

    async def main():
        hand = CanHand(slave=3)
        load_can(hand, profile)
        use_bus(hand)
        ctx = m.init_device_handler(m.HalvexProtocolType.Can)
        info = await ctx.get_device_info(3)
        return info, capability(ctx, 3)

    info, caps = run(main())
    assert (info.serial_number, info.firmware_version) == (profile.serial_number, profile.firmware_version)
    assert info.sku_type == getattr(m.SkuType, can_sku(profile))
    assert info.hardware_type == getattr(HW, can_expected_hw(profile))
    assert caps == expected_capability(can_expected_hw(profile))
    mine = [(lvl, msg) for n, lvl, msg in records if n == "qv_halvex_sdk.halvex.api.device_info"]
    assert ("INFO", f"SN: {profile.serial_number}") in mine
    assert ("INFO", f"FW version: {profile.firmware_version}") in mine


def test_classic_can_text_rules_and_identity_reads():
    async def main():
        hand = CanHand(slave=2)
        hand.params[1] = bytes([0])
        hand.multi[2] = b"QVXTR\xff01\x00\x00"  # not UTF-8, NUL padded
        hand.multi[1] = b""
        use_bus(hand)
        ctx = m.init_device_handler(m.HalvexProtocolType.Can)
        info = await ctx.get_device_info(2)
        sn = await ctx.get_device_sn(2)  # the strict rule: not UTF-8 gives the empty text
        after_sn = capability(ctx, 2)
        hand.multi[1] = b"V9.9\x00"
        fw = await ctx.get_device_fw_version(2)
        sku = await ctx.get_sku_type(2)
        with pytest.raises(RuntimeError, match="^Error getting device info: "):
            await ctx.get_device_info(16)  # classic CAN addresses slaves 0-15 only
        return info, sn, after_sn, fw, sku

    info, sn, after_sn, fw, sku = run(main())
    assert info.serial_number == "QVXTR\ufffd01" and info.firmware_version == ""
    assert info.sku_type == m.SkuType.MediumLeft and info.hardware_type == HW.Zelto2Touch
    assert sn == "" and after_sn == expected_capability("Zelto2Basic")
    assert fw == "V9.9" and sku == m.SkuType.MediumLeft


# ---- the Protobuf link ----

from sim.hands import load_protobuf, protobuf_sku  # noqa: E402
from sim import remote
from sim.protobuf_hand import ProtobufHandSim  # noqa: E402


@pytest.mark.parametrize("name", ["zelto1_basic", "zelto1_touch", "zelto1_advanced_touch", "zelto2_basic"])
def test_protobuf_road_profiles(name):
    profile = PROFILES[name]

    async def main():
        with remote.spawn(ProtobufHandSim, slave=10) as sim:
            load_protobuf(sim, profile)
            ctx = await m.protobuf_open(sim.port)
            await ctx.set_hardware_type(10, HW.Zelto2Touch)  # replaced by the read
            info = await ctx.get_device_info(10)
            return info, capability(ctx, 10), [r.kind for r in sim.requests]

    info, caps, kinds = run(main())
    assert (info.serial_number, info.firmware_version) == (profile.serial_number, profile.firmware_version)
    assert info.sku_type == getattr(m.SkuType, protobuf_sku(profile))
    assert info.hardware_type == HW.Zelto1Protobuf
    assert caps == expected_capability("Zelto1Protobuf")
    assert kinds == ["hand_info_req", "hand_type_req"]


# MiniRight and MiniLeft keep their size.
@pytest.mark.parametrize("hand_type, sku", [(0, "MediumLeft"), (1, "MediumRight"), (2, "MediumLeft"),
                                            (3, "SmallRight"), (4, "SmallLeft"), (77, "MediumLeft")])
def test_protobuf_hand_type_rule(hand_type, sku):
    async def main():
        with remote.spawn(ProtobufHandSim, slave=10) as sim:
            sim.hand_type = hand_type
            ctx = await m.protobuf_open(sim.port)
            return await ctx.get_sku_type(10)

    assert run(main()) == getattr(m.SkuType, sku)


def test_protobuf_road_without_hand_type_and_without_reply():
    async def main():
        with remote.spawn(ProtobufHandSim, slave=10) as sim:
            load_protobuf(sim, PROFILES["zelto1_basic"])
            ctx = await m.protobuf_open(sim.port)
            sim.unanswered = {"hand_type_req"}
            t0 = time.monotonic()
            info = await ctx.get_device_info(10)
            elapsed = time.monotonic() - t0
            sn, fw = await ctx.get_device_sn(10), await ctx.get_device_fw_version(10)
            sim.unanswered = {"hand_info_req"}
            with pytest.raises(RuntimeError) as failed:
                await ctx.get_device_info(10)
            return info, elapsed, sn, fw, str(failed.value)

    info, elapsed, sn, fw, failed = run(main())
    # Both requests wait 50 ms; the hand-type reply is given up after 300 ms.
    assert info.sku_type == m.SkuType.MediumLeft and info.hardware_type == HW.Zelto1Protobuf
    assert elapsed >= 0.35, elapsed
    assert (sn, fw) == (PROFILES["zelto1_basic"].serial_number, PROFILES["zelto1_basic"].firmware_version)
    assert failed == "Error getting device info: deadline has elapsed"
