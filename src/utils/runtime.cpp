#include <cxxabi.h>
#include "utils/runtime.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include <asio/executor_work_guard.hpp>

#include "utils/logging.hpp"

namespace qv::rt {

namespace {

constexpr const char* kTarget = "qv_halvex_sdk::utils::runtime";
constexpr std::size_t kBlockingThreads = 4;

thread_local bool t_runtime_worker = false;

void run_worker(asio::io_context* ctx) {
    t_runtime_worker = true;
    for (;;) {
        try {
            ctx->run();
            return;
        } catch (abi::__forced_unwind&) {
            // The thread is being ended (pthread_exit, as Python does to threads that want
            // the interpreter during finalization): let it go.
            throw;
        } catch (const std::exception& e) {
            // A handler let an exception escape; the worker keeps serving the others.
            QV_ERROR(kTarget, "async runtime worker caught: {}", e.what());
        } catch (abi::__forced_unwind&) {
            throw;  // the thread is being ended
        } catch (...) {
            QV_ERROR(kTarget, "async runtime worker caught an unknown exception");
        }
    }
}

}  // namespace

asio::io_context& async_runtime() {
    // Heap-allocated and never destroyed: workers may still be inside run() at process exit.
    struct Runtime {
        asio::io_context ctx;
        // Keeps run() going while no work is queued.
        asio::executor_work_guard<asio::io_context::executor_type> work;
        explicit Runtime(int n) : ctx(n), work(ctx.get_executor()) {}
    };
    static Runtime* rt = [] {
        const unsigned n = std::max(1u, std::thread::hardware_concurrency());
        auto* r = new Runtime(static_cast<int>(n));
        try {
            for (unsigned i = 0; i < n; ++i) std::thread(run_worker, &r->ctx).detach();
        } catch (const std::system_error& e) {
            // Workers already started keep serving `r`, which therefore stays allocated.
            panic("Failed building the async runtime: {}", e.what());
        }
        return r;
    }();
    return rt->ctx;
}

bool on_runtime_thread() { return t_runtime_worker; }

Strand make_strand() { return asio::make_strand(async_runtime()); }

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
