/*
 * Starts a set of detached threads at the first successful call, each running an io_context of its
 * own, and hands the contexts out in rotation. collector_runtime() gets its count from
 * collector_threads_from, allocates the workers, starts a thread on each, and publishes the
 * pointer in g_runtime only once the last thread is running. Later calls return that pointer
 * without taking the lock.
 */
#include "utils/collector_runtime.hpp"

#include <pthread.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>

#include "utils/logging.hpp"
#include "utils/utf8.hpp"
#include "utils/worker_loop.hpp"

namespace qv::rt {

namespace {

constexpr const char* kTarget = "qv_halvex_sdk::utils::runtime";

void run_worker(asio::io_context* ctx) { run_worker_loop(*ctx, kTarget, "collector runtime"); }

// Named by the thread that starts it, so that every worker carries its name once the runtime
// is built, however late the worker itself first runs. Linux keeps 15 bytes of a name.
void name_worker(std::thread& t) {
    // At most 15 bytes are copied into a zeroed array of 16, so the name stays terminated.
    // "collector-worker" has 16 characters and shows up as "collector-worke"; passed whole, it
    // would be refused as too long.
    char name[16] = {};
    std::string_view full(kCollectorThreadName);
    full.copy(name, sizeof name - 1);
    ::pthread_setname_np(t.native_handle(), name);
}

std::atomic<CollectorRuntime*> g_runtime{nullptr};

}  // namespace

struct CollectorRuntime::Worker {
    asio::io_context ctx{1};
    // Keeps run() from returning while no handler is queued. It is built from ctx, so it must stay
    // declared after it.
    asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
    // Constructing a timer makes the context create its timer service here, before the worker's
    // thread starts.
    Worker() { asio::steady_timer warm(ctx); }
};

Result<std::size_t> collector_threads_from(std::optional<std::string_view> value) {
    if (!value || !utf8_valid(std::span(reinterpret_cast<const std::uint8_t*>(value->data()), value->size()))) return kDefaultCollectorThreads;
    std::string_view digits = *value;
    // "+8" asks for 8; a lone "+" leaves no digits and gets the default.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return kDefaultCollectorThreads;
    for (char c : digits)
        if (c < '0' || c > '9') return kDefaultCollectorThreads;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Digits alone can still overflow: a value above 2^64-1 sets ec and gives the default, not an
    // error.
    if (ec != std::errc() || end != digits.data() + digits.size()) return kDefaultCollectorThreads;
    if (n == 0) return fail("Worker threads cannot be set to 0");
    return static_cast<std::size_t>(n);
}

CollectorRuntime::CollectorRuntime(std::size_t workers) : workers_(new Worker[workers]), count_(workers) {}

std::size_t CollectorRuntime::workers() const { return count_; }

asio::io_context& CollectorRuntime::next_worker() {
    // Relaxed order is enough, since the counter guards no other data. With 4 workers, the fifth
    // call reads 4 and wraps to worker 0. count_ is never 0 because the parser refuses it.
    return workers_[next_.fetch_add(1, std::memory_order_relaxed) % count_].ctx;
}

Result<CollectorRuntime*> collector_runtime() {
    if (auto* rt = g_runtime.load(std::memory_order_acquire)) return rt;
    static std::mutex build;
    std::lock_guard lock(build);
    // A thread that waited for the lock while another one built the runtime finds it here and
    // doesn't build a second.
    if (auto* rt = g_runtime.load(std::memory_order_acquire)) return rt;
    const char* env = std::getenv("COLLECTOR_THREADS");
    auto count = collector_threads_from(env ? std::optional<std::string_view>(env) : std::nullopt);
    if (!count) return std::unexpected(std::move(count.error()));
    // Heap-allocated and never destroyed: workers may still be inside run() at process exit.
    CollectorRuntime* rt = nullptr;
    std::size_t started = 0;
    try {
        rt = new CollectorRuntime(*count);
        for (; started < *count; ++started) {
            std::thread t(run_worker, &rt->workers_[started].ctx);
            name_worker(t);
            t.detach();
        }
    } catch (const std::system_error& e) {
        // Workers already started keep their io_context, which therefore stays allocated.
        if (rt && started == 0) delete rt;
        return fail("Failed building the collector runtime: {}", e.what());
    } catch (const std::bad_alloc&) {
        if (rt && started == 0) delete rt;
        return fail("Failed building the collector runtime: out of memory");
    }
    // Pairs with the acquire loads above: whoever sees the pointer also sees the finished worker
    // array.
    g_runtime.store(rt, std::memory_order_release);
    return rt;
}

}  // namespace qv::rt
