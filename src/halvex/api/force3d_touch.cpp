// Force3D summary and finger arrays.
#include "halvex/api/force3d_touch.hpp"

#include "halvex/api/touch_sensor.hpp"
#include "modbus/registers.hpp"
#include "proto/halvex/register_maps.hpp"

namespace qv::halvex::api {

namespace {

using modbus::DeviceContext;
using RF = RegisterAddressForce3D;

constexpr std::uint16_t kSummary = to_value(RF::SummaryIndexFxFy);
constexpr std::uint16_t kSummaryCount = 2 * FORCE3D_FINGERS;
constexpr std::uint16_t kArrayCount = register_count(RF::ArrayIndexBase);
// Ties the register map to the decoder: eight consecutive registers from the index finger's FxFy
// must end at the little finger's Fz. If the map changes at either end, the build stops here
// instead of forces being assigned to the wrong finger.
static_assert(to_value(RF::SummaryPinkyFz) == kSummary + kSummaryCount - 1);
static_assert(kArrayCount == 2 * FORCE3D_POINTS);

}  // namespace

Force3DPoint decode_force3d_point(std::uint16_t fxfy, std::uint16_t fz) {
    // The casts to int8_t restore the sign of each byte: 0xFE05 gives fx = -2 and fy = 5. Fz is
    // passed on unchanged.
    return {static_cast<std::int8_t>(fxfy >> 8), static_cast<std::int8_t>(fxfy & 0xFF), fz};
}

std::vector<Force3DPoint> decode_force3d_points(std::span<const std::uint16_t> regs) {
    std::vector<Force3DPoint> points;
    points.reserve(regs.size() / 2);
    // Testing i + 1 rather than size() - 1 keeps an empty span from wrapping around. Five
    // registers give two points, none give none.
    for (std::size_t i = 0; i + 1 < regs.size(); i += 2) points.push_back(decode_force3d_point(regs[i], regs[i + 1]));
    return points;
}

Force3DTouchData decode_force3d_summary(std::span<const std::uint16_t, 2 * FORCE3D_FINGERS> regs) {
    // Finger f takes registers 2f and 2f + 1, so finger 2 uses 4 and 5. The fixed span length
    // guarantees that all eight exist.
    auto finger = [&](std::size_t f) { return Force3DFingerData{decode_force3d_point(regs[2 * f], regs[2 * f + 1]), {}}; };
    return {finger(0), finger(1), finger(2), finger(3)};
}

asio::awaitable<Result<Force3DTouchData>> get_force3d_touch_summary(DeviceContext& ctx, std::uint8_t slave) {
    auto r = co_await modbus::read_input_registers_once(ctx, slave, kSummary, kSummaryCount);
    if (!r) co_return fail(std::move(r.error()));
    const auto& regs = *r;
    // first<8>() requires at least eight registers, so a short reply must be refused before it;
    // extra registers are ignored.
    if (regs.size() < kSummaryCount) co_return fail("Force3D summary: invalid values length {}", regs.size());
    co_return decode_force3d_summary(std::span<const std::uint16_t>(regs).first<kSummaryCount>());
}

asio::awaitable<Result<std::vector<Force3DPoint>>> get_force3d_finger_array(DeviceContext& ctx, std::uint8_t slave,
                                                                           std::uint8_t finger) {
    if (auto h = touch_check(ctx, slave); !h) co_return fail(std::move(h.error()));
    // An index without an array gives an empty result, which must be ruled out before *base is
    // used for the read.
    const auto base = force3d_finger_array(finger);
    if (!base) co_return fail("Force3D: invalid finger index {}", finger);
    auto r = co_await modbus::read_input_registers_once(ctx, slave, to_value(*base), kArrayCount);
    if (!r) co_return fail(std::move(r.error()));
    const auto& regs = *r;
    if (regs.size() < kArrayCount) co_return fail("Force3D array: invalid values length {}", regs.size());
    // Cutting to 62 registers yields exactly 31 points, even from a longer reply.
    co_return decode_force3d_points(std::span<const std::uint16_t>(regs).first(kArrayCount));
}

}  // namespace qv::halvex::api
