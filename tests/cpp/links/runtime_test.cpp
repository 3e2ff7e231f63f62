#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "links/async_helpers.hpp"
#include "utils/runtime.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using qv::testing::eventually;
using qv::testing::sleep_for;
using qv::testing::Task;
using rt::AsyncMutex;

// Records who held the lock, in order, and the most holders ever inside at once.
struct Witness {
    std::mutex m;
    std::vector<int> order;
    std::atomic<int> inside{0};
    std::atomic<int> max_inside{0};

    struct Stay {
        std::atomic<int>& n;
        ~Stay() { --n; }
    };
    [[nodiscard]] Stay enter(int id) {
        {
            std::lock_guard lk(m);
            order.push_back(id);
        }
        const int now = ++inside;
        int seen = max_inside.load();
        while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
        }
        return Stay{inside};
    }
};

// Holds the lock across a suspension, so that overlapping holders would be seen.
asio::awaitable<void> locked_append(AsyncMutex& mu, Witness& w, int id) {
    auto g = co_await mu.lock();
    auto stay = w.enter(id);
    co_await sleep_for(200us);
}

TEST(AsyncMutexTest, GrantsInArrivalOrderAndExcludesHolders) {
    AsyncMutex mu;
    auto held = mu.try_lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE(mu.try_lock());

    Witness w;
    std::vector<Task> tasks;
    constexpr int kWaiters = 40;
    for (int i = 0; i < kWaiters; ++i) {
        tasks.emplace_back(locked_append(mu, w, i));
        // Each waiter is queued before the next starts, which fixes the arrival order.
        ASSERT_TRUE(eventually([&] { return mu.waiters() == static_cast<std::size_t>(i + 1); }));
    }
    held->release();
    for (auto& t : tasks) {
        ASSERT_TRUE(t.finished_within(5s));
        t.get();
    }
    std::vector<int> expected(kWaiters);
    for (int i = 0; i < kWaiters; ++i) expected[i] = i;
    EXPECT_EQ(w.order, expected);
    EXPECT_EQ(w.max_inside.load(), 1);
    EXPECT_TRUE(mu.try_lock());
}

TEST(AsyncMutexTest, ManyThreadsNeverOverlapUnderContention) {
    AsyncMutex mu;
    Witness w;
    std::vector<Task> tasks;
    // Coroutines on many strands plus plain threads taking the blocking form.
    for (int i = 0; i < 200; ++i) tasks.emplace_back(locked_append(mu, w, i));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < 25; ++k) {
                auto g = mu.lock_blocking();
                auto stay = w.enter(1000 + t * 100 + k);
            }
        });
    }
    for (auto& th : threads) th.join();
    for (auto& t : tasks) {
        ASSERT_TRUE(t.finished_within(10s));
        t.get();
    }
    EXPECT_EQ(w.order.size(), 300u);
    EXPECT_EQ(w.max_inside.load(), 1);
    EXPECT_TRUE(mu.try_lock());
}

TEST(AsyncMutexTest, CancelledWaiterLeavesQueueAndOthersKeepOrder) {
    AsyncMutex mu;
    auto held = mu.try_lock();
    Witness w;
    std::vector<Task> tasks;
    for (int i = 0; i < 3; ++i) {
        tasks.emplace_back(locked_append(mu, w, i));
        ASSERT_TRUE(eventually([&] { return mu.waiters() == static_cast<std::size_t>(i + 1); }));
    }
    tasks[1].cancel();
    ASSERT_TRUE(tasks[1].finished_within(2s));
    EXPECT_TRUE(tasks[1].aborted());
    EXPECT_EQ(mu.waiters(), 2u);

    held->release();
    ASSERT_TRUE(tasks[0].finished_within(2s));
    ASSERT_TRUE(tasks[2].finished_within(2s));
    tasks[0].get();
    tasks[2].get();
    EXPECT_EQ(w.order, (std::vector<int>{0, 2}));
    EXPECT_TRUE(mu.try_lock());
}

// Takes the lock, raises `flag`, then holds the lock for `hold`.
asio::awaitable<void> hold_lock(AsyncMutex& mu, std::atomic<bool>& flag,
                                std::chrono::steady_clock::duration hold) {
    auto g = co_await mu.lock();
    flag = true;
    co_await sleep_for(hold);
}

TEST(AsyncMutexTest, CancelledHolderReleasesToNextWaiter) {
    AsyncMutex mu;
    std::atomic<bool> holding{false};
    Task holder(hold_lock(mu, holding, 10s));
    ASSERT_TRUE(eventually([&] { return holding.load(); }));

    std::atomic<bool> second{false};
    Task waiter(hold_lock(mu, second, 0s));
    ASSERT_TRUE(eventually([&] { return mu.waiters() == 1; }));

    holder.cancel();
    ASSERT_TRUE(holder.finished_within(2s));
    EXPECT_TRUE(holder.aborted());
    ASSERT_TRUE(waiter.finished_within(2s));
    waiter.get();
    EXPECT_TRUE(second.load());
}

// The lock is handed to a waiter and, before the waiter has resumed, its cancellation
// arrives: the waiter gives the lock on and never holds it.
TEST(AsyncMutexTest, CancelArrivingWithTheGrantWithdrawsIt) {
    AsyncMutex mu;
    auto held = mu.try_lock();
    std::atomic<bool> first{false}, second{false};
    Task waiter(hold_lock(mu, first, 0s));
    ASSERT_TRUE(eventually([&] { return mu.waiters() == 1; }));
    Task next(hold_lock(mu, second, 0s));
    ASSERT_TRUE(eventually([&] { return mu.waiters() == 2; }));

    // On the waiter's strand the grant is queued behind this handler, so the signal lands
    // between the hand-over and its delivery.
    waiter.on_strand([&held](asio::cancellation_signal& sig) {
        held->release();
        sig.emit(asio::cancellation_type::terminal);
    });
    ASSERT_TRUE(waiter.finished_within(2s));
    EXPECT_TRUE(waiter.aborted());
    EXPECT_FALSE(first.load());
    ASSERT_TRUE(next.finished_within(2s));
    next.get();
    EXPECT_TRUE(second.load());
    EXPECT_TRUE(mu.try_lock().has_value());
}

TEST(AsyncMutexTest, BlockingLockWaitsForAsyncHolderInTurn) {
    AsyncMutex mu;
    std::atomic<bool> release{false};
    Task holder([](AsyncMutex& mu, std::atomic<bool>& release) -> asio::awaitable<void> {
        auto g = co_await mu.lock();
        while (!release) co_await sleep_for(1ms);
    }(mu, release));
    ASSERT_TRUE(eventually([&] { return !mu.try_lock().has_value(); }));

    std::atomic<bool> got{false};
    std::thread th([&] {
        EXPECT_FALSE(rt::on_runtime_thread());
        auto g = mu.lock_blocking();
        got = true;
    });
    ASSERT_TRUE(eventually([&] { return mu.waiters() == 1; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(got.load());
    release = true;
    th.join();
    EXPECT_TRUE(got.load());
    holder.get();
}

// Cancellation racing with the hand-over: every waiter ends, each one either got the lock or
// was aborted, holders never overlap, and the lock ends free.
TEST(AsyncMutexTest, CancelRacingHandOverNeverLosesTheLock) {
    AsyncMutex mu;
    std::mt19937 rng(7);
    for (int round = 0; round < 50; ++round) {
        auto held = mu.try_lock();
        ASSERT_TRUE(held);
        Witness w;
        std::vector<Task> tasks;
        for (int i = 0; i < 6; ++i) {
            tasks.emplace_back(locked_append(mu, w, i));
        }
        ASSERT_TRUE(eventually([&] { return mu.waiters() == 6; }));
        for (int i = 0; i < 6; ++i)
            if (rng() % 2) tasks[i].cancel();
        held->release();
        std::vector<bool> got(6, false);
        std::vector<bool> aborted(6, false);
        for (int i = 0; i < 6; ++i) {
            ASSERT_TRUE(tasks[i].finished_within(2s));
            aborted[i] = tasks[i].aborted();
        }
        for (int id : w.order) got[id] = true;
        for (int i = 0; i < 6; ++i) EXPECT_TRUE(got[i] || aborted[i]) << "waiter " << i;
        EXPECT_EQ(w.max_inside.load(), 1);
        EXPECT_TRUE(mu.try_lock().has_value());
    }
}

TEST(GuardedTest, LockedViewKeepsValueAndExcludesOthers) {
    auto g = rt::make_guarded<std::vector<int>>(3, 7);
    {
        auto locked = g->lock_blocking();
        locked->push_back(9);
        EXPECT_FALSE(g->try_lock());
    }
    auto again = g->try_lock();
    ASSERT_TRUE(again);
    EXPECT_EQ(**again, (std::vector<int>{7, 7, 7, 9}));
    // The view keeps the value alive after the last outside handle is gone.
    std::weak_ptr<rt::Guarded<std::vector<int>>> weak = g;
    g.reset();
    EXPECT_FALSE(weak.expired());
    again->release();
    EXPECT_TRUE(weak.expired());
}

// Sleeps past the end of the test run unless aborted; notes whether it was.
asio::awaitable<int> sleep_an_hour(std::atomic<bool>& aborted) {
    try {
        co_await sleep_for(1h);
    } catch (const asio::system_error& e) {
        aborted = e.code() == asio::error::operation_aborted;
        throw;
    }
    co_return 1;
}

TEST(WithTimeoutTest, ValueTimeoutAndInnerFailure) {
    auto fast = rt::block_on([]() -> asio::awaitable<std::optional<int>> {
        co_return co_await rt::with_timeout([]() -> asio::awaitable<int> { co_return 42; }(), 1s);
    }());
    EXPECT_EQ(fast, 42);

    // The inner sleep would outlast the test run: the timeout ends it, and aborts it.
    std::atomic<bool> inner_aborted{false};
    auto t0 = std::chrono::steady_clock::now();
    auto slow = rt::block_on([](std::atomic<bool>& inner_aborted) -> asio::awaitable<std::optional<int>> {
        co_return co_await rt::with_timeout(
            sleep_an_hour(inner_aborted),
            50ms);
    }(inner_aborted));
    EXPECT_FALSE(slow);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
    EXPECT_TRUE(inner_aborted.load());

    // A failing operation fails at once: its timer would not fire before the test run ends.
    EXPECT_THROW(rt::block_on([]() -> asio::awaitable<std::optional<int>> {
                     co_return co_await rt::with_timeout(
                         []() -> asio::awaitable<int> {
                             throw std::runtime_error("boom");
                             co_return 0;
                         }(),
                         1h);
                 }()),
                 std::runtime_error);

    EXPECT_TRUE(rt::block_on(rt::with_timeout([]() -> asio::awaitable<void> { co_return; }(), 1s)));
    EXPECT_FALSE(rt::block_on(rt::with_timeout(sleep_for(1h), 20ms)));
}

TEST(WithTimeoutTest, CallerCancellationReachesInnerOperation) {
    std::atomic<bool> inner_aborted{false};
    Task task([](std::atomic<bool>& inner_aborted) -> asio::awaitable<void> {
        auto r = co_await rt::with_timeout(
            sleep_an_hour(inner_aborted),
            1h);
        (void)r;
    }(inner_aborted));
    std::this_thread::sleep_for(20ms);
    task.cancel();
    // Only the cancel can end it: the inner sleep and the timeout outlast the run. The bound is
    // a guard against a hang, not a measure.
    ASSERT_TRUE(task.finished_within(120s));
    EXPECT_TRUE(task.aborted());
    EXPECT_TRUE(inner_aborted.load());
}

TEST(OffloadTest, RunsOffTheRuntimeAndResumesOnIt) {
    struct Seen {
        bool inside_on_runtime = true;
        bool after_on_runtime = false;
        int value = 0;
    };
    auto seen = rt::block_on([]() -> asio::awaitable<Seen> {
        Seen s;
        s.value = co_await rt::offload([&s] {
            s.inside_on_runtime = rt::on_runtime_thread();
            return 5;
        });
        s.after_on_runtime = rt::on_runtime_thread();
        co_await rt::offload([] {});
        co_return s;
    }());
    EXPECT_FALSE(seen.inside_on_runtime);
    EXPECT_TRUE(seen.after_on_runtime);
    EXPECT_EQ(seen.value, 5);

    EXPECT_THROW(rt::block_on([]() -> asio::awaitable<int> {
                     co_return co_await rt::offload([]() -> int { throw std::logic_error("x"); });
                 }()),
                 std::logic_error);
}

TEST(OffloadTest, CallablesWithOwningMembersAreCalledAndDestroyedOnce) {
    auto owned = std::make_shared<int>(41);
    const int got = rt::block_on([](std::shared_ptr<int> p) -> asio::awaitable<int> {
        // The callable owns a reference and a small value next to it. It is named: g++ 12
        // mishandles a closure with owning captures that is a temporary of a co_await
        // expression, whatever the callee.
        auto add = [p, extra = std::uint32_t{1}] { return *p + static_cast<int>(extra); };
        co_return co_await rt::offload(std::move(add));
    }(owned));
    EXPECT_EQ(got, 42);
    EXPECT_EQ(owned.use_count(), 1);
}

TEST(RuntimeTest, BlockOnRefusesRuntimeWorkers) {
    EXPECT_FALSE(rt::on_runtime_thread());
    std::string message;
    rt::block_on([](std::string& message) -> asio::awaitable<void> {
        try {
            rt::block_on([]() -> asio::awaitable<void> { co_return; }());
        } catch (const Panic& p) {
            message = p.what();
        }
        co_return;
    }(message));
    EXPECT_EQ(message, "block_on must not be called on an async runtime worker");
}

}  // namespace
}  // namespace qv
