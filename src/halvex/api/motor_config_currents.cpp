// Protected currents, the thumb auxiliary lock current and the finger unit mode: holding
// registers 930-937 on the register road, parameters 12, 13 and 16-21 on classic CAN (two
// bytes little-endian, the unit mode one byte). There is no Protobuf form.
#include <algorithm>

#include <fmt/format.h>

#include "halvex/api/can_comm.hpp"
#include "halvex/api/motor_config_roads.hpp"
#include "halvex/api/road.hpp"
#include "modbus/registers.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"

namespace qv::halvex::api {

namespace {

using namespace motor_config;
using modbus::DeviceContext;
using R2 = RegisterAddressV2;
using P = CanParamAddress;
using Bytes = std::vector<std::uint8_t>;

// The first flag is Protobuf: being false, it makes `pick_road` refuse that link, so the functions
// below only tell classic CAN from registers.
constexpr RoadForms kSettingForms{false, true, true};
constexpr std::size_t kFingers = 6;
// First of six consecutive registers, one per finger; the single and the whole-hand operations
// both count from here.
constexpr std::uint16_t kProtectedStart = to_value(R2::ProtectedCurrentThumbBase);
constexpr std::uint16_t kLockRegister = to_value(R2::LockCurrentThumbAux);
constexpr std::uint16_t kUnitModeRegister = to_value(R2::UnitMode);
// The most the hand takes as a lock current over classic CAN.
constexpr std::uint16_t kCanLockCurrentMax = 1000;

// Classic CAN or the register road; on the register road the slave must keep these settings
// at the generation-2 numbers.
Result<Road> setting_road(const DeviceContext& ctx, std::uint8_t slave) {
    auto road = pick_road(ctx, kSettingForms);
    if (!road) return road;
    // The generation matters only for register numbers. On classic CAN the settings are addressed
    // by parameter, so the slave's hardware type is not consulted here.
    if (*road == Road::Registers) {
        if (auto st = require_zelto2_registers(ctx, slave); !st) return fail(std::move(st.error()));
    }
    return road;
}

std::uint16_t protected_register(FingerId finger) {
    return static_cast<std::uint16_t>(kProtectedStart + finger_index(finger));
}

// Low byte first: 1000 is 0x03E8 and becomes E8 03.
Bytes le_bytes(std::uint16_t v) { return Bytes{static_cast<std::uint8_t>(v & 0xFF), static_cast<std::uint8_t>(v >> 8)}; }

// Reply data bytes 0 and 1, little-endian; `what` names the operation in the error.
Result<std::uint16_t> le_u16(std::span<const std::uint8_t> data, const char* what) {
    // Guards the two reads below. Bytes beyond the second are ignored, so a longer reply still
    // decodes.
    if (data.size() < 2) return fail("{}, data length mismatch, expected: 2, got: {}", what, data.size());
    // The shift binds tighter than the or, and both work on promoted ints, so the high byte is not
    // lost: E8 03 gives 0x03E8, which is 1000.
    return static_cast<std::uint16_t>(data[0] | data[1] << 8);
}

}  // namespace

// The road is settled first, so a refused link or hand costs no traffic. Classic CAN then decodes
// two reply bytes itself, while the register road returns the register as read.
asio::awaitable<Result<std::uint16_t>> get_finger_protected_current(DeviceContext& ctx, std::uint8_t slave,
                                                                    FingerId finger) {
    auto road = setting_road(ctx, slave);
    if (!road) co_return fail(std::move(road.error()));
    if (*road == Road::ClassicCan) {
        auto data = co_await get_can_params(slave, protected_current_param(finger));
        if (!data) co_return fail(std::move(data.error()));
        auto value = le_u16(*data, "get_finger_protected_current");
        // Covers a reply that arrived but was too short; the log line below needs a decoded value.
        if (!value) co_return value;
        QV_DEBUG(kTarget, "get_finger_protected_current: {}, value: {}", finger, *value);
        co_return value;
    }
    const std::uint16_t address = protected_register(finger);
    QV_DEBUG(kTarget, "get_finger_protected_current: {}, addr: {}", finger, address);
    co_return co_await modbus::read_holding_register(ctx, slave, address);
}

// Classic CAN asks for one finger at a time, six exchanges in all, while the register road needs a
// single read. A failure at any finger drops the values already collected, so the caller gets a
// full list or an error on classic CAN.
asio::awaitable<Result<std::vector<std::uint16_t>>> get_finger_protected_currents(DeviceContext& ctx,
                                                                                  std::uint8_t slave) {
    auto road = setting_road(ctx, slave);
    if (!road) co_return fail(std::move(road.error()));
    if (*road == Road::ClassicCan) {
        std::vector<std::uint16_t> out;
        out.reserve(kFingers);
        for (std::size_t k = 0; k < kFingers; ++k) {
            // The six parameters are consecutive, so index 0 is parameter 16 and index 5 is
            // parameter 21.
            auto data = co_await get_can_params(slave, from_value<P>(to_value(P::ProtectedCurrentThumbBase) + k));
            if (!data) co_return fail(std::move(data.error()));
            auto value = le_u16(*data, "get_finger_protected_currents");
            if (!value) co_return fail(std::move(value.error()));
            out.push_back(*value);
        }
        co_return out;
    }
    // As many values as the link delivers (a read callback may give more or fewer).
    auto regs = co_await modbus::read_holding_registers(ctx, slave, kProtectedStart, kFingers);
    if (!regs) co_return fail(std::move(regs.error()));
    const auto& values = *regs;
    co_return std::vector<std::uint16_t>(values.begin(), values.end());
}

asio::awaitable<Status> set_finger_protected_current(DeviceContext& ctx, std::uint8_t slave, FingerId finger,
                                                     std::uint16_t current) {
    auto road = setting_road(ctx, slave);
    if (!road) co_return fail(std::move(road.error()));
    // The value goes out unclamped on both roads; only the lock current has a classic-CAN ceiling.
    if (*road == Road::ClassicCan) co_return co_await set_can_params(slave, protected_current_param(finger), le_bytes(current));
    const std::uint16_t address = protected_register(finger);
    QV_DEBUG(kTarget, "set_finger_protected_current, finger: {}, addr: {}, protected_current: {}", finger, address,
             current);
    co_return co_await modbus::write_single_register_with_retry(ctx, slave, address, current);
}

asio::awaitable<Status> set_finger_protected_currents(DeviceContext& ctx, std::uint8_t slave,
                                                      std::span<const std::uint16_t> currents) {
    // Checked before the road is picked, so a wrong length fails the same way on any link. The
    // loop below reads exactly six entries, and the register write takes its count from the span,
    // so a longer list would run on into the registers that follow.
    if (currents.size() != kFingers) co_return fail("set_finger_protected_currents: protected_currents length must be 6");
    auto road = setting_road(ctx, slave);
    if (!road) co_return fail(std::move(road.error()));
    if (*road == Road::ClassicCan) {
        for (std::size_t k = 0; k < kFingers; ++k) {
            auto param = from_value<P>(to_value(P::ProtectedCurrentThumbBase) + k);
            // The temporary byte vector lives until the whole awaited expression has finished, so
            // it outlasts the exchange.
            if (auto st = co_await set_can_params(slave, param, le_bytes(currents[k])); !st) co_return st;
        }
        co_return Status{};
    }
    // All six values travel in one request, unlike the finger-by-finger exchanges above.
    co_return co_await modbus::write_multiple_registers_with_retry(ctx, slave, kProtectedStart, currents);
}

asio::awaitable<Result<std::uint16_t>> get_thumb_aux_lock_current(DeviceContext& ctx, std::uint8_t slave) {
    auto road = setting_road(ctx, slave);
    if (!road) co_return fail(std::move(road.error()));
    if (*road == Road::ClassicCan) {
        auto data = co_await get_can_params(slave, P::LockCurrentThumbAux);
        if (!data) co_return fail(std::move(data.error()));
        // An empty reply gets its own message. A single byte passes this test and fails in
        // `le_u16` with "expected: 2, got: 1".
        if (data->empty()) co_return fail("get_thumb_aux_lock_current: no response data");
        // The raw bytes are logged before decoding, so a reply that is too short to decode still
        // shows up in the log.
        QV_INFO(kTarget, "get_thumb_aux_lock_current, data: {}", bracketed_list(*data));
        auto value = le_u16(*data, "get_thumb_aux_lock_current");
        if (!value) co_return value;
        QV_DEBUG(kTarget, "get_thumb_aux_lock_current: {}", *value);
        co_return value;
    }
    QV_DEBUG(kTarget, "get_thumb_aux_lock_current, addr: {}", kLockRegister);
    co_return co_await modbus::read_holding_register(ctx, slave, kLockRegister);
}

asio::awaitable<Status> set_thumb_aux_lock_current(DeviceContext& ctx, std::uint8_t slave,
                                                   std::uint16_t lock_current) {
    auto road = setting_road(ctx, slave);
    if (!road) co_return fail(std::move(road.error()));
    // Only this road caps the value: 1500 is sent as 1000, bytes E8 03. The register road below
    // passes 1500 on as given, so the same call can leave different settings depending on the
    // link.
    if (*road == Road::ClassicCan)
        co_return co_await set_can_params(slave, P::LockCurrentThumbAux,
                                          le_bytes(std::min(lock_current, kCanLockCurrentMax)));
    QV_DEBUG(kTarget, "set_thumb_aux_lock_current, addr: {}, lock_current: {}", kLockRegister, lock_current);
    co_return co_await modbus::write_single_register_with_retry(ctx, slave, kLockRegister, lock_current);
}

asio::awaitable<Result<FingerUnitMode>> get_finger_unit_mode(DeviceContext& ctx, std::uint8_t slave) {
    auto road = setting_road(ctx, slave);
    if (!road) co_return fail(std::move(road.error()));
    // A starting value only; both branches overwrite it or return an error before it is used.
    FingerUnitMode mode = FingerUnitMode::Normalized;
    if (*road == Road::ClassicCan) {
        auto data = co_await get_can_params(slave, P::UnitMode);
        if (!data) co_return fail(std::move(data.error()));
        if (data->empty()) co_return fail("get_finger_unit_mode: no response data");
        // The reply is a single byte here, so `le_u16` does not apply. 1 gives Physical, while 0
        // or 2 gives Normalized.
        mode = unit_mode_from(data->front());
    } else {
        auto value = co_await modbus::read_holding_register(ctx, slave, kUnitModeRegister);
        if (!value) co_return fail(std::move(value.error()));
        // Only the low byte of the register counts, so 0x0101 also reads as Physical.
        mode = unit_mode_from(*value);
    }
    QV_DEBUG(kTarget, "get_finger_unit_mode: {}", mode);
    co_return mode;
}

asio::awaitable<Status> set_finger_unit_mode(DeviceContext& ctx, std::uint8_t slave, FingerUnitMode mode) {
    QV_INFO(kTarget, "set_finger_unit_mode, slave_id: {}, mode: {}", slave, mode);
    // The mode is cached per slave at the end, so an id outside the per-slave table must fail
    // before the hand is changed. `setting_road` alone would not ensure this, as it does not look
    // at the slave on classic CAN.
    if (auto h = ctx.checked_hardware_type(slave); !h) co_return fail(std::move(h.error()));
    auto road = setting_road(ctx, slave);
    if (!road) co_return fail(std::move(road.error()));
    // Narrowed to one byte because the classic-CAN parameter is one byte; the register write
    // widens the same code again.
    const auto code = static_cast<std::uint8_t>(to_value(mode));
    // Collects the outcome of whichever road is taken, so that one test below guards the cache
    // update for both.
    Status sent;
    if (*road == Road::ClassicCan) sent = co_await set_can_param_byte(slave, P::UnitMode, code);
    else sent = co_await modbus::write_single_register_with_retry(ctx, slave, kUnitModeRegister, code);
    if (!sent) co_return sent;
    // Only now: the motion commands scale by this mode, so it must be the hand's.
    ctx.set_slave_unit_mode(slave, mode);
    co_return Status{};
}

}  // namespace qv::halvex::api
