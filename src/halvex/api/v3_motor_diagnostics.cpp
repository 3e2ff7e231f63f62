// Motor diagnostics of the New map: hardware version, online mask, temperatures, serial numbers
// and firmware versions. Words pass unchanged; texts are two characters per register.
#include "halvex/api/v3_motor.hpp"
#include "halvex/api/v3_registers.hpp"
#include "utils/crc.hpp"

namespace qv::halvex::api {

namespace {

using N = RegisterAddressV3New;
using modbus::read_input_registers_once;

constexpr std::uint16_t kSnRegisters = register_count(N::Motor0Sn);
// Distance between the starts of two neighbouring serial numbers, taken from the first pair and
// applied to all motors. It is kept apart from the length kSnRegisters, since blocks need not
// touch.
constexpr std::uint16_t kSnStride = to_value(N::Motor1Sn) - to_value(N::Motor0Sn);

asio::awaitable<Result<std::string>> read_text(DeviceContext& ctx, std::uint8_t slave, std::uint16_t address,
                                               std::uint16_t count) {
    auto r = co_await read_input_registers_once(ctx, slave, address, count);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return registers_to_string(*r);
}

// Requests 21 registers from `base` in one read; element i belongs to joint i.
asio::awaitable<Result<std::vector<std::uint16_t>>> read_per_joint(DeviceContext& ctx, std::uint8_t slave, N base) {
    co_return co_await read_input_registers_once(ctx, slave, to_value(base), kV3NewJoints);
}

}  // namespace

// Not a coroutine itself: it hands back the awaitable of read_text. The numbers are copied into
// that coroutine, but `ctx` is held by reference and must outlive it.
asio::awaitable<Result<std::string>> v3_new_get_hardware_version(DeviceContext& ctx, std::uint8_t slave) {
    return read_text(ctx, slave, to_value(N::HardwareVersion), register_count(N::HardwareVersion));
}

asio::awaitable<Result<std::uint32_t>> v3_new_get_motor_online_status(DeviceContext& ctx, std::uint8_t slave) {
    auto r = co_await read_inputs_exactly(ctx, slave, to_value(N::MotorOnlineBase), 2);
    if (!r) co_return std::unexpected(std::move(r.error()));
    const auto& words = *r;
    // The first register is the high half: words 0x0001 and 0x8000 give 0x00018000. The widening
    // to 32 bits comes before the shift so that the upper bits are kept.
    co_return std::uint32_t{words[0]} << 16 | words[1];
}

asio::awaitable<Result<std::vector<std::uint16_t>>> v3_new_get_all_motor_temperatures(DeviceContext& ctx,
                                                                                     std::uint8_t slave) {
    return read_per_joint(ctx, slave, N::MotorTemperatureBase);
}

asio::awaitable<Result<std::uint16_t>> v3_new_get_motor_temperature(DeviceContext& ctx, std::uint8_t slave,
                                                                    std::uint16_t joint_id) {
    // Checked before the address is formed, since block_at adds any index it is given; 20 is the
    // last one accepted.
    if (auto s = require_index("joint_id", joint_id, kV3NewJoints - 1); !s)
        co_return std::unexpected(std::move(s.error()));
    co_return co_await read_input_word(ctx, slave, block_at(N::MotorTemperatureBase, joint_id));
}

asio::awaitable<Result<std::string>> v3_new_get_motor_sn(DeviceContext& ctx, std::uint8_t slave,
                                                         std::uint16_t motor_id) {
    if (auto s = require_index("motor_id", motor_id, kV3NewJoints - 1); !s)
        co_return std::unexpected(std::move(s.error()));
    // Motor 2 starts two strides after Motor0Sn.
    co_return co_await read_text(ctx, slave, block_at(N::Motor0Sn, kSnStride * motor_id), kSnRegisters);
}

// Reads one motor after another, 21 reads in total, each awaited before the next starts. The first
// failure returns its error and drops the serial numbers already collected.
asio::awaitable<Result<std::vector<std::string>>> v3_new_get_all_motor_sns(DeviceContext& ctx, std::uint8_t slave) {
    std::vector<std::string> sns;
    sns.reserve(kV3NewJoints);
    for (std::uint16_t motor = 0; motor < kV3NewJoints; ++motor) {
        auto sn = co_await v3_new_get_motor_sn(ctx, slave, motor);
        if (!sn) co_return std::unexpected(std::move(sn.error()));
        sns.push_back(std::move(*sn));
    }
    co_return sns;
}

// Versions stay raw words here, unlike the hardware version, which is decoded as text.
asio::awaitable<Result<std::vector<std::uint16_t>>> v3_new_get_motor_fw_versions(DeviceContext& ctx,
                                                                                std::uint8_t slave) {
    return read_per_joint(ctx, slave, N::MotorFwVersionBase);
}

}  // namespace qv::halvex::api
