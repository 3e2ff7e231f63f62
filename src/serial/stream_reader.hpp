// The background reader of a split serial connection: everything the hand sends reaches a
// stream parser, whether or not anybody waits for it. The firmware update starts it after
// opening the connection and stops it through its cancellation token.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "proto/msg_parser.hpp"
#include "serial/serialport.hpp"
#include "utils/cancel_token.hpp"

namespace qv::serial {

// The parser a reader feeds, with the slave id of the link it listens to.
struct ParserRecord {
    proto::MsgParser parser;
    std::uint8_t slave_id;
};

// What a reader does with each chunk it reads.
using StreamHandler = std::function<void(std::span<const std::uint8_t>)>;

// Holds the reader's lock from start to end and hands every chunk it reads (at most 4096
// bytes) to `handler`, until the token is cancelled, the stream ends or a read fails. Logs
// what ends it; never fails. Ending drops the handler.
asio::awaitable<void> listen_serial_stream(SerialReader reader, StreamHandler handler, rt::CancellationToken token);
// Runs it as a task of its own on ASYNC_RUNTIME; returns at once, with the worker it runs on.
asio::io_context& spawn_listen_serial_stream(SerialReader reader, StreamHandler handler, rt::CancellationToken token);

// Holds the reader's lock from start to end and hands every chunk it reads (at most 4096
// bytes) to the parser, until the token is cancelled, the stream ends or a read fails.
// Writes through the other half go on meanwhile. Logs what ends it; never fails. Ending
// drops the parser, which closes its channel.
asio::awaitable<void> listen_serial_stream(SerialReader reader, ParserRecord record, rt::CancellationToken token);

// Runs listen_serial_stream as a task of its own on ASYNC_RUNTIME; returns at once, with the
// worker it runs on.
asio::io_context& spawn_listen_serial_stream(SerialReader reader, ParserRecord record, rt::CancellationToken token);

}  // namespace qv::serial
