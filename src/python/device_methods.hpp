// Method entries of `DeviceContext` defined beside their operations. Each feature adds its
// entries with their numbers in the class's fixed method order; py_device.cpp sorts them.
#pragma once

#include <utility>
#include <variant>
#include <vector>

#include "python/py_device.hpp"
#include "python/py_device_stubs.hpp"

namespace qv::python {

struct NumberedMethod {
    int number;  // place in the method table, 1-192
    PyMethodDef def;
};
using MethodList = std::vector<NumberedMethod>;

// Entry `Number` of the method table; its type-stub record comes from the same declaration.
template <int Number, auto Impl, const py::FnSpec& Spec>
void add_method(MethodList& out) {
    static_cast<void>(&device_stubs::MethodRecord<Number, Impl, Spec>::placed);
    out.push_back({Number, py::method<PyDeviceContext, Impl, Spec>()});
}

// A command's outcome as Python sees it: None on success.
inline asio::awaitable<Result<std::monostate>> none_on_success(asio::awaitable<Status> op) {
    auto st = co_await std::move(op);
    if (!st) co_return std::unexpected(std::move(st.error()));
    co_return std::monostate{};
}

// One per feature; py_device.cpp calls each of them once.
void add_identity_methods(MethodList& out);
void add_touch_sensor_methods(MethodList& out);
void add_touch_data_methods(MethodList& out);
void add_v3_touch_methods(MethodList& out);
void add_motor_control_methods(MethodList& out);
void add_motor_status_methods(MethodList& out);
void add_system_config_methods(MethodList& out);
void add_peripheral_methods(MethodList& out);
void add_factory_methods(MethodList& out);
void add_v3_motor_methods(MethodList& out);
void add_action_methods(MethodList& out);
void add_finger_limit_methods(MethodList& out);
void add_motor_current_methods(MethodList& out);
void add_turbo_methods(MethodList& out);
void add_dfu_methods(MethodList& out);
void add_v3_motor_state_methods(MethodList& out);
void add_v3_motor_settings_methods(MethodList& out);
void add_calibration_methods(MethodList& out);

}  // namespace qv::python
