// Test-only extension module `_qv_can_probe`: the SDK's five callback setters beside entry
// points that run the CAN, CAN FD and register operations as awaitables on the async
// runtime, so that pytest can play hands with Python callbacks through the real registry,
// the real Python-callable wrapper and real worker threads. Not part of the SDK.
//
//   can_write(slave, can_id, data)                        -> None
//   can_read(slave, can_id, frame_count)                  -> (can_id, bytes)
//   read_registers(protocol, function, slave, address, count, master_id=0) -> [int]
//   write_single_register(protocol, slave, address, value, master_id=0)    -> None
//   write_multiple_registers(protocol, slave, address, values, master_id=0) -> None
//   canfd_write_single(slave, address, value, master_id=0)        -> None  (the CAN FD writes
//   canfd_write_multiple(slave, address, values, master_id=0)     -> None   themselves)
//   can_dfu_exchange(protocol, slave, command, master_id=0) -> bytes
//   send_can_cmd(slave, cmd, sub, data) -> bytes      set_can_params(slave, address, value) -> None
//   get_can_params(slave, address) -> bytes           get_can_multi_frames(slave, read_type) -> bytes
//   has_modbus_callbacks() -> [write, read_input, read_holding]
//   attach_nermont(device, channel, fd, arb_baudrate, data_baudrate) -> None  opens the USB CAN
//                                          FD adapter on the device that the Python object
//                                          `device` plays (tests/tools/py_usb_device.hpp) and
//                                          installs it as the CAN handlers for good
//   close_nermont() -> None
//   device_info(protocol, slave, master_id=0) -> (serial_number, firmware_version, hardware_type)
//   factory_set_key(protocol, slave, key, master_id=0) -> None
//   factory_set_device_sn(protocol, slave, sn, master_id=0) -> None
//   scan_can(candidate_ids, timeout_ms) -> int or None    the classic-CAN id scan
//   attach_socketcan(fd, canfd) -> None   the SocketCAN transport over a duplicate of `fd` (a
//                                          socket carrying can_frame / canfd_frame datagrams),
//                                          installed as the CAN handlers for good
// Protocols and enumerations are passed as their integer values; failures raise
// RuntimeError with the error's message.
#include <unistd.h>

#include <memory>
#include <utility>

#include "callback/callback_rs.hpp"
#include "can/nermont.hpp"
#include "can/socketcan.hpp"
#include "halvex/api/can_comm.hpp"
#include "halvex/api/device_info.hpp"
#include "halvex/api/factory.hpp"
#include "halvex/device_scanner.hpp"
#include "modbus/canfd_ctx.hpp"
#include "modbus/registers.hpp"
#include "python/binding/async_bridge.hpp"
#include "python/module_items.hpp"
#include "probe_module.hpp"
#include "py_usb_device.hpp"

namespace qv::probe {

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Frame {
    std::uint32_t id;
    Bytes data;
};

struct Identity {
    std::string serial_number;
    std::string firmware_version;
    int hardware_type;
};

}  // namespace

}  // namespace qv::probe

// The specialisation must stand in a namespace that encloses qv::py, so qv::probe is closed above
// and opened again below. It also has to come before the first use that would instantiate
// ToPy<Frame>.
template <>
struct qv::py::ToPy<qv::probe::Frame> {
    static Ref convert(const qv::probe::Frame& f) {
        Ref id = to_py(f.id);
        // Passing the size makes the byte string carry its full length, zero bytes included. The
        // cast only views the bytes as char, as string_view requires.
        Ref data = bytes(std::string_view(reinterpret_cast<const char*>(f.data.data()), f.data.size()));
        // id and data are named so that they still hold their objects while tuple works with the
        // raw pointers.
        return tuple({id.get(), data.get()});
    }
};

template <>
struct qv::py::ToPy<qv::probe::Identity> {
    static Ref convert(const qv::probe::Identity& i) {
        Ref sn = to_py(i.serial_number);
        Ref fw = to_py(i.firmware_version);
        Ref hw = to_py(i.hardware_type);
        return tuple({sn.get(), fw.get(), hw.get()});
    }
};

namespace qv::probe {

namespace {

// Carries the exception type and text as data instead of raising, so a coroutine can return it as
// the error of its OpOutcome.
py::PendingError runtime_error(const Error& e) { return py::PendingError{PyExc_RuntimeError, e.message()}; }

// Maps an SDK result onto the outcome type of the coroutines below, moving the value out; r is a
// by-value parameter, so no object the caller still uses is emptied.
template <typename T>
py::OpOutcome<T> outcome(Result<T> r) {
    if (!r) return std::unexpected(runtime_error(r.error()));
    return std::move(*r);
}
// A Status has no value to move, so success becomes std::monostate, which Python receives as None.
// Being no template, this overload wins over the one above when both match equally well.
py::OpOutcome<std::monostate> outcome(Status s) {
    if (!s) return std::unexpected(runtime_error(s.error()));
    return std::monostate{};
}
// Stands beside outcome, which would yield a vector of integers; py::Bytes makes the reply a
// Python bytes object. Building the string from iterators keeps zero bytes.
py::OpOutcome<py::Bytes> bytes_outcome(Result<Bytes> r) {
    if (!r) return std::unexpected(runtime_error(r.error()));
    return py::Bytes{std::string(r->begin(), r->end())};
}

using Context = std::shared_ptr<modbus::DeviceContext>;

// Builds a new context for each call, so calls do not share one. The shared_ptr goes into the
// coroutine's frame and keeps the context alive across suspensions. The protocol passes through
// from_value: 259 becomes CanFd, and 6 falls back to Auto.
Context context(int protocol, std::uint8_t master_id) {
    return std::make_shared<modbus::DeviceContext>(
        modbus::DeviceContext::new_ctx(from_value<HalvexProtocolType>(protocol), master_id));
}

// The operations as coroutines taking everything by value (they outlive the Python call).
asio::awaitable<py::OpOutcome<std::monostate>> do_can_write(std::uint8_t slave, std::uint32_t can_id, Bytes data) {
    // There is no co_await here: the callback runs from start to end on the thread that runs the
    // coroutine, which is held until the callback returns.
    co_return outcome(callback::can_write(slave, can_id, data));
}

asio::awaitable<py::OpOutcome<Frame>> do_can_read(std::uint8_t slave, std::uint32_t can_id, std::uint8_t count) {
    auto r = callback::can_read(slave, can_id, count);
    if (!r) co_return std::unexpected(runtime_error(r.error()));
    co_return Frame{r->id, std::move(r->data)};
}

asio::awaitable<py::OpOutcome<std::vector<std::uint16_t>>> do_read(Context ctx, int function, std::uint8_t slave,
                                                                   std::uint16_t address, std::uint16_t count) {
    // 0x03 is the Modbus function code for reading holding registers. No other value is rejected:
    // each reads input registers, so 4 and 7 act alike.
    if (function == 0x03) co_return outcome(co_await modbus::read_holding_registers(*ctx, slave, address, count));
    co_return outcome(co_await modbus::read_input_registers(*ctx, slave, address, count, false));
}

asio::awaitable<py::OpOutcome<std::monostate>> do_write(Context ctx, bool single, std::uint8_t slave,
                                                        std::uint16_t address, std::vector<std::uint16_t> values) {
    // Relies on values having at least one element when single is set; the entry point for a
    // single write passes a one-element list.
    if (single) co_return outcome(co_await modbus::write_single_register(*ctx, slave, address, values[0], false));
    co_return outcome(co_await modbus::write_multiple_registers(*ctx, slave, address, values, false));
}

asio::awaitable<py::OpOutcome<std::monostate>> do_canfd_write(std::uint8_t master_id, bool single, std::uint8_t slave,
                                                              std::uint16_t address,
                                                              std::vector<std::uint16_t> values) {
    // Calls the CAN FD writes directly, with the bare master id in place of a DeviceContext, and
    // does not suspend while they run.
    if (single) co_return outcome(modbus::canfd_write_single(master_id, slave, address, values[0]));
    co_return outcome(modbus::canfd_write_multiple(master_id, slave, address, values));
}

asio::awaitable<py::OpOutcome<py::Bytes>> do_dfu(Context ctx, std::uint8_t slave, Bytes command) {
    // The reply is a different type from Result<Bytes>, so its error and its data are each wrapped
    // again before bytes_outcome can take them.
    auto reply = modbus::can_dfu_exchange(*ctx, slave, command);
    if (!reply) co_return bytes_outcome(Result<Bytes>(std::unexpected(std::move(reply.error()))));
    co_return bytes_outcome(Result<Bytes>(std::move(reply->data)));
}

// CanCmd and CanChannel have no fallback member, so the numbers are cast as they are, without the
// lookup that the parameter functions below make.
asio::awaitable<py::OpOutcome<py::Bytes>> do_send_can_cmd(std::uint8_t slave, int cmd, int sub, Bytes data) {
    co_return bytes_outcome(co_await halvex::api::send_can_cmd(slave, static_cast<CanCmd>(cmd),
                                                               static_cast<CanChannel>(sub), std::move(data)));
}

// The conversion of the address cannot fail: a number in a gap of CanParamAddress, such as 15, is
// passed on as Unknown, 0, rather than reported to Python.
asio::awaitable<py::OpOutcome<std::monostate>> do_set_can_params(std::uint8_t slave, int address, Bytes value) {
    co_return outcome(
        co_await halvex::api::set_can_params(slave, from_value<CanParamAddress>(address), std::move(value)));
}

asio::awaitable<py::OpOutcome<py::Bytes>> do_get_can_params(std::uint8_t slave, int address) {
    co_return bytes_outcome(co_await halvex::api::get_can_params(slave, from_value<CanParamAddress>(address)));
}

// Read type 1 asks for FirmwareVersion; 2, and any number whose low byte is not 1, ends up as
// SerialNumber.
asio::awaitable<py::OpOutcome<py::Bytes>> do_get_multi(std::uint8_t slave, int read_type) {
    co_return bytes_outcome(
        co_await halvex::api::get_can_multi_frames(slave, from_value<CanFrameMultiRead>(read_type)));
}

asio::awaitable<py::OpOutcome<Identity>> do_device_info(Context ctx, std::uint8_t slave) {
    auto r = co_await halvex::api::get_device_info(*ctx, slave);
    if (!r) co_return std::unexpected(runtime_error(r.error()));
    // Python gets the hardware type as its number, for instance 21 for Zelto3Pro, which is why
    // to_value is applied before the cast to int.
    co_return Identity{r->serial_number, r->firmware_version, static_cast<int>(to_value(r->hardware_type))};
}

asio::awaitable<py::OpOutcome<std::monostate>> do_factory_text(Context ctx, bool key, std::uint8_t slave,
                                                               std::string text) {
    if (key) co_return outcome(co_await halvex::api::factory_set_key(*ctx, slave, std::move(text)));
    co_return outcome(co_await halvex::api::factory_set_device_sn(*ctx, slave, std::move(text)));
}

// The Python entry points.
py::Ref can_write(std::uint8_t slave, std::uint32_t can_id, Bytes data) {
    // The arguments are moved into the coroutine's frame before this function returns, and the
    // body first runs when the awaitable is awaited. The template argument must be the value type
    // of the coroutine's OpOutcome, here std::monostate.
    return py::spawn_awaitable<std::monostate>(do_can_write(slave, can_id, std::move(data)));
}
py::Ref can_read(std::uint8_t slave, std::uint32_t can_id, std::uint8_t frame_count) {
    return py::spawn_awaitable<Frame>(do_can_read(slave, can_id, frame_count));
}
py::Ref read_registers(int protocol, int function, std::uint8_t slave, std::uint16_t address, std::uint16_t count,
                       py::Omittable<std::uint8_t> master_id) {
    // An omitted master_id counts as 0, which has to agree with the default shown in the signature
    // text of kReadRegisters. The context is built here, on the calling thread, before the
    // coroutine exists.
    return py::spawn_awaitable<std::vector<std::uint16_t>>(
        do_read(context(protocol, master_id.value_or(0)), function, slave, address, count));
}
py::Ref write_single_register(int protocol, std::uint8_t slave, std::uint16_t address, std::uint16_t value,
                              py::Omittable<std::uint8_t> master_id) {
    // {value} becomes a vector of one element, which is what do_write reads when its single flag
    // is true.
    return py::spawn_awaitable<std::monostate>(
        do_write(context(protocol, master_id.value_or(0)), true, slave, address, {value}));
}
py::Ref write_multiple_registers(int protocol, std::uint8_t slave, std::uint16_t address,
                                 std::vector<std::uint16_t> values, py::Omittable<std::uint8_t> master_id) {
    // The flag is false whatever the length, so a list of one value still goes out as a multiple
    // write.
    return py::spawn_awaitable<std::monostate>(
        do_write(context(protocol, master_id.value_or(0)), false, slave, address, std::move(values)));
}
py::Ref canfd_write_single(std::uint8_t slave, std::uint16_t address, std::uint16_t value,
                           py::Omittable<std::uint8_t> master_id) {
    return py::spawn_awaitable<std::monostate>(do_canfd_write(master_id.value_or(0), true, slave, address, {value}));
}
py::Ref canfd_write_multiple(std::uint8_t slave, std::uint16_t address, std::vector<std::uint16_t> values,
                             py::Omittable<std::uint8_t> master_id) {
    return py::spawn_awaitable<std::monostate>(
        do_canfd_write(master_id.value_or(0), false, slave, address, std::move(values)));
}
py::Ref can_dfu_exchange(int protocol, std::uint8_t slave, Bytes command, py::Omittable<std::uint8_t> master_id) {
    return py::spawn_awaitable<py::Bytes>(do_dfu(context(protocol, master_id.value_or(0)), slave, std::move(command)));
}
py::Ref send_can_cmd(std::uint8_t slave, int cmd, int sub, Bytes data) {
    return py::spawn_awaitable<py::Bytes>(do_send_can_cmd(slave, cmd, sub, std::move(data)));
}
py::Ref set_can_params(std::uint8_t slave, int address, Bytes value) {
    return py::spawn_awaitable<std::monostate>(do_set_can_params(slave, address, std::move(value)));
}
py::Ref get_can_params(std::uint8_t slave, int address) {
    return py::spawn_awaitable<py::Bytes>(do_get_can_params(slave, address));
}
py::Ref get_can_multi_frames(std::uint8_t slave, int read_type) {
    return py::spawn_awaitable<py::Bytes>(do_get_multi(slave, read_type));
}

std::vector<bool> has_modbus_callbacks() {
    return {callback::has_modbus_write_callback(), callback::has_modbus_read_input_callback(),
            callback::has_modbus_read_holding_callback()};
}

py::Ref device_info(int protocol, std::uint8_t slave, py::Omittable<std::uint8_t> master_id) {
    return py::spawn_awaitable<Identity>(do_device_info(context(protocol, master_id.value_or(0)), slave));
}

py::Ref factory_set_key(int protocol, std::uint8_t slave, std::string key, py::Omittable<std::uint8_t> master_id) {
    return py::spawn_awaitable<std::monostate>(
        do_factory_text(context(protocol, master_id.value_or(0)), true, slave, std::move(key)));
}
py::Ref factory_set_device_sn(int protocol, std::uint8_t slave, std::string sn, py::Omittable<std::uint8_t> master_id) {
    return py::spawn_awaitable<std::monostate>(
        do_factory_text(context(protocol, master_id.value_or(0)), false, slave, std::move(sn)));
}

void attach_nermont(py::Object device, std::uint8_t channel, bool fd, std::uint32_t arb, std::uint32_t data) {
    // Set before the open, so that the open finds the device played by Python, and while the
    // interpreter lock is still held, because a Python reference is moved.
    can::nermont_adapter().use_sessions(python_usb_sessions(std::move(device.ref)));
    // Declared outside the inner block so that the result outlives it: raising needs the
    // interpreter lock, which is held again once unlocked is destroyed.
    can::NermontResult<void> r;
    {
        py::NoGil unlocked;  // the device's calls take the interpreter lock themselves
        r = can::open_nermont_can_device(channel, fd, arb, data);
    }
    if (!r) py::raise(PyExc_RuntimeError, "{}", r.error().display());
}

void close_nermont() {
    // Gives up the interpreter lock for the length of the close, as attach_nermont does for the
    // open.
    py::NoGil unlocked;
    can::close_nermont_can_device();
}

asio::awaitable<py::OpOutcome<std::optional<std::uint8_t>>> do_scan_can(std::vector<std::uint8_t> ids,
                                                                         std::uint64_t timeout_ms) {
    auto found = co_await halvex::scan_can_devices(std::move(ids), std::chrono::milliseconds(timeout_ms));
    // Two kinds of empty are kept apart: a failed scan becomes a RuntimeError, while a scan that
    // finds no device succeeds with an empty optional, which is None in Python.
    if (!found) co_return std::unexpected(runtime_error(found.error()));
    co_return *found;
}

py::Ref scan_can(std::vector<std::uint8_t> candidate_ids, std::uint64_t timeout_ms) {
    return py::spawn_awaitable<std::optional<std::uint8_t>>(do_scan_can(std::move(candidate_ids), timeout_ms));
}

void attach_socketcan(int fd, bool canfd) {
    // The duplicate gives the transport a descriptor of its own, so Python may close its socket
    // without cutting the connection. Both descriptors refer to the same open socket.
    const int own = ::dup(fd);
    if (own < 0) py::raise(PyExc_OSError, "dup failed");
    // Attached first, then installed, so that the handlers are not called on an adapter still
    // waiting for its socket. canfd goes to both calls and has to be the same.
    can::socketcan_adapter().attach(own, canfd, "socketpair");
    can::install_socketcan_handlers(can::socketcan_adapter(), canfd);
}

// Each spec is a template argument in the module table below, so it must be a compile-time
// constant. The signature text is separate from the C++ parameters: whoever changes an entry point
// has to change both, and master_id=0 in the text stands for value_or(0) in the code.
constexpr py::FnSpec kAttachNermont{"attach_nermont", "(device, channel, fd, arb_baudrate, data_baudrate)", ""};
constexpr py::FnSpec kCloseNermont{"close_nermont", "()", ""};
constexpr py::FnSpec kDeviceInfo{"device_info", "(protocol, slave, master_id=0)", ""};
constexpr py::FnSpec kFactorySetKey{"factory_set_key", "(protocol, slave, key, master_id=0)", ""};
constexpr py::FnSpec kFactorySetSn{"factory_set_device_sn", "(protocol, slave, sn, master_id=0)", ""};
constexpr py::FnSpec kAttachSocketcan{"attach_socketcan", "(fd, canfd)", ""};
constexpr py::FnSpec kScanCan{"scan_can", "(candidate_ids, timeout_ms)", ""};
constexpr py::FnSpec kCanWrite{"can_write", "(slave, can_id, data)", ""};
constexpr py::FnSpec kCanRead{"can_read", "(slave, can_id, frame_count)", ""};
constexpr py::FnSpec kReadRegisters{"read_registers", "(protocol, function, slave, address, count, master_id=0)", ""};
constexpr py::FnSpec kWriteSingle{"write_single_register", "(protocol, slave, address, value, master_id=0)", ""};
constexpr py::FnSpec kWriteMultiple{"write_multiple_registers", "(protocol, slave, address, values, master_id=0)", ""};
constexpr py::FnSpec kCanFdWriteSingle{"canfd_write_single", "(slave, address, value, master_id=0)", ""};
constexpr py::FnSpec kCanFdWriteMultiple{"canfd_write_multiple", "(slave, address, values, master_id=0)", ""};
constexpr py::FnSpec kDfuExchange{"can_dfu_exchange", "(protocol, slave, command, master_id=0)", ""};
constexpr py::FnSpec kSendCanCmd{"send_can_cmd", "(slave, cmd, sub, data)", ""};
constexpr py::FnSpec kSetCanParams{"set_can_params", "(slave, address, value)", ""};
constexpr py::FnSpec kGetCanParams{"get_can_params", "(slave, address)", ""};
constexpr py::FnSpec kGetMultiFrames{"get_can_multi_frames", "(slave, read_type)", ""};
constexpr py::FnSpec kHasCallbacks{"has_modbus_callbacks", "()", "", nullptr, true};

// Python writes to this structure and keeps using it after the import, so it is neither const nor
// local. The -1 tells Python that the module keeps its state in globals and does not support
// sub-interpreters.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "_qv_can_probe", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

}  // namespace qv::probe

// Import finds the function by name: PyInit_ followed by _qv_can_probe, hence the two underscores.
// Renaming the module means changing this name and the one in g_module_def together.
PyMODINIT_FUNC PyInit__qv_can_probe() {
    using namespace qv;
    using namespace qv::probe;
    // static, so the table outlives this call. A new entry point takes three pieces: the function,
    // its FnSpec and an item here; without the item Python does not see it.
    static const py::ModuleItem items[] = {
        python::set_can_tx_callback_item(),
        python::set_can_rx_callback_item(),
        python::set_modbus_read_input_callback_item(),
        python::set_modbus_read_holding_callback_item(),
        python::set_modbus_write_callback_item(),
        py::function_item<&can_write, kCanWrite>(),
        py::function_item<&can_read, kCanRead>(),
        py::function_item<&read_registers, kReadRegisters>(),
        py::function_item<&write_single_register, kWriteSingle>(),
        py::function_item<&write_multiple_registers, kWriteMultiple>(),
        py::function_item<&canfd_write_single, kCanFdWriteSingle>(),
        py::function_item<&canfd_write_multiple, kCanFdWriteMultiple>(),
        py::function_item<&can_dfu_exchange, kDfuExchange>(),
        py::function_item<&send_can_cmd, kSendCanCmd>(),
        py::function_item<&set_can_params, kSetCanParams>(),
        py::function_item<&get_can_params, kGetCanParams>(),
        py::function_item<&get_can_multi_frames, kGetMultiFrames>(),
        py::function_item<&has_modbus_callbacks, kHasCallbacks>(),
        py::function_item<&attach_socketcan, kAttachSocketcan>(),
        py::function_item<&scan_can, kScanCan>(),
        py::function_item<&attach_nermont, kAttachNermont>(),
        py::function_item<&close_nermont, kCloseNermont>(),
        py::function_item<&device_info, kDeviceInfo>(),
        py::function_item<&factory_set_key, kFactorySetKey>(),
        py::function_item<&factory_set_device_sn, kFactorySetSn>(),
    };
    return probe::init_probe_module(probe::g_module_def, items);
}
