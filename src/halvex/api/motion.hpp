// What every finger command and finger status read shares: the choice of road, the slave's
// cached hardware type and unit mode, and the conversions between the unified ranges Python
// sees (positions 0~1000, speeds, currents and PWM -1000~+1000) and what each hand and link
// carries (tenths, single bytes, register words).
//
// Callers hold the context exclusively. Spans passed to the awaitables must outlive the call.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "generated/halvex_proto/messages.hpp"
#include "halvex/api/road.hpp"
#include "modbus/device_ctx.hpp"
#include "proto/halvex/enums.hpp"
#include "utils/error.hpp"

namespace qv::halvex::api::motion {

inline constexpr std::uint16_t kMaxPosition = 1000;
inline constexpr std::int16_t kMaxSigned = 1000;
inline constexpr std::size_t kFingers = 6;
inline constexpr std::size_t kCanFrameLength = 8;

using CanData = std::array<std::uint8_t, kCanFrameLength>;
// Six per-finger bytes, thumb first (the Protobuf finger status and motor command).
using FingerBytes = std::array<std::uint8_t, kFingers>;

// ---- Road (pick_road in road.hpp takes these) ------------------------------------------

inline constexpr RoadForms kAllForms{};
inline constexpr RoadForms kNoProtobuf{false, true, true};
inline constexpr RoadForms kRegistersOnly{false, false, true};

// ---- The slave's cached entry --------------------------------------------------------------

// The cached hardware type code of a slave; an id outside the per-slave table is an error.
[[nodiscard]] Result<std::uint8_t> hardware_code(const modbus::DeviceContext& ctx, std::uint8_t slave);

constexpr bool is_generation1(std::uint8_t h) { return h < 3; }
constexpr bool is_generation2(std::uint8_t h) { return h >= 3 && h <= 19; }

// Whether motion values travel in tenths of the unified range for a hand of code `h` on this
// context: a generation-1 hand on Modbus RTU or classic CAN, a generation-2 hand on classic
// CAN. The CAN FD flag takes no part, and codes 20 and above never do.
[[nodiscard]] bool tenths_for_code(const modbus::DeviceContext& ctx, std::uint8_t h);
// The same for the slave's cached hardware type.
[[nodiscard]] Result<bool> device_uses_tenths(const modbus::DeviceContext& ctx, std::uint8_t slave);

// Whether writes divide by 10: tenths, and the slave's unit mode is not Physical. (Reads
// multiply whenever device_uses_tenths holds, whatever the unit mode.)
[[nodiscard]] Result<bool> writes_divide(const modbus::DeviceContext& ctx, std::uint8_t slave);

// ---- Write conversions (unified -> device) -------------------------------------------------

constexpr std::uint16_t clamp_position(std::uint16_t v) { return v > kMaxPosition ? kMaxPosition : v; }
constexpr std::int16_t clamp_signed(std::int16_t v) {
    return v > kMaxSigned ? kMaxSigned : v < -kMaxSigned ? static_cast<std::int16_t>(-kMaxSigned) : v;
}
// Clamp, then divide rounding down when `divide`.
constexpr std::uint16_t write_position(std::uint16_t v, bool divide) {
    const std::uint16_t c = clamp_position(v);
    return divide ? static_cast<std::uint16_t>(c / 10) : c;
}
// Clamp, then divide rounding toward zero when `divide`.
constexpr std::int16_t write_signed(std::int16_t v, bool divide) {
    const std::int16_t c = clamp_signed(v);
    return divide ? static_cast<std::int16_t>(c / 10) : c;
}
// Tenths whatever the hand: the Protobuf command, the percent block, the every-finger
// duration frames.
constexpr std::uint8_t tenths_position(std::uint16_t v) { return static_cast<std::uint8_t>(clamp_position(v) / 10); }
constexpr std::uint8_t tenths_signed(std::int16_t v) {
    return static_cast<std::uint8_t>(static_cast<std::int8_t>(clamp_signed(v) / 10));
}
// One classic-CAN value byte. A device value that does not fit saturates: wrapping would turn
// a full close (1000) into 232 and a full open (-1000) into a slow close (+24).
constexpr std::uint8_t can_position_byte(std::uint16_t device_value) {
    return device_value > 0xFF ? std::uint8_t{0xFF} : static_cast<std::uint8_t>(device_value);
}
constexpr std::uint8_t can_signed_byte(std::int16_t device_value) {
    const std::int16_t s = device_value > 127 ? std::int16_t{127} : device_value < -128 ? std::int16_t{-128}
                                                                                          : device_value;
    return static_cast<std::uint8_t>(static_cast<std::int8_t>(s));
}

// Per value the write conversion of a speed-like value, then its classic-CAN byte.
[[nodiscard]] FingerBytes device_range_bytes(std::span<const std::int16_t, kFingers> values, bool divide);
// a0, b0, a1, b1, ...: the twelve-register blocks of position and duration or speed.
[[nodiscard]] std::array<std::uint16_t, 2 * kFingers> interleave_pairs(std::span<const std::uint16_t, kFingers> a,
                                                                       std::span<const std::uint16_t, kFingers> b);

// ---- Read conversions (device -> unified); every x10 wraps in 16 bits ---------------------

constexpr std::uint16_t x10_u16(std::uint16_t v) { return static_cast<std::uint16_t>(v * 10u); }
constexpr std::int16_t x10_i16(std::int16_t v) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint16_t>(v) * 10u));
}

// Register values, x10 when `multiply` (positions).
[[nodiscard]] std::vector<std::uint16_t> unify_read_values(std::span<const std::uint16_t> regs, bool multiply);
// Register values read as signed 16-bit, x10 when `multiply` (speeds, currents).
[[nodiscard]] std::vector<std::int16_t> unify_read_signed(std::span<const std::uint16_t> regs, bool multiply);
// Signed bytes, sign-extended, x10 when `multiply`.
[[nodiscard]] std::vector<std::int16_t> unify_read_bytes(std::span<const std::uint8_t> bytes, bool multiply);
[[nodiscard]] std::vector<std::uint16_t> scale_u8_x10(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::vector<std::int16_t> scale_i8_x10(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::vector<std::int16_t> scale_i8_x10_if(std::span<const std::uint8_t> bytes, bool multiply);
void scale_u16_x10_if(std::span<std::uint16_t> values, bool multiply);
[[nodiscard]] std::vector<std::uint16_t> widen_u8_values(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::vector<std::uint8_t> low_bytes(std::span<const std::uint16_t> words);
[[nodiscard]] std::span<const std::uint8_t> skip_bytes(std::span<const std::uint8_t> bytes, std::size_t n);

// ---- List lengths --------------------------------------------------------------------------

// Every-finger lists hold one value per finger: anything else fails with "invalid {what}
// length" before anything is sent, so that no value lands on the wrong finger or spills
// into the next register block.
[[nodiscard]] Status require_six(std::size_t size, const char* what);

// ---- Classic-CAN finger frames ------------------------------------------------------------

// [0, 0, value, 0, 0, 0, 0, 0]
constexpr CanData one_finger_frame(std::uint8_t value) { return CanData{0, 0, value, 0, 0, 0, 0, 0}; }
// At most 8 values, right-aligned behind zeros; more fail.
[[nodiscard]] Result<CanData> every_finger_frame(std::span<const std::uint8_t> values);
// [0x11, position, duration in tens of milliseconds, 0...]
constexpr CanData position_with_duration_frame(std::uint8_t position, std::uint8_t duration) {
    return CanData{0x11, position, duration, 0, 0, 0, 0, 0};
}
// [tag, 0, six values]: the every-finger PositionWithDuration frames (0x12, 0x22).
constexpr CanData tagged_six_frame(std::uint8_t tag, const FingerBytes& v) {
    return CanData{tag, 0, v[0], v[1], v[2], v[3], v[4], v[5]};
}
// Frames go out with send_can_frame (can_comm.hpp): no reply is awaited.

// ---- Protobuf finger status ----------------------------------------------------------------

// The hand's finger status (the first entry of its motor feedback). Each of its arrays
// (positions, speeds, currents, PWMs) must hold one byte per finger: a reply with any other
// count is not a six-finger hand's answer, so none of it is used and the call fails with
// "{what}: invalid {array} length, expected 6 values, received {n}".
[[nodiscard]] asio::awaitable<Result<halvex_proto::FingerStatus>> protobuf_finger_status(
    const modbus::DeviceContext& ctx, std::uint8_t slave, const char* what);

// ---- Protobuf motor command ---------------------------------------------------------------

// The motor command of `ctrl_mode` (Position 1, Speed 2, Current 3) carrying six tenths bytes
// in the field of that mode; sent without awaiting a reply.
enum class PbDrive : std::uint8_t { Position = 1, Speed = 2, Current = 3 };
[[nodiscard]] asio::awaitable<Status> send_protobuf_motion(const modbus::DeviceContext& ctx, std::uint8_t slave,
                                                           PbDrive mode, FingerBytes values);

}  // namespace qv::halvex::api::motion
