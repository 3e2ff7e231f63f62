// DeviceContext methods of link settings, reboot and resets.
#include "halvex/api/system_config.hpp"
#include "python/device_methods.hpp"
#include "python/py_device_call.hpp"
#include "python/py_enums.hpp"
#include "python/py_records.hpp"

namespace qv::python {

namespace {

namespace api = halvex::api;

// Level for a failed call, passed with the error text. It is used for the configuration read, the
// setters, the reboot and the resets.
constexpr auto kInfo = log::Level::Info;
// Quieter level for the two baudrate reads, so a failed query does not show at Info as a failed
// change does.
constexpr auto kDebug = log::Level::Debug;

// ---- link settings ----

py::Ref get_serialport_cfg(PyDeviceContext& self, std::uint8_t slave_id) {
    // The API function is a template argument, and the arguments after the log level are handed to
    // it in order. The placeholder in the text receives the error. The returned Ref is what the
    // Python caller awaits.
    return device_call<&api::get_serialport_cfg>(self, "Error getting serialport cfg: {}", kInfo, slave_id);
}
// A spec holds the Python name, the text signature, the docstring and the owning class. The
// signature must list the parameters in the order of the C++ function after self, since add_method
// binds the two together.
constexpr py::FnSpec kGetSerialportCfg{"get_serialport_cfg", "($self, slave_id)",
                                       "Get serial port configuration.\n\nArgs:\n    slave_id: The slave ID of the "
                                       "device\n\nReturns:\n    SerialPortCfg: Serial port configuration",
                                       "DeviceContext"};

// Reads the CANFD data rate as a BaudrateCAN member, which is a different enum from the serial
// Baudrate.
py::Ref get_canfd_baudrate(PyDeviceContext& self, std::uint8_t slave_id) {
    return device_call<&api::get_canfd_baudrate>(self, "Error getting canfd baudrate: {}", kDebug, slave_id);
}
constexpr py::FnSpec kGetCanfdBaudrate{"get_canfd_baudrate", "($self, slave_id)",
                                       "Get CANFD data baudrate.\n\nArgs:\n    slave_id: The slave ID of the "
                                       "device\n\nReturns:\n    BaudrateCAN: CANFD data baudrate (1M, 2M, 4M, or 5M)",
                                       "DeviceContext"};

py::Ref get_serialport_baudrate(PyDeviceContext& self, std::uint8_t slave_id) {
    // The API function spells serial_port as two words, unlike the Python method and the matching
    // setter.
    return device_call<&api::get_serial_port_baudrate>(self, "Error getting serialport baudrate: {}", kDebug, slave_id);
}
constexpr py::FnSpec kGetSerialportBaudrate{"get_serialport_baudrate", "($self, slave_id)",
                                            "Get RS485 serial baudrate.\n\nArgs:\n    slave_id: The slave ID of the "
                                            "device\n\nReturns:\n    Baudrate: Serial baudrate",
                                            "DeviceContext"};

// One operation behind two method names.
py::Ref set_serialport_baudrate(PyDeviceContext& self, std::uint8_t slave_id, Baudrate baudrate) {
    // The new rate follows slave_id because device_call forwards trailing arguments by position.
    return device_call<&api::set_serialport_baudrate>(self, "Error setting serialport baudrate: {}", kInfo, slave_id,
                                                      baudrate);
}
constexpr py::FnSpec kSetSerialportBaudrate{"set_serialport_baudrate", "($self, slave_id, baudrate)",
                                            "Set RS485 serial baudrate.\n\nArgs:\n    slave_id: The slave ID of the "
                                            "device\n    baudrate: Baudrate enum value",
                                            "DeviceContext"};
// The alias needs a spec of its own for its name and docstring, while the function behind it is
// shared.
constexpr py::FnSpec kSetRs485Baudrate{"set_rs485_baudrate", "($self, slave_id, baudrate)",
                                       "Alias for set_serialport_baudrate.", "DeviceContext"};

py::Ref set_canfd_baudrate(PyDeviceContext& self, std::uint8_t slave_id, BaudrateCAN baudrate) {
    return device_call<&api::set_canfd_baudrate>(self, "Error setting canfd baudrate: {}", kInfo, slave_id, baudrate);
}
constexpr py::FnSpec kSetCanfdBaudrate{"set_canfd_baudrate", "($self, slave_id, baudrate)",
                                       "Set CANFD data baudrate.\n\nArgs:\n    slave_id: The slave ID of the device\n"
                                       "    baudrate: BaudrateCAN enum value (1M, 2M, 4M, or 5M)",
                                       "DeviceContext"};

// Both ids are uint8_t, so swapping them would still compile. The first addresses the device as it
// is now, the second is the value to store.
py::Ref set_slave_id(PyDeviceContext& self, std::uint8_t slave_id, std::uint8_t new_id) {
    return device_call<&api::set_slave_id>(self, "Error setting set_slave_id: {}", kInfo, slave_id, new_id);
}
constexpr py::FnSpec kSetSlaveId{"set_slave_id", "($self, slave_id, new_id)",
                                 "Set device slave ID.\n\nArgs:\n    slave_id: Current slave ID\n    new_id: New slave "
                                 "ID to set",
                                 "DeviceContext"};

// ---- reboot and resets ----

py::Ref reboot(PyDeviceContext& self, std::uint8_t slave_id) {
    // An API call without a value of interest uses the same route as the reads, so its failure
    // still reaches Python as an error of the awaited call.
    return device_call<&api::reboot>(self, "Error rebooting: {}", kInfo, slave_id);
}
constexpr py::FnSpec kReboot{"reboot", "($self, slave_id)",
                             "Reboot the device.\n\nArgs:\n    slave_id: The slave ID of the device", "DeviceContext"};

// Limited to the stored action sequences; reset_default_settings below is the wider reset, so the
// two must not be exchanged.
py::Ref reset_default_gesture(PyDeviceContext& self, std::uint8_t slave_id) {
    return device_call<&api::reset_default_gesture>(self, "Error resetting default gesture: {}", kInfo, slave_id);
}
constexpr py::FnSpec kResetDefaultGesture{"reset_default_gesture", "($self, slave_id)",
                                          "Reset action sequences to factory defaults.\n\nArgs:\n    slave_id: Device "
                                          "slave ID",
                                          "DeviceContext"};

py::Ref reset_default_settings(PyDeviceContext& self, std::uint8_t slave_id) {
    return device_call<&api::reset_default_settings>(self, "Error resetting default settings: {}", kInfo, slave_id);
}
constexpr py::FnSpec kResetDefaultSettings{"reset_default_settings", "($self, slave_id)",
                                           "Reset all settings to factory defaults.\n\nArgs:\n    slave_id: Device "
                                           "slave ID",
                                           "DeviceContext"};

}  // namespace

// Adds the methods of this file to the list the caller is collecting. The leading numbers are
// compile-time arguments and are not consecutive: add_touch_data_methods uses 34 to 39 and 103 to
// 106, and no number is shared between the two functions.
void add_system_config_methods(MethodList& out) {
    add_method<9, &get_serialport_cfg, kGetSerialportCfg>(out);
    add_method<10, &get_canfd_baudrate, kGetCanfdBaudrate>(out);
    add_method<11, &get_serialport_baudrate, kGetSerialportBaudrate>(out);
    add_method<47, &reboot, kReboot>(out);
    add_method<48, &set_serialport_baudrate, kSetSerialportBaudrate>(out);
    // Same function pointer as the entry before it, but with the alias spec and its own number, so
    // Python gets two independent method names.
    add_method<49, &set_serialport_baudrate, kSetRs485Baudrate>(out);
    add_method<50, &set_canfd_baudrate, kSetCanfdBaudrate>(out);
    add_method<51, &set_slave_id, kSetSlaveId>(out);
    add_method<92, &reset_default_gesture, kResetDefaultGesture>(out);
    add_method<93, &reset_default_settings, kResetDefaultSettings>(out);
}

}  // namespace qv::python
