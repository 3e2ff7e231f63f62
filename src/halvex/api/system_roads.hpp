// What the system operations ask of a context and of a slave before they choose a request:
// which links the context has, the slave's cached hardware type, and whether the slave is a
// generation-3 hand under the New register map.
#pragma once

#include <cstdint>

#include "halvex/api/road.hpp"
#include "modbus/device_ctx.hpp"
#include "proto/halvex/enums.hpp"
#include "utils/error.hpp"

namespace qv::halvex::api {

inline bool on_classic_can(const modbus::DeviceContext& ctx) { return ctx.protocol_type() == HalvexProtocolType::Can; }

[[nodiscard]] inline Status require_register_road(const modbus::DeviceContext& ctx) {
    if (!on_register_road(ctx)) return fail(kNeedsModbusOrCanFd);
    return {};
}

// The slave's cached hardware type code. Slave ids past the per-slave table fail here, as
// an error of the operation rather than a panic.
[[nodiscard]] inline Result<std::uint8_t> cached_hardware_code(const modbus::DeviceContext& ctx, std::uint8_t slave) {
    auto h = ctx.checked_hardware_type(slave);
    if (!h) return std::unexpected(std::move(h.error()));
    return to_value(*h);
}

inline constexpr std::uint8_t kFirstZelto2Code = 3;
inline constexpr std::uint8_t kFirstZelto3Code = 20;

// A generation-3 hand while the process-wide map setting is New, read now.
inline bool is_new_map_hand(std::uint8_t hardware_code) {
    return hardware_code >= kFirstZelto3Code && v3_protocol() == V3ProtocolVersion::New;
}

inline constexpr const char* kNeedsZelto1 = "Operation requires Zelto1 device";

// Generation-1 hands only (code below 3).
[[nodiscard]] inline Status require_zelto1(const modbus::DeviceContext& ctx, std::uint8_t slave) {
    auto h = cached_hardware_code(ctx, slave);
    if (!h) return std::unexpected(std::move(h.error()));
    if (*h >= kFirstZelto2Code) return fail(kNeedsZelto1);
    return {};
}

}  // namespace qv::halvex::api
