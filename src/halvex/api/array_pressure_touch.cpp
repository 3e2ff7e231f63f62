// Array-pressure status, data and sleep.
#include "halvex/api/array_pressure_touch.hpp"

#include "halvex/api/touch_sensor.hpp"
#include "modbus/registers.hpp"
#include "proto/halvex/register_maps.hpp"
#include "utils/logging.hpp"

namespace qv::halvex::api {

namespace {

using modbus::DeviceContext;
using RA = RegisterAddressArrayPressure;

constexpr std::uint16_t kStatus = to_value(RA::SensorStatus);
// The status read takes two registers from kStatus, so the warm-up word must sit directly behind
// it; a map that separates them stops the build instead of filling the flag from a wrong register.
static_assert(to_value(RA::WarmupStatus) == kStatus + 1);
constexpr std::uint16_t kData = to_value(RA::TouchDataBase);
constexpr std::uint16_t kDataCount = register_count(RA::TouchDataBase);

}  // namespace

// Status and data come from two separate reads, so the status can be slightly older than the
// pressures beside it. A failure of either gives an error and no partial record.
asio::awaitable<Result<ArrayPressureTouchData>> get_array_pressure_touch_data(DeviceContext& ctx,
                                                                             std::uint8_t slave) {
    if (auto h = touch_check(ctx, slave); !h) co_return fail(std::move(h.error()));
    auto status = co_await modbus::read_input_registers_once(ctx, slave, kStatus, 2);
    if (!status) co_return fail(std::move(status.error()));
    const auto& words = *status;
    // Guards the two index accesses below against a short reply.
    if (words.size() < 2) co_return fail("ArrayPressure status: invalid values length {}", words.size());
    // The flag is true for a word of exactly 1; 0 and 2 both give false.
    ArrayPressureTouchData out{{words[0], words[1] == 1}, {}};
    auto data = co_await modbus::read_input_registers_once(ctx, slave, kData, kDataCount);
    if (!data) co_return fail(std::move(data.error()));
    out.data = std::move(*data);
    co_return out;
}

asio::awaitable<Status> set_array_pressure_sleep(DeviceContext& ctx, std::uint8_t slave, bool enable) {
    if (auto h = touch_check(ctx, slave); !h) co_return fail(std::move(h.error()));
    // The write gets a span over this local, which lives in the coroutine frame and so outlasts
    // the suspension.
    const std::uint16_t value = enable ? 1 : 0;
    // A multiple-register write of the one register, as the module expects.
    auto written = co_await modbus::write_multiple_registers_with_retry(ctx, slave, to_value(RA::DeviceSleep),
                                                                        std::span<const std::uint16_t>(&value, 1));
    if (!written) co_return written;
    QV_INFO(kArrayPressureTarget, "ArrayPressure sleep: {}", enable ? "on" : "off");
    co_return Status{};
}

}  // namespace qv::halvex::api
