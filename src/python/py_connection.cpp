// Module functions that open and close connections.
#include "can/zqwl.hpp"
#include "python/binding/errors.hpp"
#include "python/module_items.hpp"
#include "python/py_device.hpp"
#include "python/py_enums.hpp"

namespace qv::python {

namespace {

constexpr const char* kTarget = "qv_halvex_sdk::python::py_connection";

// Builds the error as a value: the coroutines below return it inside `std::unexpected`, so nothing
// is raised at the point of failure. Code that must raise at once, such as `init_device_handler`,
// calls `py::raise` instead.
py::PendingError runtime_error(std::string text) { return py::PendingError{PyExc_RuntimeError, std::move(text)}; }

// Moves the record behind a lock with shared ownership. Copies of the returned object share that
// one record, so whatever must be set without taking the lock has to be set before this call, as
// `open_protobuf` and `init_device_handler` do.
PyDeviceContext wrap(DeviceRecord record) { return PyDeviceContext{rt::make_guarded<DeviceRecord>(std::move(record))}; }

// Takes the port name by value because the body of an `asio::awaitable` does not run until it is
// awaited or spawned, when the caller's arguments may be gone. The open itself is a plain call,
// not awaited, so it occupies the thread that runs the coroutine until it returns.
asio::awaitable<py::OpOutcome<PyDeviceContext>> open_modbus(std::string port_name, std::uint32_t rate) {
    auto opened = DeviceRecord::open(port_name, rate);
    if (!opened) {
        QV_ERROR(kTarget, "Failed to open Modbus: {}", opened.error().full());
        co_return std::unexpected(runtime_error(fmt::format("Failed to open Modbus context: {}", opened.error().full())));
    }
    co_return wrap(std::move(*opened));
}

// The enum is turned into a plain bit rate here, during the Python call; the coroutine only sees
// the number.
py::Ref modbus_open(std::string port_name, Baudrate baudrate) {
    return py::spawn_awaitable<PyDeviceContext>(open_modbus(std::move(port_name), bit_rate(baudrate)));
}
constexpr py::FnSpec kModbusOpen{"modbus_open", "(port_name, baudrate)", ""};

// The handle is held by value, so the record stays alive across both suspension points even if
// Python drops its object meanwhile.
asio::awaitable<py::OpOutcome<py::EmptyTuple>> close_modbus(ContextHandle handle) {
    auto locked = co_await handle->lock();
    Status st = co_await locked->close();
    // The status is already in a local, so the lock can go before the error text is formatted and
    // logged, and waiting operations are not held up by that.
    locked.release();
    if (!st) {
        QV_ERROR(kTarget, "Failed to close Modbus: {}", st.error().full());
        co_return std::unexpected(runtime_error(fmt::format("Failed to close Modbus context: {}", st.error().full())));
    }
    co_return py::EmptyTuple{};
}

// `unlocked()` reads the home worker without waiting for the context lock; waiting happens inside
// the coroutine. The coroutine receives its own copy of the handle, since `client` ends with this
// function.
py::Ref modbus_close(PyDeviceContext client) { return py::spawn_awaitable_on<py::EmptyTuple>(client.handle->unlocked().home(), close_modbus(client.handle)); }
constexpr py::FnSpec kModbusClose{"modbus_close", "(client)", ""};

asio::awaitable<py::OpOutcome<PyDeviceContext>> open_protobuf(std::string port_name, std::uint8_t slave_id,
                                                              std::uint32_t baudrate) {
    auto opened = DeviceRecord::open_protobuf_with_slave_and_baudrate(port_name, slave_id, baudrate);
    if (!opened) {
        QV_ERROR(kTarget, "Failed to open Protobuf: {}", opened.error().full());
        co_return std::unexpected(
            runtime_error(fmt::format("Failed to open Protobuf context: {}", opened.error().full())));
    }
    // Set while the record is still local to this coroutine, so no lock is needed, and before the
    // context reaches Python, so its first operation already finds the type.
    opened->set_slave_hardware_type(slave_id, HalvexHardwareType::Zelto1Protobuf);
    QV_INFO(kTarget, "Protobuf device opened: port={}, slave_id={}, baudrate={}", port_name, slave_id, baudrate);
    co_return wrap(std::move(*opened));
}

py::Ref protobuf_open(std::string port_name, py::Omittable<std::uint8_t> slave_id,
                      py::Omittable<std::uint32_t> baudrate) {
    // The default is filled in before the check, so an omitted id and a given one take the same
    // path. `protobuf_open("COM3")` checks slave 10 and opens at 115200; `slave_id=250` lies
    // outside 0~247 and yields an awaitable that fails.
    const std::uint8_t slave = slave_id.value_or(10);
    // Refused before the port is opened, as every operation refuses it.
    if (auto refused = slave_refusal(slave)) return refused_op(rt::async_runtime(), std::move(*refused));
    return py::spawn_awaitable<PyDeviceContext>(open_protobuf(std::move(port_name), slave, baudrate.value_or(115200)));
}
// The defaults in this signature text are only shown to Python; the values applied are those of
// the `value_or` calls in `protobuf_open`. Change both together.
constexpr py::FnSpec kProtobufOpen{
    "protobuf_open", "(port_name, slave_id=10, baudrate=115200)",
    "Open a Protobuf protocol connection\n\nProtobuf protocol uses default baudrate 115200 and default slave_id "
    "10.\nPosition range is 0-100 (not 0-1000 like Modbus/CAN).\n\nArgs:\n    port_name: Serial port name (e.g., "
    "\"/dev/ttyUSB0\" or \"COM3\")\n    slave_id: Device slave ID (default is 10)\n    baudrate: Baudrate (default "
    "is 115200)\n\nReturns:\n    DeviceContext: Ready-to-use device context for Protobuf protocol\n\nRaises:\n    "
    "RuntimeError: If opening the port fails\n\nExamples:\n    ctx = await sdk.protobuf_open(\"/dev/ttyUSB0\")\n    "
    "# or with custom slave_id\n    ctx = await sdk.protobuf_open(\"/dev/ttyUSB0\", slave_id=10)\n    # or with "
    "custom baudrate\n    ctx = await sdk.protobuf_open(\"/dev/ttyUSB0\", slave_id=10, baudrate=115200)"};

// An ordinary synchronous function: it returns the context itself rather than an awaitable, which
// is why a refused slave id is raised here at once instead of going through `refused_op`.
PyDeviceContext init_device_handler(HalvexProtocolType protocol_type, py::Omittable<std::uint8_t> master_id,
                                    std::optional<std::uint8_t> slave_id, std::optional<HalvexHardwareType> hw_type) {
    DeviceRecord record = DeviceRecord::new_ctx(protocol_type, master_id.value_or(0));
    // Without a slave id there is nothing to check, and the empty optional skips the raise.
    if (auto refused = slave_id ? slave_refusal(*slave_id) : std::nullopt) py::raise(PyExc_RuntimeError, *refused);
    // The type is stored per slave, so both values are needed. A slave id alone is checked and
    // then not used further; a hardware type alone has no slave to belong to and is not stored.
    if (slave_id && hw_type) {
        record.set_slave_hardware_type(*slave_id, *hw_type);
        QV_INFO(kTarget, "init_device_handler: Set hw_type for slave {}: {}", *slave_id, *hw_type);
    }
    PyDeviceContext ctx = wrap(std::move(record));
    // Tracking takes the shared handle, so it can only follow `wrap`. `close_handler` later asks
    // the same adapter to close for one context, and the adapter reports how many others still use
    // it.
    if (protocol_type == HalvexProtocolType::Can || protocol_type == HalvexProtocolType::CanFd)
        can::zqwl_adapter().track_context(ctx.handle);
    return ctx;
}
constexpr py::FnSpec kInitDeviceHandler{"init_device_handler",
                                        "(protocol_type, master_id=0, slave_id=None, hw_type=None)", ""};

asio::awaitable<py::OpOutcome<py::EmptyTuple>> close_handler(ContextHandle handle) {
    HalvexProtocolType protocol;
    {
        // The inner scope gives the lock back as soon as the protocol is read. The Modbus branch
        // takes the same lock again and would otherwise wait for itself, and the CAN branch must
        // not hold it during the adapter's close.
        auto locked = co_await handle->lock();
        protocol = locked->protocol_type();
    }
    switch (protocol) {
        case HalvexProtocolType::Can:
        case HalvexProtocolType::CanFd:
        {
            // The adapter's mutex may be held by blocking adapter I/O: wait off the runtime.
            // An adapter that other contexts still use stays open for them.
            // A named callable: g++ 12 mishandles a closure with owning captures that is a
            // temporary of a co_await expression (it passes another copy than it built).
            auto release = [ctx = std::weak_ptr<const void>(handle)] {
                // The weak pointer tells the adapter which context is meant without adding an
                // owner. It cannot expire during the call, because the coroutine still holds
                // `handle`.
                return can::zqwl_adapter().close_for_context(ctx);
            };
            auto released = co_await rt::offload(std::move(release));
            // An adapter left open is a normal outcome, not a failure: only the log tells the two
            // cases apart, and Python receives an empty tuple for both.
            if (released.closed)
                QV_INFO(kTarget, "ZQWL CAN/CANFD device closed");
            else
                QV_INFO(kTarget, "ZQWL device left open: {} other context(s) still use it", released.others);
            co_return py::EmptyTuple{};
        }
        // Follows the order of `close_modbus`: lock, close, release, then report. Only this branch
        // closes the record itself; the CAN branch deals with the adapter alone.
        case HalvexProtocolType::Modbus: {
            auto locked = co_await handle->lock();
            Status st = co_await locked->close();
            locked.release();
            if (!st) {
                // Built once so that the log record and the Python exception carry the same text;
                // it is moved into the exception only after logging.
                std::string text = fmt::format("Failed to close Modbus: {}", st.error().full());
                QV_ERROR(kTarget, "{}", text);
                co_return std::unexpected(runtime_error(std::move(text)));
            }
            QV_INFO(kTarget, "Modbus device closed");
            co_return py::EmptyTuple{};
        }
        // Reached by a protocol without a case above, for instance Protobuf. The awaitable
        // completes normally after the warning, and `close` is not called on the record.
        default:
            QV_WARN(kTarget, "Unknown protocol type: {}, nothing to close", protocol);
            co_return py::EmptyTuple{};
    }
}

// Only the worker is looked up here. The protocol is read later, inside the coroutine and under
// the lock.
py::Ref close_device_handler(PyDeviceContext client) {
    return py::spawn_awaitable_on<py::EmptyTuple>(client.handle->unlocked().home(), close_handler(client.handle));
}
constexpr py::FnSpec kCloseDeviceHandler{
    "close_device_handler", "(client)",
    "Close device handler and release resources.\n\nThis is the counterpart to init_from_detected() and "
    "init_device_handler().\nIt automatically handles cleanup based on the protocol type:\n- For CAN/CANFD: Closes "
    "ZQWL device\n- For Modbus: Closes serial port\n\nArgs:\n    client: PyDeviceContext to close\n\nExamples:\n    "
    "ctx = await sdk.init_from_detected(device)\n    # ... use ctx ...\n    await sdk.close_device_handler(ctx)"};

}  // namespace

// The functions and their specs have internal linkage, so these item functions are how other
// source files reach them. Function and spec are template arguments, which fixes each pairing at
// compile time.
py::ModuleItem modbus_open_item() { return py::function_item<&modbus_open, kModbusOpen>(); }
py::ModuleItem modbus_close_item() { return py::function_item<&modbus_close, kModbusClose>(); }
py::ModuleItem protobuf_open_item() { return py::function_item<&protobuf_open, kProtobufOpen>(); }
py::ModuleItem init_device_handler_item() { return py::function_item<&init_device_handler, kInitDeviceHandler>(); }
py::ModuleItem close_device_handler_item() { return py::function_item<&close_device_handler, kCloseDeviceHandler>(); }

}  // namespace qv::python
