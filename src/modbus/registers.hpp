// Register access: the four primitives every device operation uses, and their wrappers.
// Each primitive picks the transport of the context (CAN FD, a registered read or write
// callback, or the Modbus RTU client), and on the RTU client bounds every attempt by
// REGISTER_TIMEOUT and repeats failed attempts. Callers hold the context's lock for the whole
// call and co_await at once (spans passed in must outlive the call).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "modbus/device_ctx.hpp"
#include "modbus/rtu.hpp"
#include "proto/enum_model.hpp"
#include "utils/error.hpp"

namespace qv::modbus {

// Bound on one request attempt on the RTU client.
inline constexpr std::chrono::milliseconds REGISTER_TIMEOUT{100};
// Attempts of an operation that retries.
inline constexpr unsigned RETRY_ATTEMPTS = 2;

// The branches of register access that do not go through the RTU client: the user's Python
// Modbus callbacks and the CAN FD carriage. Contexts start with the one that uses the
// callback registry and the CAN FD layer; tests put their own in its place.
class RegisterTransport {
public:
    virtual ~RegisterTransport() = default;
    // The registered read callback of that kind, called; nullopt when none is registered.
    virtual std::optional<Result<std::vector<std::uint16_t>>> read_callback(
        RegisterKind kind, std::uint8_t slave, std::uint16_t address, std::uint16_t count) = 0;
    // The registered write callback, called; nullopt when none is registered.
    virtual std::optional<Status> write_callback(std::uint8_t slave, std::uint16_t address,
                                                 std::span<const std::uint16_t> values) = 0;
    // Register read over CAN FD (contexts whose canfd flag is set).
    virtual asio::awaitable<Result<std::vector<std::uint16_t>>> canfd_read(
        std::uint8_t master_id, std::uint8_t slave, RegisterKind kind, std::uint16_t address,
        std::uint16_t count) = 0;
    // Register write over CAN FD (0x06 or 0x10). Fails unless the slave confirmed it with a
    // valid reply; a broadcast (slave 0) gets none and succeeds once it was sent.
    virtual asio::awaitable<Status> canfd_write(std::uint8_t master_id, std::uint8_t slave,
                                              FunctionCode function, std::uint16_t address,
                                              std::span<const std::uint16_t> values) = 0;
};

// The transport that contexts created from now on start with (the callback registry and
// the CAN FD layer until another is installed).
void install_register_transport(std::shared_ptr<RegisterTransport> transport);
std::shared_ptr<RegisterTransport> installed_register_transport();

// ---- Primitives ----------------------------------------------------------------------------

[[nodiscard]] asio::awaitable<Result<std::vector<std::uint16_t>>> read_holding_registers(
    DeviceContext& ctx, std::uint8_t slave, std::uint16_t address, std::uint16_t count);
[[nodiscard]] asio::awaitable<Result<std::vector<std::uint16_t>>> read_input_registers(
    DeviceContext& ctx, std::uint8_t slave, std::uint16_t address, std::uint16_t count, bool retry);
[[nodiscard]] asio::awaitable<Status> write_single_register(DeviceContext& ctx, std::uint8_t slave,
                                                            std::uint16_t address, std::uint16_t value,
                                                            bool retry);
[[nodiscard]] asio::awaitable<Status> write_multiple_registers(DeviceContext& ctx, std::uint8_t slave,
                                                               std::uint16_t address,
                                                               std::span<const std::uint16_t> values,
                                                               bool retry);

// ---- Wrappers ------------------------------------------------------------------------------

[[nodiscard]] asio::awaitable<Status> write_register_bool_with_retry(DeviceContext& ctx, std::uint8_t slave,
                                                                     std::uint16_t address, bool value);
[[nodiscard]] asio::awaitable<Status> write_register_bool_once(DeviceContext& ctx, std::uint8_t slave,
                                                               std::uint16_t address, bool value);
[[nodiscard]] asio::awaitable<Status> write_single_register_with_retry(DeviceContext& ctx, std::uint8_t slave,
                                                                       std::uint16_t address, std::uint16_t value);
[[nodiscard]] asio::awaitable<Status> write_single_register_once(DeviceContext& ctx, std::uint8_t slave,
                                                                 std::uint16_t address, std::uint16_t value);
[[nodiscard]] asio::awaitable<Status> write_multiple_registers_with_retry(DeviceContext& ctx, std::uint8_t slave,
                                                                          std::uint16_t address,
                                                                          std::span<const std::uint16_t> values);
[[nodiscard]] asio::awaitable<Status> write_multiple_registers_once(DeviceContext& ctx, std::uint8_t slave,
                                                                    std::uint16_t address,
                                                                    std::span<const std::uint16_t> values);
// The first value of a one-register read.
[[nodiscard]] asio::awaitable<Result<std::uint16_t>> read_holding_register(DeviceContext& ctx, std::uint8_t slave,
                                                                           std::uint16_t address);
[[nodiscard]] asio::awaitable<Result<bool>> read_holding_register_bool(DeviceContext& ctx, std::uint8_t slave,
                                                                       std::uint16_t address);
[[nodiscard]] asio::awaitable<Result<std::uint16_t>> read_input_register(DeviceContext& ctx, std::uint8_t slave,
                                                                         std::uint16_t address);
[[nodiscard]] asio::awaitable<Result<std::vector<std::uint16_t>>> read_input_registers_with_retry(
    DeviceContext& ctx, std::uint8_t slave, std::uint16_t address, std::uint16_t count);
[[nodiscard]] asio::awaitable<Result<std::vector<std::uint16_t>>> read_input_registers_once(
    DeviceContext& ctx, std::uint8_t slave, std::uint16_t address, std::uint16_t count);
// The same, for a probe that any answer of the slave will do: a reply still on its way to the
// last request (a read of the same length) answers it too, so it goes out at once.
[[nodiscard]] asio::awaitable<Result<std::vector<std::uint16_t>>> read_input_registers_once_answered_by_last(
    DeviceContext& ctx, std::uint8_t slave, std::uint16_t address, std::uint16_t count);
// Two characters per register, high byte first, trailing NULs removed.
[[nodiscard]] asio::awaitable<Result<std::string>> read_input_registers_string(
    DeviceContext& ctx, std::uint8_t slave, std::uint16_t address, std::uint16_t count);

// For operations that need a fixed number of values: fails with "expected {} values, received
// {}" when a reply carries fewer, so that no operation reads past what arrived.
[[nodiscard]] Status require_values(std::span<const std::uint16_t> values, std::size_t expected);

}  // namespace qv::modbus
