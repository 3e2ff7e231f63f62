#include "serial/port_list.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/core.h>

#include "utils/json.hpp"
#include "utils/logging.hpp"

namespace qv::serial {

namespace {

constexpr const char* kTarget = "qv_halvex_sdk::serial::serialport";
constexpr std::uint16_t kFtdiVid = 0x0403;

struct Bridge {
    std::uint16_t vid, pid;
};
constexpr Bridge kKnownBridges[] = {
    {0x10C4, 0xEA60},  // Silicon Labs
    {0x067B, 0x23A3},  // Prolific
    {0x067B, 0x2303},  // Prolific
    {0x0403, 0x6015},  // FTDI
    {0x0403, 0x6010},  // FTDI
    {0x0403, 0x6001},  // FTDI
};

bool is_known_bridge(const PortRecord& p) {
    return std::any_of(std::begin(kKnownBridges), std::end(kKnownBridges),
                       [&](const Bridge& b) { return b.vid == p.vid && b.pid == p.pid; });
}

std::string opt(const std::optional<std::string>& s) {
    return s ? fmt::format("Some({})", json::quote(*s)) : "None";
}

// One port of a dual-channel FTDI chip: channel A by interface number when known,
// otherwise the first name (in byte order) that ends in '0', otherwise the first name.
const PortRecord& pick_ftdi_channel(std::vector<const PortRecord*>& group) {
    std::sort(group.begin(), group.end(),
              [](const PortRecord* a, const PortRecord* b) { return a->port_name < b->port_name; });
    const PortRecord* chosen = nullptr;
    for (const PortRecord* p : group) {
        if (p->interface_number && *p->interface_number == 0) {
            chosen = p;
            break;
        }
    }
    if (!chosen) {
        for (const PortRecord* p : group) {
            if (!p->port_name.empty() && p->port_name.back() == '0') {
                chosen = p;
                break;
            }
        }
    }
    if (!chosen) return *group.front();
    QV_DEBUG(kTarget, "FTDI dual-channel: keeping {} (channel A), skipping {} other(s)", chosen->port_name,
             group.size() - 1);
    return *chosen;
}

}  // namespace

std::string describe(const PortRecord& p) {
    switch (p.kind) {
        case PortKind::Usb:
            return fmt::format(
                "SerialPortInfo {{ port_name: {}, port_type: UsbPort(UsbPortInfo {{ vid: {}, pid: {}, "
                "serial_number: {}, manufacturer: {}, product: {}, interface: {} }}) }}",
                json::quote(p.port_name), p.vid, p.pid, opt(p.serial_number), opt(p.manufacturer), opt(p.product),
                p.interface_number ? fmt::format("Some({})", *p.interface_number) : "None");
        case PortKind::Pci: return fmt::format("SerialPortInfo {{ port_name: {}, port_type: PciPort }}", json::quote(p.port_name));
        case PortKind::Bluetooth:
            return fmt::format("SerialPortInfo {{ port_name: {}, port_type: BluetoothPort }}", json::quote(p.port_name));
        case PortKind::Other: break;
    }
    return fmt::format("SerialPortInfo {{ port_name: {}, port_type: Unknown }}", json::quote(p.port_name));
}

std::vector<PortRecord> list_usb_serial_ports(PortSource& source) {
    auto all = source.enumerate();
    if (!all) {
        QV_INFO(kTarget, "Error getting available ports: {}", all.error().message());
        return {};
    }
    std::vector<PortRecord> kept;
    for (auto& p : *all) {
        QV_TRACE(kTarget, "port: {}", describe(p));
        if (p.kind == PortKind::Usb && p.port_name.find("/dev/cu.") == std::string::npos) kept.push_back(std::move(p));
    }
    if (kept.size() > 1) QV_DEBUG(kTarget, "Found multiple USB ports: {}", kept.size());
    if (log::enabled(log::Level::Debug, kTarget)) {
        std::string lines;
        for (std::size_t i = 0; i < kept.size(); ++i) {
            if (i > 0) lines += '\n';
            lines += describe(kept[i]);
        }
        QV_DEBUG(kTarget, "usb ports:\n{}", lines);
    }
    return kept;
}

std::vector<PortRecord> list_serial_ports(PortSource& source) {
    std::vector<PortRecord> usb = list_usb_serial_ports(source);
    std::vector<PortRecord> result;
    std::vector<std::string> group_order;
    std::unordered_map<std::string, std::vector<const PortRecord*>> groups;
    for (const auto& p : usb) {
        QV_TRACE(kTarget, "Checking port: {}", describe(p));
        if (!is_known_bridge(p) || !p.port_name.starts_with("/dev/tty")) continue;
        if (p.vid == kFtdiVid && p.serial_number) {
            auto [it, fresh] = groups.try_emplace(*p.serial_number);
            if (fresh) group_order.push_back(*p.serial_number);
            it->second.push_back(&p);
        } else {
            result.push_back(p);
        }
    }
    for (const auto& serial : group_order) {
        auto& group = groups[serial];
        result.push_back(group.size() == 1 ? *group.front() : pick_ftdi_channel(group));
    }
    return result;
}

std::vector<PortRecord> usb_ports_matching(std::uint16_t vid, std::uint16_t pid, PortSource& source) {
    std::vector<PortRecord> kept;
    for (auto& p : list_usb_serial_ports(source)) {
        if (p.kind == PortKind::Usb && p.vid == vid && p.pid == pid) kept.push_back(std::move(p));
    }
    if (log::enabled(log::Level::Info, kTarget)) {
        std::string list = "[";
        for (std::size_t i = 0; i < kept.size(); ++i) list += (i ? ", " : "") + describe(kept[i]);
        list += "]";
        QV_INFO(kTarget, "Available USB ports: {}", list);
    }
    return kept;
}

std::string ports_json(const std::vector<PortRecord>& ports) {
    std::string out = "[";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (i > 0) out += ',';
        out += "{\"port_name\":";
        json::write_string(out, ports[i].port_name);
        out += '}';
    }
    out += ']';
    return out;
}

}  // namespace qv::serial
