/*
 * Reads, writes, clears, saves and runs the action sequences held by the hand. Reading and writing
 * follow one pattern: a start command, the row count, the rows one after another through the same
 * register block, then a finish command. Since a row's address does not change, the order of the
 * transfers is what tells rows apart. The row width follows from the slave's cached hardware code,
 * which must be known before a sequence is read or transferred. Errors come back as a Status or
 * Result, except for a row too short to parse, which panics.
 */
#include "halvex/api/action.hpp"

#include <optional>

#include "halvex/api/can_comm.hpp"
#include "halvex/api/motion.hpp"
#include "halvex/api/system_roads.hpp"
#include "modbus/registers.hpp"
#include "utils/logging.hpp"

namespace qv::halvex::api {

namespace {

constexpr const char* kTarget = "qv_halvex_sdk::halvex::api::action";

using modbus::DeviceContext;
using R1 = RegisterAddressV1;
using R2 = RegisterAddressV2;

// The generation-1 and generation-2 maps agree on these three.
constexpr std::uint16_t kCmdRegister = to_value(R1::ActionCmd);
constexpr std::uint16_t kCountRegister = to_value(R1::ActionNum);
constexpr std::uint16_t kRowRegister = to_value(R1::ActionData);
static_assert(kCmdRegister == to_value(R2::ActionCmd) && kCountRegister == to_value(R2::ActionNum) &&
              kRowRegister == to_value(R2::ActionData));

constexpr std::size_t kWideRow = register_count(R2::ActionData);
constexpr std::size_t kNarrowRow = register_count(R1::ActionData);
// Ties the register maps to the offsets below: a map with another row size stops the build until
// the layouts are adapted.
static_assert(kWideRow == 27 && kNarrowRow == 20);

constexpr std::size_t kFingers = motion::kFingers;

// The hand gives its row count back as the low byte of the count register, so a longer
// sequence could never be read back as it was written.
constexpr std::size_t kMaxRows = 0xFF;

// Where the blocks of six start in a row of each width (the narrow row has no mode and no
// durations).
struct RowLayout {
    std::size_t positions;
    // Empty when the row carries no durations per finger.
    std::optional<std::size_t> durations;
    std::size_t speeds;
    std::size_t currents;
};
// The wide row has three leading words (index, duration, mode) and four blocks of six, ending at
// 21 + 6 = 27. The narrow one has two leading words and three blocks, ending at 14 + 6 = 20.
constexpr RowLayout kWideLayout{3, 9, 15, 21};
constexpr RowLayout kNarrowLayout{2, std::nullopt, 8, 14};

// Takes six words from offset at without a bounds check, so the row must reach at + 6. For signed
// T the bits are kept: 0xFFFF becomes -1.
template <typename T>
std::vector<T> six_from(std::span<const std::uint16_t> row, std::size_t at) {
    std::vector<T> out(kFingers);
    for (std::size_t i = 0; i < kFingers; ++i) out[i] = static_cast<T>(row[at + i]);
    return out;
}

std::uint8_t low_byte(std::uint16_t word) { return static_cast<std::uint8_t>(word & 0xFF); }

// Uses the cached code and sends nothing, so it can run before a bracket is opened. Without a code
// for this slave it fails.
Result<std::size_t> row_width(const DeviceContext& ctx, std::uint8_t slave) {
    auto h = cached_hardware_code(ctx, slave);
    if (!h) return std::unexpected(std::move(h.error()));
    return action_row_width(*h);
}

// A command bracket is opened with `open` and closed with `close` around `body`; a failure
// of the body leaves it open, as the hand then has to be told again anyway.
template <typename Body>
asio::awaitable<Status> bracket(DeviceContext& ctx, std::uint8_t slave, ActionSequenceId id, ActionCmd open,
                                ActionCmd close, Body body) {
    // The body is held by value in this coroutine's frame. The references it captured point into
    // the caller's frame, which stays alive because callers await the bracket in place.
    if (auto st = co_await set_action_cmd(ctx, slave, open, id); !st) co_return st;
    if (auto st = co_await body(); !st) co_return st;
    co_return co_await set_action_cmd(ctx, slave, close, id);
}

}  // namespace

std::size_t action_row_width(std::uint8_t hardware_code) {
    return motion::is_generation2(hardware_code) ? kWideRow : kNarrowRow;
}

// Chooses the layout by length: 20 to 26 words are read as narrow, 27 or more as wide, and words
// beyond the layout are ignored.
ActionSequenceItem action_item_from_row(std::span<const std::uint16_t> row) {
    if (row.size() < kNarrowRow) panic("action sequence row of {} words, at least {} needed", row.size(), kNarrowRow);
    const bool wide = row.size() >= kWideRow;
    const RowLayout& at = wide ? kWideLayout : kNarrowLayout;
    ActionSequenceItem item;
    item.index = low_byte(row[0]);
    item.duration = row[1];
    item.mode = wide ? low_byte(row[2]) : std::uint8_t{0};
    item.positions = six_from<std::uint16_t>(row, at.positions);
    // A narrow row yields six zeros, so the list has one entry per finger for both widths.
    item.durations = at.durations ? six_from<std::uint16_t>(row, *at.durations) : std::vector<std::uint16_t>(kFingers);
    item.speeds = six_from<std::int16_t>(row, at.speeds);
    item.currents = six_from<std::int16_t>(row, at.currents);
    return item;
}

asio::awaitable<Status> set_action_cmd(DeviceContext& ctx, std::uint8_t slave, ActionCmd cmd, ActionSequenceId id) {
    QV_DEBUG(kTarget, "Slave[{}], set_action_cmd: {}, {}", slave, cmd, id);
    // Command and sequence id share one word, so a single write delivers both. It uses the
    // write-once call, unlike the count and the rows, which use the retrying ones.
    co_return co_await modbus::write_single_register_once(ctx, slave, kCmdRegister, action_cmd_word(cmd, id));
}

asio::awaitable<Result<ActionSequence>> get_action_sequence(DeviceContext& ctx, std::uint8_t slave,
                                                            ActionSequenceId id) {
    if (auto st = require_register_road(ctx); !st) co_return fail(std::move(st.error()));
    // Known before ReadStart, so that a slave the table cannot hold leaves no bracket open.
    auto width = row_width(ctx, slave);
    if (!width) co_return fail(std::move(width.error()));
    ActionSequence sequence{id, {}};
    auto read_rows = [&]() -> asio::awaitable<Status> {
        auto count = co_await modbus::read_holding_register(ctx, slave, kCountRegister);
        if (!count) co_return fail(std::move(count.error()));
        // The high byte of the count is dropped: 0x0103 means 3 rows. With zero rows the loop is
        // skipped, the bracket is still closed and the sequence comes back empty.
        const std::size_t rows = low_byte(*count);
        sequence.data.reserve(rows);
        for (std::size_t k = 0; k < rows; ++k) {
            // Each pass reads the same address, so the loop depends on the hand moving on to its
            // next row after a read.
            auto row = co_await modbus::read_holding_registers(ctx, slave, kRowRegister,
                                                               static_cast<std::uint16_t>(*width));
            if (!row) co_return fail(std::move(row.error()));
            const auto& values = *row;
            // A short reply has to be caught here: first(*width) must not exceed the reply, and
            // the parser would panic where this returns an error.
            if (values.size() < *width)
                co_return fail("action sequence row {}: expected {} values, received {}", k, *width, values.size());
            // Cutting a longer reply to the width keeps the layout tied to the hardware and not to
            // the reply's length.
            sequence.data.push_back(action_item_from_row(std::span(values).first(*width)));
        }
        co_return Status{};
    };
    if (auto st = co_await bracket(ctx, slave, id, ActionCmd::ReadStart, ActionCmd::ReadFinish, read_rows); !st)
        co_return fail(std::move(st.error()));
    co_return sequence;
}

asio::awaitable<Status> transfer_action_sequence(DeviceContext& ctx, std::uint8_t slave, ActionSequenceId id,
                                                 std::span<const std::vector<std::uint16_t>> rows) {
    auto width = row_width(ctx, slave);
    if (!width) co_return fail(std::move(width.error()));
    // Both the row count and the row sizes are checked before SetStart, so rejected input sends
    // nothing to the hand and opens no bracket.
    if (rows.size() > kMaxRows) {
        QV_ERROR(kTarget, "An action sequence holds at most {} rows, got {}", kMaxRows, rows.size());
        co_return fail("An action sequence holds at most {} rows, got {}", kMaxRows, rows.size());
    }
    for (const auto& row : rows) {
        // The size must match exactly because the words go out as they are, with no conversion
        // between layouts: a row of 20 is refused for a hand that takes 27.
        if (row.size() != *width) {
            QV_ERROR(kTarget, "Each sequence must have exactly {} elements", *width);
            co_return fail("Each sequence must have exactly {} elements", *width);
        }
    }
    QV_INFO(kTarget, "transfer_action_sequence: {}", id);
    auto write_rows = [&]() -> asio::awaitable<Status> {
        // The cast cannot lose anything, as more than 255 rows were refused above. An empty list
        // sends a count of 0 and no rows, the same writes as clear_action_sequence.
        const auto count = static_cast<std::uint16_t>(rows.size());
        QV_INFO(kTarget, "transfer_action_sequence len: {}, {}", count, id);
        if (auto st = co_await modbus::write_single_register_with_retry(ctx, slave, kCountRegister, count); !st)
            co_return st;
        for (const auto& row : rows) {
            if (auto st = co_await modbus::write_multiple_registers_with_retry(ctx, slave, kRowRegister, row); !st)
                co_return st;
        }
        co_return Status{};
    };
    co_return co_await bracket(ctx, slave, id, ActionCmd::SetStart, ActionCmd::SetFinish, write_rows);
}

asio::awaitable<Status> clear_action_sequence(DeviceContext& ctx, std::uint8_t slave, ActionSequenceId id) {
    if (auto st = require_register_road(ctx); !st) co_return st;
    QV_INFO(kTarget, "clear_action_sequence: {}", id);
    // Clearing is a write of zero rows within the usual bracket. Like the transfer, it sends no
    // Save command; that is left to save_action_sequence.
    auto no_rows = [&]() -> asio::awaitable<Status> {
        co_return co_await modbus::write_single_register_with_retry(ctx, slave, kCountRegister, 0);
    };
    co_return co_await bracket(ctx, slave, id, ActionCmd::SetStart, ActionCmd::SetFinish, no_rows);
}

asio::awaitable<Status> save_action_sequence(DeviceContext& ctx, std::uint8_t slave, ActionSequenceId id) {
    if (auto st = require_register_road(ctx); !st) co_return st;
    QV_INFO(kTarget, "save_action_sequence: {}", id);
    co_return co_await set_action_cmd(ctx, slave, ActionCmd::Save, id);
}

asio::awaitable<Status> run_action_sequence(DeviceContext& ctx, std::uint8_t slave, ActionSequenceId id) {
    // Reporting success here would tell the caller a gesture ran that was never sent.
    if (ctx.protobuf_link()) co_return fail("run_action_sequence: Protobuf protocol does not support action sequences");
    QV_INFO(kTarget, "run_action_sequence: {}", id);
    // Classic CAN has its own route, a parameter byte in place of the action registers, so it is
    // handled before the register check. The id is cut to its low 8 bits here.
    if (on_classic_can(ctx))
        co_return co_await set_can_param_byte(slave, CanParamAddress::DefaultGesture,
                                              static_cast<std::uint8_t>(to_value(id)));
    if (auto st = require_register_road(ctx); !st) co_return st;
    co_return co_await set_action_cmd(ctx, slave, ActionCmd::Run, id);
}

}  // namespace qv::halvex::api
