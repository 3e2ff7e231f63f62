// Factory service: the hand's identity (factory key, serial number, SKU type), the stall and
// PWM tables of generation-1 hands, and the backlash compensation with its self-check. Every
// register number is fixed; the six table operations refuse hands other than generation 1.
// Every call expects the caller to hold the context exclusively. The factory key passes
// through to the hand and is kept nowhere.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "modbus/device_ctx.hpp"
#include "proto/halvex/enums.hpp"
#include "utils/error.hpp"

namespace qv::halvex::api {

// Texts of more than this many UTF-8 bytes are refused: cut, they would be another key or
// serial number.
inline constexpr std::size_t FACTORY_TEXT_MAX_BYTES = 20;
// Values of each table and of the backlash block.
inline constexpr std::size_t FACTORY_TABLE_VALUES = 6;

[[nodiscard]] asio::awaitable<Status> factory_set_key(modbus::DeviceContext& ctx, std::uint8_t slave, std::string key);
[[nodiscard]] asio::awaitable<Status> factory_set_device_sn(modbus::DeviceContext& ctx, std::uint8_t slave,
                                                            std::string sn);
[[nodiscard]] asio::awaitable<Status> factory_set_sku_type(modbus::DeviceContext& ctx, std::uint8_t slave, SkuType sku);

[[nodiscard]] asio::awaitable<Status> factory_set_stall_durations(modbus::DeviceContext& ctx, std::uint8_t slave,
                                                                  std::vector<std::uint16_t> durations);
[[nodiscard]] asio::awaitable<Status> factory_set_stall_currents(modbus::DeviceContext& ctx, std::uint8_t slave,
                                                                 ForceLevel level, std::vector<std::uint16_t> currents);
[[nodiscard]] asio::awaitable<Status> factory_set_finger_pwms(modbus::DeviceContext& ctx, std::uint8_t slave,
                                                              ForceLevel level, std::vector<std::uint16_t> pwms);
[[nodiscard]] asio::awaitable<Result<std::vector<std::uint16_t>>> factory_get_stall_durations(
    modbus::DeviceContext& ctx, std::uint8_t slave);
[[nodiscard]] asio::awaitable<Result<std::vector<std::uint16_t>>> factory_get_stall_currents(modbus::DeviceContext& ctx,
                                                                                             std::uint8_t slave,
                                                                                             ForceLevel level);
[[nodiscard]] asio::awaitable<Result<std::vector<std::uint16_t>>> factory_get_finger_pwms(modbus::DeviceContext& ctx,
                                                                                          std::uint8_t slave,
                                                                                          ForceLevel level);

[[nodiscard]] asio::awaitable<Result<std::vector<std::uint16_t>>> factory_get_backlash(modbus::DeviceContext& ctx,
                                                                                       std::uint8_t slave);
[[nodiscard]] asio::awaitable<Status> factory_set_backlash(modbus::DeviceContext& ctx, std::uint8_t slave,
                                                           std::vector<std::uint16_t> values);
// Finger index 0-5: thumb tip, thumb root, index, middle, ring, pinky.
[[nodiscard]] asio::awaitable<Status> factory_backlash_self_check(modbus::DeviceContext& ctx, std::uint8_t slave,
                                                                  std::uint8_t finger);

// The classic-CAN SkuType parameter byte: 1 for a right hand, 0 for a left one.
std::uint8_t can_sku_byte(SkuType sku);

}  // namespace qv::halvex::api
