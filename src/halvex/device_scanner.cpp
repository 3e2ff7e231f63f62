/*
 * Finds attached hands by probing serial ports and turns each answer into a DetectedDevice record.
 * The Modbus scan walks ports, then the entries of a scan plan, then the slave IDs of each entry,
 * and keeps a hand once a cheap presence probe and usually a full identity read have succeeded.
 * The Protobuf scan tries one probe per port and stops at the first hit. The remaining functions
 * build records, convert them to and from the Python-facing struct, where the rate is an enum code
 * instead of a number, and format them for display.
 */
#include "halvex/device_scanner.hpp"

#include <algorithm>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "halvex/api/device_info.hpp"
#include "modbus/device_ctx_detect.hpp"
#include "utils/json.hpp"
#include "utils/logging.hpp"
#include "utils/runtime.hpp"
#include "utils/text.hpp"

namespace qv::halvex {

namespace {

constexpr const char* kTarget = "qv_halvex_sdk::halvex::device_scanner";
constexpr const char* kDeviceInfoTarget = "qv_halvex_sdk::halvex::api::device_info";

// Stored as the baudrate of CAN FD records; the faster data phase has its own field,
// data_baudrate.
constexpr std::uint32_t kCanArbitrationRate = 1000000;

// Testing slave `slave` of plan entry `rate` on the open context: the record of the hand
// that answered, or none.
asio::awaitable<std::optional<DetectedDevice>> probe_scan_id(modbus::DeviceContext& ctx, const std::string& port,
                                                             Baudrate rate, std::uint8_t slave) {
    // The plan entry's rate alone picks the presence test: Baud5Mbps uses the V3 type query, every
    // other rate uses the silent SKU read.
    QV_DEBUG(kTarget, "Probing Modbus ID 0x{:02X}...", slave);
    const bool v3 = rate == Baudrate::Baud5Mbps;
    bool present = false;
    if (v3) {
        // Two layers can fail here: an empty outer optional means the step ran out of time, and an
        // empty inner result means the call itself failed. Both count as absent, so an unused ID
        // costs at most one step timeout and logs no warning.
        auto r = co_await rt::with_timeout(api::detect_v3_hand_type(ctx, slave), kScanStepTimeout);
        present = r && *r;
    } else {
        auto r = co_await rt::with_timeout(get_sku_type_silent(ctx, slave), kScanStepTimeout);
        present = r && r->has_value();
    }
    if (!present) co_return std::nullopt;

    QV_DEBUG(kTarget, "Device exists at slave_id={}, getting full info...", slave);
    // The identity read gets a fresh timeout, so one ID that answers the first probe can take up
    // to two step timeouts in total.
    auto info = co_await rt::with_timeout(api::get_device_info(ctx, slave), kScanStepTimeout);
    if (info && *info) {
        QV_INFO(kTarget, "✅ Found Modbus device: port={}, ID=0x{:02X}, baudrate={}, hw={}", port, slave, rate,
                (*info)->hardware_type);
        co_return new_detected_device(port, HalvexProtocolType::Modbus, slave, bit_rate(rate), **info);
    }
    // Below the 5 Mbps rate, a hand that answered the presence probe but gave no identity is
    // dropped. The split between timeout and error matters only for the log text.
    if (!v3) {
        if (!info)
            QV_WARN(kTarget, "Timeout getting device info for ID 0x{:02X}", slave);
        else
            QV_WARN(kTarget, "Failed to get device info for ID 0x{:02X}: {}", slave, (*info).error().message());
        co_return std::nullopt;
    }
    if (!info)
        QV_INFO(kTarget, "✅ Found V3 Modbus device (timeout on device_info): port={}, ID=0x{:02X}, baudrate={}", port,
                slave, rate);
    else
        QV_INFO(kTarget, "✅ Found V3 Modbus device (no device_info): port={}, ID=0x{:02X}, baudrate={}", port, slave,
                rate);
    // A generation-3 hand that cannot tell its identity is still recorded.
    DetectedDevice d;
    d.protocol_type = HalvexProtocolType::Modbus;
    d.port_name = port;
    d.slave_id = slave;
    d.baudrate = bit_rate(rate);
    // SKU and hardware type are fixed values here, not read from the hand; serial number and
    // firmware version keep their defaults.
    d.sku_type = SkuType::MediumRight;
    d.hardware_type = HalvexHardwareType::Zelto3Ultra;
    co_return d;
}

}  // namespace

DetectedDevice new_detected_device(std::string port_name, HalvexProtocolType protocol, std::uint8_t slave_id,
                                   std::uint32_t baudrate, const DeviceInfo& info) {
    DetectedDevice d;
    d.protocol_type = protocol;
    d.port_name = std::move(port_name);
    d.slave_id = slave_id;
    d.baudrate = baudrate;
    d.hardware_type = info.hardware_type;
    d.sku_type = info.sku_type;
    d.serial_number = info.serial_number;
    d.firmware_version = info.firmware_version;
    return d;
}

DetectedDevice new_detected_canfd_device(std::string port_name, std::uint8_t slave_id, std::uint32_t data_baudrate,
                                         const DeviceInfo& info) {
    DetectedDevice d =
        new_detected_device(std::move(port_name), HalvexProtocolType::CanFd, slave_id, kCanArbitrationRate, info);
    // Set afterwards because the shared builder knows only one rate and leaves this field at its
    // default.
    d.data_baudrate = data_baudrate;
    return d;
}

Baudrate baudrate_code(std::uint32_t rate) {
    // Reverse lookup by trying each enum member until its bit rate equals the number. A rate that
    // no member yields falls through to Baud115200, so converting such a record to Python and back
    // changes its baudrate.
    for (const auto& m : members_of<Baudrate>()) {
        const auto code = static_cast<Baudrate>(m.value);
        if (bit_rate(code) == rate) return code;
    }
    return Baudrate::Baud115200;
}

PyDetectedDevice detected_device_to_python(DetectedDevice d) {
    // Initialisation is positional, so the order here must follow the field order of the struct.
    // Taking the record by value lets the strings be moved out of it.
    return PyDetectedDevice{d.protocol_type,
                            std::move(d.port_name),
                            d.slave_id,
                            baudrate_code(d.baudrate),
                            d.data_baudrate,
                            d.hardware_type,
                            d.sku_type,
                            std::move(d.serial_number),
                            std::move(d.firmware_version)};
}

DetectedDevice detected_device_from_python(const PyDetectedDevice& d) {
    return DetectedDevice{d.protocol_type, d.port_name,     d.slave_id,     bit_rate(d.baudrate), d.data_baudrate,
                          d.hardware_type, d.sku_type,      d.serial_number, d.firmware_version};
}

std::string detected_device_repr(const PyDetectedDevice& d) {
    // An absent serial number prints as None, a present one is quoted inside Some(...). The slave
    // ID is printed in hex, so 10 shows as 0x0A.
    const std::string sn = d.serial_number ? fmt::format("Some({})", json::quote(*d.serial_number)) : "None";
    return fmt::format("DetectedDevice(protocol={}, port='{}', slave_id=0x{:02X}, baudrate={}, sn={})",
                       d.protocol_type, d.port_name, d.slave_id, d.baudrate, sn);
}

std::vector<std::string> ports_to_scan(const std::optional<std::string>& port, serial::PortSource& ports) {
    // A port named by the caller is used as given, without checking it against the enumerated
    // list, and enumeration is skipped altogether.
    if (port) return {*port};
    std::vector<std::string> names;
    for (auto& p : serial::list_serial_ports(ports)) names.push_back(std::move(p.port_name));
    return names;
}

asio::awaitable<Status> get_sku_type_silent(modbus::DeviceContext& ctx, std::uint8_t slave) {
    modbus::ModbusClient* client = ctx.modbus_client();
    if (!client) co_return fail(modbus::kModbusNotInitialized);
    // The slave must be selected before the read, since the read call itself carries no slave ID.
    ctx.select_slave(slave);
    auto regs = co_await client->read_holding_registers(to_value(RegisterAddressV1::SkuType), 1, kSilentSkuTimeout);
    if (!regs) co_return fail("Read failed (silent mode for scanning)");
    QV_DEBUG(kDeviceInfoTarget, "GetSkuType, values: {}", bracketed_list(*regs));
    // Success means only that at least one register came back; its value is logged but not judged,
    // as the scan needs presence alone.
    if (regs->empty()) co_return fail("No SKU type returned");
    co_return Status{};
}

asio::awaitable<std::vector<DetectedDevice>> detect_modbus(std::optional<std::string> port, bool scan_all,
                                                          serial::PortSource& ports) {
    std::vector<DetectedDevice> found;
    const std::vector<std::string> names = ports_to_scan(port, ports);
    if (names.empty()) {
        QV_DEBUG(kTarget, "No serial ports found");
        co_return found;
    }
    asio::steady_timer settle(co_await asio::this_coro::executor);
    for (const std::string& name : names) {
        QV_INFO(kTarget, "🔍 Trying Modbus on {}...", name);
        // Both are reset for each port: the rate at which a hand was first found, and the IDs
        // already recorded, so that an ID listed in several plan entries gives one record.
        std::optional<Baudrate> locked_rate;
        std::vector<std::uint8_t> found_ids;
        for (const ModbusScanEntry& entry : MODBUS_SCAN_PLAN) {
            // After a hand, only the entries of its rate are walked on this port.
            if (locked_rate && *locked_rate != entry.baudrate) continue;
            QV_INFO(kTarget, "🔍 Trying Modbus on {} at {}...", name, entry.baudrate);
            auto ctx = modbus::open_probe_context(name, bit_rate(entry.baudrate));
            if (!ctx) {
                QV_DEBUG(kTarget, "Failed to open {} at {}: {}, skip this scan port", name, entry.baudrate,
                         ctx.error().message());
                // A failed open abandons the remaining plan entries of this port and moves on to
                // the next port; records already found are kept.
                break;
            }
            // Wait after each open, before the first request goes out. The single timer is
            // re-armed for every entry.
            settle.expires_after(kScanSettle);
            co_await settle.async_wait(asio::use_awaitable);
            for (std::uint8_t slave : entry.slave_ids) {
                if (std::find(found_ids.begin(), found_ids.end(), slave) != found_ids.end()) continue;
                auto record = co_await probe_scan_id(*ctx, name, entry.baudrate, slave);
                if (!record) continue;
                found.push_back(std::move(*record));
                found_ids.push_back(slave);
                // Locking does not end the current entry: its other IDs are still probed when
                // scan_all is set, which finds several hands sharing one port.
                locked_rate = entry.baudrate;
                if (!scan_all) {
                    (void)co_await ctx->close();
                    // The port is closed before returning the first hand, as on the normal path,
                    // so the caller can open it again.
                    co_return found;
                }
            }
            (void)co_await ctx->close();
        }
    }
    co_return found;
}

asio::awaitable<std::vector<DetectedDevice>> detect_protobuf(std::optional<std::string> port,
                                                            serial::PortSource& ports) {
    const std::vector<std::string> names = ports_to_scan(port, ports);
    if (names.empty()) {
        QV_DEBUG(kTarget, "No serial ports found for Protobuf detection");
        co_return std::vector<DetectedDevice>{};
    }
    for (const std::string& name : names) {
        QV_INFO(kTarget, "🔍 Trying Protobuf on {}...", name);
        auto probe = co_await modbus::detect_protobuf_on_port(name);
        if (!probe) {
            QV_DEBUG(kTarget, "No Protobuf device on {}: {}", name, probe.error().message());
            // A failed probe is not an error for the scan; the next port is tried.
            continue;
        }
        DetectedDevice d;
        d.protocol_type = probe->protocol_type;
        d.port_name = name;
        d.slave_id = probe->slave_id;
        d.baudrate = modbus::kProtobufProbeBaud;
        // The hardware type is assumed from the protocol, as the probe result supplies only
        // protocol and slave ID here. Other identity fields keep their defaults.
        d.hardware_type = HalvexHardwareType::Zelto1Basic;
        QV_INFO(kTarget, "✅ Found Protobuf device: port={}, ID={}", name, probe->slave_id);
        // At most one record is returned, even if later ports also hold a device.
        co_return std::vector<DetectedDevice>{std::move(d)};
    }
    co_return std::vector<DetectedDevice>{};
}

}  // namespace qv::halvex
