// Reads of the generation-3 operations that need a fixed number of words: one attempt, and a
// reply that carries fewer fails instead of being read past its end.
#pragma once

#include <cstdint>
#include <vector>

#include <asio/awaitable.hpp>

#include "modbus/registers.hpp"
#include "utils/error.hpp"

namespace qv::halvex::api {

// `count` input registers; fails with "expected {} values, received {}" on a shorter reply.
[[nodiscard]] inline asio::awaitable<Result<std::vector<std::uint16_t>>> read_inputs_exactly(
    modbus::DeviceContext& ctx, std::uint8_t slave, std::uint16_t address, std::uint16_t count) {
    auto r = co_await modbus::read_input_registers_once(ctx, slave, address, count);
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (auto s = modbus::require_values(*r, count); !s) co_return std::unexpected(std::move(s.error()));
    co_return std::move(r);
}

// The one word of a one-register read.
[[nodiscard]] inline asio::awaitable<Result<std::uint16_t>> read_input_word(modbus::DeviceContext& ctx,
                                                                           std::uint8_t slave, std::uint16_t address) {
    auto r = co_await read_inputs_exactly(ctx, slave, address, 1);
    if (!r) co_return std::unexpected(std::move(r.error()));
    const auto& words = *r;
    co_return words[0];
}

}  // namespace qv::halvex::api
