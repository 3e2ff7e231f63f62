// Modbus RTU request frames and the vocabulary of Modbus results: exception codes and the
// three outcomes a client request can have.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::modbus {

// The broadcast address: every slave takes the request, none answers it.
inline constexpr std::uint8_t BROADCAST_SLAVE = 0;

enum class FunctionCode : std::uint8_t {
    ReadHoldingRegisters = 0x03,
    ReadInputRegisters = 0x04,
    WriteSingleRegister = 0x06,
    WriteMultipleRegisters = 0x10,
};

// One register request. `count_or_value` is the count of a read or the value of a single
// write; `values` is used by write multiple only.
struct RegisterRequest {
    FunctionCode function;
    std::uint16_t address = 0;
    std::uint16_t count_or_value = 0;
    std::span<const std::uint16_t> values{};
};

// The request frame: slave, function, big-endian fields, CRC-16/MODBUS low byte first.
// A function code outside the four register requests is a programming error.
std::vector<std::uint8_t> encode_rtu_request(const RegisterRequest& request, std::uint8_t slave);
// The same into a caller's buffer, which is cleared first (the RTU client reuses one).
void encode_rtu_request_into(std::vector<std::uint8_t>& out, const RegisterRequest& request,
                             std::uint8_t slave);

// Whether `function_byte`, the second byte of a reply, answers a request of `function` (its
// exception included).
inline bool answers(std::uint8_t function_byte, FunctionCode function) {
    const auto fc = static_cast<std::uint8_t>(function);
    return function_byte == fc || function_byte == (fc | 0x80);
}
// The length of the reply to a request of `function` whose first three bytes are `head`.
inline std::size_t reply_length(FunctionCode function, const std::uint8_t* head) {
    if (head[1] & 0x80) return 5;
    if (function == FunctionCode::ReadHoldingRegisters || function == FunctionCode::ReadInputRegisters)
        return 5 + std::size_t{head[2]};
    return 8;
}

// "IllegalDataAddress", or "Custom(12)" for a code outside the table.
std::string exception_name(std::uint8_t code);
// "Illegal data address", or "Custom".
std::string_view exception_description(std::uint8_t code);

// Why a request gave no value: the slave answered with an exception, or the transport or
// the protocol failed.
struct ModbusError {
    enum class Kind : std::uint8_t { Exception, Transport, Protocol, Timeout };
    Kind kind;
    std::uint8_t exception_code = 0;
    std::string message;

    static ModbusError exception(std::uint8_t code) { return {Kind::Exception, code, {}}; }
    static ModbusError transport(std::string m) { return {Kind::Transport, 0, std::move(m)}; }
    static ModbusError protocol(std::string m) { return {Kind::Protocol, 0, std::move(m)}; }
    // The request's time ran out before a whole reply arrived.
    static ModbusError timeout() { return {Kind::Timeout, 0, "deadline has elapsed"}; }

    // The diagnostic form logs show: the kind and the underlying error.
    std::string diagnostic() const;
};

template <typename T>
using ModbusResult = std::expected<T, ModbusError>;

}  // namespace qv::modbus
