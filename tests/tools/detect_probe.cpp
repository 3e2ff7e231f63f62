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
//   use_port_records(names, vids, pids) -> None
//       The same with USB ports of these names and USB ids: ZQWL adapters among them.
//   use_usb(device=None) -> None
//       The USB bus that auto_detect lists and that the USB CAN FD adapter opens on: the one
//       device that the Python object `device` plays (tests/tools/py_usb_device.hpp); None:
//       a bus without devices.
//   auto_detect(scan_all=False, port=None, protocol=None) -> [DetectedDevice]
//       The SDK's auto-detection over the ports and the USB bus above.
//   open_detected(device) -> (protocol, canfd, master_id, hw_type, touch_vendor, identity)
//       Opens a DetectedDevice as init_from_detected does, then reads get_device_info of its
//       slave: identity is (serial_number, firmware_version, hardware_type) or the error text.
//       hw_type and touch_vendor: the slave's entry before the read.
//   adapters_open() -> [zqwl, nermont]
//   hold_zqwl_user(on) -> None     a context that uses the ZQWL adapter, alive while on
// Also the SDK's Python Modbus callback setters, working on this module's registry.
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "can/nermont.hpp"
#include "can/zqwl.hpp"
#include "halvex/api/device_info.hpp"
#include "halvex/device_scanner.hpp"
#include "listed_ports.hpp"
#include "modbus/device_ctx_detect.hpp"
#include "probe_module.hpp"
#include "python/binding/async_bridge.hpp"
#include "python/module_items.hpp"
#include "python/py_detect.hpp"
#include "py_usb_device.hpp"

namespace qv::probe {

// The port list of the detection calls: the system's, or a fixed one.
std::shared_ptr<serial::PortSource> g_ports;

serial::PortSource& ports() { return g_ports ? *g_ports : serial::system_port_source(); }

// A USB bus without devices.
class EmptyUsbSession final : public can::usb::Session {
public:
    can::usb::UsbResult<std::vector<std::unique_ptr<can::usb::Device>>> devices() override {
        return std::vector<std::unique_ptr<can::usb::Device>>{};
    }
};

can::usb::UsbResult<std::shared_ptr<can::usb::Session>> empty_usb() { return std::make_shared<EmptyUsbSession>(); }

// Never destroyed: it may hold a Python object past the interpreter's end.
auto* g_usb = new can::usb::SessionFactory(empty_usb);

// USB ports given as (name, vid, pid).
class RecordPorts final : public serial::PortSource {
public:
    explicit RecordPorts(std::vector<std::tuple<std::string, std::uint16_t, std::uint16_t>> records)
        : records_(std::move(records)) {}
    Result<std::vector<serial::PortRecord>> enumerate() override {
        std::vector<serial::PortRecord> out;
        for (const auto& [name, vid, pid] : records_) {
            serial::PortRecord p;
            p.port_name = name;
            p.kind = serial::PortKind::Usb;
            p.vid = vid;
            p.pid = pid;
            out.push_back(std::move(p));
        }
        return out;
    }

private:
    std::vector<std::tuple<std::string, std::uint16_t, std::uint16_t>> records_;
};

struct Opened {
    int protocol;
    bool canfd;
    int master_id;
    int hw_type;
    int touch_vendor;
    std::variant<std::tuple<std::string, std::string, int>, std::string> identity;
};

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

template <>
struct qv::py::ToPy<qv::probe::Opened> {
    static Ref convert(const qv::probe::Opened& o) {
        Ref protocol = to_py(o.protocol);
        Ref canfd = to_py(o.canfd);
        Ref master = to_py(o.master_id);
        Ref hw = to_py(o.hw_type);
        Ref vendor = to_py(o.touch_vendor);
        Ref identity;
        if (const auto* id = std::get_if<0>(&o.identity)) {
            Ref sn = to_py(std::get<0>(*id));
            Ref fw = to_py(std::get<1>(*id));
            Ref t = to_py(std::get<2>(*id));
            identity = tuple({sn.get(), fw.get(), t.get()});
        } else {
            identity = to_py(std::get<1>(o.identity));
        }
        return tuple({protocol.get(), canfd.get(), master.get(), hw.get(), vendor.get(), identity.get()});
    }
};

namespace qv::probe {

namespace {

asio::awaitable<py::OpOutcome<SdkRecords>> run_auto_detect(bool scan_all, std::optional<std::string> port,
                                                           std::optional<std::string> protocol) {
    std::optional<HalvexProtocolType> filter;
    if (protocol) filter = halvex::protocol_filter(*protocol);
    halvex::set_detect_links(halvex::DetectLinks{&ports(), *g_usb});
    auto records = co_await halvex::auto_detect(scan_all, std::move(port), filter);
    co_return SdkRecords{std::move(records)};
}

asio::awaitable<py::OpOutcome<Opened>> run_open_detected(halvex::DetectedDevice d) {
    const std::uint8_t slave = d.slave_id;
    auto opened = co_await halvex::open_detected_device(std::move(d));
    if (!opened) co_return std::unexpected(py::PendingError{PyExc_RuntimeError, opened.error().message()});
    auto& ctx = opened->ctx;
    Opened out{static_cast<int>(to_value(ctx.protocol_type())), ctx.canfd(), ctx.master_id(),
               static_cast<int>(to_value(ctx.slave_hardware_type(slave))),
               static_cast<int>(to_value(ctx.slave_touch_vendor(slave))), std::string()};
    auto info = co_await halvex::api::get_device_info(ctx, slave);
    if (info)
        out.identity = std::tuple(info->serial_number, info->firmware_version,
                                  static_cast<int>(to_value(info->hardware_type)));
    else
        out.identity = info.error().message();
    co_return out;
}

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

void use_port_records(std::vector<std::string> names, std::vector<std::uint16_t> vids,
                      std::vector<std::uint16_t> pids) {
    if (vids.size() != names.size() || pids.size() != names.size())
        py::raise(PyExc_ValueError, "names, vids and pids differ in length");
    std::vector<std::tuple<std::string, std::uint16_t, std::uint16_t>> records;
    for (std::size_t i = 0; i < names.size(); ++i) records.emplace_back(std::move(names[i]), vids[i], pids[i]);
    g_ports = std::make_shared<RecordPorts>(std::move(records));
}

void use_usb(std::optional<py::Object> device) {
    *g_usb = device ? python_usb_sessions(std::move(device->ref)) : can::usb::SessionFactory(empty_usb);
    can::nermont_adapter().use_sessions(*g_usb);
}

py::Ref auto_detect(py::Omittable<bool> scan_all, std::optional<std::string> port, std::optional<std::string> protocol) {
    return py::spawn_awaitable<SdkRecords>(run_auto_detect(scan_all.value_or(false), std::move(port), std::move(protocol)));
}

// An instance of qv_halvex_sdk.main_mod.DetectedDevice (this module's own class object is
// another one).
py::Ref open_detected(py::Object device) {
    py::Ref sdk = py::Ref::check(PyImport_ImportModule("qv_halvex_sdk.main_mod"));
    py::Ref cls = py::getattr(sdk.get(), "DetectedDevice");
    if (!PyObject_TypeCheck(device.ref.get(), reinterpret_cast<PyTypeObject*>(cls.get())))
        py::raise(PyExc_TypeError, "not a DetectedDevice");
    const auto& record = py::value_of<halvex::PyDetectedDevice>(device.ref.get());
    return py::spawn_awaitable<Opened>(run_open_detected(halvex::detected_device_from_python(record)));
}

std::shared_ptr<int> g_zqwl_user;

void hold_zqwl_user(bool on) {
    if (on) {
        g_zqwl_user = std::make_shared<int>(0);
        can::zqwl_adapter().track_context(g_zqwl_user);
    } else {
        g_zqwl_user.reset();
    }
}

std::vector<bool> adapters_open() {
    py::NoGil unlocked;  // the adapters' mutexes may be held by blocking I/O
    return {can::zqwl_adapter().is_open(), can::nermont_adapter().is_open()};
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
constexpr py::FnSpec kUsePortRecords{"use_port_records", "(names, vids, pids)", ""};
constexpr py::FnSpec kUseUsb{"use_usb", "(device=None)", ""};
constexpr py::FnSpec kAutoDetect{"auto_detect", "(scan_all=False, port=None, protocol=None)", ""};
constexpr py::FnSpec kOpenDetected{"open_detected", "(device)", ""};
constexpr py::FnSpec kAdaptersOpen{"adapters_open", "()", "", nullptr, true};
constexpr py::FnSpec kHoldZqwlUser{"hold_zqwl_user", "(on)", ""};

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
        py::function_item<&use_port_records, kUsePortRecords>(),
        py::function_item<&use_usb, kUseUsb>(),
        py::function_item<&auto_detect, kAutoDetect>(),
        py::function_item<&open_detected, kOpenDetected>(),
        py::function_item<&adapters_open, kAdaptersOpen>(),
        py::function_item<&hold_zqwl_user, kHoldZqwlUser>(),
    };
    return probe::init_probe_module(probe::g_module_def, items);
}
