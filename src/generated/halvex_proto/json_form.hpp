// The JSON form of messages: compact, lowerCamelCase keys in declaration order, fields at
// their default left out, uint64 as a decimal string, bytes as base64, enumerations by JSON
// name, floats shortest with NaN and infinities as null. Written for log records only.
#pragma once

#include <string>

#include "generated/halvex_proto/descriptor.hpp"
#include "utils/error.hpp"

namespace qv::halvex_proto {

// Appends the JSON object of `msg`. Fails with "Invalid variant {}" at the first enumeration
// value (in writing order) that names no member; the buffer is then of no use. A secret field
// (the factory key) is written as "<redacted>".
[[nodiscard]] Status write_json(const MessageDesc& desc, const void* msg, std::string& out);

template <typename M>
[[nodiscard]] Result<std::string> to_json(const M& msg) {
    std::string out;
    if (auto s = write_json(M::descriptor(), &msg, out); !s) return std::unexpected(s.error());
    return out;
}

}  // namespace qv::halvex_proto
