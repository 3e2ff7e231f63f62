/*
 * Holds tables of expected names and numbers against the run-time descriptors of the protocol
 * enumerations, so a renamed, renumbered or reordered member of a fully listed enumeration fails
 * here. Each row's descriptor goes through member_list, from_value or name_of, and the result is
 * compared with literal text or numbers. Member lists and fallbacks come first, then the reduction
 * of 64-bit integers to a member, then the compile-time typed conversions and the printed names.
 * The tests share no changing state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "proto/halvex/enums.hpp"

namespace qv {
namespace {

// "Name:value Name:value ..." in declaration order, as the descriptor walks it.
std::string member_list(const EnumDescriptor& d) {
    std::string out;
    for (const auto& m : d.members) {
        // The separator goes in front of each entry but the first, so the text has no space at
        // either end and can be compared whole. HandGeneration comes out as "Zelto1:0 Zelto2:1
        // Zelto3:2", and a descriptor without members as the empty string.
        if (!out.empty()) out += ' ';
        out += fmt::format("{}:{}", m.name, m.value);
    }
    return out;
}

// One row of the member table. The descriptor is only pointed to, so it has to outlive the table,
// and the text must match the result of member_list character for character, spaces included.
struct MemberCase {
    const EnumDescriptor* desc;
    const char* members;
    const char* fallback;  // nullptr: the enumeration has none
};

// Declaration order is not numeric order, so the rows must not be sorted by number: MsgType puts
// Drovane:2 after QuessaV2:6, and CustomGesture22:7 follows CustomGesture21:30. The fallback
// follows no rule of position or name either: CanFrameMultiRead falls back to its second member,
// HalvexError to Success although it has an Unknown, and DfuExitReason has an Unknown but no
// fallback.
TEST(EnumMembersTest, EveryEnumerationHasItsMembersInDeclarationOrder) {
    const MemberCase cases[] = {
        {&enum_descriptor<MsgType>(),
         "Paskel:0 Ombrith:1 Vintor:3 VintorV1_5:4 Quessa:5 QuessaV2:6 Drovane:2 Ysolt:7 KAV:8 "
         "Tirrel:9 Halvex:10 Wennick:11 Osk:12 Carvix:13 Sornel:15 Ilvane:16",
         "Paskel"},
        {&enum_descriptor<LogLevel>(), "Error:0 Warn:1 Info:2 Debug:3 Trace:4", nullptr},
        {&enum_descriptor<HalvexHardwareType>(),
         "Zelto1Protobuf:0 Zelto1Basic:1 Zelto1Touch:2 Zelto1Advanced:3 Zelto1AdvancedTouch:4 "
         "Zelto2Basic:10 Zelto2Touch:11 Zelto2TouchPressure:12 Zelto2TouchForce3D:13 "
         "Zelto2TouchArrayPressure:14 Zelto3Basic:20 Zelto3Pro:21 Zelto3Ultra:22 Zelto3Apex:23",
         "Zelto1Protobuf"},
        {&enum_descriptor<HalvexProtocolType>(),
         "Auto:0 Modbus:1 Can:2 CanFd:3 EtherCAT:4 Protobuf:5", "Auto"},
        {&enum_descriptor<Baudrate>(),
         "Baud115200:0 Baud57600:1 Baud19200:2 Baud460800:3 Baud1Mbps:4 Baud2Mbps:5 Baud5Mbps:6",
         "Baud115200"},
        {&enum_descriptor<SkuType>(), "MediumRight:1 MediumLeft:2 SmallRight:3 SmallLeft:4",
         "MediumRight"},
        {&enum_descriptor<CanCmd>(),
         "Position:1 Speed:2 Current:3 Pwm:4 PositionRead:5 SpeedRead:6 CurrentRead:7 "
         "StateRead:8 ParamConfig:9 ParamRead:10 MultiRead:11 PositionWithDuration:12 "
         "TouchSensorRead:13",
         nullptr},
        {&enum_descriptor<CanChannel>(),
         "Thumb:0 ThumbAux:1 Index:2 Middle:3 Ring:4 Pinky:5 All:6 Reserved:7", nullptr},
        {&enum_descriptor<CanParamAddress>(),
         "Unknown:0 SkuType:1 DeviceId:2 TurboSwitch:3 TurboParam:4 AutoCalibration:5 "
         "ManualCalibration:6 StoreAndReboot:7 LedSwitch:8 BuzzerSwitch:9 VibrationSwitch:10 "
         "ResetSettings:11 LockCurrentThumbAux:12 UnitMode:13 EnterOta:14 "
         "ProtectedCurrentThumbBase:16 ProtectedCurrentThumbAux:17 ProtectedCurrentIndex:18 "
         "ProtectedCurrentMiddle:19 ProtectedCurrentRing:20 ProtectedCurrentPinky:21 "
         "DefaultGesture:22 TouchCalibration:32 TouchSwitch:33 TouchReset:34",
         "Unknown"},
        {&enum_descriptor<CanFrameMultiRead>(), "FirmwareVersion:1 SerialNumber:2",
         "SerialNumber"},
        {&enum_descriptor<TouchSensorStatus>(),
         "Unknown:255 Normal:0 Abnormal:1 SensorCommError:2", "Unknown"},
        {&enum_descriptor<HalvexModuleId>(), "MCU:1 MTR:2 APP:3 SERIAL:4", nullptr},
        {&enum_descriptor<DfuCommandType>(),
         "RequestDeviceInfo:240 StartUpgrade:241 TransferData:242 TransferDone:243 "
         "ExitUpgrade:244",
         nullptr},
        {&enum_descriptor<DfuExitReason>(),
         "FirmwareVersionMismatch:1 HardwareVersionMismatch:2 FirmwareFileCorrupted:3 Unknown:4",
         nullptr},
        {&enum_descriptor<HandGeneration>(), "Zelto1:0 Zelto2:1 Zelto3:2", nullptr},
        {&enum_descriptor<FingerId>(), "Thumb:1 ThumbAux:2 Index:3 Middle:4 Ring:5 Pinky:6",
         "Thumb"},
        {&enum_descriptor<FingerUnitMode>(), "Normalized:0 Physical:1", "Normalized"},
        {&enum_descriptor<ForceLevel>(), "Small:1 Normal:2 Full:3", "Small"},
        {&enum_descriptor<LedColor>(), "Unchanged:0 R:1 G:2 RG:3 B:4 RB:5 GB:6 RGB:7",
         "Unchanged"},
        {&enum_descriptor<LedMode>(),
         "Unknown:0 Shutdown:1 Keep:2 Blink:3 OneShot:4 Blink0_5Hz:5 Blink2Hz:6", "Unknown"},
        {&enum_descriptor<PressState>(), "Unknown:0 Down:1 Up:2", "Unknown"},
        {&enum_descriptor<TouchVendor>(),
         "Unknown:0 Capacitive:1 Pressure:2 ArrayPressure:3 Force3D:4", "Unknown"},
        {&enum_descriptor<ModulusTouchDataType>(), "Raw:0 Calibrated:1 Force:2", "Raw"},
        {&enum_descriptor<ContactState>(), "NoContact:0 Contact:1 ContactSliding:2",
         "NoContact"},
        {&enum_descriptor<MotorState>(), "Unknown:255 Idle:0 Running:1 Stall:2 Turbo:3",
         "Unknown"},
        {&enum_descriptor<V3ControlMode>(),
         "Position:0 Speed:1 Current:2 Impedance:4 Damping:5", "Position"},
        {&enum_descriptor<V3MotorError>(), "None:255 OverCurrent:0 OverVoltage:1", "None"},
        {&enum_descriptor<ActionSequenceId>(),
         "DefaultGestureOpen:1 DefaultGestureFist:2 DefaultGesturePinchTwo:3 "
         "DefaultGesturePinchThree:4 DefaultGesturePinchSide:5 DefaultGesturePoint:6 "
         "CustomGesture1:10 CustomGesture2:11 CustomGesture3:12 CustomGesture4:13 "
         "CustomGesture5:14 CustomGesture6:15 CustomGesture7:16 CustomGesture8:17 "
         "CustomGesture9:18 CustomGesture10:19 CustomGesture11:20 CustomGesture12:21 "
         "CustomGesture13:22 CustomGesture14:23 CustomGesture15:24 CustomGesture16:25 "
         "CustomGesture17:26 CustomGesture18:27 CustomGesture19:28 CustomGesture20:29 "
         "CustomGesture21:30 CustomGesture22:7 CustomGesture23:8 CustomGesture24:9",
         "DefaultGestureOpen"},
        {&enum_descriptor<ActionCmd>(),
         "SetStart:1 SetFinish:2 ReadStart:3 ReadFinish:4 Save:5 Run:6", "SetStart"},
        {&enum_descriptor<ActionStatus>(), "Idle:0 Running:1 Completed:2 Error:3", "Idle"},
        {&enum_descriptor<DfuState>(),
         "Idle:0 Starting:1 Started:2 Transfer:3 Completed:4 Aborted:5", "Idle"},
        {&enum_descriptor<BaudrateCAN>(),
         "Baud100Kbps:0 Baud125Kbps:1 Baud200Kbps:2 Baud250Kbps:3 Baud400Kbps:4 Baud500Kbps:5 "
         "Baud800Kbps:6 Baud1Mbps:7 Baud2Mbps:8 Baud4Mbps:9 Baud5Mbps:10",
         "Baud100Kbps"},
        {&enum_descriptor<HalvexError>(),
         "Success:0 Unknown:1 InvalidParams:2 InvalidData:3 ParseFailed:4 AllocFailed:5 "
         "ReadFailed:6 OperationFailed:7 SystemIsBusy:11",
         "Success"},
        {&enum_descriptor<V3Rs485Baudrate>(), "Baud1Mbps:0 Baud2Mbps:1 Baud3Mbps:2 Baud5Mbps:4",
         "Baud1Mbps"},
        {&enum_descriptor<V3CanFdBaudrate>(), "Baud1Mbps:0 Baud2Mbps:1 Baud4Mbps:2 Baud5Mbps:3",
         "Baud1Mbps"},
        {&enum_descriptor<V3ProtocolVersion>(), "Legacy:0 New:1", "Legacy"},
        {&enum_descriptor<TouchDataType>(), "Force:0 Proximity:1 Status:2", nullptr},
        {&enum_descriptor<FingerCtrlMode>(),
         "PositionWithDuration:0 PositionWithSpeed:1 Speed:2 Current:3 Pwm:4", nullptr},
        {&enum_descriptor<EtherCATAddress>(), "TX:0 RX:1 Config:2", nullptr},
        {&enum_descriptor<EtherCATCtrlAddress>(), "Multi:0 Single:1", nullptr},
        {&enum_descriptor<EtherCATCtrlSubAddressMulti>(), "Mode:0 Param1:1 Param2:2", nullptr},
        {&enum_descriptor<EtherCATCtrlSubAddressSingle>(), "Mode:0 Id:1 Param1:2 Param2:3",
         nullptr},
        {&enum_descriptor<EtherCATFoeType>(), "Wrist:0 Control:1", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.desc->class_name));
        EXPECT_EQ(member_list(*c.desc), c.members);
        // The width decides how many low bits from_value keeps: with 8 bits, 259 (0x103) becomes
        // 3. A descriptor of a 16-bit register map would fail in this table.
        EXPECT_EQ(c.desc->bits, 8u);
        // A mismatch ends the whole test here, leaving later rows unchecked, so that
        // fallback_value is read below only when the descriptor says it has one. A null pointer in
        // the row turns the right-hand side into false.
        ASSERT_EQ(c.desc->has_fallback, c.fallback != nullptr);
        if (c.fallback) {
            // The descriptor keeps the fallback as a number while the row gives a name, so name_of
            // bridges the two: for MotorState, 255 has to come back as "Unknown".
            EXPECT_EQ(c.desc->name_of(c.desc->fallback_value), c.fallback);
        }
    }
}

// Checks only the size and the two ends of these three lists. Adding or removing a member changes
// the count, while the numbers and the names in the middle are outside what is compared.
TEST(EnumMembersTest, LongNameOnlyEnumerationsKeepTheirCountsAndEnds) {
    struct Case {
        const EnumDescriptor* desc;
        std::size_t count;
        const char* first;
        const char* last;
    };
    const Case cases[] = {
        {&enum_descriptor<EtherCATConfigIndex>(), 22, "SkuType", "FoeAuthCode"},
        {&enum_descriptor<EcModulusSdoSubIdx>(), 26, "CalibrationThumb", "FwVersionPalm"},
        {&enum_descriptor<EcTashanSdoSubIdx>(), 17, "ThumbCalibration", "PinkyTouchFwVersion"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.desc->class_name));
        // Fatal because front() and back() need at least one member. The expected counts are 22,
        // 26 and 17, so a list that gets past this line is not empty.
        ASSERT_EQ(c.desc->members.size(), c.count);
        EXPECT_EQ(c.desc->members.front().name, c.first);
        EXPECT_EQ(c.desc->members.back().name, c.last);
    }
}

// from_value keeps the low bits of the two's-complement value, then falls back.
struct FromValueCase {
    const EnumDescriptor* desc;
    // Signed, so that a row can give a negative number as it is; the loop turns it into the 64-bit
    // unsigned value that from_value is handed.
    std::int64_t input;
    const char* member;
    std::uint16_t value;
};

// Rows probe the first number past the end, gaps in the numbering, and values whose high bits must
// vanish. HalvexHardwareType 15 lies in the gap between 14 and 20 and gives the fallback 0, while
// 266 is 256 + 10 and gives Zelto2Basic. The order of the two steps matters: testing 266 for
// membership before cutting it down would give the fallback.
TEST(EnumFromValueTest, LowBitsThenFallback) {
    // A fallback need not be number 0: FingerId 0 is no member and becomes Thumb, 1. For
    // MotorState, -1 cuts down to 255, which is Unknown's own number, so only the row with 4 shows
    // the fallback at work there. In a 16-bit map 65536 + 901 wraps to 901, and -1 becomes 65535,
    // no member, hence EnterOta.
    const FromValueCase cases[] = {
        {&enum_descriptor<HalvexProtocolType>(), 3, "CanFd", 3},
        {&enum_descriptor<HalvexProtocolType>(), 6, "Auto", 0},
        {&enum_descriptor<HalvexProtocolType>(), 255, "Auto", 0},
        {&enum_descriptor<HalvexProtocolType>(), -1, "Auto", 0},
        {&enum_descriptor<HalvexProtocolType>(), 259, "CanFd", 3},
        {&enum_descriptor<HalvexProtocolType>(), -253, "CanFd", 3},
        {&enum_descriptor<HalvexProtocolType>(), 4, "EtherCAT", 4},
        {&enum_descriptor<HalvexHardwareType>(), 5, "Zelto1Protobuf", 0},
        {&enum_descriptor<HalvexHardwareType>(), 15, "Zelto1Protobuf", 0},
        {&enum_descriptor<HalvexHardwareType>(), 19, "Zelto1Protobuf", 0},
        {&enum_descriptor<HalvexHardwareType>(), 24, "Zelto1Protobuf", 0},
        {&enum_descriptor<HalvexHardwareType>(), 10, "Zelto2Basic", 10},
        {&enum_descriptor<HalvexHardwareType>(), 266, "Zelto2Basic", 10},
        {&enum_descriptor<Baudrate>(), 7, "Baud115200", 0},
        {&enum_descriptor<SkuType>(), 0, "MediumRight", 1},
        {&enum_descriptor<SkuType>(), 5, "MediumRight", 1},
        {&enum_descriptor<MsgType>(), 14, "Paskel", 0},
        {&enum_descriptor<MsgType>(), 17, "Paskel", 0},
        {&enum_descriptor<MsgType>(), 15, "Sornel", 15},
        {&enum_descriptor<MsgType>(), 10, "Halvex", 10},
        {&enum_descriptor<FingerId>(), 0, "Thumb", 1},
        {&enum_descriptor<FingerId>(), 7, "Thumb", 1},
        {&enum_descriptor<FingerId>(), 262, "Pinky", 6},
        {&enum_descriptor<FingerUnitMode>(), 257, "Physical", 1},
        {&enum_descriptor<FingerUnitMode>(), 2, "Normalized", 0},
        {&enum_descriptor<FingerUnitMode>(), -1, "Normalized", 0},
        {&enum_descriptor<ForceLevel>(), 0, "Small", 1},
        {&enum_descriptor<ForceLevel>(), 4, "Small", 1},
        {&enum_descriptor<ForceLevel>(), -253, "Full", 3},
        {&enum_descriptor<LedColor>(), 8, "Unchanged", 0},
        {&enum_descriptor<LedColor>(), 263, "RGB", 7},
        {&enum_descriptor<LedMode>(), 7, "Unknown", 0},
        {&enum_descriptor<PressState>(), 3, "Unknown", 0},
        {&enum_descriptor<PressState>(), -255, "Down", 1},
        {&enum_descriptor<TouchVendor>(), 5, "Unknown", 0},
        {&enum_descriptor<TouchVendor>(), 0x0103, "ArrayPressure", 3},
        {&enum_descriptor<ModulusTouchDataType>(), 3, "Raw", 0},
        {&enum_descriptor<ContactState>(), 3, "NoContact", 0},
        {&enum_descriptor<MotorState>(), 4, "Unknown", 255},
        {&enum_descriptor<MotorState>(), 259, "Turbo", 3},
        {&enum_descriptor<MotorState>(), -1, "Unknown", 255},
        {&enum_descriptor<MotorState>(), 0x0102, "Stall", 2},
        {&enum_descriptor<V3ControlMode>(), 3, "Position", 0},
        {&enum_descriptor<V3ControlMode>(), 6, "Position", 0},
        {&enum_descriptor<V3MotorError>(), 2, "None", 255},
        {&enum_descriptor<V3MotorError>(), 256, "OverCurrent", 0},
        {&enum_descriptor<ActionSequenceId>(), 7, "CustomGesture22", 7},
        {&enum_descriptor<ActionSequenceId>(), 0, "DefaultGestureOpen", 1},
        {&enum_descriptor<ActionSequenceId>(), 31, "DefaultGestureOpen", 1},
        {&enum_descriptor<ActionCmd>(), 0, "SetStart", 1},
        {&enum_descriptor<ActionCmd>(), 7, "SetStart", 1},
        {&enum_descriptor<ActionStatus>(), 4, "Idle", 0},
        {&enum_descriptor<HalvexError>(), 8, "Success", 0},
        {&enum_descriptor<HalvexError>(), 10, "Success", 0},
        {&enum_descriptor<HalvexError>(), 267, "SystemIsBusy", 11},
        {&enum_descriptor<DfuState>(), 6, "Idle", 0},
        {&enum_descriptor<DfuState>(), 258, "Started", 2},
        {&enum_descriptor<BaudrateCAN>(), 11, "Baud100Kbps", 0},
        {&enum_descriptor<BaudrateCAN>(), -248, "Baud2Mbps", 8},
        {&enum_descriptor<V3Rs485Baudrate>(), 3, "Baud1Mbps", 0},
        {&enum_descriptor<V3Rs485Baudrate>(), 260, "Baud5Mbps", 4},
        {&enum_descriptor<V3CanFdBaudrate>(), 3, "Baud5Mbps", 3},
        {&enum_descriptor<V3CanFdBaudrate>(), 4, "Baud1Mbps", 0},
        {&enum_descriptor<CanParamAddress>(), 15, "Unknown", 0},
        {&enum_descriptor<CanParamAddress>(), 23, "Unknown", 0},
        {&enum_descriptor<CanParamAddress>(), 31, "Unknown", 0},
        {&enum_descriptor<CanParamAddress>(), 35, "Unknown", 0},
        {&enum_descriptor<CanParamAddress>(), 32, "TouchCalibration", 32},
        {&enum_descriptor<TouchSensorStatus>(), 3, "Unknown", 255},
        {&enum_descriptor<TouchSensorStatus>(), 2, "SensorCommError", 2},
        {&enum_descriptor<RegisterAddressV1>(), 901, "SkuType", 901},
        {&enum_descriptor<RegisterAddressV1>(), 65536 + 901, "SkuType", 901},
        {&enum_descriptor<RegisterAddressV1>(), 902, "EnterOta", 900},
        {&enum_descriptor<RegisterAddressV1>(), -1, "EnterOta", 900},
        {&enum_descriptor<RegisterAddressV1>(), 4007, "EnterOta", 900},
        {&enum_descriptor<RegisterAddressV2>(), 952, "GetFingerMaxPosition", 952},
        {&enum_descriptor<RegisterAddressV2>(), 939, "EnterOta", 900},
        {&enum_descriptor<RegisterAddressV2>(), 1067, "EnterOta", 900},
        {&enum_descriptor<RegisterAddressV2>(), 2024, "EnterOta", 900},
        {&enum_descriptor<RegisterAddressV2>(), 65536 + 6315, "SetModulusCalibrationPalm", 6315},
    };
    for (const auto& c : cases) {
        // An enumeration can have several rows, so the trace carries the input as well as the
        // class name.
        SCOPED_TRACE(fmt::format("{}({})", c.desc->class_name, c.input));
        // Conversion from signed to unsigned is modulo 2^64, which keeps the two's-complement
        // bits. BaudrateCAN -248 becomes 0xFFFFFFFFFFFFFF08, its low byte is 8, and the result is
        // Baud2Mbps.
        const auto v = c.desc->from_value(static_cast<std::uint64_t>(c.input));
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(c.desc->name_of(v), c.member);
    }
}

// The static_asserts are settled while compiling: a wrong conversion stops the build instead of
// failing a test, and the conversion functions must stay usable in constant expressions.
TEST(EnumFromValueTest, TypedConversionsAgreeWithTheDescriptors) {
    static_assert(from_value<HalvexProtocolType>(259) == HalvexProtocolType::CanFd);
    // The low 16 bits of -1 are 65535, which is no member, so the fallback at 900 is taken.
    static_assert(from_value<RegisterAddressV2>(-1) == RegisterAddressV2::EnterOta);
    // The input is written as unsigned because this pattern is too large for a signed 64-bit
    // integer; its low byte 0x02 is Stall.
    static_assert(from_value<MotorState>(std::uint64_t{0xFFFF'FFFF'FFFF'FF02}) ==
                  MotorState::Stall);
    // DfuCommandType has no fallback, so it is converted with try_from_value: 0xF4 is 244, the
    // last member, and 0xF5 gives an empty result instead of a substitute.
    static_assert(try_from_value<DfuCommandType>(0xF4) == DfuCommandType::ExitUpgrade);
    static_assert(!try_from_value<DfuCommandType>(0xF5));
    static_assert(!try_from_value<HalvexProtocolType>(259));  // exact: no bits dropped
    // Numbers do not run on with the gesture names: 30 is CustomGesture21, while CustomGesture22
    // is 7.
    EXPECT_EQ(from_value<ActionSequenceId>(30), ActionSequenceId::CustomGesture21);
}

// Two forms of text are fixed here: the bare member name, and the name with its enumeration and a
// dot in front. Both reproduce the C++ spelling letter by letter, so renaming a member changes
// what is printed.
TEST(EnumTextTest, MemberAndQualifiedNames) {
    EXPECT_EQ(fmt::format("{}", HalvexHardwareType::Zelto2TouchPressure), "Zelto2TouchPressure");
    // The formatter has to honour width and alignment: Can is three characters, so a width of
    // eight puts five spaces before it.
    EXPECT_EQ(fmt::format("[{:>8}]", HalvexProtocolType::Can), "[     Can]");
    EXPECT_EQ(qualified_name(HalvexHardwareType::Zelto2TouchPressure),
              "HalvexHardwareType.Zelto2TouchPressure");
    EXPECT_EQ(qualified_name(MsgType::Halvex), "MsgType.Halvex");
    EXPECT_EQ(qualified_name(V3MotorError::None), "V3MotorError.None");
    EXPECT_EQ(qualified_name(LedMode::Blink0_5Hz), "LedMode.Blink0_5Hz");
    // Spelling differs between enumerations and is kept: LEDSwitch here, LedSwitch in
    // CanParamAddress.
    EXPECT_EQ(qualified_name(RegisterAddressV2::LEDSwitch), "RegisterAddressV2.LEDSwitch");
    EXPECT_EQ(qualified_name(RegisterAddressV1::GetPinkyMutualProximity1),
              "RegisterAddressV1.GetPinkyMutualProximity1");
    // A value outside a fallback enumeration prints as its fallback; the MultiRead type
    // prints SerialNumber for anything but 1.
    EXPECT_EQ(fmt_variant_name(static_cast<TouchSensorStatus>(7)), "Unknown");
    // The cast makes a value that is no member: 0 is neither 1 nor 2, so the name comes from the
    // fallback.
    EXPECT_EQ(fmt_variant_name(static_cast<CanFrameMultiRead>(0)), "SerialNumber");
    EXPECT_EQ(fmt_variant_name(static_cast<CanFrameMultiRead>(1)), "FirmwareVersion");
    EXPECT_EQ(fmt::format("{} {}", HandGeneration::Zelto1, Baudrate::Baud460800),
              "Zelto1 Baud460800");
}

}  // namespace
}  // namespace qv
