/*
 * Walks bytes from left to right as UTF-8 sequences. One helper measures the sequence at a
 * position; the strict check stops at the first incomplete one, while the lossy decoder copies
 * complete ones and writes a single U+FFFD for each broken prefix. Both advance by the length the
 * helper gives, which is at least 1, so their loops end.
 */
#include "utils/utf8.hpp"

namespace qv {

namespace {

// Bytes of the well-formed prefix of the sequence at `i`, and whether it is complete.
struct Sequence {
    std::size_t length;
    bool complete;
};

Sequence sequence_at(std::span<const std::uint8_t> d, std::size_t i) {
    const std::uint8_t b = d[i];
    if (b < 0x80) return {1, true};
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        if (b == 0xE0) lo = 0xA0;  // overlong
        if (b == 0xED) hi = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        if (b == 0xF0) lo = 0x90;  // overlong
        if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return {1, false};
    }
    // The byte that breaks a sequence is not counted and starts the next one: E2 82 41 gives {2,
    // false}, then 41 is read as "A".
    std::size_t k = 1;
    for (; k < len && i + k < d.size(); ++k) {
        const std::uint8_t c = d[i + k];
        const bool ok = k == 1 ? (c >= lo && c <= hi) : (c & 0xC0) == 0x80;
        if (!ok) break;
    }
    return {k, k == len};
}

}  // namespace

bool utf8_valid(std::span<const std::uint8_t> d) {
    for (std::size_t i = 0; i < d.size();) {
        Sequence s = sequence_at(d, i);
        if (!s.complete) return false;
        i += s.length;
    }
    return true;
}

std::string utf8_lossy(std::span<const std::uint8_t> d) {
    std::string out;
    out.reserve(d.size());
    for (std::size_t i = 0; i < d.size();) {
        Sequence s = sequence_at(d, i);
        if (s.complete) {
            out.append(reinterpret_cast<const char*>(d.data() + i), s.length);
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += s.length;
    }
    return out;
}

}  // namespace qv
