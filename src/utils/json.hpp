// Minimal JSON text helpers: our JSON forms are written by hand so that key order, float
// and escaping rules stay exactly ours.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qv::json {

// Appends `s` as a JSON string literal: quote, backslash and control characters escaped,
// every other byte copied unchanged.
void write_string(std::string& out, std::string_view s);

inline std::string quote(std::string_view s) {
    std::string out;
    write_string(out, s);
    return out;
}

// Appends the standard base64 (RFC 4648) of `data`, padded with "=" to whole quads.
void write_base64(std::string& out, std::span<const std::uint8_t> data);

// Appends a finite float by its shortest round-trip digits: in plain notation (at least one
// digit after the point) when plain_min <= |v| < plain_max or v is zero, otherwise as the
// first digit, "." and the rest only if there are more, "e" and the exponent ("1e-7",
// "1.5e13"). Limits are compared as 32-bit values.
void write_shortest_float(std::string& out, float v, float plain_min, float plain_max);

// A float in the JSON forms of messages: plain from 1e-6 up to below 1e13, NaN and the
// infinities as null.
void write_float(std::string& out, float v);

}  // namespace qv::json
