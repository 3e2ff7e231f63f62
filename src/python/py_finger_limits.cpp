// DeviceContext methods of finger limits and motor settings.
#include "halvex/api/motor_config.hpp"
#include "python/device_methods.hpp"
#include "python/py_device_call.hpp"
#include "python/py_enums.hpp"
#include "python/py_records.hpp"

namespace qv::python {

namespace {

namespace api = halvex::api;
using Limit = api::FingerLimit;

// Shared by every device_op and device_call below, so all finger limit and settings methods run
// with the same level.
constexpr auto kInfo = log::Level::Info;

// Failure texts of each limit's getter and setter, in FingerLimit order.
constexpr const char* kGetErrors[] = {
    "Error getting finger min position: {}", "Error getting finger max position: {}",
    "Error getting finger max speed: {}", "Error getting finger max current: {}"};
// Must stay parallel to kGetErrors, because get_limit and set_limit both use the numeric value of
// their Limit as the index. A new enumerator needs a text in both tables at the same position, or
// the index runs past the end or picks another limit's text.
constexpr const char* kSetErrors[] = {
    "Error setting finger min position: {}", "Error setting finger max position: {}",
    "Error setting finger max speed: {}", "Error setting finger max current: {}"};

// One body serves the four limit getters. The limit is a template parameter and not an argument,
// so each instantiation is a function of its own whose address can be given to add_method, and
// Python callers never see the limit as a parameter.
template <Limit L>
py::Ref get_limit(PyDeviceContext& self, std::uint8_t slave_id, FingerId finger_id) {
    // The ids are captured by value, so the closure holds no reference to this call's parameters
    // once the function has returned. L is a compile-time constant and needs no capture.
    return device_op(self.handle, kGetErrors[static_cast<std::size_t>(L)], kInfo,
                     [=](DeviceRecord& ctx) { return api::get_finger_limit(ctx, slave_id, L, finger_id); });
}

// Setter twin of get_limit. Position, speed and current limits all travel as the same 16-bit
// unsigned value, which is handed on unchanged; only L tells the API which limit it belongs to.
template <Limit L>
py::Ref set_limit(PyDeviceContext& self, std::uint8_t slave_id, FingerId finger_id, std::uint16_t value) {
    return device_op(self.handle, kSetErrors[static_cast<std::size_t>(L)], kInfo,
                     [=](DeviceRecord& ctx) { return api::set_finger_limit(ctx, slave_id, L, finger_id, value); });
}

// A macro and not a constant, because only literals can be joined by adjacency. It ends without a
// newline: the getters add a blank line and a Returns section, while the setters add one newline
// and an indented line that continues the Args list.
#define QV_LIMIT_ARGS "Args:\n    slave_id: Device slave ID\n    finger_id: Finger ID"

// The signature text lists the arguments in the order of get_limit's parameters after self. The
// two are written separately, so a change to one has to be repeated in the other.
constexpr py::FnSpec kGetMinPosition{"get_finger_min_position", "($self, slave_id, finger_id)",
                                     "Get minimum position limit for a finger (Zelto2 only).\n\n" QV_LIMIT_ARGS
                                     "\n\nReturns:\n    int: Minimum position value",
                                     "DeviceContext"};
constexpr py::FnSpec kGetMaxPosition{"get_finger_max_position", "($self, slave_id, finger_id)",
                                     "Get maximum position limit for a finger (Zelto2 only).\n\n" QV_LIMIT_ARGS
                                     "\n\nReturns:\n    int: Maximum position value",
                                     "DeviceContext"};
constexpr py::FnSpec kGetMaxSpeed{"get_finger_max_speed", "($self, slave_id, finger_id)",
                                  "Get maximum speed limit for a finger (Zelto2 only).\n\n" QV_LIMIT_ARGS
                                  "\n\nReturns:\n    int: Maximum speed value",
                                  "DeviceContext"};
constexpr py::FnSpec kGetMaxCurrent{"get_finger_max_current", "($self, slave_id, finger_id)",
                                    "Get maximum current limit for a finger (Zelto2 only).\n\n" QV_LIMIT_ARGS
                                    "\n\nReturns:\n    int: Maximum current value",
                                    "DeviceContext"};
// The setters share the parameter name value in C++, while each signature text gives it the name
// that suits its limit, here position.
constexpr py::FnSpec kSetMinPosition{"set_finger_min_position", "($self, slave_id, finger_id, position)",
                                     "Set minimum position limit for a finger (Zelto2 only).\n\n" QV_LIMIT_ARGS
                                     "\n    position: Minimum position value",
                                     "DeviceContext"};
constexpr py::FnSpec kSetMaxPosition{"set_finger_max_position", "($self, slave_id, finger_id, position)",
                                     "Set maximum position limit for a finger (Zelto2 only).\n\n" QV_LIMIT_ARGS
                                     "\n    position: Maximum position value",
                                     "DeviceContext"};
constexpr py::FnSpec kSetMaxSpeed{"set_finger_max_speed", "($self, slave_id, finger_id, speed)",
                                  "Set maximum speed limit for a finger (Zelto2 only).\n\n" QV_LIMIT_ARGS
                                  "\n    speed: Maximum speed value",
                                  "DeviceContext"};
constexpr py::FnSpec kSetMaxCurrent{"set_finger_max_current", "($self, slave_id, finger_id, current)",
                                    "Set maximum current limit for a finger (Zelto2 only).\n\n" QV_LIMIT_ARGS
                                    "\n    current: Maximum current value",
                                    "DeviceContext"};

// The arguments already stand in the order the API function takes them after the device record, so
// device_call can forward them and no lambda is needed.
py::Ref get_finger_settings(PyDeviceContext& self, std::uint8_t slave_id, FingerId finger_id) {
    return device_call<&api::get_finger_settings>(self, "Error getting finger settings: {}", kInfo, slave_id,
                                                  finger_id);
}
constexpr py::FnSpec kGetFingerSettings{"get_finger_settings", "($self, slave_id, finger_id)",
                                        "Get motor settings for a single finger (Zelto2 only).\n\n" QV_LIMIT_ARGS
                                        "\n\nReturns:\n    MotorSettings: Settings for the specified finger",
                                        "DeviceContext"};

// Takes no finger_id: a single API call fetches the settings of the whole hand, instead of a loop
// over get_finger_settings.
py::Ref get_all_finger_settings(PyDeviceContext& self, std::uint8_t slave_id) {
    return device_call<&api::get_all_finger_settings>(self, "Error getting all finger settings: {}", kInfo, slave_id);
}
constexpr py::FnSpec kGetAllFingerSettings{"get_all_finger_settings", "($self, slave_id)",
                                           "Get motor settings for all fingers (Zelto2 only).\n\nArgs:\n    "
                                           "slave_id: Device slave ID\n\nReturns:\n    list: MotorSettings for all "
                                           "fingers",
                                           "DeviceContext"};

// The settings are taken by value, so the function works on its own copy and not on a reference to
// the caller's object.
py::Ref set_finger_settings(PyDeviceContext& self, std::uint8_t slave_id, FingerId finger_id,
                            MotorSettings settings) {
    return device_call<&api::set_finger_settings>(self, "Error setting finger settings: {}", kInfo, slave_id,
                                                  finger_id, settings);
}
constexpr py::FnSpec kSetFingerSettings{"set_finger_settings", "($self, slave_id, finger_id, settings)",
                                        "Set motor settings for a finger (Zelto2 only).\n\n" QV_LIMIT_ARGS
                                        "\n    settings: MotorSettings object",
                                        "DeviceContext"};

#undef QV_LIMIT_ARGS

}  // namespace

// Each line ties a number, a function and its spec together. The getters share one signature and
// so do the limit setters, so the types cannot reveal a swapped pair: check that the Limit and the
// spec name the same quantity. The numbers run from 72 to 82 and continue at 83 in
// add_motor_control_methods.
void add_finger_limit_methods(MethodList& out) {
    add_method<72, &get_all_finger_settings, kGetAllFingerSettings>(out);
    add_method<73, &get_finger_settings, kGetFingerSettings>(out);
    add_method<74, &get_limit<Limit::MinPosition>, kGetMinPosition>(out);
    add_method<75, &get_limit<Limit::MaxPosition>, kGetMaxPosition>(out);
    // Current comes before speed here, the reverse of the error tables. This does no harm, since
    // the text is chosen by the Limit and not by this number.
    add_method<76, &get_limit<Limit::MaxCurrent>, kGetMaxCurrent>(out);
    add_method<77, &get_limit<Limit::MaxSpeed>, kGetMaxSpeed>(out);
    add_method<78, &set_finger_settings, kSetFingerSettings>(out);
    add_method<79, &set_limit<Limit::MinPosition>, kSetMinPosition>(out);
    add_method<80, &set_limit<Limit::MaxPosition>, kSetMaxPosition>(out);
    add_method<81, &set_limit<Limit::MaxCurrent>, kSetMaxCurrent>(out);
    add_method<82, &set_limit<Limit::MaxSpeed>, kSetMaxSpeed>(out);
}

}  // namespace qv::python
