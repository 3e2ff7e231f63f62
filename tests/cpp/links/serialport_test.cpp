/*
 * Tests the split connection, where a reader half and a writer half share one port and writes run
 * as background jobs. Bytes are checked at the far side of a Pty, and the outcome of each job is
 * read from the captured log. Because a job finishes some time after serial_write_spawn returns,
 * its effects are awaited with eventually.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "links/async_helpers.hpp"
#include "links/pty.hpp"
#include "serial/serialport.hpp"
#include "support/log_capture.hpp"

namespace qv::serial {
namespace {

using namespace std::chrono_literals;
using qv::testing::eventually;
using qv::testing::LogCapture;
using qv::testing::Pty;
using qv::testing::Task;

constexpr const char* kTarget = "qv_halvex_sdk::serial::serialport";

// Searches everything captured since the last clear, and level, target and text must all match
// exactly. A message left from an earlier step would also count.
bool logged(log::Level level, const std::string& message) {
    for (const auto& r : LogCapture::get().records())
        if (r.level == level && r.target == kTarget && r.message == message) return true;
    return false;
}

TEST(SerialConnectionTest, SpawnedWritesReachThePortAndAreLogged) {
    auto& logs = LogCapture::get();
    logs.clear();
    Pty pty;
    EXPECT_FALSE(open_serial_connection("/dev/does-not-exist-qv", 115200));
    auto conn = open_serial_connection(pty.path(), 115200);
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_TRUE(logged(log::Level::Info, "Connected to port: " + pty.path()));
    auto [reader, writer] = std::move(*conn);

    serial_write_spawn(writer, std::vector<std::uint8_t>{0x0A, 0xFF});
    EXPECT_EQ(pty.read(2), (std::vector<std::uint8_t>{0x0A, 0xFF}));
    EXPECT_TRUE(logged(log::Level::Debug, "serial_write_spawn called with 2 bytes: [0A, FF]"));
    EXPECT_TRUE(eventually([] { return logged(log::Level::Debug, "serial_write 2 bytes: [0A, FF]"); }));

    serial_write_spawn(writer, {});
    // Checked without waiting, so this record must exist when serial_write_spawn returns. The
    // record of the job itself comes later and is polled for.
    EXPECT_TRUE(logged(log::Level::Debug, "serial_write_spawn called with 0 bytes: []"));
    EXPECT_TRUE(eventually([] { return logged(log::Level::Debug, "serial_write 0 bytes: []"); }));
    // The job let go of its writer reference.
    EXPECT_TRUE(eventually([&] { return writer.use_count() == 1; }));
}

// Frames larger than the pty's buffer need several writes each; jobs never interleave and
// keep their order, and they go on while a reader holds the read half.
TEST(SerialConnectionTest, JobsWriteWholeFramesInOrderBesideAReader) {
    Pty pty;
    auto conn = open_serial_connection(pty.path(), 115200);
    ASSERT_TRUE(conn);
    auto [reader, writer] = std::move(*conn);

    std::atomic<bool> reader_holds{false};
    std::vector<std::uint8_t> received(4);
    // The reader is taken by value, so the coroutine frame holds its own reference to the read
    // half for as long as the task runs.
    Task read_task([](SerialReader reader, std::atomic<bool>& holds,
                      std::span<std::uint8_t> out) -> asio::awaitable<void> {
        auto half = co_await reader->lock();
        holds = true;
        std::size_t got = 0;
        // read_some may deliver fewer bytes than asked for. If it gives 1 of 4, the next call
        // fills the remaining 3 from offset 1.
        while (got < out.size()) {
            auto n = co_await half->read_some(out.subspan(got));
            if (!n) throw std::runtime_error(n.error().message());
            got += *n;
        }
    }(reader, reader_holds, received));
    ASSERT_TRUE(eventually([&] { return reader_holds.load(); }));

    constexpr std::size_t kFrame = 100000;
    std::vector<std::vector<std::uint8_t>> frames;
    for (std::uint8_t tag : {0x11, 0x22, 0x33}) frames.emplace_back(kFrame, tag);
    for (const auto& f : frames) serial_write_spawn(writer, f);

    const auto got = pty.read(3 * kFrame, 5s);
    ASSERT_EQ(got.size(), 3 * kFrame);
    // Byte 99999 must still be 0x11 and byte 100000 already 0x22; an interleaved or reordered job
    // would break this.
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t k = 0; k < kFrame; ++k)
            ASSERT_EQ(got[i * kFrame + k], frames[i][0]) << "frame " << i << " byte " << k;

    // Nothing was sent to the reader before this point, so it was holding the read half during all
    // three writes.
    pty.write({1, 2, 3, 4});
    ASSERT_TRUE(read_task.finished_within(2s));
    read_task.get();
    EXPECT_EQ(received, (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

TEST(SerialConnectionTest, FailedWriteIsLoggedAndLaterJobsStillRun) {
    auto& logs = LogCapture::get();
    Pty pty;
    auto conn = open_serial_connection(pty.path(), 115200);
    ASSERT_TRUE(conn);
    auto writer = conn->second;
    // Starts the error count at zero for the check for exactly two failures below.
    logs.clear();
    // With the master side gone, writes to the port fail with EIO, whose text is "Input/output
    // error".
    pty.close_master();
    serial_write_spawn(writer, std::vector<std::uint8_t>{1});
    ASSERT_TRUE(eventually([] { return logged(log::Level::Error, "serial_write failed: Input/output error"); }));
    serial_write_spawn(writer, std::vector<std::uint8_t>{2});
    EXPECT_TRUE(eventually([] {
        std::size_t n = 0;
        // The comparison adds 1 for a match and 0 otherwise. A total of 2 proves that the second
        // job ran after the first had failed.
        for (const auto& m : LogCapture::get().messages(log::Level::Error)) n += m == "serial_write failed: Input/output error";
        return n == 2;
    }));
}

}  // namespace
}  // namespace qv::serial
