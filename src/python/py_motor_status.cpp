// DeviceContext methods of motor status: positions, speeds, currents, states and the snapshot.
#include "halvex/api/motor_status.hpp"
#include "python/device_methods.hpp"
#include "python/py_enums.hpp"
#include "python/py_records.hpp"

namespace qv::python {

namespace {

namespace api = halvex::api;

// Exposes the read-only motor queries of the device API as Python methods. Each wrapper calls
// device_op with the context's handle, an error text, kInfo and a small lambda; the lambda
// receives the DeviceRecord, calls one API function with the slave ID and returns its result.
// device_op's py::Ref goes back to the caller unchanged. add_motor_status_methods then pairs the
// wrappers with their FnSpec texts and appends them to the method list.
constexpr auto kInfo = log::Level::Info;

py::Ref get_finger_positions(PyDeviceContext& self, std::uint8_t slave_id) {
    // slave_id is captured by value, so the closure holds no reference to this function's
    // parameters and stays valid even if it outlives the call.
    return device_op(self.handle, "Error getting finger positions: {}", kInfo,
                     [slave_id](DeviceRecord& ctx) { return api::get_finger_positions(ctx, slave_id); });
}
// The range in the docstring is a promise to Python callers. The wrapper does no scaling itself,
// so the values must already be in 0 to 1000 when the API function returns them.
constexpr py::FnSpec kGetFingerPositions{
    "get_finger_positions", "($self, slave_id)",
    "Get finger positions\n\nArgs:\n    slave_id: Device slave ID\n\nReturns:\n    Position array (length 6), "
    "unified range **0~1000** (all devices, all protocols)\n\nNote:\n    SDK automatically converts internal values "
    "to unified external range.",
    "DeviceContext"};

py::Ref get_finger_speeds(PyDeviceContext& self, std::uint8_t slave_id) {
    return device_op(self.handle, "Error getting finger speeds: {}", kInfo,
                     [slave_id](DeviceRecord& ctx) { return api::get_finger_speeds(ctx, slave_id); });
}
// Unlike positions, speeds are documented as signed: -1000 to +1000 rather than 0 to 1000.
constexpr py::FnSpec kGetFingerSpeeds{
    "get_finger_speeds", "($self, slave_id)",
    "Get finger speeds\n\nArgs:\n    slave_id: Device slave ID\n\nReturns:\n    Speed array (length 6), unified "
    "range **-1000~+1000** (all devices, all protocols)\n\nNote:\n    SDK automatically converts internal values to "
    "unified external range.",
    "DeviceContext"};

py::Ref get_finger_currents(PyDeviceContext& self, std::uint8_t slave_id) {
    return device_op(self.handle, "Error getting finger currents: {}", kInfo,
                     [slave_id](DeviceRecord& ctx) { return api::get_finger_currents(ctx, slave_id); });
}
constexpr py::FnSpec kGetFingerCurrents{
    "get_finger_currents", "($self, slave_id)",
    "Get finger currents\n\nArgs:\n    slave_id: Device slave ID\n\nReturns:\n    Current array (length 6), unified "
    "range **-1000~+1000** (all devices, all protocols)\n\nNote:\n    SDK automatically converts internal values to "
    "unified external range.",
    "DeviceContext"};

py::Ref get_motor_state(PyDeviceContext& self, std::uint8_t slave_id) {
    return device_op(self.handle, "Error getting motor state: {}", kInfo,
                     [slave_id](DeviceRecord& ctx) { return api::get_motor_state(ctx, slave_id); });
}
constexpr py::FnSpec kGetMotorState{"get_motor_state", "($self, slave_id)",
                                    "Get motor state (running, idle, stalled, etc.).\n\nArgs:\n    slave_id: The "
                                    "slave ID of the device\n\nReturns:\n    list: Motor state array for each finger",
                                    "DeviceContext"};

py::Ref get_motor_status(PyDeviceContext& self, std::uint8_t slave_id) {
    // One operation returns positions, speeds, currents and states together in a single record,
    // where the separate getters above would need four operations. The error text says "finger
    // status", so a search of the logs must use that wording.
    return device_op(self.handle, "Error getting finger status: {}", kInfo,
                     [slave_id](DeviceRecord& ctx) { return api::get_motor_status(ctx, slave_id); });
}
constexpr py::FnSpec kGetMotorStatus{
    "get_motor_status", "($self, slave_id)",
    "Get motor status\n\nArgs:\n    slave_id: Device slave ID\n\nReturns:\n    MotorStatusData containing:\n    - "
    "positions: Position array, unified range **0~1000** (all devices, all protocols)\n    - speeds: Speed array, "
    "unified range **-1000~+1000** (all devices, all protocols)\n    - currents: Current array, unified range "
    "**-1000~+1000** (all devices, all protocols)\n    - states: Motor state array\n\nNote:\n    SDK automatically "
    "converts internal values to unified external range.",
    "DeviceContext"};

using Self = PyDeviceContext;

}  // namespace

// The numbers run from 28 to 32 without a gap, and none of them is used in the registration
// functions for motor currents or peripherals. The state getter comes first here although it is
// defined fourth.
void add_motor_status_methods(MethodList& out) {
    add_method<28, &get_motor_state, kGetMotorState>(out);
    add_method<29, &get_finger_positions, kGetFingerPositions>(out);
    add_method<30, &get_finger_speeds, kGetFingerSpeeds>(out);
    add_method<31, &get_finger_currents, kGetFingerCurrents>(out);
    add_method<32, &get_motor_status, kGetMotorStatus>(out);
}

}  // namespace qv::python
