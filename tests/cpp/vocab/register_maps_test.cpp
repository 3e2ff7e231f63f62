/*
 * Pins the register maps to literal numbers: how many members each map has, which ones stand at
 * its ends, selected addresses, and the length and kind of register blocks. Some tests walk the
 * descriptors, which give members as a name and a 16-bit number; the others call typed helpers
 * that compute a register from a block and an offset or row. The literals of different tests rest
 * on the same addresses, so a moved block can need changes in more than one of them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include <fmt/format.h>

#include "proto/halvex/enums.hpp"

namespace qv {
namespace {

// Expected outline of a map. Two members at each end are named rather than one, so an insertion or
// swap next to an end is noticed as well.
struct MapShape {
    const EnumDescriptor* desc;
    std::size_t count;
    const char* first;
    const char* second;
    const char* last_but_one;
    const char* last;
};

TEST(RegisterMapTest, CountsAndEnds) {
    const MapShape maps[] = {
        {&enum_descriptor<RegisterAddressV1>(), 112, "EnterOta", "SkuType", "GetTouchRawDataRing",
         "GetTouchRawDataPinky"},
        {&enum_descriptor<RegisterAddressV2>(), 126, "EnterOta", "SkuType",
         "SetModulusCalibrationPinky", "SetModulusCalibrationPalm"},
        {&enum_descriptor<RegisterAddressV3>(), 58, "CtrlModeAll", "CtrlModeBase",
         "V3TouchPinkyTipArray", "V3TouchPinkyPadArray"},
        {&enum_descriptor<RegisterAddressV3New>(), 97, "EnterOta", "HandType",
         "TouchPinkyTipArray", "TouchPinkyPadArray"},
        {&enum_descriptor<RegisterAddressForce3D>(), 22, "TouchSwitchAll", "TouchSwitchIndex",
         "ArrayRingBase", "ArrayPinkyBase"},
        {&enum_descriptor<RegisterAddressArrayPressure>(), 11, "TouchSwitchAll", "ZeroAll",
         "WarmupStatus", "TouchDataBase"},
    };
    for (const auto& m : maps) {
        SCOPED_TRACE(std::string(m.desc->class_name));
        EXPECT_EQ(m.desc->bits, 16u);
        // Fatal, since the lines below index by the expected count rather than the real one; with
        // a shorter list members[m.count - 1] would read past its end. The smallest count here is
        // 11, so m.count - 2 cannot wrap.
        ASSERT_EQ(m.desc->members.size(), m.count);
        EXPECT_EQ(m.desc->members[0].name, m.first);
        EXPECT_EQ(m.desc->members[1].name, m.second);
        EXPECT_EQ(m.desc->members[m.count - 2].name, m.last_but_one);
        EXPECT_EQ(m.desc->members[m.count - 1].name, m.last);
        // A set drops duplicates: if two of the 11 members of RegisterAddressArrayPressure had one
        // number, the set would hold 10 and the comparison would fail.
        std::set<std::uint16_t> numbers;
        for (const auto& mem : m.desc->members) numbers.insert(mem.value);
        EXPECT_EQ(numbers.size(), m.count) << "two members share a number";
    }
    // Only the two generation-1/2 maps are ever built from a number.
    EXPECT_TRUE(enum_descriptor<RegisterAddressV1>().has_fallback);
    EXPECT_TRUE(enum_descriptor<RegisterAddressV2>().has_fallback);
    EXPECT_FALSE(enum_descriptor<RegisterAddressV3>().has_fallback);
}

TEST(RegisterMapTest, GenerationOneAndTwoAreInAscendingOrder) {
    for (const auto* d : {&enum_descriptor<RegisterAddressV1>(), &enum_descriptor<RegisterAddressV2>()}) {
        SCOPED_TRACE(std::string(d->class_name));
        // Starts at 1 so that i - 1 stays inside the list. The comparison is strict, so a repeated
        // number fails too, and comparing neighbours is enough to order the whole list.
        for (std::size_t i = 1; i < d->members.size(); ++i)
            EXPECT_LT(d->members[i - 1].value, d->members[i].value) << d->members[i].name;
    }
}

struct Spot {
    const EnumDescriptor* desc;
    const char* member;
    std::uint16_t number;
};

// Rows name members by text and so reach them through the descriptor, without the typed
// enumerators: after a rename the table still compiles, and the row is reported when the test
// runs.
TEST(RegisterMapTest, SpotNumbers) {
    const auto* v1 = &enum_descriptor<RegisterAddressV1>();
    const auto* v2 = &enum_descriptor<RegisterAddressV2>();
    const auto* v3 = &enum_descriptor<RegisterAddressV3>();
    const auto* v3n = &enum_descriptor<RegisterAddressV3New>();
    const auto* f3d = &enum_descriptor<RegisterAddressForce3D>();
    const auto* ap = &enum_descriptor<RegisterAddressArrayPressure>();
    const Spot spots[] = {
        {v1, "SetFactoryKey", 910},      {v1, "StallDuration", 936},
        {v1, "StallCurrentFull", 972},   {v1, "Force", 1002},
        {v1, "Led", 1022},               {v1, "Current", 1023},
        {v1, "TurboDuration", 1032},     {v1, "ActionCmd", 1098},
        {v1, "GetVoltage", 2024},        {v1, "GetButtonStatus", 2025},
        {v1, "GetSn", 3010},             {v1, "GetThumbSelfProximity1", 4006},
        {v1, "GetThumbStatus", 4008},    {v1, "GetIndexMutualProximity", 4022},
        {v1, "GetPinkyMutualProximity1", 4065}, {v1, "GetPinkyStatus", 4067},
        {v1, "TouchEnabledPinky", 4114}, {v1, "GetTouchFwVersion", 4200},
        {v1, "GetTouchRawDataIndex", 4314}, {v1, "GetTouchRawDataPinky", 4380},
        {v2, "ResetGesture", 902},       {v2, "VibrationSwitch", 906},
        {v2, "ProtectedCurrentThumbBase", 930}, {v2, "LockCurrentThumbAux", 936},
        {v2, "UnitMode", 937},           {v2, "SetFingerMaxCurrent", 944},
        {v2, "GetFingerMaxPosition", 952}, {v2, "TouchVendor", 970},
        {v2, "BacklashSelfCheck", 986},  {v2, "BaudrateCAN", 1002},
        {v2, "CanFdAbitSamplingRate", 1003}, {v2, "PositionWithSpeed", 1022},
        {v2, "Speed", 1034},             {v2, "PositionWithDurationSingle", 1052},
        {v2, "PwmSingle", 1062},         {v2, "Led", 1064},
        {v2, "TurboInterval", 1066},     {v2, "ManualCalibration", 1069},
        {v2, "PositionByPercent", 1070}, {v2, "TouchEnabledThumb", 4000},
        {v2, "SetPinkyCalibration", 4014}, {v2, "GetMultiFingerTouchStatus", 4225},
        {v2, "GetSingleFinger3DForce", 4250}, {v2, "GetTouchRawDataPinky", 4348},
        {v2, "GetModulusSensorDataType", 6000}, {v2, "GetModulusTouchDataPalm", 6055},
        {v2, "GetModulusFirmwarePalm", 6160}, {v2, "GetModulusSerialPalm", 6290},
        {v2, "SetModulusCalibrationPalm", 6315},
        {v3, "TargetPosBase", 40047},    {v3, "MitKdBase", 40116},
        {v3, "FingertipCtrlRzBase", 40164}, {v3, "OtaMode", 40174},
        {v3, "ClearMotorError", 40207},  {v3, "MotorErrorBase", 30092},
        {v3, "FingertipErrorBase", 30150}, {v3, "SerialNumber", 30166},
        {v3, "HandType", 30179},         {v3, "V3TouchDataType", 20023},
        {v3, "V3TouchThumbPadArray", 20290},
        {v3n, "HandType", 101},          {v3n, "BuzzerSwitch", 105},
        {v3n, "Rs485Baudrate", 109},     {v3n, "CanFdBaudrate", 110},
        {v3n, "MaxContinuousCurrent", 116}, {v3n, "TeachingMode", 118},
        {v3n, "JointMaxSpeedBase", 321}, {v3n, "MultiJointParamBase", 1011},
        {v3n, "MitTorqueFf", 1055},      {v3n, "MultiMitBase", 1100},
        {v3n, "MitBatchTorqueBase", 1384}, {v3n, "ThumbMitParamBase", 1550},
        {v3n, "MotorTemperatureBase", 2150}, {v3n, "MotorOnlineBase", 3020},
        {v3n, "Motor0Sn", 3060},         {v3n, "MotorFwVersionBase", 3300},
        {v3n, "TouchEnableBase", 20000}, {v3n, "TouchPinkyPadArray", 20700},
        {f3d, "TouchSwitchPinky", 7004}, {f3d, "CalibrationIndex", 7006},
        {f3d, "SummaryPinkyFz", 7107},   {f3d, "ArrayMiddleBase", 7300},
        {ap, "TouchSwitchAll", 8000},    {ap, "ZeroThumb", 8011},
        {ap, "DeviceSleep", 8016},       {ap, "WarmupStatus", 8021},
        {ap, "TouchDataBase", 8100},
    };
    for (const auto& s : spots) {
        SCOPED_TRACE(fmt::format("{}.{}", s.desc->class_name, s.member));
        // Without this flag a name that matches no member would not reach the number check, and
        // the row would pass in silence.
        bool found = false;
        for (const auto& m : s.desc->members)
            if (m.name == s.member) {
                found = true;
                EXPECT_EQ(m.value, s.number);
            }
        EXPECT_TRUE(found);
    }
}

// Span and start together give the last register. PositionWithSpeed starts at 1022 and takes 12,
// so it ends at 1033, just before Speed at 1034; GetModulusTouchDataPalm covers 6055 to 6100.
TEST(RegisterMapTest, BlockSpansAndKinds) {
    EXPECT_EQ(register_count(RegisterAddressV1::GetTouchFwVersion), 50);
    EXPECT_EQ(register_kind(RegisterAddressV1::GetTouchFwVersion), RegisterKind::Input);
    EXPECT_EQ(register_count(RegisterAddressV1::GetIndexSelfProximity2), 2);
    EXPECT_EQ(register_kind(RegisterAddressV1::Position), RegisterKind::Holding);
    EXPECT_EQ(register_count(RegisterAddressV2::PositionWithSpeed), 12);
    EXPECT_EQ(register_count(RegisterAddressV2::TurboInterval), 2);
    EXPECT_EQ(register_count(RegisterAddressV2::GetModulusTouchDataPalm), 46);
    // Some registers have no kind recorded, so a caller must be ready for Unspecified beside Input
    // and Holding.
    EXPECT_EQ(register_kind(RegisterAddressV2::GetModulusSerialThumb), RegisterKind::Unspecified);
    EXPECT_EQ(register_kind(RegisterAddressV2::ManualCalibration), RegisterKind::Unspecified);
    EXPECT_EQ(register_count(RegisterAddressV3::CtrlModeBase), 23);
    EXPECT_EQ(register_count(RegisterAddressV3::FingertipPosXBase), 5);
    EXPECT_EQ(register_count(RegisterAddressV3New::MultiMitBase), 105);
    EXPECT_EQ(register_count(RegisterAddressV3New::FingerParamBase), 4);
    EXPECT_EQ(register_count(RegisterAddressV3New::MotorOnlineBase), 2);
    EXPECT_EQ(register_count(RegisterAddressForce3D::ArrayIndexBase), 62);
    EXPECT_EQ(register_count(RegisterAddressArrayPressure::TouchDataBase), 25);

    // Per-motor and per-joint blocks, and their ends.
    EXPECT_EQ(block_register(RegisterAddressV3::TargetPosBase, 5), 40052);
    // Offset 22 is the last of the 23 registers of this block: 40047 + 22 = 40069. Offset 23 gives
    // no register instead of running on into the addresses behind it.
    EXPECT_EQ(block_register(RegisterAddressV3::TargetPosBase, 22), 40069);
    EXPECT_EQ(block_register(RegisterAddressV3::TargetPosBase, 23), std::nullopt);
    // The same rule for a block of 21: 290 - 20 puts the start at 270, and 21 is the first offset
    // outside.
    EXPECT_EQ(block_register(RegisterAddressV3New::JointMaxPositionBase, 20), 290);
    EXPECT_EQ(block_register(RegisterAddressV3New::JointMaxPositionBase, 21), std::nullopt);
    // The block starts at 951 - 5 = 946, and its sixth register lies right before
    // GetFingerMaxPosition at 952.
    EXPECT_EQ(block_register(RegisterAddressV2::GetFingerMinPosition, 5), 951);
    // The status blocks of the Legacy map lie back to back: 115 registers from 30000.
    EXPECT_EQ(to_value(RegisterAddressV3::MotorErrorBase) +
                  register_count(RegisterAddressV3::MotorErrorBase),
              30115);
    // Motor serial number 20 of the New map ends at 3269, below the firmware versions.
    EXPECT_EQ(to_value(RegisterAddressV3New::Motor20Sn) +
                  register_count(RegisterAddressV3New::Motor20Sn) - 1,
              3269);

    // Rows of tables.
    EXPECT_EQ(row_register(RegisterAddressV1::ActionData, 1), 1120);
    EXPECT_EQ(row_register(RegisterAddressV2::ActionData, 2), 1154);
    // Rows count from 0 and are six registers apart here: 4250 + 4 * 6 = 4274.
    EXPECT_EQ(row_register(RegisterAddressV2::GetSingleFinger3DForce, 4), 4274);
}

TEST(RegisterMapTest, TouchBlocksOfGenerationThreeAgreeInBothMaps) {
    const auto& legacy = enum_descriptor<RegisterAddressV3>().members;
    const auto& fresh = enum_descriptor<RegisterAddressV3New>().members;
    // The sixteen touch members close both maps, in the same order, with the same numbers.
    ASSERT_GE(legacy.size(), 16u);
    // The index counts back from the end, since the maps differ in length: with 58 and 97 members,
    // i = 0 compares positions 42 and 81. The check above keeps legacy.size() - 16 from wrapping
    // below zero.
    for (std::size_t i = 0; i < 16; ++i) {
        const auto& l = legacy[legacy.size() - 16 + i];
        const auto& n = fresh[fresh.size() - 16 + i];
        EXPECT_EQ(l.value, n.value) << l.name;
        // Names differ only by a prefix: TouchPinkyPadArray in one map is V3TouchPinkyPadArray in
        // the other.
        EXPECT_EQ(std::string("V3") + std::string(n.name), l.name);
    }
    // Indexed by module number, the palm first with 36 registers. The eleven entries match the
    // loop bound below, and module 11 is the first to give no array.
    const std::uint16_t lengths[] = {36, 22, 51, 21, 49, 21, 49, 21, 49, 21, 49};
    for (std::size_t m = 0; m < 11; ++m) {
        auto a = v3_touch_module_array(m);
        // Ends the test before an empty result would be dereferenced.
        ASSERT_TRUE(a);
        EXPECT_EQ(register_count(*a), lengths[m]) << m;
    }
    EXPECT_EQ(v3_touch_module_array(0), RegisterAddressV3::V3TouchPalmArray);
    EXPECT_EQ(v3_touch_module_array(11), std::nullopt);
    // Finger arrays are 100 registers apart, so the four start at 7200, 7300, 7400 and 7500; 7300
    // is also the number in the ArrayMiddleBase row above.
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(to_value(*force3d_finger_array(i)), 7200 + 100 * i);
    EXPECT_EQ(force3d_finger_array(4), std::nullopt);
}

// The three stall current tables lie six registers apart, and the two PWM tables checked are 12
// apart, two such steps. Small has the lowest address in both.
TEST(RegisterMapTest, ForceLevelFactoryTables) {
    EXPECT_EQ(to_value(stall_current_register(ForceLevel::Small)), 960);
    EXPECT_EQ(to_value(stall_current_register(ForceLevel::Normal)), 966);
    EXPECT_EQ(to_value(stall_current_register(ForceLevel::Full)), 972);
    EXPECT_EQ(to_value(pwm_register(ForceLevel::Small)), 942);
    EXPECT_EQ(to_value(pwm_register(ForceLevel::Full)), 954);
}

}  // namespace
}  // namespace qv
