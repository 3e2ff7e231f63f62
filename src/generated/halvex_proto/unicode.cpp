#include "generated/halvex_proto/unicode.hpp"

#include <algorithm>
#include <iterator>

namespace qv::halvex_proto {

namespace {

struct Range {
    char32_t lo;
    char32_t hi;
};

constexpr Range kEscaped[] = {
#include "generated/halvex_proto/escape_table.inc"
};

}  // namespace

bool utf8_valid(std::span<const std::uint8_t> d) {
    std::size_t i = 0;
    const std::size_t n = d.size();
    while (i < n) {
        const std::uint8_t b = d[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;       // overlong
            if (b == 0xED) hi = 0x9F;       // surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;       // overlong
            if (b == 0xF4) hi = 0x8F;       // above U+10FFFF
        } else {
            return false;
        }
        if (n - i < len) return false;
        if (d[i + 1] < lo || d[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k)
            if ((d[i + k] & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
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
