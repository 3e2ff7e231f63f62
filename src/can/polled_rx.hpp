// The receive side that the CAN adapters share: a reply is polled for in a bounded number of
// attempts, each one short read of the link with the adapter's lock taken and released, and
// short sleeps without it in between. The adapters differ only in how one attempt reads.
//
// CAN 2.0: frames of the requested identifier are taken (any identifier when it is 0, the
// firmware-update read); multi-frame replies (MultiRead chunks, TouchSensorRead sequences)
// are assembled. CAN FD: the reply is the first frame whose slave and master bytes are those
// of the request. Frames meant for other readers stay queued for them.
//
// Nothing received is not an error: the reply is then identifier 0 without data.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "callback/callback_rs.hpp"
#include "can/frame_queues.hpp"
#include "utils/logging.hpp"

namespace qv::can {

struct RxFrame {
    std::uint32_t id = 0;
    FrameData data;
};

// Which queued frames a reader takes: those whose identifier has `value` in the bits of `mask`.
struct RxSelector {
    std::uint32_t mask = 0;
    std::uint32_t value = 0;
    // Frames of one identifier (of any identifier when it is 0).
    static RxSelector identifier(std::uint32_t id) { return {id == 0 ? 0u : ~0u, id}; }
    // CAN FD replies: the slave and master bytes of a Modbus-over-CAN-FD identifier.
    static RxSelector slave_master(std::uint32_t id) { return {0x00FFFF00u, id & 0x00FFFF00u}; }
    // The replies to a request sent with `id`.
    static RxSelector replies_to(std::uint32_t id, bool canfd) {
        return canfd ? slave_master(id) : identifier(id);
    }
    bool matches(std::uint32_t id) const { return (id & mask) == value; }
};

// How an adapter names itself in the receive log lines ("ZQWL") and where they go.
struct RxNames {
    const char* prefix;
    const char* target;
};

class FramePoller {
public:
    virtual ~FramePoller() = default;
    // One attempt, under the adapter's lock: a queued frame that `sel` takes, else one read of
    // the link (bounded by its read timeout) and a second look. Nothing came: nullopt. A
    // failure of the link: its display text.
    virtual std::expected<std::optional<RxFrame>, std::string> poll_frame(RxSelector sel) = 0;
    // Drops the queued frames that `sel` takes.
    virtual void drop_frames(RxSelector sel) = 0;
};

// Before a request goes out: drops queued frames that would pass for its reply, leftovers of an
// earlier exchange (the rest of a multi-frame reply cut short, a reply that came too late).
template <typename Frame>
void drop_stale_replies(FrameQueues<Frame>& frames, std::uint32_t id, bool canfd, const RxNames& names) {
    const RxSelector sel = RxSelector::replies_to(id, canfd);
    if (sel.mask == 0) return;  // identifier 0 reads any frame: no reply to tell apart
    if (const std::size_t n = frames.drop(sel.mask, sel.value))
        QV_DEBUG(names.target, "{} dropped {} stale frame(s) before sending CAN ID: 0x{:X}", names.prefix, n, id);
}

// The CAN 2.0 read handler (the slave id is not used).
callback::CanFrame classic_read(FramePoller& poller, const RxNames& names, std::uint32_t id, std::uint8_t frame_count);
// The CAN FD read handler (the frame count is not used).
callback::CanFrame canfd_read(FramePoller& poller, const RxNames& names, std::uint8_t slave, std::uint32_t id);

// Attempts of the CAN 2.0 reader: 200 for identifier 0, 5 for multi-frame reads, else 2.
int classic_attempts(std::uint32_t id, std::uint8_t frame_count);

}  // namespace qv::can
