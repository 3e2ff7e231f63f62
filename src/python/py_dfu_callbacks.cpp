/*
 * Carries the events of a firmware update to two Python callables. The closures from
 * make_dfu_callbacks log each value and push it onto one queue they share; the queue's handler
 * passes each event to call_python, which takes the interpreter lock and picks the callable by the
 * event's kind. A failed call ends in a log line and does not reach the update.
 */
#include "python/py_dfu_callbacks.hpp"

#include <memory>

#include "halvex/device_ota_events.hpp"
#include "python/binding/errors.hpp"
#include "python/py_device.hpp"
#include "utils/logging.hpp"
#include "utils/runtime.hpp"

namespace qv::python {

namespace {

// The two Python objects of one update; dropped on whichever thread lets the queue go.
struct Callables {
    std::uint8_t slave_id;
    py::Handle on_state;
    py::Handle on_progress;
};

void call_python(const Callables& c, const halvex::DfuEvent& event) {
    py::Gil gil;
    if (!gil) return;
    try {
        const bool state = event.kind == halvex::DfuEvent::Kind::State;
        py::Ref slave = py::to_py(c.slave_id);
        py::Ref value = state ? py::to_py(to_value(event.state)) : py::to_py(event.progress);
        py::Ref args = py::tuple({slave.get(), value.get()});
        // A raising callable gives null here instead of a C++ exception, while a failed conversion
        // above throws. Both paths leave the Python error pending and meet at the log line below,
        // which takes its text.
        PyObject* result = PyObject_Call(state ? c.on_state.get() : c.on_progress.get(), args.get(), nullptr);
        if (result) {
            Py_DECREF(result);
            return;
        }
    } catch (const py::ErrorAlreadySet&) {
    }
    QV_ERROR(kDeviceTarget, "Failed to call Python callback: {}", py::take_error_text());
}

}  // namespace

halvex::DfuCallbacks make_dfu_callbacks(std::uint8_t slave_id, PyObject* state_cb, PyObject* progress_cb) {
    // Shared so that copies of the queue's handler use one pair of handles.
    auto callables = std::make_shared<Callables>(
        Callables{slave_id, py::Handle(py::Ref::borrow(state_cb)), py::Handle(py::Ref::borrow(progress_cb))});
    auto queue = halvex::DfuEventQueue::create(
        rt::async_runtime().get_executor(),
        [callables](const halvex::DfuEvent& event) { call_python(*callables, event); });
    return halvex::DfuCallbacks{
        [queue](DfuState s) {
            QV_DEBUG(kDeviceTarget, "DFU state: {}", s);
            queue->push(halvex::DfuEvent::state_change(s));
        },
        [queue](float p) {
            // Only the log scales the value: 0.5 is logged as 50.00%, and Python receives 0.5.
            QV_DEBUG(kDeviceTarget, "DFU progress: {:.2f}%", p * 100.0f);
            queue->push(halvex::DfuEvent::progress_report(p));
        },
    };
}

}  // namespace qv::python
