/*
 * Checks what opening a serial port leaves behind, using pseudo-terminals in place of real
 * devices: line settings, locks, error texts, open descriptors and the deadline on a write. Tests
 * go through open_serial_port and then inspect the descriptor behind the stream, or pass bytes
 * between the stream and the far side of the Pty. Some steps call the helpers in detail directly,
 * to reach failures that a normal open would not show. The captured log is shared, so the test
 * that counts records clears it first.
 */
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/ioctl.h>

#include "links/async_helpers.hpp"
#include "links/pty.hpp"
#include "serial/base.hpp"
#include "serial/custom_baud.hpp"
#include "support/log_capture.hpp"

namespace qv::serial {
namespace {

using qv::testing::LogCapture;
using qv::testing::open_fd_count;
using qv::testing::Pty;

TEST(SerialOpenTest, OpensRaw8N1SharedAndUsable) {
    Pty pty;
    auto stream = open_serial_port(pty.path(), 115200);
    ASSERT_TRUE(stream) << stream.error().message();
    // The stream still owns this descriptor; the test only inspects it and must not close it.
    const int fd = stream->native_handle();

    termios t{};
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    // ICRNL would turn a received 0x0D into 0x0A, and IXON would take 0x13 and 0x11 as stop and
    // start signals instead of data. The four bytes sent further down are exactly these.
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B115200));
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);

    // Exclusive mode is off again and the lock is shared: another shared lock is granted,
    // an exclusive one is not.
    int excl = 1;
    ASSERT_EQ(::ioctl(fd, TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 0);
    const int other = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    // flock locks belong to the open file description, so this separate open competes with the
    // stream although both are in one process.
    EXPECT_EQ(::flock(other, LOCK_SH | LOCK_NB), 0);
    ::flock(other, LOCK_UN);
    // `other` has given up its own shared lock by now, so only the lock held by the stream can
    // cause this refusal.
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);

    // Bytes flow both ways with the line settings in place (no CR/LF translation).
    pty.write({0x0D, 0x0A, 0x11, 0x13});
    std::vector<std::uint8_t> got(4);
    // Stream and buffer are passed as parameters because these are kept in the coroutine frame,
    // while captures would live in the lambda object.
    auto s = rt::block_on([](SerialStream& st, std::span<std::uint8_t> buf) -> asio::awaitable<Status> {
        co_return co_await st.read_exact(buf);
    }(*stream, got));
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(got, (std::vector<std::uint8_t>{0x0D, 0x0A, 0x11, 0x13}));
    const std::vector<std::uint8_t> out{0x0A, 0xFF, 0x0D};
    s = rt::block_on([](SerialStream& st, std::span<const std::uint8_t> d) -> asio::awaitable<Status> {
        co_return co_await st.write_all(d);
    }(*stream, out));
    ASSERT_TRUE(s);
    // With output processing on, a terminal can expand 0x0A to 0x0D 0x0A, and the first three
    // bytes would then differ from `out`.
    EXPECT_EQ(pty.read(3), out);
}

TEST(SerialOpenTest, RatesAboveFourMegabaudGoThroughTermios2) {
    Pty pty;
    auto stream = open_serial_port(pty.path(), 5000000);
    ASSERT_TRUE(stream) << stream.error().message();
    std::uint32_t baud = 0;
    ASSERT_EQ(detail::get_custom_baud(stream->native_handle(), baud), 0);
    EXPECT_EQ(baud, 5000000u);
    // Zero means that the rate has no B constant. 4000000 still has one, so the two checks pin
    // both sides of the boundary.
    EXPECT_EQ(detail::standard_speed(5000000), 0u);
    EXPECT_EQ(detail::standard_speed(4000000), static_cast<speed_t>(B4000000));

    // The failure path of a rate: a descriptor that is not a terminal.
    const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // The error number itself is the return value, with 0 for success, so errno is not consulted.
    EXPECT_EQ(detail::set_custom_baud(fd, 6000000), ENOTTY);
    ::close(fd);
}

TEST(SerialOpenTest, OpeningErrorsLeaveNothingOpen) {
    auto& logs = LogCapture::get();
    {
        // The runtime's reactor opens its own descriptors on first use; they are not ours.
        Pty warm_up;
        ASSERT_TRUE(open_serial_port(warm_up.path(), 115200));
    }
    // Baseline for the last check of the test. It has to be taken after the warm-up, or the
    // reactor's descriptors would count as leaked.
    const auto fds_before = open_fd_count();

    logs.clear();
    auto missing = open_serial_port("/dev/does-not-exist-qv", 115200);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory");
    const auto records = logs.records();
    // One record in total: the attempt is logged, while the failure only comes back as the
    // returned error.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Debug);
    EXPECT_EQ(records[0].target, "qv_halvex_sdk::serial::base");
    EXPECT_EQ(records[0].message, "opening serial_port: /dev/does-not-exist-qv, baudrate: 115200");

    // /dev/null can be opened but is no terminal, so this attempt fails with a descriptor already
    // open. The count at the end shows whether it was closed.
    auto not_tty = open_serial_port("/dev/null", 115200);
    ASSERT_FALSE(not_tty);
    EXPECT_EQ(not_tty.error().message(), "Inappropriate ioctl for device");

    {
        Pty pty;
        // Counts the Pty's own descriptors too, but neither `holder` nor any stream, so it is the
        // level to return to once those are closed.
        const auto fds_with_pty = open_fd_count();
        // A port that another holder locked exclusively (as another process would).
        const int holder = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
        auto locked = open_serial_port(pty.path(), 115200);
        ASSERT_FALSE(locked);
        EXPECT_EQ(locked.error().message(), "Unable to acquire exclusive lock on serial port");
        ::close(holder);

        // Our own open holds the shared lock: a second open of the port fails the same way
        // and the first stream keeps working.
        auto first = open_serial_port(pty.path(), 115200);
        ASSERT_TRUE(first);
        auto second = open_serial_port(pty.path(), 115200);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().message(), "Unable to acquire exclusive lock on serial port");
        const std::vector<std::uint8_t> ping{0x01, 0x02};
        ASSERT_TRUE(rt::block_on([](SerialStream& st, std::span<const std::uint8_t> d) -> asio::awaitable<Status> {
            co_return co_await st.write_all(d);
        }(*first, ping)));
        EXPECT_EQ(pty.read(2), ping);
        // Assigning an error destroys the stream held in `first`, which closes its descriptor. The
        // refused second open must not have left one either.
        first = fail("dropped");
        EXPECT_EQ(open_fd_count(), fds_with_pty);

        // Dropping the stream released the lock.
        auto again = open_serial_port(pty.path(), 115200);
        EXPECT_TRUE(again);
    }
    EXPECT_EQ(open_fd_count(), fds_before);
}

TEST(SerialOpenTest, SharingFailsWhileAnotherHoldsTheExclusiveLock) {
    Pty pty;
    // Two separate opens give two lock owners; a dup of one descriptor would share its lock and
    // never conflict.
    const int ours = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    const int theirs = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_EQ(::flock(theirs, LOCK_EX | LOCK_NB), 0);
    auto s = detail::share_port(ours);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "Unable to acquire shared lock on serial port");
    ::flock(theirs, LOCK_UN);
    // The same descriptor succeeds once the other lock is gone, so the failed attempt did not
    // spoil it.
    EXPECT_TRUE(detail::share_port(ours));
    ::close(theirs);
    ::close(ours);
}

TEST(SerialOpenTest, ReadBackCheckSeesSettingsTheDeviceDropped) {
    termios base{};
    // Starting from an all-zero termios makes the flags in `wanted` come from raw_settings alone.
    const termios wanted = detail::raw_settings(base);
    EXPECT_TRUE(detail::settings_applied(wanted, wanted));
    struct Case {
        const char* what;
        void (*spoil)(termios&);
    };
    const Case cases[] = {
        {"7 data bits", [](termios& t) { t.c_cflag = (t.c_cflag & ~CSIZE) | CS7; }},
        {"parity", [](termios& t) { t.c_cflag |= PARENB; }},
        {"two stop bits", [](termios& t) { t.c_cflag |= CSTOPB; }},
        {"hardware flow control", [](termios& t) { t.c_cflag |= CRTSCTS; }},
        {"receiver off", [](termios& t) { t.c_cflag &= ~CREAD; }},
        {"software flow control", [](termios& t) { t.c_iflag |= IXON; }},
        {"canonical input", [](termios& t) { t.c_lflag |= ICANON; }},
        {"output processing", [](termios& t) { t.c_oflag |= OPOST; }},
    };
    for (const auto& c : cases) {
        // Every case starts from a fresh copy with one setting changed, so a miss points at the
        // one comparison that is lacking.
        termios actual = wanted;
        c.spoil(actual);
        EXPECT_FALSE(detail::settings_applied(wanted, actual)) << c.what;
    }
}

}  // namespace
}  // namespace qv::serial

namespace qv::serial {
namespace {

TEST(SerialWriteDeadlineTest, APortThatStopsTakingBytesEndsTheWrite) {
    qv::testing::Pty pty;  // nobody reads the far side: the port fills up
    auto stream = open_serial_port(pty.path(), 115200);
    ASSERT_TRUE(stream) << stream.error().message();
    // 1 << 20 is 1048576 bytes, far more than a pty buffers, so the write cannot complete without
    // a reader.
    const std::vector<std::uint8_t> data(1 << 20, 0x55);
    const auto start = std::chrono::steady_clock::now();
    Status st = rt::block_on([&]() -> asio::awaitable<Status> {
        co_return co_await within_write_deadline(stream->write_all(data));
    }());
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "deadline has elapsed");
    // The lower bound shows that the write really waited out the deadline; the upper one leaves
    // two seconds for scheduling delays.
    EXPECT_GE(waited, kWriteDeadline);
    EXPECT_LT(waited, kWriteDeadline + std::chrono::seconds(2));
}

}  // namespace
}  // namespace qv::serial
