// A serial connection split into a read half and a write half, each behind its own FIFO
// lock, so that a background reader and a writer work independently; and the
// fire-and-forget write that the firmware update uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "serial/base.hpp"
#include "utils/error.hpp"
#include "utils/runtime.hpp"

namespace qv::serial {

// The stream shared by both halves. `mu` is held only for one non-blocking system call.
// `on_close`, when set, runs once the stream has been closed, on the thread that dropped the
// last half.
struct StreamCore {
    explicit StreamCore(SerialStream s, std::function<void()> closed = {})
        : stream(std::move(s)), on_close(std::move(closed)) {}
    ~StreamCore();
    StreamCore(const StreamCore&) = delete;
    StreamCore& operator=(const StreamCore&) = delete;
    SerialStream stream;
    std::mutex mu;
    std::function<void()> on_close;
};

class ReadHalf {
public:
    explicit ReadHalf(std::shared_ptr<StreamCore> core) : core_(std::move(core)) {}
    // Waits for input and reads what is there: at least one byte, or 0 at the end of the
    // stream (the other end hung up).
    [[nodiscard]] asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf);

private:
    std::shared_ptr<StreamCore> core_;
};

class WriteHalf {
public:
    explicit WriteHalf(std::shared_ptr<StreamCore> core);
    // Writes everything, waiting whenever the port cannot take more. A write that accepts
    // nothing fails ("failed to write whole buffer").
    [[nodiscard]] asio::awaitable<Status> write_all(std::span<const std::uint8_t> data);

private:
    std::shared_ptr<StreamCore> core_;
};

using SerialReader = std::shared_ptr<rt::Guarded<ReadHalf>>;
using SerialWriter = std::shared_ptr<rt::Guarded<WriteHalf>>;

// Opens the port as open_serial_port does and splits it; logs "Connected to port: {}".
// `on_close`, when set, runs once the connection is closed.
[[nodiscard]] Result<std::pair<SerialReader, SerialWriter>> open_serial_connection(
    std::string_view port_name, std::uint32_t baudrate, std::function<void()> on_close = {});

// A second connection on the port that `stream` has open, sharing its open file: the port's
// lock, mode and rate stay as they are. `on_close` runs once this connection is closed.
[[nodiscard]] Result<std::pair<SerialReader, SerialWriter>> share_serial_connection(SerialStream& stream,
                                                                                    std::function<void()> on_close);

// Copies `data` and writes it in a task of its own on ASYNC_RUNTIME; returns at once. Errors
// are logged ("serial_write failed: {}"), never returned.
void serial_write_spawn(SerialWriter writer, std::span<const std::uint8_t> data);

}  // namespace qv::serial
