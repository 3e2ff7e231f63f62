// The Python class `DataCollector`: a handle to the collector core and to the slot of its
// collector thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "halvex/data_collector.hpp"
#include "python/binding/class.hpp"

namespace qv::python {

inline constexpr const char* kCollectorPyTarget = "qv_halvex_sdk::python::py_collector";

// The collector thread of one Python object, from its start until somebody joins it.
struct CollectorThreadSlot {
    std::mutex mutex;
    std::optional<halvex::CollectorThread> thread;
};

// Move-only: every copy would stop the collector when dropped.
struct PyDataCollector {
    explicit PyDataCollector(std::shared_ptr<halvex::DataCollector> core)
        : collector(std::move(core)), thread_handle(std::make_shared<CollectorThreadSlot>()) {}
    PyDataCollector(PyDataCollector&&) noexcept = default;
    PyDataCollector& operator=(PyDataCollector&&) = delete;
    // With the interpreter lock held: signals stop and joins the collector thread, the lock
    // released meanwhile (the thread's last log records need it).
    ~PyDataCollector();

    std::shared_ptr<halvex::DataCollector> collector;
    std::shared_ptr<CollectorThreadSlot> thread_handle;
};

}  // namespace qv::python

namespace qv::py {
template <>
struct PyClass<python::PyDataCollector> {
    static ClassSpec spec();
};
}  // namespace qv::py
