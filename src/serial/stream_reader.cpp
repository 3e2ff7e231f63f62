/*
 * Runs the background read loop of a connection, waiting for bytes or cancellation and passing
 * each chunk to a handler. The ParserRecord overloads wrap their record in such a handler and
 * forward to the same loop; the spawn functions start it on a strand of the shared runtime. The
 * loop keeps the reader's lock until it ends, so another reader of the same half waits for
 * cancellation, a read error or the end of the stream.
 */
#include "serial/stream_reader.hpp"

#include <cstddef>
#include <memory>
#include <random>
#include <span>
#include <variant>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>

#include "utils/logging.hpp"

namespace qv::serial {

namespace {

constexpr const char* kTarget = "qv_halvex_sdk::serial::serialport";

constexpr std::size_t kChunk = 4096;

// Even odds from a per-thread xorshift generator.
bool coin() {
    static thread_local std::uint64_t state = [] {
        std::random_device rd;
        // The final OR keeps the seed non-zero: from zero, the shifts and XORs would yield zero
        // forever and the coin would never change.
        return (std::uint64_t{rd()} << 32 | rd()) | 1;
    }();
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return (state >> 32) & 1;
}

enum class Woken { Cancelled, Read };

// Check what before read: on Cancelled, read holds a placeholder 0 that would otherwise pass for
// the end of the stream.
struct Wake {
    Woken what;
    Result<std::size_t> read;
};

// Waits for a read or the cancellation, whichever comes first. The side polled first is
// chosen at random each time, so a flood of data cannot starve the cancellation and the
// cancellation cannot starve the data.
asio::awaitable<Wake> next_wake(ReadHalf& half, std::span<std::uint8_t> buf, const rt::CancellationToken& token) {
    using namespace asio::experimental::awaitable_operators;
    // A cancelled reader starts no read: input already waiting belongs to the next reader.
    if (token.is_cancelled()) co_return Wake{Woken::Cancelled, 0};
    if (coin()) {
        // The operator cancels the side that loses. read_some returns its errors as values, so a
        // failed read also wins the race and reaches the caller as Read.
        auto r = co_await (token.cancelled() || half.read_some(buf));
        if (r.index() == 0) co_return Wake{Woken::Cancelled, 0};
        co_return Wake{Woken::Read, std::move(std::get<1>(r))};
    }
    // The operands are swapped here, so index 1 means cancelled and index 0 carries the read.
    auto r = co_await (half.read_some(buf) || token.cancelled());
    if (r.index() == 1) co_return Wake{Woken::Cancelled, 0};
    co_return Wake{Woken::Read, std::move(std::get<0>(r))};
}

}  // namespace

asio::awaitable<void> listen_serial_stream(SerialReader reader, StreamHandler handler, rt::CancellationToken token) {
    auto half = co_await reader->lock();
    QV_DEBUG(kTarget, "listen_serial_stream started");
    for (;;) {
        std::vector<std::uint8_t> buf(kChunk);
        auto wake = co_await next_wake(*half, buf, token);
        if (wake.what == Woken::Cancelled) {
            QV_DEBUG(kTarget, "收到 cancel 信号，listen_serial_stream 退出...");
            break;
        }
        if (!wake.read) {
            QV_ERROR(kTarget, "failed to read from serial: {}", wake.read.error().message());
            break;
        }
        // The loop has to stop here, because further reads at the end of the stream could keep
        // returning 0 without waiting.
        if (*wake.read == 0) {
            QV_WARN(kTarget, "serial_read EOF，end of stream");
            break;
        }
        QV_DEBUG(kTarget, "serial_read {} bytes", *wake.read);
        // The handler sees only the bytes read, for example 12 of the 4096, and must copy what it
        // keeps, since buf is gone after this round. It runs inline, so the next read waits for it
        // to return.
        handler(std::span(buf).first(*wake.read));
    }
    QV_DEBUG(kTarget, "listen_serial_stream exited");
}

namespace {

StreamHandler feeding(ParserRecord record) {
    // Copies of the handler share this one record, so they all feed the same parser.
    auto shared = std::make_shared<ParserRecord>(std::move(record));
    return [shared](std::span<const std::uint8_t> bytes) { shared->parser.feed(bytes, shared->slave_id); };
}

}  // namespace

asio::awaitable<void> listen_serial_stream(SerialReader reader, ParserRecord record, rt::CancellationToken token) {
    return listen_serial_stream(std::move(reader), feeding(std::move(record)), std::move(token));
}

asio::io_context& spawn_listen_serial_stream(SerialReader reader, ParserRecord record, rt::CancellationToken token) {
    return spawn_listen_serial_stream(std::move(reader), feeding(std::move(record)), std::move(token));
}

asio::io_context& spawn_listen_serial_stream(SerialReader reader, StreamHandler handler, rt::CancellationToken token) {
    // This is the shared runtime, not a context owned by the reader, so stopping the returned
    // reference would halt other work as well.
    asio::io_context& worker = rt::async_runtime();
    rt::spawn_logged(rt::make_strand(worker),
                     listen_serial_stream(std::move(reader), std::move(handler), std::move(token)), kTarget,
                     "listen_serial_stream");
    return worker;
}

}  // namespace qv::serial
