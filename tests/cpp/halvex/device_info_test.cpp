/*
 * Tests the device information reads against a scripted register map in place of a real hand. The
 * fake client answers from two maps and notes each read request, so a test can check the result
 * and also which registers were asked for, and in what order. Hand wraps the client in a context,
 * keeps a pointer for scripting it, and runs the awaitables to completion. The last test covers
 * plain conversions that need no hand.
 */
#include <gtest/gtest.h>

#include <map>

#include "halvex/api/device_info.hpp"
#include "modbus/registers.hpp"
#include "support/log_capture.hpp"
#include "utils/runtime.hpp"

namespace qv::halvex::api {
namespace {

using qv::testing::LogCapture;
using Values = std::vector<std::uint16_t>;

// A hand with a register map: set registers answer, others give IllegalDataAddress.
class ScriptedHand final : public modbus::ModbusClient {
public:
    // Two separate banks: the hand type tests fill input and the touch vendor test fills holding,
    // so a read from the wrong bank finds nothing.
    std::map<std::uint16_t, std::uint16_t> holding, input;
    std::vector<std::string> reads;

    // The slave id is dropped, so the same registers answer for whatever slave a test uses.
    void set_slave(std::uint8_t) override {}
    asio::awaitable<modbus::ModbusResult<Values>> read_holding_registers(std::uint16_t a, std::uint16_t n, modbus::RequestTimeout) override {
        co_return read(holding, "holding", a, n);
    }
    asio::awaitable<modbus::ModbusResult<Values>> read_input_registers(std::uint16_t a, std::uint16_t n, modbus::RequestTimeout) override {
        co_return read(input, "input", a, n);
    }
    asio::awaitable<modbus::ModbusResult<void>> write_single_register(std::uint16_t, std::uint16_t, modbus::RequestTimeout) override {
        co_return modbus::ModbusResult<void>{};
    }
    asio::awaitable<modbus::ModbusResult<void>> write_multiple_registers(std::uint16_t, std::span<const std::uint16_t>,
                                                                         modbus::RequestTimeout) override {
        co_return modbus::ModbusResult<void>{};
    }
    asio::awaitable<Status> disconnect() override { co_return Status{}; }

private:
    // Answers all or nothing: the first address missing from the bank fails the whole request, and
    // the values already gathered are discarded.
    modbus::ModbusResult<Values> read(const std::map<std::uint16_t, std::uint16_t>& bank, const char* kind,
                                      std::uint16_t a, std::uint16_t n) {
        // Noted before the lookup, so failed reads appear in the list as well.
        reads.push_back(fmt::format("{} {}", kind, a));
        Values out;
        for (std::uint16_t i = 0; i < n; ++i) {
            // The sum is computed as int; the cast brings it back to a 16-bit address, so 65535 +
            // 1 looks up 0.
            auto it = bank.find(static_cast<std::uint16_t>(a + i));
            if (it == bank.end()) return std::unexpected(modbus::ModbusError::exception(2));
            out.push_back(it->second);
        }
        return out;
    }
};

// Owns the context, which in turn owns the client. The raw pointer stays usable as long as the
// context keeps that client.
struct Hand {
    Hand() {
        auto c = std::make_unique<ScriptedHand>();
        // Must come before the move, which leaves c null.
        hand = c.get();
        ctx = modbus::DeviceContext::from_modbus_client(std::move(c), "scripted", 115200);
    }
    template <typename F>
    auto run(F f) {
        // f receives the context by reference and returns an awaitable, which block_on drives to
        // its end, so the tests can stay ordinary functions.
        return rt::block_on(f(ctx));
    }
    ScriptedHand* hand;
    modbus::DeviceContext ctx;
};

TEST(DetectV3HandTypeTest, LegacyAddressFirstThenNewThenNothing) {
    struct Case {
        std::map<std::uint16_t, std::uint16_t> input;
        bool detected;
        std::vector<std::string> reads;
        const char* log;
    };
    // Detection depends on a register answering, not on its value: HandType 0 at 30179 counts as
    // found and ends the search after one read. When just 101 answers, the failed read of 30179 is
    // listed first.
    const Case cases[] = {
        {{{30179, 0}}, true, {"input 30179"}, "✅ V3 device detected at slave_id=4, HandType=0 (addr=30179)"},
        {{{101, 7}}, true, {"input 30179", "input 101"}, "✅ V3 device detected at slave_id=4, HandType=7 (addr=101)"},
        {{}, false, {"input 30179", "input 101"}, nullptr},
    };
    for (const auto& c : cases) {
        LogCapture::get().clear();
        // A new Hand for each row, so the read list starts empty and no earlier result can be
        // reused.
        Hand h;
        h.hand->input = c.input;
        EXPECT_EQ(h.run([](auto& ctx) { return detect_v3_hand_type(ctx, 4); }), c.detected);
        EXPECT_EQ(h.hand->reads, c.reads);
        auto infos = LogCapture::get().messages(log::Level::Info);
        if (c.log) {
            // Other info messages may appear beside the expected one when a hand is found; when
            // none is found, there must be no info message at all.
            EXPECT_NE(std::find(infos.begin(), infos.end(), c.log), infos.end());
        } else {
            EXPECT_TRUE(infos.empty());
        }
    }
}

TEST(TouchVendorTest, ReadOnceKnownAndRereadWhileUnknown) {
    Hand h;
    // The hardware type has to be set first, because it decides whether the vendor register is
    // read: the non-touch slave 2 below causes no read.
    h.ctx.set_slave_hardware_type(1, HalvexHardwareType::Zelto2Touch);
    h.hand->holding[970] = 9;  // no such vendor: kept as unknown, read again next time
    EXPECT_EQ(*h.run([](auto& ctx) { return get_touch_vendor(ctx, 1); }), TouchVendor::Unknown);
    h.hand->holding[970] = 0x0104;  // low byte Force3D
    EXPECT_EQ(*h.run([](auto& ctx) { return get_touch_vendor(ctx, 1); }), TouchVendor::Force3D);
    h.hand->holding[970] = 2;  // known now: not read again
    EXPECT_EQ(*h.run([](auto& ctx) { return get_touch_vendor(ctx, 1); }), TouchVendor::Force3D);
    // Three calls, two reads: the third was answered from the vendor found by the second.
    EXPECT_EQ(h.hand->reads, (std::vector<std::string>{"holding 970", "holding 970"}));

    LogCapture::get().clear();
    h.ctx.set_slave_hardware_type(2, HalvexHardwareType::Zelto2Basic);
    EXPECT_EQ(*h.run([](auto& ctx) { return get_touch_vendor(ctx, 2); }), TouchVendor::Unknown);
    EXPECT_TRUE(LogCapture::get().contains(log::Level::Warn, "get_touch_vendor: while not tactile sensor device"));
    // Still two, so the warning path returned Unknown without asking the hand.
    EXPECT_EQ(h.hand->reads.size(), 2u);
}

TEST(V3IdentityTest, HandTypeZeroReadsAsTwoAndMissingRegisterFails) {
    Hand h;
    h.hand->input[30179] = 0;
    EXPECT_EQ(*h.run([](auto& ctx) { return v3_get_hand_type(ctx, 1); }), 2);
    // The second call sees the new value, so a hand type, unlike a known touch vendor, is read
    // again each time here.
    h.hand->input[30179] = 4;
    EXPECT_EQ(*h.run([](auto& ctx) { return v3_get_hand_type(ctx, 1); }), 4);
    h.hand->input.clear();
    EXPECT_FALSE(h.run([](auto& ctx) { return v3_get_hand_type(ctx, 1); }).has_value());
}

TEST(SkuRulesTest, RegisterCanAndProtobufForms) {
    // The low byte decides: 0x0102 becomes 2, MediumLeft. Values without a match, such as 0 and 5,
    // fall back to MediumRight. The CAN byte falls back to the other side: 1 is right, while 0 and
    // 2 both give MediumLeft.
    EXPECT_EQ(sku_from_register(0x0102), SkuType::MediumLeft);
    EXPECT_EQ(sku_from_register(0x0005), SkuType::MediumRight);
    EXPECT_EQ(sku_from_register(3), SkuType::SmallRight);
    EXPECT_EQ(sku_from_register(0), SkuType::MediumRight);
    EXPECT_EQ(sku_from_can_byte(1), SkuType::MediumRight);
    EXPECT_EQ(sku_from_can_byte(0), SkuType::MediumLeft);
    EXPECT_EQ(sku_from_can_byte(2), SkuType::MediumLeft);
    // The quote, the backslash and the newline each need escaping in JSON; the raw string below
    // holds the escaped two-character forms.
    DeviceInfo info{SkuType::SmallLeft, HalvexHardwareType::Zelto3Apex, "A\"B\\", "v\n1"};
    EXPECT_EQ(device_info_json(info),
              R"({"sku_type":"SmallLeft","hardware_type":"Zelto3Apex","serial_number":"A\"B\\","firmware_version":"v\n1"})");
}

}  // namespace
}  // namespace qv::halvex::api
