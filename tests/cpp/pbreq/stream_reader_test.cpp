// The serial stream reader against the simulated Protobuf hand on a real pty: every frame the
// hand sends reaches the parser's channel in order, and the reader ends by cancellation, by
// the end of the stream or by a read error, with its logs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "generated/halvex_proto/messages.hpp"
#include "links/async_helpers.hpp"
#include "links/sim_process.hpp"
#include "proto/halvex/msg_builder.hpp"
#include "serial/stream_reader.hpp"
#include "support/log_capture.hpp"

namespace qv::serial {
namespace {

using namespace std::chrono_literals;
using qv::testing::eventually;
using qv::testing::LogCapture;
using qv::testing::SimProcess;
using qv::testing::Task;

constexpr const char* kTarget = "qv_halvex_sdk::serial::serialport";
const std::string kStarted = "listen_serial_stream started";
const std::string kCancelled = "收到 cancel 信号，listen_serial_stream 退出...";
const std::string kEof = "serial_read EOF，end of stream";
const std::string kExited = "listen_serial_stream exited";

// The reader's records, without the per-chunk "serial_read {} bytes".
std::vector<std::pair<log::Level, std::string>> reader_log() {
    static const std::regex chunk("serial_read [0-9]+ bytes");
    std::vector<std::pair<log::Level, std::string>> out;
    for (const auto& r : LogCapture::get().records())
        if (r.target == kTarget && !std::regex_match(r.message, chunk)) out.emplace_back(r.level, r.message);
    return out;
}

std::size_t count_of(const std::string& message) {
    std::size_t n = 0;
    for (const auto& [level, text] : reader_log()) n += text == message;
    return n;
}

// Subscribes before the listener starts, as the firmware update does.
struct Listener {
    rt::CancellationToken token;
    ParserRecord record{proto::MsgParser("10"), 10};
    proto::MessageReceiver messages = record.parser.subscribe();
    std::optional<Task> task;

    explicit Listener(const SerialReader& reader) {
        task.emplace(listen_serial_stream(reader, std::move(record), token));
    }

    // Cancels and waits for the end.
    bool stop() {
        token.cancel();
        return task->finished_within(1000ms);
    }

    // The first item that `pick` finds something in, within the time limit.
    template <typename Pick>
    auto first(Pick pick, std::chrono::milliseconds limit = 2000ms) -> decltype(pick(std::declval<proto::ProtoMessage&>())) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            auto item = messages.receive_for(50ms);
            if (!item) continue;
            EXPECT_EQ(item->first, "10");
            if (auto got = pick(item->second)) return got;
        }
        return {};
    }

    // Sequence numbers of the motor feedback received, until `n` arrived or the time is up.
    std::vector<std::uint32_t> feedback(std::size_t n) {
        std::vector<std::uint32_t> seqs;
        while (seqs.size() < n) {
            auto seq = first([](proto::ProtoMessage& m) -> std::optional<std::uint32_t> {
                const auto* reply = std::get_if<halvex_proto::UMtrToMain>(&m.halvex);
                if (!reply || !reply->motor_feedback) return std::nullopt;
                return reply->motor_feedback->seq_num;
            });
            if (!seq) break;
            seqs.push_back(*seq);
        }
        return seqs;
    }
};

// Until the n-th listener has started.
bool started(std::size_t n) {
    return eventually([n] { return count_of(kStarted) == n; });
}

struct Link {
    Link() {
        LogCapture::get().clear();
        auto conn = open_serial_connection(sim.port(), 115200);
        if (!conn) throw std::runtime_error(conn.error().full());
        std::tie(reader, writer) = std::move(*conn);
        LogCapture::get().clear();  // "Connected to port: {}" has the reader's target too
    }
    SimProcess sim{"sim.protobuf_hand", {"--slave", "10"}};
    SerialReader reader;
    SerialWriter writer;
};

std::vector<std::uint32_t> one_to(std::uint32_t n) {
    std::vector<std::uint32_t> v(n);
    for (std::uint32_t i = 0; i < n; ++i) v[i] = i + 1;
    return v;
}

TEST(StreamReaderTest, FramesCutIntoSmallWritesArriveWholeAndInOrder) {
    Link link;
    Listener listener(link.reader);
    ASSERT_TRUE(started(1));
    link.sim.command("frames 20 13 2");  // 13-byte writes, 2 ms apart
    EXPECT_EQ(listener.feedback(20), one_to(20));

    ASSERT_TRUE(listener.stop());
    listener.task->get();
    using L = log::Level;
    EXPECT_EQ(reader_log(), (std::vector<std::pair<L, std::string>>{
                                {L::Debug, kStarted}, {L::Debug, kCancelled}, {L::Debug, kExited}}));
    EXPECT_TRUE(link.reader->try_lock().has_value());
    // Ending dropped the parser, which closed its channel.
    EXPECT_EQ(listener.messages.receive_for(100ms).error().kind, RecvError::Kind::Closed);
}

TEST(StreamReaderTest, EndsPromptlyWhenCancelledWithoutData) {
    Link link;
    Listener listener(link.reader);
    ASSERT_TRUE(started(1));
    ASSERT_TRUE(listener.stop());
    EXPECT_EQ(count_of(kCancelled), 1u);
    EXPECT_EQ(count_of(kExited), 1u);
}

TEST(StreamReaderTest, EndsAtTheEndOfTheStream) {
    Link link;
    Listener listener(link.reader);
    ASSERT_TRUE(started(1));
    link.sim.command("frames 2");
    EXPECT_EQ(listener.feedback(2), one_to(2));
    link.sim.command("hangup");
    ASSERT_TRUE(listener.task->finished_within(1000ms));
    using L = log::Level;
    EXPECT_EQ(reader_log(),
              (std::vector<std::pair<L, std::string>>{{L::Debug, kStarted}, {L::Warn, kEof}, {L::Debug, kExited}}));
    EXPECT_EQ(listener.messages.receive_for(100ms).error().kind, RecvError::Kind::Closed);
}

TEST(StreamReaderTest, AFloodingHandCannotStarveTheCancellation) {
    Link link;
    Listener listener(link.reader);
    ASSERT_TRUE(started(1));
    link.sim.command("flood");
    // Frames run across the 4096-byte chunks: every one must still come through, in order.
    EXPECT_EQ(listener.feedback(1500), one_to(1500));
    // Full chunks are read (a pty hands out at most 4095 bytes at a time). Whether one has come
    // yet depends on how far the reader fell behind; the flood goes on until one does.
    EXPECT_TRUE(eventually(
        [] {
            const auto debug = LogCapture::get().messages(log::Level::Debug);
            return std::any_of(debug.begin(), debug.end(), [](const std::string& m) {
                return m == "serial_read 4095 bytes" || m == "serial_read 4096 bytes";
            });
        },
        10000ms));

    EXPECT_TRUE(listener.stop());
    link.sim.command("unflood");
    EXPECT_EQ(count_of(kCancelled), 1u);
    EXPECT_EQ(count_of(kExited), 1u);
}

TEST(StreamReaderTest, WritesGoOnWhileItListens) {
    Link link;
    Listener listener(link.reader);
    ASSERT_TRUE(started(1));

    halvex_proto::UMainToMtr msg;
    msg.hand_type_req = halvex_proto::GenericReq{true};
    serial_write_spawn(link.writer, proto::halvex::encode_mcu_to_mtr(std::move(msg), 10));
    // The hand's answer comes back through the reader.
    const auto hand_type = listener.first([](proto::ProtoMessage& m) -> std::optional<std::int32_t> {
        const auto* reply = std::get_if<halvex_proto::UMtrToMain>(&m.halvex);
        if (!reply || !reply->hand_type_resp) return std::nullopt;
        return reply->hand_type_resp->hand_type;
    });
    EXPECT_EQ(hand_type, 1);
    EXPECT_EQ(link.sim.requests(), std::vector<std::string>{"hand_type_req"});
    EXPECT_TRUE(listener.stop());
}

TEST(StreamReaderTest, ASecondListenerWaitsForTheFirstToEnd) {
    Link link;
    Listener first(link.reader);
    ASSERT_TRUE(started(1));
    Listener second(link.reader);
    ASSERT_TRUE(eventually([&] { return link.reader->mutex().waiters() == 1; }));
    link.sim.command("frames 3");
    EXPECT_EQ(first.feedback(3), one_to(3));
    EXPECT_EQ(count_of(kStarted), 1u);

    ASSERT_TRUE(first.stop());
    ASSERT_TRUE(started(2));
    link.sim.command("frames 2");
    EXPECT_EQ(second.feedback(2), one_to(2));
    EXPECT_TRUE(second.stop());
}

// A reader whose token was cancelled reads nothing more, even with bytes waiting: they belong
// to the reader that comes next (a firmware update's reader follows the hand-information one).
TEST(StreamReaderTest, ACancelledReaderLeavesWaitingBytesToTheNextReader) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string name = ::ptsname(master);
    // A descriptor of our own on the port, to see how much input waits there.
    const int peek = ::open(name.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(peek, 0);
    auto conn = open_serial_connection(name, 115200);
    ASSERT_TRUE(conn.has_value());
    SerialReader reader = conn->first;
    auto waiting = [&] {
        int n = 0;
        return ::ioctl(peek, FIONREAD, &n) == 0 ? n : -1;
    };

    struct Seen {
        std::mutex m;
        std::string bytes;
        StreamHandler handler() {
            return [this](std::span<const std::uint8_t> chunk) {
                std::lock_guard lock(m);
                bytes.append(chunk.begin(), chunk.end());
            };
        }
        std::string get() {
            std::lock_guard lock(m);
            return bytes;
        }
    };
    // The old reader chooses at random which of data and cancellation it looks at first:
    // enough rounds that a reader taking waiting bytes could not pass by luck.
    for (int round = 0; round < 24; ++round) {
        const std::string text = "round " + std::to_string(round);
        ASSERT_EQ(::write(master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ASSERT_TRUE(eventually([&] { return waiting() == static_cast<int>(text.size()); }));

        Seen cancelled_one;
        rt::CancellationToken gone;
        gone.cancel();
        Task old(listen_serial_stream(reader, cancelled_one.handler(), gone));
        ASSERT_TRUE(old.finished_within(2000ms));
        ASSERT_EQ(cancelled_one.get(), "") << round;

        Seen next;
        rt::CancellationToken token;
        Task reading(listen_serial_stream(reader, next.handler(), token));
        ASSERT_TRUE(eventually([&] { return next.get() == text; })) << next.get();
        token.cancel();
        ASSERT_TRUE(reading.finished_within(2000ms));
    }
    ::close(peek);
    ::close(master);
}

}  // namespace
}  // namespace qv::serial
