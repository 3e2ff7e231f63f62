/*
 * Checks the register read and write functions: which route a request takes, how errors are
 * worded, and how the context lock behaves. The first tests run in memory, with a recording client
 * inside a Modbus context or a fake transport attached to a CAN or CAN FD one, and drive
 * operations through `run`. The fixture tests talk to a simulator over a port and take the context
 * lock for every operation. There the simulator's own list of requests shows what was really sent.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "links/async_helpers.hpp"
#include "links/fakes.hpp"
#include "links/sim_process.hpp"
#include "modbus/registers.hpp"
#include "support/log_capture.hpp"

namespace qv::modbus {
namespace {

using namespace std::chrono_literals;
using qv::testing::FakeTransport;
using qv::testing::LogCapture;
using qv::testing::RecordingClient;
using qv::testing::SimProcess;
using qv::testing::Task;

using Values = std::vector<std::uint16_t>;

// Runs one register operation on a context from the test thread.
template <typename F>
auto run(DeviceContext& ctx, F f) {
    // `f` starts the operation and returns its awaitable. Blocking here until the result is ready
    // keeps the context and whatever `f` captured by reference alive for the whole operation.
    return rt::block_on(f(ctx));
}

// A Modbus context around a RecordingClient, with a way for the test to look at the recorded
// calls.
struct ClientContext {
    ClientContext() {
        auto c = std::make_unique<RecordingClient>();
        // The raw pointer has to be taken before the move, which leaves `c` empty. It is valid for
        // as long as the context keeps the client.
        client = c.get();
        ctx = DeviceContext::from_modbus_client(std::move(c), "fake", 115200);
    }
    RecordingClient* client;
    DeviceContext ctx;
};

TEST(RegisterLayerTest, SelectsTheSlaveOnlyWhenItChanges) {
    ClientContext c;
    // Five reads change the slave three times, to 2, 1 and 255, so three set_slave calls are
    // expected, each just before the read that needs it.
    for (std::uint8_t slave : {2, 2, 1, 1, 255}) {
        auto r = run(c.ctx, [slave](DeviceContext& ctx) { return read_holding_registers(ctx, slave, 7, 1); });
        ASSERT_TRUE(r);
    }
    EXPECT_EQ(c.client->calls,
              (std::vector<std::string>{"set_slave 2", "read_holding 7 1", "read_holding 7 1", "set_slave 1",
                                        "read_holding 7 1", "read_holding 7 1", "set_slave 255", "read_holding 7 1"}));
    EXPECT_EQ(c.ctx.current_slave_id(), 255);
}

TEST(RegisterLayerTest, ContextWithoutAnyTransportRefusesEverything) {
    auto ctx = DeviceContext::new_ctx(HalvexProtocolType::Can, 0);
    const Values values{1, 2};
    const std::string text = "Modbus RTU context is not initialized";
    EXPECT_EQ(run(ctx, [](auto& c) { return read_holding_registers(c, 1, 0, 1); }).error().message(), text);
    EXPECT_EQ(run(ctx, [](auto& c) { return read_input_registers(c, 1, 0, 1, false); }).error().message(), text);
    EXPECT_EQ(run(ctx, [](auto& c) { return write_single_register(c, 1, 0, 1, true); }).error().message(), text);
    EXPECT_EQ(run(ctx, [&](auto& c) { return write_multiple_registers(c, 1, 0, values, false); }).error().message(),
              text);

    // A CAN FD context needs the CAN FD carriage.
    auto canfd = DeviceContext::new_ctx(HalvexProtocolType::CanFd, 3);
    // Removing the transport explicitly gives a CAN FD context with no route, which has an error
    // text of its own.
    canfd.set_register_transport(nullptr);
    EXPECT_EQ(run(canfd, [](auto& c) { return read_holding_registers(c, 1, 0, 1); }).error().message(),
              "CAN FD transport is not available");
    EXPECT_EQ(run(canfd, [](auto& c) { return write_single_register(c, 1, 0, 1, false); }).error().message(),
              "CAN FD transport is not available");
}

TEST(RegisterLayerTest, TransportOrderOfReadsAndWrites) {
    // Modbus context: a registered holding-read callback answers although the client exists;
    // input reads without a callback go to the client; the write callback takes writes.
    {
        // With both a client and a transport present, the callbacks are asked first and the client
        // serves what they leave. No input callback is set here, so the input read falls through
        // to the client.
        ClientContext c;
        auto t = std::make_shared<FakeTransport>();
        t->holding_callback = Values{5, 6};
        t->write_callback_result = Status{};
        c.ctx.set_register_transport(t);
        EXPECT_EQ(*run(c.ctx, [](auto& x) { return read_holding_registers(x, 3, 10, 2); }), (Values{5, 6}));
        EXPECT_EQ(*run(c.ctx, [](auto& x) { return read_input_registers(x, 3, 11, 1, true); }), (Values{42}));
        ASSERT_TRUE(run(c.ctx, [](auto& x) { return write_single_register(x, 3, 12, 9, false); }));
        EXPECT_EQ(t->calls, (std::vector<std::string>{"holding_callback 3 10 2", "write_callback 3 12 [9]"}));
        // The slave is selected on the client just for the input read; requests answered by a
        // callback don't touch the client at all, not even with set_slave.
        EXPECT_EQ(c.client->calls, (std::vector<std::string>{"set_slave 3", "read_input 11 1"}));

        // A callback's failure comes back unchanged.
        t->holding_callback = std::unexpected(Error("callback raised"));
        EXPECT_EQ(run(c.ctx, [](auto& x) { return read_holding_registers(x, 3, 10, 2); }).error().message(),
                  "callback raised");
    }
    // CAN FD context: reads never reach the callbacks, writes do; without a write callback
    // writes go over CAN FD, whose failure comes back unchanged.
    {
        auto ctx = DeviceContext::new_ctx(HalvexProtocolType::CanFd, 7);
        auto t = std::make_shared<FakeTransport>();
        t->holding_callback = Values{1};
        t->input_callback = Values{1};
        t->canfd_reply = Values{8, 9};
        ctx.set_register_transport(t);
        EXPECT_EQ(*run(ctx, [](auto& x) { return read_holding_registers(x, 4, 100, 2); }), (Values{8, 9}));
        EXPECT_EQ(*run(ctx, [](auto& x) { return read_input_registers(x, 4, 200, 2, false); }), (Values{8, 9}));
        const Values values{1, 2, 3};
        // No write callback is set yet, so this write to address 300 goes over CAN FD; the next
        // two, made after one is registered, stop at the callback.
        ASSERT_TRUE(run(ctx, [&](auto& x) { return write_multiple_registers(x, 4, 300, values, false); }));
        t->write_callback_result = Status{};
        ASSERT_TRUE(run(ctx, [&](auto& x) { return write_multiple_registers(x, 4, 301, values, false); }));
        ASSERT_TRUE(run(ctx, [](auto& x) { return write_single_register(x, 4, 302, 5, true); }));
        EXPECT_EQ(t->calls, (std::vector<std::string>{"canfd_read 7 4 holding 100 2", "canfd_read 7 4 input 200 2",
                                                      "canfd_write 7 4 0x10 300 [1,2,3]",
                                                      "write_callback 4 301 [1,2,3]", "write_callback 4 302 [5]"}));
        // The callback must be removed first, or it would take the write and the CAN FD failure
        // would stay unseen.
        t->write_callback_result.reset();
        t->canfd_write_result = std::unexpected(Error("Illegal data address"));
        EXPECT_EQ(run(ctx, [](auto& x) { return write_single_register(x, 4, 303, 1, false); }).error().message(),
                  "Illegal data address");
    }
}

TEST(RegisterLayerTest, SingleValueWrappers) {
    auto ctx = DeviceContext::new_ctx(HalvexProtocolType::Can, 0);
    auto t = std::make_shared<FakeTransport>();
    ctx.set_register_transport(t);

    // Both callbacks succeed but return no registers, a case the single-value wrappers have to
    // turn into an error.
    t->holding_callback = Values{};
    t->input_callback = Values{};
    EXPECT_EQ(run(ctx, [](auto& x) { return read_holding_register(x, 1, 3010); }).error().message(),
              "No values returned when reading register at address 3010 from slave 1");
    // Input reads print the address in hex with at least two digits, so 3010 becomes 0xbc2 and 10
    // becomes 0x0a, while the holding read above prints it in decimal.
    EXPECT_EQ(run(ctx, [](auto& x) { return read_input_register(x, 2, 3010); }).error().message(),
              "No values returned when reading register at address 0xbc2 from slave 2");
    EXPECT_EQ(run(ctx, [](auto& x) { return read_input_register(x, 2, 10); }).error().message(),
              "No values returned when reading register at address 0x0a from slave 2");

    // The single-register wrappers put "Failed, " in front of the underlying error; the string
    // read passes it on unchanged.
    t->holding_callback = std::unexpected(Error("boom"));
    t->input_callback = std::unexpected(Error("bang"));
    EXPECT_EQ(run(ctx, [](auto& x) { return read_holding_register(x, 1, 1); }).error().message(), "Failed, boom");
    EXPECT_EQ(run(ctx, [](auto& x) { return read_holding_register_bool(x, 1, 1); }).error().message(), "Failed, boom");
    EXPECT_EQ(run(ctx, [](auto& x) { return read_input_register(x, 1, 1); }).error().message(), "Failed, bang");
    EXPECT_EQ(run(ctx, [](auto& x) { return read_input_registers_string(x, 1, 1, 2); }).error().message(), "bang");

    // With more values than needed, the first one counts: 0 here, which is also false as a bool.
    // The 7 is ignored.
    t->holding_callback = Values{0, 7};
    EXPECT_EQ(*run(ctx, [](auto& x) { return read_holding_register(x, 1, 1); }), 0);
    EXPECT_FALSE(*run(ctx, [](auto& x) { return read_holding_register_bool(x, 1, 1); }));
    // A value of 2 must read as true, so the bool test is not a comparison with 1.
    t->holding_callback = Values{2};
    EXPECT_TRUE(*run(ctx, [](auto& x) { return read_holding_register_bool(x, 1, 1); }));
    // Each register holds two characters, high byte first: 0x4142 is "AB" and 0x4300 is "C"
    // followed by a zero byte. The trailing zero bytes don't end up in the string.
    t->input_callback = Values{0x4142, 0x4300, 0x0000};
    EXPECT_EQ(*run(ctx, [](auto& x) { return read_input_registers_string(x, 1, 1, 3); }), "ABC");

    t->write_callback_result = Status{};
    ASSERT_TRUE(run(ctx, [](auto& x) { return write_register_bool_with_retry(x, 1, 5, true); }));
    ASSERT_TRUE(run(ctx, [](auto& x) { return write_register_bool_once(x, 1, 6, false); }));
    // The list also holds the earlier reads, so the two writes are checked from its end; true is
    // sent as 1 and false as 0.
    EXPECT_EQ(t->calls.back(), "write_callback 1 6 [0]");
    EXPECT_EQ(t->calls[t->calls.size() - 2], "write_callback 1 5 [1]");
}

TEST(RegisterLayerTest, RequireValuesNamesExpectedAndReceivedCounts) {
    const Values three{1, 2, 3};
    EXPECT_TRUE(require_values(three, 3));
    // Surplus values are accepted; a shortfall, such as 3 values where 6 are needed, is the error.
    EXPECT_TRUE(require_values(three, 2));
    auto r = require_values(three, 6);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "expected 6 values, received 3");
}

// Connects a guarded Modbus context to a simulator process for tests that need real traffic.
class RegisterSimTest : public ::testing::Test {
protected:
    RegisterSimTest() : sim_({1, 2}) {
        auto opened = DeviceContext::open(sim_.port(), 115200);
        // GoogleTest's ASSERT macros can't be used in a constructor, so a failed open is reported
        // by throwing.
        if (!opened) throw std::runtime_error(opened.error().message());
        ctx_ = rt::make_guarded<DeviceContext>(std::move(*opened));
    }

    template <typename F>
    auto locked_run(F f) {
        // The coroutine takes the context pointer and `f` as parameters, so its frame owns both.
        // The guard lives until the awaited operation has finished, which keeps the lock held for
        // all of it. The return type is whatever awaitable `f` produces for a context.
        return rt::block_on([](std::shared_ptr<rt::Guarded<DeviceContext>> ctx, F f) -> decltype(f(std::declval<DeviceContext&>())) {
            auto locked = co_await ctx->lock();
            co_return co_await f(*locked);
        }(ctx_, std::move(f)));
    }

    // Declared before the context so that it is constructed first, as the port has to exist for
    // open, and destroyed last.
    SimProcess sim_;
    std::shared_ptr<rt::Guarded<DeviceContext>> ctx_;
};

TEST_F(RegisterSimTest, ReadsAndWritesThroughTheRtuClient) {
    sim_.command("holding 2 901 3");
    // 0x5156 and 0x4d52 are the characters "QV" and "MR"; the zero register after them must not
    // add to the string.
    sim_.command("input 1 3010 0x5156 0x4d52 0x0000");
    EXPECT_EQ(*locked_run([](auto& c) { return read_holding_register(c, 2, 901); }), 3);
    EXPECT_EQ(*locked_run([](auto& c) { return read_input_registers_string(c, 1, 3010, 3); }), "QVMR");
    const Values values{10, 20, 30};
    ASSERT_TRUE(locked_run([&](auto& c) { return write_multiple_registers_with_retry(c, 2, 40, values); }));
    ASSERT_TRUE(locked_run([](auto& c) { return write_single_register_once(c, 1, 41, 7); }));
    // The written values are read back through the simulator's own command, so the check doesn't
    // rely on the read functions under test.
    EXPECT_EQ(sim_.command("get 2 40 3"), "values 10 20 30");
    EXPECT_EQ(sim_.command("get 1 41 1"), "values 7");
    // A loaded machine may make an attempt miss its deadline: its retry repeats the request.
    auto requests = sim_.requests();
    // std::unique removes just neighbouring duplicates, so a repeated attempt folds into one entry
    // while a wrong order or an extra request still shows.
    requests.erase(std::unique(requests.begin(), requests.end()), requests.end());
    // The fields are slave, Modbus function code and address, followed by a count or the data.
    // Codes 3 and 4 read holding and input registers, 16 writes several registers and 6 writes
    // one.
    EXPECT_EQ(requests, (std::vector<std::string>{"2:3:901:1", "1:4:3010:3", "2:16:40:3:10,20,30", "1:6:41:7"}));
}

TEST_F(RegisterSimTest, RequestsAfterCloseFailAtOnce) {
    auto& logs = LogCapture::get();
    ASSERT_TRUE(locked_run([](auto& c) { return c.close(); }));
    // Log and request list are emptied after the close, so the checks at the end see just what the
    // two refused operations caused.
    logs.clear();
    sim_.command("clear");
    auto r = locked_run([](auto& c) { return read_holding_registers(c, 1, 0, 1); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Modbus RTU context is not initialized");
    // A closed port must not look like a broadcast that got no reply.
    const Values values{1};
    auto w = locked_run([&](auto& c) { return write_multiple_registers_once(c, 1, 0, values); });
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "Modbus RTU context is not initialized");
    // Nothing was retried, nothing was sent.
    EXPECT_TRUE(logs.messages(log::Level::Warn).empty());
    EXPECT_TRUE(sim_.requests().empty());
}

// An operation abandoned while it waits for a reply releases the context lock, and a queued
// operation that is cancelled leaves the queue without touching the device.
TEST_F(RegisterSimTest, CancellationReleasesTheContextLock) {
    // From here on the simulator leaves requests unanswered, so the first operation stays busy and
    // keeps the lock.
    sim_.command("fault silence forever");
    auto read = [](std::shared_ptr<rt::Guarded<DeviceContext>> ctx, std::uint16_t address) -> asio::awaitable<void> {
        auto locked = co_await ctx->lock();
        auto r = co_await read_holding_registers(*locked, 1, address, 1);
        // Throwing hands the failure to the task, where get() rethrows it in the test.
        if (!r) throw std::runtime_error(r.error().message());
    };
    // Keeps the lock and asks the silent hand again and again, so that it waits for a reply
    // whenever the cancellation comes.
    auto hold = [](std::shared_ptr<rt::Guarded<DeviceContext>> ctx) -> asio::awaitable<void> {
        auto locked = co_await ctx->lock();
        // The loop has no exit of its own and ignores errors such as timeouts, so cancellation is
        // what ends it.
        for (;;) (void)co_await read_holding_registers(*locked, 1, 1, 1);
    };
    Task waiting_for_reply(hold(ctx_));
    // A request seen by the simulator proves that the first task owns the lock. Starting the
    // others sooner could let one of them take it instead.
    ASSERT_TRUE(qv::testing::eventually([&] { return sim_.requests().size() == 1; }));
    Task queued(read(ctx_, 2));
    Task next(read(ctx_, 3));
    // Both tasks must be waiting in the queue before the cancel, or it might reach one that hasn't
    // asked for the lock yet.
    ASSERT_TRUE(qv::testing::eventually([&] { return ctx_->mutex().waiters() == 2; }));

    queued.cancel();
    ASSERT_TRUE(queued.finished_within(1s));
    // aborted() consumes the task's result, so it can be asked once per task, and the bounded wait
    // before it keeps it from blocking forever.
    EXPECT_TRUE(queued.aborted());
    // The count drops from 2 to 1 while the lock is still held, so the cancelled waiter has left
    // the queue by itself and not by getting its turn.
    EXPECT_EQ(ctx_->mutex().waiters(), 1u);

    // Cancelling the holder unwinds its coroutine and destroys the guard, which lets the remaining
    // waiter proceed.
    waiting_for_reply.cancel();
    ASSERT_TRUE(waiting_for_reply.finished_within(1s));
    EXPECT_TRUE(waiting_for_reply.aborted());

    // The silence has to end before the wait below, since the last read needs a reply to succeed.
    sim_.command("clear");
    ASSERT_TRUE(next.finished_within(1s));
    next.get();
    const auto requests = sim_.requests();
    ASSERT_FALSE(requests.empty());
    // This is the read of address 3 by the task that stayed in the queue; address 2 belonged to
    // the cancelled one and must not appear.
    EXPECT_EQ(requests.back(), "1:3:3:1");
    for (const auto& r : requests) EXPECT_NE(r, "1:3:2:1") << "the cancelled queued read reached the device";
}

}  // namespace
}  // namespace qv::modbus
