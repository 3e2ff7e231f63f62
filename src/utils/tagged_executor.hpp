// An executor that marks every handler it runs with a tag, so that code called synchronously
// from inside a coroutine can tell which top-level operation it belongs to. It forwards
// everything else to the executor it wraps and adds no hop of its own: a coroutine on a
// worker's io_context resumes in the completing handler, without a strand's queue between.
// An operation hosted on an event loop runs its handlers on the loop's thread instead, so that
// a request made and answered there never wakes the worker.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

#include <asio/execution.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>

namespace qv::rt {

class LoopHost;

// What an executor's tag points at: one top-level operation, and where its handlers run. An
// operation hosted on an event loop runs only on that loop's thread, inside a LoopWindow, until
// a handler of it is run from anywhere else: from then on it belongs to its worker for good.
struct TaskTag {
    enum : int { kWorker = 0, kLoop = 1, kLoopBusy = 2 };
    // kLoopBusy: the loop's thread is touching the operation from outside its handlers (sending
    // it a cancellation); a worker that wants to take it over waits for that to end.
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
inline thread_local TaskTag* t_current_tag = nullptr;
inline thread_local const void* t_start_here = nullptr;
inline thread_local LoopHost* t_window = nullptr;
}  // namespace detail

// The tag of the handler running on this thread, or null.
inline const void* current_tag() noexcept { return detail::t_current_tag; }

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

// While alive, the first handler given to an executor with `tag` runs at once on the calling
// thread instead of going to the executor's thread: a coroutine spawned meanwhile runs here up
// to its first wait, and resumes on the executor's thread from there.
class StartHere {
public:
    explicit StartHere(const void* tag) noexcept : prev_(std::exchange(detail::t_start_here, tag)) {}
    ~StartHere() { detail::t_start_here = prev_; }
    StartHere(const StartHere&) = delete;
    StartHere& operator=(const StartHere&) = delete;

private:
    const void* prev_;
};

template <typename Inner>
class TaggedExecutor {
public:
    TaggedExecutor(Inner inner, TaskTag* tag) noexcept : inner_(std::move(inner)), tag_(tag) {}

    const Inner& inner() const noexcept { return inner_; }
    TaskTag* tag() const noexcept { return tag_; }

    template <typename Property>
    auto query(const Property& p) const noexcept(asio::is_nothrow_query<const Inner&, Property>::value)
        -> std::enable_if_t<asio::can_query<const Inner&, Property>::value,
                            typename asio::query_result<const Inner&, Property>::type> {
        return asio::query(inner_, p);
    }

    template <typename Property>
    auto require(const Property& p) const
        -> std::enable_if_t<asio::can_require<const Inner&, Property>::value,
                            TaggedExecutor<std::decay_t<typename asio::require_result<const Inner&, Property>::type>>> {
        return {asio::require(inner_, p), tag_};
    }

    template <typename Property>
    auto prefer(const Property& p) const
        -> std::enable_if_t<asio::can_prefer<const Inner&, Property>::value,
                            TaggedExecutor<std::decay_t<typename asio::prefer_result<const Inner&, Property>::type>>> {
        return {asio::prefer(inner_, p), tag_};
    }

    template <typename Function>
    void execute(Function&& f) const {
        if (tag_ && tag_->loop) {
            if (tag_->on_loop(detail::t_window)) {
                Scoped<std::decay_t<Function>>{std::forward<Function>(f), tag_}();
                return;
            }
            tag_->leave_loop();
        }
        if (tag_ && detail::t_start_here == tag_) {
            detail::t_start_here = nullptr;
            Scoped<std::decay_t<Function>>{std::forward<Function>(f), tag_}();
            return;
        }
        asio::execution::execute(inner_, Scoped<std::decay_t<Function>>{std::forward<Function>(f), tag_});
    }

    friend bool operator==(const TaggedExecutor& a, const TaggedExecutor& b) noexcept {
        return a.tag_ == b.tag_ && a.inner_ == b.inner_;
    }
    friend bool operator!=(const TaggedExecutor& a, const TaggedExecutor& b) noexcept { return !(a == b); }

private:
    template <typename F>
    struct Scoped {
        F f;
        TaskTag* tag;
        void operator()() {
            struct Restore {
                TaskTag* prev;
                ~Restore() { detail::t_current_tag = prev; }
            } restore{std::exchange(detail::t_current_tag, tag)};
            f();
        }
    };

    Inner inner_;
    TaskTag* tag_;
};

}  // namespace qv::rt
