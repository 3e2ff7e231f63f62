/*
 * Converts between enumeration members and the codes, words and register addresses used on the
 * wire, and supplies the candidates for Modbus detection. Bit rates come from tables expanded from
 * the same macro lists that declare the enums, so the two stay in step. Conversions that do
 * arithmetic on a member first pass it through from_value, which replaces an unnamed value with
 * the enum's fallback. The only mutable state is the atomic V3_PROTOCOL; the other functions
 * depend on their arguments alone.
 */
#include "proto/halvex/enums.hpp"

#include <array>

#include "utils/logging.hpp"

namespace qv {

namespace {

constexpr const char* kTarget = "qv_halvex_sdk::proto::halvex::enums";

// Keeps just the third column, in declaration order, which is the order column() indexes by.
#define QV_X_THIRD(name, value, third) third,
constexpr std::uint32_t kBaudrateBits[] = {QV_BAUDRATE(QV_X_THIRD)};
constexpr std::uint32_t kBaudrateCanBits[] = {QV_BAUDRATE_CAN(QV_X_THIRD)};
constexpr std::uint32_t kV3Rs485Bits[] = {QV_V3_RS485_BAUDRATE(QV_X_THIRD)};
constexpr std::uint32_t kV3CanFdBits[] = {QV_V3_CANFD_BAUDRATE(QV_X_THIRD)};
#undef QV_X_THIRD

// Column lookup by declaration position, after normalising to a member.
template <FallbackEnum E, std::size_t N>
std::uint32_t column(const std::uint32_t (&table)[N], E code) {
    static_assert(N == std::size(EnumTable<E>::members));
    // Position and value can differ: V3Rs485Baudrate::Baud5Mbps has value 4 but index 3. The
    // fallback from from_value is a member, so member_index has a position to return.
    return table[*member_index(from_value<E>(to_value(code)))];
}

constexpr std::uint8_t kCanFdNewOffset = 7;  // BaudrateCAN Baud1Mbps

constexpr std::array kZelto1Rates{Baudrate::Baud115200, Baudrate::Baud460800};
constexpr std::array kZelto2Rates{Baudrate::Baud460800, Baudrate::Baud1Mbps,
                                  Baudrate::Baud2Mbps};
constexpr std::array kZelto3Rates{Baudrate::Baud5Mbps};

constexpr std::array<std::uint8_t, 5> kZelto1QuickIds{0x01, 0x02, 0x0A, 0x7E, 0x7F};
constexpr std::array<std::uint8_t, 2> kZelto2QuickIds{0x7E, 0x7F};
constexpr std::array<std::uint8_t, 3> kZelto3Ids{0x01, 0x7E, 0x7F};
constexpr std::uint8_t kLastSlaveId = 247;

}  // namespace

std::atomic<std::uint8_t> V3_PROTOCOL{0};

std::uint32_t bit_rate(Baudrate code) { return column(kBaudrateBits, code); }
std::uint32_t bit_rate(BaudrateCAN code) { return column(kBaudrateCanBits, code); }
std::uint32_t bit_rate(V3Rs485Baudrate code) { return column(kV3Rs485Bits, code); }
std::uint32_t bit_rate(V3CanFdBaudrate code) { return column(kV3CanFdBits, code); }

Result<V3Rs485Baudrate> v3_rs485_baudrate(Baudrate code) {
    // Mapped by name because no constant offset fits: codes 4, 5, 6 become 0, 1, 4.
    switch (code) {
        case Baudrate::Baud1Mbps: return V3Rs485Baudrate::Baud1Mbps;
        case Baudrate::Baud2Mbps: return V3Rs485Baudrate::Baud2Mbps;
        case Baudrate::Baud5Mbps: return V3Rs485Baudrate::Baud5Mbps;
        default:
            return fail("Baudrate {} not supported by V3 new protocol (only 1/2/3/4/5 Mbps)",
                        code);
    }
}

Result<V3CanFdBaudrate> v3_canfd_baudrate(BaudrateCAN code) {
    const auto v = to_value(code);
    // Codes 0-6 would go negative in the subtraction. Code 9 gives 2, Baud4Mbps; code 11 gives 4,
    // which names no member and ends in the error.
    if (v >= kCanFdNewOffset)
        if (auto m = try_from_value<V3CanFdBaudrate>(v - kCanFdNewOffset)) return *m;
    return fail("BaudrateCAN {} not supported by V3 new protocol (only 1/2/4/5 Mbps)", code);
}

BaudrateCAN baudrate_can(V3CanFdBaudrate code) {
    // Normalising before adding keeps the sum within 7-10; an unnamed code becomes 0 and so 7,
    // Baud1Mbps.
    return from_value<BaudrateCAN>(to_value(from_value<V3CanFdBaudrate>(to_value(code))) +
                                   kCanFdNewOffset);
}

std::uint8_t finger_index(FingerId finger) {
    // The result is 0-5. Without the fallback to Thumb, a raw 0 would wrap to 255.
    return static_cast<std::uint8_t>(to_value(from_value<FingerId>(to_value(finger))) - 1);
}

// Relies on CanChannel listing the fingers from 0 in FingerId order; All and Reserved cannot
// result.
CanChannel can_channel(FingerId finger) { return static_cast<CanChannel>(finger_index(finger)); }

CanParamAddress protected_current_param(FingerId finger) {
    // Ring has index 4, so 16 + 4 = 20, ProtectedCurrentRing.
    return from_value<CanParamAddress>(to_value(CanParamAddress::ProtectedCurrentThumbBase) +
                                       finger_index(finger));
}

std::uint16_t led_word(LedMode mode, LedColor color) {
    // Blink (3) with B (4) gives 0x0304.
    return static_cast<std::uint16_t>(to_value(mode) << 8 | to_value(color));
}

LedSetting led_from_word(std::uint16_t word) {
    // Each byte falls back on its own: 0x0904 reads as Unknown mode with colour B.
    return {from_value<LedMode>(word >> 8), from_value<LedColor>(word & 0xFF)};
}

std::uint16_t action_cmd_word(ActionCmd cmd, ActionSequenceId id) {
    return static_cast<std::uint16_t>(to_value(cmd) << 8 | to_value(id));
}

HalvexHardwareType touch_hardware_type(TouchVendor vendor) {
    switch (vendor) {
        case TouchVendor::Pressure: return HalvexHardwareType::Zelto2TouchPressure;
        case TouchVendor::ArrayPressure: return HalvexHardwareType::Zelto2TouchArrayPressure;
        case TouchVendor::Force3D: return HalvexHardwareType::Zelto2TouchForce3D;
        // Capacitive and Unknown both keep the plain touch type.
        default: return HalvexHardwareType::Zelto2Touch;
    }
}

std::optional<HalvexModuleId> module_id_from_byte(std::uint8_t byte) {
    switch (byte) {
        case 1: return HalvexModuleId::MCU;
        case 2: return HalvexModuleId::MTR;
        case 3: return HalvexModuleId::APP;
        default:
            // The slave id itself is not returned, so a caller that needs it must keep the byte.
            // Byte 4 names no module although SERIAL has the value 4.
            if (byte >= 10 && byte <= 253) return HalvexModuleId::SERIAL;
            return std::nullopt;
    }
}

std::string_view dfu_exit_reason_text(std::uint8_t byte) {
    // A plain cast keeps an unnamed byte as it is, so that it prints as "InvalidReason".
    return fmt_variant_name(static_cast<DfuExitReason>(byte));
}

std::span<const Baudrate> detection_baudrates(HandGeneration generation) {
    switch (generation) {
        case HandGeneration::Zelto1: return kZelto1Rates;
        case HandGeneration::Zelto2: return kZelto2Rates;
        case HandGeneration::Zelto3: return kZelto3Rates;
    }
    // A value outside the enum gets an empty list, so there is no rate to try.
    return {};
}

std::vector<std::uint8_t> detection_slave_ids(HandGeneration generation, bool quick) {
    // Tested before quick, which therefore has no effect for this generation.
    if (generation == HandGeneration::Zelto3) return {kZelto3Ids.begin(), kZelto3Ids.end()};
    if (quick) {
        if (generation == HandGeneration::Zelto1)
            return {kZelto1QuickIds.begin(), kZelto1QuickIds.end()};
        return {kZelto2QuickIds.begin(), kZelto2QuickIds.end()};
    }
    // The full scan runs upward from 1 to 247, the top of the Modbus slave address range; 0 is
    // left out because it is the broadcast address.
    std::vector<std::uint8_t> ids;
    ids.reserve(kLastSlaveId);
    for (unsigned id = 1; id <= kLastSlaveId; ++id) ids.push_back(static_cast<std::uint8_t>(id));
    return ids;
}

V3ProtocolVersion v3_protocol() {
    // Loaded afresh on each call, so an operation that asks twice can see two different answers if
    // the setting changes in between.
    return V3_PROTOCOL.load(std::memory_order_relaxed) == to_value(V3ProtocolVersion::New)
               ? V3ProtocolVersion::New
               : V3ProtocolVersion::Legacy;
}

void set_v3_protocol(V3ProtocolVersion version) {
    V3_PROTOCOL.store(to_value(version), std::memory_order_relaxed);
    QV_INFO(kTarget, "V3 protocol version set to: {}", version);
}

// ---- register maps ----

namespace {
// Level tables lie back to back, Small first, each one per-motor block long.
RegisterAddressV1 level_table(RegisterAddressV1 small, ForceLevel level) {
    // Steps are 0, 1 and 2 blocks for Small, Normal and Full. An unnamed level counts as Small; a
    // raw 0 would otherwise step one block back.
    const auto step = to_value(from_value<ForceLevel>(to_value(level))) - 1;
    return from_value<RegisterAddressV1>(to_value(small) + register_count(small) * step);
}
}  // namespace

RegisterAddressV1 stall_current_register(ForceLevel level) {
    return level_table(RegisterAddressV1::StallCurrentSmall, level);
}

RegisterAddressV1 pwm_register(ForceLevel level) {
    return level_table(RegisterAddressV1::PwmSmall, level);
}

std::optional<RegisterAddressForce3D> force3d_finger_array(std::size_t finger) {
    static constexpr std::array kArrays{
        RegisterAddressForce3D::ArrayIndexBase, RegisterAddressForce3D::ArrayMiddleBase,
        RegisterAddressForce3D::ArrayRingBase, RegisterAddressForce3D::ArrayPinkyBase};
    // Finger 0 is the index finger here, as the thumb has no entry, so a finger_index() result
    // does not fit this parameter. Only 0-3 give an address.
    if (finger >= kArrays.size()) return std::nullopt;
    return kArrays[finger];
}

}  // namespace qv
