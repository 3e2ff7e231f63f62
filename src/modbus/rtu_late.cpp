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

RtuLateReplies::Pending* RtuLateReplies::match(const std::uint8_t* head) {
    for (std::size_t i = 0; i < n_; ++i)
        if (pending_[i].shape.starts(head)) return &pending_[i];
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
    bool undecided;
    (void)pass(bytes, n, now, nullptr, undecided);
}

RtuLateReplies::Stripped RtuLateReplies::strip(std::uint8_t* buf, std::size_t have, const ReplyShape& own, Ticks now) {
    Stripped r;
    r.dropped = pass(buf, have, now, &own, r.undecided);
    r.kept = have - r.dropped;
    if (r.dropped != 0) std::memmove(buf, buf + r.dropped, r.kept);
    return r;
}

std::size_t RtuLateReplies::pass(const std::uint8_t* bytes, std::size_t n, Ticks now, const ReplyShape* own,
                                 bool& undecided) {
    undecided = false;
    std::size_t i = 0;
    while (i < n) {
        if (unknown_) {
            unknown_have_ += n - i;
            // Past any reply's length: whatever they were, they are over.
            if (unknown_have_ >= kMaxReply) unknown_ = false;
            i = n;
            break;
        }
        if (skip_ != 0) {
            const std::size_t d = std::min(skip_, n - i);
            skip_ -= d;
            i += d;
            continue;
        }
        const std::uint8_t* head;
        if (own) {
            // The request's buffer keeps a head that is not whole yet.
            if (n - i < head_.size()) break;
            head = bytes + i;
        } else {
            while (head_have_ < head_.size() && i < n) head_[head_have_++] = bytes[i++];
            if (head_have_ < head_.size()) break;
            head_have_ = 0;
            head = head_.data();
        }
        Pending* p = match(head);
        if (own && p && own->starts(head)) {
            // The own reply could be this one too. Of one shape, the older request's comes
            // first; an exception, which fits any length, is the late one's only if that one
            // is still expected and another reply follows it.
            if (head[1] & 0x80) {
                p = expects_from(head, now) ? p : nullptr;
                if (p) {
                    constexpr std::size_t kException = 5;
                    if (n - i < kException + head_.size()) {
                        undecided = true;
                        break;
                    }
                    const std::uint8_t* next = head + kException;
                    if (!own->starts(next) && !match(next)) p = nullptr;
                }
            }
        }
        if (!p) {
            if (own) break;
            unknown_ = true;
            unknown_have_ = head_.size();
            continue;
        }
        // Between requests the head is already consumed.
        skip_ = p->shape.length_of(head) - (own ? 0 : head_.size());
        take_one(*p);
    }
    // What is left of a reply, wherever its head was read, ends within the quiet bound.
    if (mid_reply()) stream_until_ = now + quiet_;
    update_live();
    return i;
}

bool RtuLateReplies::expects_from(const std::uint8_t* head, Ticks now) const {
    for (std::size_t i = 0; i < n_; ++i) {
        const Pending& p = pending_[i];
        if (p.until > now && p.shape.slave == head[0] && answers(head[1], p.shape.function)) return true;
    }
    return false;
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
