// Test-only extension module `_qv_collector_probe`: plays the writer side of the SDK's shared
// buffers and the collector thread of a DataCollector, so that pytest can drive the Python
// classes of `qv_halvex_sdk.main_mod` as a running collector would. Not part of the SDK.
//
//   push(buffer, tags, limit=1000) -> None
//       One SharedRingBuffer::push per tag, with the interpreter lock released, of the sample
//       that sample_of() below makes from the tag for the buffer's kind.
//   attach_thread(collector, kind) -> None
//       Leaves `collector` as a successful start does (running set, a collector thread
//       stored). kind "collect": runs until the running flag drops, then logs "Data collector
//       stopped" and "Data collector thread exiting" at Info (through this module's logging
//       bridge, which takes the interpreter lock like the SDK's); kind "fail": a run whose
//       thread ends abnormally at once, in the SDK's frame of a run's thread.
//
// The objects come from the other module: they are checked to be instances of its classes,
// whose C++ layout this module shares by building from the same headers.
#include <chrono>
#include <mutex>
#include <numeric>
#include <thread>

#include "probe_module.hpp"
#include "python/py_collector.hpp"
#include "python/py_shared_buffer.hpp"
#include "utils/logging.hpp"

namespace qv::probe {

namespace {

using namespace halvex;

// ---- Samples made from a tag -----------------------------------------------------------------

MotorStatusData motor_of(std::uint16_t t) {
    MotorStatusData m;
    for (int i = 0; i < 6; ++i) {
        m.positions.push_back(static_cast<std::uint16_t>(t + i));
        m.speeds.push_back(static_cast<std::int16_t>(-i));
        m.currents.push_back(static_cast<std::int16_t>(10 * i));
        m.states.push_back(MotorState::Running);
    }
    return m;
}

V3MotorStatusData v3_motor_of(std::uint16_t t) {
    return {{t}, {t + 0.5f}, {t * 2.0f}, {-static_cast<float>(t)}, {static_cast<std::uint16_t>(t + 1)}};
}

V3TouchData v3_touch_of(std::uint16_t t) {
    V3TouchData d{std::vector<std::uint16_t>(16, t), {}};
    for (std::uint16_t m = 0; m < 11; ++m) d.modules.push_back({t, m});
    return d;
}

Force3DTouchData force3d_of(std::uint16_t t) {
    auto finger = [t](int k) { return Force3DFingerData{Force3DPoint{std::int8_t(-k), std::int8_t(k), t}, {}}; };
    return {finger(1), finger(2), finger(3), finger(4)};
}

ArrayPressureTouchData array_pressure_of(std::uint16_t t) {
    ArrayPressureTouchData d{{t, t % 2 == 1}, std::vector<std::uint16_t>(25)};
    std::iota(d.data.begin(), d.data.end(), t);
    return d;
}

// Finger f carries the tag in normal_force1 and its own index in tangential_direction1.
std::array<TouchFingerItem, 5> touch_status_of(std::uint16_t t) {
    std::array<TouchFingerItem, 5> items{};
    for (std::uint16_t f = 0; f < 5; ++f) {
        items[f].normal_force1 = t;
        items[f].tangential_direction1 = f;
    }
    return items;
}

// Part i holds 10 * tag + i.
std::array<std::uint16_t, 6> summary_of(std::uint16_t t) {
    std::array<std::uint16_t, 6> values{};
    for (std::uint16_t i = 0; i < 6; ++i) values[i] = static_cast<std::uint16_t>(10 * t + i);
    return values;
}

// The 91 values of a detailed read are 100 * tag + k.
std::array<PressureDetailedItem, 6> detailed_of(std::uint16_t t) {
    std::array<std::uint16_t, kDetailedReadValues> values;
    for (std::size_t k = 0; k < values.size(); ++k) values[k] = static_cast<std::uint16_t>(100 * t + k);
    return detailed_sample(values);
}

auto sample_of(const MotorStatusBuffer&, std::uint16_t t) { return std::array{motor_of(t)}; }
auto sample_of(const V3MotorStatusBuffer&, std::uint16_t t) { return std::array{v3_motor_of(t)}; }
auto sample_of(const V3TouchDataBuffer&, std::uint16_t t) { return std::array{v3_touch_of(t)}; }
auto sample_of(const Force3DTouchDataBuffer&, std::uint16_t t) { return std::array{force3d_of(t)}; }
auto sample_of(const ArrayPressureTouchDataBuffer&, std::uint16_t t) { return std::array{array_pressure_of(t)}; }
auto sample_of(const TouchStatusBuffer&, std::uint16_t t) { return touch_status_of(t); }
auto sample_of(const PressureSummaryBuffer&, std::uint16_t t) { return summary_of(t); }
auto sample_of(const PressureDetailedBuffer&, std::uint16_t t) { return detailed_of(t); }

// ---- Objects of the SDK module ---------------------------------------------------------------

// The value inside `obj` when it is exactly an instance of the SDK's class `name`.
template <typename T>
T* sdk_value(PyObject* obj, const char* name) {
    py::Ref sdk = py::Ref::check(PyImport_ImportModule("qv_halvex_sdk.main_mod"));
    py::Ref cls = py::getattr(sdk.get(), name);
    if (reinterpret_cast<PyObject*>(Py_TYPE(obj)) != cls.get()) {
        py::raise(PyExc_TypeError, "expected qv_halvex_sdk.main_mod.{}, got {}", name, py::type_name(obj));
    }
    return reinterpret_cast<py::Instance<T>*>(obj)->value();
}

template <typename B>
bool try_push(PyObject* obj, const char* name, const std::vector<std::uint16_t>& tags, std::uint64_t limit) {
    if (py::type_name(obj) != name) return false;
    const B buffer = *sdk_value<B>(obj, name);
    py::NoGil unlocked;  // writers never hold the interpreter lock
    for (std::uint16_t t : tags) buffer.push(sample_of(buffer, t), limit);
    return true;
}

void push(py::Object buffer, std::vector<std::uint16_t> tags, py::Omittable<std::uint64_t> limit) {
    PyObject* b = buffer.ref.get();
    std::uint64_t l = limit.value_or(kMotorQueueLimit);
#define QV_X_TRY_PUSH(B) \
    if (try_push<B>(b, #B, tags, l)) return;
    QV_X_TRY_PUSH(MotorStatusBuffer)
    QV_X_TRY_PUSH(V3MotorStatusBuffer)
    QV_X_TRY_PUSH(V3TouchDataBuffer)
    QV_X_TRY_PUSH(TouchStatusBuffer)
    QV_X_TRY_PUSH(PressureSummaryBuffer)
    QV_X_TRY_PUSH(PressureDetailedBuffer)
    QV_X_TRY_PUSH(Force3DTouchDataBuffer)
    QV_X_TRY_PUSH(ArrayPressureTouchDataBuffer)
#undef QV_X_TRY_PUSH
    py::raise(PyExc_TypeError, "not a buffer: {}", py::type_name(b));
}

void attach_thread(py::Object collector, std::string kind) {
    auto* self = sdk_value<python::PyDataCollector>(collector.ref.get(), "DataCollector");
    std::shared_ptr<DataCollector> core = self->collector;
    std::unique_lock<std::mutex> slot;
    {
        py::NoGil unlocked;
        slot = std::unique_lock(self->thread_handle->mutex);
    }
    if (self->thread_handle->thread) py::raise(PyExc_RuntimeError, "a collector thread is already stored");
    core->running = true;
    if (kind == "collect") {
        self->thread_handle->thread.emplace([core] {
            while (core->running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            QV_INFO(kCollectorTarget, "Data collector stopped");
            QV_INFO(kCollectorTarget, "Data collector thread exiting");
        });
    } else if (kind == "fail") {
        // Through the SDK's own frame of a run's thread, which an abnormal end goes through.
        self->thread_handle->thread.emplace(
            start_run_thread(core, core->begin_run(), [] { throw Panic("the loop failed"); }));
    } else {
        core->running = false;
        py::raise(PyExc_ValueError, "unknown kind: {}", kind);
    }
}

constexpr py::FnSpec kPush{"push", "(buffer, tags, limit=1000)", ""};
constexpr py::FnSpec kAttachThread{"attach_thread", "(collector, kind)", ""};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "_qv_collector_probe", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

}  // namespace qv::probe

PyMODINIT_FUNC PyInit__qv_collector_probe() {
    using namespace qv::probe;
    using qv::py::function_item;
    static const qv::py::ModuleItem items[] = {
        function_item<&push, kPush>(),
        function_item<&attach_thread, kAttachThread>(),
    };
    return init_probe_module(g_module_def, items);
}
