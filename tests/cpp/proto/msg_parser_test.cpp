/*
 * Drives MsgParser with byte chunks as a serial reader would deliver them, then checks what
 * reaches its subscribers and what it logs. A fed chunk joins the parser's buffer, where the
 * parser looks for the magic, waits for the full length, checks the CRC, decodes by source and
 * destination, and publishes the message with the slave id as its tag. Tests subscribe before
 * feeding, read the results with drain, and compare log records, which live in one shared
 * LogCapture that is cleared between steps. Later tests cover resynchronisation, buffer overflow,
 * lagging receivers and every way to split a stream.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "generated/halvex_proto/codec.hpp"
#include "proto/hex.hpp"
#include "proto/msg_builder.hpp"
#include "proto/msg_parser.hpp"
#include "support/log_capture.hpp"

namespace qv::proto {
namespace {

namespace hp = halvex_proto;
using qv::testing::concat;
using qv::testing::hex;
using qv::testing::LogCapture;
using Bytes = std::vector<std::uint8_t>;
using Level = log::Level;

// Built once on first use. Creating a builder writes a debug record, so later calls leave the log
// alone.
const MsgBuilder& builder() {
    static MsgBuilder b;
    return b;
}

// Takes the addresses first, in reading order, and passes them on in the order build expects.
Bytes frame(std::uint8_t source, std::uint8_t destination, const Bytes& payload) {
    return builder().build(payload, source, destination);
}

// A motor board's battery reply (slave 10 to MCU) and an update reply (MTR to APP).
const Bytes kBatPayload = hex("22 05 0D 00 00 48 41");
// Field 1 with four bytes inside: 08 03 is the command code 3 and 10 05 the status 5.
const Bytes kOtaPayload = hex("0A 04 08 03 10 05");
// The payload ends in the little-endian float 41480000, which is 12.5. Seven payload bytes and one
// of padding make a frame of 8 + 7 + 1 + 4 = 20 bytes.
Bytes bat_frame() { return frame(10, 1, kBatPayload); }
Bytes ota_frame() { return frame(2, 3, kOtaPayload); }

// Stops at the first error of whatever kind, so a receiver that has lagged behind must be read
// directly instead.
std::vector<TaggedMessage> drain(MessageReceiver& rx) {
    std::vector<TaggedMessage> out;
    while (auto m = rx.try_receive()) out.push_back(std::move(*m));
    return out;
}

// More severe levels have smaller values, so asking for Warn returns errors as well. Records of
// other targets are filtered out.
std::vector<std::string> records_at_or_above(Level level) {
    std::vector<std::string> out;
    for (const auto& r : LogCapture::get().records())
        if (r.level <= level && r.target == "qv_halvex_sdk::proto::msg_parser") out.push_back(r.message);
    return out;
}

class MsgParserTest : public ::testing::Test {
protected:
    // The shared builder is created before the log is cleared; otherwise its creation record would
    // appear in whichever test used it first.
    void SetUp() override {
        (void)builder();
        LogCapture::get().clear();
    }
};

TEST_F(MsgParserTest, CreationRecordAndEmptyFeed) {
    MsgParser parser("halvex-device");
    EXPECT_EQ(LogCapture::get().messages(Level::Debug),
              std::vector<std::string>{
                  "ParserType: Halvex, Project ID: 0xa, Header version: 0, header_prefix: [90, 117, 76, 77]"});
    LogCapture::get().clear();
    // An empty feed is reported and otherwise ignored: the tag keeps its first value although a
    // slave id is passed.
    parser.feed({}, 10);
    EXPECT_EQ(LogCapture::get().messages(Level::Error), std::vector<std::string>{"Data should not be empty"});
    EXPECT_EQ(parser.tag(), "halvex-device");
    EXPECT_TRUE(parser.buffered().empty());
}

TEST_F(MsgParserTest, OneWholeFrameIsPublishedUnderTheSlaveId) {
    MsgParser parser("halvex-device");
    auto rx = parser.subscribe();
    // Drops the parser's own creation record, so that the two debug records of the frame can be
    // compared exactly.
    LogCapture::get().clear();
    parser.feed(bat_frame(), 10);
    const auto items = drain(rx);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].first, "10");
    // The slave id given to feed, as decimal text, replaces the name from the constructor as the
    // tag.
    EXPECT_EQ(parser.tag(), "10");
    const auto& msg = std::get<hp::UMtrToMain>(items[0].second.halvex);
    EXPECT_EQ(msg.bat_volt_resp, hp::BatVoltResp{12.5f});
    EXPECT_TRUE(parser.buffered().empty());
    EXPECT_EQ(parser.expected_length(), 0u);
    EXPECT_EQ(LogCapture::get().messages(Level::Debug),
              (std::vector<std::string>{
                  "Source module: 10, Destination module: 1, payload: [34, 5, 13, 0, 0, 72, 65], payload_len=7",
                  R"(Decoded message: {"Halvex":{"Mtr2Mcu":{"batVoltResp":{"batVolt":12.5}}}})"}));
    EXPECT_TRUE(records_at_or_above(Level::Warn).empty());
}

TEST_F(MsgParserTest, ByteAtATimePublishesOnTheLastByte) {
    MsgParser parser("t");
    auto rx = parser.subscribe();
    const Bytes f = bat_frame();
    for (std::size_t i = 0; i < f.size(); ++i) {
        parser.feed(std::span(f).subspan(i, 1), 10);
        EXPECT_EQ(drain(rx).size(), i + 1 == f.size() ? 1u : 0u) << i;
        if (i + 1 < f.size()) {
            // The length stays 0 until nine bytes are buffered, one more than the header: at i = 7
            // the header is complete but not yet evaluated, and at i = 8 the length becomes 20.
            EXPECT_EQ(parser.expected_length(), i >= 8 ? f.size() : 0u) << i;
        }
    }
    EXPECT_TRUE(records_at_or_above(Level::Warn).empty());
}

TEST_F(MsgParserTest, TwoFramesInOneFeedComeOutInOrder) {
    MsgParser parser("t");
    auto rx = parser.subscribe();
    parser.feed(concat(ota_frame(), bat_frame()), 2);
    const auto items = drain(rx);
    ASSERT_EQ(items.size(), 2u);
    // The variant index tells which direction the frame was decoded as, so the two indexes also
    // prove the order.
    EXPECT_EQ(items[0].second.halvex.index(), 3u);  // Mtr2App
    EXPECT_EQ(items[1].second.halvex.index(), 7u);  // Mtr2Mcu
    EXPECT_EQ(std::get<hp::UMtrToApp>(items[0].second.halvex).ota_resp->cmd_status, 5);
}

TEST_F(MsgParserTest, JunkBeforeAFrameIsDroppedWithAWarning) {
    MsgParser parser("t");
    auto rx = parser.subscribe();
    // The seven bytes are logged in decimal and the index in the record equals their number.
    parser.feed(concat(hex("01 02 03 04 05 06 07"), bat_frame()), 10);
    EXPECT_EQ(records_at_or_above(Level::Warn),
              std::vector<std::string>{"Found header at index: 7, unexpected_data: [1, 2, 3, 4, 5, 6, 7]"});
    EXPECT_EQ(drain(rx).size(), 1u);
}

TEST_F(MsgParserTest, AHeaderThatArrivesLaterAfterJunkIsKept) {
    MsgParser parser("t");
    auto rx = parser.subscribe();
    const Bytes f = bat_frame();
    // Ten bytes are enough for a search but not for a frame. The junk goes at once, and the five
    // header bytes must stay for the next read.
    parser.feed(concat(hex("01 02 03 04 05"), Bytes(f.begin(), f.begin() + 5)), 10);
    EXPECT_EQ(records_at_or_above(Level::Warn),
              std::vector<std::string>{"Found header at index: 5, unexpected_data: [1, 2, 3, 4, 5]"});
    EXPECT_EQ(parser.buffered().size(), 5u);
    parser.feed(Bytes(f.begin() + 5, f.end()), 10);
    EXPECT_EQ(drain(rx).size(), 1u);
    EXPECT_EQ(records_at_or_above(Level::Warn).size(), 1u);
}

TEST_F(MsgParserTest, BytesWithoutAMagicAreDroppedExceptAPossibleMagicStart) {
    MsgParser parser("t");
    auto rx = parser.subscribe();
    // No suffix of these bytes could begin a magic, so nothing is kept. This record lists bytes in
    // hexadecimal, unlike the one for a header found after junk.
    parser.feed(hex("00 01 02 03 04 05 06 07 08 09 0A 0B"), 10);
    EXPECT_EQ(records_at_or_above(Level::Warn),
              (std::vector<std::string>{
                  "Proto header is mismatch, drop the message, buffer: [00, 01, 02, 03, 04, 05, 06, 07, 08, 09, 0a, 0b]",
                  "header_prefix: [90, 117, 76, 77]"}));
    EXPECT_TRUE(parser.buffered().empty());

    // A magic split across two reads survives the drop.
    LogCapture::get().clear();
    const Bytes f = bat_frame();
    // The three last bytes match the start of the magic. They are missing from the logged buffer
    // because they are kept, not dropped.
    parser.feed(concat(hex("AA BB CC DD EE FF 11 22 33"), Bytes(f.begin(), f.begin() + 3)), 10);
    EXPECT_EQ(records_at_or_above(Level::Warn).front(),
              "Proto header is mismatch, drop the message, buffer: [aa, bb, cc, dd, ee, ff, 11, 22, 33]");
    EXPECT_EQ(parser.buffered().size(), 3u);
    parser.feed(Bytes(f.begin() + 3, f.end()), 10);
    EXPECT_EQ(drain(rx).size(), 1u);
}

TEST_F(MsgParserTest, BadCrcCostsFourBytesAndTheNextFrameIsFound) {
    MsgParser parser("t");
    auto rx = parser.subscribe();
    Bytes bad = bat_frame();
    const Bytes good = bat_frame();
    // Only the stored CRC is damaged, so the value calculated by the parser equals the CRC of the
    // undamaged frame.
    bad.back() ^= 0xFF;
    parser.feed(concat(bad, ota_frame()), 10);
    const auto n = good.size();
    const std::string stored = fmt::format("{:02X}{:02X}{:02X}{:02X}", bad[n - 4], bad[n - 3], bad[n - 2], bad[n - 1]);
    const std::string computed =
        fmt::format("{:02X}{:02X}{:02X}{:02X}", good[n - 4], good[n - 3], good[n - 2], good[n - 1]);
    EXPECT_EQ(records_at_or_above(Level::Error),
              (std::vector<std::string>{"CRC32 verification failed, expected: " + stored + ", calculated: " + computed,
                                        "CRC verification failed"}));
    const auto items = drain(rx);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].second.halvex.index(), 3u);
    // Resynchronising skips the rest of the rejected frame without further records.
    EXPECT_EQ(records_at_or_above(Level::Warn).size(), 2u);
}

TEST_F(MsgParserTest, AMagicInsideARejectedFrameStartsTheNextOne) {
    MsgParser parser("t");
    auto rx = parser.subscribe();
    const Bytes inner = bat_frame();
    // The inner frame is 20 bytes, so the outer one is 8 + 20 + 4 = 32 with no padding. Dropping
    // just the outer magic after the CRC failure lets the search find the inner magic at offset 8;
    // discarding all 32 bytes would lose a valid message.
    Bytes outer = frame(10, 1, inner);  // a frame whose payload is a whole frame
    outer.back() ^= 1;
    parser.feed(outer, 10);
    const auto items = drain(rx);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(std::get<hp::UMtrToMain>(items[0].second.halvex).bat_volt_resp, hp::BatVoltResp{12.5f});
    EXPECT_EQ(parser.buffered().size(), 4u);  // the outer CRC waits for the next feed
}

TEST_F(MsgParserTest, UndecodableFramesAreLoggedAndSkipped) {
    MsgParser parser("t");
    auto rx = parser.subscribe();
    // The CRC is good but no message type belongs to source 3 and destination 10, so the frame is
    // consumed whole with one error.
    parser.feed(frame(3, 10, hex("1A 02 08 01")), 10);  // one of our own requests, read back
    EXPECT_EQ(records_at_or_above(Level::Error),
              std::vector<std::string>{"Failed to parse message, error: InvalidModule(Halvex, 3, 10)"});
    EXPECT_TRUE(parser.buffered().empty());

    LogCapture::get().clear();
    // 50 is field 10 as a varint, where the message expects a length. The error keeps the message
    // and field name, which tells where decoding stopped.
    parser.feed(frame(2, 1, hex("50 01")), 10);
    EXPECT_EQ(LogCapture::get().messages(Level::Error),
              (std::vector<std::string>{
                  "Decoding error for type qv_halvex_sdk::generated::halvex_proto::UMtrToMain: [80, 1]",
                  "Failed to parse message, error: DecodingError(DecodeError { description: \"invalid wire type: "
                  "Varint (expected LengthDelimited)\", stack: [(\"UMtrToMain\", \"rs485_cfg_resp\")] })"}));
    EXPECT_TRUE(drain(rx).empty());
}

TEST_F(MsgParserTest, AMessageWithoutJsonFormIsStillPublished) {
    MsgParser parser("t");
    auto rx = parser.subscribe();
    // 10 0F sets the status to 15, which has no name. The JSON text serves the log, so failing to
    // produce it costs a warning and not the message.
    parser.feed(frame(2, 3, hex("0A 02 10 0F")), 10);  // an update status newer than our table
    const auto items = drain(rx);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(std::get<hp::UMtrToApp>(items[0].second.halvex).ota_resp->cmd_status, 15);
    EXPECT_TRUE(records_at_or_above(Level::Error).empty());
    EXPECT_EQ(records_at_or_above(Level::Warn),
              std::vector<std::string>{
                  "Decoded message has no JSON form, publishing it anyway, error: JsonError(\"Invalid variant 15\")"});
}

TEST_F(MsgParserTest, FactoryKeyNeverReachesTheLog) {
    MsgParser parser("t");
    auto rx = parser.subscribe();
    hp::UAppToMtr req;
    req.factory_req.emplace().operation_key = "SECRET-KEY";
    parser.feed(frame(3, 2, hp::encode_message(req)), 10);
    ASSERT_EQ(drain(rx).size(), 1u);
    // Without this flag the test would also pass if the message were not logged at all.
    bool seen = false;
    for (const auto& r : LogCapture::get().records()) {
        EXPECT_EQ(r.message.find("SECRET-KEY"), std::string::npos) << r.message;
        seen = seen || r.message.find("<redacted>") != std::string::npos;
    }
    EXPECT_TRUE(seen);
}

TEST_F(MsgParserTest, OverflowDropsTheBufferAndTheNewData) {
    // A frame with a 65535-byte payload: a system log line of 65527 characters.
    hp::UMtrToApp big;
    big.sys_log.emplace().message.assign(65527, 'a');
    const Bytes payload = hp::encode_message(big);
    // The text takes 65527 bytes, and two levels of a one-byte tag and a three-byte length add 8,
    // which reaches the largest payload a frame can carry.
    ASSERT_EQ(payload.size(), 65535u);
    const Bytes f = frame(2, 3, payload);
    ASSERT_EQ(f.size(), 65548u);

    MsgParser parser("t");
    auto rx = parser.subscribe();
    parser.feed(std::span(f).first(60000), 10);
    Bytes more(f.begin() + 60000, f.end());
    // Of the second chunk, 5548 bytes finish the frame and 16372 begin a copy of it, so what
    // remains after publishing is the start of a frame and not junk. The size is read before the
    // insertion changes it.
    more.insert(more.end(), f.begin(), f.begin() + 21920 - static_cast<long>(more.size()));
    ASSERT_EQ(more.size(), 21920u);
    parser.feed(more, 10);  // 81920 in all: accepted
    EXPECT_TRUE(records_at_or_above(Level::Error).empty());
    EXPECT_EQ(drain(rx).size(), 1u);
    EXPECT_EQ(parser.buffered().size(), 81920u - 65548u);

    MsgParser second("t");
    second.feed(std::span(f).first(60000), 10);
    LogCapture::get().clear();
    // 60000 + 21921 is 81921, one byte over the limit. The old buffer and the new data are both
    // discarded and the awaited length is reset, so the parser starts afresh.
    second.feed(Bytes(21921, 0), 10);
    EXPECT_EQ(records_at_or_above(Level::Error),
              std::vector<std::string>{
                  "Buffer is out of space. (BUFFER_MAX_SIZE = 81920), buffer length: 60000, data len: 21921"});
    EXPECT_TRUE(second.buffered().empty());
    EXPECT_EQ(second.expected_length(), 0u);
}

TEST_F(MsgParserTest, ReceiversLagIndependentlyAndSeeTheCloseAfterTheLastItem) {
    auto parser = std::make_unique<MsgParser>("t");
    auto slow = parser->subscribe();
    auto other = parser->subscribe();
    // 16385 frames, each carrying its sequence number in a button event.
    Bytes stream;
    // The inclusive bound sends one message more than the channel holds, which pushes out the one
    // numbered 0.
    for (std::uint32_t i = 0; i <= MESSAGE_CHANNEL_CAPACITY; ++i) {
        hp::UMtrToMain m;
        m.button_event.emplace().timestamp = i;
        const Bytes f = frame(2, 1, hp::encode_message(m));
        stream.insert(stream.end(), f.begin(), f.end());
    }
    // Small chunks keep the buffer far below its limit and cut frames at arbitrary places; the
    // last chunk is shortened to what is left.
    for (std::size_t off = 0; off < stream.size(); off += 4096)
        parser->feed(std::span(stream).subspan(off, std::min<std::size_t>(4096, stream.size() - off)), 10);
    auto timestamp = [](const RecvResult<TaggedMessage>& r) {
        return std::get<hp::UMtrToMain>(r->second.halvex).button_event->timestamp;
    };

    // The loss is reported once, with the number of missed messages, and the next call continues
    // with the oldest one still held.
    EXPECT_EQ(slow.try_receive().error(), (RecvError{RecvError::Kind::Lagged, 1}));
    auto second = slow.try_receive();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(timestamp(second), 1u);

    // Another receiver's copy is its own.
    auto b = other.try_receive();
    ASSERT_FALSE(b.has_value());
    auto b2 = other.try_receive();
    ASSERT_TRUE(b2.has_value());
    // Changing a received message must not reach the copy that the other receiver already took.
    std::get<hp::UMtrToMain>(b2->second.halvex).button_event->timestamp = 999;
    EXPECT_EQ(timestamp(second), 1u);

    // Destroying the parser closes the channel, but messages already queued can still be read.
    parser.reset();  // the reader task ends
    std::size_t left = 0;
    // Declared outside the loop because the error that ends it is checked afterwards.
    RecvResult<TaggedMessage> r = slow.try_receive();
    for (; r; r = slow.try_receive()) ++left;
    // One of the retained messages was read above, hence one less than the capacity.
    EXPECT_EQ(left, MESSAGE_CHANNEL_CAPACITY - 1);
    EXPECT_EQ(r.error().kind, RecvError::Kind::Closed);
}

// Where the reads split the stream must not matter: junk, frame, junk, frame, cut into three
// reads at every pair of points, publishes both frames and drops exactly the junk.
TEST_F(MsgParserTest, EverySplitOfTwoFramesWithJunkBetween) {
    // Both junk strings contain partial magics, and the second ends in 5A 75 directly before a
    // real magic, so a search that skips too far after a failed match would lose the frame.
    const Bytes lead = hex("5A 75 00 5A");
    const Bytes between = hex("01 5A 75 4C 5A 75 4C FF 02 5A 75");
    const Bytes stream = concat(concat(concat(lead, ota_frame()), between), bat_frame());
    const Bytes junk = concat(lead, between);

    // Reads the bytes between the brackets of a log record back into a vector. The base is a
    // parameter because the two kinds of record print bytes differently.
    auto parse_list = [](std::string_view s, int base) {
        Bytes out;
        const auto open = s.find('[');
        std::string item;
        for (char c : s.substr(open + 1)) {
            if (c == ',' || c == ']') {
                if (!item.empty()) out.push_back(static_cast<std::uint8_t>(std::stoi(item, nullptr, base)));
                item.clear();
            } else if (c != ' ') {
                item.push_back(c);
            }
        }
        return out;
    };

    for (std::size_t i = 1; i < stream.size(); ++i) {
        // Starting at j = i includes the plain two-read splits. The 55-byte stream gives 1485
        // pairs in all.
        for (std::size_t j = i; j < stream.size(); ++j) {
            LogCapture::get().clear();
            MsgParser parser("t");
            auto rx = parser.subscribe();
            parser.feed(std::span(stream).subspan(0, i), 7);
            // With j equal to i the middle chunk is empty, and feeding it would log an error that
            // fails the check below.
            if (j > i) parser.feed(std::span(stream).subspan(i, j - i), 7);
            parser.feed(std::span(stream).subspan(j), 7);

            const auto items = drain(rx);
            ASSERT_EQ(items.size(), 2u) << "split at " << i << ", " << j;
            ASSERT_EQ(items[0].second.halvex.index(), 3u);
            ASSERT_EQ(items[1].second.halvex.index(), 7u);
            ASSERT_TRUE(parser.buffered().empty());
            ASSERT_TRUE(records_at_or_above(Level::Error).empty()) << i << ", " << j;

            Bytes dropped;
            for (const auto& m : records_at_or_above(Level::Warn)) {
                Bytes part;
                // A found header lists its dropped bytes in decimal, a mismatch in hexadecimal.
                // The separate prefix record carries no dropped bytes and leaves part empty.
                if (m.starts_with("Found header at index: ")) part = parse_list(m, 10);
                else if (m.starts_with("Proto header is mismatch")) part = parse_list(m, 16);
                else ASSERT_EQ(m, "header_prefix: [90, 117, 76, 77]");
                dropped.insert(dropped.end(), part.begin(), part.end());
            }
            // The number of records varies with the split, but joined together they must give each
            // junk byte once and in stream order.
            ASSERT_EQ(dropped, junk) << "split at " << i << ", " << j;
        }
    }
}

}  // namespace
}  // namespace qv::proto
