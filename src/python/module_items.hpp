// The module's classes and functions, each entry defined beside its implementation. The
// registration table in py_mod.cpp puts them in their fixed order.
#pragma once

#include "python/binding/module.hpp"

namespace qv::python {

inline constexpr const char* kSdkVersion = "1.3.2";

// Module functions
py::ModuleItem get_sdk_version_item();
py::ModuleItem init_logging_item();
py::ModuleItem available_usb_ports_item();
py::ModuleItem list_available_ports_item();
py::ModuleItem set_v3_protocol_item();
py::ModuleItem get_v3_protocol_item();

}  // namespace qv::python
