/*
 * Exercises a broadcast channel in which each receiver reads the sent items through its own
 * position. The channel holds a limited number of items, and a receiver that falls too far behind
 * is told how many it missed before it goes on. Items are taken by polling, by blocking with a
 * timeout or from an asio coroutine, and what was sent before closing is still delivered before
 * Closed is reported. Several tests send from another thread, and these join it before they
 * finish.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "utils/broadcast.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Kind = RecvError::Kind;

TEST(BroadcastTest, SlowReceiverLagsAndResumesAtTheOldestItemHeld) {
    BroadcastSender<int> tx(4);
    auto slow = tx.subscribe();
    auto fast = tx.subscribe();
    for (int i = 1; i <= 5; ++i) {
        tx.send(i);
        EXPECT_EQ(fast.try_receive(), i);
    }
    // Capacity is 4, so the fifth send pushed out item 1 and left 2 to 5. The error reports that
    // one loss and moves the receiver on to item 2, so the next call succeeds.
    EXPECT_EQ(slow.try_receive(), std::unexpected(RecvError{Kind::Lagged, 1}));
    for (int i = 2; i <= 5; ++i) EXPECT_EQ(slow.try_receive(), i);
    EXPECT_EQ(slow.try_receive(), std::unexpected(RecvError{Kind::Empty}));

    for (int i = 6; i <= 15; ++i) tx.send(i);
    // The receiver had read up to 5. After ten more sends the channel holds 12 to 15, so 6 to 11
    // are gone, which makes six.
    EXPECT_EQ(slow.try_receive(), std::unexpected(RecvError{Kind::Lagged, 6}));
    EXPECT_EQ(slow.try_receive(), 12);
}

TEST(BroadcastTest, ReceiversAreIndependentAndGetTheirOwnCopies) {
    BroadcastSender<std::vector<std::string>> tx(8);
    auto early = tx.subscribe();
    tx.send({"first"});
    auto late = tx.subscribe();  // sees only what comes after it
    tx.send({"second"});
    auto a = early.try_receive();
    auto b = early.try_receive();
    auto c = late.try_receive();
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ((*a)[0], "first");
    // Changes one receiver's copy of "second" before the other's is checked; storage shared
    // between them would show up in c.
    b->push_back("changed");
    EXPECT_EQ(*c, std::vector<std::string>{"second"});
    EXPECT_EQ(late.try_receive(), std::unexpected(RecvError{Kind::Empty}));
}

TEST(BroadcastTest, ItemsAreNumberedAsTheyAreSentAcrossReceivers) {
    BroadcastSender<int> tx(8);
    tx.send(0);
    auto taker = tx.subscribe();
    auto watcher = tx.subscribe();
    // position() is the number of the next item this receiver will take, and published() is how
    // many have been sent so far. Numbering starts at 0 and includes items sent before the
    // subscription, so one earlier send gives 1 for both.
    EXPECT_EQ(taker.position(), 1u);
    EXPECT_EQ(watcher.published(), 1u);
    tx.send(1);
    tx.send(2);
    // Both items were sent before this moment, whenever the taker gets to them.
    const std::uint64_t moment = watcher.published();
    EXPECT_EQ(moment, 3u);
    EXPECT_EQ(taker.position(), 1u);
    EXPECT_EQ(taker.try_receive(), 1);
    EXPECT_EQ(taker.position(), 2u);
    tx.send(3);
    // A position below the saved count means that the next item was sent before that moment. Here
    // 2 < 3, so item 2 still belongs to it; once the position reaches 3, the next item is a later
    // one.
    EXPECT_LT(taker.position(), moment);
    EXPECT_EQ(taker.try_receive(), 2);
    EXPECT_EQ(taker.position(), moment);
    EXPECT_EQ(taker.try_receive(), 3);
    EXPECT_EQ(taker.published(), 4u);
    EXPECT_EQ(watcher.position(), 1u);  // taking nothing, it moved nowhere
}

TEST(BroadcastTest, AReceiverCanBeReplacedByAnother) {
    BroadcastSender<int> first(4);
    BroadcastSender<int> second(4);
    auto rx = first.subscribe();
    first.send(1);
    // Assignment gives up the old subscription together with its unread item 1, so the first value
    // seen is the second sender's.
    rx = second.subscribe();
    second.send(2);
    EXPECT_EQ(rx.try_receive(), 2);
    EXPECT_EQ(rx.try_receive(), std::unexpected(RecvError{Kind::Empty}));
}

TEST(BroadcastTest, ClosingDeliversWhatIsLeftThenClosed) {
    // Held by pointer so that the sender can be destroyed halfway through. The receiver must still
    // reach the unread items afterwards.
    auto tx = std::make_unique<BroadcastSender<int>>(8);
    auto rx = tx->subscribe();
    tx->send(1);
    tx->send(2);
    tx.reset();
    EXPECT_EQ(rx.try_receive(), 1);
    EXPECT_EQ(rx.receive_for(1s), 2);
    EXPECT_EQ(rx.try_receive(), std::unexpected(RecvError{Kind::Closed}));
    // Closed is lasting: a later call reports it again, and not a timeout.
    EXPECT_EQ(rx.receive_for(1s), std::unexpected(RecvError{Kind::Closed}));
}

TEST(BroadcastTest, BlockingReceiveWaitsWithATimeout) {
    BroadcastSender<int> tx(8);
    auto rx = tx.subscribe();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rx.receive_for(30ms), std::unexpected(RecvError{Kind::Timeout}));
    // Only the lower bound is checked, since a busy machine may wake the thread late but the wait
    // must not end early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

    std::thread sender([&] {
        std::this_thread::sleep_for(10ms);
        tx.send(42);
    });
    // Passes whether the wait begins before or after the send. The 5 s is only a limit for the
    // failing case.
    EXPECT_EQ(rx.receive_for(5s), 42);
    sender.join();
}

TEST(BroadcastTest, AsyncReceiveFromACoroutine) {
    asio::io_context io;
    BroadcastSender<int> tx(128);  // room for all: this test is not about lagging
    auto rx = tx.subscribe();
    std::vector<int> got;
    // Keeps the result that ended the loop, so that the reason can be checked after the coroutine
    // has gone.
    RecvResult<int> last = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (;;) {
                last = co_await rx.async_receive(asio::use_awaitable);
                if (!last) co_return;
                got.push_back(*last);
            }
        },
        asio::detached);
    std::thread sender([&] {
        for (int i = 0; i < 100; ++i) tx.send(i);
        tx.close();
    });
    // Returns when the coroutine has ended, so the test needs a pending receive to count as work
    // for the io_context. Only this thread touches got, which is why it has no lock.
    io.run();
    sender.join();
    ASSERT_EQ(got.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
    EXPECT_EQ(last, std::unexpected(RecvError{Kind::Closed}));
}

TEST(BroadcastTest, CancelledReceiveLosesNothing) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    BroadcastSender<int> tx(8);
    auto rx = tx.subscribe();
    bool timed_out = false;
    bool aborted = false;
    RecvResult<int> after = 0;
    asio::cancellation_signal signal;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // A timeout by composition cancels the pending receive.
            asio::steady_timer timer(io, 20ms);
            // The operator finishes with whichever side completes first and cancels the other.
            // Nothing has been sent yet, so the timer wins and the result has index 1.
            auto r = co_await (rx.async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
            timed_out = r.index() == 1;
            // Sent after the cancelled receive. If that receive were still registered it could
            // swallow the 7, and the next one would wait in vain.
            tx.send(7);
            after = co_await rx.async_receive(asio::use_awaitable);
            // An explicit cancellation through the slot, sent once the receive waits.
            asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
            try {
                co_await rx.async_receive(asio::bind_cancellation_slot(signal.slot(), asio::use_awaitable));
            } catch (const asio::system_error& e) {
                // Cancellation arrives as an exception through use_awaitable, while channel
                // conditions such as Closed come back as values.
                aborted = e.code() == asio::error::operation_aborted;
            }
        },
        asio::detached);
    io.run_for(5s);
    EXPECT_TRUE(timed_out);
    EXPECT_EQ(after, 7);
    EXPECT_TRUE(aborted);
    tx.send(8);
    EXPECT_EQ(rx.try_receive(), 8);
}

TEST(BroadcastTest, ManyThreadsEachSeeEveryItemInOrder) {
    // Room for 4096 items, more than the 2000 sent, so a slow thread cannot lag and break the
    // count.
    BroadcastSender<int> tx(1 << 12);
    constexpr int kItems = 2000;
    std::vector<BroadcastReceiver<int>> receivers;
    for (int i = 0; i < 4; ++i) receivers.push_back(tx.subscribe());
    std::vector<std::thread> threads;
    // Each thread writes its own int. A vector<bool> would pack neighbours into one word and make
    // those writes a data race.
    std::vector<int> ok(receivers.size(), 0);
    for (std::size_t r = 0; r < receivers.size(); ++r) {
        threads.emplace_back([&, r] {
            for (int expected = 0;; ++expected) {
                auto v = receivers[r].receive_for(5s);
                if (!v) {
                    // Success needs Closed exactly after item 1999. A timeout, a gap or an early
                    // close leaves or sets the entry to 0, and the main thread checks it after
                    // joining.
                    ok[r] = v.error().kind == Kind::Closed && expected == kItems;
                    return;
                }
                if (*v != expected) return;
            }
        });
    }
    for (int i = 0; i < kItems; ++i) tx.send(i);
    tx.close();
    for (auto& t : threads) t.join();
    for (int v : ok) EXPECT_TRUE(v);
}

}  // namespace
}  // namespace qv
