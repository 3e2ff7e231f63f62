// The sending side of a firmware update on a serial link, with its reply deadline, and the
// count of requests that do not move an update on (every link).
//
// Every request of an update goes out through one ReplyWatch, which keeps a copy of the last
// one. A hand that lets the deadline pass without the update sending anything new gets the
// last request again, up to the attempts allowed; then the update ends in Aborted, which
// cancels its tasks. So no update waits forever for a hand that went silent. One that keeps
// answering without moving on is bounded by OffsetProgress. Sends and deadlines take the
// session lock and do nothing once the update has ended. After the end, the watch also bounds
// the wait for the update's own connection to close: kDfuEndReportLimit on, the final state is
// reported all the same.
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
#include "utils/error.hpp"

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

// Whether the offsets a hand asks for, one reply after another, move its update on. A request
// past the furthest offset reached so far is progress. A request for the offset asked last, or
// an earlier one, counts like a resend to a silent hand: that chunk goes out at most `attempts`
// times in all before the update gives up, and progress starts the count anew. Going forward
// again up to the furthest offset (after the hand started over from an earlier one) neither
// counts nor is progress, so a hand that starts over once still completes, and one that keeps
// going back and forth does not.
class OffsetProgress {
public:
    explicit OffsetProgress(int attempts = DfuTiming{}.attempts) : attempts_(attempts) {}

    // The hand of `slave` asks for `offset`: an error once that is one request too many
    // (logged at Warn with why, as is every request allowed again). The caller ends the update.
    [[nodiscard]] Status ask(std::uint32_t offset, std::uint8_t slave);

    // The transfer starts anew from nothing (the hand took the image afresh).
    void restart() { *this = OffsetProgress(attempts_); }

private:
    int attempts_;
    std::optional<std::uint32_t> furthest_;
    std::uint32_t last_ = 0;
    int sends_ = 1;  // of the chunk asked last since the last progress, the first included
};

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
