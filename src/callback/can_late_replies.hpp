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
// it. A reply it handed over as quickly as a waiting frame, by its own pace (reply_pace.hpp), or
// read only after a pause (when every reply waits), is therefore in doubt: the next request of
// that kind first reads what waits on the line for it (a look), as it does for a late reply.
//
// Looks are counted per kind of reply, so one context's replies never use up another's. A look
// that finds nothing costs a receiver's wait: after each such look, the next look of that kind
// comes only after twice as many replies of it (at most one look per kLookEvery replies, or per
// kLookEveryAfterPause replies read after a pause); a look that finds a frame, or a receiver whose
// silence costs nothing, keeps every doubtful reply looked at, and a long run of replies in no
// doubt eases the pace back.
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
#include <optional>

#include "callback/reply_pace.hpp"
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
    // At most one look that finds nothing at a cost per this many replies of a kind.
    static constexpr int kLookEvery = 64;
    // The same for replies read after a pause: each of them is in doubt, so a stray among them is
    // found only by a look, and reads this slow afford one more often.
    static constexpr int kLookEveryAfterPause = 8;
    // Kinds of reply whose pace and looks are remembered; the one used least recently goes.
    static constexpr std::size_t kKinds = 32;

    using Clock = std::chrono::steady_clock;
    using Reader = std::function<Result<CanFrame>(std::uint8_t, std::uint32_t, std::uint8_t)>;

    // `free_silence`: a silent read shorter than this cost nothing worth saving.
    explicit CanLateReplies(Clock::duration free_silence = kFreeSilence) : free_silence_(free_silence) {}

    bool pending() const { return count_.load(std::memory_order_acquire) != 0; }
    // The reply of `read` did not come (in time): it is taken for still on its way. `read_from`:
    // when the request would itself have begun to read it (after a pause); until then, and one
    // read after, it is expected whatever the line says.
    void note(const ReplyRead& read, Clock::time_point read_from = {});
    // A reply to `read` was taken from a receiver that tells no arrival times, which handed it
    // over in `took`; `paused`: read only after a pause of the request's own. Gives whether it
    // may have been on the line before its request went out; if so, the next request of its
    // kind may first look at what waits.
    bool judge(const ReplyRead& read, Clock::duration took, bool paused);
    // Before a request whose replies `match` describes goes out: reads (with `read`) and throws
    // away the late replies it could take for its own, or waits for one read of silence each.
    void settle(const ReplyMatch& match, const Reader& read);
    // A new receiver: late replies of the old one cannot come through it, and its pace is its own.
    void clear();

private:
    struct Entry {
        ReplyRead read;
        Clock::time_point read_from{};
        std::uint64_t age = 0;
        bool used = false;
        bool settling = false;
        bool probe = false;   // no reply known to be on its way: a look at what waits
        bool paused = false;  // a look after a reply read after a pause
        Clock::duration doubted{};  // how long the receiver took to hand over the reply in doubt
    };
    // The pace and the looks of one kind of reply.
    struct Kind {
        ReplyMatch match;
        ReplyPace pace;
        int since = 0;  // replies since its last look that found nothing at a cost
        int gap = 0;    // replies that must pass after such a look before the next one
        int clear = 0;  // replies in no doubt in a row
        std::uint64_t used_at = 0;
        bool used = false;
    };
    // How the reads for one entry ended.
    enum class Drained : std::uint8_t { Matched, Silent, FreeSilent, Failed, Crowded };
    struct Drain {
        Drained how;
        std::optional<Clock::duration> took;  // of the frame found, where the receiver tells
    };

    // mu_ held: an entry for `read`, free or the oldest one that may go; null when none may.
    Entry* entry_for(const ReplyRead& read, bool evict_owed);
    Kind& kind_for(const ReplyMatch& match);  // mu_ held
    Drain drain(const Entry& e, const Reader& read);
    void release(Entry& e);                    // mu_ held
    void looked(const Entry& e, const Drain& d);  // mu_ held

    const Clock::duration free_silence_;

    std::mutex mu_;
    std::condition_variable settled_;
    std::array<Entry, kCapacity> entries_{};
    std::array<Kind, kKinds> kinds_{};
    std::uint64_t next_age_ = 0;
    std::atomic<std::size_t> count_{0};
};

}  // namespace qv::callback
