/*
 * Checks the translation between CAN frames and the adapter's byte records in both directions,
 * without any USB. Length codes, bit timings and the mode record are compared with tables of
 * expected values. Host frames are encoded and compared byte by byte, then encoded frames are
 * altered or cut short and parsed back. The tests share no state, so each can be read and run
 * alone.
 */
#include <gtest/gtest.h>

#include <vector>

#include "can/nermont_codec.hpp"

namespace qv::can {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Lays out each value low byte first: 0x110 becomes 10 01 00 00.
Bytes u32s(std::initializer_list<std::uint32_t> values) {
    Bytes out;
    for (auto v : values)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return out;
}

TEST(NermontCodecTest, DlcCodesAndLengths) {
    struct Case {
        std::size_t len;
        std::uint8_t dlc;
        std::size_t back;
    };
    // Above 8 bytes the lengths go in steps, so the way back can give more than went in: 9 bytes
    // need code 9, which stands for 12. Most steps are tested at both ends.
    const Case cases[] = {{0, 0, 0},   {8, 8, 8},   {9, 9, 12},  {12, 9, 12},  {13, 10, 16}, {16, 10, 16},
                          {17, 11, 20}, {20, 11, 20}, {21, 12, 24}, {24, 12, 24}, {25, 13, 32}, {32, 13, 32},
                          {33, 14, 48}, {48, 14, 48}, {49, 15, 64}, {64, 15, 64}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        EXPECT_EQ(nermont_dlc_from_len(c.len), c.dlc);
        EXPECT_EQ(nermont_len_from_dlc(c.dlc), c.back);
    }
}

TEST(NermontCodecTest, BitTimingsByRate) {
    struct Case {
        bool data;
        std::uint32_t rate;
        NermontBitTiming timing;
        bool supported;
    };
    // The unsupported rates still get a usable timing, that of 1 Mbit/s for arbitration and that
    // of 5 Mbit/s for data, with `supported` false so that the caller can warn.
    const Case cases[] = {
        {false, 1'000'000, {0, 63, 16, 16, 1}, true}, {false, 500'000, {0, 63, 16, 16, 2}, true},
        {false, 250'000, {0, 63, 16, 16, 4}, true},   {false, 125'000, {0, 63, 16, 16, 1}, false},
        {true, 1'000'000, {0, 63, 16, 16, 1}, true},  {true, 2'000'000, {0, 15, 4, 4, 2}, true},
        {true, 5'000'000, {0, 12, 3, 3, 1}, true},    {true, 500'000, {0, 12, 3, 3, 1}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        const auto got = c.data ? nermont_data_timing(c.rate) : nermont_nominal_timing(c.rate);
        EXPECT_EQ(got.timing, c.timing);
        EXPECT_EQ(got.supported, c.supported);
    }
    // Five little-endian u32 in the order prop, phase 1, phase 2, SJW, prescaler.
    const auto b = nermont_data_timing(2'000'000).timing.bytes();
    EXPECT_EQ(Bytes(b.begin(), b.end()), u32s({0, 15, 4, 4, 2}));
}

TEST(NermontCodecTest, ModeRecordStartsTheChannelWithTimestamps) {
    const auto can = nermont_mode_record(false);
    const auto fd = nermont_mode_record(true);
    // The two modes differ in bit 8 of the second word, 0x100, which is set for CAN FD.
    EXPECT_EQ(Bytes(can.begin(), can.end()), u32s({1, 0x10}));
    EXPECT_EQ(Bytes(fd.begin(), fd.end()), u32s({1, 0x110}));
}

TEST(NermontCodecTest, HostFrameLayout) {
    const Bytes nine{1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The stray top three bits must not reach the wire: the identifier is cut to 29 bits, then bit
    // 31 is set for an extended frame, which gives 0x807E0105.
    const auto ext = encode_nermont_host_frame({0, 0x7E0105u | 0xE0000000u, true, 1, kNermontFdFlags, nine});
    Bytes want = u32s({0, 0x807E0105u});
    // Length code 9 stands for 12 bytes, though nine were given; the channel, the flags and a zero
    // byte follow it.
    want.insert(want.end(), {9, 1, 6, 0});
    want.insert(want.end(), nine.begin(), nine.end());
    // 12 header bytes, 64 data bytes and 4 timestamp bytes make 80, and unused data bytes are
    // zero.
    want.resize(80, 0);
    EXPECT_EQ(Bytes(ext.begin(), ext.end()), want);

    const Bytes two{0xAA, 0xBB};
    // A standard identifier is cut to 11 bits, so 0xFFF goes out as 0x7FF.
    const auto std_frame = encode_nermont_host_frame({0, 0xFFF, false, 0, 0, two});
    EXPECT_EQ(Bytes(std_frame.begin(), std_frame.begin() + 14),
              (Bytes{0, 0, 0, 0, 0xFF, 0x07, 0, 0, 2, 0, 0, 0, 0xAA, 0xBB}));
}

TEST(NermontCodecTest, ParsingFullAndShortFrames) {
    Bytes data(64);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    auto wire = encode_nermont_host_frame({kNermontRxEchoId, 0x123, false, 1, 6, data});
    // The timestamp follows the data area at 12 + 64 = 76, low byte first.
    wire[76] = 0x78, wire[77] = 0x56, wire[78] = 0x34, wire[79] = 0x12;

    const auto full = parse_nermont_host_frame(wire);
    EXPECT_EQ(full.echo_id, kNermontRxEchoId);
    EXPECT_EQ(full.can_id, 0x123u);
    EXPECT_FALSE(full.extended);
    EXPECT_EQ(full.dlc, 15);
    EXPECT_EQ(full.channel, 1);
    EXPECT_EQ(full.flags, 6);
    EXPECT_EQ(full.data.to_vector(), data);
    EXPECT_EQ(full.timestamp, 0x12345678u);

    // Cut to 40 bytes: what is there of the data, no timestamp.
    const auto cut = parse_nermont_host_frame(std::span(wire).first(40));
    // 40 bytes less the 12 of the header leave 28, although the length code still says 64.
    EXPECT_EQ(cut.data.to_vector(), Bytes(data.begin(), data.begin() + 28));
    EXPECT_EQ(cut.timestamp, 0u);

    // A code beyond the table: 64 bytes when they fit, else what is there.
    wire[8] = 0x20;
    EXPECT_EQ(parse_nermont_host_frame(wire).data.size(), 64u);
    EXPECT_EQ(parse_nermont_host_frame(std::span(wire).first(50)).data.size(), 38u);
}

TEST(NermontCodecTest, ExtendedAndErrorFlagsOfTheRawIdentifier) {
    auto wire = encode_nermont_host_frame({kNermontRxEchoId, 0x1ABCDEF0, true, 0, 0, {}});
    auto f = parse_nermont_host_frame(wire);
    EXPECT_TRUE(f.extended);
    EXPECT_FALSE(f.error_frame);
    EXPECT_EQ(f.can_id, 0x1ABCDEF0u);
    // Byte 7 is the top byte of the little-endian identifier, so 0x20 there marks an error frame.
    // The flag must not leak into can_id, which keeps its 29 bits.
    wire[7] |= 0x20;  // bit 29
    f = parse_nermont_host_frame(wire);
    EXPECT_TRUE(f.error_frame);
    EXPECT_EQ(f.can_id, 0x1ABCDEF0u);
}

}  // namespace
}  // namespace qv::can
