// What the six finger motors are doing now: positions, speeds, currents, raw state codes,
// and all four at once. Values come back in the unified ranges (positions 0~1000, speeds and
// currents -1000~+1000) whatever the hand and the road; the unit mode plays no part.
//
// Callers hold the context exclusively (the data collector calls get_motor_status too).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "halvex/records.hpp"
#include "modbus/device_ctx.hpp"
#include "utils/error.hpp"

namespace qv::halvex::api {

[[nodiscard]] asio::awaitable<Result<std::vector<std::uint16_t>>> get_finger_positions(modbus::DeviceContext& ctx,
                                                                                       std::uint8_t slave);
[[nodiscard]] asio::awaitable<Result<std::vector<std::int16_t>>> get_finger_speeds(modbus::DeviceContext& ctx,
                                                                                   std::uint8_t slave);
[[nodiscard]] asio::awaitable<Result<std::vector<std::int16_t>>> get_finger_currents(modbus::DeviceContext& ctx,
                                                                                     std::uint8_t slave);
// The state codes as the hand reports them (no mapping, all 16 bits on the register road).
// No Protobuf form.
[[nodiscard]] asio::awaitable<Result<std::vector<std::uint16_t>>> get_motor_state(modbus::DeviceContext& ctx,
                                                                                  std::uint8_t slave);
// One snapshot: a single 24-register read on the register road, four commands on classic
// CAN, one finger-status query on the Protobuf link (whose states are six times Idle).
[[nodiscard]] asio::awaitable<Result<MotorStatusData>> get_motor_status(modbus::DeviceContext& ctx,
                                                                        std::uint8_t slave);

// The classic-CAN snapshot from the four replies (positions, speeds, currents, states), each
// exactly 8 bytes; values are multiplied by 10 when `scale`.
[[nodiscard]] Result<MotorStatusData> create_motor_status_from_can(std::span<const std::uint8_t> positions,
                                                                   std::span<const std::uint8_t> speeds,
                                                                   std::span<const std::uint8_t> currents,
                                                                   std::span<const std::uint8_t> states, bool scale);

// Codes 0-3 name their state; every other code is Unknown.
MotorState motor_state_from_code(std::uint8_t code);

}  // namespace qv::halvex::api
