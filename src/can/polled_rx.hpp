// The receive side that the CAN adapters share: a reply is polled for in a bounded number of
// attempts, each one short read of the link with the adapter's lock taken and released, and
// short sleeps without it in between. The adapters differ only in how one attempt reads.
//
// CAN 2.0: frames of the requested identifier are taken (any identifier when it is 0, the
// firmware-update read); multi-frame replies (MultiRead chunks, TouchSensorRead sequences)
// are assembled. CAN FD: the reply is the first frame whose slave and master bytes are those
// of the request. Frames meant for other readers stay queued for them.
//
// Nothing received is not an error: the reply is then identifier 0 without data. A multi-frame
// reply assembled while the link reported damaged input (a frame that may have been one of its
// own, lost) is an error: its parts cannot be trusted to be all there.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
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

// A pause ladder: attempt k (from 1) sleeps the pause of the first step whose bound is at least
// k, else `last`.
struct RxPauses {
    struct Step {
        int up_to;
        int ms;
    };
    std::array<Step, 2> steps;
    int last_ms;
    std::chrono::milliseconds after(int attempt) const {
        for (const Step& s : steps)
            if (attempt <= s.up_to) return std::chrono::milliseconds(s.ms);
        return std::chrono::milliseconds(last_ms);
    }
};

// How long the readers of an adapter poll.
struct RxSchedule {
    int any_id_attempts;      // CAN 2.0 reads for identifier 0 (the firmware-update exchange)
    int multi_frame_attempts;  // CAN 2.0 multi-frame replies
    int single_frame_attempts;
    RxPauses classic_pauses;
    int canfd_attempts;
    bool canfd_longer_in_dfu;  // CAN FD reads take any_id_attempts while a firmware update runs
    RxPauses canfd_pauses;
};

// The ZQWL adapter's schedule, shared by the SocketCAN transport.
inline constexpr RxSchedule kZqwlRxSchedule{200, 5, 2, {{{{5, 2}, {0, 0}}}, 5}, 20, true, {{{{5, 1}, {10, 2}}}, 3}};

// The receive log lines of an adapter, as fmt format strings over fixed arguments (named in
// the comments; a text uses the ones it needs by index). Null: not logged.
struct RxTexts {
    const char* classic_frame;     // prefix, id, data
    const char* multi_read_done;   // total bytes
    bool touch_progress;           // the TouchSensorRead progress lines
    const char* incomplete;        // (Warn) prefix, frames, id
    const char* classic_timeout;   // prefix, attempts, id
    const char* any_id_timeout;    // prefix, attempts, attempts x 10, id
    const char* canfd_waiting;     // prefix, slave, id, expected slave, expected master, in dfu
    const char* canfd_backlog;     // queued frames (logged from 11 on)
    const char* canfd_frame;       // prefix, id, its slave, master and length bytes, data
    const char* canfd_matched;     // prefix, slave
    const char* canfd_timeout;     // prefix, attempts, attempts x 2, slave, id
};

inline constexpr RxTexts kZqwlRxTexts{
    "{} CAN received frame - ID: 0x{:X}, Data: {}",
    "All MultiRead frames received, total data: {} bytes",
    true,
    "{} receive incomplete: got {} frames for CAN ID: 0x{:X}",
    "{} receive timeout after {} attempts for CAN ID: 0x{:X}",
    "{} DFU receive timeout after {} attempts (~{}ms)",
    "{} CANFD RX: waiting for response, slave_id=0x{:02X}, expected_can_id=0x{:08X}, "
    "expected_slave=0x{:02X}, expected_master=0x{:02X}, is_dfu={}",
    nullptr,
    "{} CANFD RX: received frame - can_id=0x{:08X}, slave_id=0x{:02X}, master_id=0x{:02X}, "
    "payload_len={}, data={}",
    "{} CANFD RX: matched response for slave_id=0x{:02X}",
    "{} CANFD receive timeout after {} attempts (~{}ms) for slave_id=0x{:02X}, expected_can_id=0x{:08X}",
};

// How an adapter names itself in the receive log lines ("ZQWL"), where they go, and how it
// polls.
struct RxNames {
    const char* prefix;
    const char* target;
    const RxSchedule* schedule = &kZqwlRxSchedule;
    const RxTexts* texts = &kZqwlRxTexts;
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
    // The number of frames queued.
    virtual std::size_t queued_frames() = 0;
    // Counts input that framed nothing (bytes skipped, a frame with a bad footer): a frame may
    // have been lost there. Links that cannot lose part of a frame count nothing.
    virtual std::uint64_t damaged_input() { return 0; }
};

// When an adapter's requests went out, by the epoch of its frame queues, for each kind of reply:
// a reader takes only frames that came in since the last request whose replies it reads. A frame
// that came in before (a reply that came twice or too late, a stray) answers no request.
class SendMarks {
public:
    // A request whose replies `sel` takes went out at `epoch`.
    void mark(RxSelector sel, std::uint64_t epoch) {
        last_ = epoch;
        for (Mark& m : marks_) {
            if (m.used && m.mask == sel.mask && m.value == sel.value) {
                m.epoch = epoch;
                return;
            }
        }
        marks_[next_] = Mark{sel.mask, sel.value, epoch, true};
        next_ = (next_ + 1) % marks_.size();
    }
    // The epoch from which frames can answer a read with `sel`: that of the last request whose
    // replies it reads (of any request, for a read of any identifier); 0 when none is known.
    std::uint64_t since(RxSelector sel) const {
        if (sel.mask == 0) return last_;
        for (const Mark& m : marks_)
            if (m.used && m.mask == sel.mask && m.value == sel.value) return m.epoch;
        return 0;
    }

private:
    struct Mark {
        std::uint32_t mask = 0;
        std::uint32_t value = 0;
        std::uint64_t epoch = 0;
        bool used = false;
    };
    // The kinds of reply remembered: the replies of one bus's hands, with room to spare.
    std::array<Mark, 32> marks_{};
    std::size_t next_ = 0;
    std::uint64_t last_ = 0;
};

// A request to `id` goes out at `epoch`: queued frames that would pass for its reply are
// leftovers of an earlier exchange (the rest of a multi-frame reply cut short, a reply that came
// too late) and are dropped, and from now on its readers take only frames of `epoch` or later.
template <typename Frame>
void mark_request(FrameQueues<Frame>& frames, SendMarks& marks, std::uint64_t epoch, std::uint32_t id, bool canfd,
                  const RxNames& names) {
    const RxSelector sel = RxSelector::replies_to(id, canfd);
    marks.mark(sel, epoch);
    if (sel.mask == 0) return;  // identifier 0 reads any frame: the epoch alone tells them apart
    if (const std::size_t n = frames.drop(sel.mask, sel.value))
        QV_DEBUG(names.target, "{} dropped {} stale frame(s) before sending CAN ID: 0x{:X}", names.prefix, n, id);
}

// The CAN 2.0 read handler (the slave id is not used).
Result<callback::CanFrame> classic_read(FramePoller& poller, const RxNames& names, std::uint32_t id,
                                        std::uint8_t frame_count);
// The CAN FD read handler (the frame count is not used).
callback::CanFrame canfd_read(FramePoller& poller, const RxNames& names, std::uint8_t slave, std::uint32_t id);

// Attempts of the CAN 2.0 reader for a read of `id`.
int classic_attempts(const RxSchedule& schedule, std::uint32_t id, std::uint8_t frame_count);

}  // namespace qv::can
