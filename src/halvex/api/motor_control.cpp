/*
 * Turns finger commands in unified values into the form each road carries: Protobuf bytes,
 * classic-CAN frames or holding registers. A command picks its road first or after checking its
 * lists, then converts, and on the register road usually asks the hand's generation to choose
 * between register layouts. Speed, current and PWM share set_drive and set_drives, which differ
 * per quantity only through a DriveKind table. Position commands lean on one another:
 * set_finger_positions also serves the one-finger Protobuf case and the two-list commands on
 * generation-1 hands. Errors from the checks and lookups return before the send they guard.
 */
#include "halvex/api/motor_control.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "halvex/api/can_comm.hpp"
#include "halvex/api/motion.hpp"
#include "modbus/registers.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"

namespace qv::halvex::api {

namespace {

using namespace motion;
using modbus::DeviceContext;
using R1 = RegisterAddressV1;
using R2 = RegisterAddressV2;
using Words = std::array<std::uint16_t, kFingers>;

constexpr const char* kTarget = "qv_halvex_sdk::halvex::api::motor_control";
// Duration set_finger_position supplies on generation-2 hands, where it goes through the
// position-with-duration register and the caller has given no time.
constexpr std::uint16_t kDefaultMillis = 1000;

// Register writes of motion commands make one attempt.
asio::awaitable<Status> write_block(DeviceContext& ctx, std::uint8_t slave, std::uint16_t address,
                                    std::span<const std::uint16_t> words) {
    co_return co_await modbus::write_multiple_registers(ctx, slave, address, words, false);
}

// ---- positions -------------------------------------------------------------------------

Status send_can_positions(std::uint8_t slave, std::span<const std::uint16_t, kFingers> positions, bool divide) {
    FingerBytes bytes{};
    // `divide` comes from writes_divide and tells write_position which scale this hand expects;
    // the result is then narrowed to the byte the frame carries.
    for (std::size_t i = 0; i < kFingers; ++i) bytes[i] = can_position_byte(write_position(positions[i], divide));
    auto frame = every_finger_frame(bytes);
    if (!frame) return std::unexpected(std::move(frame.error()));
    return send_can_frame(slave, CanCmd::Position, CanChannel::All, *frame);
}

// Word k: finger 2k in the low byte, finger 2k + 1 in the high byte, tenths.
std::array<std::uint16_t, 3> percent_words(std::span<const std::uint16_t, kFingers> p) {
    // Six fingers fit in three registers. With tenths 100 for finger 0 and 50 for finger 1, word 0
    // is 100 | 50 << 8 = 12900 (0x3264). Each low value must fit in eight bits, or it would spill
    // into its neighbour's.
    std::array<std::uint16_t, 3> words{};
    for (std::size_t k = 0; k < words.size(); ++k)
        words[k] = static_cast<std::uint16_t>(tenths_position(p[2 * k]) | (tenths_position(p[2 * k + 1]) << 8));
    return words;
}

// Positions, and the unsigned speeds of the position-and-speed commands: at most 1000.
Words clamped_words(std::span<const std::uint16_t, kFingers> p) {
    Words out{};
    for (std::size_t i = 0; i < kFingers; ++i) out[i] = clamp_position(p[i]);
    return out;
}

// The two-list commands: both lists hold six values. True when the hand is of generation 1,
// which takes the positions alone.
Result<bool> takes_positions_alone(const DeviceContext& ctx, std::uint8_t slave, std::size_t positions,
                                   std::size_t second, const char* second_name) {
    // Both lengths are checked before the hardware type, and also for a generation-1 hand that
    // will not use the second list. Callers rely on this when they build six-element spans from
    // the raw pointers without a check of their own.
    if (auto st = require_six(positions, "positions"); !st) return std::unexpected(std::move(st.error()));
    if (auto st = require_six(second, second_name); !st) return std::unexpected(std::move(st.error()));
    auto h = hardware_code(ctx, slave);
    if (!h) return std::unexpected(std::move(h.error()));
    return is_generation1(*h);
}

// ---- speed, current and PWM --------------------------------------------------------------

struct DriveKind {
    const char* what;      // list name in "invalid {} length"
    const char* one_line;  // one-finger Debug line: finger, value
    const char* all_line;  // every-finger Debug line: the list
    bool all_line_first;   // logged first thing on every road
    bool all_line_write;   // logged on the register road before the write
    CanCmd can_cmd;
    std::optional<PbDrive> protobuf;
    std::optional<std::uint16_t> v1_block;  // generation-1 registers (one per finger), if any
    std::uint16_t v2_single;                // [finger index, value]
    std::uint16_t v2_block;                 // six values
};

// The line texts are given to fmt at run time, so the compiler does not match placeholders with
// arguments: `one_line` needs two, finger and value, and `all_line` one, the list. With both log
// flags set, the register road logs the list twice, on entry and again before the write; the other
// roads log it once.
constexpr DriveKind kSpeed{
    .what = "speeds",
    .one_line = "set_finger_speed, finger: {}, speed: {}",
    .all_line = "set_finger_speeds: {}",
    .all_line_first = true,
    .all_line_write = true,
    .can_cmd = CanCmd::Speed,
    .protobuf = PbDrive::Speed,
    .v1_block = to_value(R1::Speed),
    .v2_single = to_value(R2::SpeedSingle),
    .v2_block = to_value(R2::Speed),
};
// With `all_line_first` false, a list of currents is logged on the register road alone, after the
// length check and the choice of road.
constexpr DriveKind kCurrent{
    .what = "currents",
    .one_line = "set_finger_current: {}, current: {}",
    .all_line = "set_finger_currents: {}",
    .all_line_first = false,
    .all_line_write = true,
    .can_cmd = CanCmd::Current,
    .protobuf = PbDrive::Current,
    .v1_block = to_value(R1::Current),
    .v2_single = to_value(R2::CurrentSingle),
    .v2_block = to_value(R2::Current),
};
// PWM uses the generation-2 registers for every hand and has no Protobuf form.
constexpr DriveKind kPwm{
    .what = "pwms",
    .one_line = "set_finger_pwm: {}, pwm: {}",
    .all_line = "set_finger_pwms: {}",
    .all_line_first = true,
    .all_line_write = false,
    .can_cmd = CanCmd::Pwm,
    .protobuf = std::nullopt,
    .v1_block = std::nullopt,
    .v2_single = to_value(R2::PwmSingle),
    .v2_block = to_value(R2::Pwm),
};

// Six-value path for every DriveKind; set_drive also comes here for its Protobuf case. Each road
// has its own scaling, so values stay in unified form until the road is known.
asio::awaitable<Status> set_drives(const DriveKind& k, DeviceContext& ctx, std::uint8_t slave,
                                   std::span<const std::int16_t> values) {
    // Runs ahead of the length check, so a list of the wrong size still shows up in the log.
    if (k.all_line_first) QV_DEBUG(kTarget, fmt::runtime(k.all_line), bracketed_list(values));
    if (auto st = require_six(values.size(), k.what); !st) co_return st;
    // A fixed-size span requires exactly six elements behind the pointer, which the check above
    // has just established.
    const std::span<const std::int16_t, kFingers> six(values.data(), kFingers);
    // The Protobuf flag follows the table entry. The Protobuf case below dereferences
    // `k.protobuf`, so it depends on that road being offered only when a value is there.
    auto road = pick_road(ctx, RoadForms{k.protobuf.has_value(), true, true});
    if (!road) co_return fail(std::move(road.error()));
    switch (*road) {
        case Road::Protobuf: {
            FingerBytes bytes{};
            for (std::size_t i = 0; i < kFingers; ++i) bytes[i] = tenths_signed(six[i]);
            co_return co_await send_protobuf_motion(ctx, slave, *k.protobuf, bytes);
        }
        case Road::ClassicCan: {
            auto divide = writes_divide(ctx, slave);
            if (!divide) co_return fail(std::move(divide.error()));
            // `divide` must be known first, since it sets the scale of the bytes. A frame that
            // cannot be built returns its error and nothing is sent.
            auto frame = every_finger_frame(device_range_bytes(six, *divide));
            if (!frame) co_return fail(std::move(frame.error()));
            co_return send_can_frame(slave, k.can_cmd, CanChannel::All, *frame);
        }
        case Road::Registers: break;
    }
    if (k.all_line_write) QV_DEBUG(kTarget, fmt::runtime(k.all_line), bracketed_list(values));
    // The generation-2 block takes unified values; generation-1 registers may take tenths.
    std::uint16_t address = k.v2_block;
    // Starts as the generation-2 choice, address and scale together. Only the generation-1 branch
    // below changes them, and it must change both: unified values at the generation-1 address
    // would ignore the scale that writes_divide reports.
    bool divide = false;
    // Without a generation-1 block, as for PWM, the hardware type is not looked up at all, so a
    // failure of that lookup cannot stop the command.
    if (k.v1_block) {
        auto h = hardware_code(ctx, slave);
        if (!h) co_return fail(std::move(h.error()));
        if (is_generation1(*h)) {
            auto d = writes_divide(ctx, slave);
            if (!d) co_return fail(std::move(d.error()));
            divide = *d;
            address = *k.v1_block;
        }
    }
    Words words{};
    // Registers are unsigned, so a negative value travels as its two's complement: -500 is written
    // as 65036 (0xFE0C).
    for (std::size_t i = 0; i < kFingers; ++i) words[i] = static_cast<std::uint16_t>(write_signed(six[i], divide));
    co_return co_await write_block(ctx, slave, address, words);
}

// One-finger counterpart of set_drives. Classic CAN and registers can address a single finger; the
// Protobuf road has to send all six values.
asio::awaitable<Status> set_drive(const DriveKind& k, DeviceContext& ctx, std::uint8_t slave, FingerId finger,
                                  std::int16_t value) {
    QV_DEBUG(kTarget, fmt::runtime(k.one_line), finger, value);
    auto road = pick_road(ctx, RoadForms{k.protobuf.has_value(), true, true});
    if (!road) co_return fail(std::move(road.error()));
    const std::uint8_t index = finger_index(finger);
    switch (*road) {
        case Road::Protobuf: {
            // The other fingers are commanded to stop.
            std::array<std::int16_t, kFingers> values{};
            // The array starts at zero, so index 2 with value 300 becomes 0, 0, 300, 0, 0, 0. It
            // lives in this coroutine's frame until set_drives finishes, which keeps the span
            // passed on valid. set_drives picks the road again and does the conversion to tenths.
            values[index] = value;
            co_return co_await set_drives(k, ctx, slave, values);
        }
        case Road::ClassicCan: {
            auto divide = writes_divide(ctx, slave);
            if (!divide) co_return fail(std::move(divide.error()));
            // The finger is chosen by the CAN channel, so the frame holds just the converted
            // value, unlike the index-and-value pair on the generation-2 register road.
            co_return send_can_frame(slave, k.can_cmd, can_channel(finger),
                                     one_finger_frame(can_signed_byte(write_signed(value, *divide))));
        }
        case Road::Registers: break;
    }
    if (k.v1_block) {
        auto h = hardware_code(ctx, slave);
        if (!h) co_return fail(std::move(h.error()));
        if (is_generation1(*h)) {
            auto divide = writes_divide(ctx, slave);
            if (!divide) co_return fail(std::move(divide.error()));
            // Generation 1 has one register per finger, so the finger index is the offset from the
            // block's start: index 2 writes the third register. The final `false` matches
            // write_block's single attempt.
            co_return co_await modbus::write_single_register(
                ctx, slave, static_cast<std::uint16_t>(*k.v1_block + index),
                static_cast<std::uint16_t>(write_signed(value, *divide)), false);
        }
    }
    // Generation 2 names the finger inside the data: the index in the first register, the value in
    // the second. The value is clamped but not divided, since these registers take the unified
    // range.
    const std::array<std::uint16_t, 2> block{index, static_cast<std::uint16_t>(clamp_signed(value))};
    co_return co_await write_block(ctx, slave, k.v2_single, block);
}

}  // namespace

// ---- positions -----------------------------------------------------------------------------

asio::awaitable<Status> set_finger_position(DeviceContext& ctx, std::uint8_t slave, FingerId finger,
                                            std::uint16_t position) {
    // All three roads are offered. Only the Protobuf one has to read from the hand before it can
    // command one finger.
    auto road = pick_road(ctx, kAllForms);
    if (!road) co_return fail(std::move(road.error()));
    const std::uint8_t index = finger_index(finger);
    switch (*road) {
        case Road::Protobuf: {
            // The other five fingers stay where the hand says they are: commanding them to 0
            // would open the hand.
            auto status = co_await protobuf_finger_status(ctx, slave, "set_finger_position");
            // Without the current positions there is nothing sound to send for the other fingers,
            // so a failed status read ends the command with no movement ordered.
            if (!status) co_return fail(std::move(status.error()));
            Words positions{};
            // Status positions are in tenths and set_finger_positions expects unified values, so
            // they are scaled up here and down again there: 45 becomes 450, then 45.
            for (std::size_t i = 0; i < kFingers; ++i) positions[i] = x10_u16(status->positions[i]);
            // Has to follow the loop, which would otherwise overwrite the requested position with
            // the reported one.
            positions[index] = position;
            co_return co_await set_finger_positions(ctx, slave, positions);
        }
        case Road::ClassicCan: {
            auto divide = writes_divide(ctx, slave);
            if (!divide) co_return fail(std::move(divide.error()));
            co_return send_can_frame(slave, CanCmd::Position, can_channel(finger),
                                     one_finger_frame(can_position_byte(write_position(position, *divide))));
        }
        case Road::Registers: break;
    }
    QV_DEBUG(kTarget, "set_finger_position, finger: {}, position: {}", finger, position);
    auto h = hardware_code(ctx, slave);
    if (!h) co_return fail(std::move(h.error()));
    // Generation-2 hands take the timed single-finger write. That function picks the road once
    // more, from a set without Protobuf, which has already been dealt with above.
    if (is_generation2(*h)) co_return co_await set_finger_position_with_millis(ctx, slave, finger, position, kDefaultMillis);
    auto divide = writes_divide(ctx, slave);
    if (!divide) co_return fail(std::move(divide.error()));
    // One position register per finger, with the index as offset. The value is scaled as
    // writes_divide says for this slave.
    co_return co_await modbus::write_single_register(ctx, slave, static_cast<std::uint16_t>(to_value(R1::Position) + index),
                                                     write_position(position, *divide), false);
}

asio::awaitable<Status> set_finger_position_with_millis(DeviceContext& ctx, std::uint8_t slave, FingerId finger,
                                                        std::uint16_t position, std::uint16_t milliseconds) {
    // Protobuf is not among the forms offered, which is why set_finger_position handles that road
    // itself before calling here.
    auto road = pick_road(ctx, kNoProtobuf);
    if (!road) co_return fail(std::move(road.error()));
    const std::uint8_t index = finger_index(finger);
    if (*road == Road::ClassicCan) {
        auto divide = writes_divide(ctx, slave);
        if (!divide) co_return fail(std::move(divide.error()));
        // Position and duration share one frame. The duration goes through the same tenths
        // conversion as a position, so it is coarser here than in the registers, which receive the
        // milliseconds unchanged.
        co_return send_can_frame(slave, CanCmd::PositionWithDuration, can_channel(finger),
                                 position_with_duration_frame(can_position_byte(write_position(position, *divide)),
                                                              tenths_position(milliseconds)));
    }
    QV_DEBUG(kTarget, "set_finger_position, finger: {}, position: {}, milliseconds: {}ms", finger, position,
             milliseconds);
    // Finger index, position, duration, in that order. Only the position is clamped: index 2,
    // position 1200 and 500 ms are written as 2, 1000, 500.
    const std::array<std::uint16_t, 3> block{index, clamp_position(position), milliseconds};
    co_return co_await write_block(ctx, slave, to_value(R2::PositionWithDurationSingle), block);
}

asio::awaitable<Status> set_finger_position_with_speed(DeviceContext& ctx, std::uint8_t slave, FingerId finger,
                                                       std::uint16_t position, std::uint16_t speed) {
    // Only the register road has a form for a position with a speed; the other two are not
    // offered.
    auto road = pick_road(ctx, kRegistersOnly);
    if (!road) co_return fail(std::move(road.error()));
    QV_DEBUG(kTarget, "set_finger_position, finger: {}, position: {}, speed: {}", finger, position, speed);
    // Speed is unsigned here and shares the position's upper limit of 1000, so clamp_position
    // serves for both; clamp_signed belongs to the signed drive values.
    const std::array<std::uint16_t, 3> block{finger_index(finger), clamp_position(position), clamp_position(speed)};
    co_return co_await write_block(ctx, slave, to_value(R2::PositionWithSpeedSingle), block);
}

asio::awaitable<Status> set_finger_positions(DeviceContext& ctx, std::uint8_t slave,
                                             std::span<const std::uint16_t> positions) {
    QV_DEBUG(kTarget, "set_finger_positions: {}", bracketed_list(positions));
    // Must come before the six-element span below, which would otherwise claim elements the
    // caller's list does not have.
    if (auto st = require_six(positions.size(), "positions"); !st) co_return st;
    const std::span<const std::uint16_t, kFingers> six(positions.data(), kFingers);
    auto road = pick_road(ctx, kAllForms);
    if (!road) co_return fail(std::move(road.error()));
    switch (*road) {
        case Road::Protobuf: {
            FingerBytes bytes{};
            // Protobuf takes tenths whatever the hand, so this road does not consult
            // writes_divide.
            for (std::size_t i = 0; i < kFingers; ++i) bytes[i] = tenths_position(six[i]);
            co_return co_await send_protobuf_motion(ctx, slave, PbDrive::Position, bytes);
        }
        case Road::ClassicCan: {
            auto divide = writes_divide(ctx, slave);
            if (!divide) co_return fail(std::move(divide.error()));
            co_return send_can_positions(slave, six, *divide);
        }
        case Road::Registers: break;
    }
    auto h = hardware_code(ctx, slave);
    if (!h) co_return fail(std::move(h.error()));
    if (is_generation2(*h)) {
        // Generation 2 gets all six positions in three registers, two to a word, at a resolution
        // of one tenth of the unified percent scale's thousand steps. The second Debug line shows
        // the packed words beside the values they came from.
        const auto words = percent_words(six);
        QV_DEBUG(kTarget, "set_finger_positions, positions: {}, reg_values: {}", bracketed_list(positions),
                 bracketed_list(words));
        co_return co_await write_block(ctx, slave, to_value(R2::PositionByPercent), words);
    }
    auto divide = writes_divide(ctx, slave);
    if (!divide) co_return fail(std::move(divide.error()));
    Words words{};
    // Other hands get six registers, one per finger, scaled by the flag from writes_divide.
    for (std::size_t i = 0; i < kFingers; ++i) words[i] = write_position(six[i], *divide);
    co_return co_await write_block(ctx, slave, to_value(R1::Position), words);
}

asio::awaitable<Status> set_finger_positions_and_durations(DeviceContext& ctx, std::uint8_t slave,
                                                           std::span<const std::uint16_t> positions,
                                                           std::span<const std::uint16_t> durations) {
    // Asked before any road is picked, so a generation-1 hand falls back to set_finger_positions
    // with every road that function supports, while other hands are held to the narrower choice
    // below. The fallback drops the durations.
    auto alone = takes_positions_alone(ctx, slave, positions.size(), durations.size(), "durations");
    if (!alone) co_return fail(std::move(alone.error()));
    if (*alone) co_return co_await set_finger_positions(ctx, slave, positions);
    auto road = pick_road(ctx, kNoProtobuf);
    if (!road) co_return fail(std::move(road.error()));
    const std::span<const std::uint16_t, kFingers> p(positions.data(), kFingers);
    const std::span<const std::uint16_t, kFingers> d(durations.data(), kFingers);
    if (*road == Road::ClassicCan) {
        // Both byte arrays are filled before the first frame goes out, so no conversion work
        // separates the two sends.
        FingerBytes pb{}, db{};
        for (std::size_t i = 0; i < kFingers; ++i) {
            pb[i] = tenths_position(p[i]);
            db[i] = tenths_position(d[i]);
        }
        // Six positions and six durations take two frames, told apart by their tags: positions
        // under 0x12, then durations under 0x22. If the first send fails, the durations are not
        // sent; if the second fails, the positions have already gone out and the caller gets the
        // error.
        if (auto st = send_can_frame(slave, CanCmd::PositionWithDuration, CanChannel::All, tagged_six_frame(0x12, pb));
            !st)
            co_return st;
        co_return send_can_frame(slave, CanCmd::PositionWithDuration, CanChannel::All, tagged_six_frame(0x22, db));
    }
    QV_DEBUG(kTarget, "set_finger_positions: {}, durations: {}", bracketed_list(positions), bracketed_list(durations));
    // Only positions are limited to 1000. Durations are passed on as given, so 1500 ms is not cut
    // down to the position range.
    const Words clamped = clamped_words(p);
    const auto block = interleave_pairs(clamped, d);
    co_return co_await write_block(ctx, slave, to_value(R2::PositionWithDuration), block);
}

asio::awaitable<Status> set_finger_positions_and_speeds(DeviceContext& ctx, std::uint8_t slave,
                                                        std::span<const std::uint16_t> positions,
                                                        std::span<const std::uint16_t> speeds) {
    // Same order as the duration variant: lengths, then generation, then road. On a generation-1
    // hand the speeds are checked for length and then left out.
    auto alone = takes_positions_alone(ctx, slave, positions.size(), speeds.size(), "speeds");
    if (!alone) co_return fail(std::move(alone.error()));
    if (*alone) co_return co_await set_finger_positions(ctx, slave, positions);
    auto road = pick_road(ctx, kRegistersOnly);
    if (!road) co_return fail(std::move(road.error()));
    QV_DEBUG(kTarget, "set_finger_positions: {}, speeds: {}", bracketed_list(positions), bracketed_list(speeds));
    const Words clamped = clamped_words(std::span<const std::uint16_t, kFingers>(positions.data(), kFingers));
    // Speeds take the same upper limit as positions, so 1200 becomes 1000. The pointers can be
    // viewed as six values because takes_positions_alone has already checked both lists.
    const Words clamped_speeds = clamped_words(std::span<const std::uint16_t, kFingers>(speeds.data(), kFingers));
    const auto block = interleave_pairs(clamped, clamped_speeds);
    co_return co_await write_block(ctx, slave, to_value(R2::PositionWithSpeed), block);
}

asio::awaitable<Status> reset_finger_positions(DeviceContext& ctx, std::uint8_t slave) {
    // Tests the link directly instead of using pick_road, so every other link gets this specific
    // message.
    if (!ctx.protobuf_link()) co_return fail("reset_finger_positions is only available for Protobuf protocol");
    FingerBytes pose{};
    // The pose is already in tenths and goes straight to the Protobuf send. Passing it through
    // set_finger_positions would scale it a second time, turning 60 into 6.
    std::copy(std::begin(PACKING_POSE), std::end(PACKING_POSE), pose.begin());
    co_return co_await send_protobuf_motion(ctx, slave, PbDrive::Position, pose);
}

// ---- speed, current and PWM ----------------------------------------------------------------

asio::awaitable<Status> set_finger_speed(DeviceContext& ctx, std::uint8_t slave, FingerId finger, std::int16_t speed) {
    // This and the wrappers below are not coroutines; they hand back the awaitable of set_drive or
    // set_drives. Those take the DriveKind by reference and start running only when awaited, so
    // the table must outlive this call. The namespace-scope constants do; a local DriveKind would
    // not.
    return set_drive(kSpeed, ctx, slave, finger, speed);
}
asio::awaitable<Status> set_finger_current(DeviceContext& ctx, std::uint8_t slave, FingerId finger,
                                           std::int16_t current) {
    return set_drive(kCurrent, ctx, slave, finger, current);
}
asio::awaitable<Status> set_finger_pwm(DeviceContext& ctx, std::uint8_t slave, FingerId finger, std::int16_t pwm) {
    return set_drive(kPwm, ctx, slave, finger, pwm);
}
// The coroutine keeps a copy of the span, not of the numbers behind it, so the caller's list must
// stay alive until the awaitable has completed, not merely until this function returns.
asio::awaitable<Status> set_finger_speeds(DeviceContext& ctx, std::uint8_t slave, std::span<const std::int16_t> speeds) {
    return set_drives(kSpeed, ctx, slave, speeds);
}
asio::awaitable<Status> set_finger_currents(DeviceContext& ctx, std::uint8_t slave,
                                            std::span<const std::int16_t> currents) {
    return set_drives(kCurrent, ctx, slave, currents);
}
asio::awaitable<Status> set_finger_pwms(DeviceContext& ctx, std::uint8_t slave, std::span<const std::int16_t> pwms) {
    return set_drives(kPwm, ctx, slave, pwms);
}

}  // namespace qv::halvex::api
