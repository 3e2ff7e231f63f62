/*
 * Decodes UTF-8 one code point at a time and looks code points up in a table of ranges to be
 * escaped.
 */
#include "generated/halvex_proto/unicode.hpp"

#include <algorithm>
#include <iterator>

#include "utils/utf8.hpp"

namespace qv::halvex_proto {

namespace {

struct Range {
    char32_t lo;
    char32_t hi;
};

// The ranges include both ends and must be sorted and disjoint, or the binary search misses
// entries.
constexpr Range kEscaped[] = {
#include "generated/halvex_proto/escape_table.inc"
};

}  // namespace

bool utf8_valid(std::span<const std::uint8_t> d) { return qv::utf8_valid(d); }

char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    // Stops at the end of the text, yet i still moves by the full length, possibly past the end.
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
        cp = (cp << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

bool text_form_escapes(char32_t cp) {
    const auto* it = std::upper_bound(std::begin(kEscaped), std::end(kEscaped), cp,
                                      [](char32_t c, const Range& r) { return c < r.lo; });
    if (it == std::begin(kEscaped)) return false;
    --it;
    return cp <= it->hi;
}

}  // namespace qv::halvex_proto
