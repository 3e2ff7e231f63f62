/*
 * Keeps an update on a serial link from hanging or looping. ReplyWatch sends each request, records
 * it in the ledger and runs a deadline task that repeats the last request or aborts the update.
 * ReplyLedger matches incoming replies to the copies sent, so duplicates can be told from real
 * requests, and OffsetProgress limits how often the same ground is covered. The watch's counters,
 * last frame and ledger are shared between the sending code and the deadline task, so both touch
 * them under the session lock.
 */
#include "halvex/device_ota_watch.hpp"

#include <cstdlib>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "utils/logging.hpp"

namespace qv::halvex {

DfuTiming dfu_timing() {
    DfuTiming t;
    // The whole value must parse: "250" gives 250 ms, while "250ms", "0", "-5" and an empty value
    // keep the default.
    if (const char* env = std::getenv("QV_DFU_REPLY_TIMEOUT_MS")) {
        char* end = nullptr;
        const long long ms = std::strtoll(env, &end, 10);
        if (end != env && *end == '\0' && ms > 0) t.reply_timeout = std::chrono::milliseconds(ms);
    }
    return t;
}

// With 3 attempts, the requests 0, 128, 128, 128 pass, the repeats raising the count to 2 and 3;
// one more request for 128 fails.
Status OffsetProgress::ask(std::uint32_t offset, std::uint8_t slave) {
    if (!furthest_ || offset > *furthest_) {
        furthest_ = offset;
        last_ = offset;
        sends_ = 1;
        return {};
    }
    // Compared before last_ is overwritten. After reaching 512, the requests 0, 128, 256 count
    // once, for the step back to 0; the forward steps leave the count as it is, without resetting
    // it.
    const bool again = offset <= last_;
    last_ = offset;
    if (!again) return {};
    if (sends_ < attempts_) {
        ++sends_;
        QV_WARN(kOtaTarget, "[{}] The device asked for offset {} again: sending it again ({}/{})", slave, offset,
                sends_, attempts_);
        return {};
    }
    auto why = fail("The device asked for offset {} again after {} attempts without progress past offset {}", offset,
                    attempts_, *furthest_);
    QV_WARN(kOtaTarget, "[{}] {}: the update is aborted", slave, why.error().message());
    return why;
}

void ReplyLedger::hold(const Entry& e) {
    if (size_ == kCapacity) {
        std::move(held_.begin() + 1, held_.end(), held_.begin());
        --size_;
    }
    held_[size_++] = e;
}

void ReplyLedger::sent(const Copy& copy, ArrivalStamp stamp) {
    // The fresh id ties together all copies of this request, and last_ keeps it for a resend to
    // reuse.
    const Request request{++requests_, std::nullopt};
    last_.emplace(copy, request);
    hold(Entry{copy, stamp, request});
}

void ReplyLedger::resent(const Copy& copy, ArrivalStamp stamp) {
    // With no remembered request, as after clear(), or with a different one, there is nothing to
    // share an id with, so the copy counts as a new request.
    if (!last_ || last_->first != copy) {
        sent(copy, stamp);
        return;
    }
    // The remembered request brings its answer along, so a copy resent after the answer came waits
    // for a twin at once.
    hold(Entry{copy, stamp, last_->second});
}

// Looks for the copy this reply answers, with size_ standing for "none found". Say a chunk with
// next 128 went out twice: the first reply asking for 128 takes the older copy as Answer and marks
// the other, the second reply takes that one as Twin, and a third finds nothing and is Unasked.
ReplyLedger::Taken ReplyLedger::claim(Kind kind, std::uint32_t asked, ArrivalStamp arrival) {
    std::size_t fresh = size_;   // of a request not answered yet, whose answer asks for `asked`
    std::size_t twin = size_;    // of a request answered already with `asked`
    std::size_t oldest = size_;  // of a request not answered yet
    for (std::size_t i = 0; i < size_ && fresh == size_; ++i) {
        const Entry& e = held_[i];
        if (e.copy.kind != kind || !went_out_before(e.stamp, arrival)) continue;
        if (oldest == size_ && !e.request.answered) oldest = i;
        if (e.expected() != asked) continue;
        if (!e.request.answered)
            fresh = i;
        else if (twin == size_)
            twin = i;
    }
    // The order matters: an exact match on an open request beats a twin, and a twin beats the
    // fallback, so a repeated old answer does not use up a newer request that is still open.
    const std::size_t taken = fresh < size_ ? fresh : twin < size_ ? twin : oldest;
    if (taken == size_) return {};
    // Copied out first, since closing the gap overwrites this slot.
    const Entry e = held_[taken];
    std::move(held_.begin() + static_cast<std::ptrdiff_t>(taken) + 1,
              held_.begin() + static_cast<std::ptrdiff_t>(size_), held_.begin() + static_cast<std::ptrdiff_t>(taken));
    --size_;
    if (e.request.answered) return {Verdict::Twin, e.copy};
    // The other copies of its request now wait for this answer's twin.
    for (std::size_t i = 0; i < size_; ++i)
        if (held_[i].request.id == e.request.id) held_[i].request.answered = asked;
    // The remembered request is a separate value from the held entries, so it needs the mark too,
    // or a later resend would look unanswered.
    if (last_ && last_->second.id == e.request.id) last_->second.answered = asked;
    return {Verdict::Answer, e.copy};
}

ReplyLedger::Verdict ReplyLedger::take(Kind kind, std::uint32_t asked, ArrivalStamp arrival) {
    return claim(kind, asked, arrival).verdict;
}

// Claiming uses up a copy, so call this once per reply; a second call for the same reply could
// take another copy or come back false.
bool ReplyLedger::acted_on(Kind kind, std::uint32_t asked, ArrivalStamp arrival, std::uint8_t slave) {
    const auto [verdict, copy] = claim(kind, asked, arrival);
    if (verdict == Verdict::Unasked)
        QV_DEBUG(kOtaTarget, "[{}] Ignoring a request for offset {}: it answers no request sent before it (a reply that came twice)",
                 slave, asked);
    else if (verdict == Verdict::Twin && copy.offset == kNoChunk)
        QV_DEBUG(kOtaTarget, "[{}] Ignoring a request for offset {}: it answers another copy of the firmware information, which was answered already",
                 slave, asked);
    else if (verdict == Verdict::Twin)
        QV_DEBUG(kOtaTarget, "[{}] Ignoring a request for offset {}: it answers another copy of the chunk at offset {}, which was answered already",
                 slave, asked, copy.offset);
    return verdict == Verdict::Answer;
}

ReplyWatch::ReplyWatch(SharedDfuSession session, serial::SerialWriter writer, DfuTiming timing,
                       std::uint8_t slave_id, rt::CancellationToken live, std::optional<std::uint64_t> own_link,
                       ArrivalClock arrivals)
    : session_(std::move(session)),
      writer_(std::move(writer)),
      timing_(timing),
      slave_id_(slave_id),
      live_(std::move(live)),
      own_link_(own_link),
      arrivals_(std::move(arrivals)) {}

void ReplyWatch::send(std::span<const std::uint8_t> frame, std::optional<ReplyLedger::Copy> asks) {
    last_.assign(frame.begin(), frame.end());
    last_asks_ = asks;
    // Recorded before the write is queued, so the copy is already in the ledger when its reply is
    // handled.
    if (asks) ledger_.sent(*asks, arrivals_());
    // The new count tells a deadline already running that the update has moved on, and clearing
    // resent_ gives this request its full number of attempts.
    ++sends_;
    resent_ = 0;
    serial::serial_write_spawn(writer_, frame);
}

void spawn_update_task(asio::awaitable<void> task, const char* name, asio::io_context& worker) {
    rt::spawn_logged(rt::make_strand(worker), std::move(task), kOtaTarget, name);
}

namespace {

// The task keeps its watch.
asio::awaitable<void> watch_replies(std::shared_ptr<ReplyWatch> watch) {
    // A frame-local copy: g++ 12 mishandles class-type coroutine parameters used after a wait.
    const auto self = std::move(watch);
    // The coroutine frame owns a reference, so the watch outlives the update's other holders until
    // run() returns.
    co_await self->run();
}

}  // namespace

void ReplyWatch::start(asio::io_context& worker) {
    // shared_from_this() requires the watch to be owned by a shared_ptr already, so this cannot be
    // called from the constructor.
    spawn_update_task(watch_replies(shared_from_this()), "DFU reply watch", worker);
}

asio::awaitable<void> ReplyWatch::run() {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        std::uint64_t seen;
        {
            // The lock is held just for this snapshot and released before the wait, so replies can
            // be handled meanwhile.
            auto session = session_->lock();
            if (!dfu_update_running(live_)) break;
            seen = sends_;
        }
        // The timer is not restarted by a send. With 5 s, a request sent 3 s into a wait is passed
        // over at that deadline and repeated at the next, 7 s after it went out.
        timer.expires_after(timing_.reply_timeout);
        auto woken = co_await (live_.cancelled() || timer.async_wait(asio::use_awaitable));
        if (woken.index() == 0) break;
        expire(seen);
    }
    const auto link = let_go();
    if (!link) co_return;
    timer.expires_after(kDfuEndReportLimit);
    co_await timer.async_wait(asio::use_awaitable);
    // Everything is checked again after the pause, because the connection may have closed and its
    // state been reported, or another connection may have taken its place.
    auto session = session_->lock();
    // Still held for this connection: the warning goes first, so that whoever hears of the end
    // can find why it came without the connection closed.
    if (session->open_link != *link || !session->held_final) co_return;
    QV_WARN(kOtaTarget, "[{}] The update's connection is still open {} s after the update ended: {} reported without it",
            slave_id_, kDfuEndReportLimit.count(), *session->held_final);
    dfu_report_held_final(*session, *link);
}

std::optional<std::uint64_t> ReplyWatch::let_go() {
    auto session = session_->lock();
    // Nothing more is sent: the connection may close.
    writer_.reset();
    last_.clear();
    // Nothing is left to wait for when the port was lent, when the session has moved on to another
    // connection, or when no final state is being held.
    if (!own_link_ || session->open_link != own_link_ || !session->held_final) return std::nullopt;
    return own_link_;
}

void ReplyWatch::expire(std::uint64_t seen) {
    auto session = session_->lock();
    if (!dfu_update_running(live_)) {
        QV_DEBUG(kOtaTarget, "[{}] Reply deadline after the update ended: nothing to do", slave_id_);
        return;
    }
    // Either a newer request went out during the wait, or none has been sent yet and there is
    // nothing to repeat.
    if (sends_ != seen || last_.empty()) return;
    // With 3 attempts, the first two silent deadlines resend, logged as 2/3 and 3/3, and the third
    // aborts.
    if (resent_ + 1 < timing_.attempts) {
        ++resent_;
        QV_WARN(kOtaTarget, "[{}] No reply within {} ms, sending the last request again ({}/{})", slave_id_,
                timing_.reply_timeout.count(), resent_ + 1, timing_.attempts);
        // The hand may answer both copies.
        if (last_asks_) ledger_.resent(*last_asks_, arrivals_());
        // Written directly rather than through send(), which would reset resent_ and so never
        // reach the limit.
        serial::serial_write_spawn(writer_, last_);
        return;
    }
    QV_ERROR(kOtaTarget, "[{}] No reply within {} ms after {} attempts, aborting the update", slave_id_,
             timing_.reply_timeout.count(), timing_.attempts);
    set_dfu_state(*session, DfuState::Aborted);
}

}  // namespace qv::halvex
