/*
 * Checks the Protobuf wire decoder against hand-written bytes: what it accepts, what it skips, how
 * repeated occurrences combine, and which error it gives for broken input. Hex text becomes a byte
 * vector, goes through a message's own decode or decode_message, and the result is compared with
 * expected fields or with a description and a context stack. The bytes follow the usual key rule,
 * field number times 8 plus wire type, so 52 is field 10, length-delimited. The failure cases sit
 * in one table run by a single loop, while the other tests decode short payloads inline. The last
 * test encodes a message itself and decodes its prefixes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "generated/halvex_proto/codec.hpp"
#include "proto/hex.hpp"

namespace qv::halvex_proto {
namespace {

using qv::testing::hex;
using Stack = std::vector<std::pair<std::string, std::string>>;

// Selects the top-level message for a table row, since the rows share one struct but need
// different decoder types.
enum class Type { UMtrToMain, UMtrToApp, UAppToMtr, UMainToMtr, UAppToMainStd, UMainToAppStd };

// Gives decoders with different result types one return type by discarding the decoded message and
// keeping the error. That is enough for the failure table, which looks at nothing else.
std::expected<void, DecodeError> decode_as(Type t, const std::vector<std::uint8_t>& payload) {
    // Generic over the expected type, so one lambda serves each message; the error is passed on
    // unchanged, with its description and stack.
    auto drop = [](auto r) -> std::expected<void, DecodeError> {
        if (!r) return std::unexpected(r.error());
        return {};
    };
    switch (t) {
        case Type::UMtrToMain: return drop(UMtrToMain::decode(payload));
        case Type::UMtrToApp: return drop(UMtrToApp::decode(payload));
        case Type::UAppToMtr: return drop(decode_message<UAppToMtr>(payload));
        case Type::UMainToMtr: return drop(decode_message<UMainToMtr>(payload));
        case Type::UAppToMainStd: return drop(decode_message<UAppToMainStd>(payload));
        case Type::UMainToAppStd: return drop(decode_message<UMainToAppStd>(payload));
    }
    // Reached only by a value without a case above. It reports success, so a row using such a
    // value stops the table test at ASSERT_FALSE.
    return {};
}

// Writes h n times, each followed by a space, and parses the text once: repeat("33", 3) parses "33
// 33 33 " into three bytes.
std::vector<std::uint8_t> repeat(const std::string& h, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += h + " ";
    return hex(s);
}

// Unknown field 6 as `depth` groups nested in each other.
std::vector<std::uint8_t> nested_groups(int depth) {
    // 0x33 is 6 * 8 + 3, the start of group 6, and 0x34 is 6 * 8 + 4, its end. All starts come
    // before all ends, so the groups nest instead of following one another, and the result has 2 *
    // depth bytes.
    auto out = repeat("33", depth);
    auto ends = repeat("34", depth);
    out.insert(out.end(), ends.begin(), ends.end());
    return out;
}

// One row of the failure table. The stack holds message and field pairs with the innermost first,
// and it stays empty when the failure happens outside any defined field, such as in a key or in a
// skipped field.
struct BadPayload {
    const char* what;
    Type type;
    std::vector<std::uint8_t> payload;
    std::string description;
    Stack stack;
};

// Descriptions and stacks are compared exactly, so rewording an error or changing where a context
// pair is added breaks rows here.
TEST(DecodeTest, MalformedPayloadsGiveExactErrorsAndContexts) {
    // Shared by the rows that send key 0A, or 126's key F2 07, with wire type 2 where the field is
    // a varint.
    const std::string lv_expected_varint = "invalid wire type: LengthDelimited (expected Varint)";
    // Two length errors must stay apart. In 52 05 08 01 the length 5 exceeds the two bytes left,
    // which is an underflow. In 52 02 08 80 01 the message covers only 08 80, but the varint also
    // takes the 01 after it, so the bytes exist and the declared length is exceeded. The inner
    // field was read by then, so only the outer pair is on the stack. Limits also show up as
    // numbers: 80 80 80 80 10 is 16 << 28, or 4294967296, one above the largest 32-bit key, and a
    // tenth varint byte has room for just the 64th bit.
    const std::vector<BadPayload> cases = {
        {"field 10 as a varint", Type::UMtrToMain, hex("50 01"),
         "invalid wire type: Varint (expected LengthDelimited)", {{"UMtrToMain", "rs485_cfg_resp"}}},
        {"field 10 longer than what is left", Type::UMtrToMain, hex("52 05 08 01"), "buffer underflow",
         {{"UMtrToMain", "rs485_cfg_resp"}}},
        {"ends inside a key", Type::UMtrToMain, hex("80"), "invalid varint", {}},
        {"key above 32 bits", Type::UMtrToMain, hex("80 80 80 80 10"), "invalid key value: 4294967296", {}},
        {"wire type 6", Type::UMtrToMain, hex("0E"), "invalid wire type value: 6", {}},
        {"wire type 7", Type::UMtrToMain, hex("0F 00"), "invalid wire type value: 7", {}},
        {"tag 0", Type::UMtrToMain, hex("00"), "invalid tag value: 0", {}},
        {"tag 0 length-delimited", Type::UMtrToMain, hex("02 00"), "invalid tag value: 0", {}},
        {"lone end group", Type::UMtrToMain, hex("34"), "unexpected end group tag", {}},
        {"group ended by another number", Type::UMtrToMain, hex("33 08 01 3C"), "unexpected end group tag", {}},
        {"group never ended", Type::UMtrToMain, hex("33 08 01"), "invalid varint", {}},
        {"end group on a defined field", Type::UMtrToMain, hex("0C"),
         "invalid wire type: EndGroup (expected LengthDelimited)", {{"UMtrToMain", "imu_data"}}},
        {"start group on a defined field", Type::UMtrToMain, hex("0B 0C"),
         "invalid wire type: StartGroup (expected LengthDelimited)", {{"UMtrToMain", "imu_data"}}},
        {"tenth varint byte above 1", Type::UMtrToMain, hex("30 FF FF FF FF FF FF FF FF FF 02"), "invalid varint", {}},
        {"eleven-byte varint", Type::UMtrToMain, hex("30 FF FF FF FF FF FF FF FF FF FF 01"), "invalid varint", {}},
        {"skipped fixed64 cut off", Type::UMtrToMain, hex("31 00 00 00"), "buffer underflow", {}},
        {"skipped fixed32 cut off", Type::UMtrToMain, hex("35 00"), "buffer underflow", {}},
        {"skipped bytes cut off", Type::UMtrToMain, hex("3A 03 00"), "buffer underflow", {}},
        {"101 nested unknown groups", Type::UMtrToMain, nested_groups(101), "recursion limit reached", {}},
        {"nested field of the wrong wire type", Type::UMtrToMain, hex("52 02 0A 00"), lv_expected_varint,
         {{"Rs485Config", "id"}, {"UMtrToMain", "rs485_cfg_resp"}}},
        {"nested varint runs past its message", Type::UMtrToMain, hex("52 02 08 80 01"),
         "delimited length exceeded", {{"UMtrToMain", "rs485_cfg_resp"}}},
        {"float with three bytes left", Type::UMtrToMain, hex("22 03 0D 00 00"), "buffer underflow",
         {{"BatVoltResp", "bat_volt"}, {"UMtrToMain", "bat_volt_resp"}}},
        {"float as a varint", Type::UMtrToMain, hex("22 02 08 00"),
         "invalid wire type: Varint (expected ThirtyTwoBit)",
         {{"BatVoltResp", "bat_volt"}, {"UMtrToMain", "bat_volt_resp"}}},
        {"old build date not UTF-8", Type::UMtrToApp, hex("1A 05 0A 03 0A 01 FF"),
         "invalid string value: data is not UTF-8 encoded",
         {{"BuildInfo", "build_date"}, {"DeprecatedDevInfoFeedback", "build_info"},
          {"UMtrToApp", "device_info_feedback"}}},
        {"oneof member of the wrong wire type", Type::UMtrToApp, hex("0A 04 1A 02 0A 00"), lv_expected_varint,
         {{"ExtraInfo", "extra"}, {"MtrOtaResp", "cmd_extra_info"}, {"UMtrToApp", "ota_resp"}}},
        {"repeated uint32 as fixed32", Type::UMtrToApp, hex("2A 09 2A 07 0A 05 0D 00 00 00 00"),
         "invalid wire type: ThirtyTwoBit (expected Varint)",
         {{"FingerAttributesDef", "mtr_rotate_speed_max"}, {"HandDefsVars", "finger_attr"},
          {"HandInfoResp", "hand_defs_vars"}, {"UMtrToApp", "hand_info_resp"}}},
        {"packed varint runs past its block", Type::UMtrToApp, hex("2A 06 32 04 12 01 80 01"),
         "delimited length exceeded",
         {{"ForceControl", "pwm_limit_force_small"}, {"HandInfoResp", "force_control_paras"},
          {"UMtrToApp", "hand_info_resp"}}},
        {"packed block longer than what is left", Type::UMtrToApp, hex("2A 04 32 02 12 05"), "buffer underflow",
         {{"ForceControl", "pwm_limit_force_small"}, {"HandInfoResp", "force_control_paras"},
          {"UMtrToApp", "hand_info_resp"}}},
        {"factory tag 126 as length-delimited", Type::UAppToMtr, hex("22 03 F2 07 00"), lv_expected_varint,
         {{"MtrFactoryOpReq", "get_build_info"}, {"UAppToMtr", "factory_req"}}},
        {"second PID entry broken", Type::UAppToMtr, hex("22 08 2A 00 2A 02 0A 00 2A 00"), lv_expected_varint,
         {{"SetPidCmd", "r#type"}, {"MtrFactoryOpReq", "set_pid_param_perm"}, {"UAppToMtr", "factory_req"}}},
        {"firmware data past its message", Type::UAppToMtr, hex("0A 07 12 03 12 03 AA BB CC"),
         "delimited length exceeded", {{"OtaOpReq", "firmware_data"}, {"UAppToMtr", "ota_operation_request"}}},
        {"firmware data past the payload", Type::UAppToMtr, hex("0A 05 12 03 12 09 AA"), "buffer underflow",
         {{"FirmwareData", "data"}, {"OtaOpReq", "firmware_data"}, {"UAppToMtr", "ota_operation_request"}}},
        {"PID gain with three bytes left", Type::UAppToMtr, hex("2A 06 1A 04 15 00 00 00"), "buffer underflow",
         {{"PidParam", "ki"}, {"SetPidCmd", "pid_param"}, {"UAppToMtr", "set_pid_param_temp"}}},
        {"PID type as length-delimited", Type::UAppToMtr, hex("2A 02 0A 00"), lv_expected_varint,
         {{"SetPidCmd", "r#type"}, {"UAppToMtr", "set_pid_param_temp"}}},
        {"channel data cut off", Type::UMainToAppStd, hex("12 05 2A 03 0A 05 01"), "buffer underflow",
         {{"ChannelData", "data"}, {"EmgData", "channel_data"}, {"UMainToAppStd", "emg_data"}}},
        {"board serial not UTF-8", Type::UAppToMainStd, hex("42 04 1A 02 C0 80"),
         "invalid string value: data is not UTF-8 encoded",
         {{"MainFactoryOpReq", "board_sn"}, {"UAppToMainStd", "factory_req"}}},
        {"vibration item field as length-delimited", Type::UAppToMainStd, hex("6A 04 12 02 0A 00"),
         lv_expected_varint,
         {{"VibrationItem", "pwm_period_usec"}, {"VibrationConfig", "low_strength_short"},
          {"UAppToMainStd", "vibration_config"}}},
        {"surrogate in a string", Type::UMainToAppStd, hex("32 05 0A 03 ED A0 80"),
         "invalid string value: data is not UTF-8 encoded",
         {{"MainInfoResp", "device_name"}, {"UMainToAppStd", "mainboard_info"}}},
    };
    // The trace names the row in a failure message. ASSERT_FALSE leaves the whole test, because
    // reading error() on a successful result would be invalid, so later rows do not run after such
    // a failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = decode_as(c.type, c.payload);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().description, c.description);
        // Compares order as well as content: a pair is expected for each enclosing field, from the
        // failing one outwards.
        EXPECT_EQ(r.error().stack, c.stack);
    }
}

// Zero bytes are a valid encoding, equal to a default-constructed message, so callers cannot treat
// an empty payload as an error.
TEST(DecodeTest, EmptyPayloadIsAMessageWithEverythingAbsent) {
    auto m = UMtrToMain::decode({});
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(*m, UMtrToMain{});
}

// 32 00 is field 6 with length 0. The sub-message must exist with default contents, because its
// presence alone carries the request.
TEST(DecodeTest, PresentButEmptyDiffersFromAbsent) {
    auto m = decode_message<UMainToMtr>(hex("32 00"));
    ASSERT_TRUE(m.has_value());
    UMainToMtr expected;
    expected.hand_type_req = GenericReq{false};
    EXPECT_EQ(*m, expected);

    // Field 3 arrives with a body of 08 05, which adds nothing to euler_raw: the angle message is
    // present while its list stays empty.
    auto e = decode_message<ImuData>(hex("1A 02 08 05"));
    ASSERT_TRUE(e.has_value());
    ASSERT_TRUE(e->euler_angle.has_value());
    EXPECT_TRUE(e->euler_angle->euler_raw.empty());
}

TEST(DecodeTest, UnknownFieldsOfEveryWireTypeAreSkipped) {
    // Holds only known fields: field 4 with the float 0x41480000, which is 12.5, and field 10 with
    // id 10 and baudrate 1. Its decoded form is the reference for the payload with unknown fields
    // mixed in.
    const auto base = hex("22 05 0D 00 00 48 41 52 04 08 0A 10 01");
    auto expected = UMtrToMain::decode(base);
    ASSERT_TRUE(expected.has_value());
    EXPECT_FLOAT_EQ(expected->bat_volt_resp->bat_volt, 12.5f);
    const auto with_unknown = hex(
        "30 05"                      // 6 varint
        "22 05 0D 00 00 48 41"       // 4
        "39 01 02 03 04 05 06 07 08" // 7 fixed64
        "4D 01 02 03 04"             // 9 fixed32
        "5A 02 AA BB"                // 11 bytes
        "52 04 08 0A 10 01"          // 10
        "33 08 01 3B 3C 34");        // 6 group holding a varint and an empty group 7
    auto m = UMtrToMain::decode(with_unknown);
    ASSERT_TRUE(m.has_value()) << m.error().description;
    // Full equality shows that skipped fields leave no trace in the message and that decoding
    // resumes at the right byte after each of them.
    EXPECT_EQ(*m, *expected);

    // Unknown numbers inside sub-messages too, and deep groups within the budget.
    auto hc = decode_message<UAppToMainStd>(hex("52 0D 08 07 12 01 00 18 03 20 FE FF FF FF 0F"));
    ASSERT_TRUE(hc.has_value());
    EXPECT_EQ(hc->hand_config, (HandConfig{3, -2}));

    // One level below the failing row of 101 in the table; together they fix the limit at exactly
    // 100 nested unknown groups.
    EXPECT_TRUE(UMtrToMain::decode(nested_groups(100)).has_value());
    auto deep = nested_groups(64);
    ASSERT_EQ(deep.size(), 128u);
    // 2A opens field 5 and 80 01 is the length 128, matching the 64 start and 64 end bytes
    // asserted above. Changing the depth means changing this length too.
    auto in_sub = hex("2A 80 01");
    in_sub.insert(in_sub.end(), deep.begin(), deep.end());
    EXPECT_TRUE(UMtrToMain::decode(in_sub).has_value());  // inside HandTypeResp
}

// Covers how a varint is narrowed or kept for each field type, and that floats are taken bit for
// bit.
TEST(DecodeTest, ScalarValuesFollowTheirKinds) {
    // int32 as the ten-byte form of -5, bool as 2, uint32 keeps the low 32 bits, uint64 keeps all.
    auto hc = decode_message<HandConfig>(hex("18 FB FF FF FF FF FF FF FF FF 01"));
    EXPECT_EQ(hc->gesture_to_locked, -5);
    auto g = decode_message<GenericReq>(hex("08 02"));
    EXPECT_TRUE(g->req);
    auto rs = decode_message<Rs485Config>(hex("10 85 80 80 80 10"));  // 2^32 + 5
    EXPECT_EQ(rs->baudrate, 5u);
    auto bi = decode_message<BuildInfo>(hex("08 80 80 80 80 80 20"));  // 2^40
    EXPECT_EQ(bi->timestamp, 1ull << 40);
    // Enumerations keep numbers that name no member, negative ones included.
    auto ddif = decode_message<DeprecatedDevInfoFeedback>(hex("28 09"));
    EXPECT_EQ(ddif->hand_type, 9);
    auto imu = decode_message<ImuCmd>(hex("08 11 10 FF FF FF FF FF FF FF FF FF 01"));
    EXPECT_EQ(imu->set_acc_sr, 17);
    EXPECT_EQ(imu->set_gyro_sr, -1);
    // The little-endian bytes give 0x7FC00000, a NaN, and 0xBF800000, which is -1.0. NaN never
    // equals itself, so the first needs isnan instead of a comparison.
    auto nan = decode_message<PidParam>(hex("0D 00 00 C0 7F 15 00 00 80 BF"));
    EXPECT_TRUE(std::isnan(nan->kp));
    EXPECT_EQ(nan->ki, -1.0f);
}

TEST(DecodeTest, RepeatedOccurrencesMerge) {
    // A message field merges, a scalar takes the last value, strings and bytes are replaced.
    auto mtr = decode_message<UMainToMtr>(hex("12 02 08 01 12 02 20 01"));
    ASSERT_TRUE(mtr->mtr_cmd.has_value());
    EXPECT_EQ(mtr->mtr_cmd->ctrl_mode, 1);
    EXPECT_TRUE(mtr->mtr_cmd->lock_fingers);

    auto imu = decode_message<ImuData>(hex("0A 02 08 01 0A 02 10 10"));
    EXPECT_EQ(imu->acc_data, (AccData{1, 16, {}}));

    // Merging works per field: 10 comes from the first occurrence, 20 from the second, and the
    // middle value, never sent, stays 0. The scalar ctrl goes from 1 to 2.
    auto vib = decode_message<VibrationConfig>(hex("12 02 08 0A 12 02 18 14 08 01 08 02"));
    EXPECT_EQ(vib->low_strength_short, (VibrationItem{10, 0, 20}));
    EXPECT_EQ(vib->ctrl, 2);

    // Field 4 carries "ab" and then "c"; the result is "c", not "abc". FirmwareData below does the
    // same with bytes, so chunks sent in one message would not be joined.
    auto log = decode_message<SysLog>(hex("22 02 61 62 22 01 63 1A 01 78"));
    EXPECT_EQ(log->message, "c");
    EXPECT_EQ(log->file_name, "x");
    auto fw = decode_message<FirmwareData>(hex("12 02 01 02 12 01 03"));
    EXPECT_EQ(fw->data, hex("03"));

    // Lists append, packed and unpacked alike, in the order received.
    auto fb = decode_message<MtrFeedback>(hex("0A 00 0A 00 0A 03 0A 01 07"));
    ASSERT_EQ(fb->current_finger_status.size(), 3u);
    EXPECT_EQ(fb->current_finger_status[2].positions, hex("07"));

    // 12 03 01 02 03 is a packed block of three values and 10 04 a single one for the same field
    // 2. The next two payloads put single values after and around a block; an explicit 0 is kept
    // as an element.
    auto fc = decode_message<ForceControl>(hex("12 03 01 02 03 10 04"));
    EXPECT_EQ(fc->pwm_limit_force_small, (std::vector<std::int32_t>{1, 2, 3, 4}));
    auto fa = decode_message<FingerAttributesDef>(hex("0A 02 01 02 08 03"));
    EXPECT_EQ(fa->mtr_rotate_speed_max, (std::vector<std::uint32_t>{1, 2, 3}));
    auto ff = decode_message<FingerFault>(hex("08 7F 0A 02 01 02 08 00"));
    EXPECT_EQ(ff->finger_fault_status, (std::vector<std::int32_t>{127, 1, 2, 0}));

    // The entry for field 3 between two entries of field 2 does not split the list: each field
    // collects its own elements.
    auto vd = decode_message<VibrationDebugReq>(hex("12 02 08 01 1A 00 12 02 08 02"));
    ASSERT_EQ(vd->motor_cfg0.size(), 2u);
    EXPECT_EQ(vd->motor_cfg0[1].pwm_period_usec, 2u);
    EXPECT_EQ(vd->motor_cfg1.size(), 1u);
}

// Setting one member discards the other, whichever order they come in. 80 20 is 32 << 7, or 4096.
TEST(DecodeTest, OneofTakesTheMemberLastSeen) {
    auto a = decode_message<ExtraInfo>(hex("08 80 20 10 03"));
    EXPECT_EQ(a->extra, ExtraInfo::Extra(ExtraInfo::FirmwareInfoErrcode{3}));
    auto b = decode_message<ExtraInfo>(hex("10 03 08 80 20"));
    EXPECT_EQ(b->extra, ExtraInfo::Extra(ExtraInfo::NextOffsetExpected{4096}));
    // An explicit zero still selects the member, unlike the empty payload below, which leaves the
    // oneof unset.
    auto zero = decode_message<ExtraInfo>(hex("08 00"));
    EXPECT_EQ(zero->extra, ExtraInfo::Extra(ExtraInfo::NextOffsetExpected{0}));
    EXPECT_FALSE(decode_message<ExtraInfo>({})->extra.has_value());
}

// Field numbers from 16 up no longer fit a one-byte key. F2 07 is 114 + 7 * 128 = 1010, which is
// 126 * 8 + 2, and E8 07 is 1000, field 125 as a varint.
TEST(DecodeTest, FactoryResponseUsesTwoByteKeysAndSkipsTheGap) {
    // 126: BuildInfo {timestamp 7}; 127: 1; 6 and 125 are not assigned.
    auto r = decode_message<FactoryResp>(hex("08 01 30 05 E8 07 02 F2 07 02 08 07 F8 07 01"));
    ASSERT_TRUE(r.has_value()) << r.error().description;
    EXPECT_EQ(r->set_sn, 1);
    ASSERT_TRUE(r->build_info.has_value());
    EXPECT_EQ(r->build_info->timestamp, 7u);
    EXPECT_EQ(r->change_debug_level, 1);
}

TEST(DecodeTest, ValidPayloadsDecodeInFull) {
    auto std_msg = decode_message<UAppToMainStd>(hex("58 07"));
    ASSERT_TRUE(std_msg.has_value());
    UAppToMainStd expected;
    expected.message_id = 7;
    EXPECT_EQ(*std_msg, expected);

    // Bytes carry no text rule; field 8 of UMainToAppStd is not assigned.
    auto mac = decode_message<UAppToMainStd>(hex("42 04 12 02 C0 80"));
    ASSERT_TRUE(mac.has_value());
    EXPECT_EQ(mac->factory_req->mac_address, hex("C0 80"));
    auto app = decode_message<UMainToAppStd>(hex("40 01 38 05"));
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(app->message_id, 5u);

    auto both = UMtrToMain::decode(hex("12 02 10 03 52 02 08 0A"));
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ(both->motor_feedback->seq_num, 3u);
    EXPECT_EQ(both->rs485_cfg_resp->id, 10u);
    // The sub-message was sent without a baudrate, so the plain scalar reads 0; only optional
    // fields such as imu_data can show absence.
    EXPECT_EQ(both->rs485_cfg_resp->baudrate, 0u);
    EXPECT_FALSE(both->imu_data.has_value());
}

// Decoding must report an error for each incomplete prefix and must not return a partly filled
// message as a success.
TEST(DecodeTest, EveryCutOfANestedPayloadFailsCleanly) {
    // One top-level field holding nested messages, strings, floats and lists: every proper
    // prefix ends inside it.
    UMtrToApp msg;
    auto& info = msg.hand_info_resp.emplace();
    info.board_sn = "SN1";
    info.fw_version = "1.0";
    info.bat_volt = 12.5f;
    info.finger_fault.emplace().finger_fault_status = {127, 1};
    auto& defs = info.hand_defs_vars.emplace();
    defs.finger_attr.emplace().mtr_rotate_speed_max = {300, 5};
    defs.battery_profile.emplace().max_current_m_a = 2000;
    auto& force = info.force_control_paras.emplace();
    force.force_level = 2;
    force.stall_current_force_full = {-1, 7};
    const auto payload = encode_message(msg);
    // The round trip proves the full payload valid first, so the failures below come from the
    // cutting alone.
    auto back = UMtrToApp::decode(payload);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, msg);
    for (std::size_t n = 0; n < payload.size(); ++n) {
        const std::vector<std::uint8_t> cut(payload.begin(), payload.begin() + static_cast<long>(n));
        auto r = UMtrToApp::decode(cut);
        // No bytes at all is the one prefix that decodes, as an empty message.
        if (n == 0) {
            EXPECT_TRUE(r.has_value());
            continue;
        }
        ASSERT_FALSE(r.has_value()) << "cut at " << n;
        const auto& d = r.error().description;
        // A cut just after the key, or inside the length, leaves an unfinished varint. Once the
        // length is complete it promises more bytes than remain, which is an underflow. Adding a
        // second top-level field would break this, since a cut between the two fields would
        // decode.
        EXPECT_TRUE(d == "buffer underflow" || d == "invalid varint") << d;
    }
}

}  // namespace
}  // namespace qv::halvex_proto
