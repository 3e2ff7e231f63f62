// Generation-3 constants and settings: the four constants of the Legacy map, the calibration
// current, maximum acceleration and maximum continuous current of either map, and the New
// map's limits, protection currents and switches. One single-attempt register operation each
// (two for the limits).
#include "halvex/api/v3_motor.hpp"
#include "halvex/api/v3_registers.hpp"

namespace qv::halvex::api {

namespace {

using L = RegisterAddressV3;
using N = RegisterAddressV3New;
using modbus::write_single_register_once;

// Ties a constant to its Legacy register and its decoding. Row order must follow the enumerators
// of V3Constant, because the lookup is by position.
struct ConstantSpec {
    L reg;
    bool current_range;  // decoded with the current range, else the word as it is
};

// Indexed by V3Constant.
constexpr ConstantSpec kConstants[] = {
    {L::BoardTemperature, false},
    {L::PhaseResistance, true},
    {L::PhaseInductance, true},
    {L::GearRatio, true},
};

// A current setting: quantised under the Legacy map, whole units under the New map.
asio::awaitable<Status> set_current(DeviceContext& ctx, std::uint8_t slave, float current, L legacy, N new_reg) {
    // Without this check NaN would be encoded as word 0, which under the Legacy map means
    // -1023.984375. The check runs when the awaitable is awaited, not when the function is called.
    if (auto s = require_finite("current", current); !s) co_return s;
    // The fraction is dropped and the sign kept as a bit pattern: 150.7 is written as 150 and -3.0
    // as 0xFFFD.
    if (v3_protocol() == V3ProtocolVersion::New)
        co_return co_await write_single_register_once(ctx, slave, to_value(new_reg), i16_word(f32_to_i16(current)));
    // Here zero current is not word 0: it lies mid-range and gives 32767. A request of 1500 is
    // clamped to 1023.984375 and gives 65535, while the New map would write 1500.
    co_return co_await write_single_register_once(ctx, slave, to_value(legacy),
                                                  quantize_f32_value(V3_CURRENT_RANGE, current));
}

asio::awaitable<Status> set_switch(DeviceContext& ctx, std::uint8_t slave, N reg, bool enabled) {
    co_return co_await write_single_register_once(ctx, slave, to_value(reg), enabled ? 1 : 0);
}

// Minimum, then maximum; a failed minimum write leaves the maximum alone.
asio::awaitable<Status> set_limits(DeviceContext& ctx, std::uint8_t slave, std::uint16_t joint_id, N min_base,
                                   N max_base, std::uint16_t min, std::uint16_t max) {
    // Rejects a bad joint before either write, so an index error leaves both registers untouched.
    if (auto s = require_index("joint_id", joint_id, kV3NewJoints - 1); !s) co_return s;
    if (auto s = co_await write_single_register_once(ctx, slave, block_at(min_base, joint_id), min); !s) co_return s;
    // The pair is not atomic: if this write fails, its error is returned and the new minimum stays
    // written.
    co_return co_await write_single_register_once(ctx, slave, block_at(max_base, joint_id), max);
}

// Takes a finished register address, so that the global register and the per-joint block share one
// encoding. An index must be checked before the address is built.
asio::awaitable<Status> set_protect_current(DeviceContext& ctx, std::uint8_t slave, std::uint16_t reg, float current) {
    if (auto s = require_finite("current", current); !s) co_return s;
    co_return co_await write_single_register_once(ctx, slave, reg, i16_word(f32_to_i16(current)));
}

}  // namespace

// ---- Constants and settings -------------------------------------------------------------------

asio::awaitable<Result<float>> v3_get_constant(DeviceContext& ctx, std::uint8_t slave, V3Constant constant) {
    // Plain array indexing without a bounds check: `constant` has to be one of the enumerators
    // that have a row.
    const auto& c = kConstants[static_cast<std::size_t>(constant)];
    auto w = co_await read_input_word(ctx, slave, to_value(c.reg));
    if (!w) co_return std::unexpected(std::move(w.error()));
    // A BoardTemperature word of 41 is returned as 41.0. For the other constants word 0 means
    // -1023.984375 and word 65535 means 1023.984375.
    co_return c.current_range ? dequantize_u16_value(V3_CURRENT_RANGE, *w) : static_cast<float>(*w);
}

asio::awaitable<Status> v3_set_calibration_current(DeviceContext& ctx, std::uint8_t slave, float current) {
    return set_current(ctx, slave, current, L::CalibrationCurrent, N::CalibrationCurrent);
}

asio::awaitable<Status> v3_set_max_continuous_current(DeviceContext& ctx, std::uint8_t slave, float current) {
    return set_current(ctx, slave, current, L::MaxContinuousCurrent, N::MaxContinuousCurrent);
}

asio::awaitable<Status> v3_set_max_acceleration(DeviceContext& ctx, std::uint8_t slave, float accel) {
    // Comes before the value check, so under the New map this error is returned for any `accel`,
    // NaN included, and nothing is sent.
    if (v3_protocol() == V3ProtocolVersion::New) co_return fail("MaxAcceleration register removed in V1.4 new protocol");
    if (auto s = require_finite("accel", accel); !s) co_return s;
    // Acceleration shares the velocity encoding: it is clamped to -32767..32767, and 0 becomes
    // word 32767.
    co_return co_await write_single_register_once(ctx, slave, to_value(L::MaxAcceleration),
                                                  quantize_f32_value(V3_VELOCITY_RANGE, accel));
}

// ---- New map ----------------------------------------------------------------------------------

asio::awaitable<Status> v3_new_set_teaching_mode(DeviceContext& ctx, std::uint8_t slave, bool enabled) {
    return set_switch(ctx, slave, N::TeachingMode, enabled);
}

asio::awaitable<Status> v3_new_set_touch_screen(DeviceContext& ctx, std::uint8_t slave, bool enabled) {
    return set_switch(ctx, slave, N::TouchScreenSwitch, enabled);
}

// The reset is triggered by writing 1, so it goes through the switch helper with a fixed value.
asio::awaitable<Status> v3_new_reset_finger_defaults(DeviceContext& ctx, std::uint8_t slave) {
    return set_switch(ctx, slave, N::ResetFingerDefaults, true);
}

// The limits are passed on as ready register words, with no scaling from degrees.
asio::awaitable<Status> v3_new_set_joint_position_limits(DeviceContext& ctx, std::uint8_t slave,
                                                         std::uint16_t joint_id, std::uint16_t min_pos,
                                                         std::uint16_t max_pos) {
    return set_limits(ctx, slave, joint_id, N::JointMinPositionBase, N::JointMaxPositionBase, min_pos, max_pos);
}

asio::awaitable<Status> v3_new_set_joint_speed_limits(DeviceContext& ctx, std::uint8_t slave, std::uint16_t joint_id,
                                                      std::uint16_t min_speed, std::uint16_t max_speed) {
    return set_limits(ctx, slave, joint_id, N::JointMinSpeedBase, N::JointMaxSpeedBase, min_speed, max_speed);
}

asio::awaitable<Status> v3_new_set_global_protect_current(DeviceContext& ctx, std::uint8_t slave, float current) {
    return set_protect_current(ctx, slave, to_value(N::GlobalProtectCurrent), current);
}

asio::awaitable<Status> v3_new_set_joint_protect_current(DeviceContext& ctx, std::uint8_t slave,
                                                         std::uint16_t joint_id, float current) {
    // Joint 21 would address the register just past the block. This test precedes the one for a
    // finite current, so a call with both arguments bad reports the index.
    if (auto s = require_index("joint_id", joint_id, kV3NewJoints - 1); !s) co_return s;
    co_return co_await set_protect_current(ctx, slave, block_at(N::JointProtectCurrentBase, joint_id), current);
}

}  // namespace qv::halvex::api
