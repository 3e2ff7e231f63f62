/*
 * Encodes hand-built messages and compares the result with wire bytes written out in full, so each
 * encoding rule is pinned by a concrete example. Short examples go through expect_encodes, which
 * also checks the computed length and a decode followed by a second encode. One test derives the
 * expected size by separate arithmetic, and the last one compares whole decoded messages with the
 * originals. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "generated/halvex_proto/codec.hpp"
#include "proto/hex.hpp"

namespace qv::halvex_proto {
namespace {

using qv::testing::hex;
using qv::testing::to_hex;

// The round trip is judged by encoding the decoded message again, so nothing here relies on
// comparing messages. A failed ASSERT leaves only this helper; the calling test goes on.
template <typename M>
void expect_encodes(const M& msg, const char* expected) {
    const auto bytes = encode_message(msg);
    EXPECT_EQ(to_hex(bytes), to_hex(hex(expected)));
    EXPECT_EQ(encoded_len(msg), bytes.size());
    auto back = decode_message<M>(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().description;
    EXPECT_EQ(encode_message(*back), bytes);
}

TEST(EncodeTest, RequestMessagesOfTheApplication) {
    UAppToMtr empty;
    expect_encodes(empty, "");

    UAppToMtr hand_info;
    hand_info.hand_info_req = GenericReq{true};
    // 1A is field 3 with a length, 02 is that length, and 08 01 is field 1 holding true. With
    // false the inner field vanishes, but the request stays present as 1A 00.
    expect_encodes(hand_info, "1A 02 08 01");
    hand_info.hand_info_req = GenericReq{false};
    expect_encodes(hand_info, "1A 00");

    UAppToMtr force;
    force.factory_req.emplace().set_force_control_paras.emplace().force_level =
        to_number(ForceControlLevel::Normal);
    expect_encodes(force, "22 04 32 02 08 02");

    MtrFactoryOpReq keys;
    keys.get_build_info = true;
    keys.set_debug_level = 3;
    // Field numbers above 15 need a longer tag: F0 07 is 7 * 128 + 112 = 1008 = 126 * 8, so field
    // 126 as a varint.
    expect_encodes(keys, "F0 07 01 F8 07 03");

    UAppToMtr deprecated;
    deprecated.deprecated_device_info_request.emplace();
    expect_encodes(deprecated, "12 00");
}

TEST(EncodeTest, FieldsGoOutByNumberWithListsInPlace) {
    MtrFactoryOpReq req;
    req.set_hand_defs_vars.emplace();
    // Default elements of a repeated message still go out, as 2A 00, so the list keeps its length
    // and order.
    req.set_pid_param_perm = {SetPidCmd{}, SetPidCmd{1, 0, std::nullopt}, SetPidCmd{}};
    req.set_force_control_paras.emplace();
    req.set_sn = "A";
    expect_encodes(req, "12 01 41 22 00 2A 00 2A 02 08 01 2A 00 32 00");

    // Declared order puts hand_config first; the wire follows the numbers.
    UMainToAppStd main;
    main.message_id = 5;
    main.hand_config = HandConfig{2, 0};
    expect_encodes(main, "38 05 4A 02 18 02");
}

TEST(EncodeTest, NegativeNumbersAndUndefinedEnumerationValues) {
    MotorGearsDef gears;
    gears.no_load_m_a_min = -1;
    // A negative int32 is sign-extended to 64 bits first, so -1 takes ten varint bytes.
    expect_encodes(gears, "28 FF FF FF FF FF FF FF FF FF 01");

    ForceControl fc;
    fc.pwm_limit_force_small = {-1, 0};
    // The packed length 0B is ten bytes for -1 plus one for the zero: a zero is written inside a
    // list, unlike in a single field.
    expect_encodes(fc, "12 0B FF FF FF FF FF FF FF FF FF 01 00");

    MtrCmd cmd;
    cmd.ctrl_mode = 9;
    expect_encodes(cmd, "08 09");
    cmd.ctrl_mode = -2;
    expect_encodes(cmd, "08 FE FF FF FF FF FF FF FF FF 01");

    FingerAttributesDef zeros;
    zeros.mtr_rotate_speed_max = {0, 0, 0};
    expect_encodes(zeros, "0A 03 00 00 00");
}

TEST(EncodeTest, FloatsAreLeftOutOnlyWhenEqualToZero) {
    PidParam p;
    p.kp = -0.0f;
    // -0.0f compares equal to zero and is left out. NaN compares unequal to zero, so it is
    // written, as little-endian 7FC00000.
    expect_encodes(p, "");
    p.kp = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(to_hex(encode_message(p)), "0D 00 00 C0 7F");
    p.kp = 0.0f;
    p.kd = 1.5f;
    expect_encodes(p, "1D 00 00 C0 3F");
}

TEST(EncodeTest, OneofMemberIsWrittenEvenAtZero) {
    ExtraInfo e;
    expect_encodes(e, "");
    e.extra = ExtraInfo::NextOffsetExpected{0};
    // Which member is set is information in itself, so its zero must be written for the decoder to
    // see the choice.
    expect_encodes(e, "08 00");
    e.extra = ExtraInfo::FirmwareInfoErrcode{0};
    expect_encodes(e, "10 00");
}

TEST(EncodeTest, MotorCommandLengthMatchesItsFormula) {
    // A varint carries seven bits per byte: 127 takes one byte, 16383 two and 16384 three.
    auto varint_size = [](std::uint64_t v) {
        std::size_t n = 1;
        while (v >>= 7) ++n;
        return n;
    };
    struct Case {
        std::int32_t ctrl_mode;
        std::size_t positions;
        std::size_t speeds;
        std::int32_t sample_rate;
        bool lock;
        bool status;
    };
    // The values sit at varint size boundaries. The third case gives 8 + 203 = 211 for the status,
    // 214 with its tag and length, then 11 for -1, 3 for 16383 and 2 for the flag: 230 bytes.
    const Case cases[] = {
        {0, 0, 0, 0, false, false}, {1, 6, 0, 0, false, true},    {-1, 6, 200, 16383, true, true},
        {127, 0, 0, 16384, false, true}, {3, 0, 130, 0, true, true},
    };
    for (const auto& c : cases) {
        MtrCmd cmd;
        cmd.ctrl_mode = c.ctrl_mode;
        cmd.sample_rate = c.sample_rate;
        cmd.lock_fingers = c.lock;
        std::size_t expected = 0;
        if (c.status) {
            auto& st = cmd.expect_status.emplace();
            st.positions.assign(c.positions, 1);
            st.speeds.assign(c.speeds, 2);
            std::size_t l = 0;
            for (std::size_t n : {c.positions, c.speeds})
                if (n) l += 1 + varint_size(n) + n;
            expected += 1 + varint_size(l) + l;
        }
        // Widening to int64_t before the unsigned cast gives the sign extension the encoder uses,
        // hence ten bytes for -1.
        if (c.ctrl_mode) expected += 1 + varint_size(static_cast<std::uint64_t>(std::int64_t{c.ctrl_mode}));
        if (c.sample_rate) expected += 1 + varint_size(static_cast<std::uint64_t>(c.sample_rate));
        if (c.lock) expected += 2;
        EXPECT_EQ(encoded_len(cmd), expected);
        EXPECT_EQ(encode_message(cmd).size(), expected);
    }
}

TEST(EncodeTest, RichMessagesSurviveARoundTrip) {
    UMtrToApp app;
    auto& ota = app.ota_resp.emplace();
    ota.cmd_code = 3;
    ota.cmd_status = 5;
    ota.cmd_extra_info.emplace().extra = ExtraInfo::NextOffsetExpected{4096};
    auto& log = app.sys_log.emplace();
    log.message = "h\xC3\xA9llo\n";
    log.line_num = 7;
    auto& ddif = app.device_info_feedback.emplace();
    ddif.build_info.emplace().build_tag = 2;
    ddif.finger_fault.emplace().finger_fault_status = {0, 4, 127};
    ddif.hand_type = -3;
    auto& fr = app.factory_resp.emplace();
    fr.build_info.emplace().timestamp = 0xFFFFFFFFFFFFFFFFull;
    fr.change_debug_level = 4;
    auto back = UMtrToApp::decode(encode_message(app));
    ASSERT_TRUE(back.has_value()) << back.error().description;
    EXPECT_EQ(*back, app);

    UAppToMainStd std_msg;
    auto& tp = std_msg.training_param_write.emplace();
    tp.grip_config.emplace().grip.emplace().end_position = {9, 8};
    tp.lr_param.emplace().class_4_coef_ch2 = -1e-7f;
    // The empty second item checks that a default element at the end of a list is not lost.
    std_msg.vibration_debug_req.emplace().motor_cfg1 = {VibrationItem{1, 2, 3}, VibrationItem{}};
    std_msg.message_id = 0xFFFFFFFFu;
    auto back2 = decode_message<UAppToMainStd>(encode_message(std_msg));
    ASSERT_TRUE(back2.has_value());
    EXPECT_EQ(*back2, std_msg);
}

}  // namespace
}  // namespace qv::halvex_proto
