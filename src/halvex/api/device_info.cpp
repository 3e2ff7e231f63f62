/*
 * Finds out which hand answers at a slave id: side and size, hardware type, serial number,
 * firmware and touch versions. get_device_info, get_sku_type and the two text getters check the
 * slave's entry, pick a road for the link and convert what that road reports. The hardware type
 * kept in the context is shared state: reading a serial number can settle it, and later calls
 * choose their registers by it, codes from 20 up meaning the V3 registers. Where the V1/V2
 * registers give no SKU or an empty serial number, register_road turns to get_device_info_v3.
 */
#include "halvex/api/device_info.hpp"

#include <fmt/format.h>

#include "halvex/api/road.hpp"
#include "halvex/api/identity_links.hpp"
#include "halvex/config.hpp"
#include "modbus/registers.hpp"
#include "proto/halvex/enums.hpp"
#include "utils/crc.hpp"
#include "utils/json.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"

namespace qv::halvex::api {

namespace {

constexpr const char* kTarget = "qv_halvex_sdk::halvex::api::device_info";

using modbus::DeviceContext;
using R1 = RegisterAddressV1;
using R2 = RegisterAddressV2;

// The number behind the type, so that generations can be compared as ranges: 3 to 19 and 20
// upwards are the bounds used below.
std::uint8_t code(HalvexHardwareType h) { return to_value(h); }

std::string quoted(const std::string& s) { return json::quote(s); }

// ---- register road ----

asio::awaitable<Result<DeviceInfo>> register_road(DeviceContext& ctx, std::uint8_t slave) {
    // A slave already stored as V3 skips the V1/V2 probe and its possible wait for an answer.
    if (code(ctx.slave_hardware_type(slave)) >= 20) co_return co_await get_device_info_v3(ctx, slave);

    // This read doubles as the probe for the V1/V2 map: any failure, a timeout included, leads to
    // the V3 registers, and if those fail as well the caller sees the V3 error, while this one is
    // only logged.
    auto sku_raw = co_await modbus::read_holding_register(ctx, slave, to_value(R1::SkuType));
    if (!sku_raw) {
        QV_DEBUG(kTarget, "V1/V2 SkuType read failed: {}, trying V3 registers...", sku_raw.error().full());
        co_return co_await get_device_info_v3(ctx, slave);
    }
    QV_DEBUG(kTarget, "sku: {}", *sku_raw);
    const SkuType sku = sku_from_register(*sku_raw);

    // Unlike the SKU read above, a failed read here ends the call; only a successful read with
    // empty text falls back to V3.
    auto sn = co_await modbus::read_input_registers_string(ctx, slave, to_value(R1::GetSn), register_count(R1::GetSn));
    if (!sn) co_return fail(std::move(sn.error()));
    QV_DEBUG(kTarget, "SN: {}", quoted(*sn));
    if (sn->empty()) {
        QV_DEBUG(kTarget, "V1/V2 SN is empty, trying V3 registers...");
        co_return co_await get_device_info_v3(ctx, slave);
    }
    // Stored before the firmware read, so the type stays known even if a later step fails.
    // get_touch_vendor below also looks at the stored type and would answer Unknown without it.
    ctx.set_slave_hardware_type(slave, hardware_type_from_sn(*sn));
    // The serial number can name a V3 hand although the V1/V2 registers answered; everything is
    // then read again from the V3 map, and the SKU read above is dropped.
    if (code(ctx.slave_hardware_type(slave)) >= 20) co_return co_await get_device_info_v3(ctx, slave);

    auto fw = co_await modbus::read_input_registers_string(ctx, slave, to_value(R1::GetFwVersion),
                                                          register_count(R1::GetFwVersion));
    if (!fw) co_return fail(std::move(fw.error()));
    QV_DEBUG(kTarget, "Firmware version: {}", quoted(*fw));
    // An empty version is an error on this road, whereas get_device_info_v3 passes it on as an
    // empty string.
    if (fw->empty()) co_return fail("Firmware version is empty");

    // For this one type the touch vendor decides the final hardware type. The refinement is
    // optional: if the vendor cannot be read, the call goes on with Zelto2Touch.
    if (ctx.slave_hardware_type(slave) == HalvexHardwareType::Zelto2Touch) {
        auto vendor = co_await get_touch_vendor(ctx, slave);
        if (!vendor) {
            QV_WARN(kTarget, "Failed to get TouchVendor for slave {}: {}, keeping Zelto2Touch", slave,
                    vendor.error().full());
        } else {
            QV_INFO(kTarget, "TouchVendor for slave {}: {}", slave, *vendor);
            ctx.set_slave_hardware_type(slave, touch_hardware_type(*vendor));
        }
    }

    // The type is taken from the context and not from the serial number again, so that it includes
    // the vendor's refinement.
    DeviceInfo info{sku, ctx.slave_hardware_type(slave), std::move(*sn), std::move(*fw)};
    // The level is tested first to spare building the JSON text when it would not be logged.
    if (log::enabled(log::Level::Info, kTarget)) QV_INFO(kTarget, "DeviceInfo: {}", quoted(device_info_json(info)));
    QV_DEBUG(kTarget, "hw_type: {}", info.hardware_type);
    co_return info;
}

// Under the map that V3_PROTOCOL selects now.
struct V3Registers {
    std::uint16_t sn, fw, hand_type;
};
// Looked up anew by each V3 read. The setting should therefore stay the same during
// get_device_info_v3, whose three reads would otherwise use different maps.
V3Registers v3_registers() {
    if (v3_protocol() == V3ProtocolVersion::New) {
        return {to_value(RegisterAddressV3New::SerialNumber), to_value(RegisterAddressV3New::FirmwareVersion),
                to_value(RegisterAddressV3New::HandType)};
    }
    return {to_value(RegisterAddressV3::SerialNumber), to_value(RegisterAddressV3::FirmwareVersion),
            to_value(RegisterAddressV3::HandType)};
}

// Serial number and firmware version have the same size: ten registers of two characters, 20
// characters at most.
constexpr std::uint16_t kV3TextRegisters = 10;

// One attempt, without a retry. Empty text counts as success here, so callers must deal with it
// themselves.
asio::awaitable<Result<std::string>> v3_text(DeviceContext& ctx, std::uint8_t slave, std::uint16_t address) {
    auto regs = co_await modbus::read_input_registers_once(ctx, slave, address, kV3TextRegisters);
    if (!regs) co_return fail(std::move(regs.error()));
    co_return registers_to_string(*regs);
}

// The serial number or the firmware version over the context's road. A serial number read
// from the hand's own registers or over classic CAN also settles the slave's hardware type.
asio::awaitable<Result<std::string>> identity_text(DeviceContext& ctx, std::uint8_t slave, CanFrameMultiRead which) {
    if (auto known = ctx.checked_hardware_type(slave); !known) co_return fail(std::move(known.error()));
    const bool serial = which == CanFrameMultiRead::SerialNumber;
    auto road = pick_road(ctx);
    if (!road) co_return fail(std::move(road.error()));
    Result<std::string> text;
    switch (*road) {
        case Road::Protobuf: {
            // One request yields both texts, and the one asked for is moved out. This case returns
            // directly, past the type update behind the switch.
            auto ids = co_await protobuf_identity(ctx, slave);
            if (!ids) co_return fail(std::move(ids.error()));
            co_return std::move(serial ? ids->serial_number : ids->firmware_version);
        }
        case Road::ClassicCan:
            text = co_await can_multi_frame_text(ctx, slave, which);
            break;
        case Road::Registers:
            // (Not a conditional expression over the two awaitables: GCC 12 destroys the
            // temporary of the branch it did not take.)
            if (code(ctx.slave_hardware_type(slave)) >= 20 && serial) co_return co_await v3_get_device_sn(ctx, slave);
            if (code(ctx.slave_hardware_type(slave)) >= 20) co_return co_await v3_get_device_fw_version(ctx, slave);
            const auto reg = serial ? R1::GetSn : R1::GetFwVersion;
            text = co_await modbus::read_input_registers_string(ctx, slave, to_value(reg), register_count(reg));
            break;
    }
    // A firmware read or a failed read leaves the stored type as it was.
    if (text && serial) ctx.set_slave_hardware_type(slave, hardware_type_from_sn(*text));
    co_return text;
}

}  // namespace

// Only the low byte counts: a register value of 0x0102 is taken as 2.
SkuType sku_from_register(std::uint16_t value) { return from_value<SkuType>(value & 0xFF); }

// The byte tells just the side: 1 is right and any other value, 0 included, is left. The size is
// reported as medium in both cases.
SkuType sku_from_can_byte(std::uint8_t first_byte) {
    return first_byte == 1 ? SkuType::MediumRight : SkuType::MediumLeft;
}

SkuType sku_from_protobuf_hand_type(std::int32_t hand_type) {
    // RegularRight, MiniRight and MiniLeft keep their side and size; everything else counts
    // as a medium left hand.
    switch (hand_type) {
        case 1: return SkuType::MediumRight;
        case 3: return SkuType::SmallRight;
        case 4: return SkuType::SmallLeft;
        // Takes 0, 2, negative and unknown numbers alike, so a caller cannot tell an unknown hand
        // type from a real medium left hand.
        default: return SkuType::MediumLeft;
    }
}

// Built by hand, which fixes the order of the keys. Each comma belongs to the literal of the key
// after it, so an added field must bring its own; write_string adds the quotes around the values.
std::string device_info_json(const DeviceInfo& info) {
    std::string out = "{\"sku_type\":";
    json::write_string(out, fmt_variant_name(info.sku_type));
    out += ",\"hardware_type\":";
    json::write_string(out, fmt_variant_name(info.hardware_type));
    out += ",\"serial_number\":";
    json::write_string(out, info.serial_number);
    out += ",\"firmware_version\":";
    json::write_string(out, info.firmware_version);
    out += '}';
    return out;
}

// Chooses the road once and hands the whole job over. The Protobuf and classic CAN cases return
// from inside the switch; the register case leaves it and goes on to register_road.
asio::awaitable<Result<DeviceInfo>> get_device_info(DeviceContext& ctx, std::uint8_t slave) {
    if (auto known = ctx.checked_hardware_type(slave); !known) co_return fail(std::move(known.error()));
    QV_INFO(kTarget, "slave[{}] get_device_info...", slave);
    auto road = pick_road(ctx);
    if (!road) co_return fail(std::move(road.error()));
    switch (*road) {
        case Road::Protobuf: co_return co_await protobuf_device_info(ctx, slave);
        case Road::ClassicCan: co_return co_await can_device_info(ctx, slave);
        case Road::Registers: break;
    }
    co_return co_await register_road(ctx, slave);
}

asio::awaitable<Result<DeviceInfo>> get_device_info_v3(DeviceContext& ctx, std::uint8_t slave) {
    QV_INFO(kTarget, "slave[{}] get_device_info_v3 (V3 registers)...", slave);
    // The per-slave table is checked before anything is sent.
    if (auto known = ctx.checked_hardware_type(slave); !known) co_return fail(std::move(known.error()));
    // All three reads are made even if the first ones fail, since a single answer is enough to
    // show that the hand is there. On a silent hand the call therefore lasts as long as all three
    // failures together.
    auto sn = co_await v3_get_device_sn(ctx, slave);
    auto fw = co_await v3_get_device_fw_version(ctx, slave);
    auto hand = co_await v3_get_hand_type(ctx, slave);
    // A hand that answers nothing is not there: report why instead of inventing one.
    if (!sn && !fw && !hand) co_return fail(std::move(sn.error()));

    // From here a serial number that could not be read is treated just like an empty one.
    std::string serial = sn ? std::move(*sn) : std::string();
    if (!serial.empty()) {
        HalvexHardwareType t = hardware_type_from_sn(serial);
        // The V3 registers answered, so a serial number that maps to an older type is overruled:
        // code 5, say, becomes Zelto3Ultra. If the older code were stored, get_sku_type and the
        // text getters would go to the V1/V2 registers next time.
        if (code(t) <= 19) {
            QV_WARN(kTarget, "SN '{}' mapped to {}, but device is V3 — overriding to Zelto3Ultra", serial, t);
            t = HalvexHardwareType::Zelto3Ultra;
        }
        ctx.set_slave_hardware_type(slave, t);
        QV_INFO(kTarget, "V3 SN: {}", serial);
    } else {
        // Without a serial number a stored V3 type is kept, as it may be more exact than the
        // default; only a code up to 19 is replaced.
        if (code(ctx.slave_hardware_type(slave)) <= 19) {
            ctx.set_slave_hardware_type(slave, HalvexHardwareType::Zelto3Ultra);
        }
        QV_WARN(kTarget, "V3 SN is empty, using hw_type: {}", ctx.slave_hardware_type(slave));
    }

    std::string firmware = fw ? std::move(*fw) : std::string();
    QV_INFO(kTarget, "V3 FW version: {}", firmware);
    // A hand type that could not be read is not an error here; it is reported as a medium right
    // hand.
    const SkuType sku = hand ? sku_from_register(*hand) : SkuType::MediumRight;

    DeviceInfo info{sku, ctx.slave_hardware_type(slave), std::move(serial), std::move(firmware)};
    if (log::enabled(log::Level::Info, kTarget)) QV_INFO(kTarget, "V3 DeviceInfo: {}", quoted(device_info_json(info)));
    co_return info;
}

// Each road encodes the hand in its own way, hence one converter per road: the Protobuf number,
// the first CAN byte, or the low byte of a register.
asio::awaitable<Result<SkuType>> get_sku_type(DeviceContext& ctx, std::uint8_t slave) {
    if (auto known = ctx.checked_hardware_type(slave); !known) co_return fail(std::move(known.error()));
    auto road = pick_road(ctx);
    if (!road) co_return fail(std::move(road.error()));
    switch (*road) {
        case Road::Protobuf: {
            auto hand = co_await protobuf_hand_type(ctx, slave);
            if (!hand) co_return fail(std::move(hand.error()));
            co_return sku_from_protobuf_hand_type(*hand);
        }
        case Road::ClassicCan: {
            auto data = co_await can_sku_bytes(ctx, slave);
            if (!data) co_return fail(std::move(data.error()));
            co_return sku_from_can_byte(data->front());
        }
        case Road::Registers: break;
    }
    // The stored type alone picks the register. Nothing is probed, and a failed V1/V2 read is
    // returned without trying the V3 map as register_road does.
    if (code(ctx.slave_hardware_type(slave)) >= 20) {
        auto hand = co_await v3_get_hand_type(ctx, slave);
        if (!hand) co_return fail(std::move(hand.error()));
        co_return sku_from_register(*hand);
    }
    auto raw = co_await modbus::read_holding_register(ctx, slave, to_value(R1::SkuType));
    if (!raw) co_return fail(std::move(raw.error()));
    co_return sku_from_register(*raw);
}

asio::awaitable<Result<std::string>> get_device_sn(DeviceContext& ctx, std::uint8_t slave) {
    co_return co_await identity_text(ctx, slave, CanFrameMultiRead::SerialNumber);
}

asio::awaitable<Result<std::string>> get_device_fw_version(DeviceContext& ctx, std::uint8_t slave) {
    co_return co_await identity_text(ctx, slave, CanFrameMultiRead::FirmwareVersion);
}

// Answers from the context once the vendor is known and reads the register otherwise. A hand
// without touch gives Unknown as a success and not as an error, so callers that need touch have to
// check the type themselves.
asio::awaitable<Result<TouchVendor>> get_touch_vendor(DeviceContext& ctx, std::uint8_t slave) {
    if (auto known = ctx.checked_hardware_type(slave); !known) co_return fail(std::move(known.error()));
    if (!is_touch(ctx.slave_hardware_type(slave))) {
        QV_WARN(kTarget, "get_touch_vendor: while not tactile sensor device");
        co_return TouchVendor::Unknown;
    }
    // Unknown also stands for "not read yet", so a hand whose register gives no known vendor is
    // asked again on every call.
    if (auto known = ctx.slave_touch_vendor(slave); known != TouchVendor::Unknown) co_return known;
    auto raw = co_await modbus::read_holding_register(ctx, slave, to_value(R2::TouchVendor));
    if (!raw) co_return fail(std::move(raw.error()));
    const std::uint8_t low = *raw & 0xFF;
    // The range test comes before the cast, so only 0 to 4 become a vendor: 0x0103 has the low
    // byte 3 and passes, 0x0107 has 7 and gives Unknown.
    const TouchVendor vendor = low < 5 ? static_cast<TouchVendor>(low) : TouchVendor::Unknown;
    ctx.set_slave_touch_vendor(slave, vendor);
    co_return vendor;
}

// Picks the block of version registers by hardware type, reads it in one request and cuts it into
// one text per ten registers.
asio::awaitable<Result<std::vector<std::string>>> get_touch_sensor_fw_versions(DeviceContext& ctx,
                                                                               std::uint8_t slave) {
    auto known = ctx.checked_hardware_type(slave);
    if (!known) co_return fail(std::move(known.error()));
    const HalvexHardwareType h = *known;
    if (!is_touch(h)) co_return fail("Operation requires Tactile sensor device");
    std::uint16_t address = to_value(R1::GetTouchFwVersion);
    std::uint16_t count = register_count(R1::GetTouchFwVersion);
    // Codes outside 3 to 19, the V3 ones included, keep the V1 block set above.
    if (code(h) >= 3 && code(h) <= 19) {
        auto vendor = co_await get_touch_vendor(ctx, slave);
        if (!vendor) co_return fail(std::move(vendor.error()));
        if (ctx.slave_hardware_type(slave) == HalvexHardwareType::Zelto2TouchPressure) {
            address = to_value(R2::GetModulusFirmwareThumb);
            // The block runs from the start of the thumb's version to the end of the palm's, with
            // everything between. With the thumb at 100 and ten palm registers at 150, the count
            // would be 160 - 100 = 60, which makes six versions.
            count = static_cast<std::uint16_t>(to_value(R2::GetModulusFirmwarePalm) +
                                               register_count(R2::GetModulusFirmwarePalm) - address);
        } else {
            address = to_value(R2::GetTouchFwVersion);
            count = register_count(R2::GetTouchFwVersion);
        }
    }
    auto regs = co_await modbus::read_input_registers_with_retry(ctx, slave, address, count);
    if (!regs) co_return fail(std::move(regs.error()));
    std::vector<std::string> versions;
    std::span<const std::uint16_t> all(*regs);
    for (std::size_t i = 0; i < all.size(); i += 10) {
        // The minimum keeps the last slice inside the reply: 25 registers give slices of 10, 10
        // and 5.
        versions.push_back(registers_to_string(all.subspan(i, std::min<std::size_t>(10, all.size() - i))));
    }
    if (log::enabled(log::Level::Debug, kTarget)) {
        std::string list = "[";
        // The list is still open after this loop; the closing bracket comes from the format string
        // below.
        for (std::size_t i = 0; i < versions.size(); ++i) list += (i ? ", " : "") + quoted(versions[i]);
        QV_DEBUG(kTarget, "get_touch_sensor_fw_versions: {}]", list);
    }
    co_return versions;
}

asio::awaitable<Result<std::string>> v3_get_device_sn(DeviceContext& ctx, std::uint8_t slave) {
    co_return co_await v3_text(ctx, slave, v3_registers().sn);
}

asio::awaitable<Result<std::string>> v3_get_device_fw_version(DeviceContext& ctx, std::uint8_t slave) {
    co_return co_await v3_text(ctx, slave, v3_registers().fw);
}

asio::awaitable<Result<std::uint16_t>> v3_get_hand_type(DeviceContext& ctx, std::uint8_t slave) {
    auto regs = co_await modbus::read_input_registers_once(ctx, slave, v3_registers().hand_type, 1);
    if (!regs) co_return fail(std::move(regs.error()));
    if (regs->empty()) co_return fail("No hand type returned from slave {}", slave);
    // A reported 0 is passed on as 2, so neither get_sku_type nor get_device_info_v3 gets to see a
    // 0 from this register.
    co_return regs->front() == 0 ? std::uint16_t{2} : regs->front();
}

// Tries the hand type register of both V3 maps, whatever map is set, and stops at the first that
// answers. It reports presence only: neither the map setting nor the slave's stored type is
// changed, and read errors come out as false.
asio::awaitable<bool> detect_v3_hand_type(DeviceContext& ctx, std::uint8_t slave) {
    bool first = true;
    for (std::uint16_t address : {to_value(RegisterAddressV3::HandType), to_value(RegisterAddressV3New::HandType)}) {
        // Either map's hand type tells that the hand is there: a late answer to the first read
        // answers the second as well.
        Result<std::vector<std::uint16_t>> regs;
        if (first)
            regs = co_await modbus::read_input_registers_once(ctx, slave, address, 1);
        else
            regs = co_await modbus::read_input_registers_once_answered_by_last(ctx, slave, address, 1);
        first = false;
        // Any value counts as an answer, 0 too. An error or an empty reply moves on to the second
        // address, and after that one the result is false.
        if (!regs || regs->empty()) continue;
        QV_INFO(kTarget, "values={}", bracketed_list(*regs));
        QV_INFO(kTarget, "✅ V3 device detected at slave_id={}, HandType={} (addr={})", slave, regs->front(), address);
        co_return true;
    }
    co_return false;
}

}  // namespace qv::halvex::api
