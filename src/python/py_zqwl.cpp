// Module functions of the ZQWL adapter, and the class ZqwlDeviceInfo that describes a listed
// adapter.
#include <string>
#include <vector>

#include "can/zqwl.hpp"
#include "python/module_items.hpp"
#include "python/py_blocking.hpp"
#include "utils/logging.hpp"

namespace qv::python {

namespace {

constexpr const char* kTarget = "qv_halvex_sdk::python::py_zqwl";

// A self-contained copy of what is known about one adapter, so a Python object made from it does
// not depend on the port list. The zero, false and empty defaults also serve as the values of an
// unknown model.
struct ZqwlDeviceInfo {
    std::string port_name;
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    bool supports_canfd = false;
    std::uint8_t channel_count = 0;
    std::string description;
};

struct ZqwlModel {
    std::uint16_t pid;
    const char* description;
    bool supports_canfd;
    std::uint8_t channel_count;
};

// The table is keyed by product id alone. Each id must occur once, because the search in
// device_info does not stop at a hit and a later duplicate would overwrite the earlier row.
constexpr ZqwlModel kModels[] = {
    {0x100, "ZQWL-UCANFD-200 (2通道 CANFD)", true, 2}, {0x101, "ZQWL-UCANFD-100 (1通道 CANFD)", true, 1},
    {0x102, "ZQWL-UCAN-201 (2通道 CAN)", false, 2},    {0x103, "ZQWL-UCAN-101 (1通道 CAN)", false, 1},
    {0x104, "ZQWL-UCAN-401 (4通道 CAN)", false, 4},    {0x105, "ZQWL-UCANFD-400 (4通道 CANFD)", true, 4},
};

// Joins the port data with the model table. Product id 0x104, for instance, yields no CANFD, 4
// channels and the text of the UCAN-401 row.
ZqwlDeviceInfo device_info(const can::ZqwlPortInfo& port) {
    ZqwlDeviceInfo info{port.port_name, port.vid, port.pid, false, 0, {}};
    for (const auto& m : kModels) {
        if (m.pid != port.pid) continue;
        info.supports_canfd = m.supports_canfd;
        info.channel_count = m.channel_count;
        info.description = m.description;
    }
    // A port whose product id is not in the table is still returned, with channel_count 0 and an
    // empty description, so callers can tell it from a known model.
    return info;
}

}  // namespace

}  // namespace qv::python

namespace qv::py {

// The specialization has to stand in the namespace of the PyClass template, which is why
// qv::python is closed and reopened around it. It must also come before the code below that uses
// the class, since a specialization declared after its first implicit instantiation is ill-formed.
template <>
struct PyClass<python::ZqwlDeviceInfo> {
    static constexpr const char* name = "ZqwlDeviceInfo";
    static ClassSpec spec() {
        using R = python::ZqwlDeviceInfo;
        ClassSpec s{};
        s.name = name;
        s.doc = "ZQWL Device Information";
        // Each getter is built from a member pointer, so a new field of ZqwlDeviceInfo stays
        // invisible to Python until it is listed here.
        s.getters = {
            getter<&R::port_name>("port_name", "Serial port name"),
            getter<&R::vid>("vid", "USB VID"),
            getter<&R::pid>("pid", "USB PID"),
            getter<&R::supports_canfd>("supports_canfd", "Whether CANFD is supported"),
            getter<&R::channel_count>("channel_count", "Number of channels"),
            getter<&R::description>("description", "Device description"),
        };
        return s;
    }
};

}  // namespace qv::py

namespace qv::python {

namespace {

std::vector<ZqwlDeviceInfo> list_zqwl_devices() {
    auto ports = can::list_zqwl_ports();
    // A failed listing becomes a RuntimeError, while a successful one without adapters returns an
    // empty list. The code below dereferences ports, so it relies on raise not returning.
    if (!ports) py::raise(PyExc_RuntimeError, "Failed to list ZQWL devices: {}", ports.error().display());
    std::vector<ZqwlDeviceInfo> out;
    out.reserve(ports->size());
    for (const auto& p : *ports) out.push_back(device_info(p));
    return out;
}
constexpr py::FnSpec kListZqwlDevices{"list_zqwl_devices", "()",
                                      "List all ZQWL USB CAN/CANFD devices\n\nReturns:\n    List[ZqwlDeviceInfo]: "
                                      "List of devices",
                                      nullptr, true};

can::ZqwlResult<void> open_adapter(const std::string& port_name, std::uint32_t arb, std::uint32_t data, bool canfd) {
    // Capturing by reference is enough because the result of the lambda is what run_blocking
    // returns, so the arguments outlive the call. A failure goes back as a value, and the caller
    // turns it into a Python exception with its own wording.
    return run_blocking([&] { return can::open_zqwl_device(port_name, arb, data, canfd); });
}

void init_zqwl_can(std::string port_name, py::Omittable<std::uint32_t> arb_baudrate) {
    // CAN 2.0 runs its data phase at the arbitration rate.
    const std::uint32_t rate = arb_baudrate.value_or(1000000);
    if (auto opened = open_adapter(port_name, rate, rate, false); !opened)
        py::raise(PyExc_RuntimeError, "Failed to initialize ZQWL CAN device: {}", opened.error().display());
    // Reached only after a successful open, and logs the rate really used, including the default
    // when the argument was left out.
    QV_INFO(kTarget, "ZQWL CAN device initialized: port={}, baudrate={}", port_name, rate);
}
constexpr py::FnSpec kInitZqwlCan{
    "init_zqwl_can", "(port_name, arb_baudrate=1000000)",
    "Initialize ZQWL CAN device (CAN 2.0 mode)\n\nFor Zelto1 devices, baudrate is typically 1Mbps\n\nArgs:\n    "
    "port_name: Serial port name, e.g. \"/dev/cu.usbmodem*\" (macOS) or \"COM3\" (Windows)\n    arb_baudrate: "
    "Arbitration baudrate (bps), default 1000000\n\nRaises:\n    RuntimeError: Initialization failed"};

void init_zqwl_canfd(std::string port_name, py::Omittable<std::uint32_t> arb_baudrate,
                     py::Omittable<std::uint32_t> data_baudrate) {
    // The two defaults are independent: passing only arb_baudrate=500000 still leaves the data
    // rate at 5000000. Both numbers are repeated in the signature and doc text of kInitZqwlCanfd
    // and must be changed together.
    const std::uint32_t arb = arb_baudrate.value_or(1000000);
    const std::uint32_t data = data_baudrate.value_or(5000000);
    if (auto opened = open_adapter(port_name, arb, data, true); !opened)
        py::raise(PyExc_RuntimeError, "Failed to initialize ZQWL CANFD device: {}", opened.error().display());
    QV_INFO(kTarget, "ZQWL CANFD device initialized: port={}, arb_baud={}, data_baud={}", port_name, arb, data);
}
constexpr py::FnSpec kInitZqwlCanfd{
    "init_zqwl_canfd", "(port_name, arb_baudrate=1000000, data_baudrate=5000000)",
    "Initialize ZQWL CANFD device\n\nFor Zelto2 devices, arbitration baudrate is typically 1Mbps, data baudrate is "
    "typically 5Mbps\n\nArgs:\n    port_name: Serial port name\n    arb_baudrate: Arbitration baudrate (bps), "
    "default 1000000\n    data_baudrate: Data baudrate (bps), default 5000000\n\nRaises:\n    RuntimeError: "
    "Initialization failed"};

void close_zqwl() {
    // No port name is passed, so which device gets closed is up to the can layer. The lambda
    // returns nothing, and no outcome is reported to Python.
    run_blocking([] { can::close_zqwl_device(); });
    QV_DEBUG(kTarget, "ZQWL device closed");
}
constexpr py::FnSpec kCloseZqwl{"close_zqwl", "()", "Close ZQWL CAN/CANFD device", nullptr, true};

}  // namespace

// These small functions give other source files access to the class and functions above, whose
// names are local to this one.
py::ModuleItem zqwl_device_info_item() { return py::class_item<ZqwlDeviceInfo>(); }
py::ModuleItem list_zqwl_devices_item() { return py::function_item<&list_zqwl_devices, kListZqwlDevices>(); }
py::ModuleItem init_zqwl_can_item() { return py::function_item<&init_zqwl_can, kInitZqwlCan>(); }
py::ModuleItem init_zqwl_canfd_item() { return py::function_item<&init_zqwl_canfd, kInitZqwlCanfd>(); }
py::ModuleItem close_zqwl_item() { return py::function_item<&close_zqwl, kCloseZqwl>(); }

}  // namespace qv::python
