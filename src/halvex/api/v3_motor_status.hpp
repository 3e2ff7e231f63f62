// Generation-3 motor state: the status words, velocities, positions, currents and error codes
// of every motor (Legacy map: 23) or joint (New map: 21), one quantity at a time or all five
// at once, and the command that clears the motors' errors.
//
// Callers hold the context lock; the map setting is read once per call, after it was taken.
// Every register operation is a single attempt. Errors are returned and never logged: the data
// collector calls v3_get_motor_status_data in its loop.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "halvex/records.hpp"
#include "modbus/device_ctx.hpp"
#include "proto/halvex/enums.hpp"
#include "utils/error.hpp"

namespace qv::halvex::api {

// The five quantities in the order of the Legacy status block.
enum class V3MotorQuantity : std::uint8_t { Status, Velocity, Position, Current, Error };

// Legacy: the five blocks of 23 are contiguous from 30000 and read in one request.
inline constexpr std::size_t kV3LegacyStatusWords = 115;

[[nodiscard]] asio::awaitable<Result<std::vector<std::uint16_t>>> v3_get_all_motor_status(
    modbus::DeviceContext& ctx, std::uint8_t slave);
[[nodiscard]] asio::awaitable<Result<std::vector<float>>> v3_get_all_motor_velocities(modbus::DeviceContext& ctx,
                                                                                      std::uint8_t slave);
[[nodiscard]] asio::awaitable<Result<std::vector<float>>> v3_get_all_motor_positions(modbus::DeviceContext& ctx,
                                                                                     std::uint8_t slave);
[[nodiscard]] asio::awaitable<Result<std::vector<float>>> v3_get_all_motor_currents(modbus::DeviceContext& ctx,
                                                                                    std::uint8_t slave);
[[nodiscard]] asio::awaitable<Result<std::vector<std::uint16_t>>> v3_get_all_motor_errors(
    modbus::DeviceContext& ctx, std::uint8_t slave);

// All five quantities: one read of 115 registers under the Legacy map (exactly 115 must come
// back), five reads of 21 under the New map (each list as long as its reply).
[[nodiscard]] asio::awaitable<Result<V3MotorStatusData>> v3_get_motor_status_data(modbus::DeviceContext& ctx,
                                                                                  std::uint8_t slave);

[[nodiscard]] asio::awaitable<Status> v3_clear_motor_errors(modbus::DeviceContext& ctx, std::uint8_t slave);

// ---- Decoding (pure) ----------------------------------------------------------------------

// Velocities, positions or currents from their words: Legacy offset binary, New hundredths
// (velocities, positions) or whole units (currents), signed.
[[nodiscard]] std::vector<float> decode_motor_values(V3ProtocolVersion map, V3MotorQuantity quantity,
                                                     std::span<const std::uint16_t> words);
// The Legacy status block; fails with "Expected 115 registers, got {}" unless it has 115 words.
[[nodiscard]] Result<V3MotorStatusData> decode_legacy_motor_status(std::span<const std::uint16_t> words);

}  // namespace qv::halvex::api
