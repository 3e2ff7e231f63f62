// The sending side of a firmware update on a serial link, with its reply deadline.
//
// Every request of an update goes out through one ReplyWatch, which keeps a copy of the last
// one. A hand that lets the deadline pass without the update sending anything new gets the
// last request again, up to the attempts allowed; then the update ends in Aborted, which
// cancels its tasks. So no update waits forever for a hand that went silent or keeps
// answering without moving on.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "halvex/device_ota.hpp"
#include "serial/serialport.hpp"
#include "utils/cancel_token.hpp"

namespace qv::halvex {

// Runs a background task of an update on ASYNC_RUNTIME; an exception that ends it is logged
// as "{name} failed: {}".
void spawn_update_task(asio::awaitable<void> task, const char* name);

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
    ReplyWatch(SharedDfuSession session, serial::SerialWriter writer, DfuTiming timing, std::uint8_t slave_id);

    // Hands `frame` to the writer as the request now awaiting a reply.
    void send(std::span<const std::uint8_t> frame);

    // Spawns the deadline task; it ends with `token` (cancelled by Completed or Aborted).
    void start(rt::CancellationToken token);

private:
    asio::awaitable<void> run(rt::CancellationToken token);
    // At a deadline that passed with nothing sent: sends the last request again, or gives up.
    void expire(std::uint64_t seen, const rt::CancellationToken& token);

    SharedDfuSession session_;
    serial::SerialWriter writer_;
    const DfuTiming timing_;
    const std::uint8_t slave_id_;
    std::mutex m_;
    std::vector<std::uint8_t> last_;
    std::uint64_t sends_ = 0;  // new requests so far
    int resent_ = 0;           // times the last request went out again
};

}  // namespace qv::halvex
