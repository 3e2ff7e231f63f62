// Method entries of `DeviceContext` defined beside their operations. Each feature adds its
// entries with their numbers in the class's fixed method order; py_device.cpp sorts them.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/binding/errors.hpp"
#include "python/py_device.hpp"
#include "python/py_device_stubs.hpp"

namespace qv::python {

struct NumberedMethod {
    int number;  // place in the method table, 1-192
    PyMethodDef def;
};
using MethodList = std::vector<NumberedMethod>;

namespace detail {

// A method whose first parameter is `slave_id` refuses the ids that index no entry of the
// per-slave table (248-255, reserved by Modbus) before its body runs: an awaitable fails with
// RuntimeError, a synchronous method raises it.
template <auto Impl, typename F = decltype(Impl)>
struct SlaveChecked;
template <auto Impl, typename R, typename... Args>
struct SlaveChecked<Impl, R (*)(PyDeviceContext&, std::uint8_t, Args...)> {
    static R call(PyDeviceContext& self, std::uint8_t slave_id, Args... args) {
        if (auto refused = slave_refusal(slave_id)) {
            if constexpr (std::is_same_v<R, py::Ref>)
                return refused_op(self.handle->unlocked().home(), std::move(*refused));
            else
                py::raise(PyExc_RuntimeError, *refused);
        }
        return Impl(self, slave_id, std::forward<Args>(args)...);
    }
};

}  // namespace detail

// Entry `Number` of the method table; its type-stub record comes from the same declaration.
template <int Number, auto Impl, const py::FnSpec& Spec>
void add_method(MethodList& out) {
    using Record = device_stubs::MethodRecord<Number, Impl, Spec>;
    static_cast<void>(&Record::placed);
    if constexpr (Record::N > 0 && Record::sig[0].name == "slave_id")
        out.push_back({Number, py::method<PyDeviceContext, &detail::SlaveChecked<Impl>::call, Spec>()});
    else
        out.push_back({Number, py::method<PyDeviceContext, Impl, Spec>()});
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
