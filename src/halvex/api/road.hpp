// Which link an operation takes to a hand: the Protobuf serial link, classic CAN, or the
// register layer (Modbus RTU or CAN FD, or the user's register callbacks).
#pragma once

#include "modbus/device_ctx.hpp"
#include "utils/error.hpp"

namespace qv::halvex::api {

enum class Road { Protobuf, ClassicCan, Registers };

inline constexpr const char* kNeedsModbusOrCanFd = "Operation requires Modbus or CAN FD protocol";

// A Modbus RTU context (a closed one too: the register layer refuses it) or the CAN FD flag:
// the register layer serves the context itself.
inline bool on_register_road(const modbus::DeviceContext& ctx) { return ctx.is_modbus() || ctx.canfd(); }

// The roads an operation has a form for.
struct RoadForms {
    bool protobuf = true;
    bool classic_can = true;
    bool registers = true;
};

// First match among the operation's forms: a Protobuf connection, the `Can` protocol, a Modbus
// RTU context (a closed one too: the register layer refuses it) or the CAN FD flag; otherwise
// "Operation requires Modbus or CAN FD protocol".
[[nodiscard]] inline Result<Road> pick_road(const modbus::DeviceContext& ctx, RoadForms forms = {}) {
    if (forms.protobuf && ctx.protobuf_link()) return Road::Protobuf;
    if (forms.classic_can && ctx.protocol_type() == HalvexProtocolType::Can) return Road::ClassicCan;
    if (forms.registers && on_register_road(ctx)) return Road::Registers;
    return fail(kNeedsModbusOrCanFd);
}

}  // namespace qv::halvex::api
