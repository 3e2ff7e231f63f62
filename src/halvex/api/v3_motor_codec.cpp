/*
 * Converts between floats and 16-bit register words, and checks arguments before they reach those
 * conversions. Encoding runs in stages: a value is scaled, truncated into 32 bits with saturation,
 * then narrowed to 16 bits with a second saturation, so that no cast meets a value it cannot hold.
 * Decoding applies the inverse formula, but the fraction lost to truncation does not come back.
 * The list functions apply the one-value functions to each element in order. Encoders accept NaN
 * and infinity without an error, so callers that must reject them run require_finite first.
 */
#include "halvex/api/v3_motor_codec.hpp"

#include <cmath>

namespace qv::halvex::api {

namespace {

// Both bounds are powers of two and so exact as floats. The integer maxima are not: 2147483647
// would round up to 2147483648.
constexpr float kTwoPow31 = 2147483648.0f;
constexpr float kTwoPow32 = 4294967296.0f;

// The rule every clamp of these encodings uses: NaN fails both tests and passes unchanged.
float clamp_to(float v, float lo, float hi) {
    if (v < lo) v = lo;
    if (v > hi) v = hi;
    return v;
}

template <typename Out, typename In, typename F>
std::vector<Out> map_values(std::span<const In> in, F f) {
    std::vector<Out> out;
    out.reserve(in.size());
    for (In v : in) out.push_back(f(v));
    return out;
}

}  // namespace

std::int32_t saturating_i32(float v) {
    if (std::isnan(v)) return 0;
    // The test is >= because 2^31 itself no longer fits, while -2^31 does and goes on to the cast.
    if (v >= kTwoPow31) return std::numeric_limits<std::int32_t>::max();
    if (v < -kTwoPow31) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);  // in range: truncates toward zero
}

std::uint32_t saturating_u32(float v) {
    if (std::isnan(v) || v <= 0.0f) return 0;
    if (v >= kTwoPow32) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

std::int16_t saturate_i16(std::int32_t v) {
    if (v > std::numeric_limits<std::int16_t>::max()) return std::numeric_limits<std::int16_t>::max();
    if (v < std::numeric_limits<std::int16_t>::min()) return std::numeric_limits<std::int16_t>::min();
    return static_cast<std::int16_t>(v);
}

// Example with V3_GAIN_RANGE: 5.0 gives 5 * 65535 / 10 = 32767.5, stored as 32767. NaN ends as
// word 0, the same word as range.min.
std::uint16_t quantize_f32_value(const QuantRange& range, float value) {
    const float v = clamp_to(value, range.min, range.max);
    const float scale = static_cast<float>((std::uint64_t{1} << range.bits) - 1);
    const float offset = v - range.min;
    const float scaled = offset * scale;
    const float span = range.max - range.min;
    const float q = scaled / span;
    const std::uint32_t n = saturating_u32(q);
    // Matters for ranges of more than 16 bits, where the cast alone would wrap.
    return static_cast<std::uint16_t>(n > 0xFFFFu ? 0xFFFFu : n);
}

// Word 32767 in V3_GAIN_RANGE gives about 4.99992, so a 5.0 that was encoded comes back slightly
// low.
float dequantize_u16_value(const QuantRange& range, std::uint16_t word) {
    const float scale = static_cast<float>((std::uint64_t{1} << range.bits) - 1);
    const float span = range.max - range.min;
    const float scaled = span * static_cast<float>(word);
    const float fraction = scaled / scale;
    return range.min + fraction;
}

// 1.239 becomes 123, and anything from 327.67 up becomes 32767.
std::int16_t f32_to_centi_i16(float v) {
    const float t = v * 100.0f;
    return saturate_i16(saturating_i32(t));
}

// Negative input gives 0; 700.0 scales to 70000 and is capped at 65535.
std::uint16_t f32_to_centi_u16(float v) {
    const float t = v * 100.0f;
    const std::uint32_t n = saturating_u32(t);
    return static_cast<std::uint16_t>(n > 0xFFFFu ? 0xFFFFu : n);
}

std::int16_t f32_to_i16(float v) { return saturate_i16(saturating_i32(v)); }

float centi_i16_to_f32(std::int16_t w) { return static_cast<float>(w) / 100.0f; }

float i16_to_f32(std::int16_t w) { return static_cast<float>(w); }

float clamp_joint_value(std::size_t index, float v) {
    // at() throws std::out_of_range for an index past the table.
    const auto& row = V3_JOINT_POSITION_LIMITS.at(index);
    return clamp_to(v, row.min, row.max);
}

std::vector<std::uint16_t> quantize_f32_values(std::span<const float> values, const QuantRange& range) {
    return map_values<std::uint16_t>(values, [&](float v) { return quantize_f32_value(range, v); });
}

std::vector<float> dequantize_u16_values(std::span<const std::uint16_t> words, const QuantRange& range) {
    return map_values<float>(words, [&](std::uint16_t w) { return dequantize_u16_value(range, w); });
}

std::vector<std::int16_t> f32_to_centi_i16_values(std::span<const float> values) {
    return map_values<std::int16_t>(values, f32_to_centi_i16);
}

std::vector<float> centi_i16_to_f32_values(std::span<const std::int16_t> words) {
    return map_values<float>(words, centi_i16_to_f32);
}

void extend_centi_u16_values(std::vector<std::uint16_t>& out, std::span<const float> values) {
    out.reserve(out.size() + values.size());
    for (float v : values) out.push_back(f32_to_centi_u16(v));
}

std::vector<std::int16_t> f32_to_i16_values(std::span<const float> values) {
    return map_values<std::int16_t>(values, f32_to_i16);
}

std::vector<float> i16_to_f32_values(std::span<const std::int16_t> words) {
    return map_values<float>(words, i16_to_f32);
}

// The fixed span extent equals the table's row count, so the lookup cannot run out of rows.
std::vector<float> clamp_joint_values(std::span<const float, kV3LegacyMotors> values) {
    std::vector<float> out(values.begin(), values.end());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = clamp_joint_value(i, out[i]);
    return out;
}

Status require_finite(const char* name, float value) {
    if (!std::isfinite(value)) return fail("{} must be a finite number, got {}", name, value);
    return {};
}

// Stops at the first bad element and names its index; an empty list passes.
Status require_finite(const char* name, std::span<const float> values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!std::isfinite(values[i])) return fail("{}[{}] must be a finite number, got {}", name, i, values[i]);
    }
    return {};
}

// `last` is itself valid, so callers pass the count minus one.
Status require_index(const char* name, std::uint16_t value, std::size_t last) {
    if (value > last) return fail("{} must be 0..{}", name, last);
    return {};
}

Status require_length(const char* name, std::size_t size, std::size_t n) {
    if (size != n) return fail("{} must have {} elements", name, n);
    return {};
}

}  // namespace qv::halvex::api
