#include "modbus/rtu_late.hpp"

#include <algorithm>
#include <cstring>

namespace qv::modbus {

ReplyShape ReplyShape::of_request(std::span<const std::uint8_t> frame) {
    ReplyShape s{frame[0], static_cast<FunctionCode>(frame[1]), 8};
    if (s.function == FunctionCode::ReadHoldingRegisters || s.function == FunctionCode::ReadInputRegisters)
        s.length = 5 + 2 * std::size_t{static_cast<std::uint16_t>(frame[4] << 8 | frame[5])};
    return s;
}

bool ReplyShape::starts(const std::uint8_t* head) const {
    return head[0] == slave && answers(head[1], function) && ((head[1] & 0x80) || reply_length(function, head) == length);
}

void RtuLateReplies::update_live() {
    live_.store(n_ != 0 || mid_reply(), std::memory_order_release);
}

RtuLateReplies::Pending* RtuLateReplies::match(const std::uint8_t* head, Ticks at) {
    for (std::size_t i = 0; i < n_; ++i)
        if (pending_[i].until > at && pending_[i].shape.starts(head)) return &pending_[i];
    return nullptr;
}

void RtuLateReplies::take_one(Pending& p) {
    if (--p.count != 0) return;
    if (p.id == last_id_) last_valid_ = false;
    const auto i = static_cast<std::ptrdiff_t>(&p - pending_.data());
    std::move(pending_.begin() + i + 1, pending_.begin() + static_cast<std::ptrdiff_t>(n_), pending_.begin() + i);
    --n_;
}

void RtuLateReplies::note(std::span<const std::uint8_t> frame, unsigned count, Ticks from, Ticks quiet, bool retried) {
    quiet_ = quiet;
    last_valid_ = false;
    if (count == 0) return;
    // Requests wait while the table is full (see hold); a reply forgotten could answer one.
    if (n_ == pending_.size()) return;
    last_id_ = next_id_++;
    last_valid_ = retried;
    pending_[n_++] = Pending{ReplyShape::of_request(frame), count, from + quiet, last_id_};
    update_live();
}

unsigned RtuLateReplies::adopt(std::span<const std::uint8_t> frame) {
    if (!last_valid_) return 0;
    last_valid_ = false;
    const ReplyShape shape = ReplyShape::of_request(frame);
    for (std::size_t i = 0; i < n_; ++i) {
        Pending& p = pending_[i];
        if (p.id != last_id_) continue;
        if (p.shape != shape) return 0;
        const unsigned count = p.count;
        p.count = 1;
        take_one(p);
        update_live();
        return count;
    }
    return 0;
}

void RtuLateReplies::expect_rest(std::size_t rest, Ticks now, Ticks quiet) {
    skip_ = rest;
    head_have_ = 0;
    unknown_ = false;
    quiet_ = quiet;
    stream_until_ = now + quiet;
    update_live();
}

void RtuLateReplies::feed(const std::uint8_t* bytes, std::size_t n, Ticks now) {
    // Nothing expected: stray bytes, dropped.
    if (!live()) return;
    for (std::size_t i = 0; i < n;) {
        if (unknown_) {
            unknown_have_ += n - i;
            // Past any reply's length: whatever they were, they are over.
            if (unknown_have_ >= kMaxReply) unknown_ = false;
            break;
        }
        if (skip_ != 0) {
            const std::size_t d = std::min(skip_, n - i);
            skip_ -= d;
            i += d;
            continue;
        }
        while (head_have_ < kHead && i < n) head_[head_have_++] = bytes[i++];
        if (head_have_ < kHead) break;
        head_have_ = 0;
        if (Pending* p = match(head_.data(), now)) {
            skip_ = p->shape.length_of(head_.data()) - kHead;
            take_one(*p);
        } else {
            unknown_ = true;
            unknown_have_ = kHead;
        }
    }
    walked(now);
}

void RtuLateReplies::begin(const ReplyShape& own) {
    own_ = own;
    lead_ = Lead::Own;
    held_at_ = 0;
}

RtuLateReplies::Stripped RtuLateReplies::strip(std::uint8_t* buf, std::size_t have, Ticks now) {
    const std::size_t given = have;
    auto cut = [&](std::size_t at, std::size_t n) {
        std::memmove(buf + at, buf + at + n, have - at - n);
        have -= n;
    };
    while (lead_ != Lead::Doubtful) {
        // Past an exception held at the front, the walk goes on with what follows it.
        const std::size_t at = lead_ == Lead::Undecided ? kException : 0;
        if (have <= at) break;
        if (unknown_) {
            unknown_have_ += have - at;
            if (unknown_have_ >= kMaxReply) unknown_ = false;
            cut(at, have - at);
            break;
        }
        if (skip_ != 0) {
            const std::size_t d = std::min(skip_, have - at);
            skip_ -= d;
            cut(at, d);
            continue;
        }
        if (have - at < kHead) break;
        const std::uint8_t* head = buf + at;
        Pending* p = match(head, now);
        if (lead_ == Lead::Own) {
            // Its own head, or bytes for its checks to judge.
            if (!p) break;
            // An exception that a late reply could be as well, as expected when it came.
            if ((head[1] & 0x80) && own_.starts(head)) {
                lead_ = Lead::Undecided;
                held_at_ = now;
                continue;
            }
            cut_reply(buf, have, at, *p);
            continue;
        }
        // After the held exception. Another slave's late reply says nothing of the order of
        // this one's; bytes that fit no reply make the exception the request's own.
        if (head[0] != own_.slave) {
            if (!p) {
                lead_ = Lead::Doubtful;
                break;
            }
            cut_reply(buf, have, at, *p);
            continue;
        }
        // The next reply of its slave: its own reply (or another exception) comes after any
        // late one, and so does a late reply when another of the exception's function was due
        // no later.
        const bool own_shape = own_.starts(head);
        if (!own_shape && !(p && held_is_late(buf, head, *p, now))) {
            // A late reply that the exception came ahead of, or bytes that fit no reply.
            lead_ = p ? Lead::Own : Lead::Doubtful;
            break;
        }
        if (!own_shape) cut_reply(buf, have, at, *p);
        if (Pending* q = match(buf, held_at_)) take_one(*q);
        cut(0, kException);
        lead_ = Lead::Own;
    }
    walked(now);
    return {have, given - have, lead_};
}

bool RtuLateReplies::held_is_late(const std::uint8_t* buf, const std::uint8_t* follower, const Pending& p,
                                  Ticks now) const {
    // The follower is counted off the oldest entry it fits, but may answer any later one that
    // it fits as well.
    std::size_t last = static_cast<std::size_t>(&p - pending_.data());
    for (std::size_t i = last + 1; i < n_; ++i)
        if (pending_[i].until > now && pending_[i].shape.starts(follower)) last = i;
    unsigned due = 0;
    for (std::size_t i = 0; i <= last; ++i)
        if (pending_[i].until > held_at_ && pending_[i].shape.starts(buf)) due += pending_[i].count;
    // One of them is the follower's when it answers the same function.
    return due > (answers(follower[1], own_.function) ? 1u : 0u);
}

void RtuLateReplies::cut_reply(std::uint8_t* buf, std::size_t& have, std::size_t at, Pending& p) {
    const std::size_t length = p.shape.length_of(buf + at);
    take_one(p);
    const std::size_t d = std::min(length, have - at);
    std::memmove(buf + at, buf + at + d, have - at - d);
    have -= d;
    skip_ = length - d;
}

void RtuLateReplies::walked(Ticks now) {
    // What is left of a reply, wherever its head was read, ends within the quiet bound.
    if (mid_reply()) stream_until_ = now + quiet_;
    update_live();
}

void RtuLateReplies::expire(Ticks now) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n_; ++i) {
        if (pending_[i].until > now)
            pending_[kept++] = pending_[i];
        else if (pending_[i].id == last_id_)
            last_valid_ = false;
    }
    n_ = kept;
    if (mid_reply() && stream_until_ <= now) {
        skip_ = 0;
        head_have_ = 0;
        unknown_ = false;
    }
    update_live();
}

std::optional<RtuLateReplies::Ticks> RtuLateReplies::hold(const ReplyShape& shape, Ticks now) {
    expire(now);
    std::optional<Ticks> until;
    auto wait_for = [&](Ticks t) { until = until ? std::min(*until, t) : t; };
    if (mid_reply()) wait_for(stream_until_);
    for (std::size_t i = 0; i < n_; ++i)
        if (pending_[i].shape == shape || n_ == pending_.size()) wait_for(pending_[i].until);
    return until;
}

unsigned RtuLateReplies::expected(const ReplyShape& shape) const {
    unsigned count = 0;
    for (std::size_t i = 0; i < n_; ++i)
        if (pending_[i].shape == shape) count += pending_[i].count;
    return count;
}

}  // namespace qv::modbus
