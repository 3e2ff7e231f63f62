// The array-pressure touch module of Zelto2TouchArrayPressure hands: a status word, a warm-up
// flag and 25 raw pressure registers (five per finger: Fx, Fy, Fz, Mx, My), and its sleep
// switch. Every call expects the caller to hold the context exclusively.
#pragma once

#include <cstdint>

#include <asio/awaitable.hpp>

#include "halvex/records.hpp"
#include "modbus/device_ctx.hpp"
#include "utils/error.hpp"

namespace qv::halvex::api {

inline constexpr const char* kArrayPressureTarget = "qv_halvex_sdk::halvex::api::array_pressure_touch";

// Status, then data, under the caller's one hold of the context; the touch check first. Shared
// with the data collector: errors returned unlogged.
[[nodiscard]] asio::awaitable<Result<ArrayPressureTouchData>> get_array_pressure_touch_data(
    modbus::DeviceContext& ctx, std::uint8_t slave);
// Puts the module to sleep (true) or wakes it (false), after the touch check.
[[nodiscard]] asio::awaitable<Status> set_array_pressure_sleep(modbus::DeviceContext& ctx, std::uint8_t slave,
                                                               bool enable);

}  // namespace qv::halvex::api
