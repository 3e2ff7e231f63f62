// Sensor kinds, the checks of the touch operations, and the touch switches.
#include "halvex/api/touch_sensor.hpp"

#include <fmt/format.h>

#include "halvex/api/can_comm.hpp"
#include "halvex/api/device_info.hpp"
#include "halvex/api/road.hpp"
#include "halvex/config.hpp"
#include "modbus/registers.hpp"
#include "proto/halvex/register_maps.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"

namespace qv::halvex::api {

namespace {

using modbus::DeviceContext;
using R1 = RegisterAddressV1;
using R2 = RegisterAddressV2;
using RF = RegisterAddressForce3D;
using RA = RegisterAddressArrayPressure;

// The kind table and the capability rules of config.hpp name the same touch set.
constexpr bool kinds_agree_with_the_touch_set() {
    // Compile-time cross-check over codes 0 to 31, one for each bit of the 32-bit mask, so the
    // shift stays in range. Code 12, for example, is Pressure in touch_kind, so bit 12 of the mask
    // must be set and is_touch must agree.
    for (std::uint8_t code = 0; code < 32; ++code) {
        const auto h = static_cast<HalvexHardwareType>(code);
        if (in_touch_set(h) != (((TOUCH_SET_MASK >> code) & 1) != 0)) return false;
        if (in_touch_set(h) != is_touch(h)) return false;
    }
    return true;
}
// A new touch hardware code has to be entered in touch_kind, TOUCH_SET_MASK and is_touch together;
// if one of them is missed, the build stops here.
static_assert(kinds_agree_with_the_touch_set());

// Bits 0 to 4, thumb to pinky. The palm's bit 5 lies outside, so masking with this drops it.
constexpr std::uint8_t kAllFingers = 0x1F;

// The wording and the parameter address that tell the three commands apart, which lets them share
// one code path. The pointers refer to string literals, so copies of the struct stay valid.
struct CommandTexts {
    const char* method;    // log line of the command
    const char* word;      // write_touch_sensor_bits
    const char* can_name;  // no-response errors
    const char* can_log;   // Debug lines of the classic-CAN road
    CanParamAddress param;
};

constexpr CommandTexts texts(TouchCommand command) {
    switch (command) {
        case TouchCommand::Enable:
            return {"touch_sensor_setup", "enable", "can_touch_sensor_switch", "CAN touch sensor switch",
                    CanParamAddress::TouchSwitch};
        case TouchCommand::Reset:
            return {"touch_sensor_reset", "reset", "can_touch_sensor_reset", "CAN touch sensor reset",
                    CanParamAddress::TouchReset};
        // Calibration leaves the switch and takes the return below, which gives the function a
        // value on every path.
        case TouchCommand::Calibrate: break;
    }
    return {"touch_sensor_calibrate", "calibrate", "can_touch_sensor_calibrate", "CAN touch sensor calibrate",
            CanParamAddress::TouchCalibration};
}

// Takes the first register as an enumerator of whichever map applies, since the maps are separate
// enum types. first_part stays 0 for blocks that begin at the thumb.
constexpr TouchBlock block_of(auto first, std::uint16_t count, std::uint8_t first_part = 0) {
    return {to_value(first), count, first_part};
}

// One parameter frame and its acknowledgement.
Status can_touch_frame(std::uint8_t slave, const CommandTexts& t, CanChannel channel, std::uint8_t value) {
    const std::uint32_t can_id = can_identifier(slave, CanCmd::ParamConfig, channel);
    // Only the parameter address and the value are set; the remaining six bytes of the eight are
    // zero.
    const std::uint8_t frame[8] = {static_cast<std::uint8_t>(to_value(t.param)), value};
    auto reply = can_request(slave, can_id, frame, 1);
    // There are two ways to fail: the request itself returns an error, or it succeeds with an
    // empty reply, which counts as a missing acknowledgement.
    if (!reply) return std::unexpected(std::move(reply.error()));
    // Named by the request's identifier: when nothing came back the reply carries none.
    if (reply->data.empty())
        return fail(callback::no_reply_error(
            fmt::format("{}: no response for {}, can_id: {:X}", t.can_name, channel, can_id), *reply));
    return {};
}

// Setup sends a frame for every finger (its bit as the value) unless all or none are chosen;
// reset and calibration send frames only for the chosen fingers.
Status can_touch_command(std::uint8_t slave, TouchCommand command, std::uint8_t bits) {
    const CommandTexts t = texts(command);
    // The classic-CAN road addresses five fingers only, so a palm bit in the mask is ignored here.
    const std::uint8_t mask = bits & kAllFingers;
    const bool setup = command == TouchCommand::Enable;
    // One frame on the All channel replaces five single ones. Setup with 0x1F sends value 1 and
    // setup with 0 sends value 0. An empty mask for reset or calibration does not come in here,
    // because it selects no finger.
    if (mask == kAllFingers || (setup && mask == 0)) {
        const std::uint8_t value = mask == kAllFingers ? 1 : 0;
        if (auto ok = can_touch_frame(slave, t, CanChannel::All, value); !ok) return ok;
        if (setup) QV_DEBUG(kTouchTarget, "{}: All fingers {}", t.can_log, value ? "enabled" : "disabled");
        else QV_DEBUG(kTouchTarget, "{}: All fingers", t.can_log);
        return {};
    }
    // Setup with 0b00101 sends five frames with the values 1, 0, 1, 0, 0, while reset with the
    // same mask sends two, for thumb and middle. With an empty mask, reset and calibration send
    // nothing and succeed.
    for (std::size_t i = 0; i < std::size(TOUCH_FINGER_CHANNELS); ++i) {
        const std::uint8_t value = (mask >> i) & 1;
        if (!setup && value == 0) continue;
        const CanChannel finger = TOUCH_FINGER_CHANNELS[i];
        // The first failure ends the loop, so fingers already acknowledged keep the new state and
        // the later ones are not addressed.
        if (auto ok = can_touch_frame(slave, t, finger, value); !ok) return ok;
        if (setup) QV_DEBUG(kTouchTarget, "{}: {} {}", t.can_log, finger, value ? "enabled" : "disabled");
        else QV_DEBUG(kTouchTarget, "{}: {}", t.can_log, finger);
    }
    return {};
}

asio::awaitable<Status> register_touch_command(DeviceContext& ctx, std::uint8_t slave, HalvexHardwareType h,
                                               TouchCommand command, std::uint8_t bits) {
    // Only reset is checked for a register link at this point; setup and calibration go straight
    // on to the write.
    if (command == TouchCommand::Reset) {
        if (auto ok = require_register_road(ctx); !ok) co_return ok;
    }
    if (command == TouchCommand::Enable && touch_kind(h) == TouchKind::ArrayPressure) {
        // One switch for the whole hand.
        const std::uint16_t value = (bits & kAllFingers) != 0 ? 1 : 0;
        const std::uint16_t address = to_value(RA::TouchSwitchAll);
        QV_INFO(kTouchTarget, "touch_sensor_setup: ArrayPressure global={} (address=0x{:04X})", value, address);
        // The span points at the local value, which lives in this coroutine's frame. Awaiting the
        // write here keeps it alive until the write has finished.
        co_return co_await modbus::write_multiple_registers_with_retry(ctx, slave, address,
                                                                       std::span<const std::uint16_t>(&value, 1));
    }
    co_return co_await write_touch_sensor_bits(ctx, texts(command).word, slave, touch_switch_block(h, command), bits);
}

asio::awaitable<Status> touch_command(DeviceContext& ctx, std::uint8_t slave, std::uint8_t bits,
                                      TouchCommand command) {
    // The check comes before the log line and any traffic, so a slave without touch sensors causes
    // neither. The type it returns also picks the register block further down.
    auto h = touch_check(ctx, slave);
    if (!h) co_return fail(std::move(h.error()));
    QV_INFO(kTouchTarget, "{}: slave_id={}, bits=0b{:05b}", texts(command).method, slave, bits);
    if (on_classic_can(ctx)) co_return can_touch_command(slave, command, bits);
    co_return co_await register_touch_command(ctx, slave, *h, command, bits);
}

// The TouchSwitch parameter: 1 means every finger on, anything else none.
asio::awaitable<Result<std::uint8_t>> can_touch_enabled(std::uint8_t slave) {
    auto reply = co_await get_can_params(slave, CanParamAddress::TouchSwitch);
    if (!reply) co_return fail(std::move(reply.error()));
    // Guards front(), which must not be called on an empty reply.
    if (reply->empty()) co_return fail("get_touch_sensor_enabled: TouchSwitch reply holds no switch state");
    co_return reply->front() == 1 ? kAllFingers : std::uint8_t{0};
}

}  // namespace

// ---- Checks ------------------------------------------------------------------------------------

Result<HalvexHardwareType> cached_hardware_type(const DeviceContext& ctx, std::uint8_t slave) {
    return ctx.checked_hardware_type(slave);
}

// A failed lookup is returned with its own error; the message about the missing sensor is used
// only when the type is known and outside the touch set.
Result<HalvexHardwareType> touch_check(const DeviceContext& ctx, std::uint8_t slave) {
    auto h = cached_hardware_type(ctx, slave);
    if (h && !in_touch_set(*h)) return fail(kNeedsTouchDevice);
    return h;
}

// Narrower than touch_check: other touch hands are refused too, since only the Pressure kind
// passes.
Result<HalvexHardwareType> pressure_check(const DeviceContext& ctx, std::uint8_t slave) {
    auto h = cached_hardware_type(ctx, slave);
    if (h && touch_kind(*h) != TouchKind::Pressure) return fail(kNeedsPressureDevice);
    return h;
}

// ---- Switches ----------------------------------------------------------------------------------

TouchBlock touch_switch_block(HalvexHardwareType h, TouchCommand command) {
    switch (touch_kind(h)) {
        case TouchKind::CapacitiveGen1:
            if (command == TouchCommand::Enable) return block_of(R1::TouchEnabledThumb, 5);
            if (command == TouchCommand::Reset) return block_of(R1::SetThumbReset, 5);
            return block_of(R1::SetThumbCalibration, 5);
        // Enable and calibration cover six parts, so bit 5 reaches the palm. The reset block has
        // five registers, so the palm bit has no effect there.
        case TouchKind::Pressure:
            if (command == TouchCommand::Enable) return block_of(R2::ModulusSwitchThumb, 6);
            // The pressure map has no reset registers of its own: the five capacitive ones,
            // never the thumb's calibration register that follows them.
            if (command == TouchCommand::Reset) return block_of(R2::SetThumbReset, 5);
            return block_of(R2::SetModulusCalibrationThumb, 6);
        case TouchKind::Force3D:
            // Index to pinky: parts 1-4.
            if (command == TouchCommand::Enable) return block_of(RF::TouchSwitchIndex, 4, 1);
            // Reset and calibration both resolve to this block.
            return block_of(RF::CalibrationIndex, 4, 1);
        case TouchKind::ArrayPressure:
            // This one register stands for the whole hand, so its value must not be spread over a
            // finger mask. Setup and get_touch_sensor_enabled therefore treat this kind
            // separately.
            if (command == TouchCommand::Enable) return block_of(RA::TouchSwitchAll, 1);
            return block_of(RA::ZeroThumb, 5);
        // These kinds take the generation-2 capacitive blocks after the switch. None is listed so
        // that the switch names each kind.
        case TouchKind::CapacitiveGen2:
        case TouchKind::Gen3:
        case TouchKind::None: break;
    }
    if (command == TouchCommand::Enable) return block_of(R2::TouchEnabledThumb, 5);
    if (command == TouchCommand::Reset) return block_of(R2::SetThumbReset, 5);
    return block_of(R2::SetThumbCalibration, 5);
}

TouchBlockValues touch_block_values(const TouchBlock& block, std::uint8_t bits) {
    TouchBlockValues out;
    // The count is capped at the size of the array, so a larger block cannot write past its end.
    out.count = std::min<std::size_t>(block.count, MAX_TOUCH_BLOCK);
    // For a block of four starting at part 1, the mask 0b00110 gives 1, 1, 0, 0. Bits outside the
    // block, such as the thumb's here, are dropped without an error.
    for (std::size_t i = 0; i < out.count; ++i) out.data[i] = (bits >> (block.first_part + i)) & 1;
    return out;
}

std::uint8_t touch_block_mask(const TouchBlock& block, std::span<const std::uint16_t> values) {
    std::uint8_t mask = 0;
    // The inverse of touch_block_values: 1, 1, 0, 0 read from a block starting at part 1 gives
    // 0b00110. The shorter of the two lengths ends the loop, and parts without a value stay 0.
    for (std::size_t i = 0; i < values.size() && i < block.count; ++i)
        mask |= static_cast<std::uint8_t>((values[i] & 1) << (block.first_part + i));
    return mask;
}

asio::awaitable<Status> write_touch_sensor_bits(DeviceContext& ctx, std::string_view word, std::uint8_t slave,
                                                const TouchBlock& block, std::uint8_t bits) {
    // Checked again because this function can also be called directly, without touch_command. The
    // block is taken as given and is not compared with the hardware type.
    if (auto h = touch_check(ctx, slave); !h) co_return fail(std::move(h.error()));
    const TouchBlockValues values = touch_block_values(block, bits);
    QV_INFO(kTouchTarget, "touch_sensor_{}: slave_id={}, address=0x{:04X}, bits=0b{:05b}, values={}", word, slave,
            block.address, bits, bracketed_list(values.values()));
    co_return co_await modbus::write_multiple_registers_with_retry(ctx, slave, block.address, values.values());
}

asio::awaitable<Status> touch_sensor_setup(DeviceContext& ctx, std::uint8_t slave, std::uint8_t bits) {
    co_return co_await touch_command(ctx, slave, bits, TouchCommand::Enable);
}

asio::awaitable<Status> touch_sensor_reset(DeviceContext& ctx, std::uint8_t slave, std::uint8_t bits) {
    co_return co_await touch_command(ctx, slave, bits, TouchCommand::Reset);
}

asio::awaitable<Status> touch_sensor_calibrate(DeviceContext& ctx, std::uint8_t slave, std::uint8_t bits) {
    co_return co_await touch_command(ctx, slave, bits, TouchCommand::Calibrate);
}

asio::awaitable<Result<std::uint8_t>> get_touch_sensor_enabled(DeviceContext& ctx, std::uint8_t slave) {
    auto h = touch_check(ctx, slave);
    if (!h) co_return fail(std::move(h.error()));
    // The classic-CAN road returns before the vendor query and the register read, neither of which
    // it needs.
    if (on_classic_can(ctx)) co_return co_await can_touch_enabled(slave);
    if (!uses_gen1_capacitive_layout(*h)) {
        // Cached for later; the block still follows the hardware type.
        auto vendor = co_await get_touch_vendor(ctx, slave);
        if (!vendor) co_return fail(std::move(vendor.error()));
        // The type is fetched from the cache again after the await, so the block is chosen from
        // what the cache holds now.
        h = cached_hardware_type(ctx, slave);
        if (!h) co_return fail(std::move(h.error()));
    }
    const TouchBlock block = touch_switch_block(*h, TouchCommand::Enable);
    auto r = co_await modbus::read_holding_registers(ctx, slave, block.address, block.count);
    if (!r) co_return fail(std::move(r.error()));
    const auto& regs = *r;
    // Has to come before regs[0] is used below, since the reply's length is not known until this
    // check.
    if (auto ok = modbus::require_values(regs, block.count); !ok) co_return fail(std::move(ok.error()));
    if (touch_kind(*h) == TouchKind::ArrayPressure) {
        QV_INFO(kTouchTarget, "get_touch_sensor_enabled: ArrayPressure global={}", regs[0]);
        // Any nonzero value counts as on here and reports all five fingers, whereas
        // touch_block_mask looks at bit 0 alone. Passing this single register through the mask
        // would report the thumb at most.
        co_return regs[0] != 0 ? kAllFingers : std::uint8_t{0};
    }
    QV_INFO(kTouchTarget, "get_touch_sensor_enabled: raw values={}", bracketed_list(regs));
    co_return touch_block_mask(block, regs);
}

}  // namespace qv::halvex::api
