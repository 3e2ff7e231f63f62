#include <gtest/gtest.h>

#include <numeric>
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

// One tick of a paced run: how long its work takes, the interval that paces the tick after it,
// and how late every sleep before that tick wakes (timers overshoot, more so on a busy system).
struct TickPlan {
    microseconds work, interval, late;
};

// Times from the clock's epoch, so that a failure prints them.
struct TickSeen {
    TickPacer::duration due, start;
    std::vector<TickPacer::duration> sleeps;  // the sleeps that led up to this tick
};

// Runs the ticks of `plan` through a pacer on a clock of the test's own; the first tick is due
// and starts at the clock's epoch. Returns what each tick saw, the first one included.
std::vector<TickSeen> run_ticks(const std::vector<TickPlan>& plan) {
    TickPacer::time_point now{};
    TickPacer pacer(now);
    const TickPacer::time_point epoch = now;
    std::vector<TickSeen> seen{{pacer.due() - epoch, now - epoch, {}}};
    for (const auto& tick : plan) {
        now += tick.work;
        pacer.end_tick(now, tick.interval);
        TickSeen next;
        const auto slice = std::chrono::duration_cast<TickPacer::duration>(sleep_slice(tick.interval));
        for (auto d = pacer.next_sleep(now, slice); d != TickPacer::duration::zero(); d = pacer.next_sleep(now, slice)) {
            next.sleeps.push_back(d);
            if (next.sleeps.size() > 100'000) {
                ADD_FAILURE() << "the pacer never lets the next tick start";
                return seen;
            }
            now += d + tick.late;
        }
        next.due = pacer.due() - epoch;
        next.start = now - epoch;
        seen.push_back(std::move(next));
    }
    return seen;
}

TickPacer::duration total(const std::vector<TickPacer::duration>& sleeps) {
    return std::accumulate(sleeps.begin(), sleeps.end(), TickPacer::duration::zero());
}

TEST(CollectionLoopPacing, LateWakeUpsDoNotAddUpWhileTheWorkFits) {
    // 1 kHz, 300 us of work, every wake-up 45 us late: each tick is due one interval after the
    // previous one was due, and starts 45 us after that, never later.
    const std::vector<TickPlan> plan(1000, TickPlan{microseconds(300), microseconds(1000), microseconds(45)});
    const auto seen = run_ticks(plan);
    ASSERT_EQ(seen.size(), plan.size() + 1);
    for (std::size_t i = 1; i < seen.size(); ++i) {
        ASSERT_EQ(seen[i].due - seen[i - 1].due, microseconds(1000)) << "tick " << i;
        ASSERT_EQ(seen[i].start - seen[i].due, microseconds(45)) << "tick " << i;
    }
    EXPECT_EQ(seen.back().due - seen.front().due, 1000 * microseconds(1000));
}

TEST(CollectionLoopPacing, SlicedWaitsEndWhenTheTickIsDue) {
    // 1 Hz: the wait is cut into slices of at most 5 ms, so that a stop is seen within one; each
    // slice wakes late, yet the next tick starts one lateness after it was due, not 200.
    const auto seen = run_ticks({{microseconds(1000), microseconds(1'000'000), microseconds(45)},
                                 {microseconds(1000), microseconds(1'000'000), microseconds(45)}});
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].due, seen[i - 1].due + microseconds(1'000'000));
        EXPECT_EQ(seen[i].start - seen[i].due, microseconds(45));
        ASSERT_FALSE(seen[i].sleeps.empty());
        for (auto d : seen[i].sleeps) EXPECT_LE(d, microseconds(5000));
    }
}

TEST(CollectionLoopPacing, ALateStartWhoseWorkFitsKeepsTheSchedule) {
    // The second tick wakes 400 us late and works 300 us: it still ends before the third is
    // due, so the third is due one interval after the second was due.
    const auto seen = run_ticks({{microseconds(100), microseconds(1000), microseconds(400)},
                                 {microseconds(300), microseconds(1000), microseconds(0)},
                                 {microseconds(100), microseconds(1000), microseconds(0)}});
    EXPECT_EQ(seen[1].due, seen[0].due + microseconds(1000));
    EXPECT_EQ(seen[1].start, seen[1].due + microseconds(400));
    EXPECT_EQ(seen[2].due, seen[1].due + microseconds(1000));
    EXPECT_EQ(seen[2].start, seen[2].due);
    EXPECT_EQ(total(seen[2].sleeps), microseconds(300));
    EXPECT_EQ(seen[3].due, seen[2].due + microseconds(1000));
}

TEST(CollectionLoopPacing, AnOverrunStartsTheNextTickAtOnceAndGivesUpTheLostTime) {
    using P = TickPlan;
    const microseconds i(1000), none(0);
    // Tick 1 works 2.5 intervals; tick 3 wakes 400 us late and then works 700 us, so that it too
    // ends past the time the next tick was due.
    const auto seen = run_ticks({P{microseconds(200), i, none}, P{microseconds(2500), i, none},
                                 P{microseconds(200), i, microseconds(400)}, P{microseconds(700), i, none},
                                 P{microseconds(200), i, none}});
    const auto end_of = [&](std::size_t k, microseconds work) { return seen[k].start + work; };
    // After each overrun: no sleep, the next tick is due and starts when the overrun ended ...
    EXPECT_TRUE(seen[2].sleeps.empty());
    EXPECT_EQ(seen[2].due, end_of(1, microseconds(2500)));
    EXPECT_EQ(seen[2].start, seen[2].due);
    EXPECT_TRUE(seen[4].sleeps.empty());
    EXPECT_EQ(seen[4].due, end_of(3, microseconds(700)));
    EXPECT_EQ(seen[4].start, seen[4].due);
    // ... and the schedule goes on from there: the tick after waits out a whole interval from
    // that restart, with no tick squeezed in to make up for the lost time.
    EXPECT_EQ(seen[3].due, seen[2].due + i);
    EXPECT_EQ(total(seen[3].sleeps), i - microseconds(200));
    EXPECT_EQ(seen[5].due, seen[4].due + i);
    EXPECT_EQ(total(seen[5].sleeps), i - microseconds(200));
}

TEST(CollectionLoopPacing, ANewRatePacesFromThePreviousDueTime) {
    // The live rate drops from 1000 to 500 Hz, then rises to 2000 Hz (its slice is 1 ms, more
    // than its interval: one sleep covers it).
    using P = TickPlan;
    const microseconds late(30);
    const auto seen = run_ticks({P{microseconds(100), microseconds(1000), late},
                                 P{microseconds(100), microseconds(2000), late},
                                 P{microseconds(100), microseconds(500), late},
                                 P{microseconds(100), microseconds(500), late}});
    EXPECT_EQ(seen[1].due - seen[0].due, microseconds(1000));
    EXPECT_EQ(seen[2].due - seen[1].due, microseconds(2000));
    EXPECT_EQ(seen[3].due - seen[2].due, microseconds(500));
    EXPECT_EQ(seen[4].due - seen[3].due, microseconds(500));
    for (std::size_t k = 1; k < seen.size(); ++k) EXPECT_EQ(seen[k].start - seen[k].due, late) << k;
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
