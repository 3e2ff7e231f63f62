// DeviceContext methods of position calibration, for every hand generation.
#include <cstdint>

#include "halvex/api/calibration.hpp"
#include "python/device_methods.hpp"

namespace qv::python {

namespace {

namespace api = halvex::api;
using Self = PyDeviceContext;

// The lambda captures slave_id and enabled by value, so it stays valid after this function
// returns. It does not touch self, which is a reference; the device reaches it as ctx, through the
// handle given to device_op.
py::Ref set_auto_calibration(PyDeviceContext& self, std::uint8_t slave_id, bool enabled) {
    return device_op(self.handle, "Error setting position auto calibration: {}", log::Level::Info,
                     [=](DeviceRecord& ctx) { return api::set_auto_calibration(ctx, slave_id, enabled); });
}
constexpr py::FnSpec kSetAutoCalibration{"set_auto_calibration", "($self, slave_id, enabled)",
                                         "Enable or disable auto calibration.\n\nArgs:\n"
                                         "    slave_id: The slave ID of the device\n"
                                         "    enabled: True to enable, False to disable",
                                         "DeviceContext"};

// With the receiver left out, slave_id is the one parameter, which is enough for add_method to
// choose the checked wrapper.
py::Ref calibrate_position(PyDeviceContext& self, std::uint8_t slave_id) {
    return device_op(self.handle, "Error setting manual calibration: {}", log::Level::Info,
                     [=](DeviceRecord& ctx) { return api::calibrate_position(ctx, slave_id); });
}
constexpr py::FnSpec kCalibratePosition{"calibrate_position", "($self, slave_id)",
                                        "Trigger manual position calibration.\n\nArgs:\n"
                                        "    slave_id: The slave ID of the device",
                                        "DeviceContext"};

}  // namespace

// The template arguments tie together the table place, the function and its spec. A spec paired
// with the wrong function would publish the wrong name and docstring, so change all three
// together.
void add_calibration_methods(MethodList& out) {
    add_method<53, &set_auto_calibration, kSetAutoCalibration>(out);
    add_method<54, &calibrate_position, kCalibratePosition>(out);
}

}  // namespace qv::python
