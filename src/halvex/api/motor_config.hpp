// Per-finger motor settings a hand keeps: the four limits of each finger, the protected
// (stall-detection) current of each finger, the thumb auxiliary motor's lock current, the
// finger unit mode, turbo mode with its configuration, and whether the hand calibrates
// itself. Values are the hand's own numbers, passed unchanged (the classic-CAN lock current
// aside, which the hand takes only up to 1000).
//
// Limits, protected currents, the lock current and the unit mode live at the generation-2
// register numbers 930-969 on the register road; a generation-1 hand keeps its factory stall
// and PWM tables there, so those operations refuse it before anything is sent. Turbo and
// auto-calibration choose their registers by the slave's generation.
//
// Callers hold the context exclusively; spans must outlive the call.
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

inline constexpr const char* kRefusesZelto1Settings =
    "Operation is not available on Zelto1 devices: these registers hold their factory stall and PWM tables";

// ---- Finger limits and motor settings (register road only) ----------------------------------

enum class FingerLimit : std::uint8_t { MinPosition, MaxPosition, MaxSpeed, MaxCurrent };

[[nodiscard]] asio::awaitable<Result<std::uint16_t>> get_finger_limit(modbus::DeviceContext& ctx, std::uint8_t slave,
                                                                      FingerLimit limit, FingerId finger);
[[nodiscard]] asio::awaitable<Status> set_finger_limit(modbus::DeviceContext& ctx, std::uint8_t slave,
                                                       FingerLimit limit, FingerId finger, std::uint16_t value);
[[nodiscard]] asio::awaitable<Result<MotorSettings>> get_finger_settings(modbus::DeviceContext& ctx,
                                                                         std::uint8_t slave, FingerId finger);
// Six records, thumb first.
[[nodiscard]] asio::awaitable<Result<std::vector<MotorSettings>>> get_all_finger_settings(modbus::DeviceContext& ctx,
                                                                                         std::uint8_t slave);
[[nodiscard]] asio::awaitable<Status> set_finger_settings(modbus::DeviceContext& ctx, std::uint8_t slave,
                                                          FingerId finger, MotorSettings settings);

// ---- Protected currents, thumb auxiliary lock current, unit mode ------------------------------

[[nodiscard]] asio::awaitable<Result<std::uint16_t>> get_finger_protected_current(modbus::DeviceContext& ctx,
                                                                                  std::uint8_t slave,
                                                                                  FingerId finger);
// Thumb first.
[[nodiscard]] asio::awaitable<Result<std::vector<std::uint16_t>>> get_finger_protected_currents(
    modbus::DeviceContext& ctx, std::uint8_t slave);
[[nodiscard]] asio::awaitable<Status> set_finger_protected_current(modbus::DeviceContext& ctx, std::uint8_t slave,
                                                                   FingerId finger, std::uint16_t current);
// Exactly six values, thumb first. On classic CAN each is its own exchange; the first that
// fails ends the operation with the earlier ones written.
[[nodiscard]] asio::awaitable<Status> set_finger_protected_currents(modbus::DeviceContext& ctx, std::uint8_t slave,
                                                                    std::span<const std::uint16_t> currents);
[[nodiscard]] asio::awaitable<Result<std::uint16_t>> get_thumb_aux_lock_current(modbus::DeviceContext& ctx,
                                                                                std::uint8_t slave);
[[nodiscard]] asio::awaitable<Status> set_thumb_aux_lock_current(modbus::DeviceContext& ctx, std::uint8_t slave,
                                                                 std::uint16_t lock_current);
// What the hand reports; the context's cached mode is left alone.
[[nodiscard]] asio::awaitable<Result<FingerUnitMode>> get_finger_unit_mode(modbus::DeviceContext& ctx,
                                                                           std::uint8_t slave);
// Tells the hand, then caches the mode for the motion commands' scaling: only once the hand
// has taken it, so that a failed write leaves the scaling as it was.
[[nodiscard]] asio::awaitable<Status> set_finger_unit_mode(modbus::DeviceContext& ctx, std::uint8_t slave,
                                                           FingerUnitMode mode);

// A unit mode received from a hand: the low byte 1 is Physical, anything else Normalized.
constexpr FingerUnitMode unit_mode_from(std::uint16_t value) {
    return (value & 0xFF) == 1 ? FingerUnitMode::Physical : FingerUnitMode::Normalized;
}

// ---- Turbo mode and auto-calibration state --------------------------------------------------

[[nodiscard]] asio::awaitable<Result<bool>> get_turbo_mode_enabled(modbus::DeviceContext& ctx, std::uint8_t slave);
[[nodiscard]] asio::awaitable<Status> set_turbo_mode_enabled(modbus::DeviceContext& ctx, std::uint8_t slave,
                                                             bool enabled);
[[nodiscard]] asio::awaitable<Result<TurboConfig>> get_turbo_config(modbus::DeviceContext& ctx, std::uint8_t slave);
[[nodiscard]] asio::awaitable<Status> set_turbo_config(modbus::DeviceContext& ctx, std::uint8_t slave,
                                                       TurboConfig config);
[[nodiscard]] asio::awaitable<Result<bool>> get_auto_calibration_enabled(modbus::DeviceContext& ctx,
                                                                         std::uint8_t slave);

// The classic-CAN turbo parameter: duration then interval, each little-endian.
[[nodiscard]] std::vector<std::uint8_t> turbo_config_bytes(TurboConfig config);
// Fails with "Invalid TurboConfig length: {}" below four bytes; further bytes are ignored.
[[nodiscard]] Result<TurboConfig> turbo_config_from_bytes(std::span<const std::uint8_t> data);

}  // namespace qv::halvex::api
