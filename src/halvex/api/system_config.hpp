// How a hand is reached and kept: its RS-485 rate, CAN FD data rate and slave id, the reboot
// that makes a generation-1 hand take a new setting, and the resets to factory defaults.
// Every call expects the caller to hold the context exclusively; an operation that reboots
// runs the reboot inside the same hold. The context itself never changes: after a new rate
// or id the caller re-opens the link or addresses the new id. On a closed context the calls
// fail at once with the link's closed text, before they log or send anything.
#pragma once

#include <cstdint>

#include <asio/awaitable.hpp>

#include "halvex/records.hpp"
#include "modbus/device_ctx.hpp"
#include "utils/error.hpp"

namespace qv::halvex::api {

// The word a hand requires in its reset registers (902, 903) before it resets; the
// simulated hands of sim/ read it from here.
inline constexpr std::uint16_t RESET_CONFIRM_WORD = 0xA55A;

[[nodiscard]] asio::awaitable<Result<SerialPortCfg>> get_serialport_cfg(modbus::DeviceContext& ctx, std::uint8_t slave);
// The RS-485 rate register; also read by the firmware update before it re-opens the port.
[[nodiscard]] asio::awaitable<Result<Baudrate>> get_serial_port_baudrate(modbus::DeviceContext& ctx,
                                                                         std::uint8_t slave);
[[nodiscard]] asio::awaitable<Result<BaudrateCAN>> get_canfd_baudrate(modbus::DeviceContext& ctx, std::uint8_t slave);
[[nodiscard]] asio::awaitable<Status> set_serialport_baudrate(modbus::DeviceContext& ctx, std::uint8_t slave,
                                                              Baudrate baudrate);
[[nodiscard]] asio::awaitable<Status> set_canfd_baudrate(modbus::DeviceContext& ctx, std::uint8_t slave,
                                                         BaudrateCAN baudrate);
[[nodiscard]] asio::awaitable<Status> set_slave_id(modbus::DeviceContext& ctx, std::uint8_t slave, std::uint8_t new_id);

[[nodiscard]] asio::awaitable<Status> reboot(modbus::DeviceContext& ctx, std::uint8_t slave);
// Puts the hand into its bootloader: a classic-CAN parameter write, or one write of 1 to the
// register of the slave's own map (enter_ota_register). Does not wait for the restart.
[[nodiscard]] asio::awaitable<Status> enter_ota(modbus::DeviceContext& ctx, std::uint8_t slave);
// The register that takes a hand of this hardware type into its bootloader: 900 of the
// generation-1 and -2 maps, or the generation-3 map's own under the process-wide setting.
std::uint16_t enter_ota_register(std::uint8_t hardware_code);
[[nodiscard]] asio::awaitable<Status> reset_default_gesture(modbus::DeviceContext& ctx, std::uint8_t slave);
[[nodiscard]] asio::awaitable<Status> reset_default_settings(modbus::DeviceContext& ctx, std::uint8_t slave);

// Rate codes from a register (its low byte) or from a bit rate the Protobuf link reports
// (exact matches only); anything else gives the enumeration's fallback.
Baudrate baudrate_from_register(std::uint16_t value);
Baudrate baudrate_from_bit_rate(std::uint32_t bits_per_second);
BaudrateCAN baudrate_can_from_register(std::uint16_t value);

}  // namespace qv::halvex::api
