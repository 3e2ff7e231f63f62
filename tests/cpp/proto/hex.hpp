// Byte strings written as hexadecimal text in tests ("5A 75 4C 4D").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::testing {

// Characters other than hexadecimal digits are skipped, even within a pair, and a last digit
// without a partner is dropped: "5A 7" gives one byte.
inline std::vector<std::uint8_t> hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    // The pending high digit, or -1 when the next digit starts a new byte.
    int hi = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

// Upper case with single spaces, so passing text through hex and to_hex gives one comparable form.
inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out.push_back(' ');
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 15]);
    }
    return out;
}

// The first argument is taken by value and extended, so the caller's vector stays as it was.
inline std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace qv::testing
