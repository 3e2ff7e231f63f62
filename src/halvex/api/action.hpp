// Stored action sequences (gestures): upload the rows of a slot, read them back, store the
// slot in flash, empty it and run it. The hand keeps them behind three holding registers: a
// command word (command in the high byte, slot in the low byte), a row count, and a row
// window that every row passes through in turn. Uploads and clears are bracketed by SetStart
// and SetFinish, read-backs by ReadStart and ReadFinish; a failure inside a bracket ends the
// operation at once, without the closing command. Row values are the hand's own, unscaled.
//
// Callers hold the context exclusively.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "halvex/records.hpp"
#include "modbus/device_ctx.hpp"
#include "proto/halvex/enums.hpp"
#include "utils/error.hpp"

namespace qv::halvex::api {

// Words per row: 27 for a generation-2 hand (with mode and per-finger durations), 20 for
// every other hand code.
[[nodiscard]] std::size_t action_row_width(std::uint8_t hardware_code);

// One row read back; its width (20 or 27) decides the layout, and a shorter row is a
// programming error. Speeds and currents are the
// register bits as two's complement.
[[nodiscard]] ActionSequenceItem action_item_from_row(std::span<const std::uint16_t> row);

// The one writer of the command word; a single attempt.
[[nodiscard]] asio::awaitable<Status> set_action_cmd(modbus::DeviceContext& ctx, std::uint8_t slave, ActionCmd cmd,
                                                     ActionSequenceId id);

[[nodiscard]] asio::awaitable<Result<ActionSequence>> get_action_sequence(modbus::DeviceContext& ctx,
                                                                          std::uint8_t slave, ActionSequenceId id);
// At most 255 rows, each of exactly the slave's row width of values; nothing is sent otherwise.
[[nodiscard]] asio::awaitable<Status> transfer_action_sequence(modbus::DeviceContext& ctx, std::uint8_t slave,
                                                               ActionSequenceId id,
                                                               std::span<const std::vector<std::uint16_t>> rows);
[[nodiscard]] asio::awaitable<Status> save_action_sequence(modbus::DeviceContext& ctx, std::uint8_t slave,
                                                           ActionSequenceId id);
// On classic CAN a DefaultGesture parameter write; the Protobuf link has no stored sequences.
[[nodiscard]] asio::awaitable<Status> run_action_sequence(modbus::DeviceContext& ctx, std::uint8_t slave,
                                                          ActionSequenceId id);
[[nodiscard]] asio::awaitable<Status> clear_action_sequence(modbus::DeviceContext& ctx, std::uint8_t slave,
                                                            ActionSequenceId id);

}  // namespace qv::halvex::api
