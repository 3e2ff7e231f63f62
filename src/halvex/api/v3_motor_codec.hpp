// Generation-3 value encodings between Python floats and 16-bit registers, the joint-limit
// table, and the argument checks every generation-3 operation shares.
//
// All arithmetic is single precision, in the order written (the build has no fast-math and
// no FP contraction): the hands were tuned against exactly these words. Every float-to-integer
// conversion saturates explicitly; NaN gives 0.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "proto/halvex/enums.hpp"
#include "utils/error.hpp"

namespace qv::halvex::api {

static_assert(std::numeric_limits<float>::is_iec559, "the encodings assume IEEE 754 single precision");

// A linear range mapped onto 2^bits - 1 steps (Legacy map).
struct QuantRange {
    float min;
    float max;
    std::uint32_t bits;
};

inline constexpr QuantRange V3_VELOCITY_RANGE{-32767.0f, 32767.0f, 16};
// The bound is the float nearest to 434.71683 (434.7168273925781).
inline constexpr QuantRange V3_POSITION_RANGE{-434.71683f, 434.71683f, 16};
inline constexpr QuantRange V3_CURRENT_RANGE{-1023.984375f, 1023.984375f, 16};
inline constexpr QuantRange V3_GAIN_RANGE{0.0f, 10.0f, 16};
inline constexpr QuantRange FINGERTIP_POSE_RANGE{-100.0f, 100.0f, 16};

inline constexpr std::size_t kV3LegacyMotors = 23;  // Legacy map: motors 0-22
inline constexpr std::size_t kV3NewJoints = 21;     // New map: joints 0-20

struct JointLimit {
    float min;
    float max;
};

// Position limits in degrees by Legacy motor id; under the New map joint j uses row j.
inline constexpr std::array<JointLimit, kV3LegacyMotors> V3_JOINT_POSITION_LIMITS{{
    {-14.0f, 15.0f}, {-5.0f, 90.0f}, {-12.0f, 90.0f}, {-20.0f, 90.0f},   // 0-3
    {-15.0f, 15.0f}, {-5.0f, 90.0f}, {-12.0f, 90.0f}, {-20.0f, 90.0f},   // 4-7
    {-15.0f, 15.0f}, {-5.0f, 90.0f}, {-12.0f, 90.0f}, {-20.0f, 90.0f},   // 8-11
    {-15.0f, 15.0f}, {-5.0f, 90.0f}, {-12.0f, 90.0f}, {-20.0f, 90.0f},   // 12-15
    {-30.0f, 90.0f}, {-10.0f, 90.0f}, {-10.0f, 103.0f}, {0.0f, 110.0f},  // 16-19
    {0.0f, 75.0f},   {-60.0f, 60.0f}, {-25.0f, 25.0f},                   // 20-22
}};

// ---- Saturating conversions ---------------------------------------------------------------

// Truncation toward zero into 32 bits, saturating; NaN gives 0.
std::int32_t saturating_i32(float v);
std::uint32_t saturating_u32(float v);  // negative values give 0 as well
std::int16_t saturate_i16(std::int32_t v);

// A signed value travels as its two's-complement bit pattern.
constexpr std::uint16_t i16_word(std::int16_t v) { return static_cast<std::uint16_t>(v); }
constexpr std::int16_t word_i16(std::uint16_t w) { return std::bit_cast<std::int16_t>(w); }

// ---- One value ------------------------------------------------------------------------------

// Legacy offset binary: clamp, then ((v - min) * (2^bits - 1)) / (max - min), truncated.
std::uint16_t quantize_f32_value(const QuantRange& range, float value);
// min + ((max - min) * w) / (2^bits - 1).
float dequantize_u16_value(const QuantRange& range, std::uint16_t word);
// New map: hundredths (signed or unsigned) and whole units.
std::int16_t f32_to_centi_i16(float v);
std::uint16_t f32_to_centi_u16(float v);
std::int16_t f32_to_i16(float v);
float centi_i16_to_f32(std::int16_t w);
float i16_to_f32(std::int16_t w);
// Clamped to row `index` (0-22) of V3_JOINT_POSITION_LIMITS; NaN passes unchanged.
float clamp_joint_value(std::size_t index, float v);

// ---- Lists ----------------------------------------------------------------------------------

[[nodiscard]] std::vector<std::uint16_t> quantize_f32_values(std::span<const float> values, const QuantRange& range);
[[nodiscard]] std::vector<float> dequantize_u16_values(std::span<const std::uint16_t> words, const QuantRange& range);
[[nodiscard]] std::vector<std::int16_t> f32_to_centi_i16_values(std::span<const float> values);
[[nodiscard]] std::vector<float> centi_i16_to_f32_values(std::span<const std::int16_t> words);
// Appends the unsigned hundredths of `values` to `out`.
void extend_centi_u16_values(std::vector<std::uint16_t>& out, std::span<const float> values);
[[nodiscard]] std::vector<std::int16_t> f32_to_i16_values(std::span<const float> values);
[[nodiscard]] std::vector<float> i16_to_f32_values(std::span<const std::int16_t> words);
[[nodiscard]] std::vector<float> clamp_joint_values(std::span<const float, kV3LegacyMotors> values);

// ---- Argument checks ------------------------------------------------------------------------

// A motor command never comes from NaN or infinity: "{name} must be a finite number, got {}"
// and, for a list, "{name}[{i}] must be a finite number, got {}".
[[nodiscard]] Status require_finite(const char* name, float value);
[[nodiscard]] Status require_finite(const char* name, std::span<const float> values);
// "{name} must be 0..{last}": keeps an index from writing into the next register block.
[[nodiscard]] Status require_index(const char* name, std::uint16_t value, std::size_t last);
// "{name} must have {n} elements".
[[nodiscard]] Status require_length(const char* name, std::size_t size, std::size_t n);

// Register `index` of the block from `base`, computed in 16 bits; the caller checked the index.
template <typename RegisterMap>
constexpr std::uint16_t block_at(RegisterMap base, std::size_t index) {
    return static_cast<std::uint16_t>(to_value(base) + index);
}

// The last valid motor id of a map (22 Legacy, 20 New).
constexpr std::size_t last_motor_id(V3ProtocolVersion map) {
    return map == V3ProtocolVersion::New ? kV3NewJoints - 1 : kV3LegacyMotors - 1;
}

}  // namespace qv::halvex::api
