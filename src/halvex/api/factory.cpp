/*
 * Writes and reads a hand's factory settings as register blocks at fixed addresses. The public
 * calls choose an address and pass it with the values to a few shared helpers. These check the
 * link or the hand's generation first, then the size of the data, and send a request only when
 * both pass, so a refused call leaves the hand untouched. The SKU type also has a path over
 * classic CAN. Nothing is kept between calls: the context and slave come in with each one, and
 * errors go back to the caller as results.
 */
#include "halvex/api/factory.hpp"

#include <array>
#include <span>

#include "halvex/api/can_comm.hpp"
#include "halvex/api/system_roads.hpp"
#include "modbus/registers.hpp"
#include "utils/crc.hpp"

namespace qv::halvex::api {

namespace {

using modbus::DeviceContext;
using R1 = RegisterAddressV1;
using R2 = RegisterAddressV2;
using Values = std::vector<std::uint16_t>;

// Inclusive bound: 5 is itself a valid finger index.
constexpr std::uint8_t kLastBacklashFinger = 5;

// The text as ten big-endian register pairs at `address`; longer texts are refused whole.
asio::awaitable<Status> write_text(DeviceContext& ctx, std::uint8_t slave, std::uint16_t address, std::string text,
                                   const char* what, bool retry) {
    if (auto st = require_register_road(ctx); !st) co_return st;
    if (text.size() > FACTORY_TEXT_MAX_BYTES)
        co_return fail("{} must be at most {} bytes, got {}", what, FACTORY_TEXT_MAX_BYTES, text.size());
    // The array has ten words whatever the text length, so a shorter text still overwrites the
    // whole 20-byte block, including the end of an earlier, longer one. The size check above has
    // to come first, as 20 bytes are all that ten words hold. The text "AB" starts the block with
    // 0x4142.
    const std::array<std::uint16_t, 10> words =
        bytes_to_be_words(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    co_return co_await modbus::write_multiple_registers(ctx, slave, address, words, retry);
}

Status require_six(std::span<const std::uint16_t> values, const char* what) {
    // The count must match exactly: five values and seven are both refused, so a table is never
    // written in part or past its end.
    if (values.size() != FACTORY_TABLE_VALUES) return fail("{} must have {} elements", what, FACTORY_TABLE_VALUES);
    return {};
}

// A generation-1 table: six values from `address`, written in one request with retry.
asio::awaitable<Status> write_table(DeviceContext& ctx, std::uint8_t slave, std::uint16_t address, Values values,
                                    const char* what) {
    // The generation is checked before the count, so a wrong hand is reported even if the values
    // are wrong too.
    if (auto st = require_zelto1(ctx, slave); !st) co_return st;
    if (auto st = require_six(values, what); !st) co_return st;
    co_return co_await modbus::write_multiple_registers_with_retry(ctx, slave, address, values);
}

// Does no link or generation check itself; each caller makes the one that fits its registers
// before coming here.
asio::awaitable<Result<Values>> read_six(DeviceContext& ctx, std::uint8_t slave, std::uint16_t address) {
    auto regs = co_await modbus::read_holding_registers(ctx, slave, address, FACTORY_TABLE_VALUES);
    if (!regs) co_return std::unexpected(std::move(regs.error()));
    const auto& values = *regs;
    if (auto st = modbus::require_values(values, FACTORY_TABLE_VALUES); !st)
        co_return std::unexpected(std::move(st.error()));
    // Copies exactly six values, so a longer reply is cut. The length check above must stay ahead
    // of this, since begin() + 6 on a shorter reply would run past its end.
    co_return Values(values.begin(), values.begin() + FACTORY_TABLE_VALUES);
}

asio::awaitable<Result<Values>> read_table(DeviceContext& ctx, std::uint8_t slave, std::uint16_t address) {
    if (auto st = require_zelto1(ctx, slave); !st) co_return std::unexpected(std::move(st.error()));
    co_return co_await read_six(ctx, slave, address);
}

// Start of the six-value backlash block, shared by the read and the write so that both address the
// same registers.
constexpr std::uint16_t kBacklash = to_value(R2::BacklashThumbTip);

}  // namespace

// The size is lost in this byte: MediumRight and SmallRight both give 1, and every other value
// gives 0.
std::uint8_t can_sku_byte(SkuType sku) { return sku == SkuType::MediumRight || sku == SkuType::SmallRight ? 1 : 0; }

asio::awaitable<Status> factory_set_key(DeviceContext& ctx, std::uint8_t slave, std::string key) {
    // The key write asks for retries, while the serial number write below passes false and does
    // not.
    co_return co_await write_text(ctx, slave, to_value(R1::SetFactoryKey), std::move(key), "factory key", true);
}

asio::awaitable<Status> factory_set_device_sn(DeviceContext& ctx, std::uint8_t slave, std::string sn) {
    co_return co_await write_text(ctx, slave, to_value(R1::SetSn), std::move(sn), "serial number", false);
}

asio::awaitable<Status> factory_set_sku_type(DeviceContext& ctx, std::uint8_t slave, SkuType sku) {
    // Classic CAN has to branch off before the register check. It carries just the side byte,
    // whereas the register write below sends the full SkuType value.
    if (on_classic_can(ctx)) co_return co_await set_can_param_byte(slave, CanParamAddress::SkuType, can_sku_byte(sku));
    if (auto st = require_register_road(ctx); !st) co_return st;
    co_return co_await modbus::write_single_register_with_retry(ctx, slave, to_value(R1::SkuType), to_value(sku));
}

asio::awaitable<Status> factory_set_stall_durations(DeviceContext& ctx, std::uint8_t slave, Values durations) {
    co_return co_await write_table(ctx, slave, to_value(R1::StallDuration), std::move(durations), "stall durations");
}

asio::awaitable<Status> factory_set_stall_currents(DeviceContext& ctx, std::uint8_t slave, ForceLevel level,
                                                   Values currents) {
    co_return co_await write_table(ctx, slave, to_value(stall_current_register(level)), std::move(currents),
                                   "stall currents");
}

asio::awaitable<Status> factory_set_finger_pwms(DeviceContext& ctx, std::uint8_t slave, ForceLevel level, Values pwms) {
    co_return co_await write_table(ctx, slave, to_value(pwm_register(level)), std::move(pwms), "finger pwms");
}

asio::awaitable<Result<Values>> factory_get_stall_durations(DeviceContext& ctx, std::uint8_t slave) {
    co_return co_await read_table(ctx, slave, to_value(R1::StallDuration));
}

asio::awaitable<Result<Values>> factory_get_stall_currents(DeviceContext& ctx, std::uint8_t slave, ForceLevel level) {
    co_return co_await read_table(ctx, slave, to_value(stall_current_register(level)));
}

asio::awaitable<Result<Values>> factory_get_finger_pwms(DeviceContext& ctx, std::uint8_t slave, ForceLevel level) {
    co_return co_await read_table(ctx, slave, to_value(pwm_register(level)));
}

asio::awaitable<Result<Values>> factory_get_backlash(DeviceContext& ctx, std::uint8_t slave) {
    // Backlash needs a register link but, unlike the tables, no generation 1 hand, so it calls
    // read_six directly instead of read_table.
    if (auto st = require_register_road(ctx); !st) co_return std::unexpected(std::move(st.error()));
    co_return co_await read_six(ctx, slave, kBacklash);
}

asio::awaitable<Status> factory_set_backlash(DeviceContext& ctx, std::uint8_t slave, Values values) {
    if (auto st = require_register_road(ctx); !st) co_return st;
    if (auto st = require_six(values, "backlash values"); !st) co_return st;
    co_return co_await modbus::write_multiple_registers_with_retry(ctx, slave, kBacklash, values);
}

asio::awaitable<Status> factory_backlash_self_check(DeviceContext& ctx, std::uint8_t slave, std::uint8_t finger) {
    if (auto st = require_register_road(ctx); !st) co_return st;
    // The index is unsigned, so an upper bound is enough: 5 passes and 6 is refused. The index
    // itself is the value written to start the check.
    if (finger > kLastBacklashFinger) co_return fail("finger_id must be 0-{}, got {}", kLastBacklashFinger, finger);
    co_return co_await modbus::write_single_register_with_retry(ctx, slave, to_value(R2::BacklashSelfCheck), finger);
}

}  // namespace qv::halvex::api
