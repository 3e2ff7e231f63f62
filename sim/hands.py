"""Identity profiles of simulated hands, one per generation and variant, and the loaders that
put a profile into a simulator's registers (or behind the CAN and Protobuf simulators)."""

from __future__ import annotations

from dataclasses import dataclass
from typing import List, Optional

# Generation-1/2 identity registers.
SKU_TYPE = 901
TOUCH_VENDOR = 970
FW_VERSION = 3000
SERIAL_NUMBER = 3010
# Generation-3 identity registers under the Legacy and New maps.
V3_LEGACY = {"fw": 30156, "sn": 30166, "hand_type": 30179}
V3_NEW = {"fw": 3030, "sn": 3050, "hand_type": 101}


@dataclass(frozen=True)
class HandProfile:
    serial_number: str
    firmware_version: str
    sku: int = 1  # register 901 value; its low byte is the SkuType code
    touch_vendor: Optional[int] = None  # register 970 of generation-2 touch hands
    v3_hand_type: Optional[int] = None  # generation-3 hands only
    # The touch sensor: a kind of sim.touch_hand, or "v3" for a generation-3 hand's touch modules.
    touch: Optional[str] = None
    # What get_device_info must report.
    expect_sku: str = "MediumRight"
    expect_hw: str = "Zelto1Basic"

    @property
    def generation(self) -> int:
        return 3 if self.v3_hand_type is not None else 1 if self.serial_number.startswith("QVM") else 2


PROFILES = {
    "zelto1_basic": HandProfile("QVMRR24010001", "V1.4.2", sku=1, expect_hw="Zelto1Basic"),
    "zelto1_touch": HandProfile("QVMTL1240002", "V1.5.0", sku=2, expect_sku="MediumLeft", expect_hw="Zelto1Touch",
                                touch="capacitive1"),
    "zelto1_advanced_touch": HandProfile("QVMTR2240003", "V1.6.1", sku=0x0103, expect_sku="SmallRight",
                                         expect_hw="Zelto1AdvancedTouch", touch="capacitive1"),
    "zelto2_basic": HandProfile("QVXR24050004", "V2.1.0", sku=4, expect_sku="SmallLeft", expect_hw="Zelto2Basic"),
    "zelto2_touch": HandProfile("QVXTL2406005", "V2.2.7", sku=2, touch_vendor=1, expect_sku="MediumLeft",
                                expect_hw="Zelto2Touch", touch="capacitive2"),
    "zelto2_touch_pressure": HandProfile("QVXTR2406006", "V2.3.0", sku=1, touch_vendor=2,
                                         expect_hw="Zelto2TouchPressure", touch="pressure"),
    "zelto2_touch_force3d": HandProfile("QVXTR2406007", "V2.3.1", sku=1, touch_vendor=4,
                                        expect_hw="Zelto2TouchForce3D", touch="force3d"),
    "zelto2_touch_array": HandProfile("QVXTL2406008", "V2.3.2", sku=2, touch_vendor=3, expect_sku="MediumLeft",
                                      expect_hw="Zelto2TouchArrayPressure", touch="array"),
    "zelto3_pro": HandProfile("QVV3P2409009", "V3.0.5", v3_hand_type=1, expect_hw="Zelto3Pro", touch="v3"),
    "zelto3_apex_left": HandProfile("QVV3A2409010", "V3.1.0", v3_hand_type=2, expect_sku="MediumLeft",
                                    expect_hw="Zelto3Apex", touch="v3"),
}


def text_registers(text: str, count: int = 10) -> List[int]:
    """Text as registers: two bytes each, the first in the high byte, zero padded."""
    data = text.encode("utf-8")[: 2 * count].ljust(2 * count, b"\0")
    return [(data[i] << 8) | data[i + 1] for i in range(0, 2 * count, 2)]


def load_modbus(sim, slave: int, profile: HandProfile) -> None:
    """Puts a profile into a ModbusRtuSim slave. The slave answers only the registers its
    generation has: a generation-3 hand refuses register 901 and the generation-1/2 text blocks."""
    sim.set_strict(slave, True)
    if profile.generation == 3:
        for regs in (V3_LEGACY, V3_NEW):
            sim.set_input(slave, regs["sn"], text_registers(profile.serial_number))
            sim.set_input(slave, regs["fw"], text_registers(profile.firmware_version))
            sim.set_input(slave, regs["hand_type"], [profile.v3_hand_type])
        return
    sim.set_holding(slave, SKU_TYPE, [profile.sku])
    sim.set_input(slave, SERIAL_NUMBER, text_registers(profile.serial_number))
    sim.set_input(slave, FW_VERSION, text_registers(profile.firmware_version))
    if profile.touch_vendor is not None:
        sim.set_holding(slave, TOUCH_VENDOR, [profile.touch_vendor])


# Classic-CAN parameter and multi-frame read addresses of the identity.
CAN_PARAM_SKU_TYPE = 1
CAN_MULTI_FIRMWARE_VERSION = 1
CAN_MULTI_SERIAL_NUMBER = 2


def can_sku(profile: HandProfile) -> str:
    """The SKU type a classic-CAN hand reports: its parameter carries only the hand side."""
    return "MediumRight" if profile.expect_sku in ("MediumRight", "SmallRight") else "MediumLeft"


def load_can(hand, profile: HandProfile) -> None:
    """Puts a profile into a sim.can_hand.CanHand (classic CAN)."""
    hand.params[CAN_PARAM_SKU_TYPE] = bytes([1 if can_sku(profile) == "MediumRight" else 2])
    hand.multi[CAN_MULTI_SERIAL_NUMBER] = profile.serial_number.encode()
    hand.multi[CAN_MULTI_FIRMWARE_VERSION] = profile.firmware_version.encode()


def can_expected_hw(profile: HandProfile) -> str:
    """Classic CAN takes the type from the serial number alone: no touch vendor, no fallback."""
    if profile.expect_hw.startswith("Zelto2Touch"):
        return "Zelto2Touch"
    return profile.expect_hw


def load_protobuf(sim, profile: HandProfile) -> None:
    """Puts a profile into a sim.protobuf_hand.ProtobufHandSim: Regular (1) or Mini (3) right,
    Regular (2) or Mini (4) left hand."""
    sim.board_sn = profile.serial_number
    sim.fw_version = profile.firmware_version
    sim.hand_type = {"MediumRight": 1, "MediumLeft": 2, "SmallRight": 3, "SmallLeft": 4}[profile.expect_sku]


def protobuf_sku(profile: HandProfile) -> str:
    """The SKU type a Protobuf hand reports: its hand type keeps side and size."""
    return profile.expect_sku
