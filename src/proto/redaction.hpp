// The one rule for secrets in log records. Some outgoing frames carry a secret: a Modbus
// write (raw RTU, or inside a CAN FD frame) of the factory key or of a serial number, and
// the bootloader's StartUpgrade (the upgrade password), bare on CAN and CAN FD or framed on
// RS-485. Every log line that prints outgoing bytes, on every link, goes through `loggable`
// and shows REDACTED in their place; the rest of the line stays. The printed forms of
// messages show REDACTED for their secret fields as well.
//
// The rule looks at the bytes alone: a frame that only looks like one of these (a classic-CAN
// parameter frame whose bytes happen to match) is hidden too, which costs a debug line and
// never shows a secret.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "proto/halvex/dfu_cmd_builder.hpp"
#include "proto/halvex/enums.hpp"
#include "utils/text.hpp"

namespace qv::proto {

inline constexpr std::string_view REDACTED = "<redacted>";

struct RegisterBlock {
    std::uint16_t first;
    std::uint16_t count;
};

// The registers whose written values are secret: the factory key, the serial number.
inline constexpr RegisterBlock SECRET_REGISTERS[] = {
    {to_value(RegisterAddressV1::SetFactoryKey), register_count(RegisterAddressV1::SetFactoryKey)},
    {to_value(RegisterAddressV1::SetSn), register_count(RegisterAddressV1::SetSn)},
};
static_assert(to_value(RegisterAddressV2::SetFactoryKey) == to_value(RegisterAddressV1::SetFactoryKey) &&
              to_value(RegisterAddressV2::SetSn) == to_value(RegisterAddressV1::SetSn));

// Whether a write of `count` registers from `address` touches a secret register.
constexpr bool is_secret_register_range(std::uint16_t address, std::size_t count) {
    const std::size_t first = address;
    const std::size_t end = first + count;
    for (const RegisterBlock& b : SECRET_REGISTERS)
        if (count > 0 && first < std::size_t{b.first} + b.count && end > b.first) return true;
    return false;
}

// Whether bytes that begin with a Modbus RTU write request (function 0x06 or 0x10: slave,
// function, address, then the value or the count and the byte count) write a secret
// register. The count of a 0x10 is taken from its count field or its byte count, whichever
// reaches further; trailing bytes (CRC, CAN FD padding) do not matter.
constexpr bool writes_secret_registers(std::span<const std::uint8_t> frame) {
    if (frame.size() < 6) return false;
    const auto address = static_cast<std::uint16_t>(frame[2] << 8 | frame[3]);
    if (frame[1] == 0x06) return is_secret_register_range(address, 1);
    if (frame[1] != 0x10) return false;
    std::size_t count = static_cast<std::uint16_t>(frame[4] << 8 | frame[5]);
    if (frame.size() > 6) count = std::max<std::size_t>(count, frame[6] / 2);
    return is_secret_register_range(address, count);
}

// Whether outgoing bytes carry a secret.
constexpr bool carries_secret(std::span<const std::uint8_t> bytes) {
    return writes_secret_registers(bytes) || halvex::carries_upgrade_password(bytes);
}

// `show(bytes)`, or REDACTED when the bytes carry a secret.
template <typename Show>
std::string loggable(std::span<const std::uint8_t> bytes, Show&& show) {
    if (carries_secret(bytes)) return std::string(REDACTED);
    return std::forward<Show>(show)(bytes);
}

// "[01, 2A]", or REDACTED.
inline std::string loggable_frame(std::span<const std::uint8_t> bytes) { return loggable(bytes, hex_list); }

}  // namespace qv::proto
