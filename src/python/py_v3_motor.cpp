// DeviceContext methods of generation-3 motor commands: control modes, targets, MIT control,
// and the joint, MIT-block, finger and thumb commands of the New map.
#include <cstdint>
#include <span>
#include <vector>

#include "halvex/api/v3_motor.hpp"
#include "python/device_methods.hpp"
#include "python/py_v3.hpp"

namespace qv::python {

namespace {

namespace api = halvex::api;
using Floats = std::vector<float>;
using Words = std::vector<std::uint16_t>;

// ---- Control modes and one motor ------------------------------------------------------------

constexpr py::FnSpec kSetCtrlModeAll{
    "v3_set_ctrl_mode_all", "($self, slave_id, mode)",
    "Set control mode for all V3 motors at once.\n\nArgs:\n    slave_id: Slave device ID\n"
    "    mode: Control mode (V3ControlMode value)",
    "DeviceContext"};

// No function is written for this spec: v3_method derives one from the API function, taking its
// argument types from that signature. The names in the signature text must therefore follow the
// API function's parameter order. Motor indices 0 to 22 make the 23 motors of the list commands
// below.
constexpr py::FnSpec kSetMotorCtrlMode{
    "v3_set_motor_ctrl_mode", "($self, slave_id, motor_id, mode)",
    "Set control mode for a single V3 motor.\n\nArgs:\n    slave_id: Slave device ID\n"
    "    motor_id: Motor index (0~22)\n    mode: Control mode (V3ControlMode value)",
    "DeviceContext"};

// Written by hand because v3_method is meant for plain values, while a list needs an owner that
// lives as long as the operation. The closure is that owner.
py::Ref v3_set_all_motor_ctrl_modes(PyDeviceContext& self, std::uint8_t slave_id, Words modes) {
    // The init-capture moves the vector in and so avoids a copy. The lambda is not `mutable`, so
    // `modes` is const inside the body.
    return v3_op(self.handle, [slave_id, modes = std::move(modes)](DeviceRecord& ctx) {
        return api::v3_set_all_motor_ctrl_modes(ctx, slave_id, modes);
    });
}
constexpr py::FnSpec kSetAllMotorCtrlModes{"v3_set_all_motor_ctrl_modes", "($self, slave_id, modes)",
                                           "Set control mode for all 23 V3 motors individually.\n\nArgs:\n"
                                           "    slave_id: Slave device ID\n    modes: List of 23 control modes",
                                           "DeviceContext"};

// Degrees are a float here, unlike the raw 16-bit words that the joint, finger and thumb commands
// of the New map take.
constexpr py::FnSpec kSetMotorPosition{"v3_set_motor_position", "($self, slave_id, motor_id, position_deg)",
                                       "Set target position for a single V3 motor (degrees).\n\nArgs:\n"
                                       "    slave_id: Slave device ID\n    motor_id: Motor index (0~22)\n"
                                       "    position_deg: Target position in degrees",
                                       "DeviceContext"};

constexpr py::FnSpec kSetMotorVelocity{
    "v3_set_motor_velocity", "($self, slave_id, motor_id, velocity)",
    "Set target velocity for a single V3 motor.\n\nArgs:\n    slave_id: Slave device ID\n"
    "    motor_id: Motor index (0~22)\n    velocity: Target velocity",
    "DeviceContext"};

constexpr py::FnSpec kSetMotorCurrent{
    "v3_set_motor_current", "($self, slave_id, motor_id, current)",
    "Set target current for a single V3 motor (A).\n\nArgs:\n    slave_id: Slave device ID\n"
    "    motor_id: Motor index (0~22)\n    current: Target current (A)",
    "DeviceContext"};

// Sets the two gains alone. The targets they act on are sent by other commands, or together with
// the gains by v3_set_motor_mit.
constexpr py::FnSpec kSetMotorMitParams{
    "v3_set_motor_mit_params", "($self, slave_id, motor_id, kp, kd)",
    "Set MIT mode Kp/Kd for a single V3 motor.\n\nArgs:\n    slave_id: Slave device ID\n"
    "    motor_id: Motor index (0~22)\n    kp: Position stiffness (0~10)\n"
    "    kd: Velocity damping (0~10)",
    "DeviceContext"};

constexpr py::FnSpec kSetMotorMit{
    "v3_set_motor_mit", "($self, slave_id, motor_id, position_deg, velocity, current, kp, kd)",
    "Full MIT mode control for a single V3 motor.\nτ = Kp * (P_des - P_actual) + Kd * (V_des - V_actual) + T_ff\n\n"
    "Args:\n    slave_id: Slave device ID\n    motor_id: Motor index (0~22)\n    position_deg: Target position "
    "(degrees)\n    velocity: Target velocity\n    current: Feedforward current (A)\n    kp: Position stiffness "
    "(0~10)\n    kd: Velocity damping (0~10)",
    "DeviceContext"};

// ---- All motors -------------------------------------------------------------------------------

// A command with one list of floats.
template <asio::awaitable<Status> (*Op)(DeviceRecord&, std::uint8_t, std::span<const float>)>
py::Ref float_list_command(PyDeviceContext& self, std::uint8_t slave_id, Floats values) {
    // The API function receives a span, which owns nothing, so the vector has to live in the
    // closure. A span of the parameter itself would dangle once this function returned. The list's
    // length travels inside the span and is not checked here.
    return v3_op(self.handle,
                 [slave_id, values = std::move(values)](DeviceRecord& ctx) { return Op(ctx, slave_id, values); });
}

// Element i belongs to motor i, so a caller who wants to move one motor still supplies all 23
// values or uses v3_set_motor_position.
constexpr py::FnSpec kSetAllMotorPositions{
    "v3_set_all_motor_positions", "($self, slave_id, positions)",
    "Set all 23 V3 motor positions at once (degrees).\n\nArgs:\n"
    "    slave_id: Slave device ID\n    positions: List of 23 float positions in degrees",
    "DeviceContext"};

constexpr py::FnSpec kSetAllMotorVelocities{
    "v3_set_all_motor_velocities", "($self, slave_id, velocities)",
    "Set all 23 V3 motor velocities at once.\n\nArgs:\n"
    "    slave_id: Slave device ID\n    velocities: List of 23 float velocities",
    "DeviceContext"};

constexpr py::FnSpec kSetAllMotorCurrents{"v3_set_all_motor_currents", "($self, slave_id, currents)",
                                          "Set all 23 V3 motor currents at once (A).\n\nArgs:\n"
                                          "    slave_id: Slave device ID\n    currents: List of 23 float currents",
                                          "DeviceContext"};

// Kp and Kd have a command each as well as a joint one, v3_set_all_motor_mit_params, which carries
// both lists in one write.
constexpr py::FnSpec kSetAllMotorKp{"v3_set_all_motor_kp", "($self, slave_id, kp_values)",
                                    "Set all 23 V3 motor MIT Kp values at once.", "DeviceContext"};

constexpr py::FnSpec kSetAllMotorKd{"v3_set_all_motor_kd", "($self, slave_id, kd_values)",
                                    "Set all 23 V3 motor MIT Kd values at once.", "DeviceContext"};

// float_list_command takes a single list, so the pair needs its own wrapper. Both lists have the
// same type, so swapping them would compile and exchange stiffness and damping.
py::Ref v3_set_all_motor_mit_params(PyDeviceContext& self, std::uint8_t slave_id, Floats kp_values, Floats kd_values) {
    return v3_op(self.handle, [slave_id, kp = std::move(kp_values), kd = std::move(kd_values)](DeviceRecord& ctx) {
        return api::v3_set_all_motor_mit_params(ctx, slave_id, kp, kd);
    });
}
// The register count is two values for each of the 23 motors: 2 × 23 = 46.
constexpr py::FnSpec kSetAllMotorMitParams{
    "v3_set_all_motor_mit_params", "($self, slave_id, kp_values, kd_values)",
    "Set all 23 V3 motor MIT Kp and Kd values in a single write (46 registers).\n\nArgs:\n    slave_id: Slave "
    "device ID\n    kp_values: List of 23 Kp values (0~10)\n    kd_values: List of 23 Kd values (0~10)",
    "DeviceContext"};

// Velocities come before positions, unlike the single-motor command and the New-map lists, which
// put positions first. All five parameters are of type Floats, so the compiler does not notice a
// wrong order; signature text, captures and API call have to agree.
py::Ref v3_set_all_motor_mit(PyDeviceContext& self, std::uint8_t slave_id, Floats velocities, Floats positions,
                             Floats currents, Floats kp_values, Floats kd_values) {
    return v3_op(self.handle, [slave_id, v = std::move(velocities), p = std::move(positions), c = std::move(currents),
                               kp = std::move(kp_values), kd = std::move(kd_values)](DeviceRecord& ctx) {
        // The arguments are the closure's own vectors, not the parameters above, which have been
        // moved from by now.
        return api::v3_set_all_motor_mit(ctx, slave_id, v, p, c, kp, kd);
    });
}
// Five values for each of 23 motors make 5 × 23 = 115 registers.
constexpr py::FnSpec kSetAllMotorMit{
    "v3_set_all_motor_mit", "($self, slave_id, velocities, positions, currents, kp_values, kd_values)",
    "Set all MIT parameters for all 23 V3 motors in a single write (115 registers).\nτ = Kp * (P_des - P_actual) "
    "+ Kd * (V_des - V_actual) + T_ff\n\nArgs:\n    slave_id: Slave device ID\n    velocities: List of 23 target "
    "velocities\n    positions: List of 23 target positions (degrees)\n    currents: List of 23 feedforward "
    "currents (A)\n    kp_values: List of 23 Kp values (0~10)\n    kd_values: List of 23 Kd values (0~10)",
    "DeviceContext"};


// ---- New map: joints --------------------------------------------------------------------------

constexpr py::FnSpec kNewSingleJointControl{
    "v3_new_single_joint_control", "($self, slave_id, joint_id, mode, param)",
    "[New Protocol] Single joint control.\n\nArgs:\n    slave_id: Slave device ID\n    joint_id: Joint index "
    "(0~20)\n    mode: V3ControlMode (0=Position, 1=Speed, 2=Current, 4=Impedance)\n    param: Control parameter "
    "(raw uint_to_float encoded)",
    "DeviceContext"};

// One `mode` applies to the whole command, in contrast to v3_set_all_motor_ctrl_modes with its
// mode for each motor. `params` are raw 16-bit words, so the caller has to encode them beforehand.
// The New map counts 21 joints, 0 to 20, and not 23 motors.
py::Ref v3_new_multi_joint_control(PyDeviceContext& self, std::uint8_t slave_id, std::uint16_t mode, Words params) {
    return v3_op(self.handle, [slave_id, mode, params = std::move(params)](DeviceRecord& ctx) {
        return api::v3_new_multi_joint_control(ctx, slave_id, mode, params);
    });
}
constexpr py::FnSpec kNewMultiJointControl{"v3_new_multi_joint_control", "($self, slave_id, mode, params)",
                                           "[New Protocol] Multi-joint synchronous control.\n\nArgs:\n"
                                           "    slave_id: Slave device ID\n    mode: V3ControlMode enum value\n"
                                           "    params: List of 21 control parameters",
                                           "DeviceContext"};

// The gains come first here, before position and velocity, while v3_set_motor_mit puts them last.
// Arguments copied from one call to the other would land in the wrong places without a type error,
// as they are all plain numbers.
constexpr py::FnSpec kNewMitControl{
    "v3_new_mit_control", "($self, slave_id, joint_id, kp, kd, pos, vel, torque_ff)",
    "[New Protocol] MIT control for a single joint.\n\nArgs:\n    slave_id: Slave device ID\n    joint_id: Joint "
    "index (0~20)\n    kp: Position gain [0.0, 10.0]\n    kd: Velocity gain [0.0, 10.0]\n    pos: Target position "
    "(degrees)\n    vel: Target velocity (rpm)\n    torque_ff: Feed-forward torque/current (mA)",
    "DeviceContext"};

// ---- New map: MIT parameter blocks ------------------------------------------------------------

constexpr py::FnSpec kNewMultiMitSetJoint{
    "v3_new_multi_mit_set_joint", "($self, slave_id, joint_id, kp, kd, pos, vel, torque_ff)",
    "[New Protocol] Multi-MIT: set all 5 parameters for a single joint.\n\nArgs:\n    joint_id: 0~20\n    kp: "
    "Position gain [0, 10]\n    kd: Velocity gain [0, 10]\n    pos: Target position (degrees)\n    vel: Target "
    "velocity (rpm)\n    torque_ff: Feed-forward torque (mA)",
    "DeviceContext"};

// The five lists of the two 105-register writes, kept alive by the operation's body.
struct MitListArgs {
    // The order of these fields is the contract of the struct: mit_lists_command fills them by
    // position, and spans() hands them on by position. Moving one field means changing both
    // places.
    Floats kp, kd, positions, velocities, torques;
    // The result refers to the vectors of this object, so it is usable only while the object lives
    // and its vectors are left unchanged.
    api::MitLists spans() const { return {kp, kd, positions, velocities, torques}; }
};

// Op is a template argument, so the multi-MIT write and the batch write share this code and differ
// only in the API function. Both take the lists in the order of MitListArgs.
template <asio::awaitable<Status> (*Op)(DeviceRecord&, std::uint8_t, api::MitLists)>
py::Ref mit_lists_command(PyDeviceContext& self, std::uint8_t slave_id, Floats kp_values, Floats kd_values,
                          Floats positions, Floats velocities, Floats torques) {
    // Aggregate initialisation goes by position and all five values are of one type, so this line
    // has to repeat the field order exactly. Moving hands over the buffers without copying the
    // elements.
    MitListArgs lists{std::move(kp_values), std::move(kd_values), std::move(positions), std::move(velocities),
                      std::move(torques)};
    // spans() is called inside the body and not before it, so the views are taken from the lists
    // that the closure owns and not from the local `lists`, which is moved from here.
    return v3_op(self.handle,
                 [slave_id, lists = std::move(lists)](DeviceRecord& ctx) { return Op(ctx, slave_id, lists.spans()); });
}

// Five values for each of 21 joints make 5 × 21 = 105 registers. The lists are grouped by
// parameter, so joint 3 gets element 3 of each of them.
constexpr py::FnSpec kNewMultiMitSetAll{
    "v3_new_multi_mit_set_all", "($self, slave_id, kp_values, kd_values, positions, velocities, torques)",
    "[New Protocol] Multi-MIT: set all 21 joints at once (105 registers).\n\nArgs:\n    kp_values: 21 Kp values\n"
    "    kd_values: 21 Kd values\n    positions: 21 target positions (degrees)\n    velocities: 21 target "
    "velocities (rpm)\n    torques: 21 feed-forward torques (mA)",
    "DeviceContext"};

// Fixes the MIT parameter at compile time, which leaves a function of exactly the shape
// float_list_command expects. One API function thereby serves five Python methods.
template <api::MitParam Param>
asio::awaitable<Status> set_all_mit(DeviceRecord& ctx, std::uint8_t slave_id, std::span<const float> values) {
    // This is an ordinary function and not a coroutine: it returns the API's awaitable directly.
    // `values` is still a view of the list held by float_list_command's closure, which must
    // outlive that awaitable.
    return api::v3_new_set_all_mit_param(ctx, slave_id, Param, values);
}
constexpr py::FnSpec kNewSetAllMitKp{"v3_new_set_all_mit_kp", "($self, slave_id, kp_values)",
                                     "[New Protocol] Set all 21 joint KP values at once.", "DeviceContext"};
constexpr py::FnSpec kNewSetAllMitKd{"v3_new_set_all_mit_kd", "($self, slave_id, kd_values)",
                                     "[New Protocol] Set all 21 joint KD values at once.", "DeviceContext"};
constexpr py::FnSpec kNewSetAllMitPositions{"v3_new_set_all_mit_positions", "($self, slave_id, positions)",
                                            "[New Protocol] Set all 21 joint target positions at once.",
                                            "DeviceContext"};
constexpr py::FnSpec kNewSetAllMitVelocities{"v3_new_set_all_mit_velocities", "($self, slave_id, velocities)",
                                             "[New Protocol] Set all 21 joint target velocities at once.",
                                             "DeviceContext"};
// Torques are in the unit of the other New-map MIT commands, milliamperes, and not in the amperes
// of v3_set_all_motor_currents.
constexpr py::FnSpec kNewSetAllMitTorques{"v3_new_set_all_mit_torques", "($self, slave_id, torques)",
                                          "[New Protocol] Set all 21 joint feed-forward torques at once.",
                                          "DeviceContext"};

// Takes the same five lists in the same order as v3_new_multi_mit_set_all but calls another API
// function, so the two are separate commands and not aliases.
constexpr py::FnSpec kNewSetAllMitBatch{
    "v3_new_set_all_mit_batch", "($self, slave_id, kp_values, kd_values, positions, velocities, torques)",
    "[New Protocol] Set all 5 MIT batch parameters in a single write (105 registers).", "DeviceContext"};

// ---- New map: fingers and thumb ---------------------------------------------------------------

// The call itself refuses a list of the wrong length, before any awaitable exists.
template <std::size_t N>
void require_exactly(const Words& params) {
    // With N = 4, lists of 3 or 5 elements and an empty list all raise. The error comes straight
    // from the Python call, whereas a failure inside v3_op arises from the operation. The callers
    // go on as if the size were right, so they depend on py::raise not returning.
    if (params.size() != N) py::raise(PyExc_RuntimeError, "params must have exactly {} elements", N);
}
// A list that require_exactly<N> accepted.
template <std::size_t N>
std::span<const std::uint16_t, N> exactly(const Words& params) {
    // The count passed is N itself and not params.size(), so the span cannot notice a short list
    // and would reach past its end. That is why require_exactly<N> has to run first, with the same
    // N.
    return std::span<const std::uint16_t, N>(params.data(), N);
}

py::Ref v3_new_finger_control(PyDeviceContext& self, std::uint8_t slave_id, std::uint16_t finger_index,
                              std::uint16_t mode, Words params) {
    // This has to come before the capture below, which moves `params` and leaves the parameter
    // without its elements.
    require_exactly<api::kFingerJoints>(params);
    // Moving a vector keeps its size, so the length checked above still holds for the captured
    // list when `exactly` views it. `finger_index` and `mode` are passed on without a range check
    // here.
    return v3_op(self.handle, [slave_id, finger_index, mode, params = std::move(params)](DeviceRecord& ctx) {
        return api::v3_new_finger_control(ctx, slave_id, finger_index, mode, exactly<api::kFingerJoints>(params));
    });
}
constexpr py::FnSpec kNewFingerControl{
    "v3_new_finger_control", "($self, slave_id, finger_index, mode, params)",
    "[New Protocol] Four-finger control (index/middle/ring/pinky).\n\nArgs:\n    finger_index: 1=index, 2=middle, "
    "3=ring, 4=pinky\n    mode: V3ControlMode\n    params: [Abd_MCP, MCP, PIP, DIP] — 4 raw u16 values",
    "DeviceContext"};

// The thumb has a command of its own because it takes five values and the other fingers four. With
// the length part of the span's type, the two cannot share one call, and no finger index is
// needed.
py::Ref v3_new_thumb_control(PyDeviceContext& self, std::uint8_t slave_id, std::uint16_t mode, Words params) {
    require_exactly<api::kThumbJoints>(params);
    return v3_op(self.handle, [slave_id, mode, params = std::move(params)](DeviceRecord& ctx) {
        return api::v3_new_thumb_control(ctx, slave_id, mode, exactly<api::kThumbJoints>(params));
    });
}
constexpr py::FnSpec kNewThumbControl{"v3_new_thumb_control", "($self, slave_id, mode, params)",
                                      "[New Protocol] Thumb control.\n\nArgs:\n    mode: V3ControlMode\n"
                                      "    params: [CMC_flex, CMC_abd, MCP, IP, DIP] — 5 raw u16 values",
                                      "DeviceContext"};

// The raw list holds each joint's MIT parameters: 4 × 5 = 20 values for a finger and 5 × 5 = 25
// for the thumb. Deriving both sizes from the API's constants keeps the length check and the span
// type in step with them.
constexpr std::size_t kFingerMitValues = api::kFingerJoints * api::kMitParams;
constexpr std::size_t kThumbMitValues = api::kThumbJoints * api::kMitParams;

// There is no `mode` argument, unlike v3_new_finger_control, as the command is MIT control by
// itself. Finger numbers start at 1 for the index finger, and the thumb is reached through
// v3_new_thumb_mit_control.
py::Ref v3_new_finger_mit_control(PyDeviceContext& self, std::uint8_t slave_id, std::uint16_t finger_index,
                                  Words params) {
    // The same constant has to appear here and in `exactly` below. A list of 4 values, right for
    // v3_new_finger_control, is refused here.
    require_exactly<kFingerMitValues>(params);
    return v3_op(self.handle, [slave_id, finger_index, params = std::move(params)](DeviceRecord& ctx) {
        return api::v3_new_finger_mit_control(ctx, slave_id, finger_index, exactly<kFingerMitValues>(params));
    });
}
constexpr py::FnSpec kNewFingerMitControl{
    "v3_new_finger_mit_control", "($self, slave_id, finger_index, params)",
    "[New Protocol] Four-finger MIT control.\n\nArgs:\n    finger_index: 1=index, 2=middle, 3=ring, 4=pinky\n"
    "    params: 4 joints × 5 MIT params = 20 raw u16 values",
    "DeviceContext"};

// Values are raw 16-bit words, so gains, positions and torques have to be encoded by the caller,
// unlike the float arguments of v3_new_mit_control.
py::Ref v3_new_thumb_mit_control(PyDeviceContext& self, std::uint8_t slave_id, Words params) {
    require_exactly<kThumbMitValues>(params);
    return v3_op(self.handle, [slave_id, params = std::move(params)](DeviceRecord& ctx) {
        return api::v3_new_thumb_mit_control(ctx, slave_id, exactly<kThumbMitValues>(params));
    });
}
constexpr py::FnSpec kNewThumbMitControl{"v3_new_thumb_mit_control", "($self, slave_id, params)",
                                         "[New Protocol] Thumb MIT control.\n\nArgs:\n"
                                         "    params: 5 joints × 5 MIT params = 25 raw u16 values",
                                         "DeviceContext"};

using api::MitParam;
using Self = PyDeviceContext;

}  // namespace

// Entries come in three shapes: v3_method for plain values, a shared template for float lists, and
// a hand-written function where word lists or several lists must be owned. All of them end in
// v3_op, so they report failures alike.
void add_v3_motor_methods(MethodList& out) {
    add_method<117, v3_method<&api::v3_set_ctrl_mode_all>, kSetCtrlModeAll>(out);
    add_method<118, v3_method<&api::v3_set_motor_ctrl_mode>, kSetMotorCtrlMode>(out);
    add_method<119, &v3_set_all_motor_ctrl_modes, kSetAllMotorCtrlModes>(out);
    add_method<120, v3_method<&api::v3_set_motor_position>, kSetMotorPosition>(out);
    add_method<121, v3_method<&api::v3_set_motor_velocity>, kSetMotorVelocity>(out);
    add_method<122, v3_method<&api::v3_set_motor_current>, kSetMotorCurrent>(out);
    add_method<123, v3_method<&api::v3_set_motor_mit_params>, kSetMotorMitParams>(out);
    add_method<124, v3_method<&api::v3_set_motor_mit>, kSetMotorMit>(out);
    // The five entries from here differ in the API function alone, so each spec must name the
    // quantity its function writes: the element types are identical and would not reveal a
    // mismatch.
    add_method<125, &float_list_command<&api::v3_set_all_motor_positions>, kSetAllMotorPositions>(out);
    add_method<126, &float_list_command<&api::v3_set_all_motor_velocities>, kSetAllMotorVelocities>(out);
    add_method<127, &float_list_command<&api::v3_set_all_motor_currents>, kSetAllMotorCurrents>(out);
    add_method<128, &float_list_command<&api::v3_set_all_motor_kp>, kSetAllMotorKp>(out);
    add_method<129, &float_list_command<&api::v3_set_all_motor_kd>, kSetAllMotorKd>(out);
    add_method<130, &v3_set_all_motor_mit_params, kSetAllMotorMitParams>(out);
    add_method<131, &v3_set_all_motor_mit, kSetAllMotorMit>(out);
    add_method<163, v3_method<&api::v3_new_single_joint_control>, kNewSingleJointControl>(out);
    add_method<164, &v3_new_multi_joint_control, kNewMultiJointControl>(out);
    add_method<165, v3_method<&api::v3_new_mit_control>, kNewMitControl>(out);
    add_method<176, v3_method<&api::v3_new_multi_mit_set_joint>, kNewMultiMitSetJoint>(out);
    add_method<177, &mit_lists_command<&api::v3_new_multi_mit_set_all>, kNewMultiMitSetAll>(out);
    // Two templates are nested here: set_all_mit fixes the parameter, and float_list_command then
    // wraps the result as a Python method that owns the list.
    add_method<178, &float_list_command<&set_all_mit<MitParam::Kp>>, kNewSetAllMitKp>(out);
    add_method<179, &float_list_command<&set_all_mit<MitParam::Kd>>, kNewSetAllMitKd>(out);
    add_method<180, &float_list_command<&set_all_mit<MitParam::Position>>, kNewSetAllMitPositions>(out);
    add_method<181, &float_list_command<&set_all_mit<MitParam::Velocity>>, kNewSetAllMitVelocities>(out);
    add_method<182, &float_list_command<&set_all_mit<MitParam::Torque>>, kNewSetAllMitTorques>(out);
    add_method<183, &mit_lists_command<&api::v3_new_set_all_mit_batch>, kNewSetAllMitBatch>(out);
    add_method<184, &v3_new_finger_control, kNewFingerControl>(out);
    add_method<185, &v3_new_thumb_control, kNewThumbControl>(out);
    add_method<186, &v3_new_finger_mit_control, kNewFingerMitControl>(out);
    add_method<187, &v3_new_thumb_mit_control, kNewThumbMitControl>(out);
}

}  // namespace qv::python
