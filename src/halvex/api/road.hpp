// Which link an operation takes to a hand: the Protobuf serial link, classic CAN, or the
// register layer (Modbus RTU or CAN FD, or the user's register callbacks).
#pragma once

#include "modbus/device_ctx.hpp"
#include "utils/error.hpp"

namespace qv::halvex::api {

enum class Road { Protobuf, ClassicCan, Registers };

inline constexpr const char* kNeedsModbusOrCanFd = "Operation requires Modbus or CAN FD protocol";

// First match: a Protobuf connection, the `Can` protocol, a Modbus RTU client or the CAN FD
// flag; otherwise "Operation requires Modbus or CAN FD protocol".
[[nodiscard]] inline Result<Road> pick_road(const modbus::DeviceContext& ctx) {
    if (ctx.protobuf_link()) return Road::Protobuf;
    if (ctx.protocol_type() == HalvexProtocolType::Can) return Road::ClassicCan;
    if (ctx.modbus_client() || ctx.canfd()) return Road::Registers;
    return fail(kNeedsModbusOrCanFd);
}

}  // namespace qv::halvex::api
