/*
 * Checks the conversions between 16-bit registers and motor or fingertip values against known
 * numbers. The decode tests feed single words through both register maps, then a whole legacy
 * block that must split into five lists of 23. The fingertip tests encode five poses into 30 words
 * and decode a separate word array, so a mistake made the same way in both directions can't cancel
 * out. Wrong lengths must come back as errors with a fixed text.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <numeric>
#include <vector>

#include "halvex/api/v3_motor.hpp"
#include "halvex/api/v3_motor_status.hpp"

namespace qv::halvex::api {
namespace {

using Q = V3MotorQuantity;
constexpr auto kLegacy = V3ProtocolVersion::Legacy;
constexpr auto kNew = V3ProtocolVersion::New;

struct DecodeCase {
    V3ProtocolVersion map;
    V3MotorQuantity quantity;
    std::uint16_t word;
    float value;
};

// The legacy map spreads 0 to 65535 over a symmetric range, so zero falls between 32767 and 32768
// and no word decodes to it. The new map reads the word as a signed number: 0xFFFF is -1, which
// gives -0.01 for a position in hundredths and -1.0 for an unscaled current.
TEST(V3MotorStateDecodeTest, ReadBackAnchorsOfBothMaps) {
    const DecodeCase cases[] = {
        {kLegacy, Q::Position, 0, -434.7168273925781f},
        {kLegacy, Q::Position, 32767, -0.00665283203125f},
        {kLegacy, Q::Position, 32768, 0.006622314453125f},
        {kLegacy, Q::Position, 39551, 89.99472045898438f},
        {kLegacy, Q::Position, 65535, 434.7168273925781f},
        {kLegacy, Q::Velocity, 32767, -0.5f},
        {kLegacy, Q::Velocity, 0, -32767.0f},
        {kLegacy, Q::Velocity, 65535, 32767.0f},
        {kLegacy, Q::Current, 32768, 0.015625f},
        {kLegacy, Q::Current, 32767, -0.015625f},
        {kNew, Q::Position, 9000, 90.0f},
        {kNew, Q::Velocity, 9000, 90.0f},
        {kNew, Q::Position, 0xFFFF, -0.01f},
        {kNew, Q::Velocity, 0x8000, -327.68f},
        {kNew, Q::Current, 0xFFFF, -1.0f},
        {kNew, Q::Current, 0x7FFF, 32767.0f},
    };
    for (const auto& c : cases) {
        const std::uint16_t words[] = {c.word};
        const auto got = decode_motor_values(c.map, c.quantity, words);
        ASSERT_EQ(got.size(), 1u);
        // The comparison is exact, so it also pins float rounding: the legacy positions on either
        // side of zero differ slightly in size.
        EXPECT_EQ(got[0], c.value) << static_cast<int>(c.map) << " " << static_cast<int>(c.quantity) << " "
                                   << c.word;
    }
}

TEST(V3MotorStateDecodeTest, LegacyBlockSplitsIntoFiveQuantitiesInOrder) {
    std::vector<std::uint16_t> words(kV3LegacyStatusWords);
    // Filling each word with its own index makes untouched entries show where they came from:
    // statuses[22] must be 22 and errors[0] must be 92, the first word of the fifth group.
    std::iota(words.begin(), words.end(), std::uint16_t{0});
    words[0] = 0x0105;          // status of motor 0
    words[23 + 22] = 32767;     // velocity of motor 22
    words[46 + 1] = 39551;      // position of motor 1
    words[69] = 32768;          // current of motor 0
    words[92 + 22] = 0xFFFF;    // error of motor 22
    const auto d = decode_legacy_motor_status(words);
    ASSERT_TRUE(d) << d.error().message();
    for (const auto* list : {&d->velocities, &d->positions, &d->currents}) EXPECT_EQ(list->size(), 23u);
    ASSERT_EQ(d->statuses.size(), 23u);
    ASSERT_EQ(d->errors.size(), 23u);
    EXPECT_EQ(d->statuses[0], 0x0105);
    EXPECT_EQ(d->statuses[22], 22);
    EXPECT_EQ(d->velocities[22], -0.5f);
    EXPECT_EQ(d->positions[1], 89.99472045898438f);
    EXPECT_EQ(d->currents[0], 0.015625f);
    EXPECT_EQ(d->errors[0], 92);
    EXPECT_EQ(d->errors[22], 0xFFFF);
}

TEST(V3MotorStateDecodeTest, LegacyBlockOfAnyOtherLengthFails) {
    // The lengths are an empty block and one word too few or too many around 5 * 23 = 115.
    for (std::size_t n : {std::size_t{0}, std::size_t{114}, std::size_t{116}}) {
        const std::vector<std::uint16_t> words(n, 1);
        const auto d = decode_legacy_motor_status(words);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().message(), "Expected 115 registers, got " + std::to_string(n));
    }
}

TEST(V3FingertipTest, PoseBlockIsCoordinateMajor) {
    std::array<FingertipPose, kFingertips> poses{};
    const float xs[] = {0.0f, 50.0f, -50.0f, 100.0f, 150.0f};
    for (std::size_t f = 0; f < kFingertips; ++f) poses[f] = {xs[f], -100.0f, 12.5f, 0.0f, 0.0f, -250.0f};
    // One y value differs from the rest, so a layout that mixed up fingers and coordinates would
    // put it at the wrong index.
    poses[2].y = 99.0f;
    const auto words = encode_fingertip_poses(poses);
    // The range -100 to 100 maps to 0 to 65535 and the fraction is cut off: -50 gives 16383.75,
    // stored as 16383. The input 150 is clamped to 100 and so shares the word 65535.
    const std::uint16_t x_words[] = {32767, 49151, 16383, 65535, 65535};
    for (std::size_t f = 0; f < kFingertips; ++f) {
        EXPECT_EQ(words[f], x_words[f]) << f;
        EXPECT_EQ(words[10 + f], 36863) << f;  // z = 12.5
        EXPECT_EQ(words[25 + f], 0) << f;      // rz clamped to -100
    }
    EXPECT_EQ(words[5 + 2], quantize_f32_value(FINGERTIP_POSE_RANGE, 99.0f));  // y of finger 2
    EXPECT_EQ(words[5 + 1], 0);

    std::array<std::uint16_t, 30> back{};
    back[7] = 65535;   // y of finger 2
    back[0] = 32767;   // x of finger 0
    back[29] = 32768;  // rz of finger 4
    const auto decoded = decode_fingertip_poses(back);
    EXPECT_EQ(decoded[2].y, 100.0f);
    // A pose of 0 encodes to 32767, which decodes to slightly below zero, so a round trip isn't
    // exact.
    EXPECT_EQ(decoded[0].x, -0.00152587890625f);
    EXPECT_EQ(decoded[4].rz, 0.00152587890625f);
    EXPECT_EQ(decoded[1].x, -100.0f);
}

TEST(V3FingertipTest, OnlyFivePosesMakeASet) {
    EXPECT_TRUE(check_fingertip_pose_count(5));
    for (std::size_t n : {0, 4, 6}) {
        const auto s = check_fingertip_pose_count(n);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), "poses must have exactly 5 elements");
    }
}

}  // namespace
}  // namespace qv::halvex::api
