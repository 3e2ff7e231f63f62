// The cancellation token of background tasks: clones share one state, waits end when any
// clone is cancelled, and a wait abandoned by its own coroutine leaves nothing behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "links/async_helpers.hpp"
#include "utils/cancel_token.hpp"

namespace qv::rt {
namespace {

using namespace std::chrono_literals;
using qv::testing::Task;

asio::awaitable<void> wait_for(CancellationToken token, std::atomic<bool>& woken) {
    co_await token.cancelled();
    woken = true;
}

TEST(CancellationTokenTest, AnyCloneEndsEveryWait) {
    CancellationToken token;
    const CancellationToken clone = token;
    std::atomic<bool> a{false}, b{false};
    Task first(wait_for(token, a));
    Task second(wait_for(clone, b));
    EXPECT_FALSE(first.finished_within(50ms));
    EXPECT_FALSE(token.is_cancelled());

    clone.cancel();
    ASSERT_TRUE(first.finished_within(1000ms));
    ASSERT_TRUE(second.finished_within(1000ms));
    EXPECT_TRUE(a && b);
    EXPECT_TRUE(token.is_cancelled());

    // Once cancelled, always: a later wait ends at once.
    std::atomic<bool> late{false};
    Task third(wait_for(token, late));
    ASSERT_TRUE(third.finished_within(1000ms));
    EXPECT_TRUE(late);
}

TEST(CancellationTokenTest, AWaitAbandonedByItsCoroutineIsAborted) {
    CancellationToken token;
    std::atomic<bool> woken{false};
    Task task(wait_for(token, woken));
    EXPECT_FALSE(task.finished_within(20ms));
    task.cancel();
    ASSERT_TRUE(task.finished_within(1000ms));
    EXPECT_TRUE(task.aborted());
    EXPECT_FALSE(woken);
    token.cancel();  // nothing left to wake
    EXPECT_FALSE(woken);
}

}  // namespace
}  // namespace qv::rt
