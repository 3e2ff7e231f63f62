// DeviceContext methods of the generation-3 touch modules: settings and data, in the frame of
// every generation-3 method.
#include "halvex/api/v3_touch.hpp"
#include "python/device_methods.hpp"
#include "python/py_records.hpp"
#include "python/py_v3.hpp"

namespace qv::python {

namespace {

namespace api = halvex::api;

// Common body of the wrappers below. Op is the api function, fixed at compile time, and Args are
// deduced from what the wrapper passes on: for v3_set_touch_module_enabled they are std::uint8_t
// and bool, for a plain getter the pack is empty.
template <auto Op, typename... Args>
py::Ref v3_touch_call(PyDeviceContext& self, std::uint8_t slave_id, Args... args) {
    // slave_id and the arguments are captured by value, because the operation may run after the
    // wrapper has returned. Capturing a reference here would leave it dangling.
    return v3_op(self.handle, [slave_id, ... args = std::move(args)](DeviceRecord& ctx) {
        // The fixed order is context, device, then the remaining arguments, so an api function
        // fits this helper only if its parameters start with the first two.
        return Op(ctx, slave_id, args...);
    });
}

// ---- settings ----

py::Ref v3_set_all_touch_modules_enabled(PyDeviceContext& self, std::uint8_t slave_id, std::uint16_t bits) {
    // The api:: prefix is essential: the wrapper has the same name as the function it calls, and
    // without the prefix the name would mean the wrapper itself.
    return v3_touch_call<&api::v3_set_all_touch_modules_enabled>(self, slave_id, bits);
}
// The mask describes the full set of modules, so a zero bit switches its module off. For example,
// 0x005 leaves modules 0 and 2 on and the other nine off, and 0x7FF (2047) turns on all 11.
constexpr py::FnSpec kSetAllModulesEnabled{
    "v3_set_all_touch_modules_enabled", "($self, slave_id, bits)",
    "Enable or disable all 11 touch modules at once.\n\nArgs:\n    slave_id: Slave device ID\n    bits: A 16-bit "
    "mask where bits 0~10 map to modules 0~10. 1 = on, 0 = off.",
    "DeviceContext"};

py::Ref v3_get_all_touch_modules_enabled(PyDeviceContext& self, std::uint8_t slave_id) {
    return v3_touch_call<&api::v3_get_all_touch_modules_enabled>(self, slave_id);
}
constexpr py::FnSpec kGetAllModulesEnabled{
    "v3_get_all_touch_modules_enabled", "($self, slave_id)",
    "Read the enable state of all 11 touch modules.\n\nReturns a 16-bit mask where bits 0~10 map to modules 0~10. "
    "1 = enabled, 0 = disabled.",
    "DeviceContext"};

// To change one module this way needs no prior read of the mask, which
// v3_set_all_touch_modules_enabled would need in order to keep the other bits.
py::Ref v3_set_touch_module_enabled(PyDeviceContext& self, std::uint8_t slave_id, std::uint8_t module_id,
                                    bool enabled) {
    return v3_touch_call<&api::v3_set_touch_module_enabled>(self, slave_id, module_id, enabled);
}
constexpr py::FnSpec kSetModuleEnabled{
    "v3_set_touch_module_enabled", "($self, slave_id, module_id, enabled)",
    "Enable or disable a single touch module.\n\nArgs:\n    slave_id: Slave device ID\n    module_id: 0~10\n    "
    "enabled: True to enable, False to disable",
    "DeviceContext"};

py::Ref v3_get_touch_module_enabled(PyDeviceContext& self, std::uint8_t slave_id, std::uint8_t module_id) {
    return v3_touch_call<&api::v3_get_touch_module_enabled>(self, slave_id, module_id);
}
// The answer is a plain bool for one module; in the mask of the bulk getter the same state for
// module 10 is bit 10, value 1024.
constexpr py::FnSpec kGetModuleEnabled{
    "v3_get_touch_module_enabled", "($self, slave_id, module_id)",
    "Read the enable state of a single touch module.\n\nArgs:\n    slave_id: Slave device ID\n    module_id: 0~10\n\n"
    "Returns: True if enabled, False otherwise",
    "DeviceContext"};

py::Ref v3_reset_all_touch_pressure(PyDeviceContext& self, std::uint8_t slave_id) {
    return v3_touch_call<&api::v3_reset_all_touch_pressure>(self, slave_id);
}
constexpr py::FnSpec kResetAllPressure{"v3_reset_all_touch_pressure", "($self, slave_id)",
                                       "Clear all modules' pressure data to zero (global reset).", "DeviceContext"};

// Same reset as above but limited to one module_id, so the data of the other modules is not meant
// to change.
py::Ref v3_reset_touch_pressure(PyDeviceContext& self, std::uint8_t slave_id, std::uint8_t module_id) {
    return v3_touch_call<&api::v3_reset_touch_pressure>(self, slave_id, module_id);
}
constexpr py::FnSpec kResetPressure{"v3_reset_touch_pressure", "($self, slave_id, module_id)",
                                    "Clear single module's pressure data.", "DeviceContext"};

// The choice between raw AD values and calibrated ones decides how later pressure numbers are to
// be read, so set it before comparing readings; v3_get_touch_data_type tells which one is active.
py::Ref v3_set_touch_data_type(PyDeviceContext& self, std::uint8_t slave_id, std::uint16_t data_type) {
    return v3_touch_call<&api::v3_set_touch_data_type>(self, slave_id, data_type);
}
constexpr py::FnSpec kSetDataType{"v3_set_touch_data_type", "($self, slave_id, data_type)",
                                  "Set the data type for V3 touch sensor reading.\n\nArgs:\n    data_type: 0=AD value, "
                                  "1=calibrated value",
                                  "DeviceContext"};

py::Ref v3_get_touch_data_type(PyDeviceContext& self, std::uint8_t slave_id) {
    return v3_touch_call<&api::v3_get_touch_data_type>(self, slave_id);
}
constexpr py::FnSpec kGetDataType{"v3_get_touch_data_type", "($self, slave_id)",
                                  "Read the V3 touch data type configuration.", "DeviceContext"};

// ---- data ----

py::Ref v3_get_touch_summary(PyDeviceContext& self, std::uint8_t slave_id) {
    return v3_touch_call<&api::v3_get_touch_summary>(self, slave_id);
}
constexpr py::FnSpec kGetSummary{"v3_get_touch_summary", "($self, slave_id)",
                                 "Read V3 touch summary data.\n\nReturns 16 u16 values:", "DeviceContext"};

// The wrapper's return type is just py::Ref, as for the others here, so the shape of the Python
// result is not visible in its signature and has to be looked up in the api function.
py::Ref v3_get_touch_module_data(PyDeviceContext& self, std::uint8_t slave_id, std::uint8_t module_id) {
    return v3_touch_call<&api::v3_get_touch_module_data>(self, slave_id, module_id);
}
constexpr py::FnSpec kGetModuleData{"v3_get_touch_module_data", "($self, slave_id, module_id)",
                                    "Read pressure array data for a single V3 touch module.", "DeviceContext"};

py::Ref v3_get_all_touch_data(PyDeviceContext& self, std::uint8_t slave_id) {
    return v3_touch_call<&api::v3_get_all_touch_data>(self, slave_id);
}
// Summary and module arrays arrive together in one V3TouchData, so a caller needs no loop over the
// module ids 0 to 10 and no separate summary call.
constexpr py::FnSpec kGetAllData{"v3_get_all_touch_data", "($self, slave_id)",
                                 "Read all V3 touch data (summary + all 11 module arrays).\n\nReturns:\n    V3TouchData "
                                 "struct containing summary (List[int]) and modules (List[List[int]])",
                                 "DeviceContext"};

}  // namespace

// The wrappers are passed straight to add_method without v3_method, as they already have the form
// of a method. Their numbers, 152 to 162, continue after the 151 of the gear ratio getter.
void add_v3_touch_methods(MethodList& out) {
    add_method<152, &v3_set_all_touch_modules_enabled, kSetAllModulesEnabled>(out);
    add_method<153, &v3_get_all_touch_modules_enabled, kGetAllModulesEnabled>(out);
    add_method<154, &v3_set_touch_module_enabled, kSetModuleEnabled>(out);
    add_method<155, &v3_get_touch_module_enabled, kGetModuleEnabled>(out);
    add_method<156, &v3_reset_all_touch_pressure, kResetAllPressure>(out);
    add_method<157, &v3_reset_touch_pressure, kResetPressure>(out);
    add_method<158, &v3_set_touch_data_type, kSetDataType>(out);
    add_method<159, &v3_get_touch_data_type, kGetDataType>(out);
    add_method<160, &v3_get_touch_summary, kGetSummary>(out);
    add_method<161, &v3_get_touch_module_data, kGetModuleData>(out);
    add_method<162, &v3_get_all_touch_data, kGetAllData>(out);
}

}  // namespace qv::python
