// Finger limits and motor settings. Writes name their finger: four register pairs
// [finger index, value] from 938; reads take four blocks of six from 946, one register per
// finger, in the order minimum position, maximum position, maximum speed, maximum current.
#include <array>

#include "halvex/api/motor_config_roads.hpp"
#include "modbus/registers.hpp"
#include "utils/logging.hpp"

namespace qv::halvex::api {

namespace {

using namespace motor_config;
using modbus::DeviceContext;
using R2 = RegisterAddressV2;

constexpr std::size_t kFingers = 6;
constexpr std::uint16_t kBlockStart = to_value(R2::GetFingerMinPosition);
// Four limits times six fingers: 24 registers, 946 to 969.
constexpr std::uint16_t kBlockCount = 4 * kFingers;
constexpr std::uint16_t kPairsStart = to_value(R2::SetFingerMinPosition);

// One row per limit: the operation names and argument word used in the debug log, and the two
// places the limit lives. Writes go to `pair`, reads come from `block`, and the two are separate
// registers.
struct LimitSpec {
    const char* getter;
    const char* setter;
    const char* argument;
    R2 pair;   // [finger index, value]
    R2 block;  // six values, thumb first
};
// Rows must stay in the order of the `FingerLimit` enumerators, because `spec_of` uses the
// enumerator's value as the index. A swapped row would read and write a different limit without
// any error.
constexpr std::array<LimitSpec, 4> kLimits{{
    {"get_finger_min_position", "set_finger_min_position", "position", R2::SetFingerMinPosition,
     R2::GetFingerMinPosition},
    {"get_finger_max_position", "set_finger_max_position", "position", R2::SetFingerMaxPosition,
     R2::GetFingerMaxPosition},
    {"get_finger_max_speed", "set_finger_max_speed", "speed", R2::SetFingerMaxSpeed, R2::GetFingerMaxSpeed},
    {"get_finger_max_current", "set_finger_max_current", "current", R2::SetFingerMaxCurrent,
     R2::GetFingerMaxCurrent},
}};
// The bulk operations address everything from the first register, so the last block must begin 18
// registers after it (946 + 18 = 964) and the last pair 6 after the first (938 + 6 = 944). If the
// register numbers moved apart, the build would stop here.
static_assert(to_value(R2::GetFingerMaxCurrent) == kBlockStart + 3 * kFingers);
static_assert(to_value(R2::SetFingerMaxCurrent) == kPairsStart + 6);

// There is no bounds check, so `limit` must be one of the four enumerators.
const LimitSpec& spec_of(FingerLimit limit) { return kLimits[static_cast<std::size_t>(limit)]; }

// The register road, on a slave that keeps its limits there.
Status check_road(const DeviceContext& ctx, std::uint8_t slave) {
    // The link is checked before the slave, and both checks happen before any traffic.
    if (auto st = require_register_road(ctx); !st) return st;
    return require_zelto2_registers(ctx, slave);
}

// The four limit blocks in one read.
asio::awaitable<Result<std::array<std::uint16_t, kBlockCount>>> read_blocks(DeviceContext& ctx, std::uint8_t slave) {
    auto regs = co_await modbus::read_holding_registers(ctx, slave, kBlockStart, kBlockCount);
    if (!regs) co_return fail(std::move(regs.error()));
    const auto& values = *regs;
    // `settings_of` indexes all 24 entries, so a reply of any other length is refused as a whole
    // instead of being padded or cut.
    if (values.size() != kBlockCount)
        co_return fail("get_finger_settings: values length mismatch, expected: {}, got: {}", kBlockCount,
                       values.size());
    std::array<std::uint16_t, kBlockCount> out{};
    for (std::size_t k = 0; k < kBlockCount; ++k) out[k] = values[k];
    co_return out;
}

// A finger's four values lie one block apart: index 2 takes entries 2, 8, 14 and 20, which are
// registers 948, 954, 960 and 966. `i` must be below 6, or the entries would belong to the next
// limit.
MotorSettings settings_of(const std::array<std::uint16_t, kBlockCount>& blocks, std::size_t i) {
    return MotorSettings{blocks[i], blocks[kFingers + i], blocks[2 * kFingers + i], blocks[3 * kFingers + i]};
}

}  // namespace

asio::awaitable<Result<std::uint16_t>> get_finger_limit(DeviceContext& ctx, std::uint8_t slave, FingerLimit limit,
                                                        FingerId finger) {
    if (auto st = check_road(ctx, slave); !st) co_return fail(std::move(st.error()));
    const LimitSpec& spec = spec_of(limit);
    QV_DEBUG(kTarget, "{}: {}", spec.getter, finger);
    // The finger selects the address here, unlike in the setter: maximum speed of index 2 is 946 +
    // 12 + 2 = 960.
    co_return co_await modbus::read_holding_register(
        ctx, slave, static_cast<std::uint16_t>(to_value(spec.block) + finger_index(finger)));
}

asio::awaitable<Status> set_finger_limit(DeviceContext& ctx, std::uint8_t slave, FingerLimit limit, FingerId finger,
                                         std::uint16_t value) {
    if (auto st = check_road(ctx, slave); !st) co_return st;
    const LimitSpec& spec = spec_of(limit);
    QV_DEBUG(kTarget, "{}: {}, {}: {}", spec.setter, finger, spec.argument, value);
    // The finger index travels as data in front of the value, and both go out in one request so
    // that the value cannot be separated from its finger. Maximum position 800 for index 3 writes
    // 3 to register 940 and 800 to 941.
    const std::array<std::uint16_t, 2> pair{finger_index(finger), value};
    co_return co_await modbus::write_multiple_registers_with_retry(ctx, slave, to_value(spec.pair), pair);
}

asio::awaitable<Result<MotorSettings>> get_finger_settings(DeviceContext& ctx, std::uint8_t slave, FingerId finger) {
    if (auto st = check_road(ctx, slave); !st) co_return fail(std::move(st.error()));
    QV_DEBUG(kTarget, "get_finger_settings: {}", finger);
    // Reads the blocks of all fingers even for one, since that finger's values are not adjacent;
    // one request also means its four limits come from the same reply.
    auto blocks = co_await read_blocks(ctx, slave);
    if (!blocks) co_return fail(std::move(blocks.error()));
    co_return settings_of(*blocks, finger_index(finger));
}

asio::awaitable<Result<std::vector<MotorSettings>>> get_all_finger_settings(DeviceContext& ctx, std::uint8_t slave) {
    if (auto st = check_road(ctx, slave); !st) co_return fail(std::move(st.error()));
    QV_DEBUG(kTarget, "get_all_finger_settings");
    auto blocks = co_await read_blocks(ctx, slave);
    if (!blocks) co_return fail(std::move(blocks.error()));
    std::vector<MotorSettings> out;
    out.reserve(kFingers);
    // The records are cut from a single reply, so no further request is made per finger.
    for (std::size_t i = 0; i < kFingers; ++i) out.push_back(settings_of(*blocks, i));
    co_return out;
}

asio::awaitable<Status> set_finger_settings(DeviceContext& ctx, std::uint8_t slave, FingerId finger,
                                            MotorSettings settings) {
    if (auto st = check_road(ctx, slave); !st) co_return st;
    QV_DEBUG(kTarget, "set_finger_settings: {}, settings: {}", finger, describe(settings));
    // The index is repeated before each value because each register pair names its own finger. The
    // words must follow the pair order from 938 to 945: minimum position, maximum position,
    // maximum speed, maximum current.
    const std::uint16_t i = finger_index(finger);
    // The four pairs of the finger in one request.
    const std::array<std::uint16_t, 8> words{i, settings.min_position, i, settings.max_position,
                                             i, settings.max_speed,    i, settings.max_current};
    co_return co_await modbus::write_multiple_registers_with_retry(ctx, slave, kPairsStart, words);
}

}  // namespace qv::halvex::api
