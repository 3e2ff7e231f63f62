// Settings and data of the generation-3 touch modules.
#include "halvex/api/v3_touch.hpp"

#include "modbus/registers.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"

namespace qv::halvex::api {

namespace {

using modbus::DeviceContext;
using R3 = RegisterAddressV3;
using R3New = RegisterAddressV3New;

// Settings block in register order: with the switches from 20000, they take 20000-20010, the
// clear-all 20011, the per-module clears 20012-20022 and the data type 20023.
constexpr std::uint16_t kEnableBase = to_value(R3::V3TouchEnableBase);
constexpr std::uint16_t kClearAll = to_value(R3::V3TouchClearAll);
constexpr std::uint16_t kClearBase = to_value(R3::V3TouchClearBase);
constexpr std::uint16_t kDataType = to_value(R3::V3TouchDataType);
constexpr std::uint16_t kSummary = to_value(R3::V3TouchSummaryBase);

// The settings block is packed: switches, clear-all, per-module clears, data type.
static_assert(register_count(R3::V3TouchEnableBase) == V3_TOUCH_MODULES);
// Single-module access adds the module id to a base, so if two of these ranges overlapped, a
// switch write could land on a clear register. A change in the register map that moves one of them
// stops the build here.
static_assert(kClearAll == kEnableBase + V3_TOUCH_MODULES);
static_assert(kClearBase == kClearAll + 1 && register_count(R3::V3TouchClearBase) == V3_TOUCH_MODULES);
static_assert(kDataType == kClearBase + V3_TOUCH_MODULES);
// Both maps name the same registers.
static_assert(to_value(R3New::TouchEnableBase) == kEnableBase && to_value(R3New::TouchClearAll) == kClearAll &&
              to_value(R3New::TouchClearBase) == kClearBase && to_value(R3New::TouchDataType) == kDataType &&
              to_value(R3New::TouchSummaryBase) == kSummary &&
              to_value(R3New::TouchPalmArray) == V3_TOUCH_MODULE_LAYOUT[0].address &&
              to_value(R3New::TouchPinkyPadArray) == V3_TOUCH_MODULE_LAYOUT[V3_TOUCH_MODULES - 1].address);

// Adds up the array sizes at compile time; the check below pins the sum, so a change to the size
// of one array stops the build.
constexpr std::size_t total_points() {
    std::size_t n = 0;
    for (const auto& m : V3_TOUCH_MODULE_LAYOUT) n += m.points;
    return n;
}
static_assert(total_points() == 389);

// Protects the register arithmetic as well as the indexing of the layout and name tables, so
// functions that take a module id call it before anything else. Id 10 passes, id 11 fails.
Status check_module(std::uint8_t module_id) {
    if (module_id >= V3_TOUCH_MODULES) return fail("module_id must be 0..10, got {}", module_id);
    return {};
}

// Does no range check of its own: the id must already have passed check_module. The sum is
// computed as an int, hence the cast back; base 20012 with id 3 gives 20015.
std::uint16_t module_register(std::uint16_t base, std::uint8_t module_id) {
    return static_cast<std::uint16_t>(base + module_id);
}

}  // namespace

// ---- Settings ----------------------------------------------------------------------------------

asio::awaitable<Status> v3_set_touch_module_enabled(DeviceContext& ctx, std::uint8_t slave, std::uint8_t module_id,
                                                    bool enabled) {
    if (auto ok = check_module(module_id); !ok) co_return ok;
    co_return co_await modbus::write_register_bool_with_retry(ctx, slave, module_register(kEnableBase, module_id),
                                                              enabled);
}

asio::awaitable<Result<bool>> v3_get_touch_module_enabled(DeviceContext& ctx, std::uint8_t slave,
                                                          std::uint8_t module_id) {
    // The check yields a Status but this function returns a Result<bool>, so the error is moved
    // into the other type; the setter can return the Status as it stands.
    if (auto ok = check_module(module_id); !ok) co_return fail(std::move(ok.error()));
    auto value = co_await modbus::read_holding_register(ctx, slave, module_register(kEnableBase, module_id));
    if (!value) co_return fail(std::move(value.error()));
    // Any non-zero word counts as on, the same reading as in the mask of all modules.
    co_return *value != 0;
}

// Writes the eleven switches with one multi-register request, so a module whose bit is clear is
// switched off, not left as it was. To change a single module, use v3_set_touch_module_enabled.
asio::awaitable<Status> v3_set_all_touch_modules_enabled(DeviceContext& ctx, std::uint8_t slave,
                                                         std::uint16_t bits) {
    std::array<std::uint16_t, V3_TOUCH_MODULES> words{};
    // One word per module, 0 or 1: bits 0x0405 turn words 0, 2 and 10 into 1 and the other eight
    // into 0.
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = (bits >> i) & 1;
    co_return co_await modbus::write_multiple_registers_with_retry(ctx, slave, kEnableBase, words);
}

asio::awaitable<Result<std::uint16_t>> v3_get_all_touch_modules_enabled(DeviceContext& ctx, std::uint8_t slave) {
    auto r = co_await modbus::read_holding_registers(ctx, slave, kEnableBase, V3_TOUCH_MODULES);
    if (!r) co_return fail(std::move(r.error()));
    const auto& words = *r;
    // Words past the eleventh (a callback may send more) stand for no module.
    std::uint16_t mask = 0;
    // The reply's own length bounds the loop too, so a shorter reply is not read past its end and
    // leaves the remaining bits at 0. Non-zero words 0, 2 and 10 give 0x0405, the form the setter
    // takes.
    for (std::size_t i = 0; i < words.size() && i < V3_TOUCH_MODULES; ++i)
        if (words[i] != 0) mask |= static_cast<std::uint16_t>(1u << i);
    co_return mask;
}

asio::awaitable<Status> v3_reset_all_touch_pressure(DeviceContext& ctx, std::uint8_t slave) {
    co_return co_await modbus::write_single_register_with_retry(ctx, slave, kClearAll, 1);
}

// Writes 1 to the module's own clear register, leaving the other modules' clear registers
// untouched; module 3 uses 20015.
asio::awaitable<Status> v3_reset_touch_pressure(DeviceContext& ctx, std::uint8_t slave, std::uint8_t module_id) {
    if (auto ok = check_module(module_id); !ok) co_return ok;
    co_return co_await modbus::write_single_register_with_retry(ctx, slave, module_register(kClearBase, module_id), 1);
}

asio::awaitable<Status> v3_set_touch_data_type(DeviceContext& ctx, std::uint8_t slave, std::uint16_t data_type) {
    co_return co_await modbus::write_single_register_with_retry(ctx, slave, kDataType, data_type);
}

asio::awaitable<Result<std::uint16_t>> v3_get_touch_data_type(DeviceContext& ctx, std::uint8_t slave) {
    co_return co_await modbus::read_holding_register(ctx, slave, kDataType);
}

// ---- Data --------------------------------------------------------------------------------------

asio::awaitable<Result<std::vector<std::uint16_t>>> v3_get_touch_summary(DeviceContext& ctx, std::uint8_t slave) {
    auto r = co_await modbus::read_input_registers_once(ctx, slave, kSummary, V3_TOUCH_SUMMARY_COUNT);
    if (!r) co_return fail(std::move(r.error()));
    // Logged before the length check, so a short reply still shows up in the debug output.
    QV_DEBUG(kV3TouchTarget, "v3_get_touch_summary: {}", bracketed_list(*r));
    // Sixteen values or none: a short reply is no summary.
    if (auto ok = modbus::require_values(*r, V3_TOUCH_SUMMARY_COUNT); !ok) co_return fail(std::move(ok.error()));
    co_return std::move(*r);
}

// Unlike the summary, the reply is not checked against layout.points, so callers must go by the
// size of the returned vector.
asio::awaitable<Result<std::vector<std::uint16_t>>> v3_get_touch_module_data(DeviceContext& ctx, std::uint8_t slave,
                                                                            std::uint8_t module_id) {
    if (auto ok = check_module(module_id); !ok) co_return fail(std::move(ok.error()));
    // The check above keeps this index in range; the entry supplies both the start address and the
    // number of registers to ask for.
    const V3TouchModuleLayout& layout = V3_TOUCH_MODULE_LAYOUT[module_id];
    auto r = co_await modbus::read_input_registers_once(ctx, slave, layout.address, layout.points);
    if (!r) co_return fail(std::move(r.error()));
    QV_DEBUG(kV3TouchTarget, "v3_get_touch_module_data[{}={}]: {}", module_id, V3_TOUCH_MODULE_NAMES[module_id],
             bracketed_list(*r));
    co_return std::move(*r);
}

// Takes twelve requests in sequence, the summary first and then one per module, each a single
// attempt.
asio::awaitable<Result<V3TouchData>> v3_get_all_touch_data(DeviceContext& ctx, std::uint8_t slave) {
    auto summary = co_await v3_get_touch_summary(ctx, slave);
    if (!summary) co_return fail(std::move(summary.error()));
    V3TouchData out{std::move(*summary), {}};
    out.modules.reserve(V3_TOUCH_MODULES);
    // Arrays are appended in id order, so out.modules[m] belongs to module m. Returning at the
    // first failure keeps that true, since a skipped module would shift the ones after it.
    for (std::uint8_t m = 0; m < V3_TOUCH_MODULES; ++m) {
        auto values = co_await v3_get_touch_module_data(ctx, slave, m);
        if (!values) co_return fail(std::move(values.error()));
        out.modules.push_back(std::move(*values));
    }
    co_return out;
}

}  // namespace qv::halvex::api
