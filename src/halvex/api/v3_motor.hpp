// Generation-3 motor commands: control modes, targets and MIT control under the Legacy map
// (23 motors) and the New map (21 joints); fingertip poses; constants and settings; the
// New map's limits, protection currents and switches; motor diagnostics. The state reads are
// in v3_motor_status.hpp.
//
// Callers hold the context lock. Operations that exist under both maps read the map setting
// when they prepare their write, i.e. after the lock was taken; `v3_new_` operations always
// use the New map; the control-mode and gain operations always use the Legacy map. Every
// register operation is a single attempt. Argument checks run before anything is sent.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "halvex/api/v3_motor_codec.hpp"
#include "halvex/records.hpp"
#include "modbus/device_ctx.hpp"
#include "utils/error.hpp"

namespace qv::halvex::api {

using modbus::DeviceContext;

// ---- Control modes and one motor ------------------------------------------------------------

[[nodiscard]] asio::awaitable<Status> v3_set_ctrl_mode_all(DeviceContext& ctx, std::uint8_t slave, std::uint16_t mode);
[[nodiscard]] asio::awaitable<Status> v3_set_motor_ctrl_mode(DeviceContext& ctx, std::uint8_t slave,
                                                             std::uint16_t motor_id, std::uint16_t mode);
[[nodiscard]] asio::awaitable<Status> v3_set_all_motor_ctrl_modes(DeviceContext& ctx, std::uint8_t slave,
                                                                  std::span<const std::uint16_t> modes);
[[nodiscard]] asio::awaitable<Status> v3_set_motor_position(DeviceContext& ctx, std::uint8_t slave,
                                                            std::uint16_t motor_id, float position_deg);
[[nodiscard]] asio::awaitable<Status> v3_set_motor_velocity(DeviceContext& ctx, std::uint8_t slave,
                                                            std::uint16_t motor_id, float velocity);
[[nodiscard]] asio::awaitable<Status> v3_set_motor_current(DeviceContext& ctx, std::uint8_t slave,
                                                           std::uint16_t motor_id, float current);
[[nodiscard]] asio::awaitable<Status> v3_set_motor_mit_params(DeviceContext& ctx, std::uint8_t slave,
                                                              std::uint16_t motor_id, float kp, float kd);
[[nodiscard]] asio::awaitable<Status> v3_set_motor_mit(DeviceContext& ctx, std::uint8_t slave, std::uint16_t motor_id,
                                                       float position_deg, float velocity, float current, float kp,
                                                       float kd);

// ---- All motors -------------------------------------------------------------------------------

[[nodiscard]] asio::awaitable<Status> v3_set_all_motor_positions(DeviceContext& ctx, std::uint8_t slave,
                                                                 std::span<const float> positions);
[[nodiscard]] asio::awaitable<Status> v3_set_all_motor_velocities(DeviceContext& ctx, std::uint8_t slave,
                                                                  std::span<const float> velocities);
[[nodiscard]] asio::awaitable<Status> v3_set_all_motor_currents(DeviceContext& ctx, std::uint8_t slave,
                                                                std::span<const float> currents);
[[nodiscard]] asio::awaitable<Status> v3_set_all_motor_kp(DeviceContext& ctx, std::uint8_t slave,
                                                          std::span<const float> kp_values);
[[nodiscard]] asio::awaitable<Status> v3_set_all_motor_kd(DeviceContext& ctx, std::uint8_t slave,
                                                          std::span<const float> kd_values);
[[nodiscard]] asio::awaitable<Status> v3_set_all_motor_mit_params(DeviceContext& ctx, std::uint8_t slave,
                                                                  std::span<const float> kp_values,
                                                                  std::span<const float> kd_values);
[[nodiscard]] asio::awaitable<Status> v3_set_all_motor_mit(
    DeviceContext& ctx, std::uint8_t slave, std::span<const float> velocities, std::span<const float> positions,
    std::span<const float> currents, std::span<const float> kp_values, std::span<const float> kd_values);

// ---- New map: joints --------------------------------------------------------------------------

[[nodiscard]] asio::awaitable<Status> v3_new_single_joint_control(DeviceContext& ctx, std::uint8_t slave,
                                                                  std::uint16_t joint_id, std::uint16_t mode,
                                                                  std::uint16_t param);
[[nodiscard]] asio::awaitable<Status> v3_new_multi_joint_control(DeviceContext& ctx, std::uint8_t slave,
                                                                 std::uint16_t mode,
                                                                 std::span<const std::uint16_t> params);
[[nodiscard]] asio::awaitable<Status> v3_new_mit_control(DeviceContext& ctx, std::uint8_t slave, std::uint16_t joint_id,
                                                         float kp, float kd, float pos, float vel, float torque_ff);

// ---- New map: MIT parameter blocks ------------------------------------------------------------

inline constexpr std::size_t kMitParams = 5;

// The MIT parameters in the order of the Python arguments and of the batch blocks.
enum class MitParam : std::uint8_t { Kp, Kd, Position, Velocity, Torque };
// One list of 21 values per parameter, indexed by MitParam.
using MitLists = std::array<std::span<const float>, kMitParams>;

[[nodiscard]] asio::awaitable<Status> v3_new_multi_mit_set_joint(DeviceContext& ctx, std::uint8_t slave,
                                                                 std::uint16_t joint_id, float kp, float kd, float pos,
                                                                 float vel, float torque_ff);
[[nodiscard]] asio::awaitable<Status> v3_new_multi_mit_set_all(DeviceContext& ctx, std::uint8_t slave, MitLists lists);
[[nodiscard]] asio::awaitable<Status> v3_new_set_all_mit_param(DeviceContext& ctx, std::uint8_t slave, MitParam param,
                                                               std::span<const float> values);
[[nodiscard]] asio::awaitable<Status> v3_new_set_all_mit_batch(DeviceContext& ctx, std::uint8_t slave, MitLists lists);

// ---- New map: fingers and thumb (raw values; lengths are the caller's check) ------------------

inline constexpr std::size_t kFingerJoints = 4;
inline constexpr std::size_t kThumbJoints = 5;

[[nodiscard]] asio::awaitable<Status> v3_new_finger_control(DeviceContext& ctx, std::uint8_t slave,
                                                            std::uint16_t finger_index, std::uint16_t mode,
                                                            std::span<const std::uint16_t, kFingerJoints> params);
[[nodiscard]] asio::awaitable<Status> v3_new_thumb_control(DeviceContext& ctx, std::uint8_t slave, std::uint16_t mode,
                                                           std::span<const std::uint16_t, kThumbJoints> params);
[[nodiscard]] asio::awaitable<Status> v3_new_finger_mit_control(
    DeviceContext& ctx, std::uint8_t slave, std::uint16_t finger_index,
    std::span<const std::uint16_t, kFingerJoints * kMitParams> params);
[[nodiscard]] asio::awaitable<Status> v3_new_thumb_mit_control(
    DeviceContext& ctx, std::uint8_t slave, std::span<const std::uint16_t, kThumbJoints * kMitParams> params);

// ---- Fingertip poses (always the Legacy map's registers) --------------------------------------

inline constexpr std::size_t kFingertips = 5;       // 0 thumb, 1 index, 2 middle, 3 ring, 4 pinky
inline constexpr std::size_t kPoseCoordinates = 6;  // x, y, z, rx, ry, rz

using FingertipPoses = std::array<FingertipPose, kFingertips>;

// "poses must have exactly 5 elements" unless `count` is 5.
[[nodiscard]] Status check_fingertip_pose_count(std::size_t count);

[[nodiscard]] asio::awaitable<Status> v3_set_fingertip_pose(DeviceContext& ctx, std::uint8_t slave,
                                                            std::uint16_t finger_id, const FingertipPose& pose);
[[nodiscard]] asio::awaitable<Status> v3_set_all_fingertip_poses(DeviceContext& ctx, std::uint8_t slave,
                                                                 std::span<const FingertipPose, kFingertips> poses);
[[nodiscard]] asio::awaitable<Result<FingertipPose>> v3_get_fingertip_pose(DeviceContext& ctx, std::uint8_t slave,
                                                                           std::uint16_t finger_id);
[[nodiscard]] asio::awaitable<Result<FingertipPoses>> v3_get_all_fingertip_poses(DeviceContext& ctx,
                                                                                 std::uint8_t slave);
[[nodiscard]] asio::awaitable<Result<std::vector<std::uint16_t>>> v3_get_all_fingertip_status(DeviceContext& ctx,
                                                                                             std::uint8_t slave);
[[nodiscard]] asio::awaitable<Result<std::vector<std::uint16_t>>> v3_get_all_fingertip_errors(DeviceContext& ctx,
                                                                                             std::uint8_t slave);

// The pose block's 30 words, coordinate by coordinate (word k * 5 + f is coordinate k of
// finger f), and back.
[[nodiscard]] std::array<std::uint16_t, kFingertips * kPoseCoordinates> encode_fingertip_poses(
    std::span<const FingertipPose, kFingertips> poses);
[[nodiscard]] FingertipPoses decode_fingertip_poses(std::span<const std::uint16_t, kFingertips * kPoseCoordinates> words);

// ---- Constants (Legacy registers) and settings ------------------------------------------------

enum class V3Constant : std::uint8_t { BoardTemperature, PhaseResistance, PhaseInductance, GearRatio };

// The board temperature as the unsigned word; the others decoded with the current range.
[[nodiscard]] asio::awaitable<Result<float>> v3_get_constant(DeviceContext& ctx, std::uint8_t slave,
                                                             V3Constant constant);
// Legacy: quantised with the current range; New: whole units.
[[nodiscard]] asio::awaitable<Status> v3_set_calibration_current(DeviceContext& ctx, std::uint8_t slave,
                                                                 float current);
[[nodiscard]] asio::awaitable<Status> v3_set_max_continuous_current(DeviceContext& ctx, std::uint8_t slave,
                                                                    float current);
// Legacy only: the New map has no such register.
[[nodiscard]] asio::awaitable<Status> v3_set_max_acceleration(DeviceContext& ctx, std::uint8_t slave, float accel);

// ---- New map: limits, protection currents, switches ------------------------------------------

// The New map's register whatever the map setting (the Legacy map has none).
[[nodiscard]] asio::awaitable<Status> v3_new_set_teaching_mode(DeviceContext& ctx, std::uint8_t slave, bool enabled);
[[nodiscard]] asio::awaitable<Status> v3_new_set_touch_screen(DeviceContext& ctx, std::uint8_t slave, bool enabled);
[[nodiscard]] asio::awaitable<Status> v3_new_reset_finger_defaults(DeviceContext& ctx, std::uint8_t slave);
// The minimum first, the maximum only once it was written; the values pass unchanged.
[[nodiscard]] asio::awaitable<Status> v3_new_set_joint_position_limits(DeviceContext& ctx, std::uint8_t slave,
                                                                       std::uint16_t joint_id, std::uint16_t min_pos,
                                                                       std::uint16_t max_pos);
[[nodiscard]] asio::awaitable<Status> v3_new_set_joint_speed_limits(DeviceContext& ctx, std::uint8_t slave,
                                                                    std::uint16_t joint_id, std::uint16_t min_speed,
                                                                    std::uint16_t max_speed);
// Whole units, signed.
[[nodiscard]] asio::awaitable<Status> v3_new_set_global_protect_current(DeviceContext& ctx, std::uint8_t slave,
                                                                        float current);
[[nodiscard]] asio::awaitable<Status> v3_new_set_joint_protect_current(DeviceContext& ctx, std::uint8_t slave,
                                                                       std::uint16_t joint_id, float current);

// ---- New map: diagnostics ---------------------------------------------------------------------

[[nodiscard]] asio::awaitable<Result<std::string>> v3_new_get_hardware_version(DeviceContext& ctx,
                                                                               std::uint8_t slave);
// The first word in the high half.
[[nodiscard]] asio::awaitable<Result<std::uint32_t>> v3_new_get_motor_online_status(DeviceContext& ctx,
                                                                                    std::uint8_t slave);
[[nodiscard]] asio::awaitable<Result<std::vector<std::uint16_t>>> v3_new_get_all_motor_temperatures(
    DeviceContext& ctx, std::uint8_t slave);
[[nodiscard]] asio::awaitable<Result<std::uint16_t>> v3_new_get_motor_temperature(DeviceContext& ctx,
                                                                                  std::uint8_t slave,
                                                                                  std::uint16_t joint_id);
[[nodiscard]] asio::awaitable<Result<std::string>> v3_new_get_motor_sn(DeviceContext& ctx, std::uint8_t slave,
                                                                       std::uint16_t motor_id);
// One request per motor, 0 to 20; the first failure ends the reads.
[[nodiscard]] asio::awaitable<Result<std::vector<std::string>>> v3_new_get_all_motor_sns(DeviceContext& ctx,
                                                                                         std::uint8_t slave);
[[nodiscard]] asio::awaitable<Result<std::vector<std::uint16_t>>> v3_new_get_motor_fw_versions(DeviceContext& ctx,
                                                                                              std::uint8_t slave);

}  // namespace qv::halvex::api
