/*
 * Runs the periodic collection of motor and touch data for one collector. Each pass reads the
 * current frequencies, lets loop_rules::schedule turn them and the pass number into steps, awaits
 * those steps one after the other, books their results in CollectionStats and then sleeps until
 * TickPacer says the next pass is due. What cannot change during a run, such as the sensor type
 * and the kind of buffers, is captured once in LoopShape. The loop ends when the run's `running`
 * flag is cleared; start_collector_thread puts it on a runtime worker and has a thread wait for
 * its end.
 */
#include "halvex/collection_loop.hpp"

#include <future>
#include <string>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "utils/collector_runtime.hpp"
#include "utils/logging.hpp"

namespace qv::halvex {

using namespace std::chrono_literals;
using std::chrono::microseconds;

// Derives the fixed facts of a run from the configuration and from which buffer alternative is
// held. Full generation-3 buffers imply generation-3 motor steps, and they count as having touch
// even when the sensor type is None.
LoopShape LoopShape::of(const DataCollector& c) {
    LoopShape s;
    s.touch_sensor_type = c.config.touch_sensor_type;
    s.v3_full = std::holds_alternative<buffers::V3Full>(c.buffers);
    s.v3_motor = s.v3_full || std::holds_alternative<buffers::V3Basic>(c.buffers);
    if (const auto* p = std::get_if<buffers::Pressure>(&c.buffers)) {
        s.has_summary = p->summary.has_value();
        s.has_detailed = p->detailed.has_value();
    }
    s.has_touch = s.touch_sensor_type != TouchSensorType::None || s.v3_full;
    // Whole motor passes per detailed read, e.g. 100 Hz and 20 Hz give 5. It comes from the
    // configured frequencies, so later changes to the current motor frequency do not alter it.
    if (s.touch_sensor_type == TouchSensorType::Pressure && c.config.detailed_frequency != 0)
        s.detailed_ratio = c.config.motor_frequency / c.config.detailed_frequency;
    return s;
}

namespace loop_rules {

// `hz` must not be 0, since it is the divisor. The division drops fractions of a microsecond: 300
// Hz gives 3333 us.
microseconds interval_of(std::uint32_t hz) { return hz == 1 ? microseconds(1'000'000) : microseconds(1'000'000 / hz); }

// Truncates as well, so 3333 us is shown as 3 ms; used for the start messages, not for timing.
std::uint64_t whole_ms(microseconds interval) { return static_cast<std::uint64_t>(interval.count() / 1000); }

// The motor frequency sets the pace, and the touch frequency does so only while motor reads are
// off. With both at 0 the loop still wakes every 100 ms, which lets it notice a frequency that is
// set later.
microseconds next_interval(std::uint32_t motor_hz, std::uint32_t touch_hz) {
    if (motor_hz != 0) return interval_of(motor_hz);
    if (touch_hz != 0) return interval_of(touch_hz);
    return 100ms;
}

// Keeps the slice between 1 ms and 5 ms: an interval of 10 ms gives 5 ms, 2 ms stays 2 ms, and 500
// us gives 1 ms. The slice bounds how long the loop sleeps before it looks at the running flag
// again.
microseconds sleep_slice(microseconds interval) { return std::max<microseconds>(std::min<microseconds>(interval, 5ms), 1ms); }

// Tells whether this pass includes touch. The ratio is a whole number, so 100 Hz motor and 30 Hz
// touch give 3: passes 0, 3 and 6 are due, about 33 reads a second.
bool touch_due(std::uint32_t motor_hz, std::uint32_t touch_hz, bool has_touch, std::uint64_t loop_count) {
    if (touch_hz == 0 || !has_touch) return false;
    // A touch frequency above the motor frequency is never due; without this return the ratio
    // would be 0 and the modulo below would divide by zero.
    if (motor_hz != 0 && motor_hz < touch_hz) return false;
    const std::uint64_t ratio = motor_hz == 0 ? 1 : motor_hz / touch_hz;
    return loop_count % ratio == 0;
}

bool v3_touch_due(std::uint32_t motor_hz, std::uint32_t touch_hz, bool has_touch, std::uint64_t loop_count) {
    if (touch_hz == 0 || !has_touch) return false;
    const std::uint64_t ratio = motor_hz == 0 ? 1 : motor_hz / touch_hz;
    // The ratio is 0 when touch is faster than motor, so it has to be tested before the modulo.
    return ratio != 0 && loop_count % ratio == 0;
}

// Ratio for the start message. 0 stands for no touch reads, either because touch is off or because
// it is faster than the motor frequency, and is reported as motor only.
std::uint32_t start_touch_ratio(std::uint32_t motor_hz, std::uint32_t touch_hz, bool has_touch) {
    if (touch_hz == 0 || !has_touch) return 0;
    return motor_hz == 0 ? 1 : motor_hz / touch_hz;
}

TickPacer::TickPacer(time_point start) : due_(start) {}

// Advances from the previous due time, not from `now`, so late wake-ups do not add up. With a 10
// ms interval and a due time of 10, a pass ending at 14 makes 20 the next one; a pass ending at 25
// makes it 25, so missed passes are dropped instead of being caught up in a burst.
void TickPacer::end_tick(time_point now, microseconds interval) {
    const time_point next = due_ + interval;
    due_ = now < next ? next : now;
}

// Zero means the pass is due and ends the caller's wait. Otherwise the sleep is capped by the time
// left, so a slice never reaches beyond the due time.
TickPacer::duration TickPacer::next_sleep(time_point now, duration slice) const {
    if (now >= due_) return duration::zero();
    return std::min(slice, due_ - now);
}

// Picks the steps of one pass. With sensor type None, motor and generation-3 touch are separate
// steps; for the other types a due touch read replaces the motor step, because the combined step
// delivers motor data too. On pass 0 the modulo tests hold for any ratio, so enabled reads start
// at once.
Ticks schedule(const LoopShape& shape, std::uint32_t motor_hz, std::uint32_t touch_hz, std::uint64_t loop_count) {
    Ticks t;
    auto motor_step = [&] {
        // Adds nothing while the motor frequency is 0, which can leave a pass without steps.
        if (motor_hz != 0) t.add(shape.v3_motor ? StepKind::V3Motor : StepKind::Motor);
    };
    const bool due = touch_due(motor_hz, touch_hz, shape.has_touch, loop_count);
    switch (shape.touch_sensor_type) {
        case TouchSensorType::None:
            motor_step();
            if (shape.v3_full && v3_touch_due(motor_hz, touch_hz, shape.has_touch, loop_count))
                t.add(StepKind::V3Touch);
            break;
        case TouchSensorType::Capacitive:
            if (due) t.add(StepKind::Capacitive);
            else motor_step();
            break;
        case TouchSensorType::Force3D:
        case TouchSensorType::ArrayPressure:
            if (due) t.add(StepKind::Vendor);
            else motor_step();
            break;
        case TouchSensorType::Pressure:
            if (shape.hybrid()) {
                // Summary and detailed reads follow separate ratios. With a touch ratio of 2 and a
                // detailed ratio of 5, pass 0 is hybrid, 1 is motor alone, 2 is summary, 5 is
                // detailed and 10 is hybrid again.
                const bool detailed = loop_count % shape.detailed_ratio == 0;
                if (due && detailed) t.add(StepKind::PressureHybrid);
                else if (due) t.add(StepKind::PressureSummary);
                else if (detailed) t.add(StepKind::PressureDetailed);
                else motor_step();
            } else if (due) {
                // Outside hybrid mode the touch frequency drives whichever buffer exists, with the
                // summary taking precedence.
                if (shape.has_summary) t.add(StepKind::PressureSummary);
                else if (shape.has_detailed) t.add(StepKind::PressureDetailed);
            } else {
                motor_step();
            }
            break;
    }
    return t;
}

}  // namespace loop_rules

namespace {

// A stop is recognised by its text alone, so an error that reports one must keep the words
// "Collector stopped"; with other wording, stopped motor and V3 touch steps would be counted as
// errors.
bool is_stopped(const Error& e) { return e.full().find("Collector stopped") != std::string::npos; }

// These strings reach the logger as runtime formats, which the compiler does not check, so each
// must keep exactly one placeholder. The default covers PressureDetailed.
const char* combined_error_text(StepKind step) {
    switch (step) {
        case StepKind::Capacitive: return "Combined motor+touch data collection error: {}";
        case StepKind::Vendor: return "Combined motor+vendor touch collection error: {}";
        case StepKind::PressureHybrid: return "Combined motor+pressure summary+detailed collection error: {}";
        case StepKind::PressureSummary: return "Combined motor+pressure summary collection error: {}";
        default: return "Combined motor+pressure detailed collection error: {}";
    }
}

// The total is cut to whole milliseconds before the division, which truncates again: 25.9 ms over
// 10 reads gives 2. No successes give 0 instead of a division by zero.
std::uint64_t avg_ms(StepClock::duration total, std::uint64_t success) {
    if (success == 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(total).count()) / success;
}

}  // namespace

// Books one step's result. On success r->values holds one duration per channel, in the order
// motor, touch, detailed, without gaps for channels the step does not have.
void CollectionStats::account(StepKind step, bool hybrid, const StepResult& r) {
    switch (step) {
        case StepKind::Motor:
        case StepKind::V3Motor:
            if (r) {
                ++motor_success;
                motor_total += r->values[0];
            } else if (is_stopped(r.error())) {
                QV_DEBUG(kCollectorTarget, "Motor collection stopped: {}", r.error().full());
            } else {
                // Tested before the increment, so the first failure is logged and then one in a
                // hundred, which keeps a lasting fault from flooding the log.
                if (motor_errors % 100 == 0)
                    QV_WARN(kCollectorTarget, "Motor data collection error: {}", r.error().full());
                ++motor_errors;
            }
            return;
        case StepKind::V3Touch:
            if (r) {
                ++touch_success;
                touch_total += r->values[0];
            } else if (!is_stopped(r.error())) {
                if (touch_errors % 100 == 0)
                    QV_WARN(kCollectorTarget, "V3 touch data collection error: {}", r.error().full());
                ++touch_errors;
            }
            return;
        default:
            break;
    }
    // Combined steps: the motor channel, then touch and/or detailed.
    const bool touch = step != StepKind::PressureDetailed || !hybrid;
    // A detailed read has its own channel only in hybrid mode; otherwise it is the collector's
    // touch read and is counted as touch.
    const bool detailed = step == StepKind::PressureHybrid || (step == StepKind::PressureDetailed && hybrid);
    if (r) {
        // The index moves on only for channels that took part: a hybrid step uses values 0, 1 and
        // 2, while a detailed step in hybrid mode uses 0 for motor and 1 for detailed.
        std::size_t i = 0;
        ++motor_success;
        motor_total += r->values[i++];
        if (touch) {
            ++touch_success;
            touch_total += r->values[i++];
        }
        if (detailed) {
            ++detailed_success;
            detailed_total += r->values[i++];
        }
        return;
    }
    // One failure of a combined step counts against each channel it covers but is logged once,
    // paced by the motor error count that plain motor steps share.
    if (motor_errors % 10 == 0)
        QV_ERROR(kCollectorTarget, fmt::runtime(combined_error_text(step)), r.error().full());
    ++motor_errors;
    if (touch) ++touch_errors;
    if (detailed) ++detailed_errors;
}

void log_collection_stats(const CollectionStats& s, std::uint64_t loop_count) {
    // The detailed column appears once a detailed read has succeeded; until then the shorter line
    // is used.
    if (s.detailed_success != 0) {
        QV_INFO(kCollectorTarget,
                "Collection Stats [Loop: {}] - Motor: success={}, errors={}, avg={}ms | Summary: success={}, "
                "errors={}, avg={}ms | Detailed: success={}, errors={}, avg={}ms",
                loop_count, s.motor_success, s.motor_errors, avg_ms(s.motor_total, s.motor_success), s.touch_success,
                s.touch_errors, avg_ms(s.touch_total, s.touch_success), s.detailed_success, s.detailed_errors,
                avg_ms(s.detailed_total, s.detailed_success));
    } else {
        QV_INFO(kCollectorTarget,
                "Collection Stats [Loop: {}] - Motor: success={}, errors={}, avg={}ms | Touch: success={}, errors={}, "
                "avg={}ms",
                loop_count, s.motor_success, s.motor_errors, avg_ms(s.motor_total, s.motor_success), s.touch_success,
                s.touch_errors, avg_ms(s.touch_total, s.touch_success));
    }
}

namespace {

// Not a coroutine itself: it hands back the awaitable of the chosen step, which the caller awaits.
// The return after the switch covers values that match no enumerator.
asio::awaitable<StepResult> run_step(StepKind kind, StepScope scope) {
    switch (kind) {
        case StepKind::Motor: return collect_motor_data(scope);
        case StepKind::V3Motor: return collect_v3_motor_data(scope);
        case StepKind::V3Touch: return collect_v3_touch_data(scope);
        case StepKind::Capacitive: return collect_capacitive_data(scope);
        case StepKind::Vendor: return collect_vendor_touch_data(scope);
        case StepKind::PressureSummary: return collect_pressure_summary(scope);
        case StepKind::PressureDetailed: return collect_pressure_detailed(scope);
        case StepKind::PressureHybrid: return collect_pressure_hybrid(scope);
    }
    return collect_motor_data(scope);
}

// Optional settings are listed only when they differ from 0 or None, which keeps the start message
// short.
std::string start_parts(const CollectorConfig& config) {
    std::string parts = fmt::format("slave_id: {}, motor_frequency: {}", config.slave_id, config.motor_frequency);
    if (config.touch_frequency != 0) parts += fmt::format(", touch_frequency: {}", config.touch_frequency);
    if (config.detailed_frequency != 0) parts += fmt::format(", detailed_frequency: {}", config.detailed_frequency);
    if (config.touch_sensor_type != TouchSensorType::None)
        parts += fmt::format(", touch_sensor_type: {}", fmt_variant_name(config.touch_sensor_type));
    return parts;
}

}  // namespace

// Both shared pointers are taken by value, so the coroutine frame keeps the collector and the run
// alive across suspensions; the references `c` and `running` depend on that.
asio::awaitable<void> run_collector(std::shared_ptr<DataCollector> collector, std::shared_ptr<CollectorRun> run) {
    DataCollector& c = *collector;
    const std::atomic<bool>& running = run->running;
    const StepScope scope{c, running};
    const LoopShape shape = LoopShape::of(c);

    QV_INFO(kCollectorTarget, "Data collector started: {{ {} }}", start_parts(c.config));
    const std::uint64_t motor_ms = loop_rules::whole_ms(loop_rules::interval_of(c.config.motor_frequency));
    const std::uint32_t ratio = loop_rules::start_touch_ratio(c.motor_frequency(), c.touch_frequency(), shape.has_touch);
    if (shape.hybrid()) {
        QV_INFO(kCollectorTarget,
                "Collection intervals: Motor={}ms, Summary every {} motor collections, Detailed every {} motor "
                "collections (Hybrid mode)",
                motor_ms, ratio, shape.detailed_ratio);
    } else if (ratio != 0) {
        QV_INFO(kCollectorTarget, "Collection intervals: Motor={}ms, Touch every {} motor collections", motor_ms, ratio);
    } else {
        QV_INFO(kCollectorTarget, "Collection intervals: Motor={}ms (motor only)", motor_ms);
    }

    CollectionStats stats;
    std::uint64_t loop_count = 0;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    loop_rules::TickPacer pacer(StepClock::now());
    while (running.load()) {
        // Loaded anew on each pass so that a changed frequency takes effect without a restart.
        // Relaxed order is enough for plain numbers that publish no other data.
        const std::uint32_t motor_hz = c.current_motor_frequency.load(std::memory_order_relaxed);
        const std::uint32_t touch_hz = c.current_touch_frequency.load(std::memory_order_relaxed);
        const auto ticks = loop_rules::schedule(shape, motor_hz, touch_hz, loop_count);
        for (std::uint8_t i = 0; i < ticks.count; ++i) {
            // Steps are awaited one at a time, and a failed result is only counted, so it does not
            // end the loop.
            const StepResult r = co_await run_step(ticks.steps[i], scope);
            stats.account(ticks.steps[i], shape.hybrid(), r);
        }

        ++loop_count;
        // Periodic statistics come every 10,000 passes if enabled; the totals after the loop are
        // logged regardless of that setting.
        if (loop_count % 10'000 == 0 && c.config.enable_stats) log_collection_stats(stats, loop_count);

        // Read again because the steps may have taken a while: a frequency changed meanwhile
        // already shapes this wait.
        const microseconds interval = loop_rules::next_interval(c.current_motor_frequency.load(std::memory_order_relaxed),
                                                                c.current_touch_frequency.load(std::memory_order_relaxed));
        // Must come before the wait, since next_sleep measures against the due time set here.
        pacer.end_tick(StepClock::now(), interval);
        const auto slice = std::chrono::duration_cast<StepClock::duration>(loop_rules::sleep_slice(interval));
        // Waits in slices so that a stop is noticed early: at 1 Hz the flag is checked about every
        // 5 ms instead of once a second.
        while (running.load()) {
            const auto now = StepClock::now();
            const auto part = pacer.next_sleep(now, slice);
            if (part == StepClock::duration::zero()) break;
            pause.expires_at(now + part);
            // With use_awaitable a timer error is thrown; it would leave the coroutine and reach
            // the completion handler in start_collector_thread.
            co_await pause.async_wait(asio::use_awaitable);
        }
    }

    QV_INFO(kCollectorTarget, "Data collector stopped");
    log_collection_stats(stats, loop_count);
    QV_INFO(kCollectorTarget, "Data collector thread exiting");
}

// Builds the body the run's thread executes. The collection itself runs on a worker of the shared
// runtime, while the body blocks until it has finished.
CollectorThread start_collector_thread(std::shared_ptr<DataCollector> collector, std::shared_ptr<CollectorRun> run) {
    // Captures copies, because the originals are moved into start_run_thread below.
    auto body = [collector, run] {
        auto runtime = rt::collector_runtime();
        if (!runtime) throw Panic(runtime.error().message());
        std::promise<void> done;
        // The future has to be taken before the promise is moved into the completion handler.
        auto finished = done.get_future();
        asio::co_spawn((*runtime)->next_worker(), run_collector(collector, run),
                       [done = std::move(done)](std::exception_ptr e) mutable {
                           // Passes an exception that escaped the loop on to the waiting body;
                           // setting either outcome is what releases it.
                           if (e) done.set_exception(e);
                           else done.set_value();
                       });
        finished.get();  // rethrows what ended the loop abnormally
    };
    return start_run_thread(std::move(collector), std::move(run), std::move(body));
}

}  // namespace qv::halvex
