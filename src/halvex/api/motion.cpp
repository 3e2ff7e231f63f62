/*
 * Converts finger values between the unified ranges and what each link carries, and exchanges
 * finger status and motor commands over Protobuf. The scaling choice starts at the slave's cached
 * hardware code, is combined with the link type into a tenths flag, and for writes with the unit
 * mode as well. The conversion helpers take the outcome as a plain bool and keep no state, so a
 * caller asks for the flag first and passes it in. Only the two awaitables at the end touch the
 * link, and they need a context that has a Protobuf link.
 */
#include "halvex/api/motion.hpp"

#include <algorithm>

#include "generated/halvex_proto/messages.hpp"
#include "proto/halvex/msg_builder.hpp"

namespace qv::halvex::api::motion {

namespace hp = halvex_proto;

Result<std::uint8_t> hardware_code(const modbus::DeviceContext& ctx, std::uint8_t slave) {
    auto h = ctx.checked_hardware_type(slave);
    if (!h) return std::unexpected(std::move(h.error()));
    return to_value(*h);
}

// Code 2 gives true on Modbus and on classic CAN; code 3 gives true on classic CAN alone. Code 20
// belongs to neither generation and falls through to false.
bool tenths_for_code(const modbus::DeviceContext& ctx, std::uint8_t h) {
    const bool can = ctx.protocol_type() == HalvexProtocolType::Can;
    if (is_generation1(h)) return ctx.is_modbus() || can;
    return is_generation2(h) && can;
}

Result<bool> device_uses_tenths(const modbus::DeviceContext& ctx, std::uint8_t slave) {
    auto h = hardware_code(ctx, slave);
    if (!h) return std::unexpected(std::move(h.error()));
    return tenths_for_code(ctx, *h);
}

Result<bool> writes_divide(const modbus::DeviceContext& ctx, std::uint8_t slave) {
    auto tenths = device_uses_tenths(ctx, slave);
    // Both functions return the same type, so the failed result passes on with its error
    // unchanged.
    if (!tenths) return tenths;
    return *tenths && ctx.slave_unit_mode(slave) != FingerUnitMode::Physical;
}

FingerBytes device_range_bytes(std::span<const std::int16_t, kFingers> values, bool divide) {
    FingerBytes out{};
    // The order matters: clamp and divide first, then fit the byte. With `divide`, -1000 becomes
    // -100 and travels as 0x9C; without it, 1000 saturates at 127.
    for (std::size_t i = 0; i < kFingers; ++i) out[i] = can_signed_byte(write_signed(values[i], divide));
    return out;
}

std::array<std::uint16_t, 2 * kFingers> interleave_pairs(std::span<const std::uint16_t, kFingers> a,
                                                         std::span<const std::uint16_t, kFingers> b) {
    std::array<std::uint16_t, 2 * kFingers> out{};
    // Finger i fills slots 2i and 2i+1, so finger 5 ends the block at slots 10 and 11.
    for (std::size_t i = 0; i < kFingers; ++i) {
        out[2 * i] = a[i];
        out[2 * i + 1] = b[i];
    }
    return out;
}

// Works on a copy, so the caller's registers stay as read. A register of 7000 would wrap to 4464
// when multiplied.
std::vector<std::uint16_t> unify_read_values(std::span<const std::uint16_t> regs, bool multiply) {
    std::vector<std::uint16_t> out(regs.begin(), regs.end());
    scale_u16_x10_if(out, multiply);
    return out;
}

std::vector<std::int16_t> unify_read_signed(std::span<const std::uint16_t> regs, bool multiply) {
    std::vector<std::int16_t> out;
    out.reserve(regs.size());
    for (std::uint16_t r : regs) {
        // The sign must be restored before scaling: 0xFFCE is -50 and becomes -500.
        const auto v = static_cast<std::int16_t>(r);
        out.push_back(multiply ? x10_i16(v) : v);
    }
    return out;
}

std::vector<std::int16_t> unify_read_bytes(std::span<const std::uint8_t> bytes, bool multiply) {
    return scale_i8_x10_if(bytes, multiply);
}

std::vector<std::uint16_t> scale_u8_x10(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint16_t> out = widen_u8_values(bytes);
    scale_u16_x10_if(out, true);
    return out;
}

std::vector<std::int16_t> scale_i8_x10(std::span<const std::uint8_t> bytes) { return scale_i8_x10_if(bytes, true); }

std::vector<std::int16_t> scale_i8_x10_if(std::span<const std::uint8_t> bytes, bool multiply) {
    std::vector<std::int16_t> out;
    out.reserve(bytes.size());
    for (std::uint8_t b : bytes) {
        // The cast to a signed byte does the sign extension: 0x9C reads as -100 and scales to
        // -1000, where a plain widening would give 156.
        const std::int16_t v = static_cast<std::int8_t>(b);
        out.push_back(multiply ? x10_i16(v) : v);
    }
    return out;
}

void scale_u16_x10_if(std::span<std::uint16_t> values, bool multiply) {
    if (!multiply) return;
    for (auto& v : values) v = x10_u16(v);
}

std::vector<std::uint16_t> widen_u8_values(std::span<const std::uint8_t> bytes) {
    return std::vector<std::uint16_t>(bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> low_bytes(std::span<const std::uint16_t> words) {
    std::vector<std::uint8_t> out;
    out.reserve(words.size());
    for (std::uint16_t w : words) out.push_back(static_cast<std::uint8_t>(w & 0xFF));
    return out;
}

std::span<const std::uint8_t> skip_bytes(std::span<const std::uint8_t> bytes, std::size_t n) {
    // The test comes first because `subspan` with an offset beyond the size is undefined. Skipping
    // exactly the whole length also gives an empty span.
    return n >= bytes.size() ? std::span<const std::uint8_t>{} : bytes.subspan(n);
}

Status require_six(std::size_t size, const char* what) {
    if (size != kFingers) return fail("invalid {} length", what);
    return {};
}

Result<CanData> every_finger_frame(std::span<const std::uint8_t> values) {
    if (values.size() > kCanFrameLength)
        return fail("Too many values for one CAN frame: {}, at most {}", values.size(), kCanFrameLength);
    CanData frame{};
    // The length check above keeps this start inside the frame. Six values land in bytes 2 to 7
    // and leave bytes 0 and 1 zero; an empty list gives an all-zero frame.
    std::copy(values.begin(), values.end(), frame.end() - static_cast<std::ptrdiff_t>(values.size()));
    return frame;
}

asio::awaitable<Result<hp::FingerStatus>> protobuf_finger_status(const modbus::DeviceContext& ctx,
                                                                 std::uint8_t slave, const char* what) {
    // Pairs each array's name with its member pointer, so one loop checks all four and the error
    // can name the array that failed.
    static constexpr std::pair<const char*, hp::Bytes hp::FingerStatus::*> kArrays[] = {
        {"positions", &hp::FingerStatus::positions},
        {"speeds", &hp::FingerStatus::speeds},
        {"currents", &hp::FingerStatus::currents},
        {"pwms", &hp::FingerStatus::pwms},
    };
    auto status = co_await ctx.protobuf_link()->get_finger_status(slave);
    if (!status) co_return std::unexpected(std::move(status.error()));
    for (const auto& [name, field] : kArrays) {
        const std::size_t n = ((*status).*field).size();
        if (n != kFingers)
            co_return fail("{}: invalid {} length, expected {} values, received {}", what, name, kFingers, n);
    }
    co_return std::move(*status);
}

// `values` is taken by value, so the coroutine keeps its own copy while it is suspended.
asio::awaitable<Status> send_protobuf_motion(const modbus::DeviceContext& ctx, std::uint8_t slave, PbDrive mode,
                                             FingerBytes values) {
    std::vector<std::uint8_t> frame;
    if (mode == PbDrive::Position) {
        frame = proto::halvex::encode_finger_positions(slave, values);
    } else {
        hp::UMainToMtr msg;
        auto& cmd = msg.mtr_cmd.emplace();
        cmd.ctrl_mode = static_cast<std::int32_t>(mode);
        // Only the array matching the mode is filled. Position was handled above, so whatever is
        // not Speed here is Current.
        auto& status = cmd.expect_status.emplace();
        (mode == PbDrive::Speed ? status.speeds : status.currents).assign(values.begin(), values.end());
        frame = proto::halvex::encode_mcu_to_mtr(std::move(msg), slave);
    }
    co_return co_await ctx.protobuf_link()->send_command(frame);
}

}  // namespace qv::halvex::api::motion
