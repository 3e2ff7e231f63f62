// Event loops that operations can be hosted on, and what tells a handler where it runs. Kept
// apart from the executor so that links (the RTU client) can wait on a loop without it.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

namespace qv::rt {

class LoopHost;

// What an executor's tag points at: one top-level operation, and where its handlers run. An
// operation hosted on an event loop runs only on that loop's thread, inside a LoopWindow, until
// a handler of it is run from anywhere else: from then on it belongs to its worker for good.
struct TaskTag {
    enum : int { kWorker = 0, kLoop = 1, kLoopBusy = 2 };
    // kLoopBusy: the loop's thread is touching the operation from outside its handlers (sending
    // it a cancellation); a worker that wants to take it over waits for that to end. Whoever
    // hands an operation a completion therefore holds no lock that the loop's thread could wait
    // for meanwhile (locks are released before completions are handed on, as asio does).
    std::atomic<int> host{kWorker};
    LoopHost* loop = nullptr;

    bool on_loop(const LoopHost* l) const noexcept {
        return loop && loop == l && host.load(std::memory_order_acquire) != kWorker;
    }
    void leave_loop() noexcept {
        int expected = kLoop;
        while (!host.compare_exchange_weak(expected, kWorker, std::memory_order_acq_rel)) {
            if (expected == kWorker) return;
            expected = kLoop;
            std::this_thread::yield();
        }
    }
};

// Something an event loop watches for its thread: `on_ready` runs there, inside a LoopWindow
// of the loop, whenever the watched descriptor is readable.
class LoopWatch {
public:
    virtual ~LoopWatch() = default;
    virtual void on_ready() = 0;
    // True once the watch is of no more use: the loop stops watching at its next chance.
    virtual bool dropped() const = 0;
    // The loop is gone: no more on_ready calls will come.
    virtual void loop_gone() = 0;
};

// An event loop that operations can be hosted on (the asyncio loops of the Python layer).
class LoopHost {
public:
    virtual ~LoopHost() = default;
    // Loop thread, inside a window of this loop: watches `fd` for `watch` until the watch is
    // dropped or the loop goes. False when the loop cannot watch descriptors.
    virtual bool watch(int fd, std::shared_ptr<LoopWatch> watch) = 0;
};

namespace detail {
// The operation whose handler runs on this thread, and the loop whose thread this is while our
// code runs on it.
inline thread_local TaskTag* t_current_tag = nullptr;
inline thread_local LoopHost* t_window = nullptr;
}  // namespace detail

// While alive, this thread is `loop`'s thread running our code with the interpreter lock held:
// handlers of operations hosted on that loop run here at once.
class LoopWindow {
public:
    explicit LoopWindow(LoopHost* loop) noexcept : prev_(std::exchange(detail::t_window, loop)) {}
    ~LoopWindow() { detail::t_window = prev_; }
    LoopWindow(const LoopWindow&) = delete;
    LoopWindow& operator=(const LoopWindow&) = delete;

private:
    LoopHost* prev_;
};

// The loop that the running handler's operation is hosted on when it runs on that loop's
// thread now; null elsewhere.
inline LoopHost* current_loop_host() noexcept {
    auto* tag = detail::t_current_tag;
    return tag && tag->on_loop(detail::t_window) ? detail::t_window : nullptr;
}

}  // namespace qv::rt
