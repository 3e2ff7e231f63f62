/*
 * Table and value checks on three scanner functions: one turns a protocol word into an optional
 * filter, one reads a channel from a port name, and one refuses slave IDs that classic CAN cannot
 * carry.
 */
#include <gtest/gtest.h>

#include "halvex/device_scanner.hpp"

namespace qv::halvex {
namespace {

// Case is ignored but nothing is trimmed, so a trailing space or newline gives an empty filter,
// just as an unknown word and "auto" do.
TEST(ProtocolFilterTest, WordsAreMatchedWholeAfterLowerCasing) {
    using P = HalvexProtocolType;
    struct Case {
        const char* word;
        std::optional<P> filter;
    };
    const Case cases[] = {
        {"canfd", P::CanFd},    {"CAN_FD", P::CanFd},   {"Can", P::Can},           {"can20", P::Can},
        {"CAN2.0", P::Can},     {"ModBus", P::Modbus},  {"RS485", P::Modbus},      {"PROTOBUF", P::Protobuf},
        {"CAN 2.0", {}},        {"", {}},               {"can ", {}},              {"ethercat", {}},
        {"auto", {}},           {"canfd\n", {}},        {"\xc4\xb0", {}},  // U+0130, lower-cases to two characters
    };
    for (const auto& c : cases) EXPECT_EQ(protocol_filter(c.word), c.filter) << c.word;
}

// A suffix that is not wholly a number from 0 to 255, with an optional plus, falls back to channel
// 0. So 300 gives 0, not the 44 that cutting it to eight bits would leave.
TEST(NermontPortTest, ChannelComesFromADecimalAfterThePrefix) {
    struct Case {
        const char* name;
        bool nermont;
        std::uint8_t channel;
    };
    const Case cases[] = {
        {"nermont", true, 0},      {"nermont:", true, 0},    {"nermont:0", true, 0},   {"nermont:1", true, 1},
        {"nermont:+7", true, 7},   {"nermont:255", true, 255}, {"nermont:256", true, 0}, {"nermont:300", true, 0},
        {"nermont:abc", true, 0},  {"nermont:-1", true, 0},  {"nermont:+", true, 0},   {"nermont:1x", true, 0},
        {"nermont: 1", true, 0},   {"/dev/ttyACM0", false, 0}, {"nermontx", false, 0}, {"Nermont:1", false, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_nermont_port(c.name), c.nermont) << c.name;
        if (c.nermont) {
            EXPECT_EQ(nermont_channel(c.name), c.channel) << c.name;
        }
    }
}

TEST(CanScanTest, ClassicCanCandidatesStopAtFifteen) {
    const std::vector<std::uint8_t> fine{0, 1, 2, 15};
    EXPECT_TRUE(check_can_candidates(fine));
    EXPECT_TRUE(check_can_candidates({}));
    // Two IDs are too high, and the message names 16, the first of them.
    const std::vector<std::uint8_t> above{1, 16, 200};
    const auto refused = check_can_candidates(above);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Invalid candidate ID 16: classic CAN carries slave IDs 0 to 15 only");
}

}  // namespace
}  // namespace qv::halvex
