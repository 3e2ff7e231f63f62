// Type-stub records of `DeviceContext`'s methods. Each entry of the method table places its
// record at its table position while the library loads (see add_method in device_methods.hpp);
// the parameter types follow the parameter names.
#pragma once

#include <array>
#include <string_view>

#include "proto/halvex/enums.hpp"
#include "python/binding/stub_types.hpp"

namespace qv::python::device_stubs {

using namespace stubs;

// Table positions 1-192; the record also lists `__new__` first and five methods of the
// EtherCAT build after `close`.
inline constexpr int kTableSize = 192;
inline constexpr int kEtherCatMethods = 5;
inline constexpr std::size_t kRecordSize = 1 + kTableSize + kEtherCatMethods;

constexpr std::size_t record_position(int number) {
    return number <= 2 ? static_cast<std::size_t>(number) : static_cast<std::size_t>(number + kEtherCatMethods);
}

// Filled by the method table's entries at load; the other slots are constant.
extern const MethodStub* g_methods[kRecordSize];

constexpr bool in(std::string_view name, std::initializer_list<std::string_view> names) {
    for (auto n : names)
        if (n == name) return true;
    return false;
}

// The stub type of a parameter of `method`, by its name.
constexpr const TypeDesc* param_type(std::string_view method, std::string_view p) {
    // Names whose type depends on the method.
    if (p == "current")
        return in(method, {"set_finger_protected_current", "set_finger_max_current", "set_finger_current"}) ? &kInt
                                                                                                             : &kFloat;
    if (p == "currents")
        return in(method, {"set_finger_currents", "factory_set_stall_currents"}) ? &sequence_of<kInt>
                                                                                 : &sequence_of<kFloat>;
    if (p == "data_type")
        return method == "set_modulus_touch_data_type" ? &enum_type<ModulusTouchDataType> : &kInt;
    if (p == "finger_id")
        return (method.starts_with("set_finger_") || method.starts_with("get_finger_")) ? &enum_type<FingerId> : &kInt;
    if (p == "mode") return method == "set_finger_unit_mode" ? &enum_type<FingerUnitMode> : &kInt;
    if (p == "positions")
        return in(method, {"set_finger_positions", "set_finger_positions_and_durations",
                           "set_finger_positions_and_speeds"})
                   ? &sequence_of<kInt>
                   : &sequence_of<kFloat>;
    if (p == "baudrate") return method == "set_canfd_baudrate" ? &enum_type<BaudrateCAN> : &enum_type<Baudrate>;

    if (in(p, {"slave_id", "slave_pos", "dc_assign_activate", "sync0_cycle_time", "sync0_shift_time",
               "sync1_cycle_time", "sync1_shift_time", "max_current", "index", "new_id", "position", "milliseconds",
               "speed", "lock_current", "pwm", "bits", "finger", "wait_secs", "motor_id", "module_id", "joint_id",
               "param", "min_pos", "max_pos", "min_speed", "max_speed", "finger_index"}))
        return &kInt;
    if (p == "hw_type") return &enum_type<HalvexHardwareType>;
    if (p == "dfu_type") return &enum_type<EtherCATFoeType>;
    if (in(p, {"file_path", "key", "sn", "dfu_file_path"})) return &kStr;
    if (in(p, {"slave_positions", "durations", "speeds", "protected_currents", "pwms", "values", "modes", "params"}))
        return &sequence_of<kInt>;
    if (in(p, {"enabled", "enable"})) return &kBool;
    if (p == "action_id") return &enum_type<ActionSequenceId>;
    if (p == "sequences") return &sequence_of<sequence_of<kInt>>;
    if (in(p, {"force_level", "level"})) return &enum_type<ForceLevel>;
    if (p == "turbo_config") return &named<"TurboConfig">;
    if (p == "led_info") return &named<"LedInfo">;
    if (p == "settings") return &named<"MotorSettings">;
    if (p == "sku_type") return &enum_type<SkuType>;
    if (in(p, {"dfu_state_cb", "dfu_progress_cb"})) return &kAny;
    if (in(p, {"position_deg", "velocity", "kp", "kd", "accel", "pos", "vel", "torque_ff"})) return &kFloat;
    if (in(p, {"velocities", "kp_values", "kd_values", "torques"})) return &sequence_of<kFloat>;
    if (p == "pose") return &named<"FingertipPose">;
    if (p == "poses") return &sequence_of<named<"FingertipPose">>;
    throw "a DeviceContext parameter name without a stub type";
}

// The record of table entry `Number`, from the implementation and spec that register it.
template <int Number, auto Impl, const py::FnSpec& Spec>
struct MethodRecord {
    static_assert(Number >= 1 && Number <= kTableSize, "DeviceContext method number out of range");
    using Traits = py::FnTraits<decltype(Impl)>;
    static constexpr std::size_t N = Traits::arity - 1;  // without the receiver
    static constexpr std::array<SignatureParam, N> sig = parse_signature<N>(Spec.signature);
    static constexpr std::array<ParameterStub, N> params = [] {
        std::array<ParameterStub, N> out{};
        for (std::size_t i = 0; i < N; ++i) out[i] = {sig[i].name, param_type(Spec.name, sig[i].name)};
        return out;
    }();
    static constexpr MethodStub record{Spec.name, params, &stub_type<typename Traits::Result, false>,
                                       std::string_view(Spec.doc), kInstance};
    static inline const bool placed = (g_methods[record_position(Number)] = &record, true);
};

}  // namespace qv::python::device_stubs
