// The sending side of a firmware update on a serial link, with its reply deadline.
//
// Every request of an update goes out through one ReplyWatch, which keeps a copy of the last
// one. A hand that lets the deadline pass without the update sending anything new gets the
// last request again, up to the attempts allowed; then the update ends in Aborted, which
// cancels its tasks. So no update waits forever for a hand that went silent or keeps
// answering without moving on. Sends and deadlines take the session lock and do nothing once
// the update has ended. After the end, the watch also bounds the wait for the update's own
// connection to close: kDfuEndReportLimit on, the final state is reported all the same.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "halvex/device_ota.hpp"
#include "serial/serialport.hpp"
#include "utils/cancel_token.hpp"

namespace qv::halvex {

// Runs a background task of an update on ASYNC_RUNTIME (on `worker`, by default the caller's);
// an exception that ends it is logged as "{name} failed: {}".
void spawn_update_task(asio::awaitable<void> task, const char* name, asio::io_context& worker = rt::async_runtime());

struct DfuTiming {
    // How long a request waits for the update to move on before it is sent again.
    std::chrono::milliseconds reply_timeout{5000};
    // Sends of one request, the first included, before the update is given up.
    int attempts = 3;
};

// The timing of updates started now: the defaults above, with the reply deadline taken from
// the environment variable QV_DFU_REPLY_TIMEOUT_MS when it holds a positive number.
DfuTiming dfu_timing();

class ReplyWatch : public std::enable_shared_from_this<ReplyWatch> {
public:
    // `live` is one of the update's tokens (see dfu_update_running); `own_link` the mark of the
    // connection the update opened itself, if it did (see open_update_connection).
    ReplyWatch(SharedDfuSession session, serial::SerialWriter writer, DfuTiming timing, std::uint8_t slave_id,
               rt::CancellationToken live, std::optional<std::uint64_t> own_link);

    // Hands `frame` to the writer as the request now awaiting a reply. The caller holds the
    // session lock and has seen the update running.
    void send(std::span<const std::uint8_t> frame);

    // Spawns the deadline task on `worker`, which is not the worker of the update's reader: a
    // reader held up there must not hold up the deadlines. It ends after the update.
    void start(asio::io_context& worker);

    // The task that start() spawns.
    asio::awaitable<void> run();

private:
    // At a deadline that passed with nothing sent: sends the last request again, or gives up.
    void expire(std::uint64_t seen);
    // Once the update has ended: the mark of its connection if a final state waits for it.
    std::optional<std::uint64_t> let_go();

    SharedDfuSession session_;
    serial::SerialWriter writer_;
    const DfuTiming timing_;
    const std::uint8_t slave_id_;
    const rt::CancellationToken live_;
    const std::optional<std::uint64_t> own_link_;
    // Under the session lock.
    std::vector<std::uint8_t> last_;
    std::uint64_t sends_ = 0;  // new requests so far
    int resent_ = 0;           // times the last request went out again
};

}  // namespace qv::halvex
