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

void LateReplies::update_live() {
    live_.store(n_ != 0 || mid_reply(), std::memory_order_release);
}

LateReplies::Pending* LateReplies::match(const std::uint8_t* head) {
    for (std::size_t i = 0; i < n_; ++i)
        if (pending_[i].shape.starts(head)) return &pending_[i];
    return nullptr;
}

void LateReplies::take_one(Pending& p) {
    if (--p.count != 0) return;
    if (p.id == last_id_) last_valid_ = false;
    const auto i = static_cast<std::ptrdiff_t>(&p - pending_.data());
    std::move(pending_.begin() + i + 1, pending_.begin() + static_cast<std::ptrdiff_t>(n_), pending_.begin() + i);
    --n_;
}

void LateReplies::note(std::span<const std::uint8_t> frame, unsigned count, Ticks now, Ticks quiet, bool retried) {
    quiet_ = quiet;
    last_valid_ = false;
    if (count == 0) return;
    // Requests wait while the table is full (see hold); a reply forgotten could answer one.
    if (n_ == pending_.size()) return;
    last_id_ = next_id_++;
    last_valid_ = retried;
    pending_[n_++] = Pending{ReplyShape::of_request(frame), count, now + quiet, last_id_};
    update_live();
}

unsigned LateReplies::adopt(std::span<const std::uint8_t> frame) {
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

void LateReplies::expect_rest(std::size_t rest, Ticks now, Ticks quiet) {
    skip_ = rest;
    head_have_ = 0;
    unknown_ = false;
    quiet_ = quiet;
    stream_until_ = now + quiet;
    update_live();
}

void LateReplies::feed(const std::uint8_t* bytes, std::size_t n, Ticks now) {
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
        while (head_have_ < head_.size() && i < n) head_[head_have_++] = bytes[i++];
        if (head_have_ < head_.size()) break;
        head_have_ = 0;
        if (Pending* p = match(head_.data())) {
            skip_ = p->shape.length_of(head_.data()) - head_.size();
            take_one(*p);
        } else {
            unknown_ = true;
            unknown_have_ = head_.size();
        }
    }
    if (mid_reply()) stream_until_ = now + quiet_;
    update_live();
}

std::size_t LateReplies::strip(std::uint8_t* buf, std::size_t have, std::size_t& dropped) {
    dropped = 0;
    for (;;) {
        if (skip_ != 0) {
            const std::size_t d = std::min(skip_, have);
            std::memmove(buf, buf + d, have - d);
            have -= d;
            skip_ -= d;
            dropped += d;
            if (have == 0) break;
            continue;
        }
        if (have < head_.size()) break;
        Pending* p = match(buf);
        if (!p) break;
        skip_ = p->shape.length_of(buf);
        take_one(*p);
    }
    update_live();
    return have;
}

void LateReplies::expire(Ticks now) {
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

std::optional<LateReplies::Ticks> LateReplies::hold(const ReplyShape& shape, Ticks now) {
    expire(now);
    std::optional<Ticks> until;
    auto wait_for = [&](Ticks t) { until = until ? std::min(*until, t) : t; };
    if (mid_reply()) wait_for(stream_until_);
    for (std::size_t i = 0; i < n_; ++i)
        if (pending_[i].shape == shape || n_ == pending_.size()) wait_for(pending_[i].until);
    return until;
}

unsigned LateReplies::expected(const ReplyShape& shape) const {
    unsigned count = 0;
    for (std::size_t i = 0; i < n_; ++i)
        if (pending_[i].shape == shape) count += pending_[i].count;
    return count;
}

}  // namespace qv::modbus
