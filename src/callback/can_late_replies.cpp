#include "callback/can_late_replies.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "callback/callback_rs.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"

namespace qv::callback {

namespace {

constexpr const char* kTarget = "qv_halvex_sdk::callback::callback_rs";
// Bytes of a discarded frame shown in its log line; a callback may hand back a whole train.
constexpr std::size_t kShownBytes = 64;

std::string shown(const std::vector<std::uint8_t>& data) { return shown_bytes(data, kShownBytes, hex_list); }

// At most one look that finds nothing at a cost per this many replies of a kind.
constexpr int look_every(bool paused) {
    return paused ? CanLateReplies::kLookEveryAfterPause : CanLateReplies::kLookEvery;
}

}  // namespace

CanLateReplies::Entry* CanLateReplies::entry_for(const ReplyRead& read, bool evict_owed) {
    for (Entry& e : entries_) {
        // One late reply of a kind is as good as two: the next request of that kind waits for it.
        if (e.used && !e.settling && e.read.match == read.match) return &e;
    }
    auto free = std::find_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.used; });
    if (free == entries_.end()) {
        // A look goes before a reply known to be owed.
        auto oldest = [&](bool probes) {
            auto found = entries_.end();
            for (auto it = entries_.begin(); it != entries_.end(); ++it)
                if (!it->settling && it->probe == probes && (found == entries_.end() || it->age < found->age))
                    found = it;
            return found;
        };
        free = oldest(true);
        if (free == entries_.end() && evict_owed) free = oldest(false);
        if (free == entries_.end()) return nullptr;  // all being settled, or owed: they end soon
        if (!free->probe)
            QV_DEBUG(kTarget, "late reply to CAN ID: 0x{:X} of slave {} forgotten: too many requests given up on",
                     free->read.can_id, free->read.slave);
        release(*free);
    }
    free->used = true;
    free->read_from = {};
    free->probe = true;
    free->paused = false;
    count_.fetch_add(1, std::memory_order_release);
    return &*free;
}

CanLateReplies::Kind& CanLateReplies::kind_for(const ReplyMatch& match) {
    Kind* slot = nullptr;
    Kind* unused = &kinds_.front();  // free, else the one used least recently
    for (Kind& k : kinds_) {
        if (k.used && k.match == match) {
            slot = &k;
            break;
        }
        if (unused->used && (!k.used || k.used_at < unused->used_at)) unused = &k;
    }
    if (!slot) {
        slot = unused;
        *slot = Kind{};
        slot->match = match;
        slot->used = true;
    }
    slot->used_at = next_age_++;
    return *slot;
}

void CanLateReplies::note(const ReplyRead& read, Clock::time_point read_from) {
    std::lock_guard lock(mu_);
    Entry* slot = entry_for(read, true);
    if (!slot) return;
    slot->read = read;
    slot->read_from = std::max(slot->read_from, read_from);
    slot->probe = false;
    slot->age = next_age_++;
}

bool CanLateReplies::judge(const ReplyRead& read, Clock::duration took, bool paused) {
    std::lock_guard lock(mu_);
    Kind& k = kind_for(read.match);
    const int every = look_every(paused);
    k.since = std::min(k.since + 1, kLookEvery);  // never more than a gap needs
    // After a pause every reply waits: how quickly it was handed over tells nothing.
    if (!paused && !k.pace.in_doubt(took)) {
        k.pace.waited(took);
        // A long run in no doubt: the looks that found nothing are long past.
        if (++k.clear >= every) {
            k.gap /= 2;
            k.clear = 0;
        }
        return false;
    }
    k.clear = 0;
    if (k.since <= k.gap) return true;  // in doubt, but looked at often enough
    Entry* slot = entry_for(read, false);
    if (!slot || !slot->probe) return true;  // every entry is owed, or a late reply of that kind is awaited already
    slot->read = read;
    slot->paused = paused;
    slot->doubted = took;
    slot->age = next_age_++;
    return true;
}

void CanLateReplies::release(Entry& e) {
    e.used = false;
    e.settling = false;
    count_.fetch_sub(1, std::memory_order_release);
}

void CanLateReplies::clear() {
    std::lock_guard lock(mu_);
    for (Entry& e : entries_)
        if (e.used && !e.settling) release(e);
    kinds_ = {};
}

void CanLateReplies::looked(const Entry& e, const Drain& d) {
    Kind& k = kind_for(e.read.match);
    switch (d.how) {
        case Drained::Matched:
            k.gap = 0;
            if (!e.paused && d.took) k.pace.held(*d.took);
            break;
        case Drained::Silent:
            k.gap = std::min(2 * k.gap + 1, look_every(e.paused) - 1);
            k.since = 0;
            [[fallthrough]];
        case Drained::FreeSilent:
            // Nothing waited: the reply in doubt was the one waited for.
            if (!e.paused) k.pace.waited(e.doubted);
            break;
        case Drained::Failed:
        case Drained::Crowded:
            break;
    }
}

void CanLateReplies::settle(const ReplyMatch& match, const Reader& read) {
    if (!pending()) return;
    std::unique_lock lock(mu_);
    const auto give_up = std::chrono::steady_clock::now() + kWaitForOthers;
    for (;;) {
        Entry* mine = nullptr;
        bool others = false;
        for (Entry& e : entries_) {
            if (!e.used || !e.read.match.overlaps(match)) continue;
            if (!e.settling) {
                mine = &e;
                break;
            }
            others = true;
        }
        if (mine) {
            mine->settling = true;
            const Entry e = *mine;
            lock.unlock();
            const Drain how = drain(e, read);
            lock.lock();
            if (e.probe) looked(e, how);
            release(*mine);
            settled_.notify_all();
            continue;
        }
        if (!others) return;
        // Another thread reads a late reply that this request could take for its own.
        if (settled_.wait_until(lock, give_up) == std::cv_status::timeout) {
            QV_DEBUG(kTarget, "stopped waiting for another request's late reply after {}s", kWaitForOthers.count());
            return;
        }
    }
}

CanLateReplies::Drain CanLateReplies::drain(const Entry& e, const Reader& read) {
    const ReplyRead& r = e.read;
    if (e.probe)
        QV_DEBUG(kTarget, "reading what waits for CAN ID: 0x{:X} of slave {} before the next request: the last reply "
                 "may have been on the line before its request", r.can_id, r.slave);
    else
        QV_DEBUG(kTarget, "waiting for the late reply to CAN ID: 0x{:X} of slave {} before the next request", r.can_id,
                 r.slave);
    for (int n = 0; n < kMaxReads;) {
        const auto started = Clock::now();
        auto got = read(r.slave, r.can_id, r.frame_count);
        if (!got) {
            QV_DEBUG(kTarget, "late reply to CAN ID: 0x{:X} not read: {}", r.can_id, got.error().message());
            return {Drained::Failed, {}};
        }
        if (got->id == 0 && got->data.empty()) {
            const auto took = Clock::now() - started;
            // Silence counts only from a read that began once the request would have read itself.
            if (started >= e.read_from) {
                if (e.probe)
                    QV_DEBUG(kTarget, "nothing waited for CAN ID: 0x{:X}", r.can_id);
                else
                    QV_DEBUG(kTarget, "no late reply to CAN ID: 0x{:X}: the line stayed silent", r.can_id);
                return {took < free_silence_ ? Drained::FreeSilent : Drained::Silent, {}};
            }
            if (took < kSilentReadPace) std::this_thread::sleep_until(std::min(e.read_from, started + kSilentReadPace));
            continue;
        }
        if (r.match.matches(got->id)) {
            QV_DEBUG(kTarget, "{} discarded: slave_id=0x{:X}, can_id=0x{:X}, data={}",
                     e.probe ? "frame that waited on the line" : "late reply", r.slave, got->id, shown(got->data));
            return {Drained::Matched, got->handover};
        }
        QV_DEBUG(kTarget, "frame discarded while waiting for a late reply: can_id=0x{:X}, data={}", got->id,
                 shown(got->data));
        ++n;
    }
    QV_DEBUG(kTarget, "no late reply to CAN ID: 0x{:X} among {} other frames", r.can_id, kMaxReads);
    return {Drained::Crowded, {}};
}

}  // namespace qv::callback
