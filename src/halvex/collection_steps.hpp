// The collection steps: one unit of device work of a collection loop. A step takes the
// context's lock, makes all of its reads under that one hold (the motor status first), lets
// the lock go, and only then appends what it read to the collector's buffers, so that Python's
// readers of the buffers never wait for device I/O and Python calls queued on the context run
// between steps. Each step reads the stop token of its run before taking the lock and again
// once it holds it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

#include <asio/awaitable.hpp>

#include "halvex/data_collector.hpp"
#include "utils/error.hpp"
#include "utils/runtime.hpp"

namespace qv::halvex {

using StepClock = std::chrono::steady_clock;

// How long each channel a step served took, in the order motor, touch (or summary), detailed.
struct StepDurations {
    std::array<StepClock::duration, 3> values{};
    std::uint8_t count = 0;

    void add(StepClock::duration d) { values[count++] = d; }
};
using StepResult = Result<StepDurations>;

// What a step works on: the collector and the stop token of the run it belongs to.
struct StepScope {
    DataCollector& collector;
    const std::atomic<bool>& running;
};

using ContextLock = rt::Guarded<modbus::DeviceContext>::Locked;

// Fails with "Collector stopped" when the token is clear before the lock is taken or once it
// is held (the lock is then let go at once); otherwise the held lock.
[[nodiscard]] asio::awaitable<Result<ContextLock>> check_collector_running(StepScope scope);

[[nodiscard]] asio::awaitable<StepResult> collect_motor_data(StepScope scope);
[[nodiscard]] asio::awaitable<StepResult> collect_v3_motor_data(StepScope scope);
[[nodiscard]] asio::awaitable<StepResult> collect_v3_touch_data(StepScope scope);
[[nodiscard]] asio::awaitable<StepResult> collect_capacitive_data(StepScope scope);
[[nodiscard]] asio::awaitable<StepResult> collect_vendor_touch_data(StepScope scope);
[[nodiscard]] asio::awaitable<StepResult> collect_pressure_summary(StepScope scope);
[[nodiscard]] asio::awaitable<StepResult> collect_pressure_detailed(StepScope scope);
[[nodiscard]] asio::awaitable<StepResult> collect_pressure_hybrid(StepScope scope);

}  // namespace qv::halvex
