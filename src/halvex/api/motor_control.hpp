// Finger commands: positions (one finger, with a duration or a speed, every finger, the
// packing pose), speeds, currents and PWM. Values are in the unified ranges (positions
// 0~1000, the others -1000~+1000, durations in milliseconds); each command picks its road,
// converts for that road and hand, and sends without awaiting an answer from the hand.
// Every-finger lists hold exactly six values, thumb first.
//
// Callers hold the context exclusively; spans must outlive the call.
#pragma once

#include <cstdint>
#include <span>

#include <asio/awaitable.hpp>

#include "modbus/device_ctx.hpp"
#include "proto/halvex/enums.hpp"
#include "utils/error.hpp"

namespace qv::halvex::api {

[[nodiscard]] asio::awaitable<Status> set_finger_position(modbus::DeviceContext& ctx, std::uint8_t slave,
                                                          FingerId finger, std::uint16_t position);
[[nodiscard]] asio::awaitable<Status> set_finger_position_with_millis(modbus::DeviceContext& ctx, std::uint8_t slave,
                                                                      FingerId finger, std::uint16_t position,
                                                                      std::uint16_t milliseconds);
[[nodiscard]] asio::awaitable<Status> set_finger_position_with_speed(modbus::DeviceContext& ctx, std::uint8_t slave,
                                                                     FingerId finger, std::uint16_t position,
                                                                     std::uint16_t speed);
[[nodiscard]] asio::awaitable<Status> set_finger_positions(modbus::DeviceContext& ctx, std::uint8_t slave,
                                                           std::span<const std::uint16_t> positions);
[[nodiscard]] asio::awaitable<Status> set_finger_positions_and_durations(modbus::DeviceContext& ctx,
                                                                         std::uint8_t slave,
                                                                         std::span<const std::uint16_t> positions,
                                                                         std::span<const std::uint16_t> durations);
[[nodiscard]] asio::awaitable<Status> set_finger_positions_and_speeds(modbus::DeviceContext& ctx, std::uint8_t slave,
                                                                      std::span<const std::uint16_t> positions,
                                                                      std::span<const std::uint16_t> speeds);
// The packing pose; Protobuf link only.
[[nodiscard]] asio::awaitable<Status> reset_finger_positions(modbus::DeviceContext& ctx, std::uint8_t slave);

[[nodiscard]] asio::awaitable<Status> set_finger_speed(modbus::DeviceContext& ctx, std::uint8_t slave,
                                                       FingerId finger, std::int16_t speed);
[[nodiscard]] asio::awaitable<Status> set_finger_current(modbus::DeviceContext& ctx, std::uint8_t slave,
                                                         FingerId finger, std::int16_t current);
[[nodiscard]] asio::awaitable<Status> set_finger_pwm(modbus::DeviceContext& ctx, std::uint8_t slave, FingerId finger,
                                                     std::int16_t pwm);
[[nodiscard]] asio::awaitable<Status> set_finger_speeds(modbus::DeviceContext& ctx, std::uint8_t slave,
                                                        std::span<const std::int16_t> speeds);
[[nodiscard]] asio::awaitable<Status> set_finger_currents(modbus::DeviceContext& ctx, std::uint8_t slave,
                                                          std::span<const std::int16_t> currents);
[[nodiscard]] asio::awaitable<Status> set_finger_pwms(modbus::DeviceContext& ctx, std::uint8_t slave,
                                                      std::span<const std::int16_t> pwms);

// Thumb bent, the other fingers open (tenths, thumb first).
inline constexpr std::uint8_t PACKING_POSE[6] = {60, 50, 2, 2, 2, 2};

}  // namespace qv::halvex::api
