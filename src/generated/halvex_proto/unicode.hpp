// UTF-8 checks and the character classes that the printed forms of messages need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qv::halvex_proto {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool utf8_valid(std::span<const std::uint8_t> data);

// Reads the code point at `i` of valid UTF-8 text and moves `i` past it.
char32_t next_code_point(std::string_view text, std::size_t& i);

// True for characters that are not printable and for combining marks.
bool text_form_escapes(char32_t cp);

}  // namespace qv::halvex_proto
