// Wire-level vocabulary shared by the decoder and the encoder.
#pragma once

#include <cstdint>

#include "generated/halvex_proto/descriptor.hpp"

namespace qv::halvex_proto {

enum class WireType : std::uint8_t {
    Varint = 0,
    SixtyFourBit = 1,
    LengthDelimited = 2,
    StartGroup = 3,
    EndGroup = 4,
    ThirtyTwoBit = 5,
};

constexpr const char* wire_type_name(WireType w) {
    switch (w) {
        case WireType::Varint: return "Varint";
        case WireType::SixtyFourBit: return "SixtyFourBit";
        case WireType::LengthDelimited: return "LengthDelimited";
        case WireType::StartGroup: return "StartGroup";
        case WireType::EndGroup: return "EndGroup";
        case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
    }
    return "?";
}

// The wire type a single value of this kind travels with.
constexpr WireType wire_type_of(Kind k) {
    switch (k) {
        case Kind::F32: return WireType::ThirtyTwoBit;
        case Kind::Str:
        case Kind::Bytes:
        case Kind::Msg: return WireType::LengthDelimited;
        default: return WireType::Varint;
    }
}

constexpr std::size_t varint_len(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// int32 and enumeration numbers travel sign-extended to 64 bits.
constexpr std::uint64_t widen_signed(std::int32_t v) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
}

}  // namespace qv::halvex_proto
