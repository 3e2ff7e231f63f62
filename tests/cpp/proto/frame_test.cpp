/*
 * Checks the frame layer from both sides: MsgBuilder::build wraps a payload, and
 * parse_protobuf_frame finds a frame in a buffer and takes it apart. A frame is the four magic
 * bytes, destination, source, a big-endian 16-bit payload length, the payload, padding to a
 * multiple of four, and a four-byte CRC. Golden frames fix that layout, and the remaining tests
 * cover garbage around a frame, the order of error checks, corruption and the payload limit.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/hex.hpp"
#include "proto/msg_builder.hpp"
#include "support/log_capture.hpp"

namespace qv::proto {
namespace {

using qv::testing::concat;
using qv::testing::hex;
using qv::testing::LogCapture;

// The payload and the frame are hexadecimal text. In the finished frame the destination byte comes
// before the source byte, the reverse of the argument order of build.
struct GoldenFrame {
    const char* payload;
    std::uint8_t source;
    std::uint8_t destination;
    const char* frame;
};

// The frames of the frame layout's own examples.
const GoldenFrame kGolden[] = {
    {"", 1, 2, "5A 75 4C 4D 02 01 00 00 18 DC 18 B4"},
    {"32 02 08 01", 1, 10, "5A 75 4C 4D 0A 01 00 04 32 02 08 01 30 C8 B5 B9"},
    {"22 00", 1, 2, "5A 75 4C 4D 02 01 00 02 22 00 00 00 92 6F DE 44"},
};

TEST(FrameTest, BuildsGoldenFramesAndParsesThemBack) {
    MsgBuilder builder;
    for (const auto& g : kGolden) {
        SCOPED_TRACE(g.frame);
        const auto payload = hex(g.payload);
        const auto frame = builder.build(payload, g.source, g.destination);
        EXPECT_EQ(frame, hex(g.frame));
        // Two payload bytes show the padding: 8 + 2 + 2 + 4 = 16.
        EXPECT_EQ(frame.size() % 4, 0u);

        auto parsed = parse_protobuf_frame(frame);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
        EXPECT_EQ(parsed->payload, payload);
        EXPECT_EQ(parsed->frame, frame);
        EXPECT_EQ(parsed->payload_len, payload.size());
        // The header word reads the two address bytes as little-endian, so the source lands in the
        // high byte: destination 10 and source 1 give 266.
        EXPECT_EQ(parsed->header_word, g.destination + 256 * g.source);
    }
}

TEST(FrameTest, BuilderLogsItsCreationAtDebug) {
    // Cleared before the builder exists, since the constructor writes the record and exactly one
    // is expected.
    LogCapture::get().clear();
    MsgBuilder builder;
    EXPECT_EQ(builder.header_version(), 0);
    EXPECT_EQ(builder.builder_type(), MsgType::Halvex);
    const auto records = LogCapture::get().records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Debug);
    EXPECT_EQ(records[0].target, "qv_halvex_sdk::proto::msg_builder");
    EXPECT_EQ(records[0].message,
              "BuilderType: Halvex, Project ID: 0xa, Header version: 0, header_prefix: [90, 117, 76, 77]");
}

TEST(FrameTest, FindsTheFrameBetweenGarbage) {
    const auto frame = hex(kGolden[1].frame);
    // The leading garbage holds three of the four magic bytes, so a partial match must not stop
    // the search. The trailing bytes start another, incomplete frame, which must not disturb the
    // first.
    const auto input = concat(concat(hex("00 5A 75 4C FF 13"), frame), hex("5A 75 4C 4D 01 02"));
    auto parsed = parse_protobuf_frame(input);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(parsed->payload, hex("32 02 08 01"));
    EXPECT_EQ(parsed->frame, frame);
}

TEST(FrameTest, ParseErrorsInTheirOrder) {
    struct Case {
        std::vector<std::uint8_t> input;
        std::string error;
    };
    // The checks run from cheap to costly: twelve bytes at least, then a magic, then eight bytes
    // from the magic on, then the whole frame. Lengths count from the magic: a payload of 5 needs
    // 8 + 5 + 3 + 4 = 20 bytes, and the 20-byte input with one leading byte has only 19.
    const std::vector<Case> cases = {
        {std::vector<std::uint8_t>(11, 0x5A), "Buffer too small: 11 bytes"},
        {{}, "Buffer too small: 0 bytes"},
        {std::vector<std::uint8_t>(12, 0x00), "Protobuf header not found"},
        // A magic in the last four bytes is not looked at.
        {hex("00 00 00 00 00 00 00 00 5A 75 4C 4D"), "Protobuf header not found"},
        {hex("00 00 00 00 00 00 00 5A 75 4C 4D 00"), "Buffer too small for header"},
        {hex("00 00 00 00 00 00 5A 75 4C 4D 00 00"), "Buffer too small for header"},
        {hex("00 00 00 00 00 5A 75 4C 4D 00 00 00"), "Buffer too small for header"},
        {hex("5A 75 4C 4D 02 01 00 04 00 00 00 00"), "Incomplete message: need 16 bytes, have 12"},
        {hex("FF 5A 75 4C 4D 02 01 00 05 00 00 00 00 00 00 00 00 00 00 00"),
         "Incomplete message: need 20 bytes, have 19"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_protobuf_frame(c.input);
        ASSERT_FALSE(parsed.has_value()) << c.error;
        EXPECT_EQ(parsed.error().message(), c.error);
    }
}

// A CRC-32 detects any single-bit error, so all 160 variants of the three frames must fail,
// including those where the flipped bit lies in the stored CRC itself.
TEST(FrameTest, AnySingleFlippedBitAfterTheHeaderFailsTheCrc) {
    for (const auto& g : kGolden) {
        const auto frame = hex(g.frame);
        // Payload, padding and CRC; the header bits would change the frame's shape instead.
        for (std::size_t byte = 8; byte < frame.size(); ++byte) {
            for (int bit = 0; bit < 8; ++bit) {
                auto bad = frame;
                bad[byte] ^= static_cast<std::uint8_t>(1 << bit);
                auto parsed = parse_protobuf_frame(bad);
                ASSERT_FALSE(parsed.has_value()) << "byte " << byte << " bit " << bit;
                EXPECT_EQ(parsed.error().message(), "CRC32 validation failed");
            }
        }
    }
}

TEST(FrameTest, PaddingIsCoveredButNotCheckedForZero) {
    MsgBuilder builder;
    auto frame = builder.build(hex("22 00"), 1, 2);
    frame[10] = 0x55;  // first padding byte
    // The error names the CRC, not the padding: the changed byte is noticed only because the
    // checksum covers it.
    EXPECT_EQ(parse_protobuf_frame(frame).error().message(), "CRC32 validation failed");
}

TEST(FrameTest, OversizedPayloadIsAProgrammingError) {
    MsgBuilder builder;
    // 65535 is the largest value the 16-bit length field can hold. One padding byte brings 8 +
    // 65535 to a multiple of four before the CRC.
    const std::vector<std::uint8_t> max(65535, 7);
    EXPECT_EQ(builder.build(max, 1, 2).size(), 12u + 65535u + 1u);
    const std::vector<std::uint8_t> too_long(65536, 7);
    EXPECT_THROW((void)builder.build(too_long, 1, 2), Panic);
}

}  // namespace
}  // namespace qv::proto
