// Turbo mode, its configuration and the auto-calibration switch: classic-CAN parameters 3, 4
// and 5, or holding registers 1030-1033 (generation 1) and 1065-1068 (every other hand).
// A classic-CAN switch reads as on only for the byte 1; a switch register for any value but 0.
#include <array>

#include <fmt/format.h>

#include "halvex/api/can_comm.hpp"
#include "halvex/api/motor_config_roads.hpp"
#include "halvex/api/road.hpp"
#include "modbus/registers.hpp"
#include "utils/logging.hpp"

namespace qv::halvex::api {

namespace {

using namespace motor_config;
using modbus::DeviceContext;
using R1 = RegisterAddressV1;
using R2 = RegisterAddressV2;
using P = CanParamAddress;

// The first flag stands for Protobuf, the place set_drives fills from `protobuf.has_value()`. It
// is false because these settings have no Protobuf form, so the functions below branch only for
// classic CAN and take the register path otherwise.
constexpr RoadForms kSettingForms{false, true, true};

// One hand generation's register numbers. read_switch selects a member through a
// pointer-to-member, so a single function can serve both switches.
struct TurboRegisters {
    std::uint16_t turbo;
    std::uint16_t config;  // interval, then duration
    std::uint16_t auto_calibration;
};
constexpr TurboRegisters kZelto1{to_value(R1::Turbo), to_value(R1::TurboInterval), to_value(R1::AutoCalibration)};
constexpr TurboRegisters kZelto2{to_value(R2::Turbo), to_value(R2::TurboInterval), to_value(R2::AutoCalibration)};
// The configuration is moved as one block of two registers starting at `config`. This stops the
// build if duration no longer follows interval directly in generation 1, or if the generation-2
// entry no longer spans both words.
static_assert(to_value(R1::TurboDuration) == kZelto1.config + 1 && register_count(R2::TurboInterval) == 2);

// The slave's registers, by its cached hardware type.
Result<TurboRegisters> registers_of(const DeviceContext& ctx, std::uint8_t slave) {
    auto h = cached_hardware_code(ctx, slave);
    if (!h) return std::unexpected(std::move(h.error()));
    // Codes below the first generation-2 code get the generation-1 numbers; that code itself and
    // those above it get the others.
    return *h < kFirstZelto2Code ? kZelto1 : kZelto2;
}

// A one-byte classic-CAN switch.
asio::awaitable<Result<bool>> can_switch(std::uint8_t slave, P param, const char* what) {
    auto data = co_await get_can_params(slave, param);
    if (!data) co_return fail(std::move(data.error()));
    // An empty reply has to end here, since `front()` on an empty container is undefined.
    if (data->empty()) co_return fail("{}: no response data", what);
    co_return data->front() == 1;
}

// A switch of the slave on either road; `reg` picks its register. With `log_outcome` the
// register read's outcome gets a Debug line under the operation's name.
asio::awaitable<Result<bool>> read_switch(DeviceContext& ctx, std::uint8_t slave, P param,
                                          std::uint16_t TurboRegisters::*reg, const char* what, bool log_outcome) {
    auto road = pick_road(ctx, kSettingForms);
    if (!road) co_return fail(std::move(road.error()));
    if (*road == Road::ClassicCan) co_return co_await can_switch(slave, param, what);
    // Looked up only after the classic-CAN return, because that road addresses the switch by
    // parameter and needs no hardware type.
    auto regs = registers_of(ctx, slave);
    if (!regs) co_return fail(std::move(regs.error()));
    auto on = co_await modbus::read_holding_register_bool(ctx, slave, (*regs).*reg);
    // Both lines come after the read and leave its result unchanged. The classic-CAN road has
    // already returned, so it logs no outcome here.
    if (log_outcome && on) QV_DEBUG(kTarget, "{}: Ok({})", what, *on);
    if (log_outcome && !on) QV_DEBUG(kTarget, "{}: Err({})", what, on.error().full());
    co_return on;
}

}  // namespace

// Duration comes first, then interval, each low byte first, which is the reverse of the register
// order. Interval 1000 (0x03E8) with duration 500 (0x01F4) gives F4 01 E8 03.
std::vector<std::uint8_t> turbo_config_bytes(TurboConfig config) {
    return {static_cast<std::uint8_t>(config.duration & 0xFF), static_cast<std::uint8_t>(config.duration >> 8),
            static_cast<std::uint8_t>(config.interval & 0xFF), static_cast<std::uint8_t>(config.interval >> 8)};
}

// Inverse of turbo_config_bytes: F4 01 E8 03 gives interval 1000 from bytes 2 and 3, and duration
// 500 from bytes 0 and 1. Fewer than four bytes fail; bytes after the fourth are ignored.
Result<TurboConfig> turbo_config_from_bytes(std::span<const std::uint8_t> data) {
    if (data.size() < 4) return fail("Invalid TurboConfig length: {}", data.size());
    return TurboConfig{static_cast<std::uint16_t>(data[2] | data[3] << 8),
                       static_cast<std::uint16_t>(data[0] | data[1] << 8)};
}

asio::awaitable<Result<bool>> get_turbo_mode_enabled(DeviceContext& ctx, std::uint8_t slave) {
    co_return co_await read_switch(ctx, slave, P::TurboSwitch, &TurboRegisters::turbo, "get_turbo_mode_enabled",
                                   false);
}

asio::awaitable<Status> set_turbo_mode_enabled(DeviceContext& ctx, std::uint8_t slave, bool enabled) {
    QV_DEBUG(kTarget, "set_turbo_mode_enabled, slave_id: {}, enabled: {}", slave, enabled);
    auto road = pick_road(ctx, kSettingForms);
    if (!road) co_return fail(std::move(road.error()));
    // Writes 1 for on, the one value can_switch reads back as on.
    if (*road == Road::ClassicCan) co_return co_await set_can_param_byte(slave, P::TurboSwitch, enabled ? 1 : 0);
    auto regs = registers_of(ctx, slave);
    if (!regs) co_return fail(std::move(regs.error()));
    co_return co_await modbus::write_register_bool_with_retry(ctx, slave, regs->turbo, enabled);
}

asio::awaitable<Result<TurboConfig>> get_turbo_config(DeviceContext& ctx, std::uint8_t slave) {
    auto road = pick_road(ctx, kSettingForms);
    if (!road) co_return fail(std::move(road.error()));
    if (*road == Road::ClassicCan) {
        auto data = co_await get_can_params(slave, P::TurboParam);
        if (!data) co_return fail(std::move(data.error()));
        // The byte decoder checks the length itself, so a short reply turns into its error.
        co_return turbo_config_from_bytes(*data);
    }
    auto regs = registers_of(ctx, slave);
    if (!regs) co_return fail(std::move(regs.error()));
    auto values = co_await modbus::read_holding_registers(ctx, slave, regs->config, 2);
    if (!values) co_return fail(std::move(values.error()));
    const auto& words = *values;
    // Checked before indexing, so that a reply with too few words becomes an error instead of a
    // read past its end.
    if (auto st = modbus::require_values(words, 2); !st) co_return fail(std::move(st.error()));
    co_return TurboConfig{words[0], words[1]};
}

asio::awaitable<Status> set_turbo_config(DeviceContext& ctx, std::uint8_t slave, TurboConfig config) {
    auto road = pick_road(ctx, kSettingForms);
    if (!road) co_return fail(std::move(road.error()));
    if (*road == Road::ClassicCan) co_return co_await set_can_params(slave, P::TurboParam, turbo_config_bytes(config));
    auto regs = registers_of(ctx, slave);
    if (!regs) co_return fail(std::move(regs.error()));
    // Register order, interval before duration, matching how get_turbo_config fills the struct
    // from words 0 and 1. Both go out in one write starting at `config`.
    const std::array<std::uint16_t, 2> words{config.interval, config.duration};
    co_return co_await modbus::write_multiple_registers_with_retry(ctx, slave, regs->config, words);
}

asio::awaitable<Result<bool>> get_auto_calibration_enabled(DeviceContext& ctx, std::uint8_t slave) {
    co_return co_await read_switch(ctx, slave, P::AutoCalibration, &TurboRegisters::auto_calibration,
                                   "get_auto_calibration_enabled", true);
}

}  // namespace qv::halvex::api
