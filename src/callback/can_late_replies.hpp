// Replies that may still be on their way. A CAN reply carries no request id: what ties it to its
// request is its identifier (on classic CAN the request's own, on CAN FD the slave and master
// bytes) and that no other request of that kind is in flight. A request given up on (no reply
// in time, a reply that fits no reply of it, a bus full of other nodes' frames, an operation
// cancelled between its frame and its read) leaves its reply possibly on the way, where the next
// request of that kind would take it for its own. So that request first reads and throws away
// that late reply, or waits until the line stayed silent for one read of the receiver (the
// receiver's own timeout, the same wait a reply gets).
//
// A request given up before it began to read (an operation cancelled in the pause between its
// frame and its read) leaves its reply expected for as long as it would itself have waited: its
// pause, then one read. The next request then reads on past silent reads until that pause is
// over, and needs one more silent read that began after it.
//
// A receiver that tells no arrival time (a Python callable that gives none) cannot show that a
// frame it hands over was already on the line before the request went out: a stray or a reply
// that came twice would be taken, and every later request would get the reply of the one before
// it. A reply it handed over without waiting, or read only after a pause, is therefore in doubt:
// the next request of that kind first reads what waits on the line for it (a probe), as it does
// for a late reply. A probe that finds nothing costs a receiver's wait: after each such probe,
// twice as many doubtful replies go unprobed (at most kMaxUnprobed); one that finds a frame, or
// a receiver whose silence costs nothing, keeps every doubtful reply probed.
//
// Only requests whose replies the late one could pass for wait; while no request was given up
// on and no reply is in doubt, nothing costs more than one atomic load.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "utils/error.hpp"

namespace qv::callback {

struct CanFrame;

// The frames that answer a request: those whose identifier has `value` in the bits of `mask`.
struct ReplyMatch {
    std::uint32_t mask = 0;
    std::uint32_t value = 0;

    // Classic CAN: the request's own identifier; 0 takes any frame (the firmware-update read).
    static constexpr ReplyMatch identifier(std::uint32_t id) { return {id == 0 ? 0u : ~0u, id}; }
    // Modbus over CAN FD: the slave and master bytes; the length byte differs by reply.
    static constexpr ReplyMatch slave_master(std::uint32_t id) { return {0x00FFFF00u, id & 0x00FFFF00u}; }

    constexpr bool matches(std::uint32_t id) const { return (id & mask) == value; }
    // Whether a frame could answer both.
    constexpr bool overlaps(const ReplyMatch& o) const { return ((value ^ o.value) & mask & o.mask) == 0; }
    constexpr bool operator==(const ReplyMatch&) const = default;
};

// How a request's reply is read (the arguments of can_read) and recognised.
struct ReplyRead {
    std::uint8_t slave = 0;
    std::uint32_t can_id = 0;
    std::uint8_t frame_count = 1;
    ReplyMatch match;
};

class CanLateReplies {
public:
    // Requests given up on that are remembered at once; a further one makes the oldest forgotten.
    static constexpr std::size_t kCapacity = 8;
    // Frames of other requests read while waiting for one late reply, before it counts as lost.
    static constexpr int kMaxReads = 8;
    // How long a request waits while another thread reads the late reply it waits for. That
    // thread's reads are bounded by the receiver; this only keeps a stuck receiver from
    // holding every later request.
    static constexpr std::chrono::seconds kWaitForOthers{10};
    // While a late reply is still within its request's own wait, a receiver that reports silence
    // at once is asked again at most this often.
    static constexpr std::chrono::milliseconds kSilentReadPace{5};
    // A silent read shorter than this cost the request nothing worth saving.
    static constexpr std::chrono::milliseconds kFreeSilence{1};
    // Most doubtful replies let pass between two probes that found nothing.
    static constexpr int kMaxUnprobed = 7;

    using Clock = std::chrono::steady_clock;
    using Reader = std::function<Result<CanFrame>(std::uint8_t, std::uint32_t, std::uint8_t)>;

    // `free_silence`: a silent read shorter than this cost nothing worth saving.
    explicit CanLateReplies(Clock::duration free_silence = kFreeSilence) : free_silence_(free_silence) {}

    bool pending() const { return count_.load(std::memory_order_acquire) != 0; }
    // The reply of `read` did not come (in time): it is taken for still on its way. `read_from`:
    // when the request would itself have begun to read it (after a pause); until then, and one
    // read after, it is expected whatever the line says.
    void note(const ReplyRead& read, Clock::time_point read_from = {});
    // A reply to `read` was taken that may have been on the line before its request went out.
    void doubt(const ReplyRead& read);
    // Before a request whose replies `match` describes goes out: reads (with `read`) and throws
    // away the late replies it could take for its own, or waits for one read of silence each.
    void settle(const ReplyMatch& match, const Reader& read);
    // A new receiver: late replies of the old one cannot come through it.
    void clear();

private:
    struct Entry {
        ReplyRead read;
        Clock::time_point read_from{};
        std::uint64_t age = 0;
        bool used = false;
        bool settling = false;
        bool probe = false;  // no reply known to be on its way: a look at what waits
    };
    // How the reads for one entry ended.
    enum class Drained : std::uint8_t { Matched, Silent, FreeSilent, Failed, Crowded };

    Entry* entry_for(const ReplyRead& read);  // mu_ held; a free or the oldest one, or null
    Drained drain(const Entry& e, const Reader& read);
    void release(Entry& e);                    // mu_ held
    void probed(Drained how);                  // mu_ held

    const Clock::duration free_silence_;
    int unprobed_ = 0;   // doubtful replies still let pass
    int probe_gap_ = 0;  // how many the next probe that finds nothing lets pass

    std::mutex mu_;
    std::condition_variable settled_;
    std::array<Entry, kCapacity> entries_{};
    std::uint64_t next_age_ = 0;
    std::atomic<std::size_t> count_{0};
};

}  // namespace qv::callback
