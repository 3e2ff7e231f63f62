// Minimal JSON text helpers: our JSON forms are written by hand so that key order, float
// and escaping rules stay exactly ours.
#pragma once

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

}  // namespace qv::json
