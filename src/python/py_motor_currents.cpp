// DeviceContext methods of protected currents, the thumb auxiliary lock current and the
// finger unit mode.
#include "halvex/api/motor_config.hpp"
#include "python/device_methods.hpp"
#include "python/py_device_call.hpp"
#include "python/py_enums.hpp"

namespace qv::python {

namespace {

namespace api = halvex::api;

// Exposes the protected-current, thumb auxiliary lock-current and finger-unit-mode operations of
// the device API as Python methods. Each wrapper passes the device context or its handle, an error
// text, a log level and its arguments to device_call or device_op, and returns the py::Ref that
// comes back. Next to each wrapper stands a constexpr FnSpec with its Python name, text signature
// and docstring. add_motor_current_methods joins each wrapper to its FnSpec and appends the pair
// to the caller's list. The wrappers keep no state of their own.
constexpr auto kInfo = log::Level::Info;
// Used by get_finger_unit_mode alone; the other seven wrappers pass kInfo.
constexpr auto kWarn = log::Level::Warn;

py::Ref get_finger_protected_current(PyDeviceContext& self, std::uint8_t slave_id, FingerId finger_id) {
    // The API function is a template argument, so it is fixed at compile time and only slave_id
    // and finger_id travel at run time. Their order here must match the order the API function
    // expects.
    return device_call<&api::get_finger_protected_current>(self, "Error getting finger protected current: {}", kInfo,
                                                           slave_id, finger_id);
}
// Lives at namespace scope because add_method takes it as a template argument, which needs an
// object with static storage duration. An ordinary constexpr local in the registration function
// would not compile there.
constexpr py::FnSpec kGetFingerProtectedCurrent{
    "get_finger_protected_current", "($self, slave_id, finger_id)",
    "Get protected current for a single finger (Zelto2 only).\n\nArgs:\n    slave_id: Device slave ID\n    "
    "finger_id: Finger ID\n\nReturns:\n    int: Protected current value",
    "DeviceContext"};

py::Ref get_finger_protected_currents(PyDeviceContext& self, std::uint8_t slave_id) {
    return device_call<&api::get_finger_protected_currents>(self, "Error getting finger protected currents: {}", kInfo,
                                                            slave_id);
}
constexpr py::FnSpec kGetFingerProtectedCurrents{
    "get_finger_protected_currents", "($self, slave_id)",
    "Get protected currents for all fingers (Zelto2 only).\n\nArgs:\n    slave_id: Device slave ID\n\nReturns:\n    "
    "list: Protected current array (length 6)",
    "DeviceContext"};

py::Ref set_finger_protected_current(PyDeviceContext& self, std::uint8_t slave_id, FingerId finger_id,
                                     std::uint16_t current) {
    // current is a std::uint16_t, so the widest range this call can carry is 0 to 65535.
    return device_call<&api::set_finger_protected_current>(self, "Error setting finger protected current: {}", kInfo,
                                                           slave_id, finger_id, current);
}
constexpr py::FnSpec kSetFingerProtectedCurrent{
    "set_finger_protected_current", "($self, slave_id, finger_id, current)",
    "Set protected current for a single finger (Zelto2 only).\n\nArgs:\n    slave_id: Device slave ID\n    "
    "finger_id: Finger ID\n    current: Protected current value",
    "DeviceContext"};

py::Ref set_finger_protected_currents(PyDeviceContext& self, std::uint8_t slave_id,
                                      std::vector<std::uint16_t> protected_currents) {
    // The init-capture moves the vector into the closure, which then owns the elements. They do
    // not depend on the parameter, whose lifetime ends with this call, and the move saves a second
    // copy of the list.
    return device_op(self.handle, "Error setting finger protected currents: {}", kInfo,
                     [slave_id, currents = std::move(protected_currents)](DeviceRecord& ctx) {
                         // The lambda is not mutable, so currents is const here and reaches the
                         // API function with its size unchanged: six values in, six values passed
                         // on.
                         return api::set_finger_protected_currents(ctx, slave_id, currents);
                     });
}
constexpr py::FnSpec kSetFingerProtectedCurrents{
    "set_finger_protected_currents", "($self, slave_id, protected_currents)",
    "Set protected currents for all fingers (Zelto2 only).\n\nProtected current is the threshold for stall "
    "detection.\n\nArgs:\n    slave_id: Device slave ID\n    protected_currents: Current array (length 6)",
    "DeviceContext"};

py::Ref get_thumb_aux_lock_current(PyDeviceContext& self, std::uint8_t slave_id) {
    return device_call<&api::get_thumb_aux_lock_current>(self, "Error getting thumb aux lock current: {}", kInfo,
                                                         slave_id);
}
constexpr py::FnSpec kGetThumbAuxLockCurrent{
    "get_thumb_aux_lock_current", "($self, slave_id)",
    "Get thumb auxiliary motor lock current (Zelto2 only).\n\nArgs:\n    slave_id: Device slave ID\n\nReturns:\n    "
    "int: Lock current value",
    "DeviceContext"};

py::Ref set_thumb_aux_lock_current(PyDeviceContext& self, std::uint8_t slave_id, std::uint16_t lock_current) {
    // One value for one motor: unlike the single-finger protected current, no finger_id goes with
    // it.
    return device_call<&api::set_thumb_aux_lock_current>(self, "Error setting thumb aux lock current: {}", kInfo,
                                                         slave_id, lock_current);
}
constexpr py::FnSpec kSetThumbAuxLockCurrent{
    "set_thumb_aux_lock_current", "($self, slave_id, lock_current)",
    "Set thumb auxiliary motor lock current (Zelto2 only).\n\nArgs:\n    slave_id: Device slave ID\n    "
    "lock_current: Lock current value",
    "DeviceContext"};

py::Ref get_finger_unit_mode(PyDeviceContext& self, std::uint8_t slave_id) {
    // Passes kWarn with the error text, while the matching setter passes kInfo. Merging the two
    // constants would change the level of this call.
    return device_call<&api::get_finger_unit_mode>(self, "Error getting finger unit mode: {}", kWarn, slave_id);
}
constexpr py::FnSpec kGetFingerUnitMode{"get_finger_unit_mode", "($self, slave_id)",
                                        "Get finger unit mode (Zelto2 only).\n\nArgs:\n    slave_id: Device slave "
                                        "ID\n\nReturns:\n    FingerUnitMode: Current finger unit mode",
                                        "DeviceContext"};

py::Ref set_finger_unit_mode(PyDeviceContext& self, std::uint8_t slave_id, FingerUnitMode mode) {
    return device_call<&api::set_finger_unit_mode>(self, "Error setting finger unit mode: {}", kInfo, slave_id, mode);
}
constexpr py::FnSpec kSetFingerUnitMode{"set_finger_unit_mode", "($self, slave_id, mode)",
                                        "Set finger unit mode (Zelto2 only).\n\nArgs:\n    slave_id: Device slave "
                                        "ID\n    mode: FingerUnitMode (FiveFingers or SixFingers)",
                                        "DeviceContext"};

}  // namespace

// Appends eight entries in the order of their numbers, 64 to 71, which is not the order of the
// definitions above. Each line must pair a wrapper with its own FnSpec, since a mismatched pair
// would publish one function under another's name and docstring.
void add_motor_current_methods(MethodList& out) {
    add_method<64, &set_finger_unit_mode, kSetFingerUnitMode>(out);
    add_method<65, &get_finger_unit_mode, kGetFingerUnitMode>(out);
    add_method<66, &set_thumb_aux_lock_current, kSetThumbAuxLockCurrent>(out);
    add_method<67, &get_thumb_aux_lock_current, kGetThumbAuxLockCurrent>(out);
    add_method<68, &set_finger_protected_currents, kSetFingerProtectedCurrents>(out);
    add_method<69, &set_finger_protected_current, kSetFingerProtectedCurrent>(out);
    add_method<70, &get_finger_protected_currents, kGetFingerProtectedCurrents>(out);
    add_method<71, &get_finger_protected_current, kGetFingerProtectedCurrent>(out);
}

}  // namespace qv::python
