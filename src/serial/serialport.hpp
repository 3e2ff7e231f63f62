// A serial connection split into a read half and a write half, each behind its own FIFO
// lock, so that a background reader and a writer work independently; and the
// fire-and-forget write that the firmware update uses.
#pragma once

#include <cstddef>
#include <cstdint>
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
struct StreamCore {
    explicit StreamCore(SerialStream s) : stream(std::move(s)) {}
    SerialStream stream;
    std::mutex mu;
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
[[nodiscard]] Result<std::pair<SerialReader, SerialWriter>> open_serial_connection(std::string_view port_name,
                                                                                   std::uint32_t baudrate);

// Copies `data` and writes it in a task of its own on ASYNC_RUNTIME; returns at once. Errors
// are logged ("serial_write failed: {}"), never returned.
void serial_write_spawn(SerialWriter writer, std::span<const std::uint8_t> data);

}  // namespace qv::serial
