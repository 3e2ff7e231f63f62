// The collector's steps run on COLLECTOR_RUNTIME while the contexts' links and the requests of
// Python belong to ASYNC_RUNTIME: the context lock must keep its arrival order and its
// cancellation across the two.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "halvex/collection_steps.hpp"
#include "links/async_helpers.hpp"
#include "utils/collector_runtime.hpp"

namespace qv::halvex {
namespace {

using namespace std::chrono_literals;

// The bound of a wait guards against a hang; it is not a measure.
constexpr std::chrono::milliseconds kHangGuard = 120s;

asio::io_context& collector_worker() {
    auto runtime = rt::collector_runtime();
    EXPECT_TRUE(runtime);
    return (*runtime)->next_worker();
}

TEST(CollectorExecutor, ContextLockKeepsArrivalOrderAcrossTheTwoRuntimes) {
    auto guarded = rt::make_guarded<int>(0);
    auto held = guarded->try_lock();
    ASSERT_TRUE(held);
    std::mutex m;
    std::vector<int> order;
    std::vector<std::future<void>> done;
    auto waiter = [&](int id) -> asio::awaitable<void> {
        auto lock = co_await guarded->lock();
        std::lock_guard g(m);
        order.push_back(id);
    };
    // Collector, request runtime, collector again, each queued before the next arrives.
    asio::io_context* places[] = {&collector_worker(), &rt::async_runtime(), &collector_worker()};
    for (int id = 0; id < 3; ++id) {
        done.push_back(asio::co_spawn(*places[id], waiter(id), asio::use_future));
        ASSERT_TRUE(qv::testing::eventually([&] { return guarded->mutex().waiters() == static_cast<std::size_t>(id + 1); }, kHangGuard));
    }
    held->release();
    for (auto& f : done) f.get();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(guarded->try_lock());
}

TEST(CollectorExecutor, CancelledCollectorWaiterLeavesTheQueueAndTheLockPassesOn) {
    auto guarded = rt::make_guarded<int>(0);
    auto held = guarded->try_lock();
    ASSERT_TRUE(held);
    asio::io_context& worker = collector_worker();
    asio::cancellation_signal signal;
    std::promise<std::exception_ptr> cancelled;
    // Named, so that the closures outlive the coroutines that refer to their captures.
    auto take = [&]() -> asio::awaitable<void> { auto lock = co_await guarded->lock(); };
    auto increment = [&]() -> asio::awaitable<int> {
        auto lock = co_await guarded->lock();
        co_return ++*lock;
    };
    asio::co_spawn(worker, take(),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) { cancelled.set_value(e); }));
    ASSERT_TRUE(qv::testing::eventually([&] { return guarded->mutex().waiters() == 1; }, kHangGuard));
    auto next = asio::co_spawn(rt::async_runtime(), increment(), asio::use_future);
    ASSERT_TRUE(qv::testing::eventually([&] { return guarded->mutex().waiters() == 2; }, kHangGuard));
    // The signal is emitted where the waiter lives.
    asio::post(worker, [&] { signal.emit(asio::cancellation_type::terminal); });
    EXPECT_TRUE(cancelled.get_future().get());  // operation_aborted, never the lock
    held->release();
    EXPECT_EQ(next.get(), 1);
    EXPECT_TRUE(guarded->try_lock());
}

TEST(CollectorExecutor, StepThatWasStoppedWhileWaitingForTheLockLetsItGoAtOnce) {
    CollectorConfig config{100, 0, 0, 1, TouchSensorType::None, true};
    auto ctx = rt::make_guarded<modbus::DeviceContext>();
    auto collector = new_data_collector(buffers::Basic{MotorStatusBuffer(10)}, config, ctx, kTouchQueueLimit);
    std::atomic<bool> running{true};
    auto held = ctx->try_lock();
    ASSERT_TRUE(held);
    auto step = asio::co_spawn(collector_worker(), collect_motor_data(StepScope{*collector, running}), asio::use_future);
    ASSERT_TRUE(qv::testing::eventually([&] { return ctx->mutex().waiters() == 1; }, kHangGuard));
    running = false;
    held->release();
    const StepResult r = step.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "Collector stopped");
    EXPECT_TRUE(ctx->try_lock());
    EXPECT_TRUE(std::get<buffers::Basic>(collector->buffers).motor.is_empty());
}

}  // namespace
}  // namespace qv::halvex
