// The Modbus RTU client on a serial stream, behind the small interface the register layer
// uses. One request at a time: the owner (the device context, under its lock) serialises
// calls. Every request may be abandoned at any await point; the next one starts clean.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "modbus/rtu.hpp"
#include "serial/base.hpp"
#include "utils/error.hpp"

namespace qv::modbus {

using RequestTimeout = std::chrono::steady_clock::duration;

class ModbusClient {
public:
    virtual ~ModbusClient() = default;
    // Addresses `slave` in the requests that follow.
    virtual void set_slave(std::uint8_t slave) = 0;
    // Each request gives up after `timeout` with ModbusError::timeout(), leaving the client
    // ready for the next one.
    virtual asio::awaitable<ModbusResult<std::vector<std::uint16_t>>> read_holding_registers(
        std::uint16_t address, std::uint16_t count, RequestTimeout timeout) = 0;
    virtual asio::awaitable<ModbusResult<std::vector<std::uint16_t>>> read_input_registers(
        std::uint16_t address, std::uint16_t count, RequestTimeout timeout) = 0;
    virtual asio::awaitable<ModbusResult<void>> write_single_register(std::uint16_t address, std::uint16_t value,
                                                                      RequestTimeout timeout) = 0;
    // `values` must stay alive until the request ends.
    virtual asio::awaitable<ModbusResult<void>> write_multiple_registers(std::uint16_t address,
                                                                         std::span<const std::uint16_t> values,
                                                                         RequestTimeout timeout) = 0;
    // Gives up the transport and closes the port; at once when already disconnected. Later
    // requests fail with the transport error "disconnected".
    virtual asio::awaitable<Status> disconnect() = 0;
};

class RtuClient final : public ModbusClient {
public:
    explicit RtuClient(serial::SerialStream stream, std::uint8_t slave = 1);

    void set_slave(std::uint8_t slave) override { slave_ = slave; }
    std::uint8_t slave() const { return slave_; }
    bool connected() const { return line_ != nullptr; }

    asio::awaitable<ModbusResult<std::vector<std::uint16_t>>> read_holding_registers(
        std::uint16_t address, std::uint16_t count, RequestTimeout timeout) override;
    asio::awaitable<ModbusResult<std::vector<std::uint16_t>>> read_input_registers(
        std::uint16_t address, std::uint16_t count, RequestTimeout timeout) override;
    asio::awaitable<ModbusResult<void>> write_single_register(std::uint16_t address, std::uint16_t value,
                                                              RequestTimeout timeout) override;
    asio::awaitable<ModbusResult<void>> write_multiple_registers(std::uint16_t address,
                                                                 std::span<const std::uint16_t> values,
                                                                 RequestTimeout timeout) override;
    asio::awaitable<Status> disconnect() override;

private:
    // Longest RTU request frame, and the longest reply a byte count can announce.
    static constexpr std::size_t kMaxFrame = 256;
    static constexpr std::size_t kMaxReply = 5 + 255;

    asio::awaitable<ModbusResult<std::vector<std::uint16_t>>> read_registers(RegisterRequest req,
                                                                           RequestTimeout timeout);
    asio::awaitable<ModbusResult<void>> write(RegisterRequest req, RequestTimeout timeout);
    // Sends the request in tx_ and reads one reply into rx_, checked for slave, function code
    // and CRC. Gives the reply's length.
    asio::awaitable<ModbusResult<std::size_t>> exchange(FunctionCode function, RequestTimeout timeout);
    asio::awaitable<ModbusResult<std::size_t>> transfer(FunctionCode function);

    // The port and the deadline of the request in flight, shared with the deadline timer's
    // handler. A request may start on the calling thread (see the async bridge) while the
    // timer's handler runs on the worker: they meet only in atomics, and the timer itself is
    // touched by its handler alone once it beats.
    struct Line {
        Line(serial::SerialStream s, const asio::any_io_executor& ex) : stream(std::move(s)), timer(ex) {}
        serial::SerialStream stream;
        // One timer serves every request: it beats while the port is open and, at each beat,
        // moves on to the deadline of the request in flight, so that a request costs no
        // timer call of its own.
        asio::steady_timer timer;
        std::atomic<std::int64_t> deadline{0};  // steady_clock ticks
        std::atomic<bool> in_flight{false};
        std::atomic<bool> timed_out{false};
        std::atomic<bool> beating{false};
        std::atomic<std::int64_t> next_beat{0};  // steady_clock ticks
        // Bytes may wait in the port that belong to no request of ours (a request abandoned or
        // failed, or more bytes than a reply): the next request flushes them first.
        bool stale = true;
    };
    static void beat(const std::shared_ptr<Line>& line, std::chrono::steady_clock::time_point at);

    std::shared_ptr<Line> line_;
    std::uint8_t slave_;
    std::vector<std::uint8_t> tx_;
    std::array<std::uint8_t, kMaxReply> rx_{};
};

}  // namespace qv::modbus
