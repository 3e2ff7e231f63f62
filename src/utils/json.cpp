/*
 * Appends JSON text to a string the caller owns, so successive calls build up one document and
 * earlier contents stay untouched. Floats enter through write_float, which settles the non-finite
 * cases and passes the rest to write_shortest_float with fixed limits for plain notation. The
 * string and base64 writers work on their own, and no state is kept between calls.
 */
#include "utils/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace qv::json {

void write_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    // Unsigned, because a signed char would make bytes from 0x80 up negative, and the test against
    // 0x20 would then escape UTF-8 text.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

// Adds no quotes; a caller that needs a JSON string literal writes them around it.
void write_base64(std::string& out, std::span<const std::uint8_t> data) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        // Three bytes form 24 bits, cut into four 6-bit indexes: "Man" is 0x4d616e, giving 19, 22,
        // 5, 46, hence "TWFu".
        const std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(kAlphabet[(n >> 6) & 63]);
        out.push_back(kAlphabet[n & 63]);
    }
    const std::size_t rest = data.size() - i;
    if (rest == 0) return;
    // One or two bytes remain, and absent ones count as zero bits: "M" gives "TQ==", "Ma" gives
    // "TWE=".
    const std::uint32_t n = (data[i] << 16) | (rest == 2 ? data[i + 1] << 8 : 0);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
}

void write_shortest_float(std::string& out, float v, float plain_min, float plain_max) {
    // The sign bit is tested instead of v < 0 so that negative zero keeps its sign and comes out
    // as "-0.0".
    if (std::signbit(v)) out.push_back('-');
    const float mag = std::fabs(v);
    if (mag == 0.0f) {
        out += "0.0";
        return;
    }
    // Shortest round-trip digits in scientific form, "d.ddde+XX".
    char buf[32];
    const auto res = std::to_chars(buf, buf + sizeof buf, mag, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits.push_back(c);
    // Parses the signed exponent, "+03" as 3 or "-07" as -7. The value equals the digits with a
    // point after the first, times ten to this power.
    const int exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
    const auto n = static_cast<int>(digits.size());

    if (mag >= plain_min && mag < plain_max) {
        if (exp >= 0) {
            // The integer part takes exp + 1 digits, padded with zeros if there are fewer: 1500
            // has digits "15" and exp 3, giving "1500.0"; 12.5 has "125" and exp 1, giving "12.5".
            out.append(digits, 0, static_cast<std::size_t>(std::min(n, exp + 1)));
            if (n < exp + 1) out.append(static_cast<std::size_t>(exp + 1 - n), '0');
            out.push_back('.');
            if (n > exp + 1) out.append(digits, static_cast<std::size_t>(exp + 1));
            else out.push_back('0');
        } else {
            out += "0.";
            // For 0.00125, exp is -3, so two zeros go before "125".
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            out += digits;
        }
        return;
    }
    out.push_back(digits[0]);
    if (n > 1) {
        out.push_back('.');
        out.append(digits, 1);
    }
    out.push_back('e');
    // Printing the parsed number drops the plus sign and leading zero: "e-07" becomes "e-7".
    out += std::to_string(exp);
}

void write_float(std::string& out, float v) {
    // Must come first: the text of NaN or an infinity has no 'e' for write_shortest_float to split
    // at.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    write_shortest_float(out, v, 1e-6f, 1e13f);
}

}  // namespace qv::json
