#include "modbus/rtu_client.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "utils/crc.hpp"

namespace qv::modbus {

namespace {

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// The length of the reply whose first three bytes are in `head`, for a request of `function`.
std::size_t reply_length(FunctionCode function, const std::uint8_t* head) {
    if (head[1] & 0x80) return 5;
    if (function == FunctionCode::ReadHoldingRegisters || function == FunctionCode::ReadInputRegisters)
        return 5 + std::size_t{head[2]};
    return 8;
}

}  // namespace

RtuClient::RtuClient(serial::SerialStream stream, std::uint8_t slave) : slave_(slave) {
    auto ex = stream.descriptor().get_executor();
    line_ = std::make_shared<Line>(std::move(stream), ex);
    tx_.reserve(kMaxFrame);
}

void RtuClient::arm(const std::shared_ptr<Line>& line) {
    line->armed = true;
    line->timer.expires_at(line->deadline);
    line->timer.async_wait([weak = std::weak_ptr<Line>(line)](std::error_code ec) {
        auto l = weak.lock();
        if (!l) return;
        l->armed = false;
        if (ec || !l->in_flight) return;
        if (std::chrono::steady_clock::now() < l->deadline) {
            arm(l);  // a later request is in flight: wait for its deadline
            return;
        }
        l->timed_out = true;
        std::error_code ignored;
        l->stream.descriptor().cancel(ignored);
    });
}

asio::awaitable<ModbusResult<std::size_t>> RtuClient::exchange(FunctionCode function, RequestTimeout timeout) {
    if (!line_) co_return std::unexpected(ModbusError::transport("disconnected"));
    // A reply that arrived after an abandoned request must not answer this one.
    if (auto s = line_->stream.discard_input(); !s) co_return std::unexpected(ModbusError::transport(s.error().message()));

    line_->timed_out = false;
    line_->deadline = std::chrono::steady_clock::now() + timeout;
    line_->in_flight = true;
    // An armed timer fires no later than this deadline unless an earlier one is pending; a
    // timer armed for a later deadline (a longer timeout before) is moved in.
    if (!line_->armed || line_->timer.expiry() > line_->deadline) arm(line_);
    struct Done {
        Line& line;
        ~Done() { line.in_flight = false; }
    } done{*line_};
    co_return co_await transfer(function);
}

// Writes tx_ and reads the reply, each straight from the descriptor: the port is waited on only
// when it cannot take or give bytes at once.
asio::awaitable<ModbusResult<std::size_t>> RtuClient::transfer(FunctionCode function) {
    auto& fd = line_->stream.descriptor();
    const int handle = fd.native_handle();
    auto failed = [&](std::error_code ec) -> ModbusError {
        if (line_->timed_out) return ModbusError::timeout();
        return ModbusError::transport(ec.message());
    };
    // An abandoned operation unwinds here; the port's wait was cancelled with it.
    auto abandoned = [&](std::error_code ec) {
        return ec == asio::error::operation_aborted && !line_->timed_out;
    };

    for (std::size_t sent = 0; sent < tx_.size();) {
        const ssize_t n = ::write(handle, tx_.data() + sent, tx_.size() - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) co_return std::unexpected(failed(std::error_code(errno, std::system_category())));
        auto [ec] = co_await fd.async_wait(asio::posix::descriptor_base::wait_write, as_tuple);
        if (abandoned(ec)) throw std::system_error(ec);
        if (ec) co_return std::unexpected(failed(ec));
    }

    // Until the header is in, read up to the reply this request should get: one read takes a
    // whole reply that has arrived. Bytes past the reply's end are left to the next flush.
    const auto fc = static_cast<std::uint8_t>(function);
    std::size_t want = function == FunctionCode::ReadHoldingRegisters || function == FunctionCode::ReadInputRegisters
                           ? 5 + 2 * std::size_t{static_cast<std::uint16_t>(tx_[4] << 8 | tx_[5])}
                           : 8;
    want = std::min(want, rx_.size());
    std::size_t have = 0;
    std::size_t len = 0;  // known once the header is in
    while (len == 0 || have < len) {
        auto [ec] = co_await fd.async_wait(asio::posix::descriptor_base::wait_read, as_tuple);
        if (abandoned(ec)) throw std::system_error(ec);
        if (ec) co_return std::unexpected(failed(ec));
        const ssize_t n = ::read(handle, rx_.data() + have, (len ? len : want) - have);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            co_return std::unexpected(failed(std::error_code(errno, std::system_category())));
        }
        if (n == 0) co_return std::unexpected(ModbusError::transport("End of file"));
        have += static_cast<std::size_t>(n);
        if (len == 0 && have >= 3) {
            if (rx_[0] != slave_)
                co_return std::unexpected(ModbusError::protocol(
                    fmt::format("reply from slave {}, expected slave {}", rx_[0], slave_)));
            if (rx_[1] != fc && rx_[1] != (fc | 0x80))
                co_return std::unexpected(ModbusError::protocol(
                    fmt::format("reply with function code 0x{:02X}, expected 0x{:02X}", rx_[1], fc)));
            len = reply_length(function, rx_.data());
            want = len;
        }
    }

    const std::uint16_t calculated = crc16_modbus(std::span<const std::uint8_t>(rx_.data(), len - 2));
    const std::uint16_t received = static_cast<std::uint16_t>(rx_[len - 2] | rx_[len - 1] << 8);
    if (calculated != received)
        co_return std::unexpected(ModbusError::protocol(
            fmt::format("invalid CRC: received 0x{:04X}, calculated 0x{:04X}", received, calculated)));
    if (rx_[1] & 0x80) co_return std::unexpected(ModbusError::exception(rx_[2]));
    co_return len;
}

asio::awaitable<ModbusResult<std::vector<std::uint16_t>>> RtuClient::read_registers(RegisterRequest req,
                                                                                   RequestTimeout timeout) {
    encode_rtu_request_into(tx_, req, slave_);
    auto len = co_await exchange(req.function, timeout);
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

asio::awaitable<ModbusResult<void>> RtuClient::write(RegisterRequest req, RequestTimeout timeout) {
    encode_rtu_request_into(tx_, req, slave_);
    auto len = co_await exchange(req.function, timeout);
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
    std::uint16_t address, std::uint16_t count, RequestTimeout timeout) {
    return read_registers({FunctionCode::ReadHoldingRegisters, address, count}, timeout);
}

asio::awaitable<ModbusResult<std::vector<std::uint16_t>>> RtuClient::read_input_registers(
    std::uint16_t address, std::uint16_t count, RequestTimeout timeout) {
    return read_registers({FunctionCode::ReadInputRegisters, address, count}, timeout);
}

asio::awaitable<ModbusResult<void>> RtuClient::write_single_register(std::uint16_t address, std::uint16_t value,
                                                                     RequestTimeout timeout) {
    return write({FunctionCode::WriteSingleRegister, address, value}, timeout);
}

asio::awaitable<ModbusResult<void>> RtuClient::write_multiple_registers(std::uint16_t address,
                                                                        std::span<const std::uint16_t> values,
                                                                        RequestTimeout timeout) {
    return write({FunctionCode::WriteMultipleRegisters, address, 0, values}, timeout);
}

asio::awaitable<Status> RtuClient::disconnect() {
    if (!line_) co_return Status{};
    auto s = line_->stream.close();
    line_.reset();
    co_return s;
}

}  // namespace qv::modbus
