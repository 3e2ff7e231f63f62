// Generation-3 motor commands: control modes, targets and MIT control under the Legacy map
// (23 motors) and the New map (21 joints).
//
// Callers hold the context lock. Operations that exist under both maps read the map setting
// when they prepare their write, i.e. after the lock was taken; `v3_new_` operations always
// use the New map; the control-mode and gain operations always use the Legacy map. Every
// register operation is a single attempt. Argument checks run before anything is sent.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include <asio/awaitable.hpp>

#include "halvex/api/v3_motor_codec.hpp"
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

}  // namespace qv::halvex::api
