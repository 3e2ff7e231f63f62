// Pressure ("modulus") sensors of Zelto2TouchPressure hands: the data mode, the summary values
// and the detailed points of the five fingers and the palm.
#include <chrono>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "halvex/api/touch_sensor.hpp"
#include "modbus/registers.hpp"
#include "proto/halvex/register_maps.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"

namespace qv::halvex::api {

namespace {

using modbus::DeviceContext;
using R2 = RegisterAddressV2;

// The same holding register is read to learn the mode and written to change it.
constexpr std::uint16_t kDataType = to_value(R2::GetModulusSensorDataType);
constexpr std::uint16_t kSummary = to_value(R2::GetModulusTouchSummaryThumb);
constexpr std::uint16_t kDetail = to_value(R2::GetModulusTouchDataThumb);
// The thumb's register count stands for all five fingers; the assertions below tie that assumption
// to the register map.
constexpr std::uint16_t kFingerPoints = register_count(R2::GetModulusTouchDataThumb);
constexpr std::uint16_t kPalmPoints = register_count(R2::GetModulusTouchDataPalm);

// The detailed blocks lie back to back, the palm's last.
static_assert(to_value(R2::GetModulusTouchDataPalm) == kDetail + 5 * kFingerPoints);
// One read of MODULUS_DETAIL_COUNT registers from kDetail must cover the parts exactly, since
// get_modulus_touch_data cuts or rejects replies by this number.
static_assert(5 * kFingerPoints + kPalmPoints == MODULUS_DETAIL_COUNT);
// Summaries take one register per part with the palm last, which is what lets kSummary + index
// address a single part.
static_assert(to_value(R2::GetModulusTouchSummaryPalm) == kSummary + PRESSURE_PARTS - 1);

// The hand needs this long to report in a new data mode.
constexpr std::chrono::milliseconds kDataTypeSettle{500};

// Pressure check, index test, register-road check: a bad index is named before a missing link.
Status single_part_preamble(const DeviceContext& ctx, std::uint8_t slave, std::uint8_t index, const char* method) {
    if (auto h = pressure_check(ctx, slave); !h) return fail(std::move(h.error()));
    // Valid indexes run from 0 to PRESSURE_PARTS - 1, the last being the palm. The address
    // arithmetic of both callers relies on this bound.
    if (index >= PRESSURE_PARTS) return fail("{}: invalid index", method);
    return require_register_road(ctx);
}

}  // namespace

// The same checks as single_part_preamble, in the same order, for operations without a part index.
Status pressure_gate(const DeviceContext& ctx, std::uint8_t slave) {
    if (auto h = pressure_check(ctx, slave); !h) return fail(std::move(h.error()));
    return require_register_road(ctx);
}

asio::awaitable<Result<ModulusTouchDataType>> get_modulus_touch_data_type(DeviceContext& ctx, std::uint8_t slave) {
    if (auto ok = pressure_gate(ctx, slave); !ok) co_return fail(std::move(ok.error()));
    auto value = co_await modbus::read_holding_register(ctx, slave, kDataType);
    if (!value) co_return fail(std::move(value.error()));
    // The enum value is taken from the register's low byte; the high byte is dropped before the
    // conversion, so 0x0102 would be read as 0x02.
    co_return from_value<ModulusTouchDataType>(static_cast<std::uint8_t>(*value));
}

// Writes the mode and returns once the hand has had time to adopt it. It makes no hardware or road
// check itself, so a caller that needs one must run pressure_gate first.
asio::awaitable<Status> set_modulus_touch_data_type(DeviceContext& ctx, std::uint8_t slave,
                                                    ModulusTouchDataType data_type) {
    auto written = co_await modbus::write_single_register_with_retry(ctx, slave, kDataType, to_value(data_type));
    // A failed write returns at once; there is no new mode to wait for.
    if (!written) co_return written;
    // The caller still holds the context: nothing else reaches the hand meanwhile.
    asio::steady_timer settle(co_await asio::this_coro::executor, kDataTypeSettle);
    // The coroutine is suspended, so the thread stays free for other work. With use_awaitable an
    // aborted wait leaves as an exception and not as a Status.
    co_await settle.async_wait(asio::use_awaitable);
    co_return Status{};
}

// Reads the summaries of all parts in one request, so that element i of the result belongs to part
// i, the palm being last.
asio::awaitable<Result<std::vector<std::uint16_t>>> get_modulus_touch_summary(DeviceContext& ctx, std::uint8_t slave) {
    auto r = co_await modbus::read_input_registers_once(ctx, slave, kSummary, PRESSURE_PARTS);
    if (!r) co_return fail(std::move(r.error()));
    // Logged before the length test, so the values of a rejected short reply can still be seen.
    QV_DEBUG(kTouchTarget, "get_modulus_touch_summary, values: {}", bracketed_list(*r));
    // The collector keeps six values per reading: a short reply is no reading.
    if (auto ok = modbus::require_values(*r, PRESSURE_PARTS); !ok) co_return fail(std::move(ok.error()));
    co_return std::move(*r);
}

// Reads the detailed points of all parts in one request. In the flat result finger i starts at i *
// kFingerPoints and the palm at 5 * kFingerPoints.
asio::awaitable<Result<std::vector<std::uint16_t>>> get_modulus_touch_data(DeviceContext& ctx, std::uint8_t slave) {
    auto r = co_await modbus::read_input_registers_once(ctx, slave, kDetail, MODULUS_DETAIL_COUNT);
    if (!r) co_return fail(std::move(r.error()));
    auto& values = *r;
    // With values absent, the fixed offsets of the later parts would point past the end, so a
    // short reply is refused whole.
    if (values.size() < MODULUS_DETAIL_COUNT) {
        QV_WARN(kTouchTarget, "get_modulus_touch_data: insufficient values, expected {}, got: {}",
                MODULUS_DETAIL_COUNT, values.size());
        co_return fail("insufficient values length");
    }
    if (values.size() > MODULUS_DETAIL_COUNT) {
        QV_DEBUG(kTouchTarget, "get_modulus_touch_data: truncating {} -> {}, extra data: {}", values.size(),
                 MODULUS_DETAIL_COUNT,
                 bracketed_list(std::span<const std::uint16_t>(values).subspan(MODULUS_DETAIL_COUNT)));
        // Surplus values are cut off the end, which leaves the offsets of the parts unchanged.
        values.resize(MODULUS_DETAIL_COUNT);
    }
    QV_DEBUG(kTouchTarget, "get_modulus_touch_data, values: {}", bracketed_list(values));
    // values is a reference into r, so without the move the whole vector would be copied.
    co_return std::move(values);
}

asio::awaitable<Result<std::uint16_t>> get_single_modulus_touch_summary(DeviceContext& ctx, std::uint8_t slave,
                                                                       std::uint8_t index) {
    if (auto ok = single_part_preamble(ctx, slave, index, "get_single_modulus_touch_summary"); !ok)
        co_return fail(std::move(ok.error()));
    // Adding promotes to int, hence the cast back to a 16-bit register address.
    auto r = co_await modbus::read_input_registers_once(ctx, slave, static_cast<std::uint16_t>(kSummary + index), 1);
    if (!r) co_return fail(std::move(r.error()));
    const auto& regs = *r;
    // A callback may answer with an empty list: that is no value.
    if (auto ok = modbus::require_values(regs, 1); !ok) co_return fail(std::move(ok.error()));
    QV_DEBUG(kTouchTarget, "get_single_modulus_touch_summary, value: {}", regs[0]);
    // The first element exists here because require_values has already turned away an empty list.
    co_return regs[0];
}

asio::awaitable<Result<std::vector<std::uint16_t>>> get_single_modulus_touch_data(DeviceContext& ctx,
                                                                                 std::uint8_t slave,
                                                                                 std::uint8_t index) {
    if (auto ok = single_part_preamble(ctx, slave, index, "get_single_modulus_touch_data"); !ok)
        co_return fail(std::move(ok.error()));
    // This also holds for the palm: index 5 gives kDetail + 5 * kFingerPoints, the palm address
    // confirmed by the first assertion.
    const auto address = static_cast<std::uint16_t>(kDetail + kFingerPoints * index);
    // The palm block has its own length, so the finger count would ask for the wrong number of
    // registers there.
    const std::uint16_t count = index == PRESSURE_PARTS - 1 ? kPalmPoints : kFingerPoints;
    auto r = co_await modbus::read_input_registers_once(ctx, slave, address, count);
    if (!r) co_return fail(std::move(r.error()));
    QV_DEBUG(kTouchTarget, "get_single_modulus_touch_data, values: {}", bracketed_list(*r));
    co_return std::move(*r);
}

}  // namespace qv::halvex::api
