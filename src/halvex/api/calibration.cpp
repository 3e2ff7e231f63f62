/*
 * Sends the automatic calibration switch and the manual trigger down the road that fits the slave.
 * Classic CAN is tested first and ends in a parameter write; otherwise write_calibration picks the
 * register by the cached hardware code. The two commands differ in their address table, kAuto or
 * kManual, and in what follows: the code that write_calibration hands back tells
 * set_auto_calibration whether a reboot is due.
 */
#include "halvex/api/calibration.hpp"

#include <vector>

#include "halvex/api/can_comm.hpp"
#include "halvex/api/system_config.hpp"
#include "halvex/api/system_roads.hpp"
#include "modbus/registers.hpp"

namespace qv::halvex::api {

namespace {

using modbus::DeviceContext;

// The registers of one calibration command, by hand generation and map.
struct CalibrationRegisters {
    CanParamAddress can_param;
    RegisterAddressV1 zelto1;
    RegisterAddressV2 zelto2;
    RegisterAddressV3 legacy;
    RegisterAddressV3New new_map;
};

constexpr CalibrationRegisters kAuto{CanParamAddress::AutoCalibration, RegisterAddressV1::AutoCalibration,
                                     RegisterAddressV2::AutoCalibration, RegisterAddressV3::AutoCalibration,
                                     RegisterAddressV3New::AutoCalibration};
constexpr CalibrationRegisters kManual{CanParamAddress::ManualCalibration, RegisterAddressV1::ManualCalibration,
                                       RegisterAddressV2::ManualCalibration, RegisterAddressV3::ManualCalibration,
                                       RegisterAddressV3New::ManualCalibration};

// Writes `value` on the register road of the slave's hardware type: a generation-3 hand in one
// attempt, the others with up to two. Gives the hardware type code written for.
asio::awaitable<Result<std::uint8_t>> write_calibration(DeviceContext& ctx, std::uint8_t slave,
                                                        const CalibrationRegisters& regs, std::uint16_t value) {
    if (auto st = require_register_road(ctx); !st) co_return std::unexpected(std::move(st.error()));
    auto h = cached_hardware_code(ctx, slave);
    if (!h) co_return std::unexpected(std::move(h.error()));
    Status st;
    // The highest codes are split off first, so the other branch needs just one comparison to tell
    // generation 1 from generation 2.
    if (*h >= kFirstZelto3Code) {
        // The map setting is asked for at each write, so a changed setting counts from the next
        // call on.
        const std::uint16_t reg =
            v3_protocol() == V3ProtocolVersion::New ? to_value(regs.new_map) : to_value(regs.legacy);
        st = co_await modbus::write_single_register_once(ctx, slave, reg, value);
    } else {
        const std::uint16_t reg = *h < kFirstZelto2Code ? to_value(regs.zelto1) : to_value(regs.zelto2);
        st = co_await modbus::write_single_register_with_retry(ctx, slave, reg, value);
    }
    if (!st) co_return std::unexpected(std::move(st.error()));
    // The caller decides on the reboot by the same code that chose the register.
    co_return *h;
}

}  // namespace

asio::awaitable<Status> set_auto_calibration(DeviceContext& ctx, std::uint8_t slave, bool enabled) {
    const std::uint8_t value = enabled ? 1 : 0;
    if (on_classic_can(ctx)) co_return co_await set_can_param_byte(slave, kAuto.can_param, value);
    auto h = co_await write_calibration(ctx, slave, kAuto, value);
    if (!h) co_return std::unexpected(std::move(h.error()));
    // Reached only after a successful write. The reboot's status becomes the result, so an error
    // from here can mean that the switch itself was already written.
    if (*h < kFirstZelto2Code) co_return co_await reboot(ctx, slave);
    co_return Status{};
}

asio::awaitable<Status> calibrate_position(DeviceContext& ctx, std::uint8_t slave) {
    if (on_classic_can(ctx)) {
        // The value is one byte; set_can_params sends it as address, 1 and six zeros, 8 bytes in
        // all.
        std::vector<std::uint8_t> trigger{1};
        co_return co_await set_can_params(slave, kManual.can_param, std::move(trigger));
    }
    auto h = co_await write_calibration(ctx, slave, kManual, 1);
    if (!h) co_return std::unexpected(std::move(h.error()));
    co_return Status{};
}

}  // namespace qv::halvex::api
