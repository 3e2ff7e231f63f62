// The request layer on the link of a Protobuf device context, against the simulated
// Protobuf hand: a request abandoned at any point gives the link's lock back at once.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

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

// Only guards against a hang: each step below waits for an event, never for a duration.
constexpr auto kHang = 10000ms;

// The test holds the link's lock and lets the request through one step at a time, so that it
// knows where the request stands when the cancel lands: queued to write, pausing between its
// write and its read (the lock is free then), or reading.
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
        const ProtobufStream stream = link.stream;
        auto& mutex = stream->mutex();
        std::optional<Result<std::int32_t>> result;
        bool landed = false;
        // A machine that stalls for the whole pause lets the request queue for its read before
        // the cancel is emitted: that attempt is told apart and made again.
        for (int attempt = 0; attempt < 5 && !landed; ++attempt) {
            SCOPED_TRACE("attempt " + std::to_string(attempt));
            // The hand hears the request and never answers: only the cancel can end it.
            if (c.point != Point::WaitingForTheLock) hand.sim.command("fault silence");
            std::optional<rt::Guarded<SerialStream>::Locked> held(stream->lock_blocking());
            Task task(hand_type(link, result));
            ASSERT_TRUE(eventually([&] { return mutex.waiters() == 1; }, kHang));  // queued to write
            if (c.point == Point::WaitingForTheLock) {
                task.cancel();
                landed = true;
            } else {
                // Handed to the request, and queued behind it: back here once its frame is out.
                held.reset();
                held.emplace(stream->lock_blocking());
            }
            if (c.point == Point::DuringThePause) {
                // Looked at on the request's strand, where the request cannot move on meanwhile:
                // with the lock here and nobody queued for it, the request is in its pause.
                auto looked = std::make_shared<std::promise<bool>>();
                auto in_pause = looked->get_future();
                task.on_strand([looked, stream](asio::cancellation_signal& signal) {
                    looked->set_value(stream->mutex().waiters() == 0);
                    signal.emit(asio::cancellation_type::terminal);
                });
                ASSERT_EQ(in_pause.wait_for(kHang), std::future_status::ready);
                landed = in_pause.get();
            }
            if (c.point == Point::DuringTheRead) {
                ASSERT_TRUE(eventually([&] { return mutex.waiters() == 1; }, kHang));  // the pause is over
                // The lock reaches the request on its strand before the cancel does, so the
                // cancel finds it reading.
                held.reset();
                task.cancel();
                landed = true;
            }
            ASSERT_TRUE(task.finished_within(kHang));
            EXPECT_TRUE(task.aborted());
            EXPECT_FALSE(result.has_value());  // ended by the cancel, not by the reply's deadline
            held.reset();
            EXPECT_EQ(mutex.waiters(), 0u);
        }
        ASSERT_TRUE(landed);

        // The link is free and usable: the next request gets its own answer.
        EXPECT_TRUE(stream->try_lock().has_value());
        Task next(hand_type(link, result));
        ASSERT_TRUE(next.finished_within(kHang));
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
