// Which outgoing bytes log lines hide: writes of the factory key and of a serial number
// (raw RTU frames, the same inside padded CAN FD frames) and StartUpgrade on every link.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "modbus/rtu.hpp"
#include "proto/halvex/dfu_cmd_builder.hpp"
#include "proto/hex.hpp"
#include "proto/redaction.hpp"

namespace qv::proto {
namespace {

using Bytes = std::vector<std::uint8_t>;
using qv::testing::hex;
using qv::testing::to_hex;

constexpr std::uint8_t kModbus = 1, kCan = 2, kCanFd = 3;

Bytes ok(Result<Bytes> r) {
    EXPECT_TRUE(r.has_value());
    return r ? *r : Bytes{};
}

TEST(RedactionTest, SecretRegisterRanges) {
    struct Case {
        std::uint16_t address;
        std::size_t count;
        bool secret;
    };
    const Case cases[] = {
        {909, 1, false}, {909, 2, true},  {910, 10, true}, {919, 1, true},   {920, 10, true},
        {929, 1, true},  {930, 10, false}, {900, 40, true}, {910, 0, false}, {65535, 1, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_secret_register_range(c.address, c.count), c.secret) << c.address << " + " << c.count;
}

Bytes rtu(modbus::FunctionCode function, std::uint16_t address, std::vector<std::uint16_t> values,
          std::uint16_t count_or_value = 0) {
    return modbus::encode_rtu_request({function, address, count_or_value, values}, 1);
}

TEST(RedactionTest, FramesByWhatTheyCarry) {
    using F = modbus::FunctionCode;
    const std::vector<std::uint16_t> ten(10, 0x4B78);
    Bytes padded = rtu(F::WriteMultipleRegisters, 920, ten);
    padded.resize(32, 0);  // as it goes out in a CAN FD frame
    const std::pair<Bytes, bool> frames[] = {
        {rtu(F::WriteMultipleRegisters, 910, ten), true},                // the factory key
        {rtu(F::WriteMultipleRegisters, 920, ten), true},                // a serial number
        {padded, true},                                                  // the same, padded
        {rtu(F::WriteSingleRegister, 915, {}, 0x4142), true},
        {rtu(F::WriteSingleRegister, 929, {}, 0x4142), true},
        {rtu(F::WriteSingleRegister, 930, {}, 0x4142), false},
        {rtu(F::WriteMultipleRegisters, 905, {1, 2, 3, 4, 5}), false},   // 905-909
        {rtu(F::WriteMultipleRegisters, 905, {1, 2, 3, 4, 5, 6}), true},  // 905-910
        {rtu(F::WriteMultipleRegisters, 980, {4242, 4242}), false},
        {rtu(F::ReadHoldingRegisters, 910, {}, 10), false},              // a read of them carries nothing
        {rtu(F::ReadInputRegisters, 920, {}, 10), false},
        {hex("01 10 03 8E 00 00 02 AA BB"), true},  // a count of 0, but a byte count
        {hex("01 10 03 8E"), false},                // too short to tell
        {ok(halvex::build_dfu_start_upgrade(1, 61, kModbus)), true},
        {ok(halvex::build_dfu_start_upgrade(1, 61, kCan)), true},
        {ok(halvex::build_dfu_start_upgrade(1, 61, kCanFd)), true},
        {ok(halvex::build_dfu_command(halvex::DfuCommand(DfuCommandType::RequestDeviceInfo, {}, kModbus), 1)), false},
        {ok(halvex::build_dfu_transfer_data(1, 0, hex("01 02 03 04"), kCan)), false},
        {hex("06 00 00 00 00 00 00 00"), false},  // a classic-CAN parameter frame
    };
    for (const auto& [frame, secret] : frames) {
        EXPECT_EQ(carries_secret(frame), secret) << to_hex(frame);
        EXPECT_EQ(loggable_frame(frame) == REDACTED, secret) << to_hex(frame);
    }
}

TEST(RedactionTest, OtherFramesShowAsTheyAre) {
    EXPECT_EQ(loggable_frame(hex("01 03 00 00 00 0A C5 CD")), "[01, 03, 00, 00, 00, 0A, C5, CD]");
    EXPECT_EQ(loggable_frame({}), "[]");
    const Bytes key = hex("01 10 03 8E 00 01 02 4B 78 00 00");
    EXPECT_EQ(loggable(key, [](std::span<const std::uint8_t>) { return std::string("shown"); }), REDACTED);
    EXPECT_EQ(loggable(hex("F0"), [](std::span<const std::uint8_t> b) { return std::to_string(b.size()); }), "1");
}

}  // namespace
}  // namespace qv::proto
