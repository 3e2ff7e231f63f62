// Shared by the fuzz targets: reading structured choices from the fuzzer's bytes, and the
// check that turns a broken property into a crash the fuzzer (or the corpus replay) reports.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

namespace qv::fuzz {

// Takes bytes from the front of the input; past the end, every read gives zeros.
class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

    std::uint8_t byte() {
        if (rest_.empty()) return 0;
        const std::uint8_t b = rest_[0];
        rest_ = rest_.subspan(1);
        return b;
    }
    std::uint16_t u16() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
    bool flag() { return (byte() & 1) != 0; }
    // Up to `n` bytes (fewer at the end).
    std::span<const std::uint8_t> take(std::size_t n) {
        n = std::min(n, rest_.size());
        auto out = rest_.first(n);
        rest_ = rest_.subspan(n);
        return out;
    }
    std::span<const std::uint8_t> rest() {
        auto out = rest_;
        rest_ = {};
        return out;
    }
    bool empty() const { return rest_.empty(); }
    std::size_t size() const { return rest_.size(); }

private:
    std::span<const std::uint8_t> rest_;
};

// Cuts `data` into pieces whose lengths come from `lengths` (each 1 to 256; the last piece
// takes what is left): the reads a link could have delivered.
inline std::vector<std::span<const std::uint8_t>> chunks(std::span<const std::uint8_t> data, FuzzInput& lengths) {
    std::vector<std::span<const std::uint8_t>> out;
    while (!data.empty()) {
        const std::size_t n = lengths.empty() ? data.size() : std::min<std::size_t>(data.size(), lengths.byte() + 1u);
        out.push_back(data.first(n));
        data = data.subspan(n);
    }
    return out;
}

// The head of a stream target's input: whether the stream is built by the target (else the
// rest of the input is the stream), then up to 31 lengths of the reads it is cut into.
struct StreamHead {
    bool built;
    std::span<const std::uint8_t> read_lengths;
};
inline StreamHead stream_head(FuzzInput& in) {
    const bool built = in.flag();
    return {built, in.take(in.byte() % 32)};
}
inline std::vector<std::span<const std::uint8_t>> cut_reads(std::span<const std::uint8_t> stream, const StreamHead& head) {
    FuzzInput lengths(head.read_lengths.data(), head.read_lengths.size());
    return chunks(stream, lengths);
}

[[noreturn]] inline void property_failed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line, what);
    std::abort();
}

}  // namespace qv::fuzz

// A property of the parser under test: aborts, so that the fuzzer records the input.
#define QV_FUZZ_CHECK(cond) \
    ((cond) ? void(0) : ::qv::fuzz::property_failed(#cond, __FILE__, __LINE__))
