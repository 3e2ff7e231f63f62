// Cutting the bootloader's reply frames out of the serial byte stream: junk, split frames,
// bad frames and impossible lengths.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "halvex/device_ota_scan.hpp"
#include "proto/halvex/dfu_cmd_builder.hpp"
#include "proto/hex.hpp"
#include "support/log_capture.hpp"

namespace qv::halvex {
namespace {

using proto::halvex::DfuDeviceInfo;
using proto::halvex::DfuResponse;
using proto::halvex::DfuTransferDataReply;
using proto::halvex::DfuTransferDoneReply;
using qv::testing::concat;
using qv::testing::hex;
using qv::testing::LogCapture;
using Bytes = std::vector<std::uint8_t>;

// Pushes bytes into a buffer and checks which replies scan_dfu_reply_frames hands over, what stays
// behind and what is logged. The buffer carries over between calls: a frame that is not whole yet
// stays until a later call brings its rest, and a whole frame is removed when it is parsed. A
// frame that cannot be right costs its first byte, after which the search for the next A5 goes on.
// The log capture is shared, so it is cleared before each test or case whose records count.
constexpr const char* kNotEnough = "[7] Not enough data to parse, waiting for more...";

// A reply frame around `body`, its checksum computed.
Bytes frame(std::uint8_t slave, const Bytes& body) {
    // A frame is A5, the slave id, the body's length, the body and one checksum byte, so it is
    // four bytes longer than its body.
    Bytes f{0xA5, slave, static_cast<std::uint8_t>(body.size())};
    f.insert(f.end(), body.begin(), body.end());
    // The checksum covers all bytes before it and is taken before it is appended. For slave 1 and
    // body F3 00 the sum A5+01+02+F3+00 is 19B, and its low byte 9B is the checksum.
    f.push_back(proto::halvex::dfu_checksum(f));
    return f;
}

// Scans after appending `input`, as the reply task does; returns what was handed over.
std::vector<DfuResponse> scan(Bytes& buffer, const Bytes& input) {
    buffer.insert(buffer.end(), input.begin(), input.end());
    std::vector<DfuResponse> got;
    scan_dfu_reply_frames(buffer, 7, [&](DfuResponse r) { got.push_back(std::move(r)); });
    return got;
}

// Keeps the records of one level from the update's own log target, so lines of other parts do not
// disturb the exact comparisons.
std::vector<std::string> records(log::Level level) {
    std::vector<std::string> out;
    for (const auto& r : LogCapture::get().records())
        if (r.level == level && r.target == "qv_halvex_sdk::halvex::device_ota") out.push_back(r.message);
    return out;
}

class DfuReplyScan : public ::testing::Test {
protected:
    void SetUp() override { LogCapture::get().clear(); }
    Bytes buffer;
};

// The two zeros are not part of the count: 6 is the frame alone, three bytes of header, two of
// body and the checksum.
TEST_F(DfuReplyScan, LeadingJunkIsDroppedSilently) {
    auto got = scan(buffer, hex("00 00 A5 01 02 F3 00 9B"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], DfuResponse(DfuTransferDoneReply{1, 0}));
    EXPECT_TRUE(buffer.empty());
    EXPECT_TRUE(records(log::Level::Warn).empty());
    EXPECT_EQ(records(log::Level::Debug),
              std::vector<std::string>{"[7] Successfully parsed DFU response, consumed 6 bytes"});
}

// The length byte 2 announces six bytes and four have come, so nothing may be removed yet.
TEST_F(DfuReplyScan, SplitFrameWaitsForItsRest) {
    EXPECT_TRUE(scan(buffer, hex("A5 01 02 F3")).empty());
    EXPECT_EQ(buffer, hex("A5 01 02 F3"));
    EXPECT_EQ(records(log::Level::Debug), std::vector<std::string>{kNotEnough});
    auto got = scan(buffer, hex("00 9B"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], DfuResponse(DfuTransferDoneReply{1, 0}));
    EXPECT_TRUE(buffer.empty());
}

TEST_F(DfuReplyScan, StreamFedByteByByteYieldsEveryFrameInOrder) {
    // The junk before the second frame looks like frame starts. A5 A5 00 has a length of 0 and
    // loses its first byte; the A5 00 left then takes the next frame's A5 as its length, 165, and
    // is refused too. The real A5 must survive both.
    const Bytes stream = concat(concat(concat(hex("13 37"), frame(2, hex("F2 00 00 3C"))), hex("A5 A5 00")),
                                concat(frame(3, hex("F0 01 04 00 02 00 01")), frame(2, hex("F3 00"))));
    std::vector<DfuResponse> got;
    for (std::uint8_t b : stream)
        for (auto& r : scan(buffer, {b})) got.push_back(std::move(r));
    const std::vector<DfuResponse> want = {DfuTransferDataReply{60, 2}, DfuDeviceInfo{"1.4.0", "2.0.1", 3},
                                           DfuTransferDoneReply{2, 0}};
    EXPECT_EQ(got, want);
    EXPECT_TRUE(buffer.empty());
}

// Dropping the whole bad frame would trust a length that may be wrong itself, so one byte goes and
// the search resumes behind it. Each case is followed by a good frame of slave 4, which must still
// be found.
TEST_F(DfuReplyScan, BadFrameCostsOneByteAndTheNextFrameIsFound) {
    struct Case {
        const char* name;
        Bytes bad;
        const char* warning;
    } cases[] = {
        {"wrong checksum", hex("A5 01 02 F3 00 9A"), "[7] Parse error: Invalid checksum: expected 155, got 154, discarding first byte"},
        {"unknown command", frame(1, hex("F5")), "[7] Parse error: Unknown command type, discarding first byte"},
        {"short body", frame(1, hex("F2 01 02")), "[7] Parse error: Invalid transfer data response, discarding first byte"},
        {"empty body", hex("A5 01 00 A6"), "[7] Parse error: No data in response, discarding first byte"},
    };
    for (const auto& c : cases) {
        LogCapture::get().clear();
        buffer.clear();
        auto got = scan(buffer, concat(c.bad, frame(4, hex("F4 02"))));
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_EQ(got[0], DfuResponse(proto::halvex::DfuExitUpgradeReply{4, 2})) << c.name;
        // Guards the call of front below, which is undefined on an empty vector.
        ASSERT_FALSE(records(log::Level::Warn).empty()) << c.name;
        EXPECT_EQ(records(log::Level::Warn).front(), c.warning) << c.name;
        EXPECT_TRUE(buffer.empty()) << c.name;
    }
}

TEST_F(DfuReplyScan, EmptyBodyFrameDropsOneByteOnly) {
    EXPECT_TRUE(scan(buffer, hex("A5 01 00 A6")).empty());
    // The bytes left hold no A5, yet they stay in the buffer: the scan takes away just the one
    // byte the warning names.
    EXPECT_EQ(buffer, hex("01 00 A6"));
    EXPECT_EQ(records(log::Level::Warn),
              std::vector<std::string>{"[7] Parse error: No data in response, discarding first byte"});
}

TEST_F(DfuReplyScan, OversizeLengthIsRefusedWithoutWaiting) {
    // A length of 65 or more cannot be a reply: the scan moves on at once instead of waiting
    // for bytes that never come.
    auto got = scan(buffer, concat(hex("A5 01 41 F0"), frame(1, hex("F3 00"))));
    // Hex 41 is 65, which would make a frame of 69 bytes. Ten are there, so waiting would have
    // held back the good frame inside them.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], DfuResponse(DfuTransferDoneReply{1, 0}));
    EXPECT_EQ(records(log::Level::Warn),
              std::vector<std::string>{"[7] Parse error: Frame length 65 exceeds 64 bytes, discarding first byte"});
    EXPECT_TRUE(buffer.empty());

    buffer.clear();
    EXPECT_TRUE(scan(buffer, hex("A5 02 FF 00 00")).empty());
    EXPECT_LT(buffer.size(), 4u);  // nothing kept waiting for 259 bytes
}

TEST_F(DfuReplyScan, LongestReplyIsAccepted) {
    Bytes body = hex("F0 01 04 00 02 00 01");
    // Fills the body to the limit of 64, a frame of 68 bytes. The version fields come from the
    // front of the body and the filling is ignored.
    body.resize(64, 0xEE);
    auto got = scan(buffer, frame(1, body));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], DfuResponse(DfuDeviceInfo{"1.4.0", "2.0.1", 1}));
}

TEST(DfuReplyFrame, ShortFrameIsNotEnoughDataAndRecognisable) {
    auto r = parse_dfu_reply_frame(hex("A5 01 02 F3"));
    ASSERT_FALSE(r);
    const auto* e = std::get_if<proto::halvex::DataParseError>(&r.error());
    ASSERT_NE(e, nullptr);
    // The arguments are the bytes needed and the bytes present. The scan has to tell this error
    // from the others, since it calls for waiting and not for discarding.
    EXPECT_EQ(*e, proto::halvex::DataParseError::not_enough_data(6, 4));

    auto whole = parse_dfu_reply_frame(hex("A5 01 02 F3 00 9B 55"));
    ASSERT_TRUE(whole);
    // The extra byte 55 belongs to whatever comes next; the length tells the caller how much to
    // remove.
    EXPECT_EQ(whole->length, 6u);
}

}  // namespace
}  // namespace qv::halvex
