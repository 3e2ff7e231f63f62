// DeviceContext methods of the LED, buzzer and vibration, the button, the supply voltage, the
// maximum current and the force level.
#include "halvex/api/peripheral.hpp"
#include "python/device_methods.hpp"
#include "python/py_device_call.hpp"
#include "python/py_enums.hpp"
#include "python/py_records.hpp"

namespace qv::python {

namespace {

namespace api = halvex::api;

// Exposes the LED, buzzer, vibration, button, voltage, maximum-current and force-level operations
// as Python methods. Each wrapper names its API function as a template argument of device_call and
// passes the context, an error text, kInfo and its own arguments; the py::Ref from device_call is
// returned as it is. A constexpr FnSpec after each wrapper supplies the Python name, text
// signature and docstring. add_peripheral_methods appends the pairs to the method list, and no
// state is shared between the wrappers.
constexpr auto kInfo = log::Level::Info;

// ---- switches and LED ----

py::Ref get_led_enabled(PyDeviceContext& self, std::uint8_t slave_id) {
    // Because the API function is chosen by template argument, a new getter with the same
    // parameters differs from this one only in that argument and the error text. Both must be
    // changed together, or a failure would be reported under the wrong operation.
    return device_call<&api::get_led_enabled>(self, "Error getting led enabled status: {}", kInfo, slave_id);
}
// Adjacent string literals are joined into one docstring, so the line breaks and four-space
// indents must be inside the quotes. The "($self, slave_id)" form is the CPython text-signature
// style, where $self marks the bound instance.
constexpr py::FnSpec kGetLedEnabled{"get_led_enabled", "($self, slave_id)",
                                    "Check if LED is enabled.\n\nArgs:\n    slave_id: The slave ID of the device\n\n"
                                    "Returns:\n    bool: True if LED is enabled",
                                    "DeviceContext"};

py::Ref get_buzzer_enabled(PyDeviceContext& self, std::uint8_t slave_id) {
    return device_call<&api::get_buzzer_enabled>(self, "Error getting buzzer enabled status: {}", kInfo, slave_id);
}
constexpr py::FnSpec kGetBuzzerEnabled{"get_buzzer_enabled", "($self, slave_id)",
                                       "Check if buzzer is enabled.\n\nArgs:\n    slave_id: The slave ID of the "
                                       "device\n\nReturns:\n    bool: True if buzzer is enabled",
                                       "DeviceContext"};

py::Ref get_vibration_enabled(PyDeviceContext& self, std::uint8_t slave_id) {
    // Takes the same path as the LED and buzzer queries: one slave ID in, and a bool according to
    // the docstring.
    return device_call<&api::get_vibration_enabled>(self, "Error getting vibration enabled status: {}", kInfo,
                                                    slave_id);
}
constexpr py::FnSpec kGetVibrationEnabled{"get_vibration_enabled", "($self, slave_id)",
                                          "Check if vibration motor is enabled.\n\nArgs:\n    slave_id: The slave ID "
                                          "of the device\n\nReturns:\n    bool: True if vibration motor is enabled",
                                          "DeviceContext"};

py::Ref set_led_enabled(PyDeviceContext& self, std::uint8_t slave_id, bool enabled) {
    // enabled is forwarded without inversion, so True from Python reaches the API function as
    // true. The same holds for the buzzer and vibration setters.
    return device_call<&api::set_led_enabled>(self, "Error setting led enabled status: {}", kInfo, slave_id, enabled);
}
// The names in the text signature follow the C++ parameters after self, here slave_id and then
// enabled. Reordering one side without the other would make the help text misleading.
constexpr py::FnSpec kSetLedEnabled{"set_led_enabled", "($self, slave_id, enabled)",
                                    "Enable or disable LED.\n\nArgs:\n    slave_id: The slave ID of the device\n"
                                    "    enabled: True to enable, False to disable",
                                    "DeviceContext"};

py::Ref set_buzzer_enabled(PyDeviceContext& self, std::uint8_t slave_id, bool enabled) {
    return device_call<&api::set_buzzer_enabled>(self, "Error setting buzzer enabled status: {}", kInfo, slave_id,
                                                 enabled);
}
constexpr py::FnSpec kSetBuzzerEnabled{"set_buzzer_enabled", "($self, slave_id, enabled)",
                                       "Enable or disable buzzer.\n\nArgs:\n    slave_id: The slave ID of the device\n"
                                       "    enabled: True to enable, False to disable",
                                       "DeviceContext"};

py::Ref set_vibration_enabled(PyDeviceContext& self, std::uint8_t slave_id, bool enabled) {
    return device_call<&api::set_vibration_enabled>(self, "Error setting vibration enabled status: {}", kInfo, slave_id,
                                                    enabled);
}
constexpr py::FnSpec kSetVibrationEnabled{"set_vibration_enabled", "($self, slave_id, enabled)",
                                          "Enable or disable vibration motor.\n\nArgs:\n    slave_id: The slave ID of "
                                          "the device\n    enabled: True to enable, False to disable",
                                          "DeviceContext"};

py::Ref get_led_info(PyDeviceContext& self, std::uint8_t slave_id) {
    // The docstring names LedInfo as the result, the same record type that set_led_info accepts,
    // so a caller can read the settings and pass a record of that type back.
    return device_call<&api::get_led_info>(self, "Error getting led info: {}", kInfo, slave_id);
}
constexpr py::FnSpec kGetLedInfo{"get_led_info", "($self, slave_id)",
                                 "Get LED information (color, mode, brightness).\n\nArgs:\n    slave_id: The slave ID "
                                 "of the device\n\nReturns:\n    LedInfo: LED configuration",
                                 "DeviceContext"};

// The record's mode and colour are copied at the call.
py::Ref set_led_info(PyDeviceContext& self, std::uint8_t slave_id, LedInfo led_info) {
    return device_call<&api::set_led_info>(self, "Error setting led info: {}", kInfo, slave_id, led_info);
}
// The argument is a LedInfo object rather than separate color and mode values. Python code builds
// one with LedInfo(color, mode), in that order.
constexpr py::FnSpec kSetLedInfo{"set_led_info", "($self, slave_id, led_info)",
                                 "Set LED information (color, mode, brightness).\n\nArgs:\n    slave_id: The slave ID "
                                 "of the device\n    led_info: LedInfo object",
                                 "DeviceContext"};

// ---- button, voltage, current, force ----

py::Ref get_button_event(PyDeviceContext& self, std::uint8_t slave_id) {
    return device_call<&api::get_button_event>(self, "Error getting button event: {}", kInfo, slave_id);
}
constexpr py::FnSpec kGetButtonEvent{"get_button_event", "($self, slave_id)",
                                     "Get button press event.\n\nArgs:\n    slave_id: The slave ID of the device\n\n"
                                     "Returns:\n    ButtonPressEvent: Button press event data",
                                     "DeviceContext"};

py::Ref get_voltage(PyDeviceContext& self, std::uint8_t slave_id) {
    // The error text speaks of a "voltage level" although the Python method is get_voltage, so log
    // searches need the longer wording.
    return device_call<&api::get_voltage>(self, "Error getting voltage level: {}", kInfo, slave_id);
}
// The unit is millivolts, so a 7.4 V supply would read as 7400. The wrapper does no conversion.
constexpr py::FnSpec kGetVoltage{"get_voltage", "($self, slave_id)",
                                 "Get device supply voltage in millivolts.\n\nArgs:\n    slave_id: The slave ID of the "
                                 "device\n\nReturns:\n    int: Voltage in mV",
                                 "DeviceContext"};

py::Ref get_max_current(PyDeviceContext& self, std::uint8_t slave_id) {
    // This is one limit for the whole device: the call carries a slave ID and no finger ID.
    return device_call<&api::get_max_current>(self, "Error getting max current: {}", kInfo, slave_id);
}
constexpr py::FnSpec kGetMaxCurrent{
    "get_max_current", "($self, slave_id)",
    "Get maximum current limit (Protobuf only).\n\nNote: This API is only available for Protobuf protocol.\nFor "
    "Modbus/CAN protocols, use get_finger_max_current instead.\n\nArgs:\n    slave_id: The slave ID of the device\n\n"
    "Returns:\n    int: Maximum current in mA (0-2000000)",
    "DeviceContext"};

py::Ref set_max_current(PyDeviceContext& self, std::uint8_t slave_id, std::uint32_t max_current) {
    // max_current needs 32 bits because the documented limit of 2000000 mA is far above 65535, the
    // largest std::uint16_t. Narrowed to 16 bits, 2000000 would wrap to 33920. The per-finger
    // protected currents, by contrast, are 16-bit values.
    return device_call<&api::set_max_current>(self, "Error setting max current: {}", kInfo, slave_id, max_current);
}
// The 0-2000000 range and the Protobuf restriction are stated for the caller. The wrapper forwards
// the value in the same way whatever protocol is in use.
constexpr py::FnSpec kSetMaxCurrent{
    "set_max_current", "($self, slave_id, max_current)",
    "Set maximum current limit (Protobuf only).\n\nNote: This API is only available for Protobuf protocol.\nFor "
    "Modbus/CAN protocols, use set_finger_max_current instead.\n\nArgs:\n    slave_id: The slave ID of the device\n"
    "    max_current: Maximum current in mA (0-2000000)",
    "DeviceContext"};

py::Ref get_force_level(PyDeviceContext& self, std::uint8_t slave_id) {
    return device_call<&api::get_force_level>(self, "Error getting force level: {}", kInfo, slave_id);
}
// The deprecation is docstring text, and calling the method still runs the operation. The text
// sends readers to get_motor_status(), so a rename of that method must be carried over here.
constexpr py::FnSpec kGetForceLevel{"get_force_level", "($self, slave_id)",
                                    "Get force level (Zelto1 Basic only).\n\n@deprecated Use get_motor_status() for "
                                    "current values instead.\n\nArgs:\n    slave_id: The slave ID of the device\n\n"
                                    "Returns:\n    ForceLevel: Current force level",
                                    "DeviceContext"};

py::Ref set_force_level(PyDeviceContext& self, std::uint8_t slave_id, ForceLevel force_level) {
    // force_level arrives as a ForceLevel enum value, not a number on the current scale, so it
    // cannot be exchanged for a protected-current value.
    return device_call<&api::set_force_level>(self, "Error setting force level: {}", kInfo, slave_id, force_level);
}
// The replacement named here, set_finger_protected_currents(), takes a list of six currents
// instead of one level, so moving to it means changing the argument as well as the name.
constexpr py::FnSpec kSetForceLevel{"set_force_level", "($self, slave_id, force_level)",
                                    "Set force level (Zelto1 Basic only).\n\n@deprecated Use "
                                    "set_finger_protected_currents() for Zelto2 devices.\n\nArgs:\n    slave_id: The "
                                    "slave ID of the device\n    force_level: ForceLevel enum value",
                                    "DeviceContext"};

}  // namespace

// Appends fourteen entries in ascending number order, not in the order of the definitions. The
// numbers have gaps, and 28 to 32 within them belong to the motor-status methods. No number is
// repeated across these registration functions.
void add_peripheral_methods(MethodList& out) {
    add_method<12, &get_force_level, kGetForceLevel>(out);
    add_method<13, &get_voltage, kGetVoltage>(out);
    add_method<14, &get_max_current, kGetMaxCurrent>(out);
    add_method<15, &set_max_current, kSetMaxCurrent>(out);
    add_method<17, &get_led_enabled, kGetLedEnabled>(out);
    add_method<18, &get_buzzer_enabled, kGetBuzzerEnabled>(out);
    add_method<19, &get_vibration_enabled, kGetVibrationEnabled>(out);
    add_method<20, &set_led_enabled, kSetLedEnabled>(out);
    add_method<21, &set_buzzer_enabled, kSetBuzzerEnabled>(out);
    add_method<22, &set_vibration_enabled, kSetVibrationEnabled>(out);
    add_method<26, &get_led_info, kGetLedInfo>(out);
    add_method<27, &get_button_event, kGetButtonEvent>(out);
    // The force-level setter is listed far from its getter, 52 against 12, so a change to the pair
    // touches both ends of this list.
    add_method<52, &set_force_level, kSetForceLevel>(out);
    add_method<57, &set_led_info, kSetLedInfo>(out);
}

}  // namespace qv::python
