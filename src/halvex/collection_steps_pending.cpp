// TEMPORARY until the touch and generation-3 reads are on this branch.
#include "halvex/collection_step_frame.hpp"

namespace qv::halvex {
asio::awaitable<StepResult> collect_v3_motor_data(StepScope) { co_return fail("pending"); }
asio::awaitable<StepResult> collect_v3_touch_data(StepScope) { co_return fail("pending"); }
asio::awaitable<StepResult> collect_vendor_touch_data(StepScope) { co_return fail("pending"); }
asio::awaitable<StepResult> collect_pressure_summary(StepScope) { co_return fail("pending"); }
asio::awaitable<StepResult> collect_pressure_detailed(StepScope) { co_return fail("pending"); }
asio::awaitable<StepResult> collect_pressure_hybrid(StepScope) { co_return fail("pending"); }
}  // namespace qv::halvex
