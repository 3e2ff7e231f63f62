// Text forms of value lists in log lines and descriptions.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <fmt/format.h>

namespace qv {

// "[1, 42]", "[]" when empty; enumerations print their member names.
template <typename Range>
std::string bracketed_list(const Range& values) {
    return fmt::format("[{}]", fmt::join(values, ", "));
}

// "[01, 2A]"
inline std::string hex_list(std::span<const std::uint8_t> bytes) {
    return fmt::format("[{:02X}]", fmt::join(bytes, ", "));
}

// "[01, 2a]"
inline std::string hex_list_lower(std::span<const std::uint8_t> bytes) {
    return fmt::format("[{:02x}]", fmt::join(bytes, ", "));
}

// At most the first `most` bytes as `show` prints them, then the whole count when there are more
// ("[01, 02] ... (300 bytes)"): a reply handed back by a callback may be megabytes.
template <typename Show>
std::string shown_bytes(std::span<const std::uint8_t> bytes, std::size_t most, Show&& show) {
    if (bytes.size() <= most) return show(bytes);
    return fmt::format("{} ... ({} bytes)", show(bytes.first(most)), bytes.size());
}

}  // namespace qv
