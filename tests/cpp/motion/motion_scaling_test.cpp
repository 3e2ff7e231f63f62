/*
 * Checks the plain number conversions behind motion commands, then the two decisions taken from a
 * device context: whether a hand works in tenths and which road a command uses. The conversion
 * tests call functions on literal values, so a failure there points at arithmetic alone. The
 * decision tests build a MotionRig per row, because the answer depends on the link and on the
 * hardware type and unit mode cached for the slave.
 */
#include <gtest/gtest.h>

#include "halvex/api/motion.hpp"
#include "motion/motion_rig.hpp"

namespace qv::halvex::api::motion {
namespace {

using qv::testing::Link;
using qv::testing::MotionRig;
using HW = HalvexHardwareType;

// The clamp to 1000 has to come before the division: 65535 becomes 1000 and then 100, while
// dividing first would leave 6553. Division truncates toward zero, so 999 gives 99 and -15 gives
// -1.
TEST(MotionScalingTest, WriteConversionClampsThenDivides) {
    struct Case {
        int in;
        bool divide;
        int position, signed_value;
    };
    const Case cases[] = {
        {1005, true, 100, 100},  {9, true, 0, 0},         {999, true, 99, 99},    {1000, false, 1000, 1000},
        {65535, true, 100, 0},   {65535, false, 1000, -1}, {-15, true, 0, -1},     {-5, true, 0, 0},
        {-1000, true, 0, -100},  {-1001, false, 0, -1000}, {-32768, true, 0, -100}, {2000, false, 1000, 1000},
    };
    for (const auto& c : cases) {
        // Negative inputs have no position form: the cast to 16 unsigned bits would turn -15 into
        // 65521, so their position column is only a filler.
        if (c.in >= 0) {
            EXPECT_EQ(write_position(static_cast<std::uint16_t>(c.in), c.divide), c.position) << c.in;
        }
        EXPECT_EQ(write_signed(static_cast<std::int16_t>(c.in), c.divide), c.signed_value) << c.in;
    }
}

TEST(MotionScalingTest, ClassicCanBytesSaturateInsteadOfWrapping) {
    // A full close must never become 232 (0xE8), a full open never a slow close (+24).
    EXPECT_EQ(can_position_byte(1000), 0xFF);
    EXPECT_EQ(can_position_byte(255), 0xFF);
    EXPECT_EQ(can_position_byte(100), 100);
    EXPECT_EQ(can_signed_byte(1000), 0x7F);
    EXPECT_EQ(can_signed_byte(-1000), 0x80);
    EXPECT_EQ(can_signed_byte(-15), 0xF1);
    EXPECT_EQ(can_signed_byte(-1), 0xFF);
    EXPECT_EQ(can_signed_byte(127), 0x7F);
    EXPECT_EQ(can_signed_byte(-128), 0x80);
}

// These take no divide flag: the value is clamped and divided by ten unconditionally, and a signed
// result becomes a two's complement byte, as in -1000, -100, 0x9C.
TEST(MotionScalingTest, TenthsWhateverTheHand) {
    EXPECT_EQ(tenths_position(1000), 100);
    EXPECT_EQ(tenths_position(5000), 100);
    EXPECT_EQ(tenths_position(5), 0);
    EXPECT_EQ(tenths_signed(-1000), 0x9C);
    EXPECT_EQ(tenths_signed(-15), 0xFF);
    EXPECT_EQ(tenths_signed(-5), 0);
    EXPECT_EQ(tenths_signed(30000), 100);
}

TEST(MotionScalingTest, ReadConversionsWrapIn16Bits) {
    EXPECT_EQ(x10_u16(100), 1000);
    // 70000 does not fit in 16 bits, so 70000 - 65536 = 4464 remains. Reads wrap where writes
    // clamp.
    EXPECT_EQ(x10_u16(7000), 70000 % 65536);
    EXPECT_EQ(x10_i16(-10), -100);
    EXPECT_EQ(x10_i16(4000), static_cast<std::int16_t>(40000 - 65536));
    const std::uint16_t regs[] = {0, 50, 0xFFF6, 7000};
    // 0xFFF6 is -10 in 16 bits and its product wraps to 0xFF9C, which is -100, so the unsigned
    // result still has the right bits for a signed reader.
    EXPECT_EQ(unify_read_values(regs, true), (std::vector<std::uint16_t>{0, 500, 0xFF9C, 4464}));
    EXPECT_EQ(unify_read_values(regs, false), (std::vector<std::uint16_t>{0, 50, 0xFFF6, 7000}));
    EXPECT_EQ(unify_read_signed(regs, true), (std::vector<std::int16_t>{0, 500, -100, 4464}));
    EXPECT_EQ(unify_read_signed(regs, false), (std::vector<std::int16_t>{0, 50, -10, 7000}));
    const std::uint8_t bytes[] = {0, 100, 0xFF, 0x80};
    EXPECT_EQ(scale_u8_x10(bytes), (std::vector<std::uint16_t>{0, 1000, 2550, 1280}));
    EXPECT_EQ(scale_i8_x10(bytes), (std::vector<std::int16_t>{0, 1000, -10, -1280}));
    EXPECT_EQ(unify_read_bytes(bytes, false), (std::vector<std::int16_t>{0, 100, -1, -128}));
    EXPECT_EQ(widen_u8_values(bytes), (std::vector<std::uint16_t>{0, 100, 255, 128}));
    const std::uint16_t words[] = {0x0102, 0xFF00, 3};
    EXPECT_EQ(low_bytes(words), (std::vector<std::uint8_t>{2, 0, 3}));
    EXPECT_TRUE(skip_bytes(std::span(bytes).first(2), 2).empty());
    EXPECT_EQ(skip_bytes(bytes, 2).size(), 2u);
}

// Values fill the frame from its end: six start at byte 2 and three at byte 5, with zeros in
// front. An empty list is accepted, but a ninth value is refused rather than cut off.
TEST(MotionScalingTest, EveryFingerFramesAreRightAligned) {
    const std::uint8_t six[] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(*every_finger_frame(six), (CanData{0, 0, 1, 2, 3, 4, 5, 6}));
    const std::uint8_t eight[] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(*every_finger_frame(eight), (CanData{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(*every_finger_frame({}), CanData{});
    const std::uint8_t three[] = {7, 8, 9};
    EXPECT_EQ(*every_finger_frame(three), (CanData{0, 0, 0, 0, 0, 7, 8, 9}));
    const std::uint8_t nine[9] = {};
    EXPECT_EQ(every_finger_frame(nine).error().message(), "Too many values for one CAN frame: 9, at most 8");
}

// Value i of the first list lands at 2i and its partner at 2i + 1, the layout in which positions
// travel with durations or speeds.
TEST(MotionScalingTest, TheTwelveRegisterBlocksInterleave) {
    const std::uint16_t a[] = {1, 2, 3, 4, 5, 6};
    const std::uint16_t b[] = {10, 20, 30, 40, 50, 60};
    EXPECT_EQ(interleave_pairs(a, b), (std::array<std::uint16_t, 12>{1, 10, 2, 20, 3, 30, 4, 40, 5, 50, 6, 60}));
}

// The tenths rule: the road and the cached hardware type decide, the CAN FD flag never does.
TEST(MotionScalingTest, DeviceUsesTenths) {
    struct Case {
        Link link;
        HW h;
        bool tenths;
    };
    const Case cases[] = {
        {Link::Rtu, HW::Zelto1Protobuf, true},    {Link::Rtu, HW::Zelto1Touch, true},
        {Link::Rtu, HW::Zelto1Advanced, false},   {Link::Rtu, HW::Zelto2TouchArrayPressure, false},
        {Link::Rtu, HW::Zelto3Basic, false},      {Link::Callback, HW::Zelto1Basic, true},
        {Link::CanFd, HW::Zelto1Basic, false},    {Link::CanFd, HW::Zelto2Basic, false},
        {Link::Can, HW::Zelto1Basic, true},       {Link::Can, HW::Zelto1AdvancedTouch, true},
        {Link::Can, HW::Zelto2TouchForce3D, true}, {Link::Can, HW::Zelto3Basic, false},
        {Link::Can, HW::Zelto3Apex, false},
    };
    // Both unit modes run for each row because device_uses_tenths must ignore the mode, whereas
    // writes_divide needs tenths and Normalized together.
    for (const auto& c : cases) {
        for (auto mode : {FingerUnitMode::Normalized, FingerUnitMode::Physical}) {
            MotionRig rig(c.link, 3, c.h, mode);
            SCOPED_TRACE(fmt::format("{} {} {}", link_name(c.link), c.h, mode));
            EXPECT_EQ(*device_uses_tenths(rig.ctx, 3), c.tenths);
            EXPECT_EQ(*writes_divide(rig.ctx, 3), c.tenths && mode == FingerUnitMode::Normalized);
        }
    }
    // 248 is the first id past the table, so the lookup must return an error instead of reading
    // beyond the end.
    MotionRig rig(Link::Rtu, 3, HW::Zelto1Basic);
    EXPECT_EQ(device_uses_tenths(rig.ctx, 248).error().message(), "Slave id 248 is outside the per-slave table (0~247)");
}

TEST(MotionScalingTest, RoadChoice) {
    struct Case {
        Link link;
        RoadForms forms;
        const char* road;  // or the error
    };
    // A command with only a register form is refused on classic CAN with the same text as on no
    // link at all.
    const Case cases[] = {
        {Link::Rtu, kAllForms, "registers"},
        {Link::CanFd, kAllForms, "registers"},
        {Link::Can, kAllForms, "can"},
        {Link::Can, kRegistersOnly, kNeedsModbusOrCanFd},
        {Link::None, kAllForms, kNeedsModbusOrCanFd},
    };
    for (const auto& c : cases) {
        MotionRig rig(c.link, 1, HW::Zelto1Basic);
        auto road = pick_road(rig.ctx, c.forms);
        const std::string got = !road ? road.error().message()
                                : *road == Road::ClassicCan ? "can"
                                : *road == Road::Registers  ? "registers"
                                                            : "protobuf";
        EXPECT_EQ(got, c.road) << link_name(c.link);
    }
}

}  // namespace
}  // namespace qv::halvex::api::motion
