// Pieces the collection steps share (internal to the steps' sources).
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

#include "halvex/collection_steps.hpp"
#include "halvex/records.hpp"
#include "utils/logging.hpp"

namespace qv::halvex::step_frame {

inline Error stopped_error() { return Error("Collector stopped"); }
inline std::unexpected<Error> stopped() { return std::unexpected(stopped_error()); }

// The motor buffer of every set but the generation-3 ones (null for those).
const MotorStatusBuffer* motor_buffer_of(const CollectorBuffers& set);

// A read and how long it took, from just before it to right after it.
template <typename T>
struct Timed {
    Result<T> value;
    StepClock::duration took;
};

template <typename F>
auto timed_read(F read) -> asio::awaitable<Timed<typename std::invoke_result_t<F&>::value_type::value_type>> {
    const auto start = StepClock::now();
    auto value = co_await read();
    co_return Timed<typename decltype(value)::value_type>{std::move(value), StepClock::now() - start};
}

// The motor status read of a combined step, with the lock that the later reads go on under.
// `took` runs from the step's start, so it includes the wait for the lock.
struct CombinedMotor {
    ContextLock lock;
    MotorStatusData status;
    StepClock::duration took;
};
[[nodiscard]] asio::awaitable<Result<CombinedMotor>> lock_and_read_motor(StepScope scope, StepClock::time_point start);

// The frame of a single-channel step up to its push: the token, the lock, the one read, the
// lock let go, the token again.
template <typename F>
auto single_read(StepScope scope, F read)
    -> asio::awaitable<typename std::invoke_result_t<F&, modbus::DeviceContext&>::value_type> {
    if (!scope.running.load()) co_return stopped();
    auto locked = co_await check_collector_running(scope);
    if (!locked) co_return std::unexpected(std::move(locked.error()));
    if (!scope.running.load()) co_return stopped();
    auto value = co_await read(**locked);
    locked->release();
    if (!value) co_return value;
    if (!scope.running.load()) co_return stopped();
    co_return value;
}

template <typename... D>
StepDurations durations(D... d);

// A single-channel step: the one read under the lock, then its record pushed, with `limit`,
// into the buffer that `buffer_of` finds in the set (none: fails with `wrong_set`). Its one
// duration runs from its start to after the push.
template <typename Read, typename BufferOf>
asio::awaitable<StepResult> single_step(StepScope scope, const char* wrong_set, Read read, BufferOf buffer_of,
                                        std::uint64_t limit) {
    const auto start = StepClock::now();
    const std::uint8_t slave = scope.collector.config.slave_id;
    auto value = co_await single_read(scope, [&](modbus::DeviceContext& ctx) { return read(ctx, slave); });
    if (!value) co_return std::unexpected(std::move(value.error()));
    const auto* buffer = buffer_of(scope.collector.buffers);
    if (!buffer) co_return fail("{}", wrong_set);
    buffer->push(std::move(*value), limit);
    co_return durations(StepClock::now() - start);
}

template <typename... D>
StepDurations durations(D... d) {
    StepDurations out;
    (out.add(d), ...);
    return out;
}

// Motor status then one touch-side read under one hold, the lock let go, the set checked, the
// motor record pushed; the touch-side record is left to `push_touch` once the read succeeded.
template <typename Set, typename Read, typename Push>
asio::awaitable<StepResult> combined_step(StepScope scope, const char* wrong_set, Read read, Push push_touch) {
    const auto start = StepClock::now();
    DataCollector& c = scope.collector;
    auto motor = co_await lock_and_read_motor(scope, start);
    if (!motor) co_return std::unexpected(std::move(motor.error()));
    auto touch = co_await timed_read([&] { return read(*motor->lock, c.config.slave_id); });
    motor->lock.release();

    const auto* set = std::get_if<Set>(&c.buffers);
    if (!set) co_return fail("{}", wrong_set);
    set->motor.push(std::move(motor->status), c.motor_queue_limit);
    if (!touch.value) co_return std::unexpected(std::move(touch.value.error()));
    push_touch(*set, *touch.value);
    co_return durations(motor->took, touch.took);
}

}  // namespace qv::halvex::step_frame
