/*
 * Checks CAN requests from the identifier down to the bytes on a fake bus. The tests that talk
 * install a bus, queue replies by identifier, run the coroutine to its end and compare the frames
 * sent and the reads asked for. The last two also check that a late or cut reply does not pass for
 * the answer to the next request.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "can/fake_bus.hpp"
#include "halvex/api/can_comm.hpp"
#include "utils/runtime.hpp"

namespace qv::halvex::api {
namespace {

using Bytes = std::vector<std::uint8_t>;
using qv::testing::FakeCanBus;
using qv::testing::ReadCall;
using qv::testing::SentFrame;

TEST(CanCommTest, Identifiers) {
    struct Case {
        std::uint8_t slave;
        CanCmd cmd;
        CanChannel sub;
        std::uint32_t id;
    };
    // The slave's low four bits stand above seven bits for command and channel. For 0x12 they are
    // 2, and (2 << 7) + 0x56 = 0x156.
    const Case cases[] = {
        {0x12, CanCmd::ParamRead, CanChannel::All, 0x156},  // only the low four bits of the slave
        {2, CanCmd::ParamConfig, CanChannel::All, 0x14E},           {2, CanCmd::MultiRead, CanChannel::All, 0x15E},
        {15, CanCmd::TouchSensorRead, CanChannel::Reserved, 0x7EF}, {0, CanCmd::Position, CanChannel::Thumb, 0x8},
    };
    for (const auto& c : cases) EXPECT_EQ(can_identifier(c.slave, c.cmd, c.sub), c.id) << int(c.slave);
}

TEST(CanCommTest, ParameterReadThroughAnAdapter) {
    auto bus = FakeCanBus::install();
    // The reply repeats the parameter's address, 1, before the value; only the value {4} is handed
    // back. The request is that address padded with zeros to eight bytes.
    bus->reply(0x356, {1, 4});
    EXPECT_EQ(*rt::block_on(get_can_params(6, CanParamAddress::SkuType)), (Bytes{4}));
    EXPECT_EQ(bus->sent(), (std::vector<SentFrame>{{6, 0x356, {1, 0, 0, 0, 0, 0, 0, 0}}}));
    EXPECT_EQ(bus->reads(), (std::vector<ReadCall>{{6, 0x356, 1}}));
    bus->reply_error("adapter read failed");
    EXPECT_EQ(rt::block_on(get_can_params(6, CanParamAddress::SkuType)).error().message(), "adapter read failed");
}

TEST(CanCommTest, OneByteParameterWrite) {
    auto bus = FakeCanBus::install();
    // A write is answered by the address alone, here 13, without the value.
    bus->reply(0x4E, {13});
    ASSERT_TRUE(rt::block_on(set_can_param_byte(0, CanParamAddress::UnitMode, 1)));
    EXPECT_EQ(bus->sent(), (std::vector<SentFrame>{{0, 0x4E, {13, 1, 0, 0, 0, 0, 0, 0}}}));
    bus->fail_sends("adapter send failed");
    EXPECT_EQ(rt::block_on(set_can_param_byte(0, CanParamAddress::UnitMode, 1)).error().message(),
              "adapter send failed");
}

TEST(CanCommTest, MultiFrameReadWaitsThenAsksForTheWholeSequence) {
    auto bus = FakeCanBus::install();
    // In the second byte the high bit marks the last chunk and the rest is its length: 0x83 is a
    // last chunk of three bytes, so the zeros after "v12" are dropped.
    bus->reply(0x7DE, {1, 0x83, 'v', '1', '2', 0, 0, 0});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(*rt::block_on(get_can_multi_frames(15, CanFrameMultiRead::FirmwareVersion)), (Bytes{'v', '1', '2'}));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50));
    EXPECT_EQ(bus->sent(), (std::vector<SentFrame>{{15, 0x7DE, {1, 0, 0, 0, 0, 0, 0, 0}}}));
    EXPECT_EQ(bus->reads(), (std::vector<ReadCall>{{15, 0x7DE, 0}}));
}

// A read that got no reply leaves it possibly on the way: the next request of that identifier
// reads and throws it away first; other identifiers do not wait.
TEST(CanCommTest, ALateReplyIsThrownAwayBeforeTheNextRequestOfItsIdentifier) {
    auto bus = FakeCanBus::install();
    // No reply is queued, so this read fails and leaves its identifier with an answer still owed.
    EXPECT_EQ(rt::block_on(get_can_params(6, CanParamAddress::SkuType)).error().message(),
              "get_can_params: no response data, can_id: 0, address: SkuType");
    bus->reply(0x3D6, {1, 9});
    EXPECT_EQ(rt::block_on(get_can_params(7, CanParamAddress::SkuType)), (Bytes{9}));
    bus->reply(0x356, {1, 3});  // the late one
    bus->reply(0x356, {1, 4});
    EXPECT_EQ(rt::block_on(get_can_params(6, CanParamAddress::SkuType)), (Bytes{4}));
    EXPECT_EQ(bus->reads(), (std::vector<ReadCall>{{6, 0x356, 1}, {7, 0x3D6, 1}, {6, 0x356, 1}, {6, 0x356, 1}}));
    // Three requests but four reads: throwing the late reply away reads once and sends nothing.
    EXPECT_EQ(bus->sent().size(), 3u);
}

// A multi-frame reply cut short gives nothing, and the rest of it, still coming, never answers
// the next read.
TEST(CanCommTest, TheRestOfAMultiFrameReplyCutShortNeverAnswersTheNextRead) {
    auto bus = FakeCanBus::install();
    // 0x06 announces six bytes with the high bit clear, so a further chunk is due and the reply
    // counts as incomplete.
    bus->reply(0x15E, {2, 0x06, 'Q', 'V', 'X', 'R', '2', '4'});
    const auto cut = rt::block_on(get_can_multi_frames(2, CanFrameMultiRead::SerialNumber));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message(), "Multi-frame reply incomplete: its last chunk is missing");
    bus->reply(0x15E, {2, 0x86, '0', '5', '0', '0', '0', '4'});  // the rest, late
    // One read returns both chunks, each with its own two-byte header: "QVXR24" and then "060005",
    // marked last by 0x86.
    bus->reply(0x15E, {2, 0x06, 'Q', 'V', 'X', 'R', '2', '4', 2, 0x86, '0', '6', '0', '0', '0', '5'});
    const auto sn = rt::block_on(get_can_multi_frames(2, CanFrameMultiRead::SerialNumber));
    ASSERT_TRUE(sn) << sn.error().message();
    EXPECT_EQ(std::string(sn->begin(), sn->end()), "QVXR24060005");
    // One read for the cut reply, one that discards its late rest, and one for the full answer.
    EXPECT_EQ(bus->reads().size(), 3u);
}

}  // namespace
}  // namespace qv::halvex::api
