// The (source, destination) pair of a payload, chosen by the fuzzer: one of the pairs that
// name a message type (most inputs), or any two bytes.
#pragma once

#include <cstdint>
#include <utility>

#include "fuzz_input.hpp"

namespace qv::fuzz {

inline std::pair<std::uint8_t, std::uint8_t> direction(FuzzInput& in) {
    static constexpr std::uint8_t kPairs[][2] = {{1, 2}, {1, 3}, {3, 1}, {3, 2}, {2, 1}, {2, 3}, {10, 1}, {253, 3}};
    const std::uint8_t pick = in.byte();
    if (pick < 0xF0) {
        const auto& p = kPairs[pick % std::size(kPairs)];
        return {p[0], p[1]};
    }
    const std::uint8_t source = in.byte();
    return {source, in.byte()};
}

}  // namespace qv::fuzz
