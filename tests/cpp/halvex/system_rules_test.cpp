/*
 * Checks the conversion rules between raw numbers and the settings of a hand: volts to millivolts,
 * and register, CAN and protobuf codes to enums, including the fallback for values that match
 * nothing. These are plain function calls that need no device. The last test instead runs write
 * operations against a client whose writes fail, and compares the resulting errors and warnings to
 * see which register data appears in them. It clears the shared log capture before each group of
 * warnings it counts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "halvex/api/device_info.hpp"
#include "halvex/api/factory.hpp"
#include "halvex/api/peripheral.hpp"
#include "halvex/api/system_config.hpp"
#include "modbus/registers.hpp"
#include "support/log_capture.hpp"
#include "utils/runtime.hpp"

namespace qv::halvex::api {
namespace {

using qv::testing::LogCapture;

TEST(VoltageTest, MillivoltsInSinglePrecisionWithSaturation) {
    struct Case {
        float volts;
        std::uint16_t millivolts;
    };
    // Fractions are cut, not rounded: 0.0015 V is about 1.5 mV and gives 1. Results outside 0 to
    // 65535 are clamped, and NaN gives 0; converting such floats straight to a 16-bit integer
    // would be undefined behaviour.
    const Case cases[] = {
        {3.7f, 3700},
        {0.0015f, 1},
        {70.0f, 65535},
        {65.535f, 65535},
        {-1.0f, 0},
        {-0.0f, 0},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 65535},
        {-std::numeric_limits<float>::infinity(), 0},
        {0.0009f, 0},
        // 4.1f * 1000 is 4099.9999 in double precision but rounds to 4100 in single.
        {4.1f, 4100},
    };
    for (const auto& c : cases) EXPECT_EQ(voltage_millivolts(c.volts), c.millivolts) << c.volts;
}

TEST(RateCodeTest, RegistersByLowByteAndBitRatesByExactMatch) {
    // The high byte is ignored, so 0x0103 is read as 3 and 0x0206 as 6. Codes without a match,
    // here 7 and 0xFF, fall back to 115200.
    EXPECT_EQ(baudrate_from_register(0x0103), Baudrate::Baud460800);
    EXPECT_EQ(baudrate_from_register(0x0007), Baudrate::Baud115200);
    EXPECT_EQ(baudrate_from_register(0x00FF), Baudrate::Baud115200);
    EXPECT_EQ(baudrate_from_register(0x0206), Baudrate::Baud5Mbps);
    EXPECT_EQ(baudrate_can_from_register(0x000B), BaudrateCAN::Baud100Kbps);
    EXPECT_EQ(baudrate_can_from_register(0x0109), BaudrateCAN::Baud4Mbps);
    EXPECT_EQ(baudrate_can_from_register(0x000A), BaudrateCAN::Baud5Mbps);
    // There is no rounding to the nearest rate: 230400 falls back to 115200, and so does 4000000,
    // although 4 Mbps exists among the CAN rates.
    const std::pair<std::uint32_t, Baudrate> rates[] = {
        {19200, Baudrate::Baud19200},    {57600, Baudrate::Baud57600},   {460800, Baudrate::Baud460800},
        {1000000, Baudrate::Baud1Mbps},  {2000000, Baudrate::Baud2Mbps}, {5000000, Baudrate::Baud5Mbps},
        {115200, Baudrate::Baud115200},  {230400, Baudrate::Baud115200}, {0, Baudrate::Baud115200},
        {4000000, Baudrate::Baud115200},
    };
    for (auto [bits, code] : rates) EXPECT_EQ(baudrate_from_bit_rate(bits), code) << bits;
}

TEST(ButtonTest, RegisterLowByteAndProtobufTimestampUnchanged) {
    // 0x0200 has a 2 in its high byte, but its low byte is 0, so the state is Unknown and not Up.
    const std::pair<std::uint16_t, PressState> regs[] = {{0x0101, PressState::Down},
                                                         {0x0002, PressState::Up},
                                                         {0x0200, PressState::Unknown},
                                                         {0x0003, PressState::Unknown}};
    for (auto [value, state] : regs) {
        const ButtonPressEvent e = button_event_from_register(value);
        EXPECT_EQ(e.press_state, state) << value;
        // The register value supplies just the state, so the time and the button id are left at
        // zero.
        EXPECT_EQ(e.timestamp, 0u);
        EXPECT_EQ(e.button_id, 0);
    }
    // This time does not fit in a signed 32-bit integer, so it shows that the value stays unsigned
    // all the way through.
    EXPECT_EQ(button_event_from_protobuf(1, 0x80000000u).timestamp, 0x80000000u);
    EXPECT_EQ(button_event_from_protobuf(1, 0x80000000u).press_state, PressState::Down);
    EXPECT_EQ(button_event_from_protobuf(2, 7).press_state, PressState::Up);
    EXPECT_EQ(button_event_from_protobuf(0, 7).press_state, PressState::Unknown);
    EXPECT_EQ(button_event_from_protobuf(-1, 7).press_state, PressState::Unknown);
}

TEST(ForceLevelTest, TwoNormalThreeFullElseSmall) {
    EXPECT_EQ(force_level_from_number(2), ForceLevel::Normal);
    EXPECT_EQ(force_level_from_number(3), ForceLevel::Full);
    // The whole number is compared, unlike the register codes: 0x102 would be Normal if cut to its
    // low byte, but gives Small.
    for (std::uint32_t n : {0u, 1u, 4u, 0x102u, 0xFFFFFFFFu}) EXPECT_EQ(force_level_from_number(n), ForceLevel::Small);
}

TEST(SkuTest, RightHandsKeepTheirSideAndMiniHandsTheirSize) {
    // The byte carries the side alone. SmallRight and MediumRight both become 1, so the size
    // cannot be recovered from it.
    EXPECT_EQ(can_sku_byte(SkuType::MediumRight), 1);
    EXPECT_EQ(can_sku_byte(SkuType::SmallRight), 1);
    EXPECT_EQ(can_sku_byte(SkuType::MediumLeft), 0);
    EXPECT_EQ(can_sku_byte(SkuType::SmallLeft), 0);
    EXPECT_EQ(sku_from_protobuf_hand_type(1), SkuType::MediumRight);
    EXPECT_EQ(sku_from_protobuf_hand_type(2), SkuType::MediumLeft);
    EXPECT_EQ(sku_from_protobuf_hand_type(3), SkuType::SmallRight);
    EXPECT_EQ(sku_from_protobuf_hand_type(4), SkuType::SmallLeft);
    // Numbers outside 1 to 4 fall back to MediumLeft.
    EXPECT_EQ(sku_from_protobuf_hand_type(0), SkuType::MediumLeft);
    EXPECT_EQ(sku_from_protobuf_hand_type(99), SkuType::MediumLeft);
}

// A hand whose writes all fail with a transport error: every attempt is logged and the
// last one fails the operation, each naming the request.
class FailingWrites final : public modbus::ModbusClient {
public:
    void set_slave(std::uint8_t) override {}
    asio::awaitable<modbus::ModbusResult<std::vector<std::uint16_t>>> read_holding_registers(
        std::uint16_t, std::uint16_t, modbus::RequestTimeout) override {
        // Reads succeed with no values, so any failure in the test comes from a write.
        co_return std::vector<std::uint16_t>{};
    }
    asio::awaitable<modbus::ModbusResult<std::vector<std::uint16_t>>> read_input_registers(
        std::uint16_t, std::uint16_t, modbus::RequestTimeout) override {
        co_return std::vector<std::uint16_t>{};
    }
    asio::awaitable<modbus::ModbusResult<void>> write_single_register(std::uint16_t, std::uint16_t,
                                                                      modbus::RequestTimeout) override {
        co_return std::unexpected(modbus::ModbusError::transport("broken pipe"));
    }
    asio::awaitable<modbus::ModbusResult<void>> write_multiple_registers(std::uint16_t, std::span<const std::uint16_t>,
                                                                         modbus::RequestTimeout) override {
        co_return std::unexpected(modbus::ModbusError::transport("broken pipe"));
    }
    asio::awaitable<Status> disconnect() override { co_return Status{}; }
};

TEST(SecretRegistersTest, KeyAndSerialNumberWritesAreRedactedInRegisterLayerTextsOthersAreNot) {
    auto ctx = modbus::DeviceContext::from_modbus_client(std::make_unique<FailingWrites>(), "failing", 115200);
    LogCapture::get().clear();
    // The key write is tried twice. Each attempt leaves a warning, and the returned error gives
    // the number of attempts; the register address stays visible in both while the data is
    // replaced.
    auto key = rt::block_on(factory_set_key(ctx, 1, "Sesame-7Q"));
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().message(),
              "slave[1] write_multiple_registers(address: 910, data: <redacted>) failed after 2 attempts");
    const auto warnings = LogCapture::get().messages(log::Level::Warn);
    ASSERT_EQ(warnings.size(), 2u);
    for (const auto& w : warnings) {
        EXPECT_NE(w.find("data: <redacted>"), std::string::npos) << w;
        // Register data is printed in decimal, so the first two characters would appear as 0x53 *
        // 256 + 0x65 = 21349.
        EXPECT_EQ(w.find("21349"), std::string::npos) << w;  // "Se", the first key word
    }

    // Address 912 lies inside the block that starts at 910, so a single-register write there must
    // be redacted as well, not just a write to the first address.
    auto single = rt::block_on(modbus::write_single_register_with_retry(ctx, 1, 912, 0x4142));
    ASSERT_FALSE(single.has_value());
    EXPECT_EQ(single.error().message(),
              "slave[1] write_single_register(address: 912, value: <redacted>) failed after 2 attempts");

    auto sn = rt::block_on(factory_set_device_sn(ctx, 1, "AB"));
    ASSERT_FALSE(sn.has_value());
    // No attempt count in this text, in contrast to the key write above.
    EXPECT_EQ(sn.error().message(), "slave[1] write_multiple_registers(address: 920, data: <redacted>) failed");

    // The register after the serial number carries no secret.
    LogCapture::get().clear();
    (void)rt::block_on(modbus::write_multiple_registers_once(ctx, 1, 930, std::vector<std::uint16_t>{16706, 7}));
    const auto shown = LogCapture::get().messages(log::Level::Warn);
    // One warning for one attempt. The value 16706 is 0x4142, the same word as "AB", yet it is
    // printed here: the address decides what is redacted, not the content.
    ASSERT_EQ(shown.size(), 1u);
    // rfind with position 0 tests only whether the text starts this way, which leaves the reason
    // after "failed" open.
    EXPECT_EQ(shown[0].rfind("slave[1] write_multiple_registers(address: 930, data: [16706, 7]) failed", 0), 0u)
        << shown[0];
}

}  // namespace
}  // namespace qv::halvex::api
