#include "serial/base.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "serial/custom_baud.hpp"
#include "utils/logging.hpp"
#include "utils/runtime.hpp"

namespace qv::serial {

namespace {

constexpr const char* kTarget = "qv_halvex_sdk::serial::base";

constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string errno_text(int err) { return std::system_category().message(err); }

// Closes the descriptor unless released.
class OwnedFd {
public:
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

struct SpeedEntry {
    std::uint32_t rate;
    speed_t code;
};

constexpr SpeedEntry kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// Raw mode with the requested speed, then the read-back check.
Status configure(int fd, std::uint32_t baudrate) {
    termios current{};
    if (::tcgetattr(fd, &current) != 0) return fail(errno_text(errno));
    termios wanted = detail::raw_settings(current);
    const speed_t code = detail::standard_speed(baudrate);
    if (code != 0) {
        ::cfsetispeed(&wanted, code);
        ::cfsetospeed(&wanted, code);
    }
    if (::tcsetattr(fd, TCSANOW, &wanted) != 0) return fail(errno_text(errno));
    if (code == 0) {
        if (int err = detail::set_custom_baud(fd, baudrate); err != 0) return fail(errno_text(err));
    }

    termios actual{};
    if (::tcgetattr(fd, &actual) != 0) return fail(errno_text(errno));
    bool ok = detail::settings_applied(wanted, actual);
    if (code != 0) {
        ok = ok && ::cfgetospeed(&actual) == code;
    } else {
        std::uint32_t got = 0;
        if (int err = detail::get_custom_baud(fd, got); err != 0) return fail(errno_text(err));
        ok = ok && got == baudrate;
    }
    if (!ok) return fail("Settings did not apply correctly");
    return {};
}

}  // namespace

namespace detail {

termios raw_settings(const termios& current) {
    termios t = current;
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    // With VMIN 0 a read of an empty queue gives 0 (end of file) instead of EAGAIN.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return t;
}

bool settings_applied(const termios& wanted, const termios& actual) {
    constexpr tcflag_t iflags = IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK;
    constexpr tcflag_t lflags = ECHO | ECHONL | ICANON | ISIG | IEXTEN;
    constexpr tcflag_t cflags = CSIZE | PARENB | CSTOPB | CRTSCTS | CREAD | CLOCAL;
    return (wanted.c_iflag & iflags) == (actual.c_iflag & iflags) &&
           (wanted.c_oflag & OPOST) == (actual.c_oflag & OPOST) &&
           (wanted.c_lflag & lflags) == (actual.c_lflag & lflags) &&
           (wanted.c_cflag & cflags) == (actual.c_cflag & cflags);
}

speed_t standard_speed(std::uint32_t baudrate) {
    for (const auto& s : kSpeeds)
        if (s.rate == baudrate) return s.code;
    return 0;
}

Status share_port(int fd) {
    if (::ioctl(fd, TIOCNXCL) != 0) return fail(errno_text(errno));
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return fail("Unable to acquire shared lock on serial port");
        return fail(errno_text(errno));
    }
    return {};
}

}  // namespace detail

Result<SerialStream> open_serial_port(std::string_view port_name, std::uint32_t baudrate,
                                      const asio::any_io_executor& ex) {
    QV_DEBUG(kTarget, "opening serial_port: {}, baudrate: {}", port_name, baudrate);

    const std::string path(port_name);
    OwnedFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return fail(errno_text(errno));
    if (::ioctl(fd.get(), TIOCEXCL) != 0) return fail(errno_text(errno));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return fail("Unable to acquire exclusive lock on serial port");
        return fail(errno_text(errno));
    }
    if (auto s = configure(fd.get(), baudrate); !s) return std::unexpected(std::move(s.error()));
    if (::tcflush(fd.get(), TCIOFLUSH) != 0) return fail(errno_text(errno));

    asio::posix::stream_descriptor desc(ex);
    std::error_code ec;
    desc.assign(fd.get(), ec);
    if (ec) return fail(ec.message());
    fd.release();
    SerialStream stream(std::move(desc));

    // On failure `stream` closes the port on the way out.
    if (auto s = detail::share_port(stream.native_handle()); !s) return std::unexpected(std::move(s.error()));
    return stream;
}

Result<SerialStream> open_serial_port(std::string_view port_name, std::uint32_t baudrate) {
    return open_serial_port(port_name, baudrate, rt::async_runtime().get_executor());
}

asio::awaitable<Result<std::size_t>> SerialStream::read_some(std::span<std::uint8_t> buf) {
    auto [ec, n] = co_await fd_.async_read_some(asio::buffer(buf.data(), buf.size()), as_tuple);
    if (ec) co_return fail(ec.message());
    co_return n;
}

asio::awaitable<Status> SerialStream::read_exact(std::span<std::uint8_t> buf) {
    auto [ec, n] = co_await asio::async_read(fd_, asio::buffer(buf.data(), buf.size()), as_tuple);
    if (ec) co_return fail(ec.message());
    co_return Status{};
}

asio::awaitable<Status> SerialStream::write_all(std::span<const std::uint8_t> data) {
    auto [ec, n] = co_await asio::async_write(fd_, asio::buffer(data.data(), data.size()), as_tuple);
    if (ec) co_return fail(ec.message());
    // asio ends a write that made no progress without an error code.
    if (n != data.size()) co_return fail("failed to write whole buffer");
    co_return Status{};
}

asio::awaitable<Status> within_write_deadline(asio::awaitable<Status> write) {
    auto done = co_await rt::with_timeout(std::move(write), kWriteDeadline);
    if (!done) co_return fail("deadline has elapsed");
    co_return std::move(*done);
}

asio::awaitable<bool> drain_within_deadline(int fd) {
    // Polled rather than tcdrain(), which could block a thread for as long as a stuck port.
    asio::steady_timer tick(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + kWriteDeadline;
    for (;;) {
        int queued = 0;
        if (::ioctl(fd, TIOCOUTQ, &queued) != 0) co_return false;
        if (queued == 0) co_return true;
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        tick.expires_after(std::chrono::milliseconds(1));
        co_await tick.async_wait(asio::use_awaitable);
    }
}

Status SerialStream::discard_input() {
    if (::tcflush(fd_.native_handle(), TCIFLUSH) != 0) return fail(errno_text(errno));
    return {};
}

Status SerialStream::close() {
    std::error_code ec;
    fd_.close(ec);
    if (ec) return fail(ec.message());
    return {};
}

}  // namespace qv::serial
