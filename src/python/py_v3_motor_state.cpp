// DeviceContext methods of generation-3 motor state (status words, velocities, positions,
// currents, error codes, the whole snapshot, clearing errors) and of fingertip poses.
#include <cstdint>
#include <span>
#include <vector>

#include "halvex/api/v3_motor.hpp"
#include "halvex/api/v3_motor_status.hpp"
#include "python/device_methods.hpp"
#include "python/py_records.hpp"
#include "python/py_v3.hpp"

namespace qv::python {

namespace {

namespace api = halvex::api;
using Self = PyDeviceContext;

// This is a macro and not a constant because adjacent string literals are joined by the compiler,
// which a const char* variable cannot take part in. The text ends in a newline, so whatever
// follows it must start a new line of the doc string.
#define QV_FINGER_ARG "    finger_id: Finger index (0=thumb, 1=index, 2=middle, 3=ring, 4=pinky)\n"

// ---- Motor state ------------------------------------------------------------------------------

constexpr py::FnSpec kGetAllMotorStatus{"v3_get_all_motor_status", "($self, slave_id)",
                                        "Read all 23 V3 motor status codes.\n\nReturns:\n"
                                        "    List of 23 u16 status codes",
                                        "DeviceContext"};
constexpr py::FnSpec kGetAllMotorVelocities{"v3_get_all_motor_velocities", "($self, slave_id)",
                                            "Read all 23 V3 motor velocities.\n\nReturns:\n"
                                            "    List of 23 float velocities",
                                            "DeviceContext"};
// Degrees are the documented unit, so code that feeds trigonometric functions must convert first:
// 90 becomes about 1.571 radians.
constexpr py::FnSpec kGetAllMotorPositions{"v3_get_all_motor_positions", "($self, slave_id)",
                                           "Read all 23 V3 motor positions (degrees).\n\nReturns:\n"
                                           "    List of 23 float positions",
                                           "DeviceContext"};
constexpr py::FnSpec kGetAllMotorCurrents{"v3_get_all_motor_currents", "($self, slave_id)",
                                          "Read all 23 V3 motor currents (A).\n\nReturns:\n"
                                          "    List of 23 float currents",
                                          "DeviceContext"};
// Errors and status codes are separate lists of equal documented length, 23, so entry i of one can
// be set beside entry i of the other.
constexpr py::FnSpec kGetAllMotorErrors{"v3_get_all_motor_errors", "($self, slave_id)",
                                        "Get all 23 V3 motor error codes.\n\nReturns:\n"
                                        "    List of 23 u16 error codes",
                                        "DeviceContext"};
// Calling the five list readers one after another runs five operations, between which the motors
// may move or change state. This method hands back the five groups in one object from a single
// call.
constexpr py::FnSpec kGetMotorStatusData{"v3_get_motor_status_data", "($self, slave_id)",
                                         "Read complete V3 motor status data.\n\nReturns:\n"
                                         "    V3MotorStatusData with statuses, positions, velocities, currents, errors",
                                         "DeviceContext"};
// The call has no motor argument, so errors cannot be cleared for one motor alone through it.
constexpr py::FnSpec kClearMotorErrors{"v3_clear_motor_errors", "($self, slave_id)",
                                       "Clear all V3 motor error states.", "DeviceContext"};

// ---- Fingertip poses --------------------------------------------------------------------------

constexpr py::FnSpec kSetFingertipPose{"v3_set_fingertip_pose", "($self, slave_id, finger_id, pose)",
                                       "Set fingertip target pose for one finger.\n\nArgs:\n"
                                       "    slave_id: Slave device ID\n" QV_FINGER_ARG
                                       "    pose: FingertipPose (x, y, z, rx, ry, rz), each in range [-100, 100]",
                                       "DeviceContext"};

// The count is checked before the context lock is taken, and reported through the awaitable.
py::Ref v3_set_all_fingertip_poses(PyDeviceContext& self, std::uint8_t slave_id, std::vector<FingertipPose> poses) {
    // This check has to come before the span below is built, since the span takes its length from
    // kFingertips and not from the vector; a shorter list would make it read past the end. On a
    // wrong count v3_op is not reached, and the message comes out when the caller awaits the
    // result.
    if (auto s = api::check_fingertip_pose_count(poses.size()); !s)
        return refused_op(self.handle->unlocked().home(), s.error().message());
    // The vector is moved into the closure because the operation may still run after this function
    // has returned and its parameters are gone. No reference to self or to a local is captured.
    return v3_op(self.handle, [slave_id, poses = std::move(poses)](DeviceRecord& ctx) {
        // The api function wants a span whose length of kFingertips is part of its type, which a
        // Python list cannot supply; that is why this method is written by hand. The span owns
        // nothing and points into the closure's vector, so the closure must stay alive until the
        // awaitable has finished.
        return api::v3_set_all_fingertip_poses(ctx, slave_id,
                                               std::span<const FingertipPose, api::kFingertips>(poses.data(),
                                                                                                api::kFingertips));
    });
}
// The 30 registers are 5 fingers times the 6 values x, y, z, rx, ry and rz. List position takes
// the place of finger_id, so poses[2] is the middle finger.
constexpr py::FnSpec kSetAllFingertipPoses{"v3_set_all_fingertip_poses", "($self, slave_id, poses)",
                                           "Set all 5 V3 fingertip poses at once (30 registers).\n\nArgs:\n"
                                           "    slave_id: Slave device ID\n"
                                           "    poses: List of 5 FingertipPose (thumb, index, middle, ring, pinky), "
                                           "values in range [-100, 100]",
                                           "DeviceContext"};

// The extra newline before Returns follows the one that already ends QV_FINGER_ARG, which gives
// the blank line between the two sections.
constexpr py::FnSpec kGetFingertipPose{"v3_get_fingertip_pose", "($self, slave_id, finger_id)",
                                       "Get single V3 fingertip pose.\n\nArgs:\n"
                                       "    slave_id: Slave device ID\n" QV_FINGER_ARG "\nReturns:\n"
                                       "    FingertipPose",
                                       "DeviceContext"};

constexpr py::FnSpec kGetAllFingertipPoses{"v3_get_all_fingertip_poses", "($self, slave_id)",
                                           "Read all 5 fingertip poses.\n\nReturns:\n"
                                           "    List of 5 FingertipPose (thumb, index, middle, ring, pinky)",
                                           "DeviceContext"};
// Fingertip codes come as 5 entries, one per finger, and are read apart from the 23 motor codes.
constexpr py::FnSpec kGetAllFingertipStatus{"v3_get_all_fingertip_status", "($self, slave_id)",
                                            "Get all 5 V3 fingertip status codes.\n\nReturns:\n"
                                            "    List of 5 u16 status codes",
                                            "DeviceContext"};
constexpr py::FnSpec kGetAllFingertipErrors{"v3_get_all_fingertip_errors", "($self, slave_id)",
                                            "Get all 5 V3 fingertip error codes.\n\nReturns:\n"
                                            "    List of 5 u16 error codes",
                                            "DeviceContext"};

#undef QV_FINGER_ARG

}  // namespace

// The shared finger text is undefined before this point, so it cannot leak into code that is
// compiled after it in the same translation unit.
void add_v3_motor_state_methods(MethodList& out) {
    add_method<132, v3_method<&api::v3_set_fingertip_pose>, kSetFingertipPose>(out);
    add_method<133, v3_method<&api::v3_get_all_motor_positions>, kGetAllMotorPositions>(out);
    add_method<134, v3_method<&api::v3_get_all_motor_velocities>, kGetAllMotorVelocities>(out);
    add_method<135, v3_method<&api::v3_get_all_motor_currents>, kGetAllMotorCurrents>(out);
    add_method<136, v3_method<&api::v3_get_motor_status_data>, kGetMotorStatusData>(out);
    add_method<137, v3_method<&api::v3_get_all_fingertip_poses>, kGetAllFingertipPoses>(out);
    add_method<138, v3_method<&api::v3_clear_motor_errors>, kClearMotorErrors>(out);
    add_method<139, v3_method<&api::v3_get_all_motor_status>, kGetAllMotorStatus>(out);
    // This wrapper already takes a PyDeviceContext and returns a py::Ref, so it is passed
    // directly, whereas the other entries go through v3_method to get from an api function to a
    // method. The jump from 139 to 143 leaves room for 140 to 142, which the motor settings use.
    add_method<143, &v3_set_all_fingertip_poses, kSetAllFingertipPoses>(out);
    add_method<144, v3_method<&api::v3_get_all_motor_errors>, kGetAllMotorErrors>(out);
    add_method<145, v3_method<&api::v3_get_fingertip_pose>, kGetFingertipPose>(out);
    add_method<146, v3_method<&api::v3_get_all_fingertip_status>, kGetAllFingertipStatus>(out);
    add_method<147, v3_method<&api::v3_get_all_fingertip_errors>, kGetAllFingertipErrors>(out);
}

}  // namespace qv::python
