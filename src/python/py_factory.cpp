// DeviceContext methods of the factory service.
#include <optional>
#include <string>
#include <vector>

#include "halvex/api/factory.hpp"
#include "python/device_methods.hpp"
#include "python/py_device_call.hpp"
#include "python/py_enums.hpp"

namespace qv::python {

namespace {

namespace api = halvex::api;
using Values = std::vector<std::uint16_t>;

// Typed as an optional to match device_call's parameter, so that this constant and kSilent can be
// passed in the same place.
constexpr std::optional<log::Level> kLogged = log::Level::Info;
// The backlash methods raise without a log record.
constexpr std::optional<log::Level> kSilent = std::nullopt;

// ---- identity ----

py::Ref factory_set_key(PyDeviceContext& self, std::uint8_t slave_id, std::string key) {
    // The operation is a template argument, so each wrapper gets its own instantiation of
    // device_call. The key is moved from the parameter into the closure and from there into the
    // operation, and its content is not examined on the way.
    return device_call<&api::factory_set_key>(self, "Error setting key: {}", kLogged, slave_id, std::move(key));
}
constexpr py::FnSpec kSetKey{
    "factory_set_key", "($self, slave_id, key)",
    "[Factory] Set factory key for unlocking factory functions.\n\nArgs:\n    slave_id: Device "
    "slave ID\n    key: Factory key string",
    "DeviceContext"};

// Passes the string on as given, with no check of its length or format in this wrapper.
py::Ref factory_set_device_sn(PyDeviceContext& self, std::uint8_t slave_id, std::string sn) {
    return device_call<&api::factory_set_device_sn>(self, "Error setting sn: {}", kLogged, slave_id, std::move(sn));
}
constexpr py::FnSpec kSetDeviceSn{
    "factory_set_device_sn", "($self, slave_id, sn)",
    "[Factory] Set device serial number.\n\nArgs:\n    slave_id: Device slave ID\n    sn: "
    "Serial number string",
    "DeviceContext"};

// The binding layer extracts the enum before this body runs. A plain integer is refused with a
// TypeError that names the argument, so scripts must pass a SkuType member.
py::Ref factory_set_sku_type(PyDeviceContext& self, std::uint8_t slave_id, SkuType sku_type) {
    return device_call<&api::factory_set_sku_type>(self, "Error setting sku type: {}", kLogged, slave_id, sku_type);
}
constexpr py::FnSpec kSetSkuType{
    "factory_set_sku_type", "($self, slave_id, sku_type)",
    "[Factory] Set device SKU type.\n\nArgs:\n    slave_id: Device slave ID\n    sku_type: "
    "SkuType enum value",
    "DeviceContext"};

// ---- generation-1 tables ----

py::Ref factory_set_stall_durations(PyDeviceContext& self, std::uint8_t slave_id, Values durations) {
    // The six values the doc text asks for are not counted here; the vector goes on with whatever
    // length the caller gave. Its elements are 16-bit unsigned, so each one holds 0 to 65535.
    return device_call<&api::factory_set_stall_durations>(self, "Error setting stall durations: {}", kLogged, slave_id,
                                                          std::move(durations));
}
constexpr py::FnSpec kSetStallDurations{"factory_set_stall_durations", "($self, slave_id, durations)",
                                        "[Factory] Set stall detection durations.\n\nArgs:\n    slave_id: Device "
                                        "slave ID\n    durations: Duration array (length 6)",
                                        "DeviceContext"};

// Shares its failure text with set_finger_currents.
py::Ref factory_set_stall_currents(PyDeviceContext& self, std::uint8_t slave_id, ForceLevel level, Values currents) {
    // The arguments after slave_id reach the operation in the order written here, so level has to
    // stay ahead of currents as in the API function's parameter list.
    return device_call<&api::factory_set_stall_currents>(self, "Error setting finger currents: {}", kLogged, slave_id,
                                                         level, std::move(currents));
}
// The stub type of "currents" depends on the method name: param_type lists this name among those
// that take integers. Renaming the method without changing that list would turn the stub into a
// sequence of floats, although the wrapper takes 16-bit integers.
constexpr py::FnSpec kSetStallCurrents{"factory_set_stall_currents", "($self, slave_id, level, currents)",
                                       "[Factory] Set stall detection currents for a force level.\n\nArgs:\n    "
                                       "slave_id: Device slave ID\n    level: ForceLevel enum value\n    currents: "
                                       "Current array (length 6)",
                                       "DeviceContext"};

// Sets the values of one force level per call, so a caller who wants several levels changed makes
// one call for each.
py::Ref factory_set_finger_pwms(PyDeviceContext& self, std::uint8_t slave_id, ForceLevel level, Values pwms) {
    return device_call<&api::factory_set_finger_pwms>(self, "Error setting finger pwms: {}", kLogged, slave_id, level,
                                                      std::move(pwms));
}
// The names in the signature text must follow the order of the wrapper's parameters, since the
// stub pairs them by position after dropping the receiver. Here "level" gives a ForceLevel and
// "pwms" a sequence of integers.
constexpr py::FnSpec kSetFingerPwms{"factory_set_finger_pwms", "($self, slave_id, level, pwms)",
                                    "[Factory] Set finger PWM values for a force level.\n\nArgs:\n    slave_id: Device "
                                    "slave ID\n    level: ForceLevel enum value\n    pwms: PWM array (length 6)",
                                    "DeviceContext"};

// With no arguments beyond the slave id the pack in device_call is empty, and the operation is
// called with the record and the id alone.
py::Ref factory_get_stall_durations(PyDeviceContext& self, std::uint8_t slave_id) {
    return device_call<&api::factory_get_stall_durations>(self, "Error getting stall durations: {}", kLogged, slave_id);
}
constexpr py::FnSpec kGetStallDurations{"factory_get_stall_durations", "($self, slave_id)",
                                        "[Factory] Get stall detection durations.\n\nArgs:\n    slave_id: Device "
                                        "slave ID\n\nReturns:\n    list: Duration array (length 6)",
                                        "DeviceContext"};

py::Ref factory_get_stall_currents(PyDeviceContext& self, std::uint8_t slave_id, ForceLevel level) {
    // This text says "stall currents" while the setter's says "finger currents", so a failed read
    // and a failed write of the same table look different in a log.
    return device_call<&api::factory_get_stall_currents>(self, "Error getting stall currents: {}", kLogged, slave_id,
                                                         level);
}
constexpr py::FnSpec kGetStallCurrents{"factory_get_stall_currents", "($self, slave_id, level)",
                                       "[Factory] Get stall detection currents for a force level.\n\nArgs:\n    "
                                       "slave_id: Device slave ID\n    level: ForceLevel enum value\n\nReturns:\n    "
                                       "list: Current array (length 6)",
                                       "DeviceContext"};

// Reads back the table of one force level. The level is a small enum that is copied into the
// closure, so nothing needs to be moved.
py::Ref factory_get_finger_pwms(PyDeviceContext& self, std::uint8_t slave_id, ForceLevel level) {
    return device_call<&api::factory_get_finger_pwms>(self, "Error getting finger pwms: {}", kLogged, slave_id, level);
}
constexpr py::FnSpec kGetFingerPwms{"factory_get_finger_pwms", "($self, slave_id, level)",
                                    "[Factory] Get finger PWM values for a force level.\n\nArgs:\n    slave_id: Device "
                                    "slave ID\n    level: ForceLevel enum value\n\nReturns:\n    list: PWM array "
                                    "(length 6)",
                                    "DeviceContext"};

// ---- backlash ----

py::Ref factory_get_backlash(PyDeviceContext& self, std::uint8_t slave_id) {
    // With kSilent the exception is the sole trace of a failure, so a script that swallows it
    // leaves nothing in the log.
    return device_call<&api::factory_get_backlash>(self, "Error getting backlash: {}", kSilent, slave_id);
}
// The unit is tenths of a degree, so an entry of 15 means 1.5°. The order of the six entries is
// the one that the self-check's finger_id counts from 0, so entry 2 belongs to the index finger.
constexpr py::FnSpec kGetBacklash{"factory_get_backlash", "($self, slave_id)",
                                  "[Factory] Get finger backlash compensation values.\n\nReturns:\n    list: 6 values "
                                  "in unit °×10 [thumb_tip, thumb_root, index, middle, ring, pinky]",
                                  "DeviceContext"};

// The elements are unsigned, so a negative compensation can't be expressed. In tenths of a degree,
// 2.5° is passed as 25. The factory key named in the doc text is not checked in this wrapper.
py::Ref factory_set_backlash(PyDeviceContext& self, std::uint8_t slave_id, Values values) {
    return device_call<&api::factory_set_backlash>(self, "Error setting backlash: {}", kSilent, slave_id,
                                                   std::move(values));
}
constexpr py::FnSpec kSetBacklash{"factory_set_backlash", "($self, slave_id, values)",
                                  "[Factory] Set finger backlash compensation values.\nRequires factory key to be set "
                                  "first.\n\nArgs:\n    slave_id: Device slave ID\n    values: list of 6 values in "
                                  "unit °×10",
                                  "DeviceContext"};

// Takes a bare number and not a FingerId, and does no range check against the documented 0 to 5.
// The stub agrees: param_type gives FingerId just to methods whose names start with set_finger_ or
// get_finger_, and this one falls through to int.
py::Ref factory_backlash_self_check(PyDeviceContext& self, std::uint8_t slave_id, std::uint8_t finger_id) {
    return device_call<&api::factory_backlash_self_check>(self, "Error backlash self-check: {}", kSilent, slave_id,
                                                          finger_id);
}
constexpr py::FnSpec kBacklashSelfCheck{"factory_backlash_self_check", "($self, slave_id, finger_id)",
                                        "[Factory] Trigger finger backlash self-check.\nRequires factory key to be set "
                                        "first.\n\nArgs:\n    slave_id: Device slave ID\n    finger_id: 0=thumb_tip, "
                                        "1=thumb_root, 2=index, 3=middle, 4=ring, 5=pinky",
                                        "DeviceContext"};

}  // namespace

// The numbers are fixed table positions, not a running count: 94 to 102 and 107 to 109 are used
// here, and 103 to 106 are left out. The stub slots are five higher, so factory_set_key at 94 goes
// to slot 99 and the self-check at 109 to slot 114. Each entry must pair a wrapper with its own
// spec, because the stub takes the parameter count from the wrapper and the names from the spec. A
// swapped pair with equal counts would still match in number and so register the wrong name.
void add_factory_methods(MethodList& out) {
    add_method<94, &factory_set_key, kSetKey>(out);
    add_method<95, &factory_set_device_sn, kSetDeviceSn>(out);
    add_method<96, &factory_set_sku_type, kSetSkuType>(out);
    add_method<97, &factory_set_stall_durations, kSetStallDurations>(out);
    add_method<98, &factory_set_stall_currents, kSetStallCurrents>(out);
    add_method<99, &factory_set_finger_pwms, kSetFingerPwms>(out);
    add_method<100, &factory_get_stall_durations, kGetStallDurations>(out);
    add_method<101, &factory_get_stall_currents, kGetStallCurrents>(out);
    add_method<102, &factory_get_finger_pwms, kGetFingerPwms>(out);
    add_method<107, &factory_get_backlash, kGetBacklash>(out);
    add_method<108, &factory_set_backlash, kSetBacklash>(out);
    add_method<109, &factory_backlash_self_check, kBacklashSelfCheck>(out);
}

}  // namespace qv::python
