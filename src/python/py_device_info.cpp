// DeviceContext methods of device identity.
#include "halvex/api/device_info.hpp"
#include "python/device_methods.hpp"
#include "python/py_enums.hpp"
#include "python/py_records.hpp"

namespace qv::python {

namespace {

// Every wrapper here hands this level to device_op, so a failed identity query is logged at Info
// besides being raised to Python.
constexpr auto kInfo = log::Level::Info;

// Hands device_op the context's handle, a failure text and a closure, and returns the object
// device_op gives back. The closure receives the DeviceRecord as its argument, so the wrapper
// itself never touches the device state.
py::Ref get_device_info(PyDeviceContext& self, std::uint8_t slave_id) {
    // The slave id is captured by value because the closure must not refer to a parameter of this
    // function, which is gone once the wrapper has returned.
    return device_op(self.handle, "Error getting device info: {}", kInfo, [slave_id](DeviceRecord& ctx) {
        return halvex::api::get_device_info(ctx, slave_id);
    });
}
// The spec is a template argument of add_method, taken by reference, so it has to be an object
// with static storage and not a temporary. Its signature text is parsed at compile time for the
// type stub: "slave_id" is looked up by name in param_type and becomes an int. A parameter name
// that param_type doesn't list breaks the build.
constexpr py::FnSpec kGetDeviceInfo{
    "get_device_info", "($self, slave_id)",
    "Get device information (serial number, firmware version, hardware type)\n\nIMPORTANT: This method should be "
    "called after connecting to the device.\nIt automatically sets the hardware type (hw_type) internally based on "
    "the\ndevice's serial number. This is required for touch-related APIs to work\ncorrectly, especially for "
    "CAN/CANFD protocols.\n\nArgs:\n    slave_id: The slave ID of the device\n\nReturns:\n    DeviceInfo object "
    "containing serial_number, firmware_version, hardware_type",
    "DeviceContext"};

// Takes the same path as get_device_info but runs its own API operation, so a caller who needs
// just the serial number doesn't have to build the whole info record.
py::Ref get_device_sn(PyDeviceContext& self, std::uint8_t slave_id) {
    return device_op(self.handle, "Error getting device sn: {}", kInfo,
                     [slave_id](DeviceRecord& ctx) { return halvex::api::get_device_sn(ctx, slave_id); });
}
constexpr py::FnSpec kGetDeviceSn{"get_device_sn", "($self, slave_id)",
                                  "Get device serial number.\n\nArgs:\n    slave_id: The slave ID of the device\n\n"
                                  "Returns:\n    str: Device serial number",
                                  "DeviceContext"};

py::Ref get_device_fw_version(PyDeviceContext& self, std::uint8_t slave_id) {
    return device_op(self.handle, "Error getting device fw version: {}", kInfo,
                     [slave_id](DeviceRecord& ctx) { return halvex::api::get_device_fw_version(ctx, slave_id); });
}
constexpr py::FnSpec kGetDeviceFwVersion{"get_device_fw_version", "($self, slave_id)",
                                         "Get device firmware version.\n\nArgs:\n    slave_id: The slave ID of the "
                                         "device\n\nReturns:\n    str: Firmware version string",
                                         "DeviceContext"};

// The failure text says "tactile sensor" while the Python name says "touch sensor", so search the
// logs for the former.
py::Ref get_touch_sensor_fw_versions(PyDeviceContext& self, std::uint8_t slave_id) {
    return device_op(self.handle, "Error getting tactile sensor fw versions: {}", kInfo, [slave_id](DeviceRecord& ctx) {
        return halvex::api::get_touch_sensor_fw_versions(ctx, slave_id);
    });
}
constexpr py::FnSpec kGetTouchSensorFwVersions{"get_touch_sensor_fw_versions", "($self, slave_id)",
                                               "Get touch sensor firmware versions.\n\nArgs:\n    slave_id: The slave "
                                               "ID of the device\n\nReturns:\n    list: Firmware versions for each "
                                               "touch sensor",
                                               "DeviceContext"};

// The SkuType documented as the result is one of the classes of py_enums.hpp. Scripts can compare
// it with == against another member or an integer, but it has no hash and can't be a dictionary
// key.
py::Ref get_sku_type(PyDeviceContext& self, std::uint8_t slave_id) {
    return device_op(self.handle, "Error getting sku type: {}", kInfo,
                     [slave_id](DeviceRecord& ctx) { return halvex::api::get_sku_type(ctx, slave_id); });
}
constexpr py::FnSpec kGetSkuType{"get_sku_type", "($self, slave_id)",
                                 "Get device SKU type (hand side: left/right).\n\nArgs:\n    slave_id: The slave ID "
                                 "of the device\n\nReturns:\n    SkuType: Device SKU type",
                                 "DeviceContext"};

}  // namespace

// The number is the method's position in the table and also picks its stub slot: 1 and 2 keep
// their number, later ones move up by five for the EtherCAT methods, so get_device_info at 3 lands
// in slot 8 and get_sku_type at 8 in slot 13. Number 6 is not registered here. Two entries with
// one number would write the same slot, and the later write would win.
void add_identity_methods(MethodList& out) {
    add_method<3, &get_device_info, kGetDeviceInfo>(out);
    add_method<4, &get_device_sn, kGetDeviceSn>(out);
    add_method<5, &get_device_fw_version, kGetDeviceFwVersion>(out);
    add_method<7, &get_touch_sensor_fw_versions, kGetTouchSensorFwVersions>(out);
    add_method<8, &get_sku_type, kGetSkuType>(out);
}

}  // namespace qv::python
