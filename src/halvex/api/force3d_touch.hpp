// Force3D sensors of Zelto2TouchForce3D hands: a resultant force and 31 measurement points on
// each of the index, middle, ring and little finger (no thumb). Fingers here count from the
// index finger: 0 index, 1 middle, 2 ring, 3 pinky.
//
// A force is two input registers: the FxFy word (fx its high byte, fy its low byte, both
// signed) and the Fz word (unsigned). Every call expects the caller to hold the context
// exclusively.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "halvex/records.hpp"
#include "modbus/device_ctx.hpp"
#include "utils/error.hpp"

namespace qv::halvex::api {

inline constexpr std::size_t FORCE3D_FINGERS = 4;
inline constexpr std::size_t FORCE3D_POINTS = 31;

Force3DPoint decode_force3d_point(std::uint16_t fxfy, std::uint16_t fz);
// One point per register pair, in order; a last odd register is ignored.
std::vector<Force3DPoint> decode_force3d_points(std::span<const std::uint16_t> regs);
// The four resultants from the eight summary registers, with empty point lists.
Force3DTouchData decode_force3d_summary(std::span<const std::uint16_t, 2 * FORCE3D_FINGERS> regs);

// The summary read shared with the data collector: no check of the hardware type or the link,
// errors returned unlogged.
[[nodiscard]] asio::awaitable<Result<Force3DTouchData>> get_force3d_touch_summary(modbus::DeviceContext& ctx,
                                                                                 std::uint8_t slave);
// The 31 points of one finger (0-3), after the touch check.
[[nodiscard]] asio::awaitable<Result<std::vector<Force3DPoint>>> get_force3d_finger_array(
    modbus::DeviceContext& ctx, std::uint8_t slave, std::uint8_t finger);

}  // namespace qv::halvex::api
