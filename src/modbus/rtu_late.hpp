// Modbus RTU replies that may still come. A reply carries no request id: what ties it to its
// request is its head (slave, function, and for a read its byte count) and the order of the
// line. A request given up on (timed out, cancelled, answered by bytes that fit no reply of
// it), and the other attempt of a retry answered once, leave a reply that may still arrive
// until one timeout after that request's own deadline: it is expected at a time before that
// bound, and at no other. It must answer no later request:
// - a later request whose reply it could pass for (same slave, function and length) waits
//   until it has come, or until it is no longer expected;
// - any other request goes out at once, and the late reply, if it comes first, is told apart
//   by its head and dropped;
// - a retry asks the same question again: a reply to either attempt answers it.
// An exception has no length: one that came while a late reply of its slave and function was
// expected could be either. It is weighed once, by the next reply of that slave (a slave
// answers in the order it was asked; another slave's late replies are dropped and say
// nothing): the request's own reply, or another exception, makes it the late one's; another
// late reply makes it the late one's only if a reply of its function other than that one was
// due no later; bytes that fit no reply, or the deadline, make it the request's own, and its
// own reply stays expected.
// A reply cut off mid-way, or bytes that fit no reply, hold every request until they end or
// the line has been quiet for that timeout.
//
// Not thread-safe: the client guards it with its line's mutex; `live` alone may be read
// without it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "modbus/rtu.hpp"

namespace qv::modbus {

// What tells a reply apart before its body: who sends it, to which function, and its length
// when it is no exception.
struct ReplyShape {
    std::uint8_t slave = 0;
    FunctionCode function{};
    std::size_t length = 0;

    // The reply to a request frame (as encode_rtu_request makes it).
    static ReplyShape of_request(std::span<const std::uint8_t> frame);
    // Whether the three bytes at `head` start a reply of this shape, an exception included.
    bool starts(const std::uint8_t* head) const;
    // The length of the reply that `head` starts; `starts(head)` holds.
    std::size_t length_of(const std::uint8_t* head) const { return reply_length(function, head); }
    bool operator==(const ReplyShape&) const = default;
};

class RtuLateReplies {
public:
    using Ticks = std::int64_t;  // steady_clock ticks
    // Requests whose replies are remembered at once; while full, every request waits.
    static constexpr std::size_t kCapacity = 16;
    static constexpr std::size_t kMaxReply = 5 + 255;
    // What leads the reply buffer of a request in flight once the late replies there are cut out.
    enum class Lead : std::uint8_t {
        Own,        // its own reply's head, or bytes too few yet, or bytes its checks will judge
        Undecided,  // an exception that a late reply could be as well: not its head yet
        Doubtful,   // such an exception taken as its own: its own reply may still come
    };

    // Anything expected: the request path's one check while nothing was given up on.
    bool live() const { return live_.load(std::memory_order_acquire); }

    // The request `frame` ended, leaving `count` replies of it that may still come, each
    // expected for `quiet` from `from` (its deadline, or the time it ended if later).
    // `retried`: the next request may take them over (a failed attempt; not one its caller
    // cancelled).
    void note(std::span<const std::uint8_t> frame, unsigned count, Ticks from, Ticks quiet, bool retried = true);
    // A request that any reply of the last one answers as well (it asks the same question
    // again) takes over the replies still expected of it. Gives their count: 0 when that reply
    // would not have this one's shape.
    unsigned adopt(std::span<const std::uint8_t> frame);
    // A request that asks a new question: the last one's replies are not its to take.
    void forget_last() { last_valid_ = false; }
    // Whether the last request's replies are still expected, for a request to take over.
    bool adoptable() const { return last_valid_; }
    // The reply in progress was cut off: `rest` more bytes of it are still to come.
    void expect_rest(std::size_t rest, Ticks now, Ticks quiet);
    // Bytes that no request takes (read before a request, or past a reply's end): late
    // replies are counted off as they complete.
    void feed(const std::uint8_t* bytes, std::size_t n, Ticks now);
    // A request whose reply has shape `own` goes out: its reply buffer starts empty.
    void begin(const ReplyShape& own);
    // The front of that request's reply buffer, before its own reply's head was taken: late
    // replies there are cut out. Each head is weighed once, when it is first whole.
    struct Stripped {
        std::size_t kept = 0;     // bytes left in `buf`
        std::size_t dropped = 0;  // bytes cut out
        Lead lead = Lead::Own;
    };
    Stripped strip(std::uint8_t* buf, std::size_t have, Ticks now);
    // Whether a request whose reply has `shape` must wait before it goes out, and until when
    // at most (it looks again once bytes come in). Forgets what is no longer expected.
    std::optional<Ticks> hold(const ReplyShape& shape, Ticks now);

    // What is still expected, for tests and logs.
    unsigned expected(const ReplyShape& shape) const;
    bool mid_reply() const { return skip_ != 0 || head_have_ != 0 || unknown_; }

private:
    // The replies of one request. A slave answers in the order it was asked, so a reply is
    // counted off the oldest request it could answer: an exception of a slave fits any of its
    // requests of that function.
    struct Pending {
        ReplyShape shape;
        unsigned count = 0;
        Ticks until = 0;
        std::uint64_t id = 0;
    };

    static constexpr std::size_t kHead = 3;
    static constexpr std::size_t kException = 5;

    // The oldest entry expected at `at` whose reply `head` could start.
    Pending* match(const std::uint8_t* head, Ticks at);
    // Whether the exception held at `buf`'s front is a late one's, now that `follower` comes
    // after it: a late reply of its slave, of another shape, that `p` (the oldest entry it
    // fits) expects.
    bool held_is_late(const std::uint8_t* buf, const std::uint8_t* follower, const Pending& p, Ticks now) const;
    // Cuts the reply whose head is at `at` out of `buf`, counted off `p`; the rest of it that
    // is not in yet is skipped when it comes.
    void cut_reply(std::uint8_t* buf, std::size_t& have, std::size_t at, Pending& p);
    void take_one(Pending& p);
    // After a walk over bytes that came at `now`.
    void walked(Ticks now);
    void expire(Ticks now);
    void update_live();

    std::array<Pending, kCapacity> pending_{};
    std::size_t n_ = 0;  // pending_[0, n_) in use, oldest first
    std::uint64_t next_id_ = 1;

    // The reply being read outside any request: the rest of one (skip_), the start of one
    // whose head is not whole yet, or bytes that fit no reply (until quiet, or a reply's worth).
    std::size_t skip_ = 0;
    std::array<std::uint8_t, 3> head_{};
    std::size_t head_have_ = 0;
    bool unknown_ = false;
    std::size_t unknown_have_ = 0;
    Ticks stream_until_ = 0;
    Ticks quiet_ = 0;

    // The request in flight: the shape of its reply, what leads its buffer, and when an
    // exception held there came.
    ReplyShape own_{};
    Lead lead_ = Lead::Own;
    Ticks held_at_ = 0;

    // The last request's replies, while a request may take them over.
    std::uint64_t last_id_ = 0;
    bool last_valid_ = false;

    std::atomic<bool> live_{false};
};

}  // namespace qv::modbus
