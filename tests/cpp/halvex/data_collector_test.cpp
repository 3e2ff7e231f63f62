/*
 * Exercises the data collector without a device: its live rates, its run flag, and the checks on
 * frequencies and slave ids that guard a configuration. The log texts are part of the expected
 * behaviour, so tests that compare them clear the shared capture once the collector has been
 * built. The CollectorThread tests stand apart and start real threads, using atomics to force the
 * order of events they need.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <thread>

#include "halvex/data_collector.hpp"
#include "support/log_capture.hpp"

namespace qv::halvex {
namespace {

using testing::LogCapture;

// Builds a collector with motor data alone and no touch sensor. The config is filled by position,
// and the two rates have the same type, so swapping them would still compile.
std::shared_ptr<DataCollector> basic_collector(std::uint32_t motor = 1000, std::uint32_t touch = 0) {
    CollectorConfig config{motor, touch, 0, 1, TouchSensorType::None, true};
    return new_data_collector(buffers::Basic{MotorStatusBuffer(10)}, config, nullptr, kTouchQueueLimit);
}

TEST(DataCollectorTest, NewCollectorTakesItsLiveRatesFromTheConfig) {
    // The two rates differ, so a mix-up between motor and touch would show in the checks below.
    CollectorConfig config{500, 50, 5, 7, TouchSensorType::Pressure, false};
    auto c = new_data_collector(buffers::Pressure{PressureSummaryBuffer(1), PressureDetailedBuffer(1), MotorStatusBuffer(1)},
                                config, nullptr, kTouchQueueLimit);
    EXPECT_FALSE(c->is_running());
    EXPECT_EQ(c->motor_frequency(), 500u);
    EXPECT_EQ(c->touch_frequency(), 50u);
    // Both limits are 1000 although the buffers were built with size 1: how much a queue may hold
    // does not follow from its initial size.
    EXPECT_EQ(c->motor_queue_limit, 1000u);
    EXPECT_EQ(c->touch_queue_limit, 1000u);
    // The index counts from zero, so Pressure has to stay the fifth alternative.
    EXPECT_EQ(c->buffers.index(), 4u);  // tag of Pressure
    EXPECT_EQ(fmt::format("{}", c->config.touch_sensor_type), "Pressure");
}

TEST(DataCollectorTest, FrequencyUpdatesLogOnlyOnChangeAndLeaveTheConfig) {
    auto& logs = LogCapture::get();
    auto c = basic_collector();
    logs.clear();
    // Three calls give two messages: 0 to 100 is logged, 100 to 100 is silent, and 100 to 0 is
    // logged. Zero is accepted here as a live rate.
    c->update_touch_frequency(100);
    c->update_touch_frequency(100);
    c->update_touch_frequency(0);
    c->update_motor_frequency(1000);  // unchanged: silent
    // The largest 32-bit value must be stored and printed as unsigned, 4294967295 and not -1.
    c->update_motor_frequency(std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(logs.messages(log::Level::Info),
              (std::vector<std::string>{"Touch frequency updated: 0Hz -> 100Hz", "Touch frequency updated: 100Hz -> 0Hz",
                                        "Motor frequency updated: 1000Hz -> 4294967295Hz"}));
    for (const auto& r : logs.records()) EXPECT_EQ(r.target, kCollectorTarget);
    EXPECT_EQ(c->touch_frequency(), 0u);
    EXPECT_EQ(c->motor_frequency(), 4294967295u);
    EXPECT_EQ(c->config.motor_frequency, 1000u);
}

TEST(DataCollectorTest, StartAndStopFlipTheFlagAndLogOnlyOnChange) {
    auto& logs = LogCapture::get();
    auto c = basic_collector();
    logs.clear();
    c->stop();  // never started: silent
    // A successful start writes neither a warning nor an info record, as the exact lists at the
    // end of the test show; its return value is the sign that the flag changed.
    EXPECT_TRUE(c->start());
    EXPECT_TRUE(c->is_running());
    EXPECT_FALSE(c->start());
    c->stop();
    c->stop();
    EXPECT_FALSE(c->is_running());
    EXPECT_EQ(logs.messages(log::Level::Warn), std::vector<std::string>{"Data collector is already running"});
    EXPECT_EQ(logs.messages(log::Level::Info), std::vector<std::string>{"Data collector stop signal sent"});
}

TEST(DataCollectorTest, FrequencyChecksInTheirOrder) {
    const std::string zero = "Frequency must be greater than 0";
    const std::string order = "Motor frequency must be greater than or equal to touch frequency";
    // An initializer_list does not own its elements. The rows are built in place inside the array,
    // which keeps their values alive for the loop.
    struct Case {
        // Holds the motor rate too, so a zero motor is caught by the same check as a zero touch
        // rate.
        std::initializer_list<std::uint32_t> nonzero;
        std::uint32_t motor;
        std::initializer_list<std::uint32_t> at_most_motor;
        std::string error;  // empty: accepted
    };
    // The zero check covers the whole first list before the order check begins. With {100, 50,
    // 200} and motor 100, no value is zero, 50 passes, and 200 exceeds 100, which gives the order
    // error. With {0, 200} and motor 0 both rules are broken, and the zero error is the one
    // reported. Equal rates pass.
    const Case cases[] = {
        {{1000}, 1000, {}, ""},
        {{0}, 0, {}, zero},
        {{100, 200}, 100, {200}, order},       // capacitive with touch above motor
        {{100, 200}, 100, {}, ""},             // Force3D and array pressure: no order check
        {{100, 0}, 100, {0}, zero},            // zero touch is reported before the order
        {{0, 200}, 0, {200}, zero},
        {{100, 50, 200}, 100, {50, 200}, order},  // hybrid: detailed above motor
        {{100, 10, 50}, 100, {10, 50}, ""},       // summary and detailed not compared
        {{100, 100}, 100, {100}, ""},
    };
    for (const auto& c : cases) {
        auto r = check_frequencies(c.nonzero, c.motor, c.at_most_motor);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().message();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

TEST(DataCollectorTest, SlaveIdsOutsideThePerSlaveTableAreRefused) {
    EXPECT_TRUE(check_collector_slave(0));
    EXPECT_TRUE(check_collector_slave(247));
    // 248 is the first refused id and 255 the largest a uint8_t can hold, so both ends of the
    // refused range are covered.
    for (int id : {248, 255}) {
        auto r = check_collector_slave(static_cast<std::uint8_t>(id));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), fmt::format("Slave id {} is outside the per-slave table (0~247)", id));
    }
}

TEST(CollectorThreadTest, JoinTellsANormalEndFromAnAbnormalOne) {
    std::atomic<bool> ran{false};
    CollectorThread normal([&] { ran = true; });
    EXPECT_TRUE(normal.join());
    EXPECT_TRUE(ran);

    // The exception must be caught inside the thread, since one that leaves a thread function ends
    // the process; join reports it as false.
    CollectorThread failing([] { throw std::runtime_error("Worker threads cannot be set to 0"); });
    EXPECT_FALSE(failing.join());
}

TEST(CollectorThreadTest, DroppingAnUnjoinedHandleDetachesTheThread) {
    // The thread sets done as its last act, when the test may already be returning. Shared
    // ownership keeps both flags alive for whichever side finishes last.
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<std::atomic<bool>>(false);
    {
        CollectorThread t([done, release] {
            while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            *done = true;
        });
        std::optional<CollectorThread> slot;
        // Moving hands the running thread to slot, so t no longer refers to it when both are
        // destroyed.
        slot.emplace(std::move(t));
        EXPECT_FALSE(slot->is_current_thread());
    }  // both handles dropped while the thread runs: no terminate
    *release = true;
    while (!*done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Reaching this line is the result: destroying a joinable std::thread would have ended the
    // process.
    SUCCEED();
}

TEST(CollectorThreadTest, TheThreadKnowsItself) {
    // Starts at -1 so that a thread body that never ran differs from one that answered no.
    std::atomic<int> answer{-1};
    std::optional<CollectorThread> slot;
    // The new thread can run before emplace has finished filling slot. It waits for this flag, so
    // it reads slot only when the handle is in place.
    std::atomic<bool> stored{false};
    slot.emplace([&] {
        while (!stored) std::this_thread::yield();
        answer = slot->is_current_thread() ? 1 : 0;
    });
    stored = true;
    EXPECT_TRUE(slot->join());
    EXPECT_EQ(answer, 1);
}

}  // namespace
}  // namespace qv::halvex
