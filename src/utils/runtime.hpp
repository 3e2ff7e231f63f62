// The process-wide async runtime and the primitives every device operation is built from:
// a FIFO async mutex, timeouts by composition with a timer, and an offload helper for
// blocking calls.
//
// Cancellation: operations run as asio coroutines. Spawn each top-level operation on its own
// strand (`make_strand()`) and emit cancellation on that strand; asio forwards the signal to
// whatever the coroutine awaits, and the coroutine's next co_await throws
// asio::system_error(operation_aborted), which unwinds it and releases every guard it holds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "utils/error.hpp"

namespace qv::rt {

// ASYNC_RUNTIME: one worker thread per hardware thread, each running an io_context of its
// own. Work that belongs to one connection stays on one worker, so that its port, its timers
// and its coroutines never cross threads, and posting to a worker wakes only that thread.
// Created on first use; never stopped or destroyed, so its detached workers can never abort
// the process at exit.
//
// The io_context to put new work on: the calling worker's own when called on a worker (work
// spawned by an operation stays beside it), else the next worker in turn.
asio::io_context& async_runtime();
// A worker other than `busy` (the next in turn), for work that must go on while `busy` is held
// up; `busy` itself when it is the only one.
asio::io_context& worker_other_than(const asio::io_context& busy);
// Number of workers (created on first use of the runtime).
std::size_t runtime_workers();
// True on a worker thread of ASYNC_RUNTIME. Synchronous waits refuse to block there.
bool on_runtime_thread();

using Strand = asio::strand<asio::io_context::executor_type>;
// A new strand: one per top-level operation, so that an operation can be told from the others
// on its worker (see ActiveOperation) and the cancellation signals aimed at it run beside it.
Strand make_strand();
Strand make_strand(asio::io_context& worker);

// Logs, at Error under `target`, the exception that ended a detached task: "{what} failed:
// {message}", or "{what} failed" for one that is no std::exception.
void log_task_failure(std::exception_ptr e, const char* target, const char* what);

// Runs `task` detached on `ex`; an exception that ends it is logged (see log_task_failure).
// `target` and `what` must outlive the task (string literals).
template <typename Executor>
void spawn_logged(const Executor& ex, asio::awaitable<void> task, const char* target, const char* what) {
    asio::co_spawn(ex, std::move(task), [target, what](std::exception_ptr e) {
        if (e) log_task_failure(e, target, what);
    });
}

// The small pool that blocking calls (adapter I/O, drains) run on.
asio::thread_pool& blocking_pool();

// FIFO async mutex with one permit. Ownership passes directly from a releasing guard to the
// first waiter, so the order of acquisition is the order of arrival.
class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept : mu_(std::exchange(other.mu_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                mu_ = std::exchange(other.mu_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

        explicit operator bool() const { return mu_ != nullptr; }
        // Releases early; the next waiter, if any, becomes the holder.
        void release() {
            if (mu_) std::exchange(mu_, nullptr)->unlock();
        }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* mu) : mu_(mu) {}
        AsyncMutex* mu_ = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;
    ~AsyncMutex();

    // Waits in FIFO order. A waiter whose coroutine is cancelled leaves the queue and gets
    // operation_aborted; it never ends up holding the lock.
    asio::awaitable<Guard> lock();
    // For synchronous callers on threads that are not runtime workers.
    Guard lock_blocking();
    std::optional<Guard> try_lock();

    // Number of queued waiters (for diagnostics and tests).
    std::size_t waiters() const;

private:
    struct Waiter {
        virtual ~Waiter() = default;
        // Called without mu_ held, after the waiter left the queue.
        virtual void finish(bool granted) = 0;
        Waiter* prev = nullptr;
        Waiter* next = nullptr;
        std::uint64_t id = 0;
        // Async waiters can be cancelled until their grant is delivered.
        bool cancellable = false;
    };
    template <typename Handler>
    struct AsyncWaiter;
    struct BlockingWaiter;
    struct CancelHandler;

    template <typename Handler>
    void start_wait(Handler handler);
    // Queues `w` unless the lock is free, in which case it is taken and false is returned.
    bool enqueue_or_take(Waiter* w);
    void unlock();
    void unlink(Waiter* w);
    void cancel_waiter(std::uint64_t id);
    // Ends the in-flight grant of waiter `id`; true when it was cancelled meanwhile.
    bool take_grant(std::uint64_t id);
    void note_grant(Waiter* w);  // m_ held

    mutable std::mutex m_;
    bool locked_ = false;
    Waiter* head_ = nullptr;
    Waiter* tail_ = nullptr;
    std::uint64_t next_id_ = 0;
    // Async waiters granted the lock whose coroutine has not resumed yet, with whether a
    // cancellation arrived in between (the grant is then withdrawn).
    std::vector<std::pair<std::uint64_t, bool>> grants_;
};

struct AsyncMutex::CancelHandler {
    AsyncMutex* mu;
    std::uint64_t id;
    void operator()(asio::cancellation_type_t type) const {
        if (type != asio::cancellation_type::none) mu->cancel_waiter(id);
    }
};

template <typename Handler>
struct AsyncMutex::AsyncWaiter final : Waiter {
    AsyncWaiter(Handler h, AsyncMutex* m) : handler(std::move(h)), mu(m) { cancellable = true; }
    ~AsyncWaiter() override {
        if (grant_pending) mu->take_grant(id);
    }

    void finish(bool granted) override {
        // The guard travels with the completion: if the completion is destroyed unrun, the
        // guard's destructor passes the lock on instead of leaking it.
        Guard guard = granted ? Guard(mu) : Guard();
        grant_pending = granted;
        auto ex = asio::get_associated_executor(handler);
        asio::post(ex, [self = std::unique_ptr<AsyncWaiter>(this), guard = std::move(guard)]() mutable {
            if (self->grant_pending) {
                self->grant_pending = false;
                // Cancelled while the grant was on its way: still a waiter, so it gives the
                // lock on and never holds it.
                if (self->mu->take_grant(self->id)) guard.release();
            }
            if (self->slot.is_connected()) self->slot.clear();
            Handler h = std::move(self->handler);
            self.reset();
            const bool holds = static_cast<bool>(guard);
            std::move(h)(holds ? std::error_code() : std::error_code(asio::error::operation_aborted),
                         std::move(guard));
        });
    }

    Handler handler;
    AsyncMutex* mu;
    asio::cancellation_slot slot;
    bool grant_pending = false;
};

template <typename Handler>
void AsyncMutex::start_wait(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto* w = new AsyncWaiter<Handler>(std::move(handler), this);
    {
        std::lock_guard lk(m_);
        w->id = ++next_id_;
    }
    // The cancel handler only names the waiter by id, so a late signal can never touch a
    // waiter that has already been completed.
    if (slot.is_connected()) {
        w->slot = slot;
        slot.template emplace<CancelHandler>(CancelHandler{this, w->id});
    }
    if (!enqueue_or_take(w)) w->finish(true);
}

// A value behind its own AsyncMutex, shared by reference counting.
template <typename T>
class Guarded : public std::enable_shared_from_this<Guarded<T>> {
public:
    // Access to the value while the lock is held. Keeps the Guarded alive.
    class Locked {
    public:
        Locked() = default;
        T* operator->() const { return &owner_->value_; }
        T& operator*() const { return owner_->value_; }
        explicit operator bool() const { return static_cast<bool>(guard_); }
        void release() {
            guard_.release();
            owner_.reset();
        }

    private:
        friend class Guarded;
        Locked(std::shared_ptr<Guarded> owner, AsyncMutex::Guard guard)
            : owner_(std::move(owner)), guard_(std::move(guard)) {}
        // Declared first so that it is destroyed after the guard has unlocked.
        std::shared_ptr<Guarded> owner_;
        AsyncMutex::Guard guard_;
    };

    template <typename... Args>
    explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

    asio::awaitable<Locked> lock() {
        auto self = this->shared_from_this();
        auto guard = co_await mutex_.lock();
        co_return Locked(std::move(self), std::move(guard));
    }
    Locked lock_blocking() { return Locked(this->shared_from_this(), mutex_.lock_blocking()); }
    std::optional<Locked> try_lock() {
        auto g = mutex_.try_lock();
        if (!g) return std::nullopt;
        return Locked(this->shared_from_this(), std::move(*g));
    }
    AsyncMutex& mutex() { return mutex_; }
    // The value without the lock: only for what never changes after construction.
    const T& unlocked() const { return value_; }

private:
    AsyncMutex mutex_;
    T value_;
};

template <typename T, typename... Args>
std::shared_ptr<Guarded<T>> make_guarded(Args&&... args) {
    return std::make_shared<Guarded<T>>(std::in_place, std::forward<Args>(args)...);
}

namespace detail {

template <typename T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
};

// Never throws: the `||` operator waits for a successful branch, so an inner failure must
// arrive as a value or it would be mistaken for a timeout once the timer fires.
template <typename T>
asio::awaitable<Outcome<T>> capture(asio::awaitable<T> op) {
    Outcome<T> out;
    try {
        out.value.emplace(co_await std::move(op));
    } catch (...) {
        out.error = std::current_exception();
    }
    co_return out;
}

inline asio::awaitable<Outcome<std::monostate>> capture(asio::awaitable<void> op) {
    Outcome<std::monostate> out;
    try {
        co_await std::move(op);
        out.value.emplace();
    } catch (...) {
        out.error = std::current_exception();
    }
    co_return out;
}

}  // namespace detail

// Runs `op` against a timer. Gives nullopt when the time runs out first; the operation is
// then cancelled and awaited until it has unwound. Cancellation of the caller reaches `op`.
template <typename T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op,
                                               std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto r = co_await (detail::capture(std::move(op)) || timer.async_wait(asio::use_awaitable));
    if (r.index() == 1) co_return std::nullopt;
    auto& out = std::get<0>(r);
    if (out.error) std::rethrow_exception(out.error);
    co_return std::move(out.value);
}

// The void form: true when `op` finished in time.
inline asio::awaitable<bool> with_timeout(asio::awaitable<void> op,
                                          std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto r = co_await (detail::capture(std::move(op)) || timer.async_wait(asio::use_awaitable));
    if (r.index() == 1) co_return false;
    if (std::get<0>(r).error) std::rethrow_exception(std::get<0>(r).error);
    co_return true;
}

// Runs a blocking callable on blocking_pool() and resumes the caller on its own executor with
// the result (or the callable's exception). Not cancellable: the call runs to its end.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> offload(F f) {
    using R = std::invoke_result_t<F&>;
    using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    // The pool calls `f` where it lies, in this frame, which lives until the call has
    // returned. (g++ 12 miscompiles an init-capture that moves a coroutine parameter: it
    // reads from the wrong address, and a callable with non-trivial members is then
    // destroyed twice.)
    F* fp = &f;
    auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                void(std::exception_ptr, std::optional<Value>)>(
        [fp](auto handler) {
            auto ex = asio::prefer(asio::get_associated_executor(handler),
                                   asio::execution::outstanding_work.tracked);
            asio::post(blocking_pool(), [fp, handler = std::move(handler), ex = std::move(ex)]() mutable {
                std::exception_ptr error;
                std::optional<Value> value;
                try {
                    if constexpr (std::is_void_v<R>) {
                        (*fp)();
                        value.emplace();
                    } else {
                        value.emplace((*fp)());
                    }
                } catch (...) {
                    error = std::current_exception();
                }
                asio::post(ex, [handler = std::move(handler), error,
                                value = std::move(value)]() mutable {
                    std::move(handler)(error, std::move(value));
                });
            });
        },
        asio::use_awaitable);
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

namespace detail {

template <typename T>
asio::awaitable<void> run_into(asio::awaitable<T> op, std::promise<T>& promise) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(op);
            promise.set_value();
        } else {
            promise.set_value(co_await std::move(op));
        }
    } catch (...) {
        promise.set_exception(std::current_exception());
    }
}

}  // namespace detail

// Runs `op` on a new strand of ASYNC_RUNTIME and blocks the calling thread until it ends,
// rethrowing its exception. Refused (a panic) on a runtime worker, which it would deadlock.
template <typename T>
T block_on(asio::awaitable<T> op) {
    if (on_runtime_thread()) panic("block_on must not be called on an async runtime worker");
    std::promise<T> promise;
    auto fut = promise.get_future();
    // Every outcome, exceptions included, ends up in the promise.
    asio::co_spawn(make_strand(), detail::run_into(std::move(op), promise), asio::detached);
    return fut.get();
}

}  // namespace qv::rt
