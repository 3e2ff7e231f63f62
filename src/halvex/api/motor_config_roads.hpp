// What the motor-setting operations share: their log target and the checks of the register
// road before a request.
#pragma once

#include <cstdint>

#include "halvex/api/motor_config.hpp"
#include "halvex/api/system_roads.hpp"

namespace qv::halvex::api::motor_config {

inline constexpr const char* kTarget = "qv_halvex_sdk::halvex::api::motor_config";

// Generation-2 register numbers on a slave whose cached hardware type keeps other tables
// there (generation 1) would overwrite them: refused. Slave ids past the per-slave table fail.
[[nodiscard]] inline Status require_zelto2_registers(const modbus::DeviceContext& ctx, std::uint8_t slave) {
    auto h = cached_hardware_code(ctx, slave);
    if (!h) return std::unexpected(std::move(h.error()));
    if (*h < kFirstZelto2Code) return fail(kRefusesZelto1Settings);
    return {};
}

}  // namespace qv::halvex::api::motor_config
