// When a reply of an update came, against when a copy of a request went out.
//
// Each road has an arrival clock: a count of what reaches the update as it comes (the
// messages on generation 1's parser channel, the reads on RS-485, the frames read on CAN).
// A copy is stamped with the count when it goes out, a reply with its own number: how many
// came before it. So the reply numbered n came after every copy sent once n had come, and
// before every copy sent once n + 1 had. A road only has to say how it counts.
#pragma once

#include <atomic>
#include <cstdint>

namespace qv::halvex {

class ArrivalStamp {
public:
    ArrivalStamp() = default;

    // A copy that goes out once `arrived` replies have come.
    static constexpr ArrivalStamp copy_sent(std::uint64_t arrived) { return ArrivalStamp(arrived); }
    // The reply that came after `before` others.
    static constexpr ArrivalStamp reply_came(std::uint64_t before) { return ArrivalStamp(before); }

    // Whether the copy stamped `copy` went out before the reply stamped `reply` came.
    friend constexpr bool went_out_before(ArrivalStamp copy, ArrivalStamp reply) { return copy.count_ <= reply.count_; }

    constexpr bool operator==(const ArrivalStamp&) const = default;

private:
    explicit constexpr ArrivalStamp(std::uint64_t count) : count_(count) {}

    std::uint64_t count_ = 0;
};

// An arrival clock that the road ticks itself, one reply (or read) at a time; safe to read
// from another thread than the one that ticks it.
class ArrivalCounter {
public:
    // Something came: its stamp.
    ArrivalStamp arrive() { return ArrivalStamp::reply_came(count_.fetch_add(1, std::memory_order_acq_rel)); }
    // The stamp of a copy going out now.
    ArrivalStamp now() const { return ArrivalStamp::copy_sent(count_.load(std::memory_order_acquire)); }

private:
    std::atomic<std::uint64_t> count_{0};
};

}  // namespace qv::halvex
