/*
 * Builds the byte frames of register requests and turns Modbus failures into text. The allocating
 * encoder only sizes a buffer and hands it to the one that fills it front to back, with the
 * checksum last because it covers all bytes before it. Names and descriptions of exceptions come
 * from one table searched by code, and the diagnostic text reuses the name lookup. Nothing is kept
 * between calls.
 */
#include "modbus/rtu.hpp"

#include <fmt/format.h>

#include "utils/crc.hpp"
#include "utils/error.hpp"

namespace qv::modbus {

namespace {

struct ExceptionEntry {
    std::uint8_t code;
    std::string_view name;
    std::string_view description;
};

// Codes may have gaps, since the lookup compares them and never indexes: 0x07 finds no entry and
// is named "Custom(7)".
constexpr ExceptionEntry kExceptions[] = {
    {0x01, "IllegalFunction", "Illegal function"},
    {0x02, "IllegalDataAddress", "Illegal data address"},
    {0x03, "IllegalDataValue", "Illegal data value"},
    {0x04, "ServerDeviceFailure", "Server device failure"},
    {0x05, "Acknowledge", "Acknowledge"},
    {0x06, "ServerDeviceBusy", "Server device busy"},
    {0x08, "MemoryParityError", "Memory parity error"},
    {0x0A, "GatewayPathUnavailable", "Gateway path unavailable"},
    {0x0B, "GatewayTargetDevice", "Gateway target device failed to respond"},
};

// The result points into the static table and so stays valid; null means the code has no entry.
const ExceptionEntry* find_exception(std::uint8_t code) {
    for (const auto& e : kExceptions)
        if (e.code == code) return &e;
    return nullptr;
}

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

}  // namespace

void encode_rtu_request_into(std::vector<std::uint8_t>& out, const RegisterRequest& request,
                             std::uint8_t slave) {
    // Clearing keeps the capacity, so a reused buffer stops allocating once it has grown enough.
    out.clear();
    out.push_back(slave);
    switch (request.function) {
        case FunctionCode::ReadHoldingRegisters:
        case FunctionCode::ReadInputRegisters:
        case FunctionCode::WriteSingleRegister:
            out.push_back(static_cast<std::uint8_t>(request.function));
            put_u16(out, request.address);
            put_u16(out, request.count_or_value);
            break;
        case FunctionCode::WriteMultipleRegisters:
            out.push_back(static_cast<std::uint8_t>(request.function));
            put_u16(out, request.address);
            put_u16(out, static_cast<std::uint16_t>(request.values.size()));
            // The data length has one byte, so at most 127 values fit; two values give 4.
            out.push_back(static_cast<std::uint8_t>(request.values.size() * 2));
            for (auto v : request.values) put_u16(out, v);
            break;
        default:
            panic("Unsupported Modbus Request type");
    }
    const std::uint16_t crc = crc16_modbus(out);
    out.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    out.push_back(static_cast<std::uint8_t>(crc >> 8));
}

std::vector<std::uint8_t> encode_rtu_request(const RegisterRequest& request, std::uint8_t slave) {
    std::vector<std::uint8_t> out;
    // The 9 is slave, function, address (2), quantity (2), byte count and CRC (2); the other
    // requests need 8.
    out.reserve(9 + request.values.size() * 2);
    encode_rtu_request_into(out, request, slave);
    return out;
}

std::string exception_name(std::uint8_t code) {
    if (const auto* e = find_exception(code)) return std::string(e->name);
    return fmt::format("Custom({})", code);
}

std::string_view exception_description(std::uint8_t code) {
    if (const auto* e = find_exception(code)) return e->description;
    return "Custom";
}

std::string ModbusError::diagnostic() const {
    switch (kind) {
        case Kind::Exception:
            // Exception errors are made with an empty message, so the text comes from the code.
            return fmt::format("exception: {}", exception_name(exception_code));
        case Kind::Transport:
            return fmt::format("transport error: {}", message);
        case Kind::Protocol:
            return fmt::format("protocol error: {}", message);
        case Kind::Timeout:
            return fmt::format("timeout: {}", message);
    }
    return message;
}

}  // namespace qv::modbus
