// Module functions that need no device: version and port listing.
#include "python/module_items.hpp"
#include "serial/port_list.hpp"

namespace qv::python {

namespace {

// Answers module-level queries that take no DeviceContext: the version comes from a constant, and
// the port lists are fetched anew on each call and returned as JSON bytes.
std::string get_sdk_version() { return kSdkVersion; }
constexpr py::FnSpec kGetSdkVersion{"get_sdk_version", "()", "", nullptr, true};

py::Bytes list_available_ports() {
    // The return value is built before `unlocked` is destroyed, so nothing in that expression may
    // touch a Python object.
    py::NoGil unlocked;  // udev reads sysfs
    return py::Bytes{serial::ports_json(serial::list_serial_ports())};
}
constexpr py::FnSpec kListAvailablePorts{"list_available_ports", "()", "", nullptr, true};

py::Bytes available_usb_ports(std::uint16_t vid, std::uint16_t pid) {
    // Released for the same reason as in list_available_ports. Both ids are 16-bit, the width USB
    // gives them.
    py::NoGil unlocked;
    return py::Bytes{serial::ports_json(serial::usb_ports_matching(vid, pid))};
}
constexpr py::FnSpec kAvailableUsbPorts{"available_usb_ports", "(vid, pid)", ""};

}  // namespace

py::ModuleItem get_sdk_version_item() { return py::function_item<&get_sdk_version, kGetSdkVersion>(); }
py::ModuleItem list_available_ports_item() { return py::function_item<&list_available_ports, kListAvailablePorts>(); }
py::ModuleItem available_usb_ports_item() { return py::function_item<&available_usb_ports, kAvailableUsbPorts>(); }

}  // namespace qv::python
