/*
 * Pins the JSON text written for decoded messages, from single floats and byte strings up to the
 * published envelope. Most cases build a message, turn it into text with json_of and compare it
 * with a literal, and a failure becomes text too, so good and bad inputs share one table. The
 * tests show which fields are left out, how enumeration values turn into names, and that a value
 * without a name makes the whole conversion fail.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "generated/halvex_proto/json_form.hpp"
#include "proto/msg_parser.hpp"
#include "utils/json.hpp"

namespace qv::halvex_proto {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Values from 1e-6 up to just below 1e13 are written as plain decimals, others with an exponent.
// Whole numbers in the plain range keep a ".0", and NaN and the infinities become null because
// JSON has no numbers for them.
TEST(JsonFormTest, FloatsByTheExponentRule) {
    struct Case {
        float v;
        const char* json;
    };
    // The pairs 1e-6 and 9.9999e-7, and 9.999999e12 and 1e13, sit on either side of the two
    // limits. The digits are the shortest that give the same float back, so 0.1f is not printed
    // with its double expansion.
    const Case cases[] = {
        {12.0f, "12.0"},         {12.5f, "12.5"},          {0.1f, "0.1"},
        {1e-6f, "0.000001"},     {1e-7f, "1e-7"},          {1.5e13f, "1.5e13"},
        {1e13f, "1e13"},         {9.999999e12f, "9999999000000.0"}, {9.9999e-7f, "9.9999e-7"},
        {-5.25f, "-5.25"},       {16777216.0f, "16777216.0"}, {0.3f, "0.3"},
        {123456.79f, "123456.79"}, {3.4028235e38f, "3.4028235e38"}, {1e-45f, "1e-45"},
        {-2.5e-40f, "-2.5e-40"}, {kNaN, "null"},           {kInf, "null"},
        {-kInf, "null"},
    };
    for (const auto& c : cases) {
        std::string out;
        json::write_float(out, c.v);
        EXPECT_EQ(out, c.json) << c.json;
    }
}

TEST(JsonFormTest, Base64OfTheStandard) {
    struct Case {
        std::vector<std::uint8_t> in;
        const char* out;
    };
    // The last two inputs reach the characters outside letters and digits: FB FF splits into 62,
    // 63 and 60, which are "+", "/" and "8", followed by one "=" of padding.
    const Case cases[] = {
        {{}, ""},
        {{'f'}, "Zg=="},
        {{'f', 'o'}, "Zm8="},
        {{'f', 'o', 'o'}, "Zm9v"},
        {{'f', 'o', 'o', 'b'}, "Zm9vYg=="},
        {{'f', 'o', 'o', 'b', 'a'}, "Zm9vYmE="},
        {{'f', 'o', 'o', 'b', 'a', 'r'}, "Zm9vYmFy"},
        {{1, 2, 3}, "AQID"},
        {{255}, "/w=="},
        {{0xFB, 0xFF}, "+/8="},
    };
    for (const auto& c : cases) {
        std::string out;
        json::write_base64(out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

// Folds the error into the returned text, which lets a table entry expect either JSON or a message
// such as "error: Invalid variant 9".
template <typename M>
std::string json_of(const M& m) {
    auto r = to_json(m);
    return r ? *r : "error: " + r.error().message();
}

TEST(JsonFormTest, GoldenTexts) {
    UMtrToMain hand_type;
    hand_type.hand_type_resp = HandTypeResp{4};
    proto::ProtoMessage published{proto::HalvexMessage(hand_type)};
    std::string out;
    ASSERT_TRUE(proto::serialize_proto_message(published, out).has_value());
    EXPECT_EQ(out, R"({"Halvex":{"Mtr2Mcu":{"handTypeResp":{"handType":"MINI_LEFT"}}}})");

    // Cleared so that the second text is compared alone. This call starts one level lower and
    // lacks the outer "Halvex" object.
    out.clear();
    ASSERT_TRUE(proto::serialize_halvex_message(proto::HalvexMessage(UMtrToMain{}), out).has_value());
    EXPECT_EQ(out, R"({"Mtr2Mcu":{}})");

    struct Case {
        std::string json;
        const char* expected;
    };
    UMainToMtr generic;
    generic.hand_type_req = GenericReq{false};
    generic.bat_volt_req = GenericReq{true};
    // The JSON follows the declared order, with handConfig first, although the wire form of the
    // same message puts message_id first.
    UMainToAppStd order;
    order.message_id = 5;
    order.hand_config = HandConfig{2, 0};
    UAppToMtr force;
    force.factory_req.emplace().set_force_control_paras.emplace().force_level = 2;
    MtrFactoryOpReq key;
    // The key is replaced by a fixed marker while the serial number beside it is written as it is.
    // MainFactoryOpReq has its own key field and needs the same treatment.
    key.operation_key = "factory-secret";
    key.set_sn = "SN-1";
    MainFactoryOpReq main_key;
    main_key.operation_key = "factory-secret";
    main_key.mac_address = {1, 2, 3};
    SetPidCmd pid;
    pid.type = 1;
    pid.pid_param = PidParam{1.5f, 3.0f, kNaN};
    SysLog log;
    log.message = "say \"hi\"\n\x01/\xC3\xA9";
    log.time_stamp = 4294967295u;
    BuildInfo build;
    // A 64-bit number is written as a string, since many JSON readers hold numbers as doubles and
    // would lose digits. The 32-bit time stamp above stays a number.
    build.timestamp = 123;
    build.is_debug = true;
    MotorGearsDef gears;
    gears.mtr_heat_bal_cur_m_a2 = 1;
    gears.no_load_m_a_min = -5;
    // Zeros inside a list are written, as [0,0], because dropping them would shift the other
    // elements.
    gears.motor_stall_cur_vs_pwms = {0, 0};
    FingerAttributesDef attrs;
    attrs.fin_2_mtr_map = {255};
    LrParamStd lr;
    lr.class_1_intercept = -0.0f;
    lr.class_2_coef_ch1 = 1e-7f;
    ImuData imu;
    imu.d6d = 3;
    imu.euler_angle.emplace();
    ExtraInfo offset0;
    // A oneof member is written even at zero; the error code below likewise appears, under its
    // name "UNUSED".
    offset0.extra = ExtraInfo::NextOffsetExpected{0};
    ExtraInfo err0;
    err0.extra = ExtraInfo::FirmwareInfoErrcode{0};
    EmgData emg;
    emg.channel_data = {ChannelData{}, ChannelData{{1, 2, 3}}};
    DataTransferResp transfer;
    transfer.transfer_resp.emplace().expected_offset = -1;

    // Names are looked up per enumeration: 127 is known to FingerFault but not to the FingerFault
    // nested in DeprecatedDevInfoFeedback, and 144 is a valid first field of ImuCmd but not a
    // valid second one. In a list such as {0, 7, 9} the error reports the first unnamed value, 7.
    // A single enumeration field at zero is left out, whereas a zero in a list is written by name.
    const Case cases[] = {
        {json_of(HandTypeResp{0}), "{}"},
        {json_of(HandTypeResp{9}), "error: Invalid variant 9"},
        {json_of(HandTypeResp{-1}), "error: Invalid variant -1"},
        {json_of(generic), R"({"batVoltReq":{"req":true},"handTypeReq":{}})"},
        {json_of(order), R"({"handConfig":{"gestureToLocked":2},"messageId":5})"},
        {json_of(MtrMovementResp{{0, 3}}), R"({"motorMovement":["IDLE","STALL"]})"},
        {json_of(MtrMovementResp{{0, 7, 9}}), "error: Invalid variant 7"},
        {json_of(MtrMovementResp{}), "{}"},
        {json_of(FingerFault{{127, 0}}), R"({"fingerFaultStatus":["NO_FAULT_DETECTED","UNUSED"]})"},
        {json_of(DeprecatedDevInfoFeedback::FingerFault{{0, 127}}), "error: Invalid variant 127"},
        {json_of(DeprecatedDevInfoFeedback::FingerFault{{0}}), R"({"fingerFaultStatus":["NO_FAULT"]})"},
        {json_of(BatVoltResp{12.0f}), R"({"batVolt":12.0})"},
        {json_of(BatVoltResp{kNaN}), R"({"batVolt":null})"},
        {json_of(BatVoltResp{-0.0f}), "{}"},
        {json_of(EmgCmd{0, 127, 0}), R"({"sampleRate":"EMG_POWER_DOWN"})"},
        {json_of(EmgCmd{0, 7, 0}), "error: Invalid variant 7"},
        {json_of(ImuCmd{144, 0, 0}), R"({"setAccSr":"ACC_SR_3332"})"},
        {json_of(ImuCmd{0, 144, 0}), "error: Invalid variant 144"},
        {json_of(ModelConfig{}), "{}"},
        {json_of(offset0), R"({"nextOffsetExpected":0})"},
        {json_of(err0), R"({"firmwareInfoErrcode":"UNUSED"})"},
        {json_of(ExtraInfo{}), "{}"},
        {json_of(HandConfig{-5, 0}), R"({"gestureToLocked":-5})"},
        {json_of(HandConfig{}), "{}"},
        {json_of(force), R"({"factoryReq":{"setForceControlParas":{"forceLevel":"FORCE_LEVEL_NORMAL"}}})"},
        {json_of(key), R"({"operationKey":"<redacted>","setSn":"SN-1"})"},
        {json_of(main_key), R"({"operationKey":"<redacted>","macAddress":"AQID"})"},
        {json_of(pid), R"({"type":"POSITION","pidParam":{"kp":1.5,"ki":3.0,"kd":null}})"},
        {json_of(log), R"({"timeStamp":4294967295,"message":"say \"hi\"\n\u0001/)"
                       "\xC3\xA9\"}"},
        {json_of(build), R"({"timestamp":"123","isDebug":true})"},
        {json_of(gears), R"({"noLoadMAMin":-5,"mtrHeatBalCurMA2":1,"motorStallCurVsPwms":[0,0]})"},
        {json_of(attrs), R"({"fin2MtrMap":"/w=="})"},
        {json_of(lr), R"({"class2CoefCh1":1e-7})"},
        {json_of(imu), R"({"eulerAngle":{},"d6d":3})"},
        {json_of(TotalStillCurrentLimit{800}), R"({"limitMA":800})"},
        {json_of(emg), R"({"channelData":[{},{"data":"AQID"}]})"},
        {json_of(transfer), R"({"transferResp":{"expectedOffset":-1}})"},
        {json_of(Gesture{{0, -3}}), R"({"gesture":[0,-3]})"},
        {json_of(OtaResetMain{2, 500}), R"({"type":"DEVICE","delayMs":500})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.json, c.expected);
}

// Two bad values are set at once. The nested led_color is reached before electrode_mode, so 8 is
// reported first, and 3 shows only once led_color holds a named value.
TEST(JsonFormTest, FailureStopsAtTheFirstUnnamedValueInWritingOrder) {
    TrainingParamStd tp;
    tp.classifier_param.emplace().pulse_time = 2.0f;
    tp.grip_config.emplace().led_color = 8;
    tp.electrode_mode = 3;
    EXPECT_EQ(json_of(tp), "error: Invalid variant 8");
    tp.grip_config->led_color = 7;
    EXPECT_EQ(json_of(tp), "error: Invalid variant 3");

    UMtrToMain mtr;
    mtr.hand_type_resp = HandTypeResp{9};
    std::string out;
    // The error must come up through both envelope levels with its text unchanged.
    auto s = proto::serialize_proto_message(proto::ProtoMessage{proto::HalvexMessage(mtr)}, out);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "Invalid variant 9");
}

}  // namespace
}  // namespace qv::halvex_proto
