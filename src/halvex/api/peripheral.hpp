// The hand's signalling peripherals (LED, buzzer, vibration motor, LED colour and mode), its
// button and supply voltage, the total current limit of Protobuf hands and the grip force
// level of generation-1 hands. Every call expects the caller to hold the context
// exclusively; nothing is cached, every read goes to the hand.
#pragma once

#include <cstdint>

#include <asio/awaitable.hpp>

#include "halvex/records.hpp"
#include "modbus/device_ctx.hpp"
#include "utils/error.hpp"

namespace qv::halvex::api {

[[nodiscard]] asio::awaitable<Result<bool>> get_led_enabled(modbus::DeviceContext& ctx, std::uint8_t slave);
[[nodiscard]] asio::awaitable<Result<bool>> get_buzzer_enabled(modbus::DeviceContext& ctx, std::uint8_t slave);
[[nodiscard]] asio::awaitable<Result<bool>> get_vibration_enabled(modbus::DeviceContext& ctx, std::uint8_t slave);
[[nodiscard]] asio::awaitable<Status> set_led_enabled(modbus::DeviceContext& ctx, std::uint8_t slave, bool enabled);
[[nodiscard]] asio::awaitable<Status> set_buzzer_enabled(modbus::DeviceContext& ctx, std::uint8_t slave, bool enabled);
[[nodiscard]] asio::awaitable<Status> set_vibration_enabled(modbus::DeviceContext& ctx, std::uint8_t slave,
                                                            bool enabled);
[[nodiscard]] asio::awaitable<Result<LedInfo>> get_led_info(modbus::DeviceContext& ctx, std::uint8_t slave);
[[nodiscard]] asio::awaitable<Status> set_led_info(modbus::DeviceContext& ctx, std::uint8_t slave, LedInfo info);

[[nodiscard]] asio::awaitable<Result<ButtonPressEvent>> get_button_event(modbus::DeviceContext& ctx,
                                                                         std::uint8_t slave);
// Millivolts.
[[nodiscard]] asio::awaitable<Result<std::uint16_t>> get_voltage(modbus::DeviceContext& ctx, std::uint8_t slave);
// Milliamperes; the Protobuf link only.
[[nodiscard]] asio::awaitable<Result<std::uint32_t>> get_max_current(modbus::DeviceContext& ctx, std::uint8_t slave);
[[nodiscard]] asio::awaitable<Status> set_max_current(modbus::DeviceContext& ctx, std::uint8_t slave,
                                                      std::uint32_t milliamperes);
[[nodiscard]] asio::awaitable<Result<ForceLevel>> get_force_level(modbus::DeviceContext& ctx, std::uint8_t slave);
[[nodiscard]] asio::awaitable<Status> set_force_level(modbus::DeviceContext& ctx, std::uint8_t slave, ForceLevel level);

// Volts to millivolts in single precision, truncated; NaN and negatives give 0, and the
// result saturates at 65535.
std::uint16_t voltage_millivolts(float volts);
// The button register: its low byte is the press state.
ButtonPressEvent button_event_from_register(std::uint16_t value);
// A Protobuf ButtonEvent: press status 1 is Down, 2 Up; the timestamp as the hand sent it.
ButtonPressEvent button_event_from_protobuf(std::int32_t press_status, std::uint32_t timestamp);
// 2 is Normal, 3 Full, anything else Small.
ForceLevel force_level_from_number(std::uint32_t number);

}  // namespace qv::halvex::api
