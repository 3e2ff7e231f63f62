// The Modbus RTU client on a serial stream, behind the small interface the register layer
// uses. One request at a time: the owner (the device context, under its lock) serialises
// calls. Every request may be abandoned at any await point; the next one starts clean.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "modbus/rtu.hpp"
#include "serial/base.hpp"
#include "utils/error.hpp"

namespace qv::modbus {

class ModbusClient {
public:
    virtual ~ModbusClient() = default;
    // Addresses `slave` in the requests that follow.
    virtual void set_slave(std::uint8_t slave) = 0;
    virtual asio::awaitable<ModbusResult<std::vector<std::uint16_t>>> read_holding_registers(
        std::uint16_t address, std::uint16_t count) = 0;
    virtual asio::awaitable<ModbusResult<std::vector<std::uint16_t>>> read_input_registers(
        std::uint16_t address, std::uint16_t count) = 0;
    virtual asio::awaitable<ModbusResult<void>> write_single_register(std::uint16_t address,
                                                                      std::uint16_t value) = 0;
    // `values` must stay alive until the request ends.
    virtual asio::awaitable<ModbusResult<void>> write_multiple_registers(
        std::uint16_t address, std::span<const std::uint16_t> values) = 0;
    // Gives up the transport and closes the port; at once when already disconnected. Later
    // requests fail with the transport error "disconnected".
    virtual asio::awaitable<Status> disconnect() = 0;
};

class RtuClient final : public ModbusClient {
public:
    explicit RtuClient(serial::SerialStream stream, std::uint8_t slave = 1);

    void set_slave(std::uint8_t slave) override { slave_ = slave; }
    std::uint8_t slave() const { return slave_; }
    bool connected() const { return stream_.has_value(); }

    asio::awaitable<ModbusResult<std::vector<std::uint16_t>>> read_holding_registers(
        std::uint16_t address, std::uint16_t count) override;
    asio::awaitable<ModbusResult<std::vector<std::uint16_t>>> read_input_registers(
        std::uint16_t address, std::uint16_t count) override;
    asio::awaitable<ModbusResult<void>> write_single_register(std::uint16_t address,
                                                              std::uint16_t value) override;
    asio::awaitable<ModbusResult<void>> write_multiple_registers(
        std::uint16_t address, std::span<const std::uint16_t> values) override;
    asio::awaitable<Status> disconnect() override;

private:
    // Longest RTU frame.
    static constexpr std::size_t kMaxFrame = 256;

    asio::awaitable<ModbusResult<std::vector<std::uint16_t>>> read_registers(RegisterRequest req);
    asio::awaitable<ModbusResult<void>> write(RegisterRequest req);
    // Sends the request in tx_ and reads one reply into rx_, checked for slave, function code
    // and CRC. Gives the reply's length.
    asio::awaitable<ModbusResult<std::size_t>> exchange(FunctionCode function);

    std::optional<serial::SerialStream> stream_;
    std::uint8_t slave_;
    std::vector<std::uint8_t> tx_;
    std::array<std::uint8_t, kMaxFrame> rx_{};
};

}  // namespace qv::modbus
