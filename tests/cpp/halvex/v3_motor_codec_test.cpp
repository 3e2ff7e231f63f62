/*
 * Fixes the conversions between floats and 16-bit register words for the V3 motors. The legacy
 * form spreads a range over the words 0 to 65535, while the new form sends hundredths or whole
 * units as integers. The encoders cut off fractions, hold values beyond the range at its ends and
 * turn NaN into 0. The last tests cover the joint limits and the argument checks, which have to
 * run before the conversions because a NaN is not reported by them. The functions are called
 * directly and the tests share no state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "halvex/api/v3_motor_codec.hpp"

namespace qv::halvex::api {
namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// The bound of the position range, as the nearest float gives it.
constexpr float kPosMax = 434.71683f;

// The range is held by reference, so it must outlive the table. The name is only there to label a
// failure.
struct QuantCase {
    const char* range_name;
    const QuantRange& range;
    float value;
    std::uint16_t word;
};

// The word is (value - min) / (max - min) * 65535 with the fraction cut off. For gain, with a
// range of 0 to 10, 1.0 gives 6553.5 and so 6553. On a range symmetric about zero, 0.0 falls at
// 32767.5 and becomes 32767.
TEST(V3QuantizeTest, LegacyOffsetBinaryAnchorsAndEdges) {
    const QuantCase cases[] = {
        {"position", V3_POSITION_RANGE, 0.0f, 32767},  // 32767.5 truncated, not rounded
        {"position", V3_POSITION_RANGE, kPosMax, 65535},
        {"position", V3_POSITION_RANGE, -kPosMax, 0},
        {"position", V3_POSITION_RANGE, 1000.0f, 65535},
        {"position", V3_POSITION_RANGE, -1000.0f, 0},
        {"position", V3_POSITION_RANGE, 90.0f, 39551},
        {"position", V3_POSITION_RANGE, 0.01f, 32768},
        {"position", V3_POSITION_RANGE, 15.0f, 33898},
        {"position", V3_POSITION_RANGE, 45.0f, 36159},
        {"velocity", V3_VELOCITY_RANGE, 0.0f, 32767},
        {"velocity", V3_VELOCITY_RANGE, 1.0f, 32768},
        {"velocity", V3_VELOCITY_RANGE, 100.0f, 32867},
        {"velocity", V3_VELOCITY_RANGE, 32767.0f, 65535},
        {"velocity", V3_VELOCITY_RANGE, -32767.0f, 0},
        {"velocity", V3_VELOCITY_RANGE, kInf, 65535},
        {"velocity", V3_VELOCITY_RANGE, -kInf, 0},
        {"current", V3_CURRENT_RANGE, 1.0f, 32799},
        {"current", V3_CURRENT_RANGE, -1.0f, 32735},
        {"current", V3_CURRENT_RANGE, -1.5f, 32719},
        {"gain", V3_GAIN_RANGE, 1.0f, 6553},
        {"gain", V3_GAIN_RANGE, 5.0f, 32767},
        {"gain", V3_GAIN_RANGE, 10.0f, 65535},
        {"gain", V3_GAIN_RANGE, 11.0f, 65535},
        {"gain", V3_GAIN_RANGE, 12.0f, 65535},
        {"gain", V3_GAIN_RANGE, -1.0f, 0},
        {"pose", FINGERTIP_POSE_RANGE, 0.0f, 32767},
        {"pose", FINGERTIP_POSE_RANGE, 100.0f, 65535},
        {"pose", FINGERTIP_POSE_RANGE, -250.0f, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quantize_f32_value(c.range, c.value), c.word) << c.range_name << " " << c.value;
    }
    for (const QuantRange* r : {&V3_POSITION_RANGE, &V3_VELOCITY_RANGE, &V3_CURRENT_RANGE, &V3_GAIN_RANGE,
                                &FINGERTIP_POSE_RANGE}) {
        // On a symmetric range word 0 is the lowest value and not zero: for velocity it decodes to
        // -32767. A NaN that reached this point would thus be sent as a full negative value.
        EXPECT_EQ(quantize_f32_value(*r, kNan), 0);
    }
}

TEST(V3QuantizeTest, PositionBoundIsTheNearestFloat) {
    // Compared as a double, so that the exact value of the float is checked and not a rounded
    // print of it.
    EXPECT_EQ(static_cast<double>(V3_POSITION_RANGE.max), 434.7168273925781);
    EXPECT_EQ(V3_POSITION_RANGE.min, -V3_POSITION_RANGE.max);
    EXPECT_EQ(V3_POSITION_RANGE.bits, 16u);
}

TEST(V3QuantizeTest, ListFormKeepsOrder) {
    // The NaN and the value beyond the range keep their places, so the output has as many words as
    // the input.
    const std::vector<float> in{0.0f, 1.0f, kNan, 1e9f};
    EXPECT_EQ(quantize_f32_values(in, V3_VELOCITY_RANGE), (std::vector<std::uint16_t>{32767, 32768, 0, 65535}));
    EXPECT_TRUE(quantize_f32_values({}, V3_GAIN_RANGE).empty());
}

struct DequantCase {
    const QuantRange& range;
    std::uint16_t word;
    float value;
};

// No word stands for zero on a symmetric range. A velocity of 0.0 is encoded as 32767 and comes
// back as -0.5, and the next word gives 0.5.
TEST(V3DequantizeTest, DoesNotRoundTripAtZero) {
    const DequantCase cases[] = {
        {V3_VELOCITY_RANGE, 0, -32767.0f},
        {V3_VELOCITY_RANGE, 32767, -0.5f},
        {V3_VELOCITY_RANGE, 32768, 0.5f},
        {V3_VELOCITY_RANGE, 65535, 32767.0f},
        {V3_CURRENT_RANGE, 32767, -0.015625f},
        {V3_GAIN_RANGE, 0, 0.0f},
        {V3_GAIN_RANGE, 65535, 10.0f},
    };
    // An exact comparison. Full precision would give about -0.49999 for velocity word 32767, and
    // rounding to single precision makes it -0.5.
    for (const auto& c : cases) EXPECT_EQ(dequantize_u16_value(c.range, c.word), c.value) << c.word;
    const std::vector<std::uint16_t> words{0, 32767, 65535};
    EXPECT_EQ(dequantize_u16_values(words, V3_VELOCITY_RANGE), (std::vector<float>{-32767.0f, -0.5f, 32767.0f}));
}

// Used for hundredths as well as whole units, since both give a signed 16-bit word.
struct CentiCase {
    float value;
    std::int16_t word;
};

TEST(V3NewEncodingTest, SignedHundredths) {
    // The value times 100, cut toward zero: 12.345 gives 1234 and -0.019 gives -1. 400.0 would be
    // 40000, which does not fit, so it stops at 32767.
    const CentiCase cases[] = {
        {12.345f, 1234}, {-0.019f, -1}, {400.0f, 32767}, {-400.0f, -32768}, {0.1f, 10},
        {-1.234f, -123}, {-10.0f, -1000}, {3.0f, 300}, {-14.0f, -1400}, {103.0f, 10300},
        {kNan, 0},       {kInf, 32767}, {-kInf, -32768}, {3.0e38f, 32767}, {-3.0e38f, -32768},
    };
    for (const auto& c : cases) EXPECT_EQ(f32_to_centi_i16(c.value), c.word) << c.value;
    const std::vector<float> in{12.345f, -0.019f};
    EXPECT_EQ(f32_to_centi_i16_values(in), (std::vector<std::int16_t>{1234, -1}));
}

TEST(V3NewEncodingTest, UnsignedHundredthsFormTheProductInSinglePrecision) {
    struct Case {
        float value;
        std::uint16_t word;
    };
    // Negative values become 0. 655.36 would be 65536 and stops at 65535, while 655.35 as a float
    // gives a product just below 65535 and is cut to 65534.
    const Case cases[] = {
        {-1.0f, 0},     {-3.0f, 0},      {700.0f, 65535}, {655.36f, 65535}, {655.35f, 65534}, {0.123f, 12}, {2.5f, 250},
        {0.1f, 10},     {20.0f, 2000},   {kNan, 0},       {kInf, 65535},    {-kInf, 0},   {1e30f, 65535},
        {0.57f, 57},  // 0.57 * 100 in double precision would truncate to 56
    };
    for (const auto& c : cases) EXPECT_EQ(f32_to_centi_u16(c.value), c.word) << c.value;
    // The 7 shows that the new words are added behind the existing ones and do not replace them.
    std::vector<std::uint16_t> out{7};
    const std::vector<float> in{0.57f, -1.0f};
    extend_centi_u16_values(out, in);
    EXPECT_EQ(out, (std::vector<std::uint16_t>{7, 57, 0}));
}

TEST(V3NewEncodingTest, WholeUnits) {
    // Cut toward zero and not rounded down, so -2.9 gives -2 and -0.9 gives 0.
    const CentiCase cases[] = {
        {2.9f, 2},      {-2.9f, -2},       {-0.9f, 0},     {12.9f, 12},     {-12.9f, -12}, {150.6f, 150},
        {1.0e6f, 32767}, {40000.0f, 32767}, {-1.0e6f, -32768}, {kNan, 0},   {kInf, 32767}, {-kInf, -32768},
    };
    for (const auto& c : cases) EXPECT_EQ(f32_to_i16(c.value), c.word) << c.value;
    const std::vector<float> in{2.9f, -2.9f};
    EXPECT_EQ(f32_to_i16_values(in), (std::vector<std::int16_t>{2, -2}));
}

TEST(V3NewEncodingTest, DecodingOfSignedWords) {
    // The same word 0xFFFF is -1 as a signed number, which means -0.01 in hundredths and -1.0 in
    // whole units.
    EXPECT_EQ(centi_i16_to_f32(word_i16(0xFFFF)), -0.01f);
    EXPECT_EQ(i16_to_f32(word_i16(0xFFFF)), -1.0f);
    // A negative number is stored as 65536 minus its size: 65536 - 1400 = 64136, which is 0xFA88.
    EXPECT_EQ(i16_word(-1400), 0xFA88);
    EXPECT_EQ(i16_word(-123), 65413);
    const std::vector<std::int16_t> words{1234, -32768};
    EXPECT_EQ(centi_i16_to_f32_values(words), (std::vector<float>{12.34f, -327.68f}));
    EXPECT_EQ(i16_to_f32_values(words), (std::vector<float>{1234.0f, -32768.0f}));
}

TEST(V3SaturationTest, FloatToIntegerEdges) {
    // 2^31 is one more than the largest 32-bit signed value, and a plain cast of it would be
    // undefined behaviour. The negative bound fits exactly.
    EXPECT_EQ(saturating_i32(2147483648.0f), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(saturating_i32(-2147483648.0f), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(saturating_i32(-4294967296.0f), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(saturating_i32(2147483520.0f), 2147483520);  // the largest float below 2^31
    EXPECT_EQ(saturating_i32(-0.99f), 0);
    EXPECT_EQ(saturating_u32(4294967296.0f), std::numeric_limits<std::uint32_t>::max());
    // The largest float below 2^32, where neighbouring floats are 256 apart. It must pass
    // unchanged.
    EXPECT_EQ(saturating_u32(4294967040.0f), 4294967040u);
    EXPECT_EQ(saturating_u32(-0.5f), 0u);
    EXPECT_EQ(saturating_u32(kNan), 0u);
    EXPECT_EQ(saturate_i16(32768), 32767);
    EXPECT_EQ(saturate_i16(-32769), -32768);
    EXPECT_EQ(saturate_i16(-32768), -32768);
}

TEST(V3JointLimitsTest, TableAndClamp) {
    EXPECT_EQ(V3_JOINT_POSITION_LIMITS[0].min, -14.0f);  // unlike rows 4, 8 and 12
    for (std::size_t row : {4u, 8u, 12u}) EXPECT_EQ(V3_JOINT_POSITION_LIMITS[row].min, -15.0f) << row;
    // One value for each legacy motor, all 0.0 at first, which lies inside the limits of row 5
    // checked below.
    std::vector<float> in(kV3LegacyMotors, 0.0f);
    in[19] = -5.0f;
    in[18] = 120.0f;
    in[0] = -20.0f;
    in[1] = 90.0f;
    in[22] = kNan;
    const auto out = clamp_joint_values(std::span<const float, kV3LegacyMotors>(in.data(), kV3LegacyMotors));
    EXPECT_EQ(out[19], 0.0f);
    EXPECT_EQ(out[18], 103.0f);
    EXPECT_EQ(out[0], -14.0f);
    EXPECT_EQ(out[1], 90.0f);
    EXPECT_TRUE(std::isnan(out[22]));  // the clamp lets NaN through; callers refuse it first
    EXPECT_EQ(out[5], 0.0f);
    // Row 0 is not symmetric: it ends at 15 above and at -14 below.
    EXPECT_EQ(clamp_joint_value(0, 200.0f), 15.0f);
    EXPECT_EQ(clamp_joint_value(21, -70.0f), -60.0f);
}

TEST(V3ChecksTest, Texts) {
    EXPECT_EQ(require_finite("kp", kNan).error().message(), "kp must be a finite number, got nan");
    EXPECT_EQ(require_finite("kd", -kInf).error().message(), "kd must be a finite number, got -inf");
    // Very large but still finite, so it passes. This check does not look at ranges.
    EXPECT_TRUE(require_finite("kd", 3.0e38f));
    const std::vector<float> list{1.0f, 2.0f, kInf};
    // The message names the position of the bad element, counted from 0. The first two elements
    // alone pass.
    EXPECT_EQ(require_finite("positions", list).error().message(), "positions[2] must be a finite number, got inf");
    EXPECT_TRUE(require_finite("positions", std::span(list).first(2)));
    // The highest id depends on the protocol version: 20 for New and 22 for Legacy, and that id
    // itself is still accepted.
    EXPECT_EQ(require_index("joint_id", 21, last_motor_id(V3ProtocolVersion::New)).error().message(),
              "joint_id must be 0..20");
    EXPECT_TRUE(require_index("motor_id", 22, last_motor_id(V3ProtocolVersion::Legacy)));
    EXPECT_EQ(require_index("motor_id", 23, last_motor_id(V3ProtocolVersion::Legacy)).error().message(),
              "motor_id must be 0..22");
    // The actual length comes before the required one, and the message gives only the required
    // one.
    EXPECT_EQ(require_length("modes", 22, 23).error().message(), "modes must have 23 elements");
    EXPECT_TRUE(require_length("modes", 23, 23));
}

}  // namespace
}  // namespace qv::halvex::api
