// The five callback setters and the calls into the Python objects they store.
#include "python/py_callbacks.hpp"

#include <chrono>
#include <cmath>

#include "python/binding/errors.hpp"
#include "python/module_items.hpp"

namespace qv::python {

namespace {

// Runs `f` under the interpreter lock; a Python error becomes the error value.
template <typename F>
auto with_python(F&& f) -> Result<std::invoke_result_t<F&>> {
    py::Gil gil;
    if (!gil) return fail("Python interpreter is finalizing");
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            f();
            return {};
        } else {
            return f();
        }
    } catch (const py::ErrorAlreadySet&) {
        return fail(py::take_error_text());
    }
}

template <typename... Refs>
py::Ref call_with(PyObject* callable, const Refs&... args) {
    py::Ref tuple = py::tuple({args.get()...});
    return py::call(callable, tuple.get());
}

std::vector<std::uint8_t> extract_bytes(PyObject* o) {
    if (PyBytes_Check(o)) {
        char* data = nullptr;
        Py_ssize_t n = 0;
        if (PyBytes_AsStringAndSize(o, &data, &n) < 0) throw py::ErrorAlreadySet{};
        return std::vector<std::uint8_t>(data, data + n);
    }
    return py::extract<std::vector<std::uint8_t>>(o);
}

using Clock = callback::CanFrame::Clock;

// The arrival time a receiver gives: seconds of time.monotonic(), the clock of Clock.
Clock::time_point arrival_of(PyObject* o, Clock::time_point now) {
    const double seconds = py::extract<double>(o);
    constexpr const char* kGive = "give the time.monotonic() at which the frame came in";
    if (!std::isfinite(seconds)) py::raise(PyExc_ValueError, "arrival time {} is not a finite number: {}", seconds, kGive);
    // The clock starts at 0; another clock (time.time(), say) would place every frame far ahead
    // of now.
    if (seconds < 0)
        py::raise(PyExc_ValueError, "arrival time {} is before time.monotonic() began: {}", seconds, kGive);
    constexpr double kSlack = 1.0;
    const double now_seconds = std::chrono::duration<double>(now.time_since_epoch()).count();
    if (seconds > now_seconds + kSlack)
        py::raise(PyExc_ValueError, "arrival time {} is later than time.monotonic() now ({}): {}", seconds, now_seconds,
                  kGive);
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
}

// What a CAN RX callable returns: (identifier, sequence of bytes), or with the frame's arrival
// time (time.monotonic(); None when not known) as a third item.
callback::CanFrame extract_frame(PyObject* o, Clock::time_point asked, Clock::time_point now) {
    if (!PyTuple_Check(o)) py::raise_cannot_convert(o, "PyTuple");
    const Py_ssize_t n = PyTuple_Size(o);
    if (n != 2 && n != 3) py::raise(PyExc_ValueError, "expected tuple of length 2, but got tuple of length {}", n);
    callback::CanFrame frame;
    frame.id = py::extract<std::uint32_t>(PyTuple_GetItem(o, 0));
    frame.data = extract_bytes(PyTuple_GetItem(o, 1));
    PyObject* arrival = n == 3 ? PyTuple_GetItem(o, 2) : Py_None;
    if (arrival != Py_None) {
        frame.arrival = arrival_of(arrival, now);
    } else if (frame.id != 0 || !frame.data.empty()) {
        frame.handover = now - asked;
    }
    return frame;
}

}  // namespace

PyCallable::PyCallable(PyObject* obj) : obj_(py::Ref::borrow(obj)) {}

Status PyCallable::call_can_tx(std::uint8_t slave, std::uint32_t can_id, std::span<const std::uint8_t> data) const {
    return with_python([&] {
        call_with(obj_.get(), py::to_py(slave), py::to_py(can_id),
                  py::bytes(std::string_view(reinterpret_cast<const char*>(data.data()), data.size())));
    });
}

Result<callback::CanFrame> PyCallable::call_can_rx(std::uint8_t slave, std::uint32_t can_id,
                                                   std::uint8_t frame_count) const {
    return with_python([&] {
        // Timed under the interpreter lock: a wait for the lock is no wait of the receiver's.
        const auto asked = Clock::now();
        py::Ref r = call_with(obj_.get(), py::to_py(slave), py::to_py(can_id), py::to_py(frame_count));
        return extract_frame(r.get(), asked, Clock::now());
    });
}

Status PyCallable::call_modbus_write(std::uint8_t slave, std::uint16_t address,
                                     std::span<const std::uint16_t> values) const {
    return with_python([&] {
        call_with(obj_.get(), py::to_py(slave), py::to_py(address),
                  py::to_py(std::vector<std::uint16_t>(values.begin(), values.end())));
    });
}

Result<std::vector<std::uint16_t>> PyCallable::call_modbus_read(std::uint8_t slave, std::uint16_t address,
                                                                std::uint16_t count) const {
    return with_python([&] {
        py::Ref r = call_with(obj_.get(), py::to_py(slave), py::to_py(address), py::to_py(count));
        return py::extract<std::vector<std::uint16_t>>(r.get());
    });
}

namespace {

// The slot's lock is never held while its value is called, so waiting for it here with the
// interpreter lock held cannot deadlock; the replaced object is released after the lock.
void store(callback::CallableSlot slot, py::Object func) {
    callback::set_python_callable(slot, std::make_shared<const PyCallable>(func.ref.get()));
}

void set_can_tx_callback(py::Object func) { store(callback::CallableSlot::CanTx, std::move(func)); }
void set_can_rx_callback(py::Object func) { store(callback::CallableSlot::CanRx, std::move(func)); }
void set_modbus_read_input_callback(py::Object func) {
    store(callback::CallableSlot::ModbusReadInput, std::move(func));
}
void set_modbus_read_holding_callback(py::Object func) {
    store(callback::CallableSlot::ModbusReadHolding, std::move(func));
}
void set_modbus_write_callback(py::Object func) { store(callback::CallableSlot::ModbusWrite, std::move(func)); }

constexpr py::FnSpec kSetCanTx{"set_can_tx_callback", "(func)", ""};
constexpr py::FnSpec kSetCanRx{"set_can_rx_callback", "(func)", ""};
constexpr py::FnSpec kSetReadInput{"set_modbus_read_input_callback", "(func)", ""};
constexpr py::FnSpec kSetReadHolding{"set_modbus_read_holding_callback", "(func)", ""};
constexpr py::FnSpec kSetWrite{"set_modbus_write_callback", "(func)", ""};

}  // namespace

py::ModuleItem set_can_tx_callback_item() { return py::function_item<&set_can_tx_callback, kSetCanTx>(); }
py::ModuleItem set_can_rx_callback_item() { return py::function_item<&set_can_rx_callback, kSetCanRx>(); }
py::ModuleItem set_modbus_read_input_callback_item() {
    return py::function_item<&set_modbus_read_input_callback, kSetReadInput>();
}
py::ModuleItem set_modbus_read_holding_callback_item() {
    return py::function_item<&set_modbus_read_holding_callback, kSetReadHolding>();
}
py::ModuleItem set_modbus_write_callback_item() { return py::function_item<&set_modbus_write_callback, kSetWrite>(); }

}  // namespace qv::python
