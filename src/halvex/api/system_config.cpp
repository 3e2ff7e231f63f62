/*
 * Reads and changes how a hand is addressed and how fast it talks, and sends the commands that
 * restart it, put it into update mode or reset its settings. A setter settles the link first and
 * then, on the register road, uses the cached hardware code to choose between the New map, with
 * its own registers and rate codes, and the older one. Where a change counts only after a restart,
 * the setter calls reboot itself, still addressing the old slave id. Checks come before writes,
 * because a changed id or rate can leave the hand unreachable with the present settings.
 */
#include "halvex/api/system_config.hpp"

#include <array>

#include "callback/callback_rs.hpp"
#include "callback/can_io.hpp"
#include "halvex/api/can_comm.hpp"
#include "halvex/api/system_roads.hpp"
#include "halvex/device_ota_update.hpp"
#include "modbus/registers.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"

namespace qv::halvex::api {

namespace {

constexpr const char* kTarget = "qv_halvex_sdk::halvex::api::system_config";

using modbus::DeviceContext;
using R1 = RegisterAddressV1;
using R2 = RegisterAddressV2;
using R3 = RegisterAddressV3New;

// Read on every hand; written on every hand but those under the New generation-3 map.
constexpr std::uint16_t kSlaveIdRegister = to_value(R1::SlaveId);
constexpr std::uint16_t kBaudrateRegister = to_value(R1::Baudrate);
constexpr std::uint16_t kCanFdRegister = to_value(R2::BaudrateCAN);

// Protobuf slave ids: 254 is the broadcast address, never a hand's own id.
constexpr std::uint8_t kFirstProtobufId = 10;
// Ids 248 and up have no entry in the per-slave table: a hand moved there could not be reached.
constexpr std::uint8_t kLastProtobufId = 247;
// Modbus gives single devices the addresses 1 to 247; 0 is the broadcast address.
constexpr std::uint8_t kLastModbusId = 247;
// The classic-CAN identifier has four bits for the slave; 15 is left out.
constexpr std::uint8_t kLastCanIdChangeSlave = 14;

// Serves both links: as the second byte of the classic-CAN frame and as the value written to the
// reboot register.
constexpr std::uint8_t kRebootValue = 1;

// Register 1002 is the force level of generation-1 hands, not a CAN FD rate.
Status refuse_zelto1_canfd(std::uint8_t hardware_code) {
    // The getter and the setter both call this before using the register. On a generation-1 hand a
    // read would return a grip force as if it were a rate, and a write would change the grip.
    if (hardware_code < kFirstZelto2Code)
        return fail("CAN FD baudrate is not available on Zelto1 devices (register {} is their force level)",
                    kCanFdRegister);
    return {};
}

// A write to a generation-1 hand takes effect when it restarts.
asio::awaitable<Status> reboot_if_zelto1(DeviceContext& ctx, std::uint8_t slave, std::uint8_t hardware_code) {
    // Later hands report success here without anything being sent.
    if (hardware_code >= kFirstZelto2Code) co_return Status{};
    co_return co_await reboot(ctx, slave);
}

asio::awaitable<Status> classic_can_slave_id(std::uint8_t slave, std::uint8_t new_id) {
    // The limit applies to the hand's present id, which has to fit the CAN identifier of the two
    // exchanges that follow.
    if (slave > kLastCanIdChangeSlave) co_return fail("assertion failed: slave_id <= {}", kLastCanIdChangeSlave);
    if (auto st = co_await set_can_param_byte(slave, CanParamAddress::DeviceId, new_id); !st) co_return st;
    // The read-back still goes to the old id, because the hand takes up the new one only when
    // set_slave_id restarts it.
    auto back = co_await get_can_params(slave, CanParamAddress::DeviceId);
    // A failed exchange, unlike an empty reply, ends the call. The caller then sends no reboot,
    // although the new id has already been written.
    if (!back) co_return std::unexpected(std::move(back.error()));
    // The read-back is for the log only; an echo without a value still goes on to the reboot.
    if (back->empty())
        QV_WARN(kTarget, "verify new_id from can: no value in the reply");
    else
        QV_INFO(kTarget, "verify new_id from can: {}", back->front());
    co_return Status{};
}

// A reset on the register road: 1 in the New map's register (one attempt), else the
// confirmation word the hand requires.
asio::awaitable<Status> write_reset(DeviceContext& ctx, std::uint8_t slave, R3 new_map_register, R2 reg,
                                    bool retry_word) {
    // The hardware code has to be known first, because the two maps differ in the value as well as
    // the register: a plain 1 on the New map, the confirmation word on the older one. retry_word
    // matters only for the latter.
    auto h = cached_hardware_code(ctx, slave);
    if (!h) co_return std::unexpected(std::move(h.error()));
    if (is_new_map_hand(*h))
        co_return co_await modbus::write_single_register_once(ctx, slave, to_value(new_map_register), 1);
    co_return co_await modbus::write_single_register(ctx, slave, to_value(reg), RESET_CONFIRM_WORD, retry_word);
}

}  // namespace

// Only the low byte holds the code, so 0x0103 is looked up as 3.
Baudrate baudrate_from_register(std::uint16_t value) { return from_value<Baudrate>(value & 0xFF); }

// Searches the enum backwards by comparing each member's bit rate. A rate that no member has also
// gives Baud115200, so that answer does not prove the hand reported 115200.
Baudrate baudrate_from_bit_rate(std::uint32_t bits_per_second) {
    for (const auto& member : members_of<Baudrate>()) {
        const auto code = static_cast<Baudrate>(member.value);
        if (bit_rate(code) == bits_per_second) return code;
    }
    return Baudrate::Baud115200;
}

BaudrateCAN baudrate_can_from_register(std::uint16_t value) { return from_value<BaudrateCAN>(value & 0xFF); }

asio::awaitable<Result<SerialPortCfg>> get_serialport_cfg(DeviceContext& ctx, std::uint8_t slave) {
    if (ctx.protobuf_link()) {
        auto cfg = co_await ctx.protobuf_link()->get_serial_port_cfg(slave);
        if (!cfg) co_return std::unexpected(std::move(cfg.error()));
        // A Protobuf hand reports its rate in bits per second instead of a register code, hence
        // the reverse lookup. The id is cut to its low byte.
        co_return SerialPortCfg{static_cast<std::uint8_t>(cfg->id & 0xFF), baudrate_from_bit_rate(cfg->baudrate)};
    }
    if (auto st = require_register_road(ctx); !st) co_return std::unexpected(std::move(st.error()));
    // Rate and id come from two separate reads, and both must succeed; a half-filled configuration
    // is never returned.
    auto rate = co_await modbus::read_holding_register(ctx, slave, kBaudrateRegister);
    if (!rate) co_return std::unexpected(std::move(rate.error()));
    auto id = co_await modbus::read_holding_register(ctx, slave, kSlaveIdRegister);
    if (!id) co_return std::unexpected(std::move(id.error()));
    co_return SerialPortCfg{static_cast<std::uint8_t>(*id & 0xFF), baudrate_from_register(*rate)};
}

asio::awaitable<Result<Baudrate>> get_serial_port_baudrate(DeviceContext& ctx, std::uint8_t slave) {
    if (auto st = require_register_road(ctx); !st) co_return std::unexpected(std::move(st.error()));
    QV_DEBUG(kTarget, "get_serial_port_baudrate");
    auto rate = co_await modbus::read_holding_register(ctx, slave, kBaudrateRegister);
    if (!rate) co_return std::unexpected(std::move(rate.error()));
    co_return baudrate_from_register(*rate);
}

asio::awaitable<Result<BaudrateCAN>> get_canfd_baudrate(DeviceContext& ctx, std::uint8_t slave) {
    if (auto st = require_register_road(ctx); !st) co_return std::unexpected(std::move(st.error()));
    // Looked up before the read because the register number alone does not tell what it holds;
    // that depends on the hand's generation.
    auto h = cached_hardware_code(ctx, slave);
    if (!h) co_return std::unexpected(std::move(h.error()));
    if (auto st = refuse_zelto1_canfd(*h); !st) co_return std::unexpected(std::move(st.error()));
    auto rate = co_await modbus::read_holding_register(ctx, slave, kCanFdRegister);
    if (!rate) co_return std::unexpected(std::move(rate.error()));
    co_return baudrate_can_from_register(*rate);
}

asio::awaitable<Status> set_serialport_baudrate(DeviceContext& ctx, std::uint8_t slave, Baudrate baudrate) {
    if (auto st = link_usable(ctx); !st) co_return st;
    QV_WARN(kTarget, "set_serialport_baudrate: {}", baudrate);
    if (ctx.protobuf_link()) {
        const auto& link = *ctx.protobuf_link();
        // The Protobuf command sets id and rate together, so the current configuration is fetched
        // first and its id sent back unchanged. If that read fails, nothing is written.
        auto cfg = co_await link.get_serial_port_cfg(slave);
        if (!cfg) co_return std::unexpected(std::move(cfg.error()));
        co_return co_await link.set_serial_port_cfg(slave, cfg->id, bit_rate(baudrate));
    }
    if (auto st = require_register_road(ctx); !st) co_return st;
    auto h = cached_hardware_code(ctx, slave);
    if (!h) co_return std::unexpected(std::move(h.error()));
    if (is_new_map_hand(*h)) {
        // The New map numbers its rates differently, so the enum value must not be written as it
        // is. A rate without a New-map code fails here, before any write.
        auto code = v3_rs485_baudrate(baudrate);
        if (!code) co_return std::unexpected(std::move(code.error()));
        co_return co_await modbus::write_single_register_once(ctx, slave, to_value(R3::Rs485Baudrate), to_value(*code));
    }
    if (auto st = co_await modbus::write_single_register_with_retry(ctx, slave, kBaudrateRegister, to_value(baudrate));
        !st)
        co_return st;
    // Reached only after a successful write; a failed one returns above and leaves the hand
    // running.
    co_return co_await reboot_if_zelto1(ctx, slave, *h);
}

asio::awaitable<Status> set_canfd_baudrate(DeviceContext& ctx, std::uint8_t slave, BaudrateCAN baudrate) {
    if (auto st = require_register_road(ctx); !st) co_return st;
    if (auto st = link_usable(ctx); !st) co_return st;
    QV_WARN(kTarget, "set_canfd_baudrate: {}", baudrate);
    auto h = cached_hardware_code(ctx, slave);
    if (!h) co_return std::unexpected(std::move(h.error()));
    if (auto st = refuse_zelto1_canfd(*h); !st) co_return st;
    if (is_new_map_hand(*h)) {
        // As with the serial rate, the enum value is translated for the New map, and a rate it
        // does not offer is refused before anything is sent.
        auto code = v3_canfd_baudrate(baudrate);
        if (!code) co_return std::unexpected(std::move(code.error()));
        co_return co_await modbus::write_single_register_once(ctx, slave, to_value(R3::CanFdBaudrate), to_value(*code));
    }
    // Generation-1 hands were refused above, so no reboot follows.
    co_return co_await modbus::write_single_register_with_retry(ctx, slave, kCanFdRegister, to_value(baudrate));
}

asio::awaitable<Status> set_slave_id(DeviceContext& ctx, std::uint8_t slave, std::uint8_t new_id) {
    if (auto st = link_usable(ctx); !st) co_return st;
    QV_WARN(kTarget, "set_slave_id: {}", new_id);
    if (ctx.protobuf_link()) {
        // Tested before any traffic: 9 and 248 are refused, 10 and 247 accepted.
        if (new_id < kFirstProtobufId || new_id > kLastProtobufId)
            co_return fail("invalid slave id for Protobuf: {} (must be {}-{})", new_id, kFirstProtobufId,
                           kLastProtobufId);
        const auto& link = *ctx.protobuf_link();
        auto cfg = co_await link.get_serial_port_cfg(slave);
        if (!cfg) co_return std::unexpected(std::move(cfg.error()));
        // The mirror image of set_serialport_baudrate: the new id goes out with the rate just
        // read, so the rate stays as it was.
        co_return co_await link.set_serial_port_cfg(slave, new_id, cfg->baudrate);
    }
    if (on_classic_can(ctx)) {
        if (auto st = co_await classic_can_slave_id(slave, new_id); !st) co_return st;
        // Addresses the old id on purpose, since the hand answers to it until it has restarted.
        co_return co_await reboot(ctx, slave);
    }
    if (auto st = require_register_road(ctx); !st) co_return st;
    // The Modbus range is tested only here because the links handled above have id rules of their
    // own. It also keeps a hand from being given 0, the broadcast address.
    if (new_id < 1 || new_id > kLastModbusId) co_return fail("invalid slave id: {}", new_id);
    auto h = cached_hardware_code(ctx, slave);
    if (!h) co_return std::unexpected(std::move(h.error()));
    if (is_new_map_hand(*h))
        co_return co_await modbus::write_single_register_once(ctx, slave, to_value(R3::SlaveId), new_id);
    if (auto st = co_await modbus::write_single_register_once(ctx, slave, kSlaveIdRegister, new_id); !st) co_return st;
    // Uses the old id as well: a generation-1 hand keeps it until this restart.
    co_return co_await reboot_if_zelto1(ctx, slave, *h);
}

asio::awaitable<Status> reboot(DeviceContext& ctx, std::uint8_t slave) {
    if (auto st = link_usable(ctx); !st) co_return st;
    QV_WARN(kTarget, "send reboot command");
    // Taken before the hardware code is looked up, so a classic-CAN hand can be restarted without
    // a cached code.
    if (on_classic_can(ctx)) {
        // The slave number is packed into a four-bit field of the CAN identifier, so it has to be
        // checked before the identifier is built.
        if (auto st = check_slave(slave); !st) co_return st;
        // Two bytes, unpadded; the hand restarts without answering.
        const std::array<std::uint8_t, 2> frame{static_cast<std::uint8_t>(to_value(CanParamAddress::StoreAndReboot)),
                                                kRebootValue};
        // With no answer to wait for, success means that the frame was handed over, not that the
        // hand has restarted.
        co_return callback::can_write(slave, can_identifier(slave, CanCmd::ParamConfig, CanChannel::All), frame);
    }
    if (auto st = require_register_road(ctx); !st) co_return st;
    auto h = cached_hardware_code(ctx, slave);
    if (!h) co_return std::unexpected(std::move(h.error()));
    // Hands outside the New map all take the generation-2 address, generation-1 hands included.
    const std::uint16_t address = is_new_map_hand(*h) ? to_value(R3::SoftwareReboot) : to_value(R2::SetReboot);
    co_return co_await modbus::write_single_register_once(ctx, slave, address, kRebootValue);
}

// Three outcomes: hands below generation 3 share one register, and generation-3 hands use one of
// two, depending on the protocol version set at the moment of the call.
std::uint16_t enter_ota_register(std::uint8_t hardware_code) {
    if (hardware_code < kFirstZelto3Code) return to_value(R2::EnterOta);
    return v3_protocol() == V3ProtocolVersion::New ? to_value(R3::EnterOta) : to_value(RegisterAddressV3::OtaMode);
}

asio::awaitable<Status> enter_ota(DeviceContext& ctx, std::uint8_t slave) {
    if (auto st = link_usable(ctx); !st) co_return st;
    QV_WARN(kTarget, "send EnterOta command, slave_id: {}, protocol: {}", slave, ctx.protocol_type());
    if (on_classic_can(ctx)) {
        if (auto st = check_slave(slave); !st) co_return st;
        const std::uint32_t id = can_identifier(slave, CanCmd::ParamConfig, CanChannel::All);
        const std::array<std::uint8_t, 2> frame{static_cast<std::uint8_t>(to_value(CanParamAddress::EnterOta)), 1};
        // The lambda captures by reference, which works because id and frame live in this
        // coroutine's frame until the awaited request is done. Unlike a reboot, this command waits
        // for a reply.
        auto reply = co_await callback::run_can_io([&] { return can_request(slave, id, frame, 1); });
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        // Any reply counts as success; its content is only logged, not examined.
        QV_DEBUG(kTarget, "enter_ota_mode, resp_can_id: {:02X}, data: {}", reply->id, bracketed_list(reply->data));
        co_return Status{};
    }
    if (auto st = require_register_road(ctx); !st) co_return st;
    auto h = cached_hardware_code(ctx, slave);
    if (!h) co_return std::unexpected(std::move(h.error()));
    const std::uint16_t address = enter_ota_register(*h);
    if (*h < kFirstZelto3Code) QV_DEBUG(kTarget, "Sending Modbus EnterOta command to register: 0x{:04X}", address);
    co_return co_await modbus::write_single_register_once(ctx, slave, address, 1);
}

asio::awaitable<Status> reset_default_gesture(DeviceContext& ctx, std::uint8_t slave) {
    if (auto st = require_register_road(ctx); !st) co_return st;
    // The older map's confirmation word may be retried here, whereas reset_default_settings passes
    // false. On New-map hands the flag has no effect.
    co_return co_await write_reset(ctx, slave, R3::ResetFingerDefaults, R2::ResetGesture, true);
}

asio::awaitable<Status> reset_default_settings(DeviceContext& ctx, std::uint8_t slave) {
    // Classic CAN takes a plain 1 and needs neither the confirmation word nor the hardware code.
    if (on_classic_can(ctx)) co_return co_await set_can_param_byte(slave, CanParamAddress::ResetSettings, 1);
    if (auto st = require_register_road(ctx); !st) co_return st;
    co_return co_await write_reset(ctx, slave, R3::FactoryReset, R2::ResetSettings, false);
}

}  // namespace qv::halvex::api
