// Method entries of `DeviceContext` defined beside their operations. Each feature adds its
// entries with their numbers in the class's fixed method order; py_device.cpp sorts them.
#pragma once

#include <vector>

#include "python/py_device.hpp"

namespace qv::python {

struct NumberedMethod {
    int number;  // place in the method table, 1-192
    PyMethodDef def;
};
using MethodList = std::vector<NumberedMethod>;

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

}  // namespace qv::python
