// The eleven touch modules of generation-3 hands: their settings (module switches, pressure
// clears, data type; holding registers 20000-20023) and their data (a 16-value summary from
// 20100 and one pressure array per module). The registers are the same under both
// generation-3 maps, so nothing here reads the map setting, the hardware type or the link.
// Every call expects the caller to hold the context exclusively.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include <asio/awaitable.hpp>

#include "halvex/records.hpp"
#include "modbus/device_ctx.hpp"
#include "proto/halvex/register_maps.hpp"
#include "utils/error.hpp"

namespace qv::halvex::api {

inline constexpr const char* kV3TouchTarget = "qv_halvex_sdk::halvex::api::v3_touch";

inline constexpr std::size_t V3_TOUCH_MODULES = V3_TOUCH_MODULE_NAMES.size();
inline constexpr std::uint16_t V3_TOUCH_SUMMARY_COUNT = register_count(RegisterAddressV3::V3TouchSummaryBase);

// First input register and number of points (one register each) of a module's array.
struct V3TouchModuleLayout {
    std::uint16_t address;
    std::uint16_t points;
};

inline constexpr std::array<V3TouchModuleLayout, V3_TOUCH_MODULES> V3_TOUCH_MODULE_LAYOUT = [] {
    std::array<V3TouchModuleLayout, V3_TOUCH_MODULES> out{};
    for (std::size_t m = 0; m < V3_TOUCH_MODULES; ++m) {
        const RegisterAddressV3 array = *v3_touch_module_array(m);
        out[m] = {to_value(array), register_count(array)};
    }
    return out;
}();

// ---- Settings (every register operation with up to 2 attempts) -------------------------------

// Module ids above 10 fail with "module_id must be 0..10, got {}" before any I/O.
[[nodiscard]] asio::awaitable<Status> v3_set_touch_module_enabled(modbus::DeviceContext& ctx, std::uint8_t slave,
                                                                  std::uint8_t module_id, bool enabled);
[[nodiscard]] asio::awaitable<Result<bool>> v3_get_touch_module_enabled(modbus::DeviceContext& ctx,
                                                                        std::uint8_t slave, std::uint8_t module_id);
// Bit i of `bits` switches module i; bits 11-15 are ignored.
[[nodiscard]] asio::awaitable<Status> v3_set_all_touch_modules_enabled(modbus::DeviceContext& ctx,
                                                                       std::uint8_t slave, std::uint16_t bits);
// Bit i set when module i's switch reads non-zero.
[[nodiscard]] asio::awaitable<Result<std::uint16_t>> v3_get_all_touch_modules_enabled(modbus::DeviceContext& ctx,
                                                                                      std::uint8_t slave);
[[nodiscard]] asio::awaitable<Status> v3_reset_all_touch_pressure(modbus::DeviceContext& ctx, std::uint8_t slave);
[[nodiscard]] asio::awaitable<Status> v3_reset_touch_pressure(modbus::DeviceContext& ctx, std::uint8_t slave,
                                                              std::uint8_t module_id);
// Written and read unchanged (0 AD values, 1 calibrated values).
[[nodiscard]] asio::awaitable<Status> v3_set_touch_data_type(modbus::DeviceContext& ctx, std::uint8_t slave,
                                                             std::uint16_t data_type);
[[nodiscard]] asio::awaitable<Result<std::uint16_t>> v3_get_touch_data_type(modbus::DeviceContext& ctx,
                                                                            std::uint8_t slave);

// ---- Data (single attempts; shared with the data collector, errors returned unlogged) ---------

// The 16 summary values in register order.
[[nodiscard]] asio::awaitable<Result<std::vector<std::uint16_t>>> v3_get_touch_summary(modbus::DeviceContext& ctx,
                                                                                      std::uint8_t slave);
// The array of one module, as many values as the reply holds.
[[nodiscard]] asio::awaitable<Result<std::vector<std::uint16_t>>> v3_get_touch_module_data(
    modbus::DeviceContext& ctx, std::uint8_t slave, std::uint8_t module_id);
// The summary and the eleven arrays, read one after the other; the first failure ends the read
// and nothing of it is returned.
[[nodiscard]] asio::awaitable<Result<V3TouchData>> v3_get_all_touch_data(modbus::DeviceContext& ctx,
                                                                        std::uint8_t slave);

}  // namespace qv::halvex::api
