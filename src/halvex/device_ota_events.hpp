// Delivery of one update's state changes and progress reports to the program's callables.
//
// The update produces its events inside sections that must not wait (the session mutex is
// held), so the queue only records them and has them delivered by a short task on an
// executor: one event at a time, in the order produced, state and progress alike. Progress
// therefore never goes backwards, and once Completed or Aborted has been queued the queue
// takes nothing more; once that last event has been delivered the sink is dropped, and with
// it whatever it holds. Memory stays bounded: past `capacity` pending events, a progress
// report replaces a progress report still waiting at the tail (the newer value wins).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <asio/any_io_executor.hpp>

#include "proto/halvex/enums.hpp"

namespace qv::halvex {

struct DfuEvent {
    enum class Kind : std::uint8_t { State, Progress };
    Kind kind = Kind::State;
    DfuState state = DfuState::Idle;  // State
    float progress = 0.0f;            // Progress

    static DfuEvent state_change(DfuState s) { return {Kind::State, s, 0.0f}; }
    static DfuEvent progress_report(float p) { return {Kind::Progress, DfuState::Idle, p}; }
    bool terminal() const {
        return kind == Kind::State && (state == DfuState::Completed || state == DfuState::Aborted);
    }
};

class DfuEventQueue : public std::enable_shared_from_this<DfuEventQueue> {
public:
    using Sink = std::function<void(const DfuEvent&)>;
    static constexpr std::size_t kDefaultCapacity = 4096;

    // `sink` runs on `executor`, never twice at once; an exception it throws is logged.
    static std::shared_ptr<DfuEventQueue> create(asio::any_io_executor executor, Sink sink,
                                                 std::size_t capacity = kDefaultCapacity);

    // Never waits. Events after Completed or Aborted are dropped.
    void push(const DfuEvent& event);

    // Events queued and not yet handed to the sink.
    std::size_t pending() const;

    DfuEventQueue(asio::any_io_executor executor, Sink sink, std::size_t capacity);

private:
    void schedule();
    void drain();

    asio::any_io_executor executor_;
    Sink sink_;
    const std::size_t capacity_;
    mutable std::mutex m_;
    std::deque<DfuEvent> queue_;
    bool draining_ = false;  // a delivery task is scheduled or running
    bool sealed_ = false;    // a terminal state has been queued
};

}  // namespace qv::halvex
