/*
 * Checks how a callback registry routes CAN and Modbus calls to what is registered for them, and
 * which errors come back. A recording fake fills the callable slots and returns configured
 * results, while lambdas act as adapter handlers for CAN. The later tests replace slots while
 * calls are running, from inside the call or from another thread. Work that could deadlock there
 * runs on a detached thread with a time limit, so it shares ownership of its state.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "callback/callback_rs.hpp"
#include "support/log_capture.hpp"

namespace qv::callback {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Values = std::vector<std::uint16_t>;
using qv::testing::LogCapture;

// Stands in for a Python object: records its calls and gives the configured results.
class FakeCallable final : public ForeignCallable {
public:
    // Mutable because the const overrides append to it. Tests read it without the lock, so only
    // after the calls have returned.
    mutable std::vector<std::string> calls;
    // Answers both the CAN send and the Modbus write; success until a test stores an error.
    Status tx_result;
    Result<CanFrame> rx_result = CanFrame{0x55, {9}};
    // One register, so an unchanged fake satisfies only reads that ask for a count of 1.
    Result<Values> read_result = Values{7};
    std::function<void()> during_call;  // runs inside every call

    Status call_can_tx(std::uint8_t slave, std::uint32_t id, std::span<const std::uint8_t> data) const override {
        // The identifier is recorded in upper-case hex without a prefix, the slave and the bytes
        // in decimal: slave 3, 0x1FF and {1, 42} become "tx 3 1FF [1,42]".
        record(fmt::format("tx {} {:X} [{}]", slave, id, fmt::join(data, ",")));
        return tx_result;
    }
    Result<CanFrame> call_can_rx(std::uint8_t slave, std::uint32_t id, std::uint8_t count) const override {
        record(fmt::format("rx {} {:X} {}", slave, id, count));
        return rx_result;
    }
    Status call_modbus_write(std::uint8_t slave, std::uint16_t address,
                             std::span<const std::uint16_t> values) const override {
        record(fmt::format("write {} {} [{}]", slave, address, fmt::join(values, ",")));
        return tx_result;
    }
    Result<Values> call_modbus_read(std::uint8_t slave, std::uint16_t address, std::uint16_t count) const override {
        // Input and holding reads both arrive here and leave the same text, so a test that must
        // tell the two slots apart gives each its own object.
        record(fmt::format("read {} {} {}", slave, address, count));
        return read_result;
    }

private:
    void record(std::string call) const {
        {
            // The lock covers only the append. It is released before the hook runs, so a hook may
            // call this same object again without blocking on a mutex its thread already holds.
            std::lock_guard lk(mu_);
            calls.push_back(std::move(call));
        }
        if (during_call) during_call();
    }
    mutable std::mutex mu_;
};

// A call on an empty slot returns an error with a text of its own, so a message tells which of the
// five slots was empty.
TEST(CallbackRegistryTest, EmptySlotsGiveTheirTexts) {
    CallbackRegistry r;
    const Bytes data{1};
    const Values values{1};
    EXPECT_EQ(r.can_write(1, 2, data).error().message(), "CAN TX callback not set");
    EXPECT_EQ(r.can_read(1, 2, 1).error().message(), "CAN FD read callback not set");
    EXPECT_EQ(r.call_modbus_write_callback(1, 2, values).error().message(), "Modbus write callback not set");
    EXPECT_EQ(r.call_modbus_read_input_callback(1, 2, 3).error().message(), "Modbus read input callback not set");
    EXPECT_EQ(r.call_modbus_read_holding_callback(1, 2, 3).error().message(), "Modbus read holding callback not set");
    EXPECT_FALSE(r.has_modbus_write_callback());
    EXPECT_FALSE(r.has_modbus_read_input_callback());
    EXPECT_FALSE(r.has_modbus_read_holding_callback());
}

TEST(CallbackRegistryTest, EachSlotCallsItsOwnObject) {
    CallbackRegistry r;
    auto tx = std::make_shared<FakeCallable>(), rx = std::make_shared<FakeCallable>();
    auto write = std::make_shared<FakeCallable>(), input = std::make_shared<FakeCallable>();
    auto holding = std::make_shared<FakeCallable>();
    // The two results differ, so crossed input and holding slots would show. Their sizes match the
    // counts of 2 and 1 asked below, as another size would be an error.
    input->read_result = Values{1, 2};
    holding->read_result = Values{3};
    r.set_callable(CallableSlot::CanTx, tx);
    r.set_callable(CallableSlot::CanRx, rx);
    r.set_callable(CallableSlot::ModbusWrite, write);
    r.set_callable(CallableSlot::ModbusReadInput, input);
    r.set_callable(CallableSlot::ModbusReadHolding, holding);
    EXPECT_TRUE(r.has_modbus_write_callback() && r.has_modbus_read_input_callback() &&
                r.has_modbus_read_holding_callback());

    const Bytes data{1, 42};
    const Values values{5, 6};
    ASSERT_TRUE(r.can_write(3, 0x1FF, data));
    // A count of 0 reaches the object as it is; the record checked below ends in 0.
    EXPECT_EQ(*r.can_read(3, 0x1FF, 0), (CanFrame{0x55, {9}}));
    ASSERT_TRUE(r.call_modbus_write_callback(4, 100, values));
    EXPECT_EQ(*r.call_modbus_read_input_callback(4, 10, 2), (Values{1, 2}));
    EXPECT_EQ(*r.call_modbus_read_holding_callback(4, 11, 1), (Values{3}));
    EXPECT_EQ(tx->calls, (std::vector<std::string>{"tx 3 1FF [1,42]"}));
    EXPECT_EQ(rx->calls, (std::vector<std::string>{"rx 3 1FF 0"}));
    EXPECT_EQ(write->calls, (std::vector<std::string>{"write 4 100 [5,6]"}));
    EXPECT_EQ(input->calls, (std::vector<std::string>{"read 4 10 2"}));
    EXPECT_EQ(holding->calls, (std::vector<std::string>{"read 4 11 1"}));

    // Failures come back unchanged.
    tx->tx_result = std::unexpected(Error("TypeError: boom"));
    rx->rx_result = std::unexpected(Error("ValueError: bad"));
    EXPECT_EQ(r.can_write(3, 1, data).error().message(), "TypeError: boom");
    EXPECT_EQ(r.can_read(3, 1, 1).error().message(), "ValueError: bad");
}

// The size of a register reply is compared with the count in both directions: three registers fail
// for a count of 2 as well as for 4, and nothing is cut or padded.
TEST(CallbackRegistryTest, RegisterReadsGiveExactlyTheCountAsked) {
    CallbackRegistry r;
    auto input = std::make_shared<FakeCallable>(), holding = std::make_shared<FakeCallable>();
    r.set_callable(CallableSlot::ModbusReadInput, input);
    r.set_callable(CallableSlot::ModbusReadHolding, holding);
    input->read_result = Values{1, 2, 3};
    holding->read_result = Values{};
    EXPECT_EQ(*r.call_modbus_read_input_callback(1, 0, 3), (Values{1, 2, 3}));
    EXPECT_EQ(r.call_modbus_read_input_callback(1, 0, 2).error().message(),
              "Modbus read input callback: expected 2 registers, received 3");
    EXPECT_EQ(r.call_modbus_read_input_callback(1, 0, 4).error().message(),
              "Modbus read input callback: expected 4 registers, received 3");
    // Nothing asked and nothing received counts as a match, so an empty reply is an error only
    // when registers were wanted.
    EXPECT_EQ(*r.call_modbus_read_holding_callback(1, 0, 0), Values{});
    EXPECT_EQ(r.call_modbus_read_holding_callback(1, 0, 1).error().message(),
              "Modbus read holding callback: expected 1 registers, received 0");
    // The callback's own failure comes first.
    input->read_result = std::unexpected(Error("ValueError: bad"));
    EXPECT_EQ(r.call_modbus_read_input_callback(1, 0, 2).error().message(), "ValueError: bad");
}

// A count of 1 limits the reply to 64 bytes, the largest payload of a CAN FD frame. The test takes
// both sides of the limit, 64 and 65.
TEST(CallbackRegistryTest, OneFrameReadsGiveOneFrameAtMost) {
    CallbackRegistry r;
    auto python = std::make_shared<FakeCallable>();
    r.set_callable(CallableSlot::CanRx, python);
    // Parentheses matter: this is 64 bytes of value 1, while braces would make the two bytes 64
    // and 1.
    python->rx_result = CanFrame{0x10, Bytes(64, 1)};
    EXPECT_EQ(r.can_read(1, 0x10, 1)->data.size(), 64u);
    python->rx_result = CanFrame{0x10, Bytes(65, 1)};
    EXPECT_EQ(r.can_read(1, 0x10, 1).error().message(),
              "invalid CAN reply length, expected at most 64 bytes, received 65");
    // A multi-frame read (count 0) takes a whole train of frames.
    EXPECT_EQ(r.can_read(1, 0x10, 0)->data.size(), 65u);
    // The same from an adapter's handler.
    r.register_can_rx_handler([](std::uint8_t, std::uint32_t id, std::uint8_t) -> Result<CanFrame> {
        return CanFrame{id, Bytes(200, 2)};
    });
    // The received 200 shows that the handler answered: the Python object is still registered and
    // would have given 65 bytes.
    EXPECT_EQ(r.can_read(1, 0x20, 1).error().message(),
              "invalid CAN reply length, expected at most 64 bytes, received 200");
    EXPECT_EQ(r.can_read(1, 0x20, 0)->data.size(), 200u);
}

TEST(CallbackRegistryTest, AdapterHandlersTakePrecedenceOverPythonObjects) {
    CallbackRegistry r;
    auto python = std::make_shared<FakeCallable>();
    r.set_callable(CallableSlot::CanTx, python);
    r.set_callable(CallableSlot::CanRx, python);
    std::vector<Bytes> sent;
    r.register_can_tx_handler([&](std::uint8_t, std::uint32_t, Bytes data) -> Status {
        // The handler records the data and then fails, which shows that its error goes to the
        // caller without a second try through the Python object.
        sent.push_back(std::move(data));
        return fail("adapter send failed");
    });
    r.register_can_rx_handler([](std::uint8_t slave, std::uint32_t id, std::uint8_t count) -> Result<CanFrame> {
        // All three arguments enter the identifier, so one value checks that each arrives: 0x100 +
        // 1 + 2 = 0x103.
        return CanFrame{id + slave + count, {}};
    });
    const Bytes data{7};
    EXPECT_EQ(r.can_write(1, 2, data).error().message(), "adapter send failed");
    EXPECT_EQ(*r.can_read(1, 0x100, 2), (CanFrame{0x103, {}}));
    // A Python object registered after the adapter does not displace it either.
    r.set_callable(CallableSlot::CanTx, std::make_shared<FakeCallable>());
    // The new object would have reported success, so a failure here means the adapter handler was
    // asked again. The second {7} in the sent list confirms it.
    EXPECT_FALSE(r.can_write(1, 2, data));
    EXPECT_TRUE(python->calls.empty());
    EXPECT_EQ(sent, (std::vector<Bytes>{{7}, {7}}));
}

// An empty payload is replaced by a single zero byte on both paths, the Python object and the
// adapter handler. The log line shows the replaced data, [00], not an empty list.
TEST(CallbackRegistryTest, EmptyFrameGoesOutAsOneZeroByte) {
    // The whole list of debug messages is compared at the end, so messages left by earlier tests
    // have to go first.
    LogCapture::get().clear();
    CallbackRegistry r;
    auto python = std::make_shared<FakeCallable>();
    r.set_callable(CallableSlot::CanTx, python);
    ASSERT_TRUE(r.can_write(0xAB, 0x1ABCDEF, Bytes{}));
    EXPECT_EQ(python->calls, (std::vector<std::string>{"tx 171 1ABCDEF [0]"}));

    Bytes to_adapter;
    r.register_can_tx_handler([&](std::uint8_t, std::uint32_t, Bytes data) -> Status {
        to_adapter = std::move(data);
        return {};
    });
    ASSERT_TRUE(r.can_write(1, 2, Bytes{}));
    EXPECT_EQ(to_adapter, (Bytes{0}));
    ASSERT_TRUE(r.can_write(1, 0x2A, Bytes{1, 42}));
    auto debug = LogCapture::get().messages(log::Level::Debug);
    // Slave and identifier print in hex without padding, data bytes with two digits: slave 1 is
    // 0x1, but byte 1 is 01. The fake recorded the same slave 0xAB in decimal, as 171.
    EXPECT_EQ(debug, (std::vector<std::string>{"CAN write: slave_id=0xAB, can_id=0x1ABCDEF, data=[00]",
                                               "CAN write: slave_id=0x1, can_id=0x2, data=[00]",
                                               "CAN write: slave_id=0x1, can_id=0x2A, data=[01, 2A]"}));
}

TEST(CallbackRegistryTest, ReplacingAHandlerDestroysTheFirst) {
    CallbackRegistry r;
    auto token = std::make_shared<int>(1);
    // Watches the handler's lifetime from outside: the captured token lives as long as some copy
    // of the handler does.
    std::weak_ptr<int> first = token;
    r.register_can_rx_handler([token](std::uint8_t, std::uint32_t, std::uint8_t) -> Result<CanFrame> {
        return CanFrame{static_cast<std::uint32_t>(*token), {}};
    });
    // Leaves the handler's capture as the only owner; with this reference kept, the token would
    // never expire.
    token.reset();
    EXPECT_EQ(r.can_read(0, 0, 1)->id, 1u);
    EXPECT_FALSE(first.expired());
    r.register_can_rx_handler([](std::uint8_t, std::uint32_t, std::uint8_t) -> Result<CanFrame> {
        return CanFrame{2, {}};
    });
    // Checked before the next read, so it is the registration itself that must destroy the old
    // handler, not a later call.
    EXPECT_TRUE(first.expired());
    EXPECT_EQ(r.can_read(0, 0, 1)->id, 2u);
}

// Runs `f` on a thread of its own; false when it has not finished within `limit`. A call that
// never finishes is left behind, detached, so that a deadlock fails the test instead of
// hanging it: `f` must own (share) everything it uses.
template <typename F>
bool finishes_within(F f, std::chrono::milliseconds limit = 2000ms) {
    // Shared with the thread, because after a timeout this function returns while the thread may
    // still set the promise.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread([f = std::move(f), done]() mutable {
        f();
        // Signalled before the thread destroys its copy of the callable, so what that holds may
        // live a moment longer than a true result suggests. An exception leaving the callable
        // would end the process, as nothing here catches it.
        done->set_value();
    }).detach();
    // A future taken from a promise does not wait in its destructor, unlike one from std::async,
    // so a timeout really returns.
    return finished.wait_for(limit) == std::future_status::ready;
}

TEST(CallbackRegistryTest, AnObjectMayReplaceItsOwnSlotWhileItRuns) {
    auto r = std::make_shared<CallbackRegistry>();
    auto second = std::make_shared<FakeCallable>();
    auto first = std::make_shared<FakeCallable>();
    // Weak, because the hook is stored in the object itself: a strong reference there would form a
    // cycle and keep the object alive for good.
    std::weak_ptr<FakeCallable> first_alive = first;
    auto alive_during_call = std::make_shared<std::atomic<bool>>(false);
    first->during_call = [r, second, first_alive, alive_during_call] {
        r->set_callable(CallableSlot::CanTx, second);
        // The running call still holds the object it called.
        *alive_during_call = !first_alive.expired();
    };
    // Moved in, so that the registry is the only owner besides a running call. The object must
    // then expire once it is replaced and its call has ended.
    r->set_callable(CallableSlot::CanTx, std::move(first));
    auto result = std::make_shared<Status>();
    ASSERT_TRUE(finishes_within([r, result] { *result = r->can_write(1, 2, Bytes{3}); }))
        << "the setter waited for the call it was made from";
    // The call keeps the result of the object it started with; the second object records only the
    // later send of {4}.
    EXPECT_TRUE(*result);
    EXPECT_TRUE(*alive_during_call);
    EXPECT_TRUE(first_alive.expired());
    ASSERT_TRUE(r->can_write(1, 2, Bytes{4}));
    EXPECT_EQ(second->calls, (std::vector<std::string>{"tx 1 2 [4]"}));
}

TEST(CallbackRegistryTest, SettersDoNotWaitForRunningCalls) {
    // A setter that waited for a running call would deadlock with a Python call that waits
    // for the interpreter lock the setter's thread holds.
    auto r = std::make_shared<CallbackRegistry>();
    auto entered = std::make_shared<std::promise<void>>();
    auto release = std::make_shared<std::promise<void>>();
    // A shared future is copied along with the handler's captures, which a plain future does not
    // allow.
    std::shared_future<void> released = release->get_future().share();
    r->register_can_rx_handler([entered, released](std::uint8_t, std::uint32_t, std::uint8_t) -> Result<CanFrame> {
        // A promise can be set only once, so this handler may run a single time; a second call
        // would throw here.
        entered->set_value();
        released.wait();
        return CanFrame{1, {1}};
    });
    r->set_callable(CallableSlot::CanRx, std::make_shared<FakeCallable>());
    Result<CanFrame> first_result;
    // Captures locals by reference, so every path must reach the join below. That is why the
    // checks in between use EXPECT: a failing ASSERT would return and destroy a joinable thread,
    // which ends the process.
    std::thread first([&] { first_result = r->can_read(1, 1, 1); });
    // Waits until the call is inside the handler, so that the setters below truly run during it.
    entered->get_future().wait();

    const bool setters_done = finishes_within([r] {
        r->register_can_rx_handler([](std::uint8_t, std::uint32_t, std::uint8_t) -> Result<CanFrame> {
            return CanFrame{2, {2}};
        });
        r->set_callable(CallableSlot::CanRx, std::make_shared<FakeCallable>());
    });
    EXPECT_TRUE(setters_done) << "a setter waited for a running call";
    // Later calls see the new handler while the first one is still running.
    if (setters_done) {
        // Made only once the setters are through: otherwise the first handler could still be in
        // place and would be entered a second time.
        EXPECT_EQ(r->can_read(1, 1, 1)->id, 2u);
    }
    // Must come before the join, since the first call returns only after this.
    release->set_value();
    first.join();
    // The running call still answers with its own handler's frame, although that handler has been
    // replaced.
    EXPECT_EQ(first_result->id, 1u);
}

TEST(CallbackRegistryTest, ParallelCallsWhileSlotsAreReplaced) {
    CallbackRegistry r;
    // Filled before the callers start, as an empty slot would give an error and count as a
    // failure.
    r.set_callable(CallableSlot::ModbusReadHolding, std::make_shared<FakeCallable>());
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            while (!stop) {
                auto v = r.call_modbus_read_holding_callback(1, 2, 1);
                // Every fake returns {7}, which fits the count of 1, so the expected answer is the
                // same whichever object serves the call.
                if (!v || *v != Values{7}) ++failures;
            }
        });
    }
    // Each pass drops the registry's hold on an object that a caller may be using at that moment;
    // the call must still complete with the right value.
    for (int i = 0; i < 2000; ++i) r.set_callable(CallableSlot::ModbusReadHolding, std::make_shared<FakeCallable>());
    stop = true;
    for (auto& t : callers) t.join();
    EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace qv::callback
