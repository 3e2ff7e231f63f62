// The collection loop of a started collector, and the thread that runs it. The loop ticks at
// the live motor frequency; each tick runs the step (or, for generation-3 motor-and-touch
// collectors, the two steps) that the live rates make due, counts the outcome, and waits until
// the next tick is due in slices of at most 5 ms, looking at the run's stop token between
// them. It runs on a worker of COLLECTOR_RUNTIME; the collector thread waits for it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "halvex/collection_steps.hpp"
#include "halvex/data_collector.hpp"

namespace qv::halvex {

enum class StepKind : std::uint8_t {
    Motor,
    V3Motor,
    V3Touch,
    Capacitive,
    Vendor,
    PressureSummary,
    PressureDetailed,
    PressureHybrid,
};

// What the schedule needs to know of a collector, fixed when its loop starts.
struct LoopShape {
    TouchSensorType touch_sensor_type = TouchSensorType::None;
    bool v3_motor = false;  // the V3Basic and V3Full sets
    bool v3_full = false;
    bool has_summary = false;
    bool has_detailed = false;
    bool has_touch = false;
    std::uint32_t detailed_ratio = 0;  // not 0: hybrid pressure mode

    static LoopShape of(const DataCollector& collector);
    bool hybrid() const { return detailed_ratio != 0; }
};

namespace loop_rules {

using std::chrono::microseconds;

// 1 000 000 / hz microseconds (hz not 0).
microseconds interval_of(std::uint32_t hz);
// Its whole milliseconds, as the interval line shows them.
std::uint64_t whole_ms(microseconds interval);
// The pause of the tick after this one: the motor rate's interval, the touch rate's when the
// motor rate is 0, 100 ms when both are.
microseconds next_interval(std::uint32_t motor_hz, std::uint32_t touch_hz);
// The longest single sleep while waiting out `interval`: at most 5 ms, at least 1 ms.
microseconds sleep_slice(microseconds interval);
// Whether the touch channel is due in tick `loop_count` at these live rates.
bool touch_due(std::uint32_t motor_hz, std::uint32_t touch_hz, bool has_touch, std::uint64_t loop_count);
// The generation-3 touch rule: a touch rate above a motor rate that is not 0 never comes due.
bool v3_touch_due(std::uint32_t motor_hz, std::uint32_t touch_hz, bool has_touch, std::uint64_t loop_count);
// The ratio the interval line shows at start: 0 without touch.
std::uint32_t start_touch_ratio(std::uint32_t motor_hz, std::uint32_t touch_hz, bool has_touch);

// When ticks start. A tick is due one interval after the previous one was due, so a sleep that
// wakes late does not delay the ticks after it. A tick that ends at or past the time the next
// one was due starts the next at once, and the schedule goes on from there: lost time is not
// caught up.
class TickPacer {
public:
    using time_point = StepClock::time_point;
    using duration = StepClock::duration;

    // The first tick is due at `start`.
    explicit TickPacer(time_point start);
    // When the tick in progress was due.
    time_point due() const { return due_; }
    // The tick in progress ended at `now`; the next is paced by `interval`.
    void end_tick(time_point now, microseconds interval);
    // Waiting at `now`: the next sleep, at most `slice`; zero when the next tick is due.
    duration next_sleep(time_point now, duration slice) const;

private:
    time_point due_;
};

// The steps of tick `loop_count`, in order (at most two).
struct Ticks {
    std::array<StepKind, 2> steps{};
    std::uint8_t count = 0;
    void add(StepKind k) { steps[count++] = k; }
};
Ticks schedule(const LoopShape& shape, std::uint32_t motor_hz, std::uint32_t touch_hz, std::uint64_t loop_count);

}  // namespace loop_rules

// Counts and time totals per channel, and the line that shows them.
struct CollectionStats {
    std::uint64_t motor_success = 0, motor_errors = 0;
    std::uint64_t touch_success = 0, touch_errors = 0;
    std::uint64_t detailed_success = 0, detailed_errors = 0;
    StepClock::duration motor_total{}, touch_total{}, detailed_total{};

    // Counts one step outcome and logs its error when the pacing rules say so.
    void account(StepKind step, bool hybrid, const StepResult& result);
};
void log_collection_stats(const CollectionStats& stats, std::uint64_t loop_count);

// Runs until the run's stop token is found clear. Step errors never end it.
[[nodiscard]] asio::awaitable<void> run_collector(std::shared_ptr<DataCollector> collector,
                                                  std::shared_ptr<CollectorRun> run);

// Starts the collector thread of `run`: it takes COLLECTOR_RUNTIME (building it if need be),
// runs the loop on one of its workers and waits for it. A runtime that cannot be built, or a
// loop that fails, ends the thread abnormally. Throws std::system_error when the system
// refuses a thread.
CollectorThread start_collector_thread(std::shared_ptr<DataCollector> collector, std::shared_ptr<CollectorRun> run);

}  // namespace qv::halvex
