// The class `DetectedDevice` and the USB-port detection functions.
#include "python/py_detect.hpp"

#include <optional>
#include <string>

#include "python/binding/async_bridge.hpp"
#include "python/module_items.hpp"
#include "python/py_enums.hpp"

namespace qv::py {

namespace {

using halvex::PyDetectedDevice;

PyObject* detected_device_repr(PyObject* self) {
    return boundary([&] { return str(halvex::detected_device_repr(value_of<PyDetectedDevice>(self))).release(); },
                    static_cast<PyObject*>(nullptr));
}

}  // namespace

ClassSpec PyClass<PyDetectedDevice>::spec() {
    using R = PyDetectedDevice;
    ClassSpec s{};
    s.name = name;
    s.doc =
        "Detected device information\n\nContains information about a detected Halvex device including protocol,\n"
        "port, slave ID, and optional device details.";
    s.getters = {
        getter<&R::protocol_type>("protocol_type", "Protocol type"),
        getter<&R::port_name>("port_name", "Port name (serial port or CAN adapter port)"),
        getter<&R::slave_id>("slave_id", "Slave ID on the bus"),
        getter<&R::baudrate>("baudrate", "Baudrate (for Modbus/serial protocols, or CAN arbitration baudrate)"),
        getter<&R::data_baudrate>("data_baudrate", "Data baudrate (for CANFD only, 0 for other protocols)"),
        getter<&R::hardware_type>("hardware_type", "Hardware type (if detected)"),
        getter<&R::sku_type>("sku_type", "SKU type (if detected)"),
        getter<&R::serial_number>("serial_number", "Serial number (if detected)"),
        getter<&R::firmware_version>("firmware_version", "Firmware version (if detected)"),
    };
    // str() falls back to the repr.
    s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&detected_device_repr)}};
    return s;
}

Ref ToPy<modbus::PortProbeResult>::convert(const modbus::PortProbeResult& r) {
    Ref protocol = to_py(r.protocol_type);
    Ref port = to_py(r.port_name);
    Ref baudrate = to_py(r.baudrate);
    Ref slave = to_py(r.slave_id);
    return tuple({protocol.get(), port.get(), baudrate.get(), slave.get()});
}

}  // namespace qv::py

namespace qv::python {

namespace {

using modbus::UsbDetection;

// The failure is raised, not logged: the caller decides what to report.
asio::awaitable<py::OpOutcome<modbus::PortProbeResult>> usb_detection(UsbDetection which, const char* failure,
                                                                      std::optional<std::string> port_name,
                                                                      bool quick) {
    auto found = co_await modbus::auto_detect_usb(which, std::move(port_name), quick);
    if (!found)
        co_return std::unexpected(
            py::PendingError{PyExc_RuntimeError, fmt::format(fmt::runtime(failure), found.error().full())});
    co_return std::move(*found);
}

template <UsbDetection Which>
py::Ref start_usb_detection(const char* failure, std::optional<std::string> port_name, std::optional<bool> quick) {
    return py::spawn_awaitable<modbus::PortProbeResult>(
        usb_detection(Which, failure, std::move(port_name), quick.value_or(true)));
}

py::Ref auto_detect_device(std::optional<std::string> port_name, std::optional<bool> quick) {
    return start_usb_detection<UsbDetection::Device>("Failed to auto-detect Modbus slaves: {}", std::move(port_name),
                                                     quick);
}
constexpr py::FnSpec kAutoDetectDevice{"auto_detect_device", "(port_name=None, quick=...)", ""};

py::Ref auto_detect_modbus_zelto1(std::optional<std::string> port_name, std::optional<bool> quick) {
    return start_usb_detection<UsbDetection::ModbusZelto1>("Failed to auto-detect Modbus Zelto1 slaves: {}",
                                                           std::move(port_name), quick);
}
constexpr py::FnSpec kAutoDetectModbusZelto1{"auto_detect_modbus_zelto1", "(port_name=None, quick=...)", ""};

py::Ref auto_detect_modbus_zelto2(std::optional<std::string> port_name, std::optional<bool> quick) {
    return start_usb_detection<UsbDetection::ModbusZelto2>("Failed to auto-detect Modbus Zelto2 slaves: {}",
                                                           std::move(port_name), quick);
}
constexpr py::FnSpec kAutoDetectModbusZelto2{"auto_detect_modbus_zelto2", "(port_name=None, quick=...)", ""};

py::Ref auto_detect_modbus_zelto3(std::optional<std::string> port_name) {
    return start_usb_detection<UsbDetection::ModbusZelto3>("Failed to auto-detect Modbus Zelto3 device: {}",
                                                           std::move(port_name), true);
}
constexpr py::FnSpec kAutoDetectModbusZelto3{"auto_detect_modbus_zelto3", "(port_name=None)", ""};

}  // namespace

py::ModuleItem detected_device_item() { return py::class_item<halvex::PyDetectedDevice>(); }
py::ModuleItem auto_detect_device_item() { return py::function_item<&auto_detect_device, kAutoDetectDevice>(); }
py::ModuleItem auto_detect_modbus_zelto1_item() {
    return py::function_item<&auto_detect_modbus_zelto1, kAutoDetectModbusZelto1>();
}
py::ModuleItem auto_detect_modbus_zelto2_item() {
    return py::function_item<&auto_detect_modbus_zelto2, kAutoDetectModbusZelto2>();
}
py::ModuleItem auto_detect_modbus_zelto3_item() {
    return py::function_item<&auto_detect_modbus_zelto3, kAutoDetectModbusZelto3>();
}

}  // namespace qv::python
