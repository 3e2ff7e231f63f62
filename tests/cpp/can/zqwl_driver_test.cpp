// The ZQWL driver on a real pseudo-terminal: the test plays the adapter on the master side.
#include <gtest/gtest.h>

#include <future>

#include "can/late_reply_hand.hpp"
#include "can/zqwl.hpp"
#include "halvex/api/can_comm.hpp"
#include "halvex/dfu_flag.hpp"
#include "links/pty.hpp"
#include "modbus/canfd_ctx.hpp"
#include "proto/hex.hpp"
#include "support/log_capture.hpp"
#include "utils/runtime.hpp"

namespace qv::can {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Level = log::Level;
using qv::testing::LogCapture;
using qv::testing::Pty;

// What an opening puts on the line: the bit rate frame and the start frame, 22 bytes each.
constexpr std::size_t kConfigPair = 2 * kZqwlConfigFrameSize;

// Derives the flags as the driver does when it sends: extended for identifiers that do not fit 11
// bits, and flag_b together with flag_d for CAN FD. Identifier 0x10007 with canfd set is thus
// both.
Bytes wire(std::uint32_t id, Bytes data, bool canfd = false) {
    ZqwlCanFrame f;
    f.id = id;
    f.data.assign(data);
    f.extended = id >= 0x800;
    f.flag_b = f.flag_d = canfd;
    auto w = encode_zqwl_can_frame(f);
    return Bytes(w.span().begin(), w.span().end());
}

Bytes config_bytes(const ZqwlConfigFrame& f) {
    auto b = encode_zqwl_config_frame(f);
    return Bytes(b.begin(), b.end());
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Opens `adapter` on `pty` and gives what the adapter wrote during the opening. The opening
// discards unread output, so the test reads while it runs.
Bytes open_and_capture(ZqwlAdapter& adapter, Pty& pty, std::uint32_t arb, std::uint32_t data, bool canfd = false) {
    // The read needs a thread of its own from the start. With a deferred launch it would begin
    // only at get(), after the opening had discarded the bytes. It ends after 44 bytes or three
    // seconds.
    auto written = std::async(std::launch::async, [&] { return pty.read(kConfigPair, 3000ms); });
    auto opened = adapter.open(pty.path(), arb, data, canfd);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().display());
    return written.get();
}

// Each test starts with an adapter already opened at 1000000 for both rates. The configuration
// frames of that opening have been read off the master side, so a later pty.read sees only what
// the test itself causes. The log, on the other hand, still holds the messages of the opening.
class ZqwlDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        LogCapture::get().clear();
        open_and_capture(adapter, pty, 1000000, 1000000);
    }

    // The order matters: members are destroyed in reverse, so the adapter goes while its terminal
    // still exists.
    Pty pty;
    ZqwlAdapter adapter;
};

TEST(ZqwlOpenTest, SendsTheBitRateFrameThenTheStartFrame) {
    struct Case {
        std::uint32_t arb, data;
        bool canfd;
        std::uint8_t code;
        const char* initialized;
    };
    const Case cases[] = {
        {1000000, 5000000, true, 0x00, "ZQWL CANFD device initialized: port={}, arb_baud=1000000, data_baud=5000000"},
        {500000, 2000000, true, 0x22, "ZQWL CANFD device initialized: port={}, arb_baud=500000, data_baud=2000000"},
        {125000, 125000, false, 0x69, "ZQWL CAN device initialized: port={}, arb_baud=125000, data_baud=125000"},
    };
    for (const auto& c : cases) {
        LogCapture::get().clear();
        // Each case needs a new terminal and adapter, since an adapter that is already open on a
        // port does not send its configuration again.
        Pty pty;
        ZqwlAdapter adapter;
        const Bytes sent = open_and_capture(adapter, pty, c.arb, c.data, c.canfd);
        EXPECT_EQ(sent, cat({config_bytes(zqwl_bitrate_frame(c.code)), config_bytes(zqwl_start_frame())}));
        EXPECT_TRUE(adapter.is_open());
        const auto infos = LogCapture::get().messages(Level::Info);
        const std::vector<std::string> expected{"✅ CAN channels enabled (CAN0=true, CAN1=false)",
                                                "⏳ Waiting for CAN to start...",
                                                fmt::format(fmt::runtime(c.initialized), pty.path())};
        // Only the last three messages are compared, in their order. The initialized text comes
        // from the table and not from a literal, so fmt needs it wrapped as a runtime format; its
        // {} takes the path of the terminal.
        EXPECT_EQ(std::vector<std::string>(infos.end() - 3, infos.end()), expected);
        // The port speed in this message is the same for all cases; it does not follow the CAN
        // rates.
        EXPECT_TRUE(LogCapture::get().contains(Level::Debug, fmt::format("ZQWL device opened: {} @ 6000000bps", pty.path())));
        EXPECT_TRUE(LogCapture::get().contains(Level::Debug, "✅ Buffer cleared, ready to communicate"));
    }
}

TEST_F(ZqwlDriverTest, ReopeningTheSamePortReusesItWithoutConfiguring) {
    LogCapture::get().clear();
    // Rates and mode differ from those in SetUp, yet the open port is kept and nothing is sent.
    // The log still names the rates that were asked for, so that message alone does not prove a
    // configuration.
    ASSERT_TRUE(adapter.open(pty.path(), 500000, 2000000, true));
    EXPECT_TRUE(LogCapture::get().contains(
        Level::Info, fmt::format("ZQWL device already open on {}, reusing connection", pty.path())));
    EXPECT_TRUE(LogCapture::get().contains(
        Level::Info, fmt::format("ZQWL CANFD device initialized: port={}, arb_baud=500000, data_baud=2000000",
                                 pty.path())));
    EXPECT_FALSE(LogCapture::get().contains(Level::Info, "⏳ Waiting for CAN to start..."));
    EXPECT_TRUE(pty.read(1, 100ms).empty());
}

// The first call has both a bad rate and a missing port, and the error names the rate. With valid
// rates the same path gets as far as the system's own error text.
TEST(ZqwlOpenTest, FailuresLeaveTheAdapterClosed) {
    ZqwlAdapter adapter;
    // The rates are checked before the port is touched.
    auto r = adapter.open("/nonexistent/port", 1000000, 3000000, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "IO error: Unsupported data baudrate: 3000000");
    r = adapter.open("/nonexistent/port", 1000000, 5000000, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "IO error: No such file or directory");
    EXPECT_FALSE(adapter.is_open());
}

TEST_F(ZqwlDriverTest, ParameterReplyIsTakenFromTheQueueOfItsIdentifier) {
    pty.write(cat({wire(0x200, {9}), wire(0x156, {1, 4})}));
    // In these tests the last argument is 1 for a reply of one frame and 0 for one that may span
    // several. Frame 0x200 comes off the line first, does not match and is kept.
    EXPECT_EQ(adapter.can_read(1, 0x156, 1), (callback::CanFrame{0x156, {1, 4}}));
    // The other frame waited in its queue.
    EXPECT_EQ(adapter.can_read(1, 0x200, 1), (callback::CanFrame{0x200, {9}}));
    EXPECT_TRUE(LogCapture::get().contains(Level::Debug, "Returning buffered frame - ID: 0x200"));
    // Identifier 0 takes a frame of any identifier.
    pty.write(wire(0x80, {0xF0, 1}));
    EXPECT_EQ(adapter.can_read(1, 0, 1), (callback::CanFrame{0x80, {0xF0, 1}}));
}

TEST_F(ZqwlDriverTest, LeftoversOfAnEarlierExchangeNeverAnswerTheNextRequest) {
    // The rest of a cut-short reply and a late reply of another node wait in their queues.
    pty.write(cat({wire(0x15E, {5, 0x82, 1, 2, 0, 0, 0, 0}), wire(0x20007, {9}, true), wire(0x200, {1})}));
    // Frame 0x200 is the last of the three on the line. Once it is returned, the two before it
    // have been read too and sit in their queues.
    EXPECT_EQ(adapter.can_read(1, 0x200, 1), (callback::CanFrame{0x200, {1}}));
    ASSERT_TRUE(adapter.can_write(2, 0x15E, {2, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(LogCapture::get().contains(Level::Debug, "ZQWL dropped 1 stale frame(s) before sending CAN ID: 0x15E"));
    // The write has emptied the queue of the identifier it sends to, so the old chunk is not
    // returned. An empty frame is the sign that nothing came.
    EXPECT_EQ(adapter.can_read(2, 0x15E, 0), callback::CanFrame{});
    // A CAN FD request is answered under another identifier: for 0x20008 the reply is 0x20007. The
    // write has to clear that one, or the leftover {9} would pass for the answer.
    ASSERT_TRUE(adapter.canfd_write(2, 0x20008, {2, 3, 0, 0, 0, 1, 0x84, 0x39}));
    EXPECT_EQ(adapter.canfd_read(2, 0x20008), callback::CanFrame{});
}

// The joined reply holds the frames as they came, headers and padding included; taking out the
// payload is left to the caller. A reply that stops early is returned with a warning, not as an
// error.
TEST_F(ZqwlDriverTest, MultiFrameReplies) {
    // Byte 1 of a chunk holds the number of data bytes, with bit 7 set on the last chunk. 0x06
    // means six bytes and more to come; 0x82 means two bytes, here 13 and 14, and the end.
    const Bytes c1{5, 0x06, 1, 2, 3, 4, 5, 6}, c2{5, 0x06, 7, 8, 9, 10, 11, 12}, c3{5, 0x82, 13, 14, 0, 0, 0, 0};
    struct Case {
        const char* name;
        std::uint32_t id;
        Bytes stream;
        callback::CanFrame expected;
        const char* warning;  // or nullptr
    };
    // Identifier 0x16E ends by other rules: 0x31, 0x32 and 0x33 are frames 1, 2 and 3 of three,
    // and the read stops at the third. 0x05 announces no sequence and stands alone. A single byte
    // is a whole reply even when it is 0x31.
    const Case cases[] = {
        {"multi read", 0x15E, cat({wire(0x15E, c1), wire(0x15E, c2), wire(0x15E, c3)}),
         {0x15E, cat({c1, c2, c3})}, nullptr},
        {"two of three", 0x15E, cat({wire(0x15E, c1), wire(0x15E, c2)}), {0x15E, cat({c1, c2})},
         "ZQWL receive incomplete: got 2 frames for CAN ID: 0x15E"},
        // One byte has no chunk header: a reply of its own.
        {"one byte", 0x15E, wire(0x15E, {7}), {0x15E, {7}}, nullptr},
        {"touch sequence", 0x16E, cat({wire(0x16E, {0x31, 1}), wire(0x16E, {0x32, 2}), wire(0x16E, {0x33, 3})}),
         {0x16E, {0x31, 1, 0x32, 2, 0x33, 3}}, nullptr},
        {"touch single frame", 0x16E, wire(0x16E, {0x05, 9, 9}), {0x16E, {0x05, 9, 9}}, nullptr},
        {"touch one byte", 0x16E, wire(0x16E, {0x31}), {0x16E, {0x31}}, nullptr},
    };
    for (const auto& c : cases) {
        LogCapture::get().clear();
        pty.write(c.stream);
        EXPECT_EQ(adapter.can_read(2, c.id, 0), c.expected) << c.name;
        if (c.warning) {
            EXPECT_TRUE(LogCapture::get().contains(Level::Warn, c.warning)) << c.name;
        }
    }
}

// Without its first chunk the reply would still look complete, because 0x86 marks the end: the
// caller would get "050004" for "QVXR24050004". The damage seen on the line while reading is what
// turns this into an error.
TEST_F(ZqwlDriverTest, AMultiFrameReplyThatLostAFrameOnTheLineIsNoReply) {
    const Bytes c1{2, 0x06, 'Q', 'V', 'X', 'R', '2', '4'}, c2{2, 0x86, '0', '5', '0', '0', '0', '4'};
    Bytes damaged = wire(0x15E, c1);
    damaged.back() = 0x00;  // its footer
    pty.write(cat({damaged, wire(0x15E, c2)}));
    const auto got = adapter.can_read(2, 0x15E, 0);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "ZQWL receive error: damaged input on the line while the multi-frame reply to CAN ID: 0x15E came in");
    // Whole replies are taken as they come.
    pty.write(cat({wire(0x15E, c1), wire(0x15E, c2)}));
    // The earlier damage must not stick: the next whole reply is accepted although the line was
    // bad before.
    EXPECT_EQ(adapter.can_read(2, 0x15E, 0), (callback::CanFrame{0x15E, cat({c1, c2})}));
}

// The hand answers a request only after the adapter gave up on it; its late answer reaches the
// line as the SDK next listens. It is read and thrown away before the next request goes out.
TEST_F(ZqwlDriverTest, ALateCanFdReplyIsThrownAwayBeforeTheNextRequestOfItsSlave) {
    // The shared check reaches the adapter through three callbacks: one plays the hand and writes
    // to the line, one sends and one reads. The hand's frames carry the CAN FD flags, and the read
    // drops the third argument because canfd_read takes no count.
    testing::expect_late_canfd_read_thrown_away(
        [&](const callback::CanFrame& f) { pty.write(wire(f.id, f.data, true)); },
        [&](std::uint8_t s, std::uint32_t id, Bytes d) { return adapter.canfd_write(s, id, std::move(d)); },
        [&](std::uint8_t s, std::uint32_t id, std::uint8_t) { return adapter.canfd_read(s, id); }, 0);
}

// The two serial numbers differ so that the result shows which answer it came from. If the late
// answer were still queued or on the line when the second request went out, the second read would
// return the first number.
TEST_F(ZqwlDriverTest, ALateMultiFrameReplyIsThrownAwayBeforeTheNextRead) {
    std::string sn = "QVXR24050004";
    // The answer is built from sn by reference, so changing sn later changes what the hand replies
    // to the next request.
    testing::LateReplyHand hand([&](const callback::CanFrame& f) { pty.write(wire(f.id, f.data)); },
                                [&](std::uint32_t id, const Bytes& request) {
                                    return testing::multi_frame_answer(id, request[0], sn);
                                });
    // Installs the adapter's write and read as the callbacks of the SDK, so the API calls below
    // run through the terminal.
    hand.install([&](std::uint8_t s, std::uint32_t id, Bytes d) { return adapter.can_write(s, id, std::move(d)); },
                 [&](std::uint8_t s, std::uint32_t id, std::uint8_t n) { return adapter.can_read(s, id, n); });
    hand.hold_next();
    const auto first = rt::block_on(halvex::api::get_can_multi_frames(1, CanFrameMultiRead::SerialNumber));
    ASSERT_FALSE(first);
    // The can_id of 0 comes from the empty frame that the adapter returns when nothing arrived.
    EXPECT_EQ(first.error().message(), "get_can_multi_frames: no response data, can_id: 0, read_type: SerialNumber");
    sn = "QVXR24060005";
    hand.arrive_on_next_read();
    const auto second = rt::block_on(halvex::api::get_can_multi_frames(1, CanFrameMultiRead::SerialNumber));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(std::string(second->begin(), second->end()), "QVXR24060005");
    // When the late answer reached the line, only the first request had been sent. It was
    // therefore read and dropped before the second request and cannot be mixed with its answer.
    EXPECT_EQ(hand.requests_when_late_arrived(), 1);
}

TEST_F(ZqwlDriverTest, AMultiFrameReadCancelledInItsPauseShiftsNoLaterRead) {
    // Same three callbacks as for the CAN FD check, here with plain CAN frames and with the count
    // passed on, since can_read needs it to tell a single frame from several.
    testing::expect_read_cancelled_in_its_pause_shifts_no_later_read(
        [&](const callback::CanFrame& f) { pty.write(wire(f.id, f.data)); },
        [&](std::uint8_t s, std::uint32_t id, Bytes d) { return adapter.can_write(s, id, std::move(d)); },
        [&](std::uint8_t s, std::uint32_t id, std::uint8_t n) { return adapter.can_read(s, id, n); });
}

// Silence is not an error at this level: the result is a successful one with an empty frame, and
// the caller has to check for it. The CAN FD wait is 20 attempts of about 2 ms.
TEST_F(ZqwlDriverTest, NothingReceivedIsIdentifierZeroWithoutData) {
    EXPECT_EQ(adapter.can_read(1, 0x156, 1), callback::CanFrame{});
    EXPECT_TRUE(LogCapture::get().contains(Level::Debug, "ZQWL receive timeout after 2 attempts for CAN ID: 0x156"));
    EXPECT_EQ(adapter.canfd_read(1, 0x10008), callback::CanFrame{});
    EXPECT_TRUE(LogCapture::get().contains(
        Level::Debug,
        "ZQWL CANFD receive timeout after 20 attempts (~40ms) for slave_id=0x01, expected_can_id=0x00010008"));
}

// The identifier holds the slave from bit 16 up and the master in bits 8 to 15: 0x10107 is slave
// 1, master 1. A read for 0x10008 wants slave 1 and master 0, so only 0x10007 fits. The identifier
// alone decides; the payload {9} is returned although it is no Modbus reply.
TEST_F(ZqwlDriverTest, CanFdReplyMatchesSlaveAndMaster) {
    const Bytes reply{1, 3, 2, 0, 42, 0x39, 0x9B};
    // Replies of another slave and of another master arrive first; they wait for their readers.
    pty.write(cat({wire(0x20007, {2, 3, 2, 0, 7, 0, 0}, true), wire(0x10107, {9}, true), wire(0x10007, reply, true)}));
    EXPECT_EQ(adapter.canfd_read(1, 0x10008), (callback::CanFrame{0x10007, reply}));
    EXPECT_TRUE(LogCapture::get().contains(
        Level::Debug,
        "ZQWL CANFD RX: waiting for response, slave_id=0x01, expected_can_id=0x00010008, expected_slave=0x01, "
        "expected_master=0x00, is_dfu=false"));
    EXPECT_TRUE(LogCapture::get().contains(
        Level::Debug, "ZQWL CANFD RX: received frame - can_id=0x00010007, slave_id=0x01, master_id=0x00, "
                      "payload_len=7, data=[01, 03, 02, 00, 2A, 39, 9B]"));
    EXPECT_EQ(adapter.canfd_read(2, 0x20008), (callback::CanFrame{0x20007, {2, 3, 2, 0, 7, 0, 0}}));
    EXPECT_EQ(adapter.canfd_read(1, 0x10108), (callback::CanFrame{0x10107, {9}}));
}

TEST_F(ZqwlDriverTest, AFirmwareUpdateWaitsLongerForCanFdReplies) {
    // The object has to exist before the read starts. It raises the limit from 20 to 200 attempts,
    // and the test takes that long because nothing answers.
    halvex::DfuInProgress update;
    EXPECT_EQ(adapter.canfd_read(3, 0x30008), callback::CanFrame{});
    EXPECT_TRUE(LogCapture::get().contains(
        Level::Debug,
        "ZQWL CANFD receive timeout after 200 attempts (~400ms) for slave_id=0x03, expected_can_id=0x00030008"));
}

TEST_F(ZqwlDriverTest, WritesPutWholeFramesOnTheLine) {
    ASSERT_TRUE(adapter.can_write(1, 0x156, {1, 0, 0, 0, 0, 0, 0, 0}));
    // Eight data bytes make 16 on the line. Each read takes exactly one frame, so the next one
    // starts at a header.
    EXPECT_EQ(pty.read(16), wire(0x156, {1, 0, 0, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(adapter.can_write(1, 0x800, {1}));
    EXPECT_EQ(pty.read(9), testing::hex("5A 01 04 00 00 08 00 01 A5"));  // extended from 0x800 on
    ASSERT_TRUE(adapter.canfd_write(1, 0x10008, {1, 3, 0, 0, 0, 10, 0xC5, 0xCD}));
    EXPECT_EQ(pty.read(16), testing::hex("5A 08 05 80 01 00 08 01 03 00 00 00 0A C5 CD A5"));
    EXPECT_TRUE(LogCapture::get().contains(
        Level::Debug, "ZQWL CANFD TX: slave_id=0x01, can_id=0x00010008, data=[01, 03, 00, 00, 00, 0A, C5, CD]"));
    // The length field has seven bits.
    auto too_long = adapter.canfd_write(1, 0x10008, Bytes(128, 0));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message(), "ZQWL CANFD send error: Invalid frame length: 128");
}

// Writes and reads report a closed device differently: a write returns the error, while a read
// logs it as a warning and returns the same empty frame as a timeout.
TEST_F(ZqwlDriverTest, AfterCloseWritesFailAndReadsGetNothing) {
    LogCapture::get().clear();
    adapter.close();
    EXPECT_FALSE(adapter.is_open());
    EXPECT_TRUE(LogCapture::get().contains(Level::Debug, "ZQWL device closed"));
    EXPECT_TRUE(LogCapture::get().contains(Level::Info, "ZQWL CAN device closed"));
    EXPECT_EQ(adapter.can_write(1, 0x156, {1}).error().message(), "ZQWL send error: Device not open");
    EXPECT_EQ(adapter.canfd_write(1, 0x10008, {1}).error().message(), "ZQWL CANFD send error: Device not open");
    EXPECT_EQ(adapter.can_read(1, 0x156, 1), callback::CanFrame{});
    EXPECT_TRUE(LogCapture::get().contains(Level::Warn, "ZQWL receive error: Device not open"));
    EXPECT_EQ(adapter.canfd_read(1, 0x10008), callback::CanFrame{});
    EXPECT_TRUE(LogCapture::get().contains(Level::Warn, "ZQWL CANFD receive error: Device not open"));
    // Closing again only logs.
    LogCapture::get().clear();
    adapter.close();
    // The debug message belongs to the port itself and appears only when one was open; the info
    // message comes with each close.
    EXPECT_FALSE(LogCapture::get().contains(Level::Debug, "ZQWL device closed"));
    EXPECT_TRUE(LogCapture::get().contains(Level::Info, "ZQWL CAN device closed"));
}

TEST_F(ZqwlDriverTest, ALostLineFailsWritesAndReadsNothing) {
    pty.close_master();
    // Writing to a terminal whose master side is gone fails with the system's input/output error.
    // The read turns it into an empty frame.
    EXPECT_EQ(adapter.can_write(1, 0x156, {1}).error().message(), "ZQWL send error: IO error: Input/output error");
    EXPECT_EQ(adapter.can_read(1, 0x156, 1), callback::CanFrame{});
}

TEST_F(ZqwlDriverTest, TheLastContextThatUsesTheAdapterClosesIt) {
    // The integers serve only as objects with an identity; their values are not used.
    auto a = std::make_shared<int>(1), b = std::make_shared<int>(2), c = std::make_shared<int>(3);
    adapter.track_context(a);
    adapter.track_context(b);
    adapter.track_context(c);
    c.reset();  // gone without a close: it no longer holds the adapter open
    auto r = adapter.close_for_context(a);
    EXPECT_FALSE(r.closed);
    // Only b is left: a has just been closed and c no longer exists. The adapter keeps no owning
    // reference to a context, or c would still count.
    EXPECT_EQ(r.others, 1u);
    EXPECT_TRUE(adapter.is_open());
    // Closing the same context again changes nothing.
    EXPECT_FALSE(adapter.close_for_context(a).closed);
    EXPECT_TRUE(adapter.close_for_context(b).closed);
    EXPECT_FALSE(adapter.is_open());

    // Opened again, the adapter serves both contexts anew.
    open_and_capture(adapter, pty, 1000000, 5000000, true);
    // No context is tracked again after the second opening, yet closing b leaves the adapter open
    // for a. Opening makes the known contexts count once more.
    EXPECT_FALSE(adapter.close_for_context(b).closed);
    EXPECT_TRUE(adapter.close_for_context(a).closed);
}

TEST(ZqwlPortsTest, OnlyZqwlUsbPortsAreListed) {
    // Supplies a fixed port list, so the filter can be tested without any device attached.
    class Source final : public serial::PortSource {
    public:
        bool fail = false;
        Result<std::vector<serial::PortRecord>> enumerate() override {
            // Inside the class the name fail means the member, so the function needs its
            // namespace.
            if (fail) return qv::fail("no permission");
            auto usb = [](std::string name, std::uint16_t vid, std::uint16_t pid) {
                serial::PortRecord p;
                p.port_name = std::move(name);
                p.kind = serial::PortKind::Usb;
                p.vid = vid;
                p.pid = pid;
                p.serial_number = "SN1";
                return p;
            };
            serial::PortRecord pci;
            pci.port_name = "/dev/ttyS0";
            return std::vector<serial::PortRecord>{
                usb("/dev/ttyACM1", 0x3562, 0x104), usb("/dev/tty.usbmodem1", 0x3562, 0x100),
                usb("/dev/cu.usbmodem1", 0x3562, 0x100), usb("/dev/ttyACM2", 0x3562, 0x106),
                usb("/dev/ttyACM3", 0x3562, 0x0FF), usb("/dev/ttyUSB0", 0x0403, 0x6001), pci,
                usb("/dev/ttyACM0", 0x3562, 0x105)};
        }
    } source;
    auto ports = list_zqwl_ports(source);
    ASSERT_TRUE(ports);
    std::vector<std::string> names;
    for (const auto& p : *ports) names.push_back(p.port_name);
    // Kept are USB ports of vendor 0x3562 with product 0x100 to 0x105; 0x0FF and 0x106 lie just
    // outside. Of the tty and cu names that macOS gives one device, only cu stays. The order of
    // the source is kept, so ttyACM0 comes last.
    EXPECT_EQ(names, (std::vector<std::string>{"/dev/ttyACM1", "/dev/cu.usbmodem1", "/dev/ttyACM0"}));
    EXPECT_EQ((*ports)[0].device_type, 0x104);
    EXPECT_EQ((*ports)[0].serial_number, "SN1");
    source.fail = true;
    EXPECT_EQ(list_zqwl_ports(source).error().display(), "IO error: Failed to list ports: no permission");
}

}  // namespace
}  // namespace qv::can
