// DeviceContext methods of generation-3 constants and settings, of the New map's limits,
// protection currents and switches, and of its motor diagnostics.
#include <cstdint>

#include "halvex/api/v3_motor.hpp"
#include "python/device_methods.hpp"
#include "python/py_v3.hpp"

namespace qv::python {

namespace {

namespace api = halvex::api;
using Self = PyDeviceContext;
using api::V3Constant;

// ---- Constants and settings -------------------------------------------------------------------

template <V3Constant C>
asio::awaitable<Result<float>> read_constant(DeviceRecord& ctx, std::uint8_t slave_id) {
    // Fixing C as a template argument leaves a function of the shape (ctx, slave_id), so its
    // address can go to v3_method just like that of an api function. The awaitable of
    // v3_get_constant is returned as it is, without co_await, so the read adds no coroutine frame
    // here and an error reaches the caller unchanged in the Result.
    return api::v3_get_constant(ctx, slave_id, C);
}

// Parameter names stand only in this signature string, because a function pointer carries types
// but no names. The string must therefore be kept in step by hand with the C++ parameters that
// follow ctx, here just slave_id. $self is the CPython marker for the bound instance, which
// inspect.signature leaves out.
constexpr py::FnSpec kGetBoardTemperature{"v3_get_board_temperature", "($self, slave_id)",
                                          "Get V3 board temperature.\n\nReturns:\n"
                                          "    Temperature in degrees Celsius (f32)",
                                          "DeviceContext"};
constexpr py::FnSpec kGetPhaseResistance{"v3_get_phase_resistance", "($self, slave_id)",
                                         "Get V3 motor phase resistance.\n\nReturns:\n"
                                         "    Phase resistance in Ohms (f32)",
                                         "DeviceContext"};
// The documented unit is the whole Henry, so a winding of 50 microhenries reads as about 0.00005.
// A caller that shows microhenries has to scale the value itself.
constexpr py::FnSpec kGetPhaseInductance{"v3_get_phase_inductance", "($self, slave_id)",
                                         "Get V3 motor phase inductance.\n\nReturns:\n"
                                         "    Phase inductance in Henries (f32)",
                                         "DeviceContext"};
constexpr py::FnSpec kGetGearRatio{"v3_get_gear_ratio", "($self, slave_id)",
                                   "Get V3 motor gear ratio.\n\nReturns:\n    Gear ratio (f32)", "DeviceContext"};

// The setters have an api function each and are bound to it directly, whereas the four constant
// getters above share read_constant and differ only in the enumerator.
constexpr py::FnSpec kSetCalibrationCurrent{"v3_set_calibration_current", "($self, slave_id, current)",
                                            "Set V3 calibration current.\n\nArgs:\n    slave_id: Slave device ID\n"
                                            "    current: Calibration current (A)",
                                            "DeviceContext"};
// Its doc text ties this setter to the Legacy protocol, while the entries that start with [New
// Protocol] name the other one. Keep such a note in the text, as the signature gives a Python
// caller no hint of it.
constexpr py::FnSpec kSetMaxAcceleration{"v3_set_max_acceleration", "($self, slave_id, accel)",
                                         "Set V3 max acceleration.\n\nArgs:\n    slave_id: Slave device ID\n"
                                         "    accel: Max acceleration (Legacy protocol only)",
                                         "DeviceContext"};
constexpr py::FnSpec kSetMaxContinuousCurrent{"v3_set_max_continuous_current", "($self, slave_id, current)",
                                              "Set V3 max continuous current.\n\nArgs:\n"
                                              "    slave_id: Slave device ID\n    current: Max continuous current (A)",
                                              "DeviceContext"};

// This entry and kNewSetTeachingMode are two Python names for one operation: both are bound to
// v3_new_set_teaching_mode. If the parameters of that function change, both signature strings have
// to change with it.
constexpr py::FnSpec kSetTeachingMode{"v3_set_teaching_mode", "($self, slave_id, enabled)",
                                      "[New Protocol] Enter or exit teaching mode.", "DeviceContext"};

// ---- New map: limits, protection currents, switches ------------------------------------------

constexpr py::FnSpec kNewSetGlobalProtectCurrent{"v3_new_set_global_protect_current", "($self, slave_id, current)",
                                                 "[New Protocol] Set global motor protection current.",
                                                 "DeviceContext"};

// The joint comes between the device and the value, so a positional call (1, 4, x) means slave 1,
// joint 4, current x. The global variant has no joint argument.
constexpr py::FnSpec kNewSetJointProtectCurrent{"v3_new_set_joint_protect_current",
                                                "($self, slave_id, joint_id, current)",
                                                "[New Protocol] Set per-joint protection current.", "DeviceContext"};

constexpr py::FnSpec kNewSetTouchScreen{"v3_new_set_touch_screen", "($self, slave_id, enabled)",
                                        "[New Protocol] Set touch screen switch.", "DeviceContext"};
constexpr py::FnSpec kNewSetTeachingMode{"v3_new_set_teaching_mode", "($self, slave_id, enabled)",
                                         "[New Protocol] Set teaching mode (enter/exit).", "DeviceContext"};

// Both bounds travel in one call, lower one first, so a caller who wants to move only one of them
// has to pass the other again. The speed limits follow the same order.
constexpr py::FnSpec kNewSetJointPositionLimits{"v3_new_set_joint_position_limits",
                                                "($self, slave_id, joint_id, min_pos, max_pos)",
                                                "[New Protocol] Set joint position limits (min, max).",
                                                "DeviceContext"};
constexpr py::FnSpec kNewSetJointSpeedLimits{"v3_new_set_joint_speed_limits",
                                             "($self, slave_id, joint_id, min_speed, max_speed)",
                                             "[New Protocol] Set joint speed limits (min, max).", "DeviceContext"};

// With slave_id as the sole argument, this call offers no way to restore a single joint or finger.
constexpr py::FnSpec kNewResetFingerDefaults{"v3_new_reset_finger_defaults", "($self, slave_id)",
                                             "[New Protocol] Reset finger parameters to defaults.", "DeviceContext"};

// ---- New map: diagnostics ---------------------------------------------------------------------

constexpr py::FnSpec kNewGetHardwareVersion{"v3_new_get_hardware_version", "($self, slave_id)",
                                            "[New Protocol] Read hardware version string.", "DeviceContext"};
// One mask covers the motors, so a caller tests bits here, whereas the temperature and serial
// number reads below give a value per motor.
constexpr py::FnSpec kNewGetMotorOnlineStatus{"v3_new_get_motor_online_status", "($self, slave_id)",
                                              "[New Protocol] Read motor online status bitmask.", "DeviceContext"};
// The doc text promises 21 entries, but 23 for the v3_get_all_motor_ readers of motor state. An
// index into one list should not be assumed to mean the same motor in the other.
constexpr py::FnSpec kNewGetAllMotorTemperatures{"v3_new_get_all_motor_temperatures", "($self, slave_id)",
                                                 "[New Protocol] Read all 21 motor temperatures (°C).",
                                                 "DeviceContext"};

constexpr py::FnSpec kNewGetMotorTemperature{"v3_new_get_motor_temperature", "($self, slave_id, joint_id)",
                                             "[New Protocol] Read a single motor's temperature (°C).",
                                             "DeviceContext"};

// Counting 21 motors from zero gives 0 to 20, so 20 addresses the last one and 21 is already
// outside the documented range.
constexpr py::FnSpec kNewGetMotorSn{"v3_new_get_motor_sn", "($self, slave_id, motor_id)",
                                    "[New Protocol] Read a motor's serial number string.\n\nArgs:\n    motor_id: 0~20",
                                    "DeviceContext"};

constexpr py::FnSpec kNewGetAllMotorSns{"v3_new_get_all_motor_sns", "($self, slave_id)",
                                        "[New Protocol] Read all 21 motor serial numbers.", "DeviceContext"};
constexpr py::FnSpec kNewGetMotorFwVersions{"v3_new_get_motor_fw_versions", "($self, slave_id)",
                                            "[New Protocol] Read all 21 motor firmware versions.", "DeviceContext"};

}  // namespace

// The specs and read_constant sit in an unnamed namespace and cannot be named from another source
// file, so this function is how they reach the method list.
void add_v3_motor_settings_methods(MethodList& out) {
    // The first template argument differs in each call and rises down the list, with gaps: 143 to
    // 147 are used by the motor state methods and 152 to 162 by the touch methods. A new entry
    // needs a number that none of these lists uses.
    add_method<140, v3_method<&api::v3_set_calibration_current>, kSetCalibrationCurrent>(out);
    add_method<141, v3_method<&api::v3_set_max_acceleration>, kSetMaxAcceleration>(out);
    add_method<142, v3_method<&api::v3_set_max_continuous_current>, kSetMaxContinuousCurrent>(out);
    // A further constant of this kind takes three things: an enumerator of V3Constant, a spec, and
    // a line here that instantiates read_constant with that enumerator.
    add_method<148, v3_method<&read_constant<V3Constant::BoardTemperature>>, kGetBoardTemperature>(out);
    add_method<149, v3_method<&read_constant<V3Constant::PhaseResistance>>, kGetPhaseResistance>(out);
    add_method<150, v3_method<&read_constant<V3Constant::PhaseInductance>>, kGetPhaseInductance>(out);
    add_method<151, v3_method<&read_constant<V3Constant::GearRatio>>, kGetGearRatio>(out);
    add_method<166, v3_method<&api::v3_new_set_global_protect_current>, kNewSetGlobalProtectCurrent>(out);
    add_method<167, v3_method<&api::v3_new_set_joint_protect_current>, kNewSetJointProtectCurrent>(out);
    add_method<168, v3_method<&api::v3_new_set_teaching_mode>, kSetTeachingMode>(out);
    add_method<169, v3_method<&api::v3_new_set_touch_screen>, kNewSetTouchScreen>(out);
    add_method<170, v3_method<&api::v3_new_set_teaching_mode>, kNewSetTeachingMode>(out);
    add_method<171, v3_method<&api::v3_new_get_hardware_version>, kNewGetHardwareVersion>(out);
    add_method<172, v3_method<&api::v3_new_get_motor_online_status>, kNewGetMotorOnlineStatus>(out);
    add_method<173, v3_method<&api::v3_new_set_joint_position_limits>, kNewSetJointPositionLimits>(out);
    add_method<174, v3_method<&api::v3_new_set_joint_speed_limits>, kNewSetJointSpeedLimits>(out);
    add_method<175, v3_method<&api::v3_new_reset_finger_defaults>, kNewResetFingerDefaults>(out);
    // Function and spec belong together only because they stand in the same call. Swapping two
    // specs with equal parameter lists, such as those of the temperature list and the serial
    // number list, would put each Python name on the other's data.
    add_method<188, v3_method<&api::v3_new_get_all_motor_temperatures>, kNewGetAllMotorTemperatures>(out);
    add_method<189, v3_method<&api::v3_new_get_motor_temperature>, kNewGetMotorTemperature>(out);
    add_method<190, v3_method<&api::v3_new_get_motor_sn>, kNewGetMotorSn>(out);
    add_method<191, v3_method<&api::v3_new_get_all_motor_sns>, kNewGetAllMotorSns>(out);
    add_method<192, v3_method<&api::v3_new_get_motor_fw_versions>, kNewGetMotorFwVersions>(out);
}

}  // namespace qv::python
