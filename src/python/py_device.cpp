// The Python class `DeviceContext`: constructor, method table, and the operations that
// belong to the context itself (hardware type, close, capability checks).
#include "python/py_device.hpp"

#include <algorithm>

#include "halvex/config.hpp"
#include "python/binding/errors.hpp"
#include "python/device_methods.hpp"
#include "python/py_enums.hpp"

namespace qv::python {

namespace {

// Backs `DeviceContext()` in Python: a handle to a default-constructed record, with no port opened
// here. It still has its own lock, so `handle` is not null in such an object either.
PyDeviceContext make_empty_context() { return PyDeviceContext{rt::make_guarded<DeviceRecord>()}; }
constexpr py::FnSpec kConstructor{"DeviceContext", "()", "", "DeviceContext"};

// Needs no I/O but still runs as a device operation, so the write waits for the context lock and
// cannot fall into the middle of another operation. The hardware type therefore changes when the
// awaitable runs, not when the method is called.
py::Ref set_hardware_type(PyDeviceContext& self, std::uint8_t slave_id, HalvexHardwareType hw_type) {
    // The captures are copies because the body runs after this function has returned. They live in
    // the closure, which `device_frame` keeps in its own frame while awaiting the body; a
    // coroutine lambda whose closure died earlier would read freed memory.
    return device_op(self.handle, "{}", std::nullopt,
                     [slave_id, hw_type](DeviceRecord& ctx) -> asio::awaitable<Status> {
                         ctx.set_slave_hardware_type(slave_id, hw_type);
                         QV_INFO(kDeviceTarget, "Set hardware type for slave {}: {}", slave_id, hw_type);
                         // A default `Status` means success and reaches Python as an empty tuple.
                         // This body has no failing path, so the "{}" error format above is not
                         // used in practice.
                         co_return Status{};
                     });
}
constexpr py::FnSpec kSetHardwareType{
    "set_hardware_type", "($self, slave_id, hw_type)",
    "Set hardware type for a specific slave\n\nThis is needed for CAN protocol where hardware type is not "
    "auto-detected.\nCall this after init_device_handler and before using touch-related APIs.\n\nArgs:\n    "
    "slave_id: The slave ID\n    hw_type: HalvexHardwareType enum value",
    "DeviceContext"};

py::Ref close(PyDeviceContext& self) {
    // With no log level, a failed close is reported only through the RuntimeError, whose text is
    // this format with the full error filled in.
    return device_op(self.handle, "Error closing device: {}", std::nullopt,
                     [](DeviceRecord& ctx) -> asio::awaitable<Status> { co_return co_await ctx.close(); });
}
constexpr py::FnSpec kClose{"close", "($self)",
                            "Close the device connection and release resources.\n\nFor Modbus: closes the serial "
                            "port.\nFor CAN/CANFD: use `close_device_handler()` instead which also closes ZQWL.",
                            "DeviceContext", true};

// The slave's cached hardware type, read without waiting for the context lock: a check may be
// called from a Python callback inside an operation that holds it (on this very thread), and
// a byte read needs no I/O. On a runtime worker a check still refuses, as a wait would there.
HalvexHardwareType cached_hardware_type(PyDeviceContext& self, std::uint8_t slave_id) {
    // Tested before the record is touched, so a refused check has no effect on the context.
    if (rt::on_runtime_thread()) {
        throw Panic(
            "Cannot block the current thread from within a runtime. This happens because a function attempted "
            "to block the current thread while the thread is being used to drive asynchronous tasks.");
    }
    auto type = self.handle->unlocked().checked_hardware_type(slave_id);
    // `py::raise` must not return here: the next line dereferences `type`, which holds no value in
    // this case.
    if (!type) py::raise(PyExc_RuntimeError, type.error().message());
    return *type;
}

// This check and the four below return a plain bool, not an awaitable, so they can be used
// directly in a condition. Each reads the cached type and passes on the errors of
// `cached_hardware_type`; none asks the device.
bool uses_zelto1_motor_api(PyDeviceContext& self, std::uint8_t slave_id) {
    return halvex::uses_zelto1_motor_api(cached_hardware_type(self, slave_id));
}
bool uses_zelto2_motor_api(PyDeviceContext& self, std::uint8_t slave_id) {
    return halvex::uses_zelto2_motor_api(cached_hardware_type(self, slave_id));
}
bool uses_zelto3_motor_api(PyDeviceContext& self, std::uint8_t slave_id) {
    return halvex::uses_zelto3_motor_api(cached_hardware_type(self, slave_id));
}
// Compares with one exact type rather than a family, unlike its neighbours, which ask a shared
// predicate. A new pressure-sensing type would have to be added here by hand.
bool uses_pressure_touch_api(PyDeviceContext& self, std::uint8_t slave_id) {
    return cached_hardware_type(self, slave_id) == HalvexHardwareType::Zelto2TouchPressure;
}
bool is_touch_hand(PyDeviceContext& self, std::uint8_t slave_id) {
    return halvex::is_touch(cached_hardware_type(self, slave_id));
}

constexpr py::FnSpec kUsesZelto1{"uses_zelto1_motor_api", "($self, slave_id)",
                                 "Check if device uses Zelto1 Motor API.\n\nZelto1 Basic/Touch use Zelto1 Motor "
                                 "API.\nZelto1 Advanced/AdvancedTouch and all Zelto2 use Zelto2 Motor API.\n\n"
                                 "Returns:\n    True if uses Zelto1 Motor API, False if uses Zelto2 Motor API.",
                                 "DeviceContext"};
constexpr py::FnSpec kUsesZelto2{"uses_zelto2_motor_api", "($self, slave_id)",
                                 "Check if device uses Zelto2 Motor API.\n\nZelto1 Advanced/AdvancedTouch and all "
                                 "Zelto2 use Zelto2 Motor API.\nZelto1 Basic/Touch use Zelto1 Motor API.\n\n"
                                 "Returns:\n    True if uses Zelto2 Motor API, False if uses Zelto1 Motor API.",
                                 "DeviceContext"};
constexpr py::FnSpec kUsesZelto3{"uses_zelto3_motor_api", "($self, slave_id)",
                                 "Check if device uses Zelto3 Motor API (V3 protocol, MIT control).\n\nReturns:\n  "
                                 "  True if uses Zelto3 Motor API.",
                                 "DeviceContext"};
constexpr py::FnSpec kUsesPressure{"uses_pressure_touch_api", "($self, slave_id)",
                                   "Check if device uses Pressure/Modulus Touch API.\n\nOnly Zelto2TouchPressure "
                                   "uses Pressure Touch API.\n\nReturns:\n    True if uses Pressure Touch API.",
                                   "DeviceContext"};
constexpr py::FnSpec kIsTouchHand{"is_touch_hand", "($self, slave_id)",
                                  "Check if device has touch sensors.\n\nArgs:\n    slave_id: Device slave ID\n\n"
                                  "Returns:\n    bool: True if device has touch sensors",
                                  "DeviceContext"};

// The features' method groups; each adds its entries with their numbers.
constexpr void (*kMethodGroups[])(MethodList&) = {
    add_identity_methods,
    add_touch_sensor_methods,
    add_touch_data_methods,
    add_v3_touch_methods,
    add_motor_control_methods,
    add_motor_status_methods,
    add_system_config_methods,
    add_peripheral_methods,
    add_factory_methods,
    add_v3_motor_methods,
    add_action_methods,
    add_finger_limit_methods,
    add_motor_current_methods,
    add_turbo_methods,
    add_dfu_methods,
    add_v3_motor_state_methods,
    add_v3_motor_settings_methods,
    add_calibration_methods,
};

// The method table, in its fixed order.
std::vector<PyMethodDef> method_table() {
    // Gathers the entries with their numbers, sorts them, and strips the numbers once they are
    // known to be unique.
    MethodList all;
    // The first template argument is the method's place in the table, not the order of these
    // calls: 112 to 116 are added before the groups run, yet end up behind every lower number the
    // groups bring.
    add_method<1, &set_hardware_type, kSetHardwareType>(all);
    add_method<2, &close, kClose>(all);
    add_method<112, &is_touch_hand, kIsTouchHand>(all);
    add_method<113, &uses_zelto1_motor_api, kUsesZelto1>(all);
    add_method<114, &uses_zelto2_motor_api, kUsesZelto2>(all);
    add_method<115, &uses_pressure_touch_api, kUsesPressure>(all);
    add_method<116, &uses_zelto3_motor_api, kUsesZelto3>(all);
    // Every group appends to the same list, so its numbers must be unique across all groups as
    // well as among the entries above.
    for (auto add : kMethodGroups) add(all);
    // Sorting also puts equal numbers side by side, which the duplicate check below relies on.
    // That `std::sort` may swap equal elements does not matter, because such a table is rejected.
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
    std::vector<PyMethodDef> table;
    table.reserve(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Comparing neighbours is enough after the sort, and `i > 0` keeps the first step from
        // reading before the start. Numbers 1, 2, 2 stop at i = 2 with both method names in the
        // message; gaps such as 1, 2, 112 are accepted.
        if (i > 0 && all[i].number == all[i - 1].number)
            throw Panic(fmt::format("DeviceContext methods {} and {} share number {}", all[i - 1].def.ml_name,
                                    all[i].def.ml_name, all[i].number));
        table.push_back(all[i].def);
    }
    return table;
}

}  // namespace

py::Ref refused_op(asio::io_context& home, std::string text) {
    // The text is a parameter, not a capture: a parameter is moved into the coroutine's frame,
    // while a capture would stay in `refuse`, which is destroyed when this function returns,
    // possibly before the coroutine runs.
    auto refuse = [](std::string t) -> asio::awaitable<py::OpOutcome<py::EmptyTuple>> {
        co_return std::unexpected(py::PendingError{PyExc_RuntimeError, std::move(t)});
    };
    // The result type is nominal, since the coroutine only ever fails. That lets `protobuf_open`
    // return this awaitable where success would have given a context.
    return py::spawn_awaitable_on<py::EmptyTuple>(home, refuse(std::move(text)));
}

// The sense is inverted: a value means the id is refused and holds the reason, an empty result
// means it is accepted. So 247 gives nothing and 248 gives a text, which callers hand to
// `refused_op` or raise themselves.
std::optional<std::string> slave_refusal(std::uint8_t slave_id) {
    auto checked = modbus::check_slave_id(slave_id);
    if (checked) return std::nullopt;
    return checked.error().message();
}

py::ModuleItem device_context_item() { return py::class_item<PyDeviceContext>(); }

}  // namespace qv::python

namespace qv::py {

// The initializer is positional, so its entries must follow the member order of `ClassSpec`; the
// two empty braces leave their members without entries. The method table is built during this
// call, so two methods with the same number make it throw before the spec exists.
ClassSpec PyClass<python::PyDeviceContext>::spec() {
    return ClassSpec{
        "DeviceContext",
        "()",
        "Device context for Python API.\n\nThis class wraps the internal device context and provides async "
        "methods\nfor communicating with Halvex devices. Create instances using:\n- `modbus_open()` for "
        "Modbus/RS485 connections\n- `init_device_handler()` for CAN/CANFD connections\n- `init_from_detected()` "
        "after auto-detection\n\nAll methods are async and should be awaited.",
        &constructor<python::PyDeviceContext, &python::make_empty_context, python::kConstructor>,
        python::method_table(),
        {},
        {},
    };
}

}  // namespace qv::py
