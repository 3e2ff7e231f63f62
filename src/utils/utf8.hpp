// UTF-8 checks and lossy decoding of bytes that come from devices.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace qv {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool utf8_valid(std::span<const std::uint8_t> data);

// The bytes as text, each maximal invalid part replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> data);

}  // namespace qv
