/*
 * Checks the conversions between the protocol enums and the numbers used on the wire, such as bit
 * rates, packed command words and module ids, along with the lists tried during device detection.
 * Loops run over raw codes where a table is complete, and other tests pick the edges of a range.
 * One test changes the process-wide protocol setting, so it saves the old value and puts it back
 * at the end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "proto/halvex/action_item.hpp"
#include "proto/halvex/enums.hpp"
#include "support/log_capture.hpp"

namespace qv {
namespace {

TEST(VocabConversionTest, BitRates) {
    // The position in the table is the wire code. The rates are not in ascending order, so codes
    // cannot be compared to find the faster one.
    const std::uint32_t rs485[] = {115200, 57600, 19200, 460800, 1000000, 2000000, 5000000};
    for (std::uint8_t code = 0; code < 7; ++code)
        EXPECT_EQ(bit_rate(from_value<Baudrate>(code)), rs485[code]) << int(code);
    // A code that names no member counts as Baud115200.
    EXPECT_EQ(bit_rate(static_cast<Baudrate>(9)), 115200u);

    const std::uint32_t can[] = {100000, 125000, 200000,  250000,  400000, 500000,
                                 800000, 1000000, 2000000, 4000000, 5000000};
    for (std::uint8_t code = 0; code < 11; ++code)
        EXPECT_EQ(bit_rate(from_value<BaudrateCAN>(code)), can[code]) << int(code);

    EXPECT_EQ(bit_rate(V3Rs485Baudrate::Baud3Mbps), 3000000u);
    EXPECT_EQ(bit_rate(V3Rs485Baudrate::Baud5Mbps), 5000000u);
    EXPECT_EQ(bit_rate(V3CanFdBaudrate::Baud4Mbps), 4000000u);
}

TEST(VocabConversionTest, NewMapRateCodes) {
    struct Rs485Case {
        Baudrate in;
        // Empty means that the new protocol has no code for this rate and the conversion must
        // fail.
        std::optional<std::uint8_t> code;
    };
    // In the accepted cases the code is the rate in Mbps less one, so 5 Mbps gives 4 and not the
    // next free number after 2 Mbps.
    const Rs485Case rs485[] = {
        {Baudrate::Baud1Mbps, 0}, {Baudrate::Baud2Mbps, 1}, {Baudrate::Baud5Mbps, 4},
        {Baudrate::Baud115200, {}}, {Baudrate::Baud460800, {}},
    };
    for (const auto& c : rs485) {
        auto r = v3_rs485_baudrate(c.in);
        ASSERT_EQ(r.has_value(), c.code.has_value()) << fmt_variant_name(c.in);
        if (r) {
            EXPECT_EQ(to_value(*r), *c.code);
        }
    }
    EXPECT_EQ(v3_rs485_baudrate(Baudrate::Baud460800).error().message(),
              "Baudrate Baud460800 not supported by V3 new protocol (only 1/2/3/4/5 Mbps)");

    for (std::uint8_t code = 0; code < 11; ++code) {
        auto r = v3_canfd_baudrate(from_value<BaudrateCAN>(code));
        // Only the last four CAN codes, 7 to 10, carry over, and they are renumbered from 0.
        // Baud4Mbps has code 9 and becomes 2, and baudrate_can turns it back into 9.
        ASSERT_EQ(r.has_value(), code >= 7) << int(code);
        if (r) {
            EXPECT_EQ(to_value(*r), code - 7);
            EXPECT_EQ(to_value(baudrate_can(*r)), code);
        }
    }
    EXPECT_EQ(v3_canfd_baudrate(BaudrateCAN::Baud500Kbps).error().message(),
              "BaudrateCAN Baud500Kbps not supported by V3 new protocol (only 1/2/4/5 Mbps)");
    EXPECT_EQ(v3_canfd_baudrate(BaudrateCAN::Baud4Mbps).value(), V3CanFdBaudrate::Baud4Mbps);
}

TEST(VocabConversionTest, FingersOnTheWire) {
    EXPECT_EQ(finger_index(FingerId::Thumb), 0);
    EXPECT_EQ(finger_index(FingerId::Pinky), 5);
    EXPECT_EQ(can_channel(FingerId::Index), CanChannel::Index);
    EXPECT_EQ(can_channel(FingerId::ThumbAux), CanChannel::ThumbAux);
    EXPECT_EQ(protected_current_param(FingerId::Thumb), CanParamAddress::ProtectedCurrentThumbBase);
    EXPECT_EQ(protected_current_param(FingerId::Pinky), CanParamAddress::ProtectedCurrentPinky);
    EXPECT_EQ(to_value(protected_current_param(FingerId::Pinky)), 21);
}

TEST(VocabConversionTest, LedWord) {
    struct Case {
        std::uint16_t word;
        LedMode mode;
        LedColor color;
    };
    // The high byte is the mode and the low byte the colour: 0x0305 splits into 3, Blink, and 5,
    // RB. The two are decoded separately, so 0x0209 keeps its mode although its colour byte 9
    // reads as Unchanged.
    const Case reads[] = {
        {0x0305, LedMode::Blink, LedColor::RB},
        {0x0708, LedMode::Unknown, LedColor::Unchanged},
        {0x0209, LedMode::Keep, LedColor::Unchanged},
        {0x0604, LedMode::Blink2Hz, LedColor::B},
    };
    for (const auto& c : reads) {
        EXPECT_EQ(led_from_word(c.word), (LedSetting{c.mode, c.color})) << std::hex << c.word;
    }
    EXPECT_EQ(led_word(LedMode::Blink, LedColor::RB), 0x0305);
    EXPECT_EQ(led_word(LedMode::Blink, LedColor::RGB), 0x0307);
}

TEST(VocabConversionTest, ActionCommandWord) {
    // The command goes in the high byte and the sequence in the low one: Run is 6 and
    // CustomGesture1 is 10, giving 0x060A. CustomGesture24 is 9, so ids do not follow the number
    // in the name.
    EXPECT_EQ(action_cmd_word(ActionCmd::Run, ActionSequenceId::CustomGesture1), 0x060A);
    EXPECT_EQ(action_cmd_word(ActionCmd::ReadStart, ActionSequenceId::DefaultGestureFist), 0x0302);
    EXPECT_EQ(action_cmd_word(ActionCmd::Save, ActionSequenceId::CustomGesture24), 0x0509);
}

TEST(VocabConversionTest, TouchVendorSettlesZelto2Touch) {
    // A vendor not yet known gives the same type as the capacitive one.
    EXPECT_EQ(touch_hardware_type(TouchVendor::Unknown), HalvexHardwareType::Zelto2Touch);
    EXPECT_EQ(touch_hardware_type(TouchVendor::Capacitive), HalvexHardwareType::Zelto2Touch);
    EXPECT_EQ(touch_hardware_type(TouchVendor::Pressure), HalvexHardwareType::Zelto2TouchPressure);
    EXPECT_EQ(to_value(touch_hardware_type(TouchVendor::ArrayPressure)), 14);
    EXPECT_EQ(to_value(touch_hardware_type(TouchVendor::Force3D)), 13);
}

TEST(VocabConversionTest, ModuleIdsAndExitReasons) {
    struct Case {
        std::uint8_t byte;
        std::optional<HalvexModuleId> id;
    };
    // The values sit on the edges of the ranges: 1 to 3 each name a module, 10 to 253 share
    // SERIAL, and the bytes tested outside these give no id.
    const Case cases[] = {
        {0, {}}, {1, HalvexModuleId::MCU}, {2, HalvexModuleId::MTR}, {3, HalvexModuleId::APP},
        {4, {}}, {9, {}}, {10, HalvexModuleId::SERIAL}, {253, HalvexModuleId::SERIAL},
        {254, {}}, {255, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(module_id_from_byte(c.byte), c.id) << int(c.byte);

    EXPECT_EQ(dfu_exit_reason_text(0), "InvalidReason");
    // Code 5, beyond the last known reason, gives the same text as 0. "Unknown" is a reason of its
    // own with code 4, not the fallback.
    EXPECT_EQ(dfu_exit_reason_text(5), "InvalidReason");
    EXPECT_EQ(dfu_exit_reason_text(4), "Unknown");
    EXPECT_EQ(dfu_exit_reason_text(1), "FirmwareVersionMismatch");
}

TEST(VocabConversionTest, DetectionPlan) {
    using B = Baudrate;
    // Copies the returned range into a vector so that it can be compared, order included.
    auto rates = [](HandGeneration g) {
        auto r = detection_baudrates(g);
        return std::vector<B>(r.begin(), r.end());
    };
    EXPECT_EQ(rates(HandGeneration::Zelto1), (std::vector<B>{B::Baud115200, B::Baud460800}));
    EXPECT_EQ(rates(HandGeneration::Zelto2),
              (std::vector<B>{B::Baud460800, B::Baud1Mbps, B::Baud2Mbps}));
    EXPECT_EQ(rates(HandGeneration::Zelto3), (std::vector<B>{B::Baud5Mbps}));

    using Ids = std::vector<std::uint8_t>;
    // With true, a short list of ids is returned. With false, the first two generations get the
    // full range, while Zelto3 gets its short list either way.
    EXPECT_EQ(detection_slave_ids(HandGeneration::Zelto1, true), (Ids{1, 2, 10, 0x7E, 0x7F}));
    EXPECT_EQ(detection_slave_ids(HandGeneration::Zelto2, true), (Ids{0x7E, 0x7F}));
    EXPECT_EQ(detection_slave_ids(HandGeneration::Zelto3, true), (Ids{1, 0x7E, 0x7F}));
    EXPECT_EQ(detection_slave_ids(HandGeneration::Zelto3, false), (Ids{1, 0x7E, 0x7F}));
    for (auto g : {HandGeneration::Zelto1, HandGeneration::Zelto2}) {
        auto full = detection_slave_ids(g, false);
        // 1 to 247 is the range of Modbus device addresses. It includes 0x7E and 0x7F, so the full
        // list also covers these ids from the short one.
        ASSERT_EQ(full.size(), 247u);
        EXPECT_EQ(full.front(), 1);
        EXPECT_EQ(full.back(), 247);
        EXPECT_TRUE(std::is_sorted(full.begin(), full.end()));
    }
}

TEST(VocabConversionTest, LogThresholds) {
    // A more verbose level has a higher threshold, from 1 for Error to 5 for Trace.
    EXPECT_EQ(log_threshold(LogLevel::Error), 1);
    EXPECT_EQ(log_threshold(LogLevel::Info), 3);
    EXPECT_EQ(log_threshold(LogLevel::Trace), 5);
}

TEST(V3ProtocolTest, SettingIsLegacyUntilSetAndLogsEachChange) {
    auto& logs = testing::LogCapture::get();
    logs.clear();
    // The setting is shared by the whole process, so the old value is kept here and stored again
    // at the end for the tests that follow.
    const auto restore = V3_PROTOCOL.load();
    V3_PROTOCOL.store(0);
    EXPECT_EQ(v3_protocol(), V3ProtocolVersion::Legacy);

    set_v3_protocol(V3ProtocolVersion::New);
    EXPECT_EQ(v3_protocol(), V3ProtocolVersion::New);
    EXPECT_EQ(V3_PROTOCOL.load(), 1);
    set_v3_protocol(V3ProtocolVersion::Legacy);
    EXPECT_EQ(v3_protocol(), V3ProtocolVersion::Legacy);

    // Any byte other than 1 reads as Legacy.
    V3_PROTOCOL.store(2);
    EXPECT_EQ(v3_protocol(), V3ProtocolVersion::Legacy);

    const auto records = logs.records();
    // Only the two set_v3_protocol calls log. Storing straight into V3_PROTOCOL, as done above
    // with 0 and 2, and reading the setting add no record.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, log::Level::Info);
    EXPECT_EQ(records[0].target, "qv_halvex_sdk::proto::halvex::enums");
    EXPECT_EQ(records[0].message, "V3 protocol version set to: New");
    EXPECT_EQ(records[1].message, "V3 protocol version set to: Legacy");
    V3_PROTOCOL.store(restore);
}

TEST(ActionItemTextTest, RowAndRowList) {
    // The lists hold two, one and no elements, so separators, a single value and empty brackets
    // are covered by one row.
    const ActionSequenceItem row{3, 1500, 1, {0, 1000}, {200}, {-5, 7}, {}};
    const std::string text =
        "ActionSequenceItem {\n"
        "          \t index: 3,\n"
        "          \t duration: 1500,\n"
        "          \t mode: 1,\n"
        "          \t positions: [0, 1000],\n"
        "          \t durations: [200],\n"
        "          \t speeds: [-5, 7],\n"
        "          \t currents: []\n"
        "      }";
    EXPECT_EQ(action_sequence_item_text(row), text);

    // The second row uses extreme values. An index and mode of 255 must come out as digits and not
    // as a character, and -32768 must keep its sign.
    const ActionSequenceItem rows[] = {row, ActionSequenceItem{255, 65535, 255, {}, {}, {-32768}, {32767}}};
    const std::string second =
        "ActionSequenceItem {\n          \t index: 255,\n          \t duration: 65535,\n"
        "          \t mode: 255,\n          \t positions: [],\n          \t durations: [],\n"
        "          \t speeds: [-32768],\n          \t currents: [32767]\n      }";
    // Rows are joined by a comma and a space inside one pair of brackets, without a line break
    // between them.
    EXPECT_EQ(action_sequence_rows_text(rows), "[" + text + ", " + second + "]");
    EXPECT_EQ(action_sequence_rows_text({}), "[]");
}

}  // namespace
}  // namespace qv
