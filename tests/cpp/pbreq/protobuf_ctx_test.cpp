// The request layer on the link of a Protobuf device context, against the simulated
// Protobuf hand: a request abandoned at any point gives the link's lock back at once.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "links/async_helpers.hpp"
#include "links/sim_process.hpp"
#include "modbus/device_ctx.hpp"
#include "serial/protobuf_ctx.hpp"
#include "support/log_capture.hpp"

namespace qv::serial {
namespace {

using namespace std::chrono_literals;
using qv::testing::eventually;
using qv::testing::SimProcess;
using qv::testing::Task;

struct ProtobufHand {
    SimProcess sim{"sim.protobuf_hand", {"--slave", "10"}};
    modbus::DeviceContext ctx = open();

    modbus::DeviceContext open() {
        auto opened = modbus::DeviceContext::open_protobuf_with_slave_and_baudrate(sim.port(), 10, 115200);
        if (!opened) throw std::runtime_error(opened.error().full());
        return std::move(*opened);
    }
    const ProtobufCtx& link() const { return *ctx.protobuf_link(); }
};

asio::awaitable<void> hand_type(const ProtobufCtx& link, std::optional<Result<std::int32_t>>& out) {
    out = co_await link.get_hand_type(10);
}

TEST(ProtobufCtxTest, ACancelledRequestGivesTheLinkBack) {
    enum class Point { WaitingForTheLock, DuringThePause, DuringTheRead };
    const struct {
        const char* name;
        Point point;
    } cases[] = {
        {"waiting for the lock", Point::WaitingForTheLock},
        {"during the pause", Point::DuringThePause},
        {"during the read", Point::DuringTheRead},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProtobufHand hand;
        const auto& link = hand.link();
        auto& mutex = link.stream->mutex();
        std::optional<Result<std::int32_t>> result;
        std::optional<rt::Guarded<SerialStream>::Locked> held;
        if (c.point == Point::WaitingForTheLock) held.emplace(link.stream->lock_blocking());
        // The request reaching the hand marks the pause; its reply comes late, so a cancel that
        // a busy machine delays still lands before any answer.
        if (c.point == Point::DuringThePause) hand.sim.command("fault slow delay=0.25");
        if (c.point == Point::DuringTheRead) hand.sim.command("fault silence");

        Task task(hand_type(link, result));
        switch (c.point) {
            case Point::WaitingForTheLock: ASSERT_TRUE(eventually([&] { return mutex.waiters() == 1; })); break;
            case Point::DuringThePause:
                ASSERT_TRUE(eventually([&] { return hand.sim.requests().size() == 1; }));
                break;
            case Point::DuringTheRead:
                ASSERT_TRUE(eventually([&] { return hand.sim.requests().size() == 1; }));
                std::this_thread::sleep_for(60ms);  // past the pause, well inside the read's deadline
                break;
        }
        task.cancel();
        ASSERT_TRUE(task.finished_within(1000ms));
        EXPECT_TRUE(task.aborted());
        EXPECT_FALSE(result.has_value());  // ended by the cancellation, not by the reply's deadline
        EXPECT_EQ(mutex.waiters(), 0u);
        held.reset();

        // The link is free and usable: the next request gets its own answer.
        EXPECT_TRUE(link.stream->try_lock().has_value());
        Task next(hand_type(link, result));
        ASSERT_TRUE(next.finished_within(2000ms));
        next.get();
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, 1);
    }
}

using Halves = std::pair<SerialReader, SerialWriter>;

asio::awaitable<void> lend(ProtobufCtx& link, rt::CancellationToken in_use, std::optional<Result<Halves>>& out) {
    std::function<void()> stop;  // named: g++ 12 cannot keep temporaries of an awaited call
    out = co_await link.lend(std::move(in_use), std::move(stop), 10s);
}

// Runs `op` to its end; the test's bound only guards against a hang.
template <typename Awaitable>
void finish(Awaitable op) {
    Task task(std::move(op));
    ASSERT_TRUE(task.finished_within(10000ms));
    task.get();
}

TEST(ProtobufCtxTest, ALentLinkRefusesThenWaitsForTheBorrowedConnectionToClose) {
    ProtobufHand hand;
    auto& link = *hand.ctx.protobuf_link_mut();
    rt::CancellationToken in_use;
    std::optional<Result<Halves>> lent;
    finish(lend(link, in_use, lent));
    ASSERT_TRUE(lent && *lent) << lent->error().full();

    // While the borrower works, requests and a second loan fail at once.
    std::optional<Result<std::int32_t>> result;
    finish(hand_type(link, result));
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().message(), kProtobufLinkLent);
    std::optional<Result<Halves>> again;
    finish(lend(link, rt::CancellationToken{}, again));
    ASSERT_FALSE(*again);
    EXPECT_EQ(again->error().message(), kProtobufLinkLent);

    // The borrower is done but its connection is still open: a request waits for it...
    in_use.cancel();
    result.reset();
    Task waiting(hand_type(link, result));
    EXPECT_FALSE(waiting.finished_within(200ms));
    EXPECT_FALSE(result.has_value());
    // ...and goes out once it has closed, on the context's own connection.
    lent.reset();
    ASSERT_TRUE(waiting.finished_within(10000ms));
    waiting.get();
    ASSERT_TRUE(result && *result) << result->error().full();
    EXPECT_EQ(**result, 1);
}

TEST(ProtobufCtxTest, AClosedLinkRefusesEverythingAtOnce) {
    ProtobufHand hand;
    auto& link = *hand.ctx.protobuf_link_mut();
    finish(link.close());
    finish(link.close());
    EXPECT_TRUE(link.closed());
    std::optional<Result<std::int32_t>> result;
    finish(hand_type(link, result));
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().message(), kProtobufLinkClosed);
    std::optional<Result<Halves>> lent;
    finish(lend(link, rt::CancellationToken{}, lent));
    ASSERT_FALSE(*lent);
    EXPECT_EQ(lent->error().message(), kProtobufLinkClosed);
}

}  // namespace
}  // namespace qv::serial

namespace qv::serial {
namespace {

asio::awaitable<void> lend_until(ProtobufCtx& link, rt::CancellationToken in_use, std::function<void()> stop,
                                 std::chrono::milliseconds limit, std::optional<Result<Halves>>& out) {
    out = co_await link.lend(std::move(in_use), std::move(stop), limit);
}

TEST(ProtobufCtxTest, ABorrowedConnectionKeptPastItsLimitFailsRequestsAtOnceUntilItCloses) {
    qv::testing::LogCapture::get().clear();
    ProtobufHand hand;
    auto& link = *hand.ctx.protobuf_link_mut();
    rt::CancellationToken in_use;
    std::optional<Result<Halves>> lent;
    finish(lend_until(link, in_use, {}, 300ms, lent));
    ASSERT_TRUE(lent && *lent) << lent->error().full();

    // The borrower is done, but a half of its connection is kept.
    in_use.cancel();
    const std::string overdue = fmt::format(
        "The connection lent from {} is still open 300 ms after its user was done: requests fail until it closes",
        hand.sim.port());
    ASSERT_TRUE(eventually([&] { return qv::testing::LogCapture::get().contains(log::Level::Warn, overdue); }, 20000ms));
    const auto sent = hand.sim.requests().size();
    std::optional<Result<std::int32_t>> result;
    finish(hand_type(link, result));
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().message(), kProtobufLinkHeld);
    EXPECT_EQ(hand.sim.requests().size(), sent);

    // Once it closes, the link has its port back.
    lent.reset();
    ASSERT_TRUE(eventually([&] {
        result.reset();
        finish(hand_type(link, result));
        return *result && **result == 1;
    }, 20000ms));
}

// The borrower: keeps its connection until it is told to stop.
asio::awaitable<void> borrow(std::shared_ptr<rt::CancellationToken> stop_arg, Halves halves_arg) {
    // Frame-local copies: g++ 12 mishandles class-type coroutine parameters used after a wait.
    const auto stop = std::move(stop_arg);
    Halves halves = std::move(halves_arg);
    co_await stop->cancelled();
    halves = {};
}

TEST(ProtobufCtxTest, ClosingTheLinkStopsTheBorrowerAndFreesThePort) {
    ProtobufHand hand;
    auto& link = *hand.ctx.protobuf_link_mut();
    rt::CancellationToken in_use;
    auto stop = std::make_shared<rt::CancellationToken>();
    std::optional<Result<Halves>> lent;
    finish(lend_until(link, in_use, [stop] { stop->cancel(); }, 10000ms, lent));
    ASSERT_TRUE(lent && *lent) << lent->error().full();
    Task borrower(borrow(stop, std::move(**lent)));
    lent.reset();

    finish(link.close());
    EXPECT_TRUE(stop->is_cancelled());
    EXPECT_TRUE(in_use.is_cancelled());
    EXPECT_TRUE(link.closed());
    // Nothing holds the port any more: it opens again at once.
    auto again = modbus::DeviceContext::open_protobuf_with_slave_and_baudrate(hand.sim.port(), 10, 115200);
    ASSERT_TRUE(again) << again.error().full();
    ASSERT_TRUE(borrower.finished_within(10000ms));
}

}  // namespace
}  // namespace qv::serial
