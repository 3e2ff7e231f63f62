// The frame every step shares, and the motor-only and capacitive steps.
#include "halvex/collection_steps.hpp"

#include "halvex/api/motor_status.hpp"
#include "halvex/api/touch_sensor.hpp"
#include "halvex/collection_step_frame.hpp"

namespace qv::halvex {

using namespace step_frame;

// Taking the lock can suspend for as long as another operation holds the context, and a stop may
// arrive in that time. The second token read catches it, so no device read starts for a run
// stopped while it was queued.
asio::awaitable<Result<ContextLock>> check_collector_running(StepScope scope) {
    if (!scope.running.load()) co_return stopped();
    auto locked = co_await scope.collector.ctx->lock();
    if (!scope.running.load()) {
        locked.release();
        co_return stopped();
    }
    co_return std::move(locked);
}

namespace step_frame {

// The pointer leads into `set` itself and is good only as long as that set lives. For the
// generation-3 sets the null makes `single_step` fail with its wrong-set text, after the read was
// already made.
const MotorStatusBuffer* motor_buffer_of(const CollectorBuffers& set) {
    return std::visit(
        [](const auto& b) -> const MotorStatusBuffer* {
            using B = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<B, buffers::V3Basic> || std::is_same_v<B, buffers::V3Full>)
                return nullptr;
            else
                return &b.motor;
        },
        set);
}

asio::awaitable<Result<CombinedMotor>> lock_and_read_motor(StepScope scope, StepClock::time_point start) {
    auto locked = co_await check_collector_running(scope);
    if (!locked) co_return std::unexpected(std::move(locked.error()));
    auto motor = co_await api::get_motor_status(**locked, scope.collector.config.slave_id);
    // Returning here skips the rest of the step, so a failed motor read also means no touch read
    // and no push in that tick.
    if (!motor) co_return std::unexpected(std::move(motor.error()));  // the lock goes with `locked`
    co_return CombinedMotor{std::move(*locked), std::move(*motor), StepClock::now() - start};
}

}  // namespace step_frame

asio::awaitable<StepResult> collect_motor_data(StepScope scope) {
    return single_step(scope, "V3 should use collect_v3_motor_data", api::get_motor_status, motor_buffer_of,
                       scope.collector.motor_queue_limit);
}

asio::awaitable<StepResult> collect_capacitive_data(StepScope scope) {
    const std::uint64_t limit = scope.collector.touch_queue_limit;
    co_return co_await combined_step<buffers::Capacitive>(
        scope, "Invalid buffer type for capacitive collection",
        [](modbus::DeviceContext& ctx, std::uint8_t slave) { return api::get_touch_sensor_status(ctx, slave); },
        [limit](const buffers::Capacitive& set, const std::vector<TouchFingerItem>& items) {
            // By now the motor record is pushed and the read has succeeded, so a wrong count, say
            // 4 items, costs only the touch record: the step still returns its durations and
            // counts as a success.
            if (items.size() != 5) {
                QV_WARN(kCollectorTarget, "Touch data length incorrect: {}", items.size());
                return;
            }
            set.touch.push({items[0], items[1], items[2], items[3], items[4]}, limit);
        });
}

}  // namespace qv::halvex
