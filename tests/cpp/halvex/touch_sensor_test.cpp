/*
 * Checks the path from raw touch frames to values, and the register side of the touch switches.
 * Frames of eight bytes are joined into one payload, and such payloads are then split into the
 * force, proximity and status fields of a channel. Further tests map a hardware type to its kind
 * of touch sensor, turn a mask of parts into the words of a register block and back, and decode
 * whole status blocks. All of them call functions directly with no link behind them. The only
 * shared state is the log capture, which a test clears before it compares debug lines.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "halvex/api/touch_sensor.hpp"
#include "support/log_capture.hpp"

namespace qv::halvex::api {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Words = std::vector<std::uint16_t>;
using H = HalvexHardwareType;
using qv::testing::LogCapture;

// A reply of frames: each header with its frame number as the type byte and payload bytes
// 6k+1 ... 6k+6, so that the joined payload shows which frames were kept.
Bytes frames_with_headers(std::initializer_list<std::uint8_t> headers) {
    Bytes out;
    // Counts frames from 0 whatever the headers say, so a header with a wrong sequence number
    // still carries a payload that can be traced to its place in the reply.
    std::uint8_t k = 0;
    for (std::uint8_t h : headers) {
        out.push_back(h);
        out.push_back(k);
        // Frame 2 carries 13 to 18. The values fit a byte up to frame 41, whose last one is 252,
        // and would wrap after that.
        for (std::uint8_t i = 1; i <= 6; ++i) out.push_back(static_cast<std::uint8_t>(6 * k + i));
        ++k;
    }
    return out;
}

// The payload bytes of frames `which` of such a reply, in that order.
Bytes payload_of(std::initializer_list<std::uint8_t> which) {
    Bytes out;
    // Follows the order given and not the order of arrival, so a test can name just the frames it
    // expects to be kept.
    for (std::uint8_t k : which)
        for (std::uint8_t i = 1; i <= 6; ++i) out.push_back(static_cast<std::uint8_t>(6 * k + i));
    return out;
}

// The high half of a header is the number of frames in the train and the low half is the place in
// it, counted from 1: 0x32 is frame 2 of 3. A frame with sequence number 1 starts the train anew,
// and what was gathered before it is dropped.
TEST(TouchFrameTrainTest, HeadersDecideWhatIsJoinedOrWhyNot) {
    struct Case {
        const char* name;
        Bytes reply;
        // Empty for a reply that must be refused. Only then is the error text read, so rows that
        // succeed can leave it null.
        std::optional<Bytes> joined;
        const char* error;
    };
    // Where the train begins decides the error. 0x32, 0x33 begins at 2, which is accepted, and
    // fails only at the end with two frames of three. 0x31, 0x33 skips a number inside the train
    // and fails at once. In 0x22, 0x21, 0x22 the first frame is discarded when 0x21 restarts the
    // train, which leaves frames 1 and 2.
    const Case cases[] = {
        {"one frame", frames_with_headers({0x11}), payload_of({0}), nullptr},
        {"whole train", frames_with_headers({0x31, 0x32, 0x33}), payload_of({0, 1, 2}), nullptr},
        {"skipped sequence number", frames_with_headers({0x31, 0x33}), std::nullopt,
         "Frame sequence mismatch: expected 2, got 3"},
        // The dropped frame still counts in the expected sequence number.
        {"total mismatch dropped", frames_with_headers({0x21, 0x32, 0x22}), std::nullopt,
         "Frame sequence mismatch: expected 3, got 2"},
        {"restart is never a total mismatch", frames_with_headers({0x21, 0x31, 0x32, 0x33}), payload_of({1, 2, 3}),
         nullptr},
        {"tail of an earlier train", frames_with_headers({0x22, 0x21, 0x22}), payload_of({1, 2}), nullptr},
        {"train starting late", frames_with_headers({0x32, 0x33}), std::nullopt,
         "Incomplete frames: expected 3, got 2"},
        {"train cut short", frames_with_headers({0x31, 0x32}), std::nullopt, "Incomplete frames: expected 3, got 2"},
        {"restarted train cut short", frames_with_headers({0x21, 0x22, 0x31}), std::nullopt,
         "Incomplete frames: expected 3, got 1"},
        {"too many frames", frames_with_headers({0x11, 0x12}), std::nullopt, "Incomplete frames: expected 1, got 2"},
        {"not whole frames", Bytes(12, 0x11), std::nullopt, "Invalid frame data length: 12, must be multiple of 8"},
        {"nothing", Bytes{}, std::nullopt, "No frames received"},
    };
    for (const auto& c : cases) {
        auto r = parse_touch_frames(c.reply);
        if (c.joined) {
            // The text after the condition is evaluated only when the assertion fails, so error()
            // is not called on a success.
            ASSERT_TRUE(r) << c.name << ": " << r.error().message();
            EXPECT_EQ(*r, *c.joined) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message(), c.error) << c.name;
            // The refusal stands alone and wraps no deeper error.
            EXPECT_TRUE(r.error().causes().empty()) << c.name;
        }
    }
}

TEST(TouchFrameTrainTest, DebugLinesNameEveryFrameAndEveryDecision) {
    // The comparison below is with the complete list of debug messages, so lines from other tests
    // must go first.
    LogCapture::get().clear();
    Bytes reply = frames_with_headers({0x21, 0x32, 0x22});
    // Byte 1 of a frame is its type, which has no part in the joining. The value shows that the
    // log pads it to two upper-case digits, 0x0A.
    reply[1] = 0xA;
    ASSERT_FALSE(parse_touch_frames(reply));
    // Each frame is logged before the decision about it. Frames are numbered from 0 in the log and
    // sequence numbers from 1, so frame 1 has seq=2.
    EXPECT_EQ(LogCapture::get().messages(log::Level::Debug),
              (std::vector<std::string>{
                  "Parsing touch frame 0: total=2, seq=1, type=0x0A, data=[01, 02, 03, 04, 05, 06]",
                  "Parsing touch frame 1: total=3, seq=2, type=0x01, data=[07, 08, 09, 0A, 0B, 0C]",
                  "Frame total mismatch at frame 1: expected 2, got 3, skipping",
                  "Parsing touch frame 2: total=2, seq=2, type=0x02, data=[0D, 0E, 0F, 10, 11, 12]",
                  "Frame sequence mismatch at frame 2: expected 3, got 2",
              }));
    LogCapture::get().clear();
    // Here the restart comes at the second frame, index 1, after a leftover 0x22.
    ASSERT_TRUE(parse_touch_frames(frames_with_headers({0x22, 0x21, 0x22})));
    EXPECT_TRUE(
        LogCapture::get().contains(log::Level::Debug, "Detected new frame sequence start at frame 1, resetting"));
}

// Writes each word with its low byte first, the order the channel payloads use: 0x0102 becomes 02,
// 01.
Bytes le16(std::initializer_list<std::uint16_t> words) {
    Bytes out;
    for (auto w : words) {
        out.push_back(static_cast<std::uint8_t>(w));
        out.push_back(static_cast<std::uint8_t>(w >> 8));
    }
    return out;
}

TEST(TouchChannelDataTest, FieldsPerChannelAndShortPayloads) {
    // Three points of three words each, in the order normal force, tangential force, direction: 18
    // bytes in all. The values 1 to 9 give the position of each field.
    const Bytes force9 = le16({1, 2, 3, 4, 5, 6, 7, 8, 9});
    // Three 32-bit values with the low byte first, so 78 56 34 12 reads as 0x12345678.
    const Bytes proximity = {0x78, 0x56, 0x34, 0x12, 1, 0, 0, 0, 2, 0, 0, 0};
    const Bytes status = {0x05, 0x01};

    auto index = parse_touch_channel_data(CanChannel::Index, force9, proximity, status);
    ASSERT_TRUE(index);
    EXPECT_EQ((Words{index->normal_force1, index->tangential_force1, index->tangential_direction1, index->normal_force2,
                     index->tangential_force2, index->tangential_direction2, index->normal_force3,
                     index->tangential_force3, index->tangential_direction3}),
              (Words{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(index->self_proximity1, 0x12345678u);
    EXPECT_EQ(index->self_proximity2, 1u);
    EXPECT_EQ(index->mutual_proximity, 2u);
    EXPECT_EQ(index->status, 0x0105);

    // Thumb and pinky: two points and the first self proximity only.
    for (CanChannel outer : {CanChannel::Thumb, CanChannel::Pinky}) {
        // The payloads are longer than these channels need. The surplus is ignored, so the third
        // point and the other two proximities stay 0.
        auto item = parse_touch_channel_data(outer, force9, proximity, status);
        ASSERT_TRUE(item);
        EXPECT_EQ(item->tangential_direction2, 6);
        EXPECT_EQ(item->normal_force3, 0);
        EXPECT_EQ(item->self_proximity1, 0x12345678u);
        EXPECT_EQ(item->self_proximity2, 0u);
        EXPECT_EQ(item->mutual_proximity, 0u);
    }

    // Payloads too short leave their fields 0 and are no error.
    const Bytes force17(force9.begin(), force9.end() - 1);
    auto short_index = parse_touch_channel_data(CanChannel::Middle, force17, Bytes(11, 9), Bytes{7});
    ASSERT_TRUE(short_index);
    EXPECT_EQ(short_index->normal_force1, 0);
    EXPECT_EQ(short_index->self_proximity1, 0u);
    EXPECT_EQ(short_index->status, 0);

    LogCapture::get().clear();
    // Each payload is judged by itself: force and proximity are too short here, while the status
    // of two bytes is still decoded.
    auto short_thumb = parse_touch_channel_data(CanChannel::Thumb, Bytes(10, 9), Bytes(3, 9), status);
    ASSERT_TRUE(short_thumb);
    EXPECT_EQ(short_thumb->normal_force1, 0);
    EXPECT_EQ(short_thumb->status, 0x0105);
    // Read with at() below, so that a log with too few lines throws instead of reading past the
    // end.
    const auto debug = LogCapture::get().messages(log::Level::Debug);
    EXPECT_EQ(debug.at(0),
              "Channel Thumb raw data - force(10 bytes): [09, 09, 09, 09, 09, 09, 09, 09, 09, 09], proximity(3 bytes): "
              "[09, 09, 09], status(2 bytes): [05, 01]");
    EXPECT_EQ(debug.at(1), "Thumb force_data too short: 10 bytes, need 12");
    EXPECT_EQ(debug.at(2), "Thumb proximity_data too short: 3 bytes, need 4");

    // These channels are an error even with complete payloads, unlike a short payload on a finger
    // channel.
    for (CanChannel other : {CanChannel::ThumbAux, CanChannel::All, CanChannel::Reserved}) {
        auto r = parse_touch_channel_data(other, force9, proximity, status);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), fmt::format("Invalid channel: {}", other));
    }
}

TEST(TouchKindTest, TableOfCodes) {
    struct Case {
        H h;
        TouchKind kind;
    };
    // The name does not always tell the kind: Zelto1Basic and Zelto2Basic have no touch sensor,
    // while Zelto3Basic counts as Gen3.
    const Case cases[] = {
        {H::Zelto1Protobuf, TouchKind::None},         {H::Zelto1Basic, TouchKind::None},
        {H::Zelto1Touch, TouchKind::CapacitiveGen1},  {H::Zelto1Advanced, TouchKind::None},
        {H::Zelto1AdvancedTouch, TouchKind::CapacitiveGen1},
        {H::Zelto2Basic, TouchKind::None},            {H::Zelto2Touch, TouchKind::CapacitiveGen2},
        {H::Zelto2TouchPressure, TouchKind::Pressure}, {H::Zelto2TouchForce3D, TouchKind::Force3D},
        {H::Zelto2TouchArrayPressure, TouchKind::ArrayPressure},
        {H::Zelto3Basic, TouchKind::Gen3},            {H::Zelto3Apex, TouchKind::Gen3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(touch_kind(c.h), c.kind) << fmt::format("{}", c.h);
        // Both functions must agree for each type, so a type given a kind has to join the touch
        // set as well.
        EXPECT_EQ(in_touch_set(c.h), c.kind != TouchKind::None) << fmt::format("{}", c.h);
    }
}

// Bit i of a mask is part i on every kind: the values written to a block, and the mask read
// back from the same values.
TEST(TouchSwitchBlockTest, MaskBitsLandOnTheirOwnParts) {
    struct Case {
        H h;
        TouchCommand command;
        std::uint8_t bits;
        std::uint16_t address;
        Words values;
    };
    using C = TouchCommand;
    // A mask of 0b10110 has bits 1, 2 and 4 set and gives the words 0, 1, 1, 0, 1. The same
    // command lies at different addresses on different hands, such as Enable at 4000 or 4110. On
    // the Force3D and array pressure hands, Calibrate and Reset use the same block.
    const Case cases[] = {
        {H::Zelto2Touch, C::Enable, 0b10110, 4000, {0, 1, 1, 0, 1}},
        {H::Zelto1Touch, C::Enable, 0b10110, 4110, {0, 1, 1, 0, 1}},
        {H::Zelto1AdvancedTouch, C::Reset, 0b00001, 4100, {1, 0, 0, 0, 0}},
        {H::Zelto1Touch, C::Calibrate, 0b11111, 4105, {1, 1, 1, 1, 1}},
        {H::Zelto2Touch, C::Reset, 0b01000, 4005, {0, 0, 0, 1, 0}},
        {H::Zelto3Pro, C::Calibrate, 0b00010, 4010, {0, 1, 0, 0, 0}},
        {H::Zelto2TouchPressure, C::Enable, 0x20, 6200, {0, 0, 0, 0, 0, 1}},
        {H::Zelto2TouchPressure, C::Calibrate, 0x21, 6310, {1, 0, 0, 0, 0, 1}},
        // Only the pressure hand's five reset registers, never 4010 after them.
        {H::Zelto2TouchPressure, C::Reset, 0x3F, 4005, {1, 1, 1, 1, 1}},
        // Index to pinky take bits 1-4: the thumb bit switches nothing.
        {H::Zelto2TouchForce3D, C::Calibrate, 0b00011, 7006, {1, 0, 0, 0}},
        {H::Zelto2TouchForce3D, C::Enable, 0b10001, 7001, {0, 0, 0, 1}},
        {H::Zelto2TouchForce3D, C::Reset, 0b11110, 7006, {1, 1, 1, 1}},
        {H::Zelto2TouchArrayPressure, C::Reset, 0b10100, 8011, {0, 0, 1, 0, 1}},
        {H::Zelto2TouchArrayPressure, C::Calibrate, 0b00001, 8011, {1, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        const TouchBlock block = touch_switch_block(c.h, c.command);
        EXPECT_EQ(block.address, c.address) << fmt::format("{}", c.h);
        const auto values = touch_block_values(block, c.bits);
        EXPECT_EQ(Words(values.values().begin(), values.values().end()), c.values) << fmt::format("{} {}", c.h, c.bits);
        // The parts the block has registers for. Four registers starting at part 1 give ((1 << 4)
        // - 1) << 1 = 0b11110.
        const std::uint8_t covered = static_cast<std::uint8_t>(((1u << block.count) - 1) << block.first_part);
        // Bits without a register are lost on the way: on the Force3D hand 0b00011 comes back as
        // 0b00010, because the thumb has no switch.
        EXPECT_EQ(touch_block_mask(block, c.values), c.bits & covered) << fmt::format("{} {}", c.h, c.bits);
    }
}

TEST(TouchSwitchBlockTest, EnabledMaskCountsBitZeroOfEachRegister) {
    const TouchBlock gen2 = touch_switch_block(H::Zelto2Touch, TouchCommand::Enable);
    // The value 3 has bit 0 set and counts as on, while 2 does not, although it is not zero.
    EXPECT_EQ(touch_block_mask(gen2, Words{1, 0, 3, 0, 1}), 0b10101);
    EXPECT_EQ(touch_block_mask(gen2, Words{2, 2, 2, 2, 2}), 0);
    const TouchBlock force3d = touch_switch_block(H::Zelto2TouchForce3D, TouchCommand::Enable);
    // The block starts at part 1, so its first word sets bit 1 and its fourth sets bit 4.
    EXPECT_EQ(touch_block_mask(force3d, Words{1, 1, 1, 1}), 0b11110);  // the pinky bit is kept
}

// Builds a block of zeros with a few words set. The positions are offsets from the start of the
// block, not register addresses, and must be below count because the write is not checked.
Words block_with(std::size_t count, std::initializer_list<std::pair<std::size_t, std::uint16_t>> set) {
    Words regs(count, 0);
    for (auto [at, v] : set) regs[at] = v;
    return regs;
}

// The order of the halves differs by block. Words 0x0001 and 0x0203 make 0x00010203, or 66051, in
// the generation 2 status block, but 0x03020100, or 50462976, in the single-finger block.
TEST(TouchLayoutTest, ThirtyTwoBitValuesAndRawChannels) {
    // Generation 1, low word first: registers 4006-4007 of the thumb.
    auto gen1 = decode_gen1_status(block_with(GEN1_STATUS_COUNT, {{6, 0x1234}, {7, 0x0001}}));
    // The first word is the low half: 0x0001 * 65536 + 0x1234 = 65536 + 4660 = 70196.
    EXPECT_EQ(gen1[0].self_proximity1, 70196u);
    // The pinky's mutual proximity, 4065-4066.
    gen1 = decode_gen1_status(block_with(GEN1_STATUS_COUNT, {{65, 0x5678}, {66, 0x1234}}));
    EXPECT_EQ(gen1[4].mutual_proximity, 0x12345678u);
    // Generation 2, high word first: 4215-4216.
    auto gen2 = decode_gen2_status(block_with(GEN2_STATUS_COUNT, {{15, 0x0001}, {16, 0x0203}}));
    EXPECT_EQ(gen2[0].self_proximity1, 66051u);
    // The single-finger block reverses the four bytes: 4253-4254.
    EXPECT_EQ(decode_gen2_single(Words{0, 0, 0, 0x0001, 0x0203, 0}).self_proximity1, 50462976u);
    // 24-bit channels: only the low byte of the second register counts.
    Words raw(GEN2_RAW_COUNT, 0);
    // The first register gives the low 16 bits and 0xEF goes above them, so the channel is
    // 0xEFABCD, or 15707085. The 0x12 is dropped.
    raw[0] = 0xABCD;
    raw[1] = 0x12EF;
    EXPECT_EQ(decode_raw_channels(false, raw).thumb.at(0), 15707085u);
}

TEST(TouchLayoutTest, SingleFingerBlocksAreTheStatusBlockRows) {
    Words all(GEN1_STATUS_COUNT);
    // Each register gets a different value, so a field read from the wrong offset cannot match by
    // chance.
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint16_t>(0x100 + 3 * i);
    const auto items = decode_gen1_status(all);
    for (std::size_t f = 0; f < TOUCH_FINGERS; ++f) {
        const RegisterSpan block = gen1_finger_block(f);
        const std::span<const std::uint16_t> rows(all);
        // Block addresses are absolute, so the start of the status block is subtracted to get an
        // index into the words.
        const auto single = decode_gen1_finger(f, rows.subspan(block.address - GEN1_STATUS_ADDRESS, block.count));
        EXPECT_EQ(single.status, items[f].status) << f;
        EXPECT_EQ(single.self_proximity1, items[f].self_proximity1) << f;
        EXPECT_EQ(single.mutual_proximity, items[f].mutual_proximity) << f;
        EXPECT_EQ(single.tangential_direction3, items[f].tangential_direction3) << f;
    }
    // The block of the last finger ends exactly where the status block ends, so no register is
    // left over.
    EXPECT_EQ(gen1_finger_block(4).address + gen1_finger_block(4).count, GEN1_STATUS_ADDRESS + GEN1_STATUS_COUNT);
}

}  // namespace
}  // namespace qv::halvex::api
