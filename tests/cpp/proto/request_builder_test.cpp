/*
 * Checks how requests to the motor board become framed bytes and what the encoders log on the way.
 * A frame is compared byte by byte, or goes back through parse_protobuf_frame so that its payload
 * can be checked alone. The builder and the log capture outlive a single test, so the tests that
 * read log records clear them first and allow for a builder that an earlier test already made.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "proto/halvex/msg_builder.hpp"
#include "proto/hex.hpp"
#include "proto/msg_builder.hpp"
#include "support/log_capture.hpp"

namespace qv::proto::halvex {
namespace {

namespace hp = halvex_proto;
using qv::testing::hex;
using qv::testing::LogCapture;
using qv::testing::to_hex;

hp::UMainToMtr hand_type_query() {
    hp::UMainToMtr msg;
    msg.hand_type_req = hp::GenericReq{true};
    return msg;
}

TEST(RequestBuilderTest, SlaveIdsBelowTenAddressTheMotorBoard) {
    struct Case {
        std::uint8_t slave;
        std::uint8_t destination;
    };
    // Ids below 10 go out as destination 2, the rest unchanged; 9 and 10 sit on either side of
    // that boundary.
    const Case cases[] = {{0, 2}, {2, 2}, {9, 2}, {10, 10}, {11, 11}, {253, 253}, {254, 254}, {255, 255}};
    for (const auto& c : cases) {
        const auto mcu = encode_mcu_to_mtr(hand_type_query(), c.slave);
        EXPECT_EQ(mcu[4], c.destination);
        // Byte 5 depends on the encoder and not on the slave id: 1 here, 3 for encode_app_to_mtr.
        EXPECT_EQ(mcu[5], 1);
        hp::UAppToMtr app;
        app.hand_info_req = hp::GenericReq{true};
        const auto frame = encode_app_to_mtr(app, c.slave);
        EXPECT_EQ(frame[4], c.destination);
        EXPECT_EQ(frame[5], 3);
        auto parsed = parse_protobuf_frame(frame);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->payload, hex("1A 02 08 01"));
    }
}

TEST(RequestBuilderTest, FramesOfTheExamples) {
    // After four fixed bytes come destination 0A, source 01 and the payload length 00 04, then the
    // payload and four closing bytes that vary with the frame. In the payload, 32 02 opens field 6
    // with two bytes, and 08 01 sets its flag.
    EXPECT_EQ(to_hex(encode_mcu_to_mtr(hand_type_query(), 10)),
              "5A 75 4C 4D 0A 01 00 04 32 02 08 01 30 C8 B5 B9");
    EXPECT_EQ(to_hex(encode_mcu_to_mtr(hp::UMainToMtr{}, 2)), "5A 75 4C 4D 02 01 00 00 18 DC 18 B4");
    hp::UMainToMtr bat;
    bat.bat_volt_req = hp::GenericReq{false};
    // A false flag is not written, but the request holding it still is: 22 00 is field 4 with
    // length 0, which differs from the empty payload above.
    EXPECT_EQ(to_hex(encode_mcu_to_mtr(bat, 0)), "5A 75 4C 4D 02 01 00 02 22 00 00 00 92 6F DE 44");

    const auto frame = encode_finger_positions(10, {0, 10, 20, 30, 40, 50});
    auto parsed = parse_protobuf_frame(frame);
    ASSERT_TRUE(parsed.has_value());
    // The outer field 2 holds 12 bytes: 08 01, then a nested message whose 0A 06 introduces the
    // six positions, one byte each, in the order given.
    EXPECT_EQ(to_hex(parsed->payload), "12 0C 08 01 12 08 0A 06 00 0A 14 1E 28 32");
    EXPECT_EQ(frame[4], 10);
    EXPECT_EQ(frame[5], 1);
}

TEST(RequestBuilderTest, TheBuilderIsCreatedOnceAndSharedAcrossThreads) {
    auto creations = [] {
        int n = 0;
        for (const auto& r : LogCapture::get().records())
            if (r.message.starts_with("BuilderType: ")) ++n;
        return n;
    };
    LogCapture::get().clear();
    std::vector<std::thread> threads;
    // Sized before the threads start, so each one writes its own element and nothing reallocates
    // under them.
    std::vector<std::vector<std::uint8_t>> frames(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&frames, i] { frames[i] = encode_mcu_to_mtr(hand_type_query(), 10); });
    for (auto& t : threads) t.join();
    const int first = creations();
    EXPECT_LE(first, 1);  // 0 when an earlier test in this process already made it
    if (first == 1) {     // made here: after the JSON record of the call that made it
        const auto records = LogCapture::get().records();
        ASSERT_FALSE(records.empty());
        EXPECT_TRUE(records.front().message.starts_with("encode_mcu_to_mtr: ")) << records.front().message;
    }
    (void)encode_mcu_to_mtr(hand_type_query(), 10);
    EXPECT_EQ(creations(), first);
    for (const auto& f : frames) EXPECT_EQ(f, frames[0]);
}

TEST(RequestBuilderTest, DebugRecordCarriesTheRequestAsJson) {
    constexpr const char* kTarget = "qv_halvex_sdk::proto::halvex::msg_builder::halvex_msg_builder";
    auto records = [&] {
        std::vector<std::string> out;
        for (const auto& r : LogCapture::get().records())
            if (r.target == kTarget && r.level == log::Level::Debug) out.push_back(r.message);
        return out;
    };

    LogCapture::get().clear();
    (void)encode_mcu_to_mtr(hand_type_query(), 10);
    EXPECT_EQ(records(), std::vector<std::string>{R"(encode_mcu_to_mtr: {"handTypeReq":{"req":true}})"});

    LogCapture::get().clear();
    hp::UAppToMtr app;
    auto& factory = app.factory_req.emplace();
    factory.operation_key = "SECRET-KEY";
    factory.set_force_control_paras.emplace().force_level = 2;
    const auto frame = encode_app_to_mtr(app, 10);
    // Equality with a one-element list also proves that the call logs just one Debug record under
    // this target.
    EXPECT_EQ(records(),
              std::vector<std::string>{
                  R"(encode_app_to_mtr: {"factoryReq":{"operationKey":"<redacted>","setForceControlParas":{"forceLevel":"FORCE_LEVEL_NORMAL"}}})"});
    // The key itself still travels in the frame.
    const std::string wire(frame.begin(), frame.end());
    EXPECT_NE(wire.find("SECRET-KEY"), std::string::npos);

    // A value the JSON form cannot name is still encoded and framed.
    LogCapture::get().clear();
    hp::UMainToMtr odd;
    odd.mtr_cmd.emplace().ctrl_mode = 9;
    auto parsed = parse_protobuf_frame(encode_mcu_to_mtr(odd, 10));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(to_hex(parsed->payload), "12 02 08 09");
    // The failed JSON conversion only changes the log text; the payload above still carries the
    // raw 9.
    EXPECT_EQ(records(), std::vector<std::string>{"encode_mcu_to_mtr: <no JSON form: Invalid variant 9>"});
}

}  // namespace
}  // namespace qv::proto::halvex
