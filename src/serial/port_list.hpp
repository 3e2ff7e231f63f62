// Finding the serial ports a hand may be on: USB serial ports, those behind the USB-serial
// bridges that hand cables use (one per dual-channel FTDI chip), and ports of one USB id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/error.hpp"

namespace qv::serial {

enum class PortKind { Usb, Pci, Bluetooth, Other };

struct PortRecord {
    std::string port_name;
    PortKind kind = PortKind::Other;
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::optional<std::string> serial_number;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    // The USB interface the port belongs to; on an FTDI dual-channel chip, 0 is channel A.
    std::optional<int> interface_number;
};

// Debug text of a record: its name, kind and USB fields.
std::string describe(const PortRecord& port);

// Where port records come from: the system (udev) or, in tests, a fixed list.
class PortSource {
public:
    virtual ~PortSource() = default;
    [[nodiscard]] virtual Result<std::vector<PortRecord>> enumerate() = 0;
};

PortSource& system_port_source();

// USB ports only; an enumeration failure is logged and gives an empty list.
std::vector<PortRecord> list_usb_serial_ports(PortSource& source = system_port_source());
// Known bridges whose name starts with "/dev/tty", one port per FTDI chip.
std::vector<PortRecord> list_serial_ports(PortSource& source = system_port_source());
// USB ports with this vendor and product id.
std::vector<PortRecord> usb_ports_matching(std::uint16_t vid, std::uint16_t pid,
                                           PortSource& source = system_port_source());

// `[{"port_name":"..."},...]`, compact.
std::string ports_json(const std::vector<PortRecord>& ports);

}  // namespace qv::serial
