// Stand-ins for the parts of register access that later layers fill in (CAN FD carriage,
// Python callbacks) and a Modbus client that records what it is asked.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "modbus/registers.hpp"
#include "modbus/rtu_client.hpp"

namespace qv::testing {

// Records every call as text; behaviour is set per branch.
class FakeTransport final : public modbus::RegisterTransport {
public:
    // There are three states: an empty optional means no callback, a held error means the callback
    // failed, and a held vector is its answer. Assigning an empty vector therefore gives a
    // registered callback that returns no registers, which isn't the same as no callback.
    std::optional<Result<std::vector<std::uint16_t>>> holding_callback;  // none registered when empty
    std::optional<Result<std::vector<std::uint16_t>>> input_callback;
    // When set, this takes writes away from the next route, whether it holds success or an error.
    std::optional<Status> write_callback_result;
    Result<std::vector<std::uint16_t>> canfd_reply = std::vector<std::uint16_t>{};
    Status canfd_write_result;
    // Callback and CAN FD calls share one list, so a test can compare the order across both
    // routes.
    std::vector<std::string> calls;

    std::optional<Result<std::vector<std::uint16_t>>> read_callback(RegisterKind kind, std::uint8_t slave,
                                                                    std::uint16_t address,
                                                                    std::uint16_t count) override {
        auto& cb = kind == RegisterKind::Holding ? holding_callback : input_callback;
        // Returning before the call is recorded keeps unanswered callback lookups out of `calls`;
        // a test sees there just the callbacks that took the request.
        if (!cb) return std::nullopt;
        calls.push_back(fmt::format("{}_callback {} {} {}", kind == RegisterKind::Holding ? "holding" : "input",
                                    slave, address, count));
        // The stored result is copied, so repeated reads get the same answer until the test
        // changes it.
        return cb;
    }
    std::optional<Status> write_callback(std::uint8_t slave, std::uint16_t address,
                                         std::span<const std::uint16_t> values) override {
        if (!write_callback_result) return std::nullopt;
        // Writing 9 to address 12 of slave 3 is recorded as "write_callback 3 12 [9]"; several
        // values are joined by commas inside the brackets.
        calls.push_back(fmt::format("write_callback {} {} [{}]", slave, address, fmt::join(values, ",")));
        return write_callback_result;
    }
    asio::awaitable<Result<std::vector<std::uint16_t>>> canfd_read(std::uint8_t master_id, std::uint8_t slave,
                                                                   RegisterKind kind, std::uint16_t address,
                                                                   std::uint16_t count) override {
        // An asio awaitable starts when it is awaited, so the entry appears then and not when the
        // function is called.
        calls.push_back(fmt::format("canfd_read {} {} {} {} {}", master_id, slave,
                                    kind == RegisterKind::Holding ? "holding" : "input", address, count));
        co_return canfd_reply;
    }
    asio::awaitable<Status> canfd_write(std::uint8_t master_id, std::uint8_t slave, modbus::FunctionCode function,
                                        std::uint16_t address, std::span<const std::uint16_t> values) override {
        // The function code is part of the text in hex, so a multiple-register write shows 0x10
        // and can be told from a single one. `values` is a view, so the caller has to keep the
        // data alive until the await ends.
        calls.push_back(fmt::format("canfd_write {} {} 0x{:02X} {} [{}]", master_id, slave,
                                    static_cast<int>(function), address, fmt::join(values, ",")));
        co_return canfd_write_result;
    }
};

// Answers every request with `reply` (for reads) or success, and records what it was asked.
class RecordingClient final : public modbus::ModbusClient {
public:
    std::vector<std::string> calls;
    // The braces make a vector holding the single value 42, not 42 elements.
    std::vector<std::uint16_t> reply{42};

    void set_slave(std::uint8_t slave) override { calls.push_back(fmt::format("set_slave {}", slave)); }
    asio::awaitable<modbus::ModbusResult<std::vector<std::uint16_t>>> read_holding_registers(
        std::uint16_t address, std::uint16_t count, modbus::RequestTimeout) override {
        // The count is recorded but doesn't shape the answer: `reply` comes back whole whatever
        // was asked. The timeout is ignored.
        calls.push_back(fmt::format("read_holding {} {}", address, count));
        co_return reply;
    }
    asio::awaitable<modbus::ModbusResult<std::vector<std::uint16_t>>> read_input_registers(
        std::uint16_t address, std::uint16_t count, modbus::RequestTimeout) override {
        calls.push_back(fmt::format("read_input {} {}", address, count));
        co_return reply;
    }
    asio::awaitable<modbus::ModbusResult<void>> write_single_register(std::uint16_t address, std::uint16_t value,
                                                                      modbus::RequestTimeout) override {
        calls.push_back(fmt::format("write_single {} {}", address, value));
        co_return modbus::ModbusResult<void>{};
    }
    asio::awaitable<modbus::ModbusResult<void>> write_multiple_registers(
        std::uint16_t address, std::span<const std::uint16_t> values, modbus::RequestTimeout) override {
        calls.push_back(fmt::format("write_multiple {} [{}]", address, fmt::join(values, ",")));
        co_return modbus::ModbusResult<void>{};
    }
    asio::awaitable<Status> disconnect() override {
        // Recorded in the same list as the requests, so its place among them can be checked.
        calls.push_back("disconnect");
        co_return Status{};
    }
};

}  // namespace qv::testing
