// DeviceContext methods of turbo mode and the auto-calibration state.
#include "halvex/api/motor_config.hpp"
#include "python/device_methods.hpp"
#include "python/py_device_call.hpp"
#include "python/py_records.hpp"

namespace qv::python {

namespace {

namespace api = halvex::api;

// Gives Python the turbo mode switch, the turbo configuration and the auto-calibration state of
// one slave. The methods share one path: a typed function hands its API function, error format,
// log level and arguments to device_call and returns the resulting py::Ref. No state is kept here
// between calls, so a setter does not update anything that a getter would then read locally.
// add_turbo_methods pairs the functions with their specs.
constexpr auto kInfo = log::Level::Info;

py::Ref get_turbo_mode_enabled(PyDeviceContext& self, std::uint8_t slave_id) {
    return device_call<&api::get_turbo_mode_enabled>(self, "Error getting turbo mode enabled: {}", kInfo, slave_id);
}
constexpr py::FnSpec kGetTurboModeEnabled{"get_turbo_mode_enabled", "($self, slave_id)",
                                          "Check if turbo mode is enabled (Zelto1 Basic only).\n\nArgs:\n    "
                                          "slave_id: The slave ID of the device\n\nReturns:\n    bool: True if turbo "
                                          "mode is enabled",
                                          "DeviceContext"};

// Switches the mode and carries no configuration; the settings travel separately through
// set_turbo_config. This function neither reads the current state first nor checks the device
// model that the help text names.
py::Ref set_turbo_mode_enabled(PyDeviceContext& self, std::uint8_t slave_id, bool enabled) {
    return device_call<&api::set_turbo_mode_enabled>(self, "Error setting turbo mode enabled: {}", kInfo, slave_id,
                                                     enabled);
}
constexpr py::FnSpec kSetTurboModeEnabled{"set_turbo_mode_enabled", "($self, slave_id, enabled)",
                                          "Enable or disable turbo mode (Zelto1 Basic only).\n\nArgs:\n    "
                                          "slave_id: The slave ID of the device\n    enabled: True to enable, False "
                                          "to disable",
                                          "DeviceContext"};

// The result is a whole TurboConfig, the same type that set_turbo_config accepts, so reading,
// changing and writing back is the way to alter one setting and keep the others.
py::Ref get_turbo_config(PyDeviceContext& self, std::uint8_t slave_id) {
    return device_call<&api::get_turbo_config>(self, "Error getting turbo config: {}", kInfo, slave_id);
}
constexpr py::FnSpec kGetTurboConfig{"get_turbo_config", "($self, slave_id)",
                                     "Get turbo mode configuration (Zelto1 Basic only).\n\nArgs:\n    slave_id: The "
                                     "slave ID of the device\n\nReturns:\n    TurboConfig: Turbo mode configuration",
                                     "DeviceContext"};

// `turbo_config` is taken by value, so the call works on its own copy and does not refer to an
// object of the caller. The record is passed on as one unit, with no merging of its fields with
// the device's present ones.
py::Ref set_turbo_config(PyDeviceContext& self, std::uint8_t slave_id, TurboConfig turbo_config) {
    return device_call<&api::set_turbo_config>(self, "Error setting turbo config: {}", kInfo, slave_id, turbo_config);
}
constexpr py::FnSpec kSetTurboConfig{"set_turbo_config", "($self, slave_id, turbo_config)",
                                     "Set turbo mode configuration (Zelto1 Basic only).\n\nArgs:\n    slave_id: The "
                                     "slave ID of the device\n    turbo_config: TurboConfig object",
                                     "DeviceContext"};

// Auto calibration can be read in this group but has no setter beside it, unlike the two turbo
// items.
py::Ref get_auto_calibration_enabled(PyDeviceContext& self, std::uint8_t slave_id) {
    return device_call<&api::get_auto_calibration_enabled>(self, "Error getting auto calibration enabled: {}", kInfo,
                                                           slave_id);
}
constexpr py::FnSpec kGetAutoCalibrationEnabled{"get_auto_calibration_enabled", "($self, slave_id)",
                                                "Check if auto calibration is enabled.\n\nArgs:\n    slave_id: The "
                                                "slave ID of the device\n\nReturns:\n    bool: True if auto "
                                                "calibration is enabled",
                                                "DeviceContext"};

}  // namespace

// Getters come first and setters last because the entries follow their leading numbers, which must
// stay distinct. When adding a method, name its own spec in the same entry: the Python name comes
// from the spec, not from the C++ function.
void add_turbo_methods(MethodList& out) {
    add_method<23, &get_auto_calibration_enabled, kGetAutoCalibrationEnabled>(out);
    add_method<24, &get_turbo_mode_enabled, kGetTurboModeEnabled>(out);
    add_method<25, &get_turbo_config, kGetTurboConfig>(out);
    add_method<55, &set_turbo_mode_enabled, kSetTurboModeEnabled>(out);
    add_method<56, &set_turbo_config, kSetTurboConfig>(out);
}

}  // namespace qv::python
