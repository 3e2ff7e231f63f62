/*
 * Drives the CAN FD register functions and the DFU exchange against a FakeCanBus, which hands out
 * queued replies in order and records each send and read. A typical test installs a bus, queues
 * frames built with with_crc and reply_id, makes a request, then compares the values or error text
 * and the recorded traffic. The bus handlers are process-wide, and a request given up can make the
 * next one to that slave read the line first. So the order of queued frames matters within a bus,
 * and a fresh bus starts without such leftovers.
 */
#include <gtest/gtest.h>

#include "can/fake_bus.hpp"
#include "links/fakes.hpp"
#include "modbus/canfd_ctx.hpp"
#include "modbus/registers.hpp"
#include "support/log_capture.hpp"
#include "utils/crc.hpp"
#include "utils/runtime.hpp"

namespace qv::modbus {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Values = std::vector<std::uint16_t>;
using qv::testing::FakeCanBus;
using qv::testing::LogCapture;
using qv::testing::ReadCall;
using qv::testing::SentFrame;

// Appends the CRC low byte first, the reverse of the register values, which go high byte first.
// For 01 03 00 00 00 0A the CRC is 0xCDC5, so the frame ends in C5, CD.
Bytes with_crc(Bytes frame) {
    const std::uint16_t crc = crc16_modbus(frame);
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

// Fills with zeros behind the CRC, so call it after with_crc. A length below the frame's own would
// cut the frame instead.
Bytes padded_to(Bytes frame, std::size_t length) {
    frame.resize(length, 0);
    return frame;
}

// Packs slave, master and length into one byte each: slave 1, master 0, 25 bytes give 0x10019. The
// length is that of the frame before padding and isn't masked, so a value above 255 would spill
// into the master's byte.
std::uint32_t reply_id(std::uint8_t slave, std::uint8_t master, std::size_t length) {
    return static_cast<std::uint32_t>(slave << 16 | master << 8 | length);
}

// Up to 8 bytes each length stands for itself; above that it rises to the next of 12, 16, 20, 24,
// 32, 48 and 64. The ranges are inclusive at both ends and leave no gap from 9 to 64, so both
// edges of each step are checked.
TEST(CanFdTest, PaddedLengthsAndIdentifier) {
    struct Range {
        std::size_t from, to, padded;
    };
    const Range ranges[] = {{9, 12, 12},  {13, 16, 16}, {17, 20, 20}, {21, 24, 24},
                            {25, 32, 32}, {33, 48, 48}, {49, 64, 64}};
    for (std::size_t n = 1; n <= 8; ++n) EXPECT_EQ(canfd_padded_length(n), n);
    for (const auto& r : ranges)
        for (std::size_t n = r.from; n <= r.to; ++n) EXPECT_EQ(canfd_padded_length(n), r.padded) << n;
    EXPECT_EQ(canfd_identifier(1, 0, 8), 0x10008u);
    // 63 is 0x3F and goes into the identifier as it is, not as the 64 bytes it would be padded to.
    EXPECT_EQ(canfd_identifier(0xAB, 0xCD, 63), 0xABCD3Fu);
}

// Ten registers make a reply of 3 header bytes, 20 data bytes and 2 CRC bytes, hence the 25 in its
// identifier. The read is made with the request's identifier 0x10008, while the reply arrives
// under 0x10019: the two differ in the length byte.
TEST(CanFdTest, RequestOnTheBusAndItsLog) {
    auto bus = FakeCanBus::install();
    // The log capture is shared between tests, so records left by earlier ones must go before the
    // exact comparison below.
    LogCapture::get().clear();
    Bytes ten{1, 3, 20, 0x12, 0x34};
    ten.resize(23, 0);
    bus->reply(reply_id(1, 0, 25), with_crc(ten));
    Values expected(10, 0);
    expected[0] = 0x1234;
    EXPECT_EQ(*canfd_read_holding_chunk(0, 1, 0, 10), expected);
    const Bytes request{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};
    EXPECT_EQ(bus->sent(), (std::vector<SentFrame>{{1, 0x10008, request}}));
    EXPECT_EQ(bus->reads(), (std::vector<ReadCall>{{1, 0x10008, 1}}));
    std::vector<std::string> logged;
    for (const auto& r : LogCapture::get().records())
        if (r.target == "qv_halvex_sdk::modbus::canfd_ctx" && r.level == log::Level::Debug) logged.push_back(r.message);
    EXPECT_EQ(logged, (std::vector<std::string>{
                          "canfd send, can_id: 0x10008, data: [01, 03, 00, 00, 00, 0A, C5, CD], len: 8, dlc: 8",
                          "slave_id: 0x1, resp_can_id: 0x10019, master_id: 0, device_id: 1"}));
}

// Each reply answers a request for two input registers (function 4) of slave 1. The cases follow
// the checks from the outside in: a frame at all, at least 5 bytes, the function, the byte count,
// the CRC, and last the number of registers.
TEST(CanFdTest, ReplyChecks) {
    struct Case {
        const char* name;
        std::uint32_t id;
        Bytes reply;
        Result<Values> expected;
    };
    const auto err = [](std::string text) { return Result<Values>(std::unexpected(Error(std::move(text)))); };
    // Both frames hold the same payload, so one computed CRC serves both. The trailing 0x34, 0x12
    // reads as 0x1234; 0x05, 0x00 reads as 5 and shows that the message pads to two digits.
    Bytes bad_crc{1, 4, 2, 0, 5, 0x34, 0x12};
    Bytes low_crc{1, 4, 2, 0, 5, 0x05, 0x00};
    const auto computed = crc16_modbus(Bytes{1, 4, 2, 0, 5});
    const Case cases[] = {
        {"nothing", 0, {}, err("No response from slave")},
        {"identifier 0", 0, {1, 4, 2, 0, 5, 0, 0}, err("No response from slave")},
        {"no data", reply_id(1, 0, 7), {}, err("No response from slave")},
        {"too short", reply_id(1, 0, 3), {1, 4, 2}, err("Invalid data length, expected at least 5 bytes, got 3")},
        {"function", reply_id(1, 0, 7), with_crc({1, 3, 2, 0, 5}), err("Invalid function code")},
        {"exception", reply_id(1, 0, 5), with_crc({1, 0x84, 2}), err("Invalid function code")},
        {"odd count", reply_id(1, 0, 8), with_crc({1, 4, 3, 0, 5, 6}),
         err("Invalid byte count, expected even number, got 3")},
        {"cut CRC",
         reply_id(1, 0, 8),
         {1, 4, 4, 0, 5, 0, 6, 0xAA},
         err("Invalid response: byte_count=4 requires 9 bytes, but data.len=8")},
        {"crc", reply_id(1, 0, 7), bad_crc,
         err(fmt::format("crc check failed, expected: 0x1234, calculated: 0x{:02X}", computed))},
        {"crc two digits", reply_id(1, 0, 7), low_crc,
         err(fmt::format("crc check failed, expected: 0x05, calculated: 0x{:02X}", computed))},
        {"padded", reply_id(1, 0, 9), padded_to(with_crc({1, 4, 4, 0, 5, 0, 6}), 12), Values{5, 6}},
        // Another number of registers than the two asked for: nothing of it is taken.
        {"no values", reply_id(1, 0, 5), with_crc({1, 4, 0}), err("expected 2 registers, received 0")},
        {"fewer values", reply_id(1, 0, 7), with_crc({1, 4, 2, 0, 5}), err("expected 2 registers, received 1")},
        {"more values", reply_id(1, 0, 11), with_crc({1, 4, 6, 0, 5, 0, 6, 0, 7}),
         err("expected 2 registers, received 3")},
    };
    for (const auto& c : cases) {
        // A fresh bus for each case: several of them end without an accepted reply, and on a
        // shared bus the next request could take its own reply for a late one and throw it away.
        auto bus = FakeCanBus::install();
        if (c.id != 0 || !c.reply.empty()) bus->reply(c.id, c.reply);
        EXPECT_EQ(canfd_read_input_chunk(0, 1, 0, 2), c.expected) << c.name;
    }
}

// Requests of 65 and 0 bytes are refused before anything reaches the bus. Errors of the adapter,
// from a read or a send, come back with their text unchanged.
TEST(CanFdTest, RequestLengthAndLinkFailures) {
    auto bus = FakeCanBus::install();
    EXPECT_EQ(canfd_request(0, true, 1, Bytes(65, 1)).error().message(), "Data length exceeds 64 bytes");
    EXPECT_EQ(canfd_request(0, true, 1, Bytes{}).error().message(),
              "Invalid can_dlc length, expected 0~64 bytes, got 0");
    EXPECT_TRUE(bus->sent().empty());
    // 64 bytes is a whole frame, sent unpadded; the raw reply comes back as received.
    bus->reply(reply_id(1, 0, 3), {9, 8, 7, 0, 0, 0, 0, 0});
    EXPECT_EQ(*canfd_request(0, true, 1, Bytes(64, 1)), (Bytes{9, 8, 7, 0, 0, 0, 0, 0}));
    EXPECT_EQ(bus->sent().back().id, 0x10040u);

    bus->reply_error("adapter read failed");
    EXPECT_EQ(canfd_read_holding_chunk(0, 1, 0, 1).error().message(), "adapter read failed");
    bus->fail_sends("adapter send failed");
    EXPECT_EQ(canfd_read_holding_chunk(0, 1, 0, 1).error().message(), "adapter send failed");
}

// The register layer of a CAN FD context, over the real callback registry and CAN FD layer.
TEST(CanFdTest, RegisterLayerOverCanFd) {
    auto bus = FakeCanBus::install();
    auto ctx = DeviceContext::new_ctx(HalvexProtocolType::CanFd, 5);
    // 29 registers are the most a 64-byte frame can bring: 3 + 58 + 2 = 63 bytes, where 30 would
    // need 65. The read of 30 is therefore split into 29 and 1, the second starting at address 100
    // + 29 = 129.
    Bytes first{2, 3, 58};
    for (std::uint16_t v = 0; v < 29; ++v) {
        first.push_back(0);
        first.push_back(static_cast<std::uint8_t>(v));
    }
    bus->reply(reply_id(2, 5, 63), with_crc(first));
    bus->reply(reply_id(2, 5, 7), with_crc({2, 3, 2, 0, 29}));
    auto values = rt::block_on(read_holding_registers(ctx, 2, 100, 30));
    ASSERT_TRUE(values) << values.error().message();
    ASSERT_EQ(values->size(), 30u);
    for (std::uint16_t v = 0; v < 30; ++v) EXPECT_EQ((*values)[v], v);
    const auto sent = bus->sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].data, with_crc({2, 3, 0, 100, 0, 29}));
    EXPECT_EQ(sent[1].data, with_crc({2, 3, 0, 129, 0, 1}));
    // Slave 2, master 5 and 8 bytes: the master's byte is the 5 given to the context.
    EXPECT_EQ(sent[0].id, 0x20508u);
}

// The confirmation of a write: slave, function, address, value or quantity, CRC.
Bytes write_reply(std::uint8_t slave, std::uint8_t function, std::uint16_t address, std::uint16_t second) {
    // Always 8 bytes, the length the callers put into the reply's identifier.
    return with_crc({slave, function, static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address),
                     static_cast<std::uint8_t>(second >> 8), static_cast<std::uint8_t>(second)});
}

TEST(CanFdTest, RegisterWritesOverCanFdSucceedOnlyWhenConfirmed) {
    auto ctx = DeviceContext::new_ctx(HalvexProtocolType::CanFd, 0);
    // One value more than a frame holds. A write takes 9 bytes beside its values, so 27 values
    // make 63 bytes and 28 would make 65; the 28 go out as 27 and 1.
    const Values values(28, 0xABCD);
    {
        // Each chunk confirmed: every chunk sent, in order.
        auto bus = FakeCanBus::install();
        // The first confirmation carries padding after its 8 bytes and must still be accepted.
        bus->reply(reply_id(3, 0, 8), padded_to(write_reply(3, 0x10, 0, 27), 12));
        bus->reply(reply_id(3, 0, 8), write_reply(3, 0x10, 27, 1));
        ASSERT_TRUE(rt::block_on(write_multiple_registers(ctx, 3, 0, values, false)));
        const auto sent = bus->sent();
        ASSERT_EQ(sent.size(), 2u);
        // The identifiers give the lengths before padding, 63 (0x3F) and 11 (0x0B), while the data
        // sent is 64 and 12 bytes long.
        EXPECT_EQ(sent[0].id, 0x3003Fu);
        EXPECT_EQ(sent[0].data.size(), 64u);
        EXPECT_EQ(sent[1].id, 0x3000Bu);
        EXPECT_EQ(sent[1].data, padded_to(with_crc({3, 0x10, 0, 27, 0, 1, 2, 0xAB, 0xCD}), 12));
    }
    {
        // No reply: the write did not happen as far as anybody knows; the next chunk stays unsent.
        auto bus = FakeCanBus::install();
        EXPECT_EQ(rt::block_on(write_multiple_registers(ctx, 3, 0, values, false)).error().message(),
                  "No response from slave");
        EXPECT_EQ(bus->sent().size(), 1u);
        EXPECT_EQ(rt::block_on(write_single_register(ctx, 3, 0, 1, false)).error().message(), "No response from slave");
    }
    {
        // Slave 0 is the broadcast address: nothing answers it, the write is done once sent, and
        // no reply is read for it.
        auto bus = FakeCanBus::install();
        // A trap: had a broadcast write read the line, it would meet this error. The three sends
        // are two chunks and one single write.
        bus->reply_error("adapter read failed");
        ASSERT_TRUE(rt::block_on(write_multiple_registers(ctx, 0, 0, values, false)));
        ASSERT_TRUE(rt::block_on(write_single_register(ctx, 0, 0, 1, false)));
        EXPECT_EQ(bus->sent().size(), 3u);
        EXPECT_TRUE(bus->reads().empty());
    }
    {
        auto bus = FakeCanBus::install();
        bus->fail_sends("adapter gone");
        EXPECT_EQ(rt::block_on(write_multiple_registers(ctx, 3, 0, values, false)).error().message(), "adapter gone");
        EXPECT_EQ(rt::block_on(write_single_register(ctx, 3, 0, 1, false)).error().message(), "adapter gone");
    }
    {
        // One bus serves all the cases on purpose, because what a failed write leaves behind for
        // the next request is part of what is checked.
        auto bus = FakeCanBus::install();
        struct Case {
            const char* name;
            Bytes reply;
            std::string error;
        };
        const Case cases[] = {
            {"exception", with_crc({3, 0x86, 2}), "Illegal data address"},
            // An exception reply with a broken CRC is no exception reply, and no confirmation.
            {"exception with a broken CRC", {3, 0x86, 2, 0, 0}, "Invalid data length, expected at least 8 bytes, got 5"},
            {"one byte", {3}, "Invalid data length, expected at least 8 bytes, got 1"},
            {"another function", write_reply(3, 0x10, 7, 1), "Invalid function code"},
            {"broken CRC", {3, 6, 0, 7, 0, 1, 0, 0}, fmt::format("crc check failed, expected: 0x00, calculated: 0x{:02X}",
                                                              crc16_modbus(Bytes{3, 6, 0, 7, 0, 1}))},
            {"another address", write_reply(3, 6, 8, 1), "Invalid write response: address 8 and value 1, expected 7 and 1"},
            {"another value", write_reply(3, 6, 7, 2), "Invalid write response: address 7 and value 2, expected 7 and 1"},
        };
        for (const auto& c : cases) {
            const std::size_t reads = bus->reads().size();
            bus->reply(reply_id(3, 0, static_cast<std::uint8_t>(c.reply.size())), c.reply);
            auto r = rt::block_on(write_single_register(ctx, 3, 7, 1, false));
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message(), c.error) << c.name;
            // But for the exception, that was no answer to the write: its own may still come, and
            // the next request of the slave first reads the line for it (here: silence).
            EXPECT_EQ(bus->reads().size() - reads, &c - cases < 2 ? 1u : 2u) << c.name;
            // Silence for the look the next request makes first; without it that look would
            // swallow the reply queued for the request itself. After the valid exception no look
            // follows, so a queued silence would be taken as the next write's missing reply.
            if (&c != &cases[0]) bus->reply(0, {});
        }
        bus->reply(reply_id(3, 0, 8), write_reply(3, 0x10, 7, 3));
        EXPECT_EQ(rt::block_on(write_multiple_registers(ctx, 3, 7, Values{1, 2}, false)).error().message(),
                  "Invalid write response: address 7 and quantity 3, expected 7 and 2");
        // The confirmation of the earlier write comes late: read and thrown away first.
        bus->reply(reply_id(3, 0, 8), write_reply(3, 0x10, 7, 2));
        bus->reply(reply_id(3, 0, 8), write_reply(3, 6, 7, 1));
        EXPECT_TRUE(rt::block_on(write_single_register(ctx, 3, 7, 1, false)));
        // The read carries the identifier of the request, which equals that of the reply here
        // because a single write and its confirmation are both 8 bytes long.
        EXPECT_TRUE(bus->reads().back() == (testing::ReadCall{3, reply_id(3, 0, 8), 1}));
    }
}

TEST(CanFdTest, RepliesOfOtherNodesAreSkippedWithinABound) {
    // The same bytes are used under each identifier, so only the identifier can tell the replies
    // apart.
    const Bytes ours = with_crc({1, 4, 2, 0, 5});
    {
        auto bus = FakeCanBus::install();
        bus->reply(reply_id(2, 0, 7), ours);  // another slave
        bus->reply(reply_id(1, 9, 7), ours);  // another master
        bus->reply(reply_id(1, 0, 7), ours);
        EXPECT_EQ(*canfd_read_input_chunk(0, 1, 0, 1), (Values{5}));
        EXPECT_EQ(bus->reads().size(), 3u);
    }
    {
        auto bus = FakeCanBus::install();
        // With nothing but foreign frames on the line the request must give up before it has read
        // them all, or a busy bus could hold it for as long as others talk.
        for (int i = 0; i < 50; ++i) bus->reply(reply_id(2, 0, 7), ours);
        EXPECT_EQ(canfd_read_input_chunk(0, 1, 0, 1).error().message(), "No response from slave");
        EXPECT_LT(bus->reads().size(), 50u);
    }
}

// Matches by prefix so that the expected text can stop before the CRC bytes at the end of the
// logged data.
bool logged_starting(log::Level level, const std::string& prefix) {
    for (const auto& m : LogCapture::get().messages(level))
        if (m.starts_with(prefix)) return true;
    return false;
}

// A read that got no reply leaves its reply possibly on the way: the next request of that slave
// and master reads and throws it away first, or sees one read of silence; others do not wait.
TEST(CanFdTest, ALateReplyIsThrownAwayBeforeTheNextRequestOfItsSlaveAndMaster) {
    LogCapture::get().clear();
    const Bytes late = with_crc({1, 4, 2, 0, 5}), fresh = with_crc({1, 4, 2, 0, 6});
    for (const bool arrives : {true, false}) {
        auto bus = FakeCanBus::install();
        EXPECT_EQ(canfd_read_input_chunk(0, 1, 0, 1).error().message(), "No response from slave");
        bus->reply(reply_id(2, 0, 7), with_crc({2, 4, 2, 0, 9}));
        EXPECT_EQ(canfd_read_input_chunk(0, 2, 0, 1), (Values{9}));
        EXPECT_EQ(bus->reads().size(), 2u);
        // Either way exactly one frame is queued for the look, so both rounds make the same reads:
        // two requests, the look, then the fresh reply. The look sends nothing, which leaves three
        // sends.
        if (arrives)
            bus->reply(reply_id(1, 0, 7), late);
        else
            bus->reply(0, {});  // the receiver waited and nothing came
        bus->reply(reply_id(1, 0, 7), fresh);
        EXPECT_EQ(canfd_read_input_chunk(0, 1, 0, 1), (Values{6})) << arrives;
        EXPECT_EQ(bus->reads(), (std::vector<ReadCall>{
                                    {1, 0x10008, 1}, {2, 0x20008, 1}, {1, 0x10008, 1}, {1, 0x10008, 1}}));
        EXPECT_EQ(bus->sent().size(), 3u);
        // Once only: the next read waits for nothing.
        bus->reply(reply_id(1, 0, 7), fresh);
        EXPECT_EQ(canfd_read_input_chunk(0, 1, 0, 1), (Values{6}));
        EXPECT_EQ(bus->reads().size(), 5u);
    }
    EXPECT_TRUE(logged_starting(log::Level::Debug, "late reply discarded: slave_id=0x1, can_id=0x10007, data=[01, 04, 02, 00, 05, "));
    EXPECT_TRUE(LogCapture::get().contains(log::Level::Debug, "no late reply to CAN ID: 0x10008: the line stayed silent"));

    // A new receiver: late replies of the old one cannot come through it.
    auto bus = FakeCanBus::install();
    EXPECT_EQ(canfd_read_input_chunk(0, 1, 0, 1).error().message(), "No response from slave");
    auto next = FakeCanBus::install();
    next->reply(reply_id(1, 0, 7), fresh);
    EXPECT_EQ(canfd_read_input_chunk(0, 1, 0, 1), (Values{6}));
    EXPECT_EQ(next->reads().size(), 1u);
}

// A write is a request like any other: the late reply of a read never confirms it.
TEST(CanFdTest, AWriteAfterALateReadGetsItsOwnConfirmation) {
    auto bus = FakeCanBus::install();
    EXPECT_EQ(canfd_read_holding_chunk(0, 1, 0, 1).error().message(), "No response from slave");
    bus->reply(reply_id(1, 0, 7), with_crc({1, 3, 2, 0, 5}));  // the read's, late
    // A single write is confirmed by an echo of the request, so the same bytes serve as the reply.
    const Bytes request{1, 6, 0, 0, 0, 7};
    bus->reply(reply_id(1, 0, 8), with_crc(request));
    const auto written = canfd_write_single(0, 1, 0, 7);
    EXPECT_TRUE(written) << written.error().message();
    EXPECT_EQ(bus->reads().size(), 3u);
}

// DFU data goes out under identifier 0x180 as given, its 9 bytes neither padded nor followed by a
// CRC, and the read asks for identifier 0. A frame with identifier 0 counts as no reply even when
// it carries data.
TEST(CanFdTest, DfuExchange) {
    {
        auto bus = FakeCanBus::install();
        auto ctx = DeviceContext::new_ctx(HalvexProtocolType::Can, 0);
        bus->reply(0x181, {0xF0, 1});
        EXPECT_EQ(can_dfu_exchange(ctx, 3, Bytes(9, 0xEE))->data, (Bytes{0xF0, 1}));
        EXPECT_EQ(bus->sent(), (std::vector<SentFrame>{{3, 0x180, Bytes(9, 0xEE)}}));
        EXPECT_EQ(bus->reads(), (std::vector<ReadCall>{{3, 0, 1}}));
        bus->reply(0, {1});
        EXPECT_EQ(can_dfu_exchange(ctx, 3, Bytes{1}).error().message(), "No response from slave");
        EXPECT_THROW((void)can_dfu_exchange(ctx, 16, Bytes{1}), Panic);
        // Still two sends: slave 16 panics before anything goes out.
        EXPECT_EQ(bus->sent().size(), 2u);
    }
    // The bus handlers from the block above are still installed, so these errors come from the
    // kind of context and not from a missing adapter.
    auto modbus_ctx = DeviceContext::from_modbus_client(std::make_unique<qv::testing::RecordingClient>(), "fake", 9600);
    EXPECT_EQ(can_dfu_exchange(modbus_ctx, 1, Bytes{1}).error().message(), "CAN interface not available");
    auto auto_ctx = DeviceContext::new_ctx(HalvexProtocolType::Auto, 0);
    EXPECT_EQ(can_dfu_exchange(auto_ctx, 1, Bytes{1}).error().message(), "CAN interface not available");
}

}  // namespace
}  // namespace qv::modbus
