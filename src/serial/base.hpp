// Opening a serial port as a non-blocking byte stream on the async runtime's reactor.
#pragma once

#include <termios.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "utils/error.hpp"

namespace qv::serial {

// An open serial port, exclusively owned. Destroying it deregisters the descriptor from the
// reactor and closes the port (which also drops its advisory lock).
class SerialStream {
public:
    explicit SerialStream(asio::posix::stream_descriptor fd) : fd_(std::move(fd)) {}
    SerialStream(SerialStream&&) noexcept = default;
    SerialStream& operator=(SerialStream&&) noexcept = default;

    bool is_open() const { return fd_.is_open(); }
    int native_handle() { return fd_.native_handle(); }
    asio::posix::stream_descriptor& descriptor() { return fd_; }

    // At least one byte; end of stream is an error ("End of file").
    [[nodiscard]] asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf);
    [[nodiscard]] asio::awaitable<Status> read_exact(std::span<std::uint8_t> buf);
    // Done when the operating system has taken every byte.
    [[nodiscard]] asio::awaitable<Status> write_all(std::span<const std::uint8_t> data);
    // Drops what was received but not read yet.
    [[nodiscard]] Status discard_input();
    [[nodiscard]] Status close();

private:
    asio::posix::stream_descriptor fd_;
};

// A port that takes no bytes for this long is stuck: writes give up then.
inline constexpr std::chrono::seconds kWriteDeadline{5};
// `write` (a write to a port) bounded by kWriteDeadline; "deadline has elapsed" when it runs out.
[[nodiscard]] asio::awaitable<Status> within_write_deadline(asio::awaitable<Status> write);
// Waits, at most until kWriteDeadline, until the port has sent what it was given. Gives false
// when the bytes did not all leave in time or the port cannot tell.
[[nodiscard]] asio::awaitable<bool> drain_within_deadline(int fd);

// Opens `port_name` raw 8N1 without flow control at `baudrate` bit/s, first exclusively
// (TIOCEXCL and an exclusive flock), then shared (exclusive mode off, shared flock): other
// processes may open the port too, but one holding an exclusive flock keeps us out.
[[nodiscard]] Result<SerialStream> open_serial_port(std::string_view port_name, std::uint32_t baudrate,
                                                    const asio::any_io_executor& ex);
// The same on ASYNC_RUNTIME.
[[nodiscard]] Result<SerialStream> open_serial_port(std::string_view port_name, std::uint32_t baudrate);

namespace detail {

// The termios the port is asked for: raw 8N1, receiver on, modem lines ignored. The speed is
// set separately.
termios raw_settings(const termios& current);
// Whether the device took what `wanted` asks for (the fields raw_settings sets).
bool settings_applied(const termios& wanted, const termios& actual);
// The Bxxx constant of a standard rate, or 0 when the rate needs termios2.
speed_t standard_speed(std::uint32_t baudrate);
// Step from exclusive to shared access: exclusive mode off, then a shared, non-blocking flock.
[[nodiscard]] Status share_port(int fd);

}  // namespace detail

}  // namespace qv::serial
