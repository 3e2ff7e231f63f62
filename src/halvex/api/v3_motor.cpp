/*
 * Turns motor and joint commands into Modbus register writes for two register maps, whose
 * addresses sit in two separate enums. A command checks its arguments where there is something to
 * check, encodes floats as 16-bit words or passes raw words through, and awaits a write of
 * consecutive registers. Target commands and v3_set_motor_mit choose the map at run time through
 * v3_protocol(); the others are bound to the map whose enum they name. Tables indexed by Target
 * and MitParam supply names and addresses. The word arrays are coroutine locals, so they stay
 * alive until the awaited write has finished.
 */
#include "halvex/api/v3_motor.hpp"

#include <algorithm>
#include <array>

#include "modbus/registers.hpp"

namespace qv::halvex::api {

namespace {

using L = RegisterAddressV3;
using N = RegisterAddressV3New;
using modbus::write_multiple_registers_once;
using modbus::write_single_register_once;

// The enum type selects the overload, so the same call form serves both maps and an address keeps
// its map until it becomes a plain word here.
constexpr std::uint16_t reg(L r) { return to_value(r); }
constexpr std::uint16_t reg(N r) { return to_value(r); }
// Register of motor `index` in a block; the index was checked against the block's length.
constexpr std::uint16_t reg(L base, std::size_t index) { return static_cast<std::uint16_t>(reg(base) + index); }
// The index counts registers, not joints: v3_new_multi_mit_set_joint passes 5 * joint_id. The sum
// is computed as size_t, hence the cast back to 16 bits.
constexpr std::uint16_t reg(N base, std::size_t index) { return static_cast<std::uint16_t>(reg(base) + index); }

// The code compares against this value alone, so a setting other than Legacy takes the New road.
constexpr auto kLegacy = V3ProtocolVersion::Legacy;

// ---- Targets: position, velocity, current -------------------------------------------------

enum class Target : std::uint8_t { Position, Velocity, Current };

// What differs between the three kinds of target, so that one single-motor and one all-motor
// routine can serve them all.
struct TargetSpec {
    const char* list_name;  // the list argument of the all-motor command
    QuantRange range;       // Legacy quantiser
    // Register of motor 0; motor m is m registers further on.
    L legacy_base;
    std::uint16_t new_mode;  // mode word of the New map's control blocks
};

// Rows are found by the numeric value of Target, so they must stay in enum order: Velocity is 1
// and picks the second row. Swapping rows would send values to the wrong registers without an
// error.
constexpr TargetSpec kTargets[] = {
    {"positions", V3_POSITION_RANGE, L::TargetPosBase, 0},
    {"velocities", V3_VELOCITY_RANGE, L::TargetVelBase, 1},
    {"currents", V3_CURRENT_RANGE, L::TargetCurBase, 2},
};

constexpr const TargetSpec& spec(Target t) { return kTargets[static_cast<std::size_t>(t)]; }

// Positions are kept within the joint's limits under both maps.
float limited(Target t, std::size_t motor, float v) { return t == Target::Position ? clamp_joint_value(motor, v) : v; }

// The motor number matters for positions alone, where it selects the joint limits. Clamping comes
// before quantising because the limits apply to the value, not to the encoded word.
std::uint16_t legacy_word(Target t, std::size_t motor, float v) {
    return quantize_f32_value(spec(t).range, limited(t, motor, v));
}

// Hundredths for positions and velocities, whole units for currents.
std::uint16_t new_word(Target t, std::size_t joint, float v) {
    // Clamped while still in the caller's unit; after scaling, the limits would no longer match
    // the number.
    const float x = limited(t, joint, v);
    return i16_word(t == Target::Current ? f32_to_i16(x) : f32_to_centi_i16(x));
}

asio::awaitable<Status> set_motor_target(DeviceContext& ctx, std::uint8_t slave, Target t, std::uint16_t motor_id,
                                         float value, const char* name) {
    // Read once and kept, so that the index bound, the encoding and the register all belong to the
    // same map even if the setting changes later.
    const auto map = v3_protocol();
    if (auto s = require_index("motor_id", motor_id, last_motor_id(map)); !s) co_return s;
    // Must precede the encoding: clamping and conversion to an integer have no useful result for
    // NaN or infinity.
    if (auto s = require_finite(name, value); !s) co_return s;
    if (map == kLegacy) {
        co_return co_await write_single_register_once(ctx, slave, reg(spec(t).legacy_base, motor_id),
                                                      legacy_word(t, motor_id, value));
    }
    // Three consecutive registers starting at the joint id. Velocity 1.5 for joint 3 goes out as
    // {3, 1, 150}.
    const std::array<std::uint16_t, 3> words{motor_id, spec(t).new_mode, new_word(t, motor_id, value)};
    co_return co_await write_multiple_registers_once(ctx, slave, reg(N::SingleJointId), words);
}

asio::awaitable<Status> set_all_motor_targets(DeviceContext& ctx, std::uint8_t slave, Target t,
                                              std::span<const float> values) {
    // The finite and length checks get the list's name from the table, so callers pass just the
    // kind of target.
    const char* name = spec(t).list_name;
    if (v3_protocol() == kLegacy) {
        // The Legacy block is written whole, so exactly 23 values are needed; the length check
        // also keeps values[i] below within bounds.
        if (auto s = require_length(name, values.size(), kV3LegacyMotors); !s) co_return s;
        if (auto s = require_finite(name, values); !s) co_return s;
        std::array<std::uint16_t, kV3LegacyMotors> words;
        for (std::size_t i = 0; i < words.size(); ++i) words[i] = legacy_word(t, i, values[i]);
        co_return co_await write_multiple_registers_once(ctx, slave, reg(spec(t).legacy_base), words);
    }
    // Extra values are ignored and fewer are accepted; only the values sent are checked.
    const auto used = values.first(std::min(values.size(), kV3NewJoints));
    if (auto s = require_finite(name, used); !s) co_return s;
    // One word longer than the joints, because the mode word comes first and joint j lands at j +
    // 1. The array starts uninitialised.
    std::array<std::uint16_t, kV3NewJoints + 1> words;
    words[0] = spec(t).new_mode;
    for (std::size_t j = 0; j < used.size(); ++j) words[j + 1] = new_word(t, j, used[j]);
    // Sends just the words that were filled. Five values give six registers, and the remaining
    // joints' registers are not touched; an empty list sends the mode word alone.
    co_return co_await write_multiple_registers_once(ctx, slave, reg(N::MultiJointCtrlMode),
                                                     std::span(words).first(used.size() + 1));
}

// ---- Legacy gains -----------------------------------------------------------------------------

asio::awaitable<Status> write_gains(DeviceContext& ctx, std::uint8_t slave, std::uint16_t motor_id, float kp,
                                    float kd) {
    // Kp goes first, and Kd is sent only if that succeeded, so a failed second write leaves the
    // new Kp in place. Callers have already checked the motor index and both values.
    if (auto s = co_await write_single_register_once(ctx, slave, reg(L::MitKpBase, motor_id),
                                                     quantize_f32_value(V3_GAIN_RANGE, kp));
        !s)
        co_return s;
    co_return co_await write_single_register_once(ctx, slave, reg(L::MitKdBase, motor_id),
                                                  quantize_f32_value(V3_GAIN_RANGE, kd));
}

// Quantises 23 values (checked) into `out`, positions within their joint limits.
void put_quantized(std::span<std::uint16_t> out, std::span<const float> values, const QuantRange& range,
                   bool positions) {
    // Runs to the constant, not to the size of either span, so both must hold at least 23
    // elements.
    for (std::size_t i = 0; i < kV3LegacyMotors; ++i)
        out[i] = quantize_f32_value(range, positions ? clamp_joint_value(i, values[i]) : values[i]);
}

// A Legacy list of 23 values: its length, then its values.
Status check_legacy_list(const char* name, std::span<const float> values) {
    if (auto s = require_length(name, values.size(), kV3LegacyMotors); !s) return s;
    return require_finite(name, values);
}

// Kp and Kd differ just in the name used for the checks and in the block's first register; both
// come through here.
asio::awaitable<Status> set_all_motor_gain(DeviceContext& ctx, std::uint8_t slave, const char* name, L base,
                                           std::span<const float> values) {
    if (auto s = check_legacy_list(name, values); !s) co_return s;
    std::array<std::uint16_t, kV3LegacyMotors> words;
    // False because gains are not joint positions and must not be clamped to joint limits.
    put_quantized(words, values, V3_GAIN_RANGE, false);
    co_return co_await write_multiple_registers_once(ctx, slave, reg(base), words);
}

// ---- New-map MIT values -----------------------------------------------------------------------

struct MitParamSpec {
    const char* length_name;  // in "{} must have 21 elements"
    const char* list_name;    // the Python argument
    // First of 21 consecutive registers, one per joint, for this parameter.
    N batch_base;
};

// Indexed by MitParam, so row order must match the enum: Torque is 4 and picks the last row. For
// kp and kd the two names differ, so a wrong length and a non-finite value are checked under
// different names.
constexpr MitParamSpec kMitParamSpecs[kMitParams] = {
    {"kp", "kp_values", N::MitBatchKpBase},
    {"kd", "kd_values", N::MitBatchKdBase},
    {"positions", "positions", N::MitBatchPosBase},
    {"velocities", "velocities", N::MitBatchVelBase},
    {"torques", "torques", N::MitBatchTorqueBase},
};

// Gains in unsigned hundredths, position and velocity in signed hundredths, torque in whole units.
std::uint16_t mit_word(MitParam p, float v) {
    // No joint limits are applied here, so MIT positions go out unclamped, unlike position
    // targets.
    switch (p) {
        case MitParam::Kp:
        case MitParam::Kd:
            // A gain of 1.5 becomes 150.
            return f32_to_centi_u16(v);
        case MitParam::Position:
        case MitParam::Velocity:
            return i16_word(f32_to_centi_i16(v));
        case MitParam::Torque:
            return i16_word(f32_to_i16(v));
    }
    // Reached only with a value outside the enum, since each enumerator returns above.
    return 0;
}

using MitValues = std::array<float, kMitParams>;  // Kp, Kd, position, velocity, torque

std::array<std::uint16_t, kMitParams> mit_words(const MitValues& v) {
    std::array<std::uint16_t, kMitParams> out;
    // The array index is taken as the MitParam, so v must be in enum order. {1.5, 0.5, 10, 0, 30}
    // becomes {150, 50, 1000, 0, 30}.
    for (std::size_t k = 0; k < kMitParams; ++k) out[k] = mit_word(static_cast<MitParam>(k), v[k]);
    return out;
}

// The values of one joint under the names its method gives them.
Status check_mit_values(const MitValues& v, const std::array<const char*, kMitParams>& names) {
    // Names and values are paired by index, and the first value that fails ends the check, Kp
    // before Kd and so on.
    for (std::size_t k = 0; k < kMitParams; ++k) {
        if (auto s = require_finite(names[k], v[k]); !s) return s;
    }
    // A default Status means success; callers test it with !s.
    return {};
}

// The MIT joint block: joint id, then the five values.
asio::awaitable<Status> write_mit_joint(DeviceContext& ctx, std::uint8_t slave, std::uint16_t joint_id,
                                        const MitValues& values) {
    // Encoding does not validate, so the joint id and the five values must have been checked by
    // the caller, as both callers do.
    const auto encoded = mit_words(values);
    std::array<std::uint16_t, kMitParams + 1> words;
    words[0] = joint_id;
    std::copy(encoded.begin(), encoded.end(), words.begin() + 1);
    co_return co_await write_multiple_registers_once(ctx, slave, reg(N::MitJointId), words);
}

// Five lists of 21: lengths first, in argument order, then values.
Status check_mit_lists(const MitLists& lists) {
    for (std::size_t k = 0; k < kMitParams; ++k) {
        if (auto s = require_length(kMitParamSpecs[k].length_name, lists[k].size(), kV3NewJoints); !s) return s;
    }
    for (std::size_t k = 0; k < kMitParams; ++k) {
        if (auto s = require_finite(kMitParamSpecs[k].list_name, lists[k]); !s) return s;
    }
    return {};
}

// The per-joint region holds joint by joint Kp, Kd, position, velocity and torque; the batch
// region one block of 21 per parameter.
enum class MitLayout { ByJoint, ByParam };

// Fills either of the two New-map regions with the same 105 encoded words; the layout decides
// their order and the first register.
asio::awaitable<Status> write_mit_region(DeviceContext& ctx, std::uint8_t slave, MitLists lists, MitLayout layout) {
    if (auto s = check_mit_lists(lists); !s) co_return s;
    const bool by_joint = layout == MitLayout::ByJoint;
    // 5 * 21 = 105 words, which fits in one Modbus write of at most 123 registers. A larger region
    // would have to be split.
    std::array<std::uint16_t, kMitParams * kV3NewJoints> words;
    for (std::size_t k = 0; k < kMitParams; ++k) {
        for (std::size_t j = 0; j < kV3NewJoints; ++j) {
            // For joint 2's velocity (k = 3), the joint layout gives 5 * 2 + 3 = 13 and the
            // parameter layout gives 21 * 3 + 2 = 65. Each (k, j) pair has its own place, so the
            // array is filled completely.
            const std::size_t at = by_joint ? kMitParams * j + k : kV3NewJoints * k + j;
            words[at] = mit_word(static_cast<MitParam>(k), lists[k][j]);
        }
    }
    // The batch write starts at the Kp block and runs on through the other four, which relies on
    // the blocks being adjacent and in MitParam order.
    co_return co_await write_multiple_registers_once(ctx, slave, reg(by_joint ? N::MultiMitBase : N::MitBatchKpBase),
                                                     words);
}

// A joint index and the five values of one joint, named as the MIT methods name them.
Status check_mit_joint(std::uint16_t joint_id, const MitValues& values) {
    // Joint ids run from 0 to 20.
    if (auto s = require_index("joint_id", joint_id, kV3NewJoints - 1); !s) return s;
    return check_mit_values(values, {"kp", "kd", "pos", "vel", "torque_ff"});
}

Status check_finger(std::uint16_t finger_index) {
    // Counted from 1, unlike joint and motor ids, and written to the register unchanged. The thumb
    // has commands of its own with five joints rather than four.
    if (finger_index < 1 || finger_index > 4) return fail("finger_index must be 1..4");
    return {};
}

}  // namespace

// ---- Control modes and one motor ------------------------------------------------------------

asio::awaitable<Status> v3_set_ctrl_mode_all(DeviceContext& ctx, std::uint8_t slave, std::uint16_t mode) {
    // One register takes the mode; the value is forwarded without a range check.
    co_return co_await write_single_register_once(ctx, slave, reg(L::CtrlModeAll), mode);
}

asio::awaitable<Status> v3_set_motor_ctrl_mode(DeviceContext& ctx, std::uint8_t slave, std::uint16_t motor_id,
                                               std::uint16_t mode) {
    // Bounded by the Legacy count, 0 to 22, whatever the map setting, because the register is a
    // Legacy one.
    if (auto s = require_index("motor_id", motor_id, kV3LegacyMotors - 1); !s) co_return s;
    co_return co_await write_single_register_once(ctx, slave, reg(L::CtrlModeBase, motor_id), mode);
}

asio::awaitable<Status> v3_set_all_motor_ctrl_modes(DeviceContext& ctx, std::uint8_t slave,
                                                    std::span<const std::uint16_t> modes) {
    if (auto s = require_length("modes", modes.size(), kV3LegacyMotors); !s) co_return s;
    // The modes are register words already, so the caller's list is sent directly and must stay
    // alive until the write completes.
    co_return co_await write_multiple_registers_once(ctx, slave, reg(L::CtrlModeBase), modes);
}

asio::awaitable<Status> v3_set_motor_position(DeviceContext& ctx, std::uint8_t slave, std::uint16_t motor_id,
                                              float position_deg) {
    // Not a coroutine itself: it hands back the helper's awaitable. Asio awaitables start when
    // awaited, so the checks and the reading of the map setting happen then, not at this call.
    return set_motor_target(ctx, slave, Target::Position, motor_id, position_deg, "position_deg");
}

asio::awaitable<Status> v3_set_motor_velocity(DeviceContext& ctx, std::uint8_t slave, std::uint16_t motor_id,
                                              float velocity) {
    return set_motor_target(ctx, slave, Target::Velocity, motor_id, velocity, "velocity");
}

asio::awaitable<Status> v3_set_motor_current(DeviceContext& ctx, std::uint8_t slave, std::uint16_t motor_id,
                                             float current) {
    return set_motor_target(ctx, slave, Target::Current, motor_id, current, "current");
}

asio::awaitable<Status> v3_set_motor_mit_params(DeviceContext& ctx, std::uint8_t slave, std::uint16_t motor_id,
                                                float kp, float kd) {
    if (auto s = require_index("motor_id", motor_id, kV3LegacyMotors - 1); !s) co_return s;
    if (auto s = require_finite("kp", kp); !s) co_return s;
    // Both gains are checked before write_gains starts, otherwise a bad kd would be found after Kp
    // had been sent.
    if (auto s = require_finite("kd", kd); !s) co_return s;
    co_return co_await write_gains(ctx, slave, motor_id, kp, kd);
}

asio::awaitable<Status> v3_set_motor_mit(DeviceContext& ctx, std::uint8_t slave, std::uint16_t motor_id,
                                         float position_deg, float velocity, float current, float kp, float kd) {
    const auto map = v3_protocol();
    if (auto s = require_index("motor_id", motor_id, last_motor_id(map)); !s) co_return s;
    // Reordered: the arguments start with the position, while MitValues starts with the gains. The
    // names in the next check follow the same order.
    const MitValues values{kp, kd, position_deg, velocity, current};
    // Checking all five first keeps a non-finite gain from stopping the Legacy sequence after the
    // targets were written.
    if (auto s = check_mit_values(values, {"kp", "kd", "position_deg", "velocity", "current"}); !s) co_return s;
    // The New road sends the current as the torque feed-forward, the position unclamped.
    if (map != kLegacy) co_return co_await write_mit_joint(ctx, slave, motor_id, values);
    // Five writes, stopping at the first failure; each target write reads the map again.
    if (auto s = co_await v3_set_motor_position(ctx, slave, motor_id, position_deg); !s) co_return s;
    if (auto s = co_await v3_set_motor_velocity(ctx, slave, motor_id, velocity); !s) co_return s;
    if (auto s = co_await v3_set_motor_current(ctx, slave, motor_id, current); !s) co_return s;
    // Gains go last, so a failure here leaves the three new targets in effect with one or both old
    // gains.
    co_return co_await write_gains(ctx, slave, motor_id, kp, kd);
}

// ---- All motors -------------------------------------------------------------------------------

asio::awaitable<Status> v3_set_all_motor_positions(DeviceContext& ctx, std::uint8_t slave,
                                                   std::span<const float> positions) {
    // The span is read when the awaitable runs, so the caller's values must outlive it.
    return set_all_motor_targets(ctx, slave, Target::Position, positions);
}

asio::awaitable<Status> v3_set_all_motor_velocities(DeviceContext& ctx, std::uint8_t slave,
                                                    std::span<const float> velocities) {
    return set_all_motor_targets(ctx, slave, Target::Velocity, velocities);
}

asio::awaitable<Status> v3_set_all_motor_currents(DeviceContext& ctx, std::uint8_t slave,
                                                  std::span<const float> currents) {
    return set_all_motor_targets(ctx, slave, Target::Current, currents);
}

asio::awaitable<Status> v3_set_all_motor_kp(DeviceContext& ctx, std::uint8_t slave, std::span<const float> kp_values) {
    return set_all_motor_gain(ctx, slave, "kp_values", L::MitKpBase, kp_values);
}

asio::awaitable<Status> v3_set_all_motor_kd(DeviceContext& ctx, std::uint8_t slave, std::span<const float> kd_values) {
    return set_all_motor_gain(ctx, slave, "kd_values", L::MitKdBase, kd_values);
}

asio::awaitable<Status> v3_set_all_motor_mit_params(DeviceContext& ctx, std::uint8_t slave,
                                                    std::span<const float> kp_values,
                                                    std::span<const float> kd_values) {
    // Both lengths are checked before any value, so a short kd list is reported ahead of a NaN in
    // kp.
    if (auto s = require_length("kp_values", kp_values.size(), kV3LegacyMotors); !s) co_return s;
    if (auto s = require_length("kd_values", kd_values.size(), kV3LegacyMotors); !s) co_return s;
    if (auto s = require_finite("kp_values", kp_values); !s) co_return s;
    if (auto s = require_finite("kd_values", kd_values); !s) co_return s;
    // Kp and Kd travel in one request, so unlike write_gains there is no point between two writes
    // where it can stop.
    std::array<std::uint16_t, 2 * kV3LegacyMotors> words;
    put_quantized(std::span(words).first(kV3LegacyMotors), kp_values, V3_GAIN_RANGE, false);
    // Kd begins at word 23, so motor 4's Kd is word 27. This depends on the Kd registers directly
    // following the Kp block.
    put_quantized(std::span(words).subspan(kV3LegacyMotors), kd_values, V3_GAIN_RANGE, false);
    co_return co_await write_multiple_registers_once(ctx, slave, reg(L::MitKpBase), words);
}

asio::awaitable<Status> v3_set_all_motor_mit(DeviceContext& ctx, std::uint8_t slave, std::span<const float> velocities,
                                             std::span<const float> positions, std::span<const float> currents,
                                             std::span<const float> kp_values, std::span<const float> kd_values) {
    // The order of the lists is the order of the five contiguous blocks from 40024.
    struct Block {
        const char* name;
        std::span<const float> values;
        const QuantRange& range;
        // Turns on clamping to the joint limits in put_quantized.
        bool positions;
    };
    const std::array<Block, 5> blocks{{
        {"velocities", velocities, V3_VELOCITY_RANGE, false},
        {"positions", positions, V3_POSITION_RANGE, true},
        {"currents", currents, V3_CURRENT_RANGE, false},
        {"kp_values", kp_values, V3_GAIN_RANGE, false},
        {"kd_values", kd_values, V3_GAIN_RANGE, false},
    }};
    // A separate pass, so a wrong length in the last list is reported before a non-finite value in
    // the first.
    for (const auto& b : blocks) {
        if (auto s = require_length(b.name, b.values.size(), kV3LegacyMotors); !s) co_return s;
    }
    for (const auto& b : blocks) {
        if (auto s = require_finite(b.name, b.values); !s) co_return s;
    }
    // 5 * 23 = 115 words, still within the 123 registers of one Modbus write.
    std::array<std::uint16_t, blocks.size() * kV3LegacyMotors> words;
    // Block k starts at word 23 * k, so motor 2's current is word 2 * 23 + 2 = 48.
    for (std::size_t k = 0; k < blocks.size(); ++k)
        put_quantized(std::span(words).subspan(k * kV3LegacyMotors, kV3LegacyMotors), blocks[k].values, blocks[k].range,
                      blocks[k].positions);
    co_return co_await write_multiple_registers_once(ctx, slave, reg(L::TargetVelBase), words);
}

// ---- New map: joints --------------------------------------------------------------------------

asio::awaitable<Status> v3_new_single_joint_control(DeviceContext& ctx, std::uint8_t slave, std::uint16_t joint_id,
                                                    std::uint16_t mode, std::uint16_t param) {
    if (auto s = require_index("joint_id", joint_id, kV3NewJoints - 1); !s) co_return s;
    // Same registers as the New road of set_motor_target, but mode and param are raw words: no
    // scaling and no joint limits are applied.
    const std::array<std::uint16_t, 3> words{joint_id, mode, param};
    co_return co_await write_multiple_registers_once(ctx, slave, reg(N::SingleJointId), words);
}

asio::awaitable<Status> v3_new_multi_joint_control(DeviceContext& ctx, std::uint8_t slave, std::uint16_t mode,
                                                   std::span<const std::uint16_t> params) {
    // Exactly 21 are required here, whereas set_all_motor_targets accepts a shorter list for the
    // same registers.
    if (auto s = require_length("params", params.size(), kV3NewJoints); !s) co_return s;
    std::array<std::uint16_t, kV3NewJoints + 1> words;
    words[0] = mode;
    std::copy(params.begin(), params.end(), words.begin() + 1);
    co_return co_await write_multiple_registers_once(ctx, slave, reg(N::MultiJointCtrlMode), words);
}

asio::awaitable<Status> v3_new_mit_control(DeviceContext& ctx, std::uint8_t slave, std::uint16_t joint_id, float kp,
                                           float kd, float pos, float vel, float torque_ff) {
    const MitValues values{kp, kd, pos, vel, torque_ff};
    if (auto s = check_mit_joint(joint_id, values); !s) co_return s;
    co_return co_await write_mit_joint(ctx, slave, joint_id, values);
}

// ---- New map: MIT parameter blocks ------------------------------------------------------------

asio::awaitable<Status> v3_new_multi_mit_set_joint(DeviceContext& ctx, std::uint8_t slave, std::uint16_t joint_id,
                                                   float kp, float kd, float pos, float vel, float torque_ff) {
    // Unlike v3_new_mit_control, no joint id is sent; the address selects the joint.
    const MitValues values{kp, kd, pos, vel, torque_ff};
    if (auto s = check_mit_joint(joint_id, values); !s) co_return s;
    const auto words = mit_words(values);
    // Each joint owns five registers, so joint 3 is written at offsets 15 to 19.
    co_return co_await write_multiple_registers_once(ctx, slave, reg(N::MultiMitBase, kMitParams * joint_id), words);
}

asio::awaitable<Status> v3_new_multi_mit_set_all(DeviceContext& ctx, std::uint8_t slave, MitLists lists) {
    return write_mit_region(ctx, slave, lists, MitLayout::ByJoint);
}

asio::awaitable<Status> v3_new_set_all_mit_param(DeviceContext& ctx, std::uint8_t slave, MitParam param,
                                                 std::span<const float> values) {
    // The enum value indexes the table directly, so param must be one of the five enumerators.
    const auto& p = kMitParamSpecs[static_cast<std::size_t>(param)];
    if (auto s = require_length(p.length_name, values.size(), kV3NewJoints); !s) co_return s;
    if (auto s = require_finite(p.list_name, values); !s) co_return s;
    std::array<std::uint16_t, kV3NewJoints> words;
    for (std::size_t j = 0; j < kV3NewJoints; ++j) words[j] = mit_word(param, values[j]);
    co_return co_await write_multiple_registers_once(ctx, slave, reg(p.batch_base), words);
}

asio::awaitable<Status> v3_new_set_all_mit_batch(DeviceContext& ctx, std::uint8_t slave, MitLists lists) {
    // Takes the same lists as v3_new_multi_mit_set_all and encodes them alike; just the order and
    // the first register differ.
    return write_mit_region(ctx, slave, lists, MitLayout::ByParam);
}

// ---- New map: fingers and thumb ---------------------------------------------------------------

asio::awaitable<Status> v3_new_finger_control(DeviceContext& ctx, std::uint8_t slave, std::uint16_t finger_index,
                                              std::uint16_t mode,
                                              std::span<const std::uint16_t, kFingerJoints> params) {
    if (auto s = check_finger(finger_index); !s) co_return s;
    // Index and mode take the first two words and the four raw joint values follow, six in all.
    // The span's fixed extent settles the length at compile time.
    std::array<std::uint16_t, 2 + kFingerJoints> words{finger_index, mode};
    std::copy(params.begin(), params.end(), words.begin() + 2);
    co_return co_await write_multiple_registers_once(ctx, slave, reg(N::FingerIndex), words);
}

asio::awaitable<Status> v3_new_thumb_control(DeviceContext& ctx, std::uint8_t slave, std::uint16_t mode,
                                             std::span<const std::uint16_t, kThumbJoints> params) {
    // No index word, since there is one thumb: the mode, then five raw values.
    std::array<std::uint16_t, 1 + kThumbJoints> words{mode};
    std::copy(params.begin(), params.end(), words.begin() + 1);
    co_return co_await write_multiple_registers_once(ctx, slave, reg(N::ThumbCtrlMode), words);
}

asio::awaitable<Status> v3_new_finger_mit_control(DeviceContext& ctx, std::uint8_t slave, std::uint16_t finger_index,
                                                  std::span<const std::uint16_t, kFingerJoints * kMitParams> params) {
    if (auto s = check_finger(finger_index); !s) co_return s;
    // The finger index and 4 * 5 raw words, 21 in all. Their order and encoding are the caller's
    // business.
    std::array<std::uint16_t, 1 + kFingerJoints * kMitParams> words{finger_index};
    std::copy(params.begin(), params.end(), words.begin() + 1);
    co_return co_await write_multiple_registers_once(ctx, slave, reg(N::FingerMitIndex), words);
}

asio::awaitable<Status> v3_new_thumb_mit_control(DeviceContext& ctx, std::uint8_t slave,
                                                 std::span<const std::uint16_t, kThumbJoints * kMitParams> params) {
    // Neither index nor mode precedes the 25 words, so the caller's span is sent without a copy
    // and must live until the write is done.
    co_return co_await write_multiple_registers_once(ctx, slave, reg(N::ThumbMitParamBase), params);
}

}  // namespace qv::halvex::api
