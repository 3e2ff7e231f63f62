// The protocol-buffers wire codec of the schema: one decoder and one encoder that walk the
// descriptor tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "generated/halvex_proto/descriptor.hpp"
#include "generated/halvex_proto/messages.hpp"

namespace qv::halvex_proto {

// Why a payload did not decode: a description and the (message, field) pairs the failure
// passed through, innermost first.
struct DecodeError {
    std::string description;
    std::vector<std::pair<std::string, std::string>> stack;

    bool operator==(const DecodeError&) const = default;
};

// The nesting budget of a whole payload: each nested message and each skipped group level
// spends one.
inline constexpr int kRecursionLimit = 100;

// Decodes a whole payload (no length prefix) into `msg` by merging, so `msg` should start
// default-constructed. The payload is only read.
[[nodiscard]] std::expected<void, DecodeError> decode_into(const MessageDesc& desc, void* msg,
                                                           std::span<const std::uint8_t> payload);

template <typename M>
[[nodiscard]] std::expected<M, DecodeError> decode_message(std::span<const std::uint8_t> payload) {
    M msg{};
    if (auto r = decode_into(M::descriptor(), &msg, payload); !r) return std::unexpected(r.error());
    return msg;
}

// The exact number of bytes `encode_into` appends for the message (without any own key or
// length prefix).
std::size_t encoded_len(const MessageDesc& desc, const void* msg);
// Appends the standard encoding: fields by ascending number, defaults and absent
// sub-messages left out, present sub-messages always written, repeated scalars packed.
void encode_into(const MessageDesc& desc, const void* msg, Bytes& out);

template <typename M>
std::size_t encoded_len(const M& msg) {
    return encoded_len(M::descriptor(), &msg);
}

template <typename M>
Bytes encode_message(const M& msg) {
    Bytes out;
    out.reserve(encoded_len(msg));
    encode_into(M::descriptor(), &msg, out);
    return out;
}

}  // namespace qv::halvex_proto
