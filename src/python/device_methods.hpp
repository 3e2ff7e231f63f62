// Method entries of `DeviceContext` defined beside their operations; the table in
// py_device.cpp lists them in their fixed order.
#pragma once

#include "python/py_device.hpp"

namespace qv::python {

// Device identity
PyMethodDef get_device_info_method();
PyMethodDef get_device_sn_method();
PyMethodDef get_device_fw_version_method();
PyMethodDef get_touch_sensor_fw_versions_method();
PyMethodDef get_sku_type_method();

}  // namespace qv::python
