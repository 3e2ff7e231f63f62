// Registers whose written values must never reach a log record: the factory key. Every log
// line that shows the values or bytes of a register write asks here first and prints
// REDACTED in their place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "proto/halvex/dfu_cmd_builder.hpp"
#include "proto/halvex/enums.hpp"
#include "utils/text.hpp"

namespace qv::modbus {

inline constexpr std::string_view REDACTED = "<redacted>";

inline constexpr std::uint16_t FACTORY_KEY_FIRST = to_value(RegisterAddressV1::SetFactoryKey);
inline constexpr std::uint16_t FACTORY_KEY_COUNT = register_count(RegisterAddressV1::SetFactoryKey);

// Whether a write of `count` registers from `address` touches a key register.
constexpr bool is_secret_register_range(std::uint16_t address, std::size_t count) {
    const std::size_t first = address;
    const std::size_t end = first + count;
    return count > 0 && first < std::size_t{FACTORY_KEY_FIRST} + FACTORY_KEY_COUNT && end > FACTORY_KEY_FIRST;
}

// Whether bytes that begin with a Modbus RTU write request (function 0x06 or 0x10: slave,
// function, address, then the count or the value) write a key register. Trailing bytes
// (CRC, CAN FD padding) do not matter.
constexpr bool writes_secret_registers(std::span<const std::uint8_t> frame) {
    if (frame.size() < 6) return false;
    const std::uint16_t address = static_cast<std::uint16_t>(frame[2] << 8 | frame[3]);
    if (frame[1] == 0x06) return is_secret_register_range(address, 1);
    if (frame[1] == 0x10)
        return is_secret_register_range(address, static_cast<std::uint16_t>(frame[4] << 8 | frame[5]));
    return false;
}

// An outgoing frame as a log line shows it: "[01, 2A]", or REDACTED when it carries a
// secret (a key-register write, or the firmware-update password of StartUpgrade).
inline std::string loggable_frame(std::span<const std::uint8_t> bytes) {
    if (writes_secret_registers(bytes) || proto::halvex::carries_upgrade_password(bytes)) return std::string(REDACTED);
    return hex_list(bytes);
}

}  // namespace qv::modbus
