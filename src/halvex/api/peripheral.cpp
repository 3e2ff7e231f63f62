/*
 * Converts small settings and readings between the SDK's types and the form each link uses. The
 * three on/off switches share get_switch and set_switch, which know classic CAN and the register
 * road and take their addresses from constant Switch records. The other calls look for a Protobuf
 * link first and otherwise need the register road or refuse. There the cached hardware code
 * decides which register applies or whether the hand has the feature. The pure converters in the
 * middle give both links the same result types.
 */
#include "halvex/api/peripheral.hpp"

#include <cmath>
#include <optional>

#include "halvex/api/can_comm.hpp"
#include "halvex/api/system_roads.hpp"
#include "modbus/registers.hpp"
#include "utils/logging.hpp"

namespace qv::halvex::api {

namespace {

constexpr const char* kTarget = "qv_halvex_sdk::halvex::api::peripheral";

using modbus::DeviceContext;
using R1 = RegisterAddressV1;
using R2 = RegisterAddressV2;
using R3 = RegisterAddressV3New;

// One on/off switch: its classic-CAN parameter, the register read on every hand and written
// on all but New-map hands, and the register New-map hands take instead (none for the LED).
struct Switch {
    const char* name;  // of the reader, in its Debug line
    CanParamAddress can_param;
    std::uint16_t address;
    // Left empty, it makes set_switch refuse a New-map hand instead of writing to some other
    // register.
    std::optional<std::uint16_t> new_map_address;
};

// Without a New-map register the LED switch can still be read on such hands, through the
// generation-2 address, but not written.
constexpr Switch kLed{"get_led_enabled", CanParamAddress::LedSwitch, to_value(R2::LEDSwitch), std::nullopt};
constexpr Switch kBuzzer{"get_buzzer_enabled", CanParamAddress::BuzzerSwitch, to_value(R2::BuzzerSwitch),
                         to_value(R3::BuzzerSwitch)};
constexpr Switch kVibration{"get_vibration_enabled", CanParamAddress::VibrationSwitch, to_value(R2::VibrationSwitch),
                            to_value(R3::VibrationSwitch)};

// Unlike set_switch it needs no hardware code, because the read address is the same on every hand.
asio::awaitable<Result<bool>> get_switch(DeviceContext& ctx, std::uint8_t slave, const Switch& sw) {
    if (on_classic_can(ctx)) {
        auto data = co_await get_can_params(slave, sw.can_param);
        if (!data) co_return std::unexpected(std::move(data.error()));
        // An empty reply is turned into an error first, since front() on an empty container is
        // undefined.
        if (data->empty()) co_return fail("{} reply of slave {} carries no value", sw.can_param, slave);
        // Only the value 1 counts as on; 0, 2 or any other byte reads as off.
        co_return data->front() == 1;
    }
    if (auto st = require_register_road(ctx); !st) co_return std::unexpected(std::move(st.error()));
    auto on = co_await modbus::read_holding_register_bool(ctx, slave, sw.address);
    if (!on) co_return std::unexpected(std::move(on.error()));
    QV_DEBUG(kTarget, "{}: {}", sw.name, *on);
    co_return *on;
}

asio::awaitable<Status> set_switch(DeviceContext& ctx, std::uint8_t slave, const Switch& sw, bool enabled) {
    // Classic CAN is served before the hardware code is looked up, so a switch can be set there
    // even when no code is cached.
    if (on_classic_can(ctx)) co_return co_await set_can_param_byte(slave, sw.can_param, enabled ? 1 : 0);
    if (auto st = require_register_road(ctx); !st) co_return st;
    auto h = cached_hardware_code(ctx, slave);
    if (!h) co_return std::unexpected(std::move(h.error()));
    // Older maps take the write at the address used for reading, with retries. New-map hands get a
    // single attempt at their own register.
    if (!is_new_map_hand(*h))
        co_return co_await modbus::write_register_bool_with_retry(ctx, slave, sw.address, enabled);
    // Must stand before the optional is dereferenced below. Of the three switches only kLed has no
    // New-map register, which is why the message can name the LED.
    if (!sw.new_map_address) co_return fail("LED switch not supported in V1.4 new protocol");
    co_return co_await modbus::write_register_bool_once(ctx, slave, *sw.new_map_address, enabled);
}

// The LED register: the generation-1 map's for generation-1 hands, else the generation-2 map's.
Result<std::uint16_t> led_register(const DeviceContext& ctx, std::uint8_t slave) {
    auto h = cached_hardware_code(ctx, slave);
    if (!h) return std::unexpected(std::move(h.error()));
    // The boundary code itself already belongs to the generation-2 map. The reader and the writer
    // both come through here, so they use the same register for a given hand.
    return *h < kFirstZelto2Code ? to_value(R1::Led) : to_value(R2::Led);
}

// Later hands use this same register number for their CAN FD rate, so both users below call
// require_zelto1 before touching it.
constexpr std::uint16_t kForceRegister = to_value(R1::Force);

}  // namespace

// For example 12.5 V gives 12500, 1.2345 V gives 1234 and 70 V gives 65535.
std::uint16_t voltage_millivolts(float volts) {
    const float millivolts = volts * 1000.0f;
    // Written as a negated comparison on purpose: every ordered comparison with NaN is false, so a
    // plain test for "<= 0" would let NaN through to the cast.
    if (!(millivolts > 0.0f)) return 0;  // NaN as well
    // The cast below is undefined for values beyond the target's range, so the limit has to be
    // applied first. Infinity ends here too.
    if (millivolts >= 65535.0f) return 65535;
    return static_cast<std::uint16_t>(millivolts);
}

// A register value of 0x0302 is masked to 2 and becomes Up. The register carries no time, so the
// timestamp is 0, as opposed to the one a Protobuf hand sends.
ButtonPressEvent button_event_from_register(std::uint16_t value) { return button_event_from_protobuf(value & 0xFF, 0); }

ButtonPressEvent button_event_from_protobuf(std::int32_t press_status, std::uint32_t timestamp) {
    // Starts as Unknown and changes only on an exact match, so an unexpected status such as 0 or 7
    // still gives an event rather than an error.
    PressState state = PressState::Unknown;
    if (press_status == to_value(PressState::Down)) state = PressState::Down;
    if (press_status == to_value(PressState::Up)) state = PressState::Up;
    return ButtonPressEvent{timestamp, 0, state};
}

// Never fails: 0 or 9 comes back as Small, so a caller cannot tell an unrecognised number from a
// real Small.
ForceLevel force_level_from_number(std::uint32_t number) {
    if (number == to_value(ForceLevel::Normal)) return ForceLevel::Normal;
    if (number == to_value(ForceLevel::Full)) return ForceLevel::Full;
    return ForceLevel::Small;
}

asio::awaitable<Result<bool>> get_led_enabled(DeviceContext& ctx, std::uint8_t slave) {
    co_return co_await get_switch(ctx, slave, kLed);
}
asio::awaitable<Result<bool>> get_buzzer_enabled(DeviceContext& ctx, std::uint8_t slave) {
    co_return co_await get_switch(ctx, slave, kBuzzer);
}
asio::awaitable<Result<bool>> get_vibration_enabled(DeviceContext& ctx, std::uint8_t slave) {
    co_return co_await get_switch(ctx, slave, kVibration);
}
asio::awaitable<Status> set_led_enabled(DeviceContext& ctx, std::uint8_t slave, bool enabled) {
    co_return co_await set_switch(ctx, slave, kLed, enabled);
}
asio::awaitable<Status> set_buzzer_enabled(DeviceContext& ctx, std::uint8_t slave, bool enabled) {
    co_return co_await set_switch(ctx, slave, kBuzzer, enabled);
}
asio::awaitable<Status> set_vibration_enabled(DeviceContext& ctx, std::uint8_t slave, bool enabled) {
    co_return co_await set_switch(ctx, slave, kVibration, enabled);
}

asio::awaitable<Result<LedInfo>> get_led_info(DeviceContext& ctx, std::uint8_t slave) {
    if (ctx.protobuf_link())
        co_return fail("get_led_info is not supported for Protobuf protocol. Use set_led_info instead.");
    if (auto st = require_register_road(ctx); !st) co_return std::unexpected(std::move(st.error()));
    auto address = led_register(ctx, slave);
    if (!address) co_return std::unexpected(std::move(address.error()));
    auto word = co_await modbus::read_holding_register(ctx, slave, *address);
    if (!word) co_return std::unexpected(std::move(word.error()));
    // The low byte is the colour and the high byte the mode: 0x0204 is logged as colour 4, mode 2.
    // These are the raw numbers, before led_from_word turns them into enum values.
    QV_DEBUG(kTarget, "get_led_info color: {}, mode: {}", *word & 0xFF, *word >> 8);
    const LedSetting led = led_from_word(*word);
    co_return LedInfo{led.color, led.mode};
}

// Both the Protobuf call and led_word take the mode before the colour, while LedInfo is built
// colour first. Keep that in mind when changing either argument list.
asio::awaitable<Status> set_led_info(DeviceContext& ctx, std::uint8_t slave, LedInfo info) {
    if (ctx.protobuf_link())
        co_return co_await ctx.protobuf_link()->set_led_info(slave, to_value(info.mode), to_value(info.color));
    if (auto st = require_register_road(ctx); !st) co_return st;
    auto address = led_register(ctx, slave);
    if (!address) co_return std::unexpected(std::move(address.error()));
    co_return co_await modbus::write_single_register_with_retry(ctx, slave, *address, led_word(info.mode, info.color));
}

asio::awaitable<Result<ButtonPressEvent>> get_button_event(DeviceContext& ctx, std::uint8_t slave) {
    if (ctx.protobuf_link()) {
        auto event = co_await ctx.protobuf_link()->get_button_event(slave);
        if (!event) co_return std::unexpected(std::move(event.error()));
        co_return button_event_from_protobuf(event->press_status, event->timestamp);
    }
    if (auto st = require_register_road(ctx); !st) co_return std::unexpected(std::move(st.error()));
    auto value = co_await modbus::read_input_register(ctx, slave, to_value(R2::GetButtonStatus));
    if (!value) co_return std::unexpected(std::move(value.error()));
    co_return button_event_from_register(*value);
}

asio::awaitable<Result<std::uint16_t>> get_voltage(DeviceContext& ctx, std::uint8_t slave) {
    if (ctx.protobuf_link()) {
        auto volts = co_await ctx.protobuf_link()->get_voltage(slave);
        if (!volts) co_return std::unexpected(std::move(volts.error()));
        co_return voltage_millivolts(*volts);
    }
    // On the register road only generation-1 hands offer the voltage. Their register is passed on
    // unchanged as millivolts, whereas a Protobuf hand reports volts and needs the conversion
    // above.
    if (auto st = require_zelto1(ctx, slave); !st) co_return std::unexpected(std::move(st.error()));
    QV_DEBUG(kTarget, "get_voltage");
    auto value = co_await modbus::read_input_register(ctx, slave, to_value(R1::GetVoltage));
    if (!value) co_return std::unexpected(std::move(value.error()));
    QV_DEBUG(kTarget, "get_voltage: {}", *value);
    co_return *value;
}

// Here and in the setter the usual test is reversed: without a Protobuf link the call fails at
// once, and the message names the per-finger function to use instead.
asio::awaitable<Result<std::uint32_t>> get_max_current(DeviceContext& ctx, std::uint8_t slave) {
    if (!ctx.protobuf_link())
        co_return fail("get_max_current is only available for Protobuf protocol. Use get_finger_max_current instead.");
    co_return co_await ctx.protobuf_link()->get_max_current(slave);
}

asio::awaitable<Status> set_max_current(DeviceContext& ctx, std::uint8_t slave, std::uint32_t milliamperes) {
    if (!ctx.protobuf_link())
        co_return fail("set_max_current is only available for Protobuf protocol. Use set_finger_max_current instead.");
    co_return co_await ctx.protobuf_link()->set_max_current(slave, milliamperes);
}

asio::awaitable<Result<ForceLevel>> get_force_level(DeviceContext& ctx, std::uint8_t slave) {
    if (ctx.protobuf_link()) {
        auto number = co_await ctx.protobuf_link()->get_force_level(slave);
        if (!number) co_return std::unexpected(std::move(number.error()));
        // A negative number wraps to a large unsigned one, matches neither known level and so ends
        // as Small.
        co_return force_level_from_number(static_cast<std::uint32_t>(*number));
    }
    if (auto st = require_zelto1(ctx, slave); !st) co_return std::unexpected(std::move(st.error()));
    auto value = co_await modbus::read_holding_register(ctx, slave, kForceRegister);
    if (!value) co_return std::unexpected(std::move(value.error()));
    // The level sits in the low byte: 0x0102 is masked to 2 and gives Normal.
    co_return force_level_from_number(*value & 0xFF);
}

asio::awaitable<Status> set_force_level(DeviceContext& ctx, std::uint8_t slave, ForceLevel level) {
    if (ctx.protobuf_link()) co_return co_await ctx.protobuf_link()->set_force_level(slave, to_value(level));
    // This guard protects more than the error message: on a later hand the write below would land
    // in the CAN FD rate register and change the link speed.
    if (auto st = require_zelto1(ctx, slave); !st) co_return st;
    QV_INFO(kTarget, "set_force_level: {}", level);
    co_return co_await modbus::write_single_register_with_retry(ctx, slave, kForceRegister, to_value(level));
}

}  // namespace qv::halvex::api
