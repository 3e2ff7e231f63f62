#include <cxxabi.h>
#include "utils/runtime.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include <asio/executor_work_guard.hpp>

#include "utils/logging.hpp"
#include "utils/worker_loop.hpp"

namespace qv::rt {

namespace {

constexpr const char* kTarget = "qv_halvex_sdk::utils::runtime";
constexpr std::size_t kBlockingThreads = 4;

// The worker's own io_context, on worker threads.
thread_local asio::io_context* t_worker = nullptr;

void run_worker(asio::io_context* ctx) {
    t_worker = ctx;
    run_worker_loop(*ctx, kTarget, "async runtime");
}

struct Worker {
    // One thread runs it: asio then keeps handlers posted from that thread off the shared
    // queue's lock.
    asio::io_context ctx{1};
    // Keeps run() going while no work is queued.
    asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
    // Makes the reactor (and its descriptors) now rather than at the worker's first timer or
    // port, so that the process's open files do not change under a running operation.
    Worker() { asio::steady_timer warm(ctx); }
};

struct Runtime {
    std::vector<Worker*> workers;
    std::atomic<std::size_t> next{0};
};

Runtime& runtime() {
    // Heap-allocated and never destroyed: workers may still be inside run() at process exit.
    static Runtime* rt = [] {
        const unsigned n = std::max(1u, std::thread::hardware_concurrency());
        auto* r = new Runtime;
        try {
            for (unsigned i = 0; i < n; ++i) {
                auto* w = new Worker;
                r->workers.push_back(w);
                std::thread(run_worker, &w->ctx).detach();
            }
        } catch (const std::system_error& e) {
            // Workers already started keep serving theirs, which therefore stay allocated.
            panic("Failed building the async runtime: {}", e.what());
        }
        return r;
    }();
    return *rt;
}

}  // namespace

asio::io_context& async_runtime() {
    if (t_worker) return *t_worker;
    Runtime& r = runtime();
    return r.workers[r.next.fetch_add(1, std::memory_order_relaxed) % r.workers.size()]->ctx;
}

asio::io_context& worker_other_than(const asio::io_context& busy) {
    Runtime& r = runtime();
    for (;;) {
        asio::io_context& w = r.workers[r.next.fetch_add(1, std::memory_order_relaxed) % r.workers.size()]->ctx;
        if (&w != &busy || r.workers.size() == 1) return w;
    }
}

std::size_t runtime_workers() { return runtime().workers.size(); }

bool on_runtime_thread() { return t_worker != nullptr; }

Strand make_strand() { return asio::make_strand(async_runtime()); }
Strand make_strand(asio::io_context& worker) { return asio::make_strand(worker); }

void log_task_failure(std::exception_ptr e, const char* target, const char* what) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        QV_ERROR(target, "{} failed: {}", what, ex.what());
    } catch (...) {
        QV_ERROR(target, "{} failed", what);
    }
}

asio::thread_pool& blocking_pool() {
    static asio::thread_pool* pool = new asio::thread_pool(kBlockingThreads);
    return *pool;
}

AsyncMutex::~AsyncMutex() {
    // Guards and waiters keep their owner alive (Guarded<T>); reaching here with either means
    // a caller broke that rule.
    if (locked_ || head_) QV_ERROR(kTarget, "AsyncMutex destroyed while locked or awaited");
}

std::size_t AsyncMutex::waiters() const {
    std::lock_guard lk(m_);
    std::size_t n = 0;
    for (auto* w = head_; w; w = w->next) ++n;
    return n;
}

void AsyncMutex::note_grant(Waiter* w) {
    if (w->cancellable) grants_.emplace_back(w->id, false);
}

bool AsyncMutex::take_grant(std::uint64_t id) {
    std::lock_guard lk(m_);
    for (auto it = grants_.begin(); it != grants_.end(); ++it) {
        if (it->first == id) {
            const bool cancelled = it->second;
            grants_.erase(it);
            return cancelled;
        }
    }
    return false;
}

bool AsyncMutex::enqueue_or_take(Waiter* w) {
    std::lock_guard lk(m_);
    if (!locked_) {
        locked_ = true;
        note_grant(w);
        return false;
    }
    w->prev = tail_;
    w->next = nullptr;
    if (tail_)
        tail_->next = w;
    else
        head_ = w;
    tail_ = w;
    return true;
}

void AsyncMutex::unlink(Waiter* w) {
    if (w->prev)
        w->prev->next = w->next;
    else
        head_ = w->next;
    if (w->next)
        w->next->prev = w->prev;
    else
        tail_ = w->prev;
    w->prev = w->next = nullptr;
}

void AsyncMutex::unlock() {
    Waiter* w = nullptr;
    {
        std::lock_guard lk(m_);
        if (!head_) {
            locked_ = false;
            return;
        }
        w = head_;
        unlink(w);
        note_grant(w);
    }
    // Ownership passes to `w`; locked_ stays set.
    w->finish(true);
}

void AsyncMutex::cancel_waiter(std::uint64_t id) {
    Waiter* found = nullptr;
    {
        std::lock_guard lk(m_);
        for (auto* w = head_; w; w = w->next) {
            if (w->id == id) {
                found = w;
                unlink(w);
                break;
            }
        }
        if (!found) {
            for (auto& g : grants_)
                if (g.first == id) g.second = true;
        }
    }
    if (found) found->finish(false);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lk(m_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    if (auto g = try_lock()) co_return std::move(*g);
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                            void(std::error_code, Guard)>(
        [this](auto handler) { start_wait(std::move(handler)); }, asio::use_awaitable);
}

struct AsyncMutex::BlockingWaiter final : Waiter {
    void finish(bool granted) override {
        // Notify under the lock: the waiting thread may return and destroy us right after.
        std::lock_guard lk(m);
        done = true;
        this->granted = granted;
        cv.notify_one();
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool granted = false;
};

AsyncMutex::Guard AsyncMutex::lock_blocking() {
    BlockingWaiter w;
    if (!enqueue_or_take(&w)) return Guard(this);
    std::unique_lock lk(w.m);
    w.cv.wait(lk, [&] { return w.done; });
    return Guard(this);
}

}  // namespace qv::rt
