/*
 * Keeps the last eight times of each sort in two rings, from which cutoff() is worked out afresh
 * on every call; nothing here locks, so callers must serialise access.
 */
#include "callback/reply_pace.hpp"

#include <algorithm>
#include <cmath>

namespace qv::callback {

void ReplyPace::Times::add(Duration d) {
    times_[next_] = d;
    next_ = (next_ + 1) % kKept;
    count_ = std::min(count_ + 1, kKept);
}

ReplyPace::Duration ReplyPace::Times::median() const {
    // Sorts a copy, as reordering the ring would make add() overwrite the wrong time. Needs at
    // least one time: with none, count_ - 1 wraps.
    std::array<Duration, kKept> sorted = times_;
    const auto end = sorted.begin() + static_cast<std::ptrdiff_t>(count_);
    const auto mid = sorted.begin() + static_cast<std::ptrdiff_t>((count_ - 1) / 2);
    std::nth_element(sorted.begin(), mid, end);
    return *mid;
}

ReplyPace::Duration ReplyPace::Times::least() const {
    return *std::min_element(times_.begin(), times_.begin() + static_cast<std::ptrdiff_t>(count_));
}

void ReplyPace::held(Duration took) {
    // With a waited median of 10 ms, 5 ms is kept and 6 ms dropped.
    if (waited_.empty() || kClearlyLonger * took > waited_.median()) return;
    held_.add(took);
}

ReplyPace::Duration ReplyPace::cutoff() const {
    if (waited_.empty()) return kAtOnce;
    const Duration waited = waited_.median();
    Duration cut = waited / 2;
    if (!held_.empty()) {
        const Duration held = held_.least();
        // Checked again because the waited median may have dropped since held() accepted its
        // times.
        if (waited < kClearlyLonger * held) return Duration::max();
        // Halfway between the two on a ratio scale: as far from either in proportion.
        cut = Duration(static_cast<Duration::rep>(
            std::sqrt(static_cast<double>(held.count()) * static_cast<double>(waited.count()))));
    }
    return std::max(kAtOnce, cut);
}

}  // namespace qv::callback
