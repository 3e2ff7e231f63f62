// The module's classes and functions, each entry defined beside its implementation. The
// registration table in py_mod.cpp puts them in their fixed order.
#pragma once

#include "python/binding/module.hpp"

namespace qv::python {

// Being inline, this is one shared variable for all source files that include the header.
inline constexpr const char* kSdkVersion = "1.3.2";

// Classes
py::ModuleItem device_context_item();
py::ModuleItem data_collector_item();
py::ModuleItem detected_device_item();
py::ModuleItem zqwl_device_info_item();

// Module functions
py::ModuleItem get_sdk_version_item();
// elided_default in stub_types.hpp looks for the function name "init_logging" with the parameter
// "level" to supply LogLevel::Info where the signature shows "...". Renaming either one means
// changing that match too.
py::ModuleItem init_logging_item();
py::ModuleItem available_usb_ports_item();
py::ModuleItem list_available_ports_item();
py::ModuleItem modbus_open_item();
py::ModuleItem modbus_close_item();
py::ModuleItem protobuf_open_item();
py::ModuleItem init_device_handler_item();
py::ModuleItem close_device_handler_item();
py::ModuleItem auto_detect_item();
py::ModuleItem auto_detect_device_item();
py::ModuleItem auto_detect_modbus_zelto1_item();
py::ModuleItem auto_detect_modbus_zelto2_item();
py::ModuleItem auto_detect_modbus_zelto3_item();
py::ModuleItem init_from_detected_item();
py::ModuleItem list_zqwl_devices_item();
py::ModuleItem init_zqwl_can_item();
py::ModuleItem init_zqwl_canfd_item();
py::ModuleItem close_zqwl_item();
py::ModuleItem scan_can_devices_item();
py::ModuleItem scan_canfd_devices_item();
py::ModuleItem init_socketcan_can_item();
py::ModuleItem init_socketcan_canfd_item();
py::ModuleItem close_socketcan_item();
py::ModuleItem is_socketcan_available_item();
// The five callback setters come from py_callbacks.cpp. They share one store() helper and differ
// in the callable slot they fill, so a new callback needs its own slot as well as an entry here.
py::ModuleItem set_can_tx_callback_item();
py::ModuleItem set_can_rx_callback_item();
py::ModuleItem set_modbus_read_input_callback_item();
py::ModuleItem set_modbus_read_holding_callback_item();
py::ModuleItem set_modbus_write_callback_item();
py::ModuleItem set_v3_protocol_item();
py::ModuleItem get_v3_protocol_item();

}  // namespace qv::python
