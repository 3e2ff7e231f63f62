/*
 * Pins the exact text that messages, decode errors and protocol wrappers turn into, in a one-line
 * and an indented form that look like Rust's Debug output. Each test fills a struct, passes it to
 * to_text or fmt_halvex_message and compares the string, so a renamed field, a changed field order
 * or a different enum name shows up as a failure. The one-line form is the default, and a second
 * argument of true selects the indented one.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "generated/halvex_proto/text_form.hpp"
#include "proto/msg_parser.hpp"
#include "utils/json.hpp"

namespace qv::halvex_proto {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(TextFormTest, FloatsByTheTextRule) {
    struct Case {
        float v;
        const char* text;
    };
    // Plain decimals are used from 0.0001 up to below 1e16 and keep at least one digit after the
    // point, so 12 gives 12.0. Outside that range the exponent form takes over, without a forced
    // .0: 0.00005 gives 5e-5 and 1e16 stays 1e16. Zero is plain and keeps its sign. The digits are
    // the shortest that identify the float, so 7.4f must not show the extra digits it would have
    // as a double.
    const Case cases[] = {
        {12.0f, "12.0"},     {7.4f, "7.4"},          {0.0f, "0.0"},        {-0.0f, "-0.0"},
        {0.0001f, "0.0001"}, {0.00005f, "5e-5"},     {0.000015f, "1.5e-5"}, {1e16f, "1e16"},
        {1e15f, "1000000000000000.0"}, {-2.5e17f, "-2.5e17"}, {kNaN, "NaN"}, {kInf, "inf"},
        {-kInf, "-inf"},
    };
    // A message with a single float field is enough to reach the float rule through the public
    // to_text.
    for (const auto& c : cases) EXPECT_EQ(to_text(BatVoltResp{c.v}), std::string("BatVoltResp { bat_volt: ") + c.text + " }");
}

TEST(TextFormTest, GoldenTexts) {
    UMainToMtr worked;
    worked.hand_type_req = GenericReq{true};
    ExtraInfo offset;
    offset.extra = ExtraInfo::NextOffsetExpected{4096};
    ExtraInfo crc;
    crc.extra = ExtraInfo::FirmwareInfoErrcode{3};
    // Code 3 has a name, FwCrc, while 7 has none and must fall back to the bare number inside the
    // same variant.
    ExtraInfo unnamed;
    unnamed.extra = ExtraInfo::FirmwareInfoErrcode{7};
    MtrOtaResp ota;
    ota.cmd_code = 3;
    ota.cmd_status = 11;
    ota.cmd_extra_info = offset;
    SetPidCmd pid{1, 1, PidParam{1.5f, 3.0f, kNaN}};
    MtrFactoryOpReq key;
    key.operation_key = "factory-secret";
    // One default command in the list shows how zero enum values and an unset pid_param print
    // inside a list element.
    key.set_pid_param_perm = {SetPidCmd{}};
    MtrFactoryOpReq no_key;
    SysLog log;
    log.file_name = "";
    log.message = "a\"b\\c\n\r\t" + std::string(1, '\0') + "'\xC3\xA9\xCC\x81\xE2\x80\x8B\x7F\xC2\xA0 \xE6\x89\x8B";
    BuildInfo build;
    // The largest 64-bit unsigned value, which would print as -1 if it passed through a signed
    // type and lose digits through a double.
    build.timestamp = 18446744073709551615ull;
    build.git_branch_name = "main";
    ForceControl force;
    force.force_level = 3;
    // The values cover a negative number and the largest signed 32-bit one; the other five lists
    // stay empty and must print as [].
    force.pwm_limit_force_small = {-1, 0, 2147483647};

    struct Case {
        std::string text;
        const char* expected;
    };
    // Unset optionals print as None, empty lists as [] and unset strings as a pair of quotes, so
    // no field is dropped. Enum numbers print as names where one exists and as numbers otherwise:
    // motor movement {0, 3, 7} gives [Idle, Stall, 7]. Names belong to the enum of the particular
    // message, so 127 is NoFaultDetected in FingerFault but stays 127 in the deprecated one. A
    // non-empty operation key prints as <redacted>, even the one-letter "k".
    const Case cases[] = {
        {to_text(worked),
         "UMainToMtr { imu_cmd: None, mtr_cmd: None, led_cmd: None, bat_volt_req: None, go_hibernation: None, "
         "hand_type_req: Some(GenericReq { req: true }), button_req: None, motor_movement_req: None, "
         "finger_status_req: None, rs485_cfg_req: None, rs485_cfg: None, still_current_limit_req: None, "
         "still_current_limit: None }"},
        {to_text(UMtrToMain{}),
         "UMtrToMain { imu_data: None, motor_feedback: None, button_event: None, bat_volt_resp: None, "
         "hand_type_resp: None, movement_resp: None, rs485_cfg_resp: None, still_current_limit: None }"},
        {to_text(UMainToAppStd{}),
         "UMainToAppStd { factory_resp: None, emg_data: None, imu_data: None, training_param_resp: None, "
         "mainboard_status: None, mainboard_info: None, hand_config: None, message_id: 0, vibration_config: None }"},
        {to_text(HandTypeResp{4}), "HandTypeResp { hand_type: MiniLeft }"},
        {to_text(HandTypeResp{9}), "HandTypeResp { hand_type: 9 }"},
        {to_text(MtrMovementResp{}), "MtrMovementResp { motor_movement: [] }"},
        {to_text(MtrMovementResp{{0, 3, 7}}), "MtrMovementResp { motor_movement: [Idle, Stall, 7] }"},
        {to_text(FingerFault{{0, 127}}), "FingerFault { finger_fault_status: [Unused, NoFaultDetected] }"},
        {to_text(DeprecatedDevInfoFeedback::FingerFault{{0, 127}}),
         "FingerFault { finger_fault_status: [NoFault, 127] }"},
        {to_text(DeprecatedDevInfoFeedback::BuildInfo{}),
         "BuildInfo { build_date: \"\", build_time: \"\", build_project: \"\", git_branch: \"\", "
         "git_commit_hash: \"\", build_tag: InvalidBuild }"},
        {to_text(build),
         "BuildInfo { timestamp: 18446744073709551615, project_name: \"\", git_branch_name: \"main\", "
         "git_commit_hash: \"\", is_debug: false, build_dirty: false }"},
        {to_text(ExtraInfo{}), "ExtraInfo { extra: None }"},
        {to_text(offset), "ExtraInfo { extra: Some(NextOffsetExpected(4096)) }"},
        {to_text(crc), "ExtraInfo { extra: Some(FirmwareInfoErrcode(FwCrc)) }"},
        {to_text(unnamed), "ExtraInfo { extra: Some(FirmwareInfoErrcode(7)) }"},
        {to_text(ota),
         "MtrOtaResp { cmd_code: OtacmdSendFwData, cmd_status: ErrFwCrcCheck, "
         "cmd_extra_info: Some(ExtraInfo { extra: Some(NextOffsetExpected(4096)) }) }"},
        {to_text(FirmwareData{}), "FirmwareData { offset: 0, data: [] }"},
        {to_text(FirmwareData{7, {1, 2, 255}}), "FirmwareData { offset: 7, data: [1, 2, 255] }"},
        {to_text(OtaResetMain{1, 500}), "OtaResetMain { r#type: Link, delay_ms: 500 }"},
        {to_text(pid),
         "SetPidCmd { r#type: Position, finger_id: FingeridThumb, "
         "pid_param: Some(PidParam { kp: 1.5, ki: 3.0, kd: NaN }) }"},
        {to_text(key),
         "MtrFactoryOpReq { operation_key: \"<redacted>\", set_sn: \"\", set_bat_profile: None, "
         "set_hand_defs_vars: None, set_pid_param_perm: [SetPidCmd { r#type: Unused, finger_id: FingeridUnused, "
         "pid_param: None }], set_force_control_paras: None, get_build_info: false, set_debug_level: 0 }"},
        {to_text(MainFactoryOpReq{"k", {}, "", false, false}),
         "MainFactoryOpReq { operation_key: \"<redacted>\", mac_address: [], board_sn: \"\", burn_in_test: false, "
         "req_build_info: false }"},
        {to_text(log),
         "SysLog { time_stamp: 0, line_num: 0, file_name: \"\", message: \"a\\\"b\\\\c\\n\\r\\t\\0'\xC3\xA9"
         "\\u{301}\\u{200b}\\u{7f}\\u{a0} \xE6\x89\x8B\" }"},
        {to_text(force),
         "ForceControl { force_level: Full, pwm_limit_force_small: [-1, 0, 2147483647], "
         "pwm_limit_force_normal: [], pwm_limit_force_full: [], stall_current_force_small: [], "
         "stall_current_force_normal: [], stall_current_force_full: [] }"},
        {to_text(ModelConfig{}),
         "ModelConfig { model_command: AddModel, model_id: \"\", model_transfer: None, model_param: None, "
         "model_description: \"\" }"},
        {to_text(UAppToMainPrem{}),
         "UAppToMainPrem { dev_info_req: None, factory_req: None, mainboard_status: None, mode_config: None, "
         "imu_config: None, emg_config: None, gesture_config: None, model_config: None, pi_ota: None, "
         "message_id: 0, ota_reset_main: None }"},
        {to_text(UMainToAppPrem{}),
         "UMainToAppPrem { mainboard_info: None, factory_resp: None, mainboard_status: None, imu_data: None, "
         "emg_data: None, gesture_cfg_resp: None, model_cfg_resp: None, pi_ota_resp: None, message_id: 0 }"},
        {to_text(GestureConfig{}), "GestureConfig { cmd: Unused }"},
        {to_text(GestureConfig{5}), "GestureConfig { cmd: 5 }"},
        {to_text(Gesture{}), "Gesture { gesture: [] }"},
        {to_text(Data{}), "Data { offset: 0, data: [] }"},
        {to_text(Data{-1, {255}}), "Data { offset: -1, data: [255] }"},
        {to_text(DataInfo{}), "DataInfo { size: 0, md5: \"\", info: \"\" }"},
        {to_text(GestureConfigResp{{Gesture{{1, 2}}}, 3}),
         "GestureConfigResp { gestures: [Gesture { gesture: [1, 2] }], motor_control_state: SwitchingGesture }"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
    // An empty key reveals nothing and shows as it is.
    EXPECT_TRUE(to_text(no_key).starts_with("MtrFactoryOpReq { operation_key: \"\", set_sn: \"\", "));
}

TEST(TextFormTest, DecodeErrorAndWrappers) {
    // The stack runs from the innermost field outwards: ki failed inside PidParam, which sits in
    // the pid_param field of SetPidCmd. The text keeps that order.
    DecodeError e{"buffer underflow", {{"PidParam", "ki"}, {"SetPidCmd", "pid_param"}}};
    EXPECT_EQ(to_text(e),
              "DecodeError { description: \"buffer underflow\", stack: [(\"PidParam\", \"ki\"), "
              "(\"SetPidCmd\", \"pid_param\")] }");
    EXPECT_EQ(to_text(DecodeError{"invalid varint", {}}), "DecodeError { description: \"invalid varint\", stack: [] }");

    // The caller passes just the two numbers; Halvex in the text is supplied by invalid_module.
    EXPECT_EQ(proto::to_text(proto::ProtoError::invalid_module(3, 10)), "InvalidModule(Halvex, 3, 10)");
    EXPECT_EQ(proto::to_text(proto::ProtoError::decoding(e)),
              "DecodingError(DecodeError { description: \"buffer underflow\", stack: [(\"PidParam\", \"ki\"), "
              "(\"SetPidCmd\", \"pid_param\")] })");
    EXPECT_EQ(proto::to_text(proto::ProtoError::json("Invalid variant 9")), "JsonError(\"Invalid variant 9\")");

    UMtrToMain bat;
    bat.bat_volt_resp = BatVoltResp{12.5f};
    const proto::HalvexMessage m(bat);
    // fmt_halvex_message starts at the direction, here Mtr2Mcu, which follows from the type of the
    // stored message. Passing a ProtoMessage to to_text adds the outer Halvex(...) around it.
    EXPECT_EQ(proto::fmt_halvex_message(m),
              "Mtr2Mcu(UMtrToMain { imu_data: None, motor_feedback: None, button_event: None, "
              "bat_volt_resp: Some(BatVoltResp { bat_volt: 12.5 }), hand_type_resp: None, movement_resp: None, "
              "rs485_cfg_resp: None, still_current_limit: None })");
    EXPECT_EQ(proto::to_text(proto::ProtoMessage{proto::HalvexMessage(std::in_place_index<0>)}),
              "Halvex(App2Mtr(UAppToMtr { ota_operation_request: None, deprecated_device_info_request: None, "
              "hand_info_req: None, factory_req: None, set_pid_param_temp: None }))");
}

TEST(TextFormTest, MultiLineForm) {
    UMainToMtr limit;
    limit.still_current_limit = TotalStillCurrentLimit{800};
    const std::string text = to_text(limit, true);
    // Each bracket that opens adds four spaces and each item ends in a comma, including the last
    // one. The match runs on to the closing brace, so it also proves that this field comes last.
    EXPECT_NE(text.find("\n    still_current_limit: Some(\n"
                        "        TotalStillCurrentLimit {\n"
                        "            limit_m_a: 800,\n"
                        "        },\n"
                        "    ),\n}"),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.starts_with("UMainToMtr {\n    imu_cmd: None,\n    mtr_cmd: None,\n")) << text;

    MtrOtaResp ota;
    ota.cmd_extra_info.emplace().extra = ExtraInfo::FirmwareInfoErrcode{4};
    // Some, the message, the inner Some and the variant each take a level of their own, so
    // BadTable ends up five levels deep, at 20 spaces.
    EXPECT_EQ(to_text(ota, true),
              "MtrOtaResp {\n"
              "    cmd_code: OtacmdUnused,\n"
              "    cmd_status: Unused,\n"
              "    cmd_extra_info: Some(\n"
              "        ExtraInfo {\n"
              "            extra: Some(\n"
              "                FirmwareInfoErrcode(\n"
              "                    BadTable,\n"
              "                ),\n"
              "            ),\n"
              "        },\n"
              "    ),\n"
              "}");

    // A list that has elements puts each on its own line, even single bytes; the empty list below
    // stays on one line as [].
    EXPECT_EQ(to_text(FirmwareData{1, {7, 8}}, true),
              "FirmwareData {\n    offset: 1,\n    data: [\n        7,\n        8,\n    ],\n}");
    EXPECT_EQ(to_text(MtrMovementResp{}, true), "MtrMovementResp {\n    motor_movement: [],\n}");

    // The pairs in the stack are laid out like any other nested value, one string per line between
    // brackets, with a comma after the last.
    EXPECT_EQ(to_text(DecodeError{"x", {{"A", "b"}}}, true),
              "DecodeError {\n"
              "    description: \"x\",\n"
              "    stack: [\n"
              "        (\n"
              "            \"A\",\n"
              "            \"b\",\n"
              "        ),\n"
              "    ],\n"
              "}");
    EXPECT_EQ(proto::to_text(proto::ProtoError::invalid_module(2, 2), true),
              "InvalidModule(\n    Halvex,\n    2,\n    2,\n)");
    const auto halvex = proto::fmt_halvex_message(proto::HalvexMessage(UMtrToMain{}), true);
    EXPECT_TRUE(halvex.starts_with("Mtr2Mcu(\n    UMtrToMain {\n        imu_data: None,\n")) << halvex;
    EXPECT_TRUE(halvex.ends_with("        still_current_limit: None,\n    },\n)")) << halvex;
    const auto published = proto::to_text(proto::ProtoMessage{proto::HalvexMessage(std::in_place_index<6>)}, true);
    // The Halvex wrapper pushes the fields one level further in than for fmt_halvex_message above:
    // 12 spaces instead of 8. Index 6 selects the Mcu2Mtr alternative.
    EXPECT_TRUE(published.starts_with("Halvex(\n    Mcu2Mtr(\n        UMainToMtr {\n            imu_cmd: None,\n"))
        << published;
    EXPECT_TRUE(published.ends_with("\n        },\n    ),\n)")) << published;
}

}  // namespace
}  // namespace qv::halvex_proto
