// The class `DetectedDevice`, `auto_detect`, `init_from_detected` and the USB-port detection
// functions.
#include "python/py_detect.hpp"

#include <optional>
#include <string>

#include "can/nermont.hpp"
#include "can/zqwl.hpp"
#include "python/binding/async_bridge.hpp"
#include "python/module_items.hpp"
#include "python/py_device.hpp"
#include "python/py_enums.hpp"

namespace qv::py {

namespace {

using halvex::PyDetectedDevice;

// Called by CPython through the type's repr slot, so no C++ exception may leave it: `boundary`
// wraps the body and gets a null pointer as the failure result, which is how a slot reports an
// error. `release()` hands the new string reference over to the interpreter, which expects to own
// it.
PyObject* detected_device_repr(PyObject* self) {
    return boundary([&] { return str(halvex::detected_device_repr(value_of<PyDetectedDevice>(self))).release(); },
                    static_cast<PyObject*>(nullptr));
}

}  // namespace

// Describes the class through its data members. Parts not assigned below keep the defaults of
// `ClassSpec s{}`; among them is a constructor, which the spec of `DeviceContext` does supply.
ClassSpec PyClass<PyDetectedDevice>::spec() {
    using R = PyDetectedDevice;
    ClassSpec s{};
    s.name = name;
    s.doc =
        "Detected device information\n\nContains information about a detected Halvex device including protocol,\n"
        "port, slave ID, and optional device details.";
    // Each getter is bound to its member at compile time, so renaming a field of the C++ struct
    // breaks the build here, while the quoted name is what Python code sees and must stay stable.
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

// The tuple order is part of the Python interface, because callers unpack by position: baudrate
// comes before slave id. A probe of slave 1 on "COM3" at 115200 gives (protocol, "COM3", 115200,
// 1).
Ref ToPy<modbus::PortProbeResult>::convert(const modbus::PortProbeResult& r) {
    // The converted values are kept in named locals because `tuple` is given raw pointers from
    // `get()`. The references must stay alive until the tuple is built, and the locals drop them
    // afterwards.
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
    // Runs as a coroutine after the Python call has returned, so the port name is owned by its
    // frame. `failure` is a bare pointer and must point to text that outlives the coroutine; the
    // callers below pass string literals.
    auto found = co_await modbus::auto_detect_usb(which, std::move(port_name), quick);
    // `failure` is a format string known only at run time, hence `fmt::runtime`: the compiler
    // cannot check it. It should hold one `{}`, which receives the full error; a malformed string
    // would throw from here, and only once a detection fails.
    if (!found)
        co_return std::unexpected(
            py::PendingError{PyExc_RuntimeError, fmt::format(fmt::runtime(failure), found.error().full())});
    co_return std::move(*found);
}

// Shared start of the four USB detections. The kind is a template argument, while the failure text
// is passed alongside it, so each caller must keep the two matched. A `quick` without a value
// becomes true, and `quick=False` stays false.
template <UsbDetection Which>
py::Ref start_usb_detection(const char* failure, std::optional<std::string> port_name, std::optional<bool> quick) {
    return py::spawn_awaitable<modbus::PortProbeResult>(
        usb_detection(Which, failure, std::move(port_name), quick.value_or(true)));
}

py::Ref auto_detect_device(std::optional<std::string> port_name, std::optional<bool> quick) {
    return start_usb_detection<UsbDetection::Device>("Failed to auto-detect Modbus slaves: {}", std::move(port_name),
                                                     quick);
}
// The signature shows `quick=...` instead of a value; the default of true is applied in
// `start_usb_detection`.
constexpr py::FnSpec kAutoDetectDevice{"auto_detect_device", "(port_name=None, quick=...)", ""};

// Differs from `auto_detect_device` only in the detection kind and the error text, so a change to
// the common behaviour belongs in `start_usb_detection` or `usb_detection`.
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

// Offers no `quick` argument and passes true, the value the other detections use when theirs is
// left out.
py::Ref auto_detect_modbus_zelto3(std::optional<std::string> port_name) {
    return start_usb_detection<UsbDetection::ModbusZelto3>("Failed to auto-detect Modbus Zelto3 device: {}",
                                                           std::move(port_name), true);
}
constexpr py::FnSpec kAutoDetectModbusZelto3{"auto_detect_modbus_zelto3", "(port_name=None)", ""};

// Has no failure branch: the scan yields a plain collection, and an empty one reaches Python as an
// empty list, not as an exception.
asio::awaitable<py::OpOutcome<std::vector<halvex::PyDetectedDevice>>> run_auto_detect(
    bool scan_all, std::optional<std::string> port, std::optional<HalvexProtocolType> filter) {
    auto found = co_await halvex::auto_detect(scan_all, std::move(port), filter);
    std::vector<halvex::PyDetectedDevice> out;
    out.reserve(found.size());
    // Each device is moved out and converted to the form exposed to Python. `found` holds
    // moved-from elements afterwards and must not be read again.
    for (auto& d : found) out.push_back(halvex::detected_device_to_python(std::move(d)));
    co_return out;
}

// The protocol name is translated during the call, before anything is spawned, so the coroutine
// works with the enum only. With `protocol=None` the filter stays empty, and an omitted `scan_all`
// becomes false.
py::Ref auto_detect(py::Omittable<bool> scan_all, std::optional<std::string> port, std::optional<std::string> protocol) {
    std::optional<HalvexProtocolType> filter;
    if (protocol) filter = halvex::protocol_filter(*protocol);
    return py::spawn_awaitable<std::vector<halvex::PyDetectedDevice>>(
        run_auto_detect(scan_all.value_or(false), std::move(port), filter));
}
// The signature repeats the default that `auto_detect` applies through `value_or(false)`; keep the
// two in step.
constexpr py::FnSpec kAutoDetect{
    "auto_detect", "(scan_all=False, port=None, protocol=None)",
    "Auto-detect Halvex devices\n\nScans for devices across all supported protocols in priority order:\n1. ZQWL "
    "CANFD (Zelto2: IDs 0x7E, 0x7F)\n2. ZQWL CAN 2.0 (Zelto1/Zelto2: IDs 1, 2)\n3. Modbus/RS485 (IDs 0x7E, 0x7F, 1, "
    "2, 10)\n\nArgs:\n    scan_all: If True, scan for all devices. If False, stop at first found. Default "
    "False.\n    port: Optional port name to scan. If None, scans all available ports.\n    protocol: Optional "
    "protocol to use (\"CanFd\", \"Can\", \"Modbus\"). If None, tries all.\n\nReturns:\n    List[DetectedDevice]: "
    "List of detected devices (empty if none found)\n\nExamples:\n    # Auto-detect (simplest)\n    devices = "
    "await sdk.auto_detect()\n\n    # Scan all devices\n    devices = await sdk.auto_detect(scan_all=True)\n\n    "
    "# Scan specific port\n    devices = await sdk.auto_detect(port=\"/dev/ttyUSB0\")\n\n    # Scan specific "
    "protocol\n    devices = await sdk.auto_detect(protocol=\"CanFd\")"};

// Opens the device, puts its record behind a lock and registers the context with the adapter it
// was opened on. The context is returned only after registration, so Python never holds one from
// here that its adapter does not yet know.
asio::awaitable<py::OpOutcome<PyDeviceContext>> run_init_from_detected(halvex::DetectedDevice device) {
    auto opened = co_await halvex::open_detected_device(std::move(device));
    if (!opened)
        co_return std::unexpected(py::PendingError{
            PyExc_RuntimeError, fmt::format("Failed to initialize device: {}", opened.error().message())});
    // Only the `ctx` member is moved out; `opened->adapter` stays intact and is still read below.
    // Wrapping comes first because tracking needs the shared handle.
    PyDeviceContext ctx{rt::make_guarded<DeviceRecord>(std::move(opened->ctx))};
    // The adapter's close by device detection leaves it open while this context lives.
    if (opened->adapter == halvex::DetectedAdapter::Zqwl) can::zqwl_adapter().track_context(ctx.handle);
    // At most one of the two tests can hold, since both compare the same value. A device opened on
    // neither adapter is returned untracked.
    if (opened->adapter == halvex::DetectedAdapter::Nermont) can::nermont_adapter().track_context(ctx.handle);
    co_return ctx;
}

// The Python-side description is converted back to the core type within the call, so the coroutine
// owns its data and does not depend on the Python object passed in.
py::Ref init_from_detected(halvex::PyDetectedDevice device) {
    return py::spawn_awaitable<PyDeviceContext>(run_init_from_detected(halvex::detected_device_from_python(device)));
}
constexpr py::FnSpec kInitFromDetected{
    "init_from_detected", "(device)",
    "Initialize device handler from detected device info.\n\nThis function initializes the appropriate transport "
    "(Modbus, CAN, CANFD)\nbased on the detected device's protocol and returns a ready-to-use handler.\n\nThis is "
    "the recommended way to initialize after auto_detect() as it:\n- Automatically initializes the correct transport "
    "(Nermont/ZQWL/SocketCAN or Modbus)\n- Sets hardware type from detected device info\n- Simplifies the "
    "initialization process\n\nArgs:\n    device: DetectedDevice from auto_detect()\n\nReturns:\n    "
    "PyDeviceContext: Ready-to-use device context\n\nRaises:\n    RuntimeError: If initialization "
    "fails\n\nExamples:\n    devices = await sdk.auto_detect()\n    if devices:\n        ctx = await "
    "sdk.init_from_detected(devices[0])\n        # ctx is ready to use, no need to call get_device_info"};

}  // namespace

// These give the module access to functions that are private to this source file. `class_item`
// takes no spec argument, because the class is described by its `PyClass` specialization.
py::ModuleItem auto_detect_item() { return py::function_item<&auto_detect, kAutoDetect>(); }
py::ModuleItem init_from_detected_item() { return py::function_item<&init_from_detected, kInitFromDetected>(); }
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
