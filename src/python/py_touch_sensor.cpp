// DeviceContext methods of the touch switches and the capacitive touch data.
#include "halvex/api/touch_sensor.hpp"
#include "python/device_methods.hpp"
#include "python/py_device_call.hpp"
#include "python/py_records.hpp"

namespace qv::python {

namespace {

namespace api = halvex::api;
// Gives Python the touch methods of DeviceContext: three bitmask commands (setup, reset,
// calibrate) and four reads. A call enters a thin typed function, which passes the API function,
// an error format and the level below to a shared helper and returns that helper's py::Ref.
// Commands go through touch_command and reads of a whole slave through touch_read, while the
// single-finger read builds its own body because it carries an index as well. The spec beside a
// function holds its Python name, signature text and help, and add_touch_sensor_methods joins the
// two.
constexpr auto kInfo = log::Level::Info;

// The API function is a template argument, so it is fixed at compile time and the callers below
// differ in just that function and the error text. The mask goes on as given: bits above bit 4 are
// not cleared here.
template <auto Command>
py::Ref touch_command(PyDeviceContext& self, const char* error_format, std::uint8_t slave_id, std::uint8_t bits) {
    return device_call<Command>(self, error_format, kInfo, slave_id, bits);
}

// The reads of one slave.
template <auto Read>
py::Ref touch_read(PyDeviceContext& self, const char* error_format, std::uint8_t slave_id) {
    // `slave_id` is captured by value, so the body depends on nothing in this stack frame if it
    // runs after the return. `Read` is a template argument and needs no capture.
    return device_op(self.handle, error_format, kInfo, [slave_id](DeviceRecord& ctx) { return Read(ctx, slave_id); });
}

// Enabling the fingers of bits 0 and 2 takes 1 + 4 = 5, and all five fingers take 31. The mask
// describes the whole set, so a finger whose bit is 0 is one the caller asks to have disabled.
py::Ref touch_sensor_setup(PyDeviceContext& self, std::uint8_t slave_id, std::uint8_t bits) {
    return touch_command<&api::touch_sensor_setup>(self, "Error setup tactile sensor: {}", slave_id, bits);
}
constexpr py::FnSpec kTouchSensorSetup{"touch_sensor_setup", "($self, slave_id, bits)",
                                       "Setup touch sensors (enable/disable specific fingers).\n\nArgs:\n    "
                                       "slave_id: Device slave ID\n    bits: Bitmask of sensors to enable (bit 0-4 "
                                       "for each finger)",
                                       "DeviceContext"};

// The mask picks the sensors to act on: 2 names bit 1 alone. It has the same C++ signature as
// setup and calibrate, so a mix-up of the three would still match by type.
py::Ref touch_sensor_reset(PyDeviceContext& self, std::uint8_t slave_id, std::uint8_t bits) {
    return touch_command<&api::touch_sensor_reset>(self, "Error resetting tactile sensor: {}", slave_id, bits);
}
constexpr py::FnSpec kTouchSensorReset{"touch_sensor_reset", "($self, slave_id, bits)",
                                       "Reset touch sensors.\n\nArgs:\n    slave_id: Device slave ID\n    bits: "
                                       "Bitmask of sensors to reset (bit 0-4 for each finger)",
                                       "DeviceContext"};

py::Ref touch_sensor_calibrate(PyDeviceContext& self, std::uint8_t slave_id, std::uint8_t bits) {
    return touch_command<&api::touch_sensor_calibrate>(self, "Error calibrating tactile sensor: {}", slave_id, bits);
}
constexpr py::FnSpec kTouchSensorCalibrate{"touch_sensor_calibrate", "($self, slave_id, bits)",
                                           "Calibrate touch sensors.\n\nArgs:\n    slave_id: Device slave ID\n    "
                                           "bits: Bitmask of sensors to calibrate (bit 0-4 for each finger)",
                                           "DeviceContext"};

// Returns the mask in the same layout that touch_sensor_setup takes, so a caller can read it,
// change one bit and send it back: 31 with bit 1 cleared is 29.
py::Ref get_touch_sensor_enabled(PyDeviceContext& self, std::uint8_t slave_id) {
    return touch_read<&api::get_touch_sensor_enabled>(self, "Error getting tactile sensor enabled: {}", slave_id);
}
constexpr py::FnSpec kGetTouchSensorEnabled{"get_touch_sensor_enabled", "($self, slave_id)",
                                            "Get which touch sensors are enabled.\n\nArgs:\n    slave_id: The slave ID "
                                            "of the device\n\nReturns:\n    int: Bitmask of enabled sensors (bit 0-4 "
                                            "for each finger)",
                                            "DeviceContext"};

py::Ref get_touch_sensor_status(PyDeviceContext& self, std::uint8_t slave_id) {
    return touch_read<&api::get_touch_sensor_status>(self, "Error getting tactile sensor status: {}", slave_id);
}
constexpr py::FnSpec kGetTouchSensorStatus{
    "get_touch_sensor_status", "($self, slave_id)",
    "Get touch sensor status for all fingers (capacitive sensors).\n\nArgs:\n    slave_id: The slave ID of the "
    "device\n\nReturns:\n    list: TouchFingerData for all fingers",
    "DeviceContext"};

py::Ref get_single_touch_sensor_status(PyDeviceContext& self, std::uint8_t slave_id, std::uint8_t index) {
    // touch_read has no room for a second argument, hence the separate body. `index` is a finger
    // number, not a mask: the third finger is 2 here but bit value 4 in the commands. Its range 0
    // to 4 is not checked at this level.
    return device_op(self.handle, "Error getting single tactile sensor status: {}", kInfo,
                     [slave_id, index](DeviceRecord& ctx) {
                         return api::get_single_touch_sensor_status(ctx, slave_id, index);
                     });
}
constexpr py::FnSpec kGetSingleTouchSensorStatus{
    "get_single_touch_sensor_status", "($self, slave_id, index)",
    "Get touch sensor status for a single finger (capacitive sensors).\n\nArgs:\n    slave_id: The slave ID of the "
    "device\n    index: Finger index (0-4)\n\nReturns:\n    TouchFingerData: Touch status for the specified finger",
    "DeviceContext"};

py::Ref get_touch_sensor_raw_data(PyDeviceContext& self, std::uint8_t slave_id) {
    return touch_read<&api::get_touch_sensor_raw_data>(self, "Error getting tactile sensor raw data: {}", slave_id);
}
constexpr py::FnSpec kGetTouchSensorRawData{"get_touch_sensor_raw_data", "($self, slave_id)",
                                            "Get touch sensor raw data (capacitive sensors).\n\nArgs:\n    slave_id: "
                                            "The slave ID of the device\n\nReturns:\n    TouchRawData: Raw capacitive "
                                            "sensor data",
                                            "DeviceContext"};

}  // namespace

// A function and its spec are tied together only by standing in the same entry. The first template
// arguments are distinct and rise down the list, so the order here is theirs and not that of the
// definitions above.
void add_touch_sensor_methods(MethodList& out) {
    add_method<6, &get_touch_sensor_enabled, kGetTouchSensorEnabled>(out);
    add_method<33, &get_touch_sensor_raw_data, kGetTouchSensorRawData>(out);
    add_method<40, &get_single_touch_sensor_status, kGetSingleTouchSensorStatus>(out);
    add_method<41, &get_touch_sensor_status, kGetTouchSensorStatus>(out);
    add_method<89, &touch_sensor_setup, kTouchSensorSetup>(out);
    add_method<90, &touch_sensor_reset, kTouchSensorReset>(out);
    add_method<91, &touch_sensor_calibrate, kTouchSensorCalibrate>(out);
}

}  // namespace qv::python
