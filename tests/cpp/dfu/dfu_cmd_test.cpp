// The bootloader's command frames and reply bodies, byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "proto/halvex/dfu_cmd_builder.hpp"
#include "proto/halvex/dfu_cmd_parser.hpp"
#include "proto/hex.hpp"

namespace qv::proto::halvex {
namespace {

using qv::testing::hex;
using qv::testing::to_hex;

// Protocol codes as the builders take them. The tests also pass 0, 5 and 6 directly, to cover
// codes that are framed like Modbus.
constexpr std::uint8_t kModbus = 1, kCan = 2, kCanFd = 3;

// Unwraps a build result. A refusal is recorded as a failure with its message, and the empty bytes
// returned let the remaining cases run.
Bytes ok(Result<Bytes> r) {
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : Bytes{};
}

// The build step is a function, so each command is made inside the loop, next to the comparison
// that reports its name.
struct BuildCase {
    const char* name;
    std::function<Result<Bytes>()> build;
    const char* expected;
};

// A framed command is A5, slave ID, body length, body and a one-byte sum of all that precedes it.
// For the first row A5 + 01 + 01 + F0 is 0x197, which leaves 97. On CAN and CAN FD the body goes
// out alone, so the slave ID has no effect on the bytes.
TEST(DfuCommandBuilder, WireFormsOfEveryCommand) {
    const Bytes chunk = hex("11 22");
    const BuildCase cases[] = {
        {"device info, serial", [] { return build_dfu_command(DfuCommand(DfuCommandType::RequestDeviceInfo, {}, kModbus), 1); },
         "A5 01 01 F0 97"},
        {"exit, serial", [] { return build_dfu_exit_upgrade(1, kModbus); }, "A5 01 02 F4 04 A0"},
        {"transfer, serial", [&] { return build_dfu_transfer_data(1, 60, chunk, kModbus); },
         "A5 01 06 F2 00 00 3C 11 22 0D"},
        {"device info, CAN FD", [] { return build_dfu_command(DfuCommand(DfuCommandType::RequestDeviceInfo, {}, kCanFd), 1); },
         "F0"},
        {"exit, CAN FD", [] { return build_dfu_exit_upgrade(1, kCanFd); }, "F4 04"},
        {"transfer, CAN FD", [&] { return build_dfu_transfer_data(1, 60, chunk, kCanFd); }, "F2 00 00 3C 11 22"},
        {"transfer, CAN", [&] { return build_dfu_transfer_data(9, 60, chunk, kCan); }, "F2 00 00 3C 11 22"},
        // The sum wraps and counts the start byte and the slave id.
        {"checksum wraps", [] { return build_dfu_command(DfuCommand(DfuCommandType::RequestDeviceInfo, {}, kModbus), 10); },
         "A5 0A 01 F0 A0"},
        {"transfer done carries the CRC big-endian",
         [] { return build_dfu_command(DfuCommand(DfuCommandType::TransferDone, hex("12 34 56 78"), kModbus), 1); },
         "A5 01 05 F3 12 34 56 78 B2"},
        {"offsets keep their low 24 bits", [] { return build_dfu_transfer_data(1, 0x01020304, {}, kCanFd); },
         "F2 02 03 04"},
        // Only CAN 2.0 and CAN FD go bare: Auto, EtherCAT, Protobuf and unknown codes are framed.
        {"auto is framed", [] { return build_dfu_exit_upgrade(1, 0); }, "A5 01 02 F4 04 A0"},
        {"protobuf is framed", [] { return build_dfu_exit_upgrade(1, 5); }, "A5 01 02 F4 04 A0"},
        {"code 6 is framed", [] { return build_dfu_exit_upgrade(1, 6); }, "A5 01 02 F4 04 A0"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_hex(ok(c.build())), c.expected) << c.name;
}

TEST(DfuCommandBuilder, StartUpgradeStatesSizePasswordAndBodyLimit) {
    // The password is taken from the code under test, so the expected bodies follow it and only
    // its place and byte order, high byte first, are checked.
    const std::uint16_t pw = dfu_upgrade_password();
    const auto pw_hi = static_cast<std::uint8_t>(pw >> 8), pw_lo = static_cast<std::uint8_t>(pw);
    struct Case {
        std::uint8_t protocol;
        std::uint32_t size;
        Bytes body;
    } cases[] = {
        {kCan, 0x012345, {0xF1, 0x01, 0x23, 0x45, pw_hi, pw_lo, 8}},
        {kCanFd, 0x012345, {0xF1, 0x01, 0x23, 0x45, pw_hi, pw_lo, 64}},
        // 16 MiB and more: only the low 24 bits go out.
        {kCanFd, 16777216 + 5, {0xF1, 0x00, 0x00, 0x05, pw_hi, pw_lo, 64}},
    };
    for (const auto& c : cases) EXPECT_EQ(ok(build_dfu_start_upgrade(3, c.size, c.protocol)), c.body);

    Bytes framed = ok(build_dfu_start_upgrade(3, 0x012345, kModbus));
    // Three header bytes, a seven-byte body and the checksum make 11, and the checksum covers the
    // first ten.
    ASSERT_EQ(framed.size(), 11u);
    EXPECT_EQ(Bytes(framed.begin(), framed.begin() + 3), hex("A5 03 07"));
    EXPECT_EQ(Bytes(framed.begin() + 3, framed.end() - 1), (Bytes{0xF1, 0x01, 0x23, 0x45, pw_hi, pw_lo, 64}));
    EXPECT_EQ(framed.back(), dfu_checksum(std::span(framed).first(10)));
}

// The limit counts the body, which is the command byte, three offset bytes and the chunk. CAN thus
// takes 4 data bytes (1 + 3 + 4 = 8) and the others take 60. The Modbus frame adds four bytes
// around its 64-byte body, so 68 on the wire is still allowed.
TEST(DfuCommandBuilder, BodiesPastTheLinkLimitAreRefused) {
    struct Case {
        std::uint8_t protocol;
        std::size_t chunk;
        std::size_t wire_len;  // 0: refused
        const char* error;
    } cases[] = {
        {kCan, 4, 8, ""},
        {kCan, 5, 0, "DATA length exceeds 8 bytes"},
        {kCanFd, 60, 64, ""},
        {kCanFd, 61, 0, "DATA length exceeds 64 bytes"},
        {kModbus, 60, 68, ""},
        {kModbus, 61, 0, "DATA length exceeds 64 bytes"},
    };
    for (const auto& c : cases) {
        auto r = build_dfu_transfer_data(1, 0, Bytes(c.chunk, 0xEE), c.protocol);
        // A zero length marks a refusal. It cannot clash with a real size, because a body has at
        // least its command byte.
        if (c.wire_len) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->size(), c.wire_len);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
            EXPECT_TRUE(r.error().causes().empty());
        }
    }
    // The limit is fixed when the command is constructed, and code 0 gets 64, the same as CAN FD.
    EXPECT_EQ(DfuCommand(DfuCommandType::ExitUpgrade, {}, kCan).max_len, 8u);
    EXPECT_EQ(DfuCommand(DfuCommandType::ExitUpgrade, {}, kCanFd).max_len, 64u);
    EXPECT_EQ(DfuCommand(DfuCommandType::ExitUpgrade, {}, 0).max_len, 64u);
}

// The replies are bare bodies without framing, and the 7 passed to the parser comes back as the
// slave ID. Offsets are three bytes, high byte first: 01 02 03 is 65536 + 512 + 3 = 66051. Bytes
// beyond those a reply needs are ignored, while too few give an error that depends on the command.
TEST(DfuResponseParser, RepliesAndMalformedBodies) {
    struct Case {
        const char* body;
        // Holds either the parsed reply or the error text, and the loop chooses its checks by
        // which one is present.
        std::variant<DfuResponse, std::string> expected;
    } cases[] = {
        {"F0 01 04 00 02 00 01", DfuDeviceInfo{"1.4.0", "2.0.1", 7}},
        {"F0 FF 00 0A 02 00 01 99", DfuDeviceInfo{"255.0.10", "2.0.1", 7}},
        {"F0 01 04 00 02 00", std::string("Invalid device info response")},
        {"F1 00", DfuStartUpgradeReply{7, 0}},
        {"F1 01 EE", DfuStartUpgradeReply{7, 1}},
        {"F1", std::string("Invalid start upgrade response")},
        {"F2 01 02 03", DfuTransferDataReply{66051, 7}},
        {"F2 00 01 00 00 00 00 00 00 00 00 00", DfuTransferDataReply{256, 7}},  // CAN FD padding
        {"F2 01 02", std::string("Invalid transfer data response")},
        {"F3 05", DfuTransferDoneReply{7, 5}},
        {"F3", std::string("Invalid transfer done response")},
        {"F4 03", DfuExitUpgradeReply{7, 3}},
        {"F4 09", DfuExitUpgradeReply{7, 9}},
        {"F4", std::string("Invalid exit upgrade response")},
        {"F5", std::string("Unknown command type")},
        {"00 01 02 03 04 05 06", std::string("Unknown command type")},
        {"", std::string("No data in response")},
    };
    for (const auto& c : cases) {
        auto r = parse_dfu_response(7, hex(c.body));
        if (const auto* want = std::get_if<DfuResponse>(&c.expected)) {
            ASSERT_TRUE(r) << c.body << ": " << r.error().message();
            EXPECT_EQ(*r, *want) << c.body;
        } else {
            ASSERT_FALSE(r) << c.body;
            EXPECT_EQ(r.error().message(), std::get<std::string>(c.expected)) << c.body;
            EXPECT_TRUE(r.error().causes().empty());
        }
    }
}

// The plain text keeps quotes as they are, while the debug text puts the message in quotes and
// escapes those inside it.
TEST(DfuResponseParser, DataParseErrorTexts) {
    const auto short_data = DataParseError::not_enough_data(6, 4);
    EXPECT_EQ(short_data.text(), "data too short: expected 6, got 4");
    EXPECT_EQ(fmt::format("{}", short_data), "data too short: expected 6, got 4");
    EXPECT_EQ(short_data.debug_text(), "NotEnoughData { expected: 6, actual: 4 }");
    const auto bad = DataParseError::invalid_format("bad \"byte\"");
    EXPECT_EQ(bad.text(), "invalid data format: bad \"byte\"");
    EXPECT_EQ(bad.debug_text(), "InvalidFormat(\"bad \\\"byte\\\"\")");
}

// Recognition has to work on framed and bare forms alike, since the Modbus command carries three
// bytes ahead of its F1.
TEST(DfuCommandBuilder, StartUpgradeIsRecognisedAsCarryingThePassword) {
    for (std::uint8_t protocol : {kModbus, kCan, kCanFd})
        EXPECT_TRUE(carries_upgrade_password(ok(build_dfu_start_upgrade(1, 100, protocol)))) << int(protocol);
    // One entry is a transfer filled with F1, the command byte of a start upgrade, so finding F1
    // somewhere in the data must not be enough.
    const Bytes others[] = {
        ok(build_dfu_command(DfuCommand(DfuCommandType::RequestDeviceInfo, {}, kModbus), 1)),
        ok(build_dfu_transfer_data(1, 0, hex("01 02 03 04"), kCan)),
        ok(build_dfu_transfer_data(1, 0, Bytes(60, 0xF1), kModbus)),
        ok(build_dfu_exit_upgrade(1, kCanFd)),
        hex("01 06 03 84 00 01 49 8A"),  // a Modbus register write
    };
    for (const auto& bytes : others) EXPECT_FALSE(carries_upgrade_password(bytes)) << to_hex(bytes);
}

}  // namespace
}  // namespace qv::proto::halvex
