// Test-only extension module `_qv_detect_probe`: the serial stages of auto-detection and the
// single-port probes as awaitables, so that pytest can run them against simulated hands before
// a module function of the SDK calls them. Not part of the SDK.
//
//   detect_modbus(port=None, scan_all=False) -> [DetectedDevice]
//   detect_protobuf(port=None)               -> [DetectedDevice]
//       Records in their Python form, as instances of qv_halvex_sdk.main_mod.DetectedDevice
//       (this module shares the class's C++ layout by building from the same headers).
//   modbus_probe(port, generation, quick)    -> (protocol, port, baudrate, slave_id)
//   protobuf_probe(port)                     -> (protocol, port, baudrate, slave_id)
//   auto_detect_usb(which, port_name=None, quick=True) -> (protocol, port, baudrate, slave_id)
//       which: 0 auto_detect_device, 1 to 3 auto_detect_modbus_zelto1 to _zelto3.
//       Enumerations as their integer values; failures raise RuntimeError with the error's
//       full text.
//   use_ports(names=None) -> None
//       The ports that the calls above list from now on: USB ports of a CP210x bridge with
//       these names, in this order; None: the system's (udev). Set it before starting a call.
// Also the SDK's Python Modbus callback setters, working on this module's registry.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halvex/device_scanner.hpp"
#include "listed_ports.hpp"
#include "modbus/device_ctx_detect.hpp"
#include "probe_module.hpp"
#include "python/binding/async_bridge.hpp"
#include "python/module_items.hpp"
#include "python/py_detect.hpp"

namespace qv::probe {

// The port list of the detection calls: the system's, or a fixed one.
std::shared_ptr<serial::PortSource> g_ports;

serial::PortSource& ports() { return g_ports ? *g_ports : serial::system_port_source(); }

struct SdkRecords {
    std::vector<halvex::DetectedDevice> records;
};

struct ProbeTuple {
    modbus::PortProbeResult result;
};

}  // namespace qv::probe

template <>
struct qv::py::ToPy<qv::probe::SdkRecords> {
    static Ref convert(const qv::probe::SdkRecords& r) {
        Ref sdk = Ref::check(PyImport_ImportModule("qv_halvex_sdk.main_mod"));
        Ref cls = getattr(sdk.get(), "DetectedDevice");
        auto* type = reinterpret_cast<PyTypeObject*>(cls.get());
        Ref list = Ref::check(PyList_New(0));
        for (const auto& d : r.records) {
            Ref item = make_instance_of<halvex::PyDetectedDevice>(type, halvex::detected_device_to_python(d));
            if (PyList_Append(list.get(), item.get()) < 0) throw ErrorAlreadySet{};
        }
        return list;
    }
};

template <>
struct qv::py::ToPy<qv::probe::ProbeTuple> {
    static Ref convert(const qv::probe::ProbeTuple& t) {
        const auto& r = t.result;
        Ref protocol = to_py(static_cast<int>(to_value(r.protocol_type)));
        Ref port = to_py(r.port_name);
        Ref baudrate = to_py(static_cast<int>(to_value(r.baudrate)));
        Ref slave = to_py(r.slave_id);
        return tuple({protocol.get(), port.get(), baudrate.get(), slave.get()});
    }
};

namespace qv::probe {

namespace {

asio::awaitable<py::OpOutcome<SdkRecords>> run_modbus(std::optional<std::string> port, bool scan_all) {
    auto records = co_await halvex::detect_modbus(std::move(port), scan_all, ports());
    co_return SdkRecords{std::move(records)};
}

asio::awaitable<py::OpOutcome<SdkRecords>> run_protobuf(std::optional<std::string> port) {
    auto records = co_await halvex::detect_protobuf(std::move(port), ports());
    co_return SdkRecords{std::move(records)};
}

py::OpOutcome<ProbeTuple> outcome(Result<modbus::PortProbeResult> r) {
    if (!r) return std::unexpected(py::PendingError{PyExc_RuntimeError, r.error().full()});
    return ProbeTuple{std::move(*r)};
}

asio::awaitable<py::OpOutcome<ProbeTuple>> run_modbus_probe(std::string port, HandGeneration generation, bool quick) {
    auto r = co_await modbus::detect_modbus_device_on_port(std::move(port), generation, quick);
    co_return outcome(std::move(r));
}

asio::awaitable<py::OpOutcome<ProbeTuple>> run_protobuf_probe(std::string port) {
    auto r = co_await modbus::detect_protobuf_on_port(std::move(port));
    co_return outcome(std::move(r));
}

asio::awaitable<py::OpOutcome<ProbeTuple>> run_auto_detect_usb(modbus::UsbDetection which,
                                                                std::optional<std::string> port, bool quick) {
    auto r = co_await modbus::auto_detect_usb(which, std::move(port), quick, ports());
    co_return outcome(std::move(r));
}

py::Ref auto_detect_usb(std::uint8_t which, std::optional<std::string> port_name, py::Omittable<bool> quick) {
    if (which > 3) py::raise(PyExc_ValueError, "no detection function {}", which);
    return py::spawn_awaitable<ProbeTuple>(
        run_auto_detect_usb(static_cast<modbus::UsbDetection>(which), std::move(port_name), quick.value_or(true)));
}

void use_ports(std::optional<std::vector<std::string>> names) {
    g_ports = names ? std::make_shared<testing::ListedPorts>(std::move(*names)) : nullptr;
}

py::Ref detect_modbus(std::optional<std::string> port, py::Omittable<bool> scan_all) {
    return py::spawn_awaitable<SdkRecords>(run_modbus(std::move(port), scan_all.value_or(false)));
}
py::Ref detect_protobuf(std::optional<std::string> port) {
    return py::spawn_awaitable<SdkRecords>(run_protobuf(std::move(port)));
}
py::Ref modbus_probe(std::string port, std::uint8_t generation, bool quick) {
    const auto g = try_from_value<HandGeneration>(generation);
    if (!g) py::raise(PyExc_ValueError, "no hand generation {}", generation);
    return py::spawn_awaitable<ProbeTuple>(run_modbus_probe(std::move(port), *g, quick));
}
py::Ref protobuf_probe(std::string port) { return py::spawn_awaitable<ProbeTuple>(run_protobuf_probe(std::move(port))); }

constexpr py::FnSpec kDetectModbus{"detect_modbus", "(port=None, scan_all=False)", ""};
constexpr py::FnSpec kDetectProtobuf{"detect_protobuf", "(port=None)", ""};
constexpr py::FnSpec kModbusProbe{"modbus_probe", "(port, generation, quick)", ""};
constexpr py::FnSpec kProtobufProbe{"protobuf_probe", "(port)", ""};
constexpr py::FnSpec kAutoDetectUsb{"auto_detect_usb", "(which, port_name=None, quick=True)", ""};
constexpr py::FnSpec kUsePorts{"use_ports", "(names=None)", ""};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "_qv_detect_probe", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

}  // namespace qv::probe

PyMODINIT_FUNC PyInit__qv_detect_probe() {
    using namespace qv;
    using namespace qv::probe;
    static const py::ModuleItem items[] = {
        python::set_modbus_read_input_callback_item(),
        python::set_modbus_read_holding_callback_item(),
        python::set_modbus_write_callback_item(),
        py::function_item<&detect_modbus, kDetectModbus>(),
        py::function_item<&detect_protobuf, kDetectProtobuf>(),
        py::function_item<&modbus_probe, kModbusProbe>(),
        py::function_item<&protobuf_probe, kProtobufProbe>(),
        py::function_item<&auto_detect_usb, kAutoDetectUsb>(),
        py::function_item<&use_ports, kUsePorts>(),
    };
    return probe::init_probe_module(probe::g_module_def, items);
}
