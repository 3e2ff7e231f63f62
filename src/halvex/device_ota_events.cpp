/*
 * Hands an update's events from push to the sink through a task on the executor. push records the
 * event under m_ and posts drain when no delivery task is active; drain takes one event at a time
 * and calls the sink with m_ released, so push never waits for a callback.
 */
#include "halvex/device_ota_events.hpp"

#include <exception>

#include <asio/post.hpp>

#include "halvex/device_ota.hpp"
#include "utils/logging.hpp"

namespace qv::halvex {

namespace {

// Deliveries per task before it yields its worker to other work.
constexpr int kBatch = 64;

}  // namespace

std::shared_ptr<DfuEventQueue> DfuEventQueue::create(asio::any_io_executor executor, Sink sink,
                                                     std::size_t capacity) {
    return std::make_shared<DfuEventQueue>(std::move(executor), std::move(sink), capacity);
}

// A capacity of 0 becomes 1, so a queue that counts as full has a tail to look at.
DfuEventQueue::DfuEventQueue(asio::any_io_executor executor, Sink sink, std::size_t capacity)
    : executor_(std::move(executor)), sink_(std::move(sink)), capacity_(capacity == 0 ? 1 : capacity) {}

void DfuEventQueue::push(const DfuEvent& event) {
    bool start = false;
    {
        std::lock_guard lock(m_);
        if (sealed_) return;
        sealed_ = event.terminal();
        // With capacity 2 and a state and 0.5 pending, a report of 0.6 overwrites the 0.5. A state
        // change is appended even past capacity, so none is lost.
        if (event.kind == DfuEvent::Kind::Progress && queue_.size() >= capacity_ &&
            queue_.back().kind == DfuEvent::Kind::Progress) {
            queue_.back().progress = event.progress;
        } else {
            queue_.push_back(event);
        }
        start = !std::exchange(draining_, true);
    }
    if (start) schedule();
}

std::size_t DfuEventQueue::pending() const {
    std::lock_guard lock(m_);
    return queue_.size();
}

void DfuEventQueue::schedule() {
    // The task owns a reference, which keeps the queue alive until delivery ends.
    asio::post(executor_, [self = shared_from_this()] { self->drain(); });
}

void DfuEventQueue::drain() {
    for (int n = 0; n < kBatch; ++n) {
        DfuEvent event;
        {
            std::lock_guard lock(m_);
            if (queue_.empty()) {
                // Cleared under the lock that saw the queue empty: a later push finds false and
                // posts a new task, so no event is stranded.
                draining_ = false;
                return;
            }
            event = queue_.front();
            queue_.pop_front();
        }
        try {
            sink_(event);
        } catch (const std::exception& e) {
            QV_ERROR(kOtaTarget, "DFU callback delivery failed: {}", e.what());
        } catch (...) {
            QV_ERROR(kOtaTarget, "DFU callback delivery failed");
        }
        // Nothing follows the end of an update: what the sink holds (the program's callables)
        // goes now, not when the session gets its next update.
        if (event.terminal()) {
            sink_ = nullptr;
            std::lock_guard lock(m_);
            draining_ = false;
            return;
        }
    }
    schedule();
}

}  // namespace qv::halvex
