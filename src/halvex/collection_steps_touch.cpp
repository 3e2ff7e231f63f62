// The steps of the generation-3 hands and of the pressure and vendor touch modules.
#include "halvex/collection_step_frame.hpp"

#include "halvex/api/array_pressure_touch.hpp"
#include "halvex/api/force3d_touch.hpp"
#include "halvex/api/touch_sensor.hpp"
#include "halvex/api/v3_motor_status.hpp"
#include "halvex/api/v3_touch.hpp"

namespace qv::halvex {

using namespace step_frame;

namespace {

using Words = std::vector<std::uint16_t>;

// The services' own checks come before their reads, as for the device methods.
asio::awaitable<Result<Words>> gated_summary(modbus::DeviceContext& ctx, std::uint8_t slave) {
    // A refused gate ends the read before any touch request is made. The caller sees it as a
    // failed touch read, so the motor record of the same step is still pushed.
    if (auto ok = api::pressure_gate(ctx, slave); !ok) co_return std::unexpected(std::move(ok.error()));
    co_return co_await api::get_modulus_touch_summary(ctx, slave);
}

asio::awaitable<Result<Words>> gated_detailed(modbus::DeviceContext& ctx, std::uint8_t slave) {
    if (auto ok = api::pressure_gate(ctx, slave); !ok) co_return std::unexpected(std::move(ok.error()));
    co_return co_await api::get_modulus_touch_data(ctx, slave);
}

asio::awaitable<Result<Force3DTouchData>> checked_force3d(modbus::DeviceContext& ctx, std::uint8_t slave) {
    if (auto ok = api::touch_check(ctx, slave); !ok) co_return std::unexpected(std::move(ok.error()));
    co_return co_await api::get_force3d_touch_summary(ctx, slave);
}

// The summary rule: the first six values, one per part; fewer push nothing.
void push_summary(const buffers::Pressure& set, const std::vector<std::uint16_t>& values, std::uint64_t limit) {
    // A set may lack the summary buffer; that is no error, and the values are dropped without a
    // log line.
    if (!set.summary) return;
    // Extra values are tolerated: 5 values warn and push nothing, while 7 push the first six and
    // ignore the last.
    if (values.size() < 6) {
        QV_WARN(kCollectorTarget, "Modulus Summary data length incorrect: {}, expected 6", values.size());
        return;
    }
    set.summary->push({values[0], values[1], values[2], values[3], values[4], values[5]}, limit);
}

// The detailed rule: exactly 91 values, cut into the six parts; any other count pushes nothing.
void push_detailed(const buffers::Pressure& set, const std::vector<std::uint16_t>& values, std::uint64_t limit) {
    if (!set.detailed) return;
    if (values.size() != kDetailedReadValues) {
        QV_WARN(kCollectorTarget, "Modulus Detailed data length incorrect: {}, expected {}", values.size(),
                kDetailedReadValues);
        return;
    }
    // The span has a fixed extent, so its length must equal `kDetailedReadValues` exactly; the
    // check above is what makes building it from the raw pointer valid.
    set.detailed->push(detailed_sample(std::span<const std::uint16_t, kDetailedReadValues>(values.data(),
                                                                                         kDetailedReadValues)),
                       limit);
}

// Motor status and one pressure read, the record pushed by `Push` when the read succeeded.
template <auto Read, auto Push>
asio::awaitable<StepResult> pressure_step(StepScope scope) {
    // `limit` is copied into the lambda, while `Read` and `Push` are template arguments and need
    // no capture. A `Push` that rejects the count only warns, so the step still succeeds.
    const std::uint64_t limit = scope.collector.touch_queue_limit;
    co_return co_await combined_step<buffers::Pressure>(
        scope, "Invalid buffer type for pressure collection", Read,
        [limit](const buffers::Pressure& set, const Words& v) { Push(set, v, limit); });
}

}  // namespace

asio::awaitable<StepResult> collect_v3_touch_data(StepScope scope) {
    return single_step(scope, "Invalid buffer type for V3 touch collection", api::v3_get_all_touch_data,
                       [](const CollectorBuffers& set) -> const V3TouchDataBuffer* {
                           // A V3Basic set holds no touch buffer, so it gives null here and the
                           // step fails like any other wrong set.
                           const auto* full = std::get_if<buffers::V3Full>(&set);
                           return full ? &full->touch : nullptr;
                       },
                       scope.collector.touch_queue_limit);
}

// Follows the order of `combined_step`, written out because the touch read itself depends on which
// set the collector holds. Each branch reads under the lock taken for the motor status, lets it
// go, and only then calls `finish`, so no push happens while the context is held.
asio::awaitable<StepResult> collect_vendor_touch_data(StepScope scope) {
    const auto start = StepClock::now();
    DataCollector& c = scope.collector;
    auto motor = co_await lock_and_read_motor(scope, start);
    if (!motor) co_return std::unexpected(std::move(motor.error()));
    const std::uint8_t slave = c.config.slave_id;
    // The set chooses the touch read; the motor record and its push go with either.
    auto finish = [&](auto& set, auto& touch) -> StepResult {
        // The motor record goes in before the touch result is looked at, so a failed touch read
        // loses only the touch record. Both values are moved out, which is why `finish` may run
        // just once per step; the durations are separate fields and stay readable after the moves.
        set.motor.push(std::move(motor->status), c.motor_queue_limit);
        if (!touch.value) return std::unexpected(std::move(touch.value.error()));
        set.touch.push(std::move(*touch.value), c.touch_queue_limit);
        return durations(motor->took, touch.took);
    };
    if (const auto* set = std::get_if<buffers::Force3D>(&c.buffers)) {
        auto touch = co_await timed_read([&] { return checked_force3d(*motor->lock, slave); });
        motor->lock.release();
        co_return finish(*set, touch);
    }
    if (const auto* set = std::get_if<buffers::ArrayPressure>(&c.buffers)) {
        auto touch = co_await timed_read([&] { return api::get_array_pressure_touch_data(*motor->lock, slave); });
        motor->lock.release();
        co_return finish(*set, touch);
    }
    // With any other set the motor status has been read but is dropped, and the lock is let go
    // when `motor` is destroyed on return.
    co_return fail("Invalid buffer type for vendor touch collection");
}

asio::awaitable<StepResult> collect_pressure_summary(StepScope scope) {
    return pressure_step<gated_summary, push_summary>(scope);
}

asio::awaitable<StepResult> collect_pressure_detailed(StepScope scope) {
    return pressure_step<gated_detailed, push_detailed>(scope);
}

// Makes three reads under one hold, so no other operation on the context can come between the
// motor, summary and detailed values of a sample. The token is not read again after the lock is
// taken, so a stop that arrives midway lets the remaining reads finish.
asio::awaitable<StepResult> collect_pressure_hybrid(StepScope scope) {
    const auto start = StepClock::now();
    DataCollector& c = scope.collector;
    const std::uint8_t slave = c.config.slave_id;
    auto motor = co_await lock_and_read_motor(scope, start);
    if (!motor) co_return std::unexpected(std::move(motor.error()));
    // A failed summary read does not keep the detailed read from being made.
    auto summary = co_await timed_read([&] { return gated_summary(*motor->lock, slave); });
    auto detailed = co_await timed_read([&] { return gated_detailed(*motor->lock, slave); });
    motor->lock.release();

    const auto* set = std::get_if<buffers::Pressure>(&c.buffers);
    if (!set) co_return fail("Invalid buffer type for pressure collection");
    set->motor.push(std::move(motor->status), c.motor_queue_limit);
    // Both pressure reads must succeed before either is pushed: a good summary is dropped when the
    // detailed read failed, and the reverse. When both failed, the summary's error is the one
    // returned and the detailed one is lost. The motor record is kept in each case.
    if (!summary.value) co_return std::unexpected(std::move(summary.value.error()));
    if (!detailed.value) co_return std::unexpected(std::move(detailed.value.error()));
    // The length checks work separately from the read errors: a detailed result of 90 values warns
    // and is skipped, yet its summary is still pushed and the step succeeds.
    push_summary(*set, *summary.value, c.touch_queue_limit);
    push_detailed(*set, *detailed.value, c.touch_queue_limit);
    // The motor time includes the wait for the lock, while the other two cover just their own gate
    // and read, so the three do not overlap.
    co_return durations(motor->took, summary.took, detailed.took);
}

namespace {

// Both generation-3 sets carry the same motor buffer type, so one step serves either; null for the
// rest makes the step fail.
const V3MotorStatusBuffer* v3_motor_buffer_of(const CollectorBuffers& set) {
    if (const auto* b = std::get_if<buffers::V3Basic>(&set)) return &b->motor;
    if (const auto* b = std::get_if<buffers::V3Full>(&set)) return &b->motor;
    return nullptr;
}

}  // namespace

asio::awaitable<StepResult> collect_v3_motor_data(StepScope scope) {
    return single_step(scope, "Invalid buffer type for V3 collection", api::v3_get_motor_status_data,
                       v3_motor_buffer_of, scope.collector.motor_queue_limit);
}

}  // namespace qv::halvex

