#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

#include "halvex/collection_loop.hpp"
#include "utils/collector_runtime.hpp"

namespace qv::halvex {
namespace {

using namespace loop_rules;
using std::chrono::microseconds;
using K = StepKind;

TEST(CollectionLoopRules, IntervalsInWholeMicrosecondsAndTheirMilliseconds) {
    struct Case {
        std::uint32_t hz;
        std::int64_t us;
        std::uint64_t ms;
    };
    for (auto c : {Case{1, 1'000'000, 1000}, Case{3, 333'333, 333}, Case{60, 16'666, 16}, Case{1000, 1000, 1},
                   Case{2000, 500, 0}, Case{1'000'001, 0, 0}}) {
        EXPECT_EQ(interval_of(c.hz).count(), c.us) << c.hz;
        EXPECT_EQ(whole_ms(interval_of(c.hz)), c.ms) << c.hz;
    }
    // The motor rate paces; the touch rate only when the motor rate is 0; 100 ms with neither.
    EXPECT_EQ(next_interval(100, 5), microseconds(10'000));
    EXPECT_EQ(next_interval(0, 5), microseconds(200'000));
    EXPECT_EQ(next_interval(0, 0), microseconds(100'000));
    // Slices come from the interval, between 1 and 5 ms.
    EXPECT_EQ(sleep_slice(microseconds(1'000'000)), microseconds(5000));
    EXPECT_EQ(sleep_slice(microseconds(3000)), microseconds(3000));
    EXPECT_EQ(sleep_slice(microseconds(500)), microseconds(1000));
}

TEST(CollectionLoopRules, TouchComesDueEveryRatioTicksWithinTheMotorRate) {
    // motor, touch, has_touch, loop_count -> due, v3 due
    struct Case {
        std::uint32_t motor, touch;
        bool has_touch;
        std::uint64_t loop;
        bool due, v3_due;
    };
    for (auto c : {Case{1000, 100, true, 0, true, true}, Case{1000, 100, true, 10, true, true},
                   Case{1000, 100, true, 5, false, false}, Case{1000, 300, true, 3, true, true},
                   Case{1000, 0, true, 0, false, false}, Case{1000, 100, false, 0, false, false},
                   // touch above motor: never due (for V3 too, the quotient is 0)
                   Case{100, 200, true, 0, false, false},
                   // motor 0: the ratio is 1, every tick
                   Case{0, 50, true, 7, true, true}}) {
        EXPECT_EQ(touch_due(c.motor, c.touch, c.has_touch, c.loop), c.due) << c.motor << "/" << c.touch << "@" << c.loop;
        EXPECT_EQ(v3_touch_due(c.motor, c.touch, c.has_touch, c.loop), c.v3_due);
    }
    EXPECT_EQ(start_touch_ratio(60, 5, true), 12u);
    EXPECT_EQ(start_touch_ratio(1000, 100, true), 10u);
    EXPECT_EQ(start_touch_ratio(0, 100, true), 1u);
    EXPECT_EQ(start_touch_ratio(1000, 100, false), 0u);
    EXPECT_EQ(start_touch_ratio(100, 200, true), 0u);
}

std::vector<K> steps(const LoopShape& shape, std::uint32_t motor, std::uint32_t touch, std::uint64_t loop) {
    auto t = schedule(shape, motor, touch, loop);
    return {t.steps.begin(), t.steps.begin() + t.count};
}

LoopShape shape(TouchSensorType type, bool v3_full = false, std::uint32_t detailed_ratio = 0, bool summary = true,
                bool detailed = false) {
    LoopShape s;
    s.touch_sensor_type = type;
    s.v3_full = v3_full;
    s.v3_motor = v3_full;
    s.has_summary = summary;
    s.has_detailed = detailed;
    s.has_touch = type != TouchSensorType::None || v3_full;
    s.detailed_ratio = detailed_ratio;
    return s;
}

TEST(CollectionLoopRules, ScheduleByKind) {
    using T = TouchSensorType;
    const auto basic = shape(T::None);
    EXPECT_EQ(steps(basic, 1000, 0, 0), (std::vector<K>{K::Motor}));
    EXPECT_EQ(steps(basic, 0, 0, 0), (std::vector<K>{}));

    LoopShape v3_basic = shape(T::None);
    v3_basic.v3_motor = true;
    EXPECT_EQ(steps(v3_basic, 60, 0, 0), (std::vector<K>{K::V3Motor}));
    const auto v3_full = shape(T::None, true);
    EXPECT_EQ(steps(v3_full, 60, 5, 0), (std::vector<K>{K::V3Motor, K::V3Touch}));
    EXPECT_EQ(steps(v3_full, 60, 5, 1), (std::vector<K>{K::V3Motor}));
    EXPECT_EQ(steps(v3_full, 0, 5, 1), (std::vector<K>{K::V3Touch}));
    EXPECT_EQ(steps(v3_full, 10, 50, 0), (std::vector<K>{K::V3Motor}));

    const auto capacitive = shape(T::Capacitive);
    EXPECT_EQ(steps(capacitive, 1000, 100, 0), (std::vector<K>{K::Capacitive}));
    EXPECT_EQ(steps(capacitive, 1000, 100, 1), (std::vector<K>{K::Motor}));
    EXPECT_EQ(steps(capacitive, 100, 200, 0), (std::vector<K>{K::Motor}));
    EXPECT_EQ(steps(capacitive, 0, 100, 3), (std::vector<K>{K::Capacitive}));
    EXPECT_EQ(steps(shape(T::Force3D), 1000, 10, 100), (std::vector<K>{K::Vendor}));
    EXPECT_EQ(steps(shape(T::ArrayPressure), 1000, 10, 101), (std::vector<K>{K::Motor}));

    // Non-hybrid pressure: summary if the set has one, else detailed, else nothing.
    EXPECT_EQ(steps(shape(T::Pressure), 1000, 100, 0), (std::vector<K>{K::PressureSummary}));
    EXPECT_EQ(steps(shape(T::Pressure, false, 0, false, true), 1000, 10, 0), (std::vector<K>{K::PressureDetailed}));
    EXPECT_EQ(steps(shape(T::Pressure, false, 0, false, false), 1000, 10, 0), (std::vector<K>{}));
    EXPECT_EQ(steps(shape(T::Pressure), 1000, 100, 1), (std::vector<K>{K::Motor}));

    // Hybrid: summary every 10 ticks, detailed every 100.
    const auto hybrid = shape(T::Pressure, false, 100, true, true);
    EXPECT_EQ(steps(hybrid, 1000, 100, 0), (std::vector<K>{K::PressureHybrid}));
    EXPECT_EQ(steps(hybrid, 1000, 100, 10), (std::vector<K>{K::PressureSummary}));
    EXPECT_EQ(steps(hybrid, 1000, 100, 11), (std::vector<K>{K::Motor}));
    // The detailed rule does not depend on the touch rate.
    EXPECT_EQ(steps(hybrid, 1000, 2000, 200), (std::vector<K>{K::PressureDetailed}));
    EXPECT_EQ(steps(hybrid, 0, 0, 100), (std::vector<K>{K::PressureDetailed}));
    EXPECT_EQ(steps(hybrid, 0, 0, 101), (std::vector<K>{}));
}

TEST(CollectionLoopRules, CountsPerChannelAndModeAndTheStopErrors) {
    CollectionStats s;
    StepDurations two;
    two.add(std::chrono::milliseconds(3));
    two.add(std::chrono::milliseconds(5));
    s.account(K::PressureDetailed, true, two);   // hybrid: motor + detailed
    s.account(K::PressureDetailed, false, two);  // not hybrid: motor + touch
    s.account(K::Motor, false, StepResult(std::unexpected(Error("Collector stopped"))));
    s.account(K::V3Touch, false, StepResult(std::unexpected(Error("Collector stopped"))));
    s.account(K::Capacitive, false, StepResult(std::unexpected(Error("Collector stopped"))));  // counted
    s.account(K::PressureHybrid, true, StepResult(std::unexpected(Error("timeout"))));
    EXPECT_EQ(s.motor_success, 2u);
    EXPECT_EQ(s.touch_success, 1u);
    EXPECT_EQ(s.detailed_success, 1u);
    EXPECT_EQ(s.motor_total, std::chrono::milliseconds(6));
    EXPECT_EQ(s.motor_errors, 2u);
    EXPECT_EQ(s.touch_errors, 2u);
    EXPECT_EQ(s.detailed_errors, 1u);
}

TEST(CollectorRuntime, WorkerCountFromTheEnvironment) {
    struct Case {
        std::optional<std::string_view> value;
        std::optional<std::size_t> count;  // nullopt: refused
    };
    for (auto c : std::vector<Case>{{std::nullopt, 4}, {"abc", 4}, {"-2", 4}, {"+", 4}, {"-", 4}, {"", 4},
                                    {" 8", 4}, {"8 ", 4}, {"8", 8}, {"+8", 8}, {"0012", 12},
                                    {"18446744073709551616", 4}, {"\xff", 4}, {"0", std::nullopt},
                                    {"+0", std::nullopt}, {"000", std::nullopt}}) {
        auto r = rt::collector_threads_from(c.value);
        if (c.count) {
            ASSERT_TRUE(r) << (c.value ? *c.value : "unset");
            EXPECT_EQ(*r, *c.count) << (c.value ? *c.value : "unset");
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), "Worker threads cannot be set to 0");
        }
    }
}

}  // namespace
}  // namespace qv::halvex
