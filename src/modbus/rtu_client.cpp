#include "modbus/rtu_client.hpp"

#include <cstring>

#include <fmt/format.h>

#include "utils/crc.hpp"

namespace qv::modbus {

namespace {

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

RtuClient::RtuClient(serial::SerialStream stream, std::uint8_t slave)
    : stream_(std::move(stream)), slave_(slave) {
    tx_.reserve(kMaxFrame);
}

asio::awaitable<ModbusResult<std::size_t>> RtuClient::exchange(FunctionCode function) {
    if (!stream_) co_return std::unexpected(ModbusError::transport("disconnected"));
    // A reply that arrived after an abandoned request must not answer this one.
    if (auto s = stream_->discard_input(); !s) co_return std::unexpected(ModbusError::transport(s.error().message()));
    if (auto s = co_await stream_->write_all(tx_); !s)
        co_return std::unexpected(ModbusError::transport(s.error().message()));

    // Slave, function code and the first byte that tells the length.
    if (auto s = co_await stream_->read_exact(std::span(rx_.data(), 3)); !s)
        co_return std::unexpected(ModbusError::transport(s.error().message()));
    if (rx_[0] != slave_)
        co_return std::unexpected(ModbusError::protocol(
            fmt::format("reply from slave {}, expected slave {}", rx_[0], slave_)));

    const auto fc = static_cast<std::uint8_t>(function);
    const bool is_exception = rx_[1] == (fc | 0x80);
    if (!is_exception && rx_[1] != fc)
        co_return std::unexpected(ModbusError::protocol(
            fmt::format("reply with function code 0x{:02X}, expected 0x{:02X}", rx_[1], fc)));

    std::size_t len = 8;
    if (is_exception)
        len = 5;
    else if (function == FunctionCode::ReadHoldingRegisters || function == FunctionCode::ReadInputRegisters)
        len = 5 + std::size_t{rx_[2]};
    if (auto s = co_await stream_->read_exact(std::span(rx_.data() + 3, len - 3)); !s)
        co_return std::unexpected(ModbusError::transport(s.error().message()));

    const std::uint16_t calculated = crc16_modbus(std::span<const std::uint8_t>(rx_.data(), len - 2));
    const std::uint16_t received = static_cast<std::uint16_t>(rx_[len - 2] | rx_[len - 1] << 8);
    if (calculated != received)
        co_return std::unexpected(ModbusError::protocol(
            fmt::format("invalid CRC: received 0x{:04X}, calculated 0x{:04X}", received, calculated)));
    if (is_exception) co_return std::unexpected(ModbusError::exception(rx_[2]));
    co_return len;
}

asio::awaitable<ModbusResult<std::vector<std::uint16_t>>> RtuClient::read_registers(RegisterRequest req) {
    encode_rtu_request_into(tx_, req, slave_);
    auto len = co_await exchange(req.function);
    if (!len) co_return std::unexpected(std::move(len.error()));
    const std::size_t byte_count = rx_[2];
    if (byte_count % 2 != 0)
        co_return std::unexpected(ModbusError::protocol(fmt::format("odd byte count {} in reply", byte_count)));
    if (byte_count / 2 != req.count_or_value)
        co_return std::unexpected(ModbusError::protocol(
            fmt::format("expected {} registers, received {}", req.count_or_value, byte_count / 2)));
    std::vector<std::uint16_t> values(byte_count / 2);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = be16(&rx_[3 + 2 * i]);
    co_return values;
}

asio::awaitable<ModbusResult<void>> RtuClient::write(RegisterRequest req) {
    encode_rtu_request_into(tx_, req, slave_);
    auto len = co_await exchange(req.function);
    if (!len) co_return std::unexpected(std::move(len.error()));
    // Both replies echo address and value (single) or address and quantity (multiple).
    if (std::memcmp(rx_.data() + 2, tx_.data() + 2, 4) != 0)
        co_return std::unexpected(ModbusError::protocol(fmt::format(
            "reply echoes address {} and {} {}, request had {} and {}", be16(&rx_[2]),
            req.function == FunctionCode::WriteSingleRegister ? "value" : "quantity", be16(&rx_[4]),
            be16(&tx_[2]), be16(&tx_[4]))));
    co_return ModbusResult<void>{};
}

asio::awaitable<ModbusResult<std::vector<std::uint16_t>>> RtuClient::read_holding_registers(
    std::uint16_t address, std::uint16_t count) {
    return read_registers({FunctionCode::ReadHoldingRegisters, address, count});
}

asio::awaitable<ModbusResult<std::vector<std::uint16_t>>> RtuClient::read_input_registers(
    std::uint16_t address, std::uint16_t count) {
    return read_registers({FunctionCode::ReadInputRegisters, address, count});
}

asio::awaitable<ModbusResult<void>> RtuClient::write_single_register(std::uint16_t address,
                                                                     std::uint16_t value) {
    return write({FunctionCode::WriteSingleRegister, address, value});
}

asio::awaitable<ModbusResult<void>> RtuClient::write_multiple_registers(
    std::uint16_t address, std::span<const std::uint16_t> values) {
    return write({FunctionCode::WriteMultipleRegisters, address, 0, values});
}

asio::awaitable<Status> RtuClient::disconnect() {
    if (!stream_) co_return Status{};
    auto s = stream_->close();
    stream_.reset();
    co_return s;
}

}  // namespace qv::modbus
