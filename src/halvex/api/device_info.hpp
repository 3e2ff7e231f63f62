// Identity of a hand: device information, serial number, firmware versions, SKU type, touch
// vendor, and the generation-3 identity registers. Every call expects the caller to hold the
// context exclusively.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "halvex/records.hpp"
#include "modbus/device_ctx.hpp"
#include "utils/error.hpp"

namespace qv::halvex::api {

// Reads SKU type, serial number and firmware version over the context's road and stores the
// hardware type derived from the serial number for the slave.
[[nodiscard]] asio::awaitable<Result<DeviceInfo>> get_device_info(modbus::DeviceContext& ctx, std::uint8_t slave);
// The generation-3 registers. A read that fails gives its default; a hand that answers none
// of the three fails with the first read's error, and nothing is stored.
[[nodiscard]] asio::awaitable<Result<DeviceInfo>> get_device_info_v3(modbus::DeviceContext& ctx, std::uint8_t slave);

[[nodiscard]] asio::awaitable<Result<SkuType>> get_sku_type(modbus::DeviceContext& ctx, std::uint8_t slave);
[[nodiscard]] asio::awaitable<Result<std::string>> get_device_sn(modbus::DeviceContext& ctx, std::uint8_t slave);
[[nodiscard]] asio::awaitable<Result<std::string>> get_device_fw_version(modbus::DeviceContext& ctx,
                                                                         std::uint8_t slave);
[[nodiscard]] asio::awaitable<Result<TouchVendor>> get_touch_vendor(modbus::DeviceContext& ctx, std::uint8_t slave);
[[nodiscard]] asio::awaitable<Result<std::vector<std::string>>> get_touch_sensor_fw_versions(
    modbus::DeviceContext& ctx, std::uint8_t slave);

// Generation-3 identity registers, under the map that V3_PROTOCOL selects at the call.
[[nodiscard]] asio::awaitable<Result<std::string>> v3_get_device_sn(modbus::DeviceContext& ctx, std::uint8_t slave);
[[nodiscard]] asio::awaitable<Result<std::string>> v3_get_device_fw_version(modbus::DeviceContext& ctx,
                                                                            std::uint8_t slave);
// The hand-type register; 0 is reported as 2.
[[nodiscard]] asio::awaitable<Result<std::uint16_t>> v3_get_hand_type(modbus::DeviceContext& ctx, std::uint8_t slave);
// Whether the slave answers a generation-3 hand-type register under either map.
[[nodiscard]] asio::awaitable<bool> detect_v3_hand_type(modbus::DeviceContext& ctx, std::uint8_t slave);

// SKU type rules of the three links.
SkuType sku_from_register(std::uint16_t value);
SkuType sku_from_can_byte(std::uint8_t first_byte);
SkuType sku_from_protobuf_hand_type(std::int32_t hand_type);

// The compact JSON of a DeviceInfo used in log lines.
std::string device_info_json(const DeviceInfo& info);

}  // namespace qv::halvex::api
