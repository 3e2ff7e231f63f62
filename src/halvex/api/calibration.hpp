// Position calibration of every hand generation: the automatic calibration switch and the
// manual calibration trigger. The road is chosen by the link (classic CAN or registers) and by
// the slave's cached hardware type; a generation-3 hand's register by the map setting.
//
// Callers hold the context lock, for the reboot too.
#pragma once

#include <cstdint>

#include <asio/awaitable.hpp>

#include "modbus/device_ctx.hpp"
#include "utils/error.hpp"

namespace qv::halvex::api {

// A generation-1 hand is rebooted once the switch was written, so that it takes effect.
[[nodiscard]] asio::awaitable<Status> set_auto_calibration(modbus::DeviceContext& ctx, std::uint8_t slave,
                                                           bool enabled);
[[nodiscard]] asio::awaitable<Status> calibrate_position(modbus::DeviceContext& ctx, std::uint8_t slave);

}  // namespace qv::halvex::api
