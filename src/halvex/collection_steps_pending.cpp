// The steps whose device reads (generation-3 motor state, the pressure, Force3D, array-pressure
// and generation-3 touch data) are not part of this build yet: each fails with a text that
// names the read it waits for, and the loop counts that like any other step error.
#include "halvex/collection_step_frame.hpp"

namespace qv::halvex {

namespace {
StepResult missing(const char* step, const char* read) {
    return fail("{} needs {}, which is not in this build", step, read);
}
}  // namespace

asio::awaitable<StepResult> collect_v3_motor_data(StepScope) {
    co_return missing("collect_v3_motor_data", "v3_get_motor_status_data");
}
asio::awaitable<StepResult> collect_v3_touch_data(StepScope) {
    co_return missing("collect_v3_touch_data", "v3_get_all_touch_data");
}
asio::awaitable<StepResult> collect_vendor_touch_data(StepScope) {
    co_return missing("collect_vendor_touch_data", "get_force3d_touch_summary and get_array_pressure_touch_data");
}
asio::awaitable<StepResult> collect_pressure_summary(StepScope) {
    co_return missing("collect_pressure_summary", "get_modulus_touch_summary");
}
asio::awaitable<StepResult> collect_pressure_detailed(StepScope) {
    co_return missing("collect_pressure_detailed", "get_modulus_touch_data");
}
asio::awaitable<StepResult> collect_pressure_hybrid(StepScope) {
    co_return missing("collect_pressure_hybrid", "get_modulus_touch_summary and get_modulus_touch_data");
}

}  // namespace qv::halvex
