/*
 * Tests how a source and destination pair selects the message type to decode, and what is logged
 * when that fails. Each call to decode_halvex_message returns either a variant, whose index tells
 * the direction, or an error with the rejected pair or the decoder's own error. The log capture is
 * shared, so tests that check it clear it before the step they measure.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "proto/hex.hpp"
#include "proto/msg_parser.hpp"
#include "support/log_capture.hpp"

namespace qv::proto {
namespace {

namespace hp = halvex_proto;
using qv::testing::hex;
using qv::testing::LogCapture;

// Variant indices start at 0, so -1 cannot collide with a real one.
constexpr int kInvalid = -1;

TEST(DirectionTest, ThePairAloneChoosesTheMessage) {
    struct Case {
        std::uint8_t source;
        std::uint8_t destination;
        int variant;  // HalvexMessage index, or kInvalid
    };
    // Sources 2, 10 and 253 give the same results, 7 towards 1 and 3 towards 3, while 9 and 254
    // are refused. The aliases hold for the source only: 10 as a destination is invalid, even from
    // 1 or 3, which may send to 2.
    const Case cases[] = {
        {1, 2, 6},          {1, 3, 4},          {3, 1, 1},          {3, 2, 0},
        {2, 1, 7},          {10, 1, 7},         {253, 1, 7},        {2, 3, 3},
        {10, 3, 3},         {253, 3, 3},        {254, 3, kInvalid}, {9, 3, kInvalid},
        {4, 3, kInvalid},   {4, 1, kInvalid},   {3, 10, kInvalid},  {1, 10, kInvalid},
        {2, 2, kInvalid},   {1, 1, kInvalid},   {3, 3, kInvalid},   {2, 10, kInvalid},
        {0, 1, kInvalid},   {255, 3, kInvalid}, {1, 0, kInvalid},   {10, 10, kInvalid},
        {3, 4, kInvalid},   {1, 254, kInvalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.source) << " -> " << int(c.destination));
        LogCapture::get().clear();
        // An empty payload is valid for each message type, so a failure here can only come from
        // the pair.
        auto r = decode_halvex_message(c.source, c.destination, {});
        if (c.variant == kInvalid) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind, ProtoError::Kind::InvalidModule);
            EXPECT_EQ(r.error().msg_type, MsgType::Halvex);
            EXPECT_EQ(r.error().first, c.source);
            EXPECT_EQ(r.error().second, c.destination);
        } else {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(static_cast<int>(r->index()), c.variant);
        }
        // Neither a match nor a refused pair may log; the refusal is reported through the returned
        // error alone.
        EXPECT_TRUE(LogCapture::get().records().empty());
    }
}

// Log text and variant order must stay in step. Indices 2 and 5 are built directly, as no pair in
// the table above yields them.
TEST(DirectionTest, VariantNamesFollowTheirCodes) {
    const char* names[] = {"App2Mtr",    "App2McuStd",  "App2McuPrem", "Mtr2App",
                           "Mcu2AppStd", "Mcu2AppPrem", "Mcu2Mtr",     "Mtr2Mcu"};
    EXPECT_STREQ(halvex_variant_name(HalvexMessage(std::in_place_index<0>)), names[0]);
    EXPECT_STREQ(halvex_variant_name(HalvexMessage(std::in_place_index<2>)), names[2]);
    EXPECT_STREQ(halvex_variant_name(HalvexMessage(std::in_place_index<5>)), names[5]);
    EXPECT_STREQ(halvex_variant_name(HalvexMessage(std::in_place_index<7>)), names[7]);
}

// 2A 02 08 04 is field 5 holding the value 4. std::get throws if another alternative is held, so
// it also checks the direction.
TEST(DirectionTest, DecodedMessageIsOwnedByItsVariant) {
    auto r = decode_halvex_message(2, 1, hex("2A 02 08 04"));
    ASSERT_TRUE(r.has_value());
    const auto& msg = std::get<hp::UMtrToMain>(*r);
    ASSERT_TRUE(msg.hand_type_resp.has_value());
    EXPECT_EQ(msg.hand_type_resp->hand_type, 4);

    auto empty = decode_halvex_message(2, 1, {});
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(std::get<hp::UMtrToMain>(*empty), hp::UMtrToMain{});
}

TEST(DirectionTest, DecodeFailureLogsThePayloadOnlyOnTheStreamPath) {
    LogCapture::get().clear();
    auto r = decode_halvex_message(2, 1, hex("50 01"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ProtoError::Kind::DecodingError);
    EXPECT_EQ(r.error().decode_error.description, "invalid wire type: Varint (expected LengthDelimited)");
    const auto records = LogCapture::get().records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Error);
    EXPECT_EQ(records[0].target, "qv_halvex_sdk::proto::enums");
    // The payload is logged as decimal bytes, so 50 01 appears as [80, 1].
    EXPECT_EQ(records[0].message,
              "Decoding error for type qv_halvex_sdk::generated::halvex_proto::UMtrToMain: [80, 1]");

    // Clearing drops the first record, so the comparison sees only this call. 1A 05 announces five
    // bytes and none follow.
    LogCapture::get().clear();
    auto app = decode_halvex_message(3, 2, hex("1A 05"));
    ASSERT_FALSE(app.has_value());
    EXPECT_EQ(LogCapture::get().messages(log::Level::Error),
              std::vector<std::string>{
                  "Decoding error for type qv_halvex_sdk::generated::halvex_proto::UAppToMtr: [26, 5]"});

    LogCapture::get().clear();
    // Calling the decoders directly fails too but logs nothing: the record comes from
    // decode_halvex_message, not from the message's decode.
    EXPECT_FALSE(hp::UMtrToMain::decode(hex("50 01")).has_value());
    EXPECT_FALSE(hp::UMtrToApp::decode(hex("1A 05")).has_value());
    EXPECT_TRUE(LogCapture::get().records().empty());
}

}  // namespace
}  // namespace qv::proto
