// The Python class `DeviceContext` and the frame every device operation runs in.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "modbus/device_ctx.hpp"
#include "python/binding/async_bridge.hpp"
#include "python/binding/class.hpp"
#include "utils/logging.hpp"
#include "utils/runtime.hpp"

namespace qv::python {

using DeviceRecord = modbus::DeviceContext;
using ContextHandle = std::shared_ptr<rt::Guarded<DeviceRecord>>;

inline constexpr const char* kDeviceTarget = "qv_halvex_sdk::python::py_device";

// The Python object: one shared handle to the locked record.
struct PyDeviceContext {
    ContextHandle handle;
};

namespace detail {

template <typename R>
struct BodyValue;
template <typename T>
struct BodyValue<Result<T>> {
    using type = T;
};
template <>
struct BodyValue<Status> {
    using type = py::EmptyTuple;
};

template <typename T>
Result<T> as_value(Result<T> r) {
    return r;
}
inline Result<py::EmptyTuple> as_value(Status s) {
    if (!s) return std::unexpected(std::move(s.error()));
    return py::EmptyTuple{};
}

}  // namespace detail

// The frame of a device operation: waits for the context lock, runs `body(record)` (an
// awaitable of Result<T> or Status), releases the lock, and on failure formats
// `error_format` with the error's full form, logs it at `level` (none: no record) and fails
// with RuntimeError of the same text.
template <typename Body>
auto device_frame(ContextHandle handle, const char* error_format, std::optional<log::Level> level, Body body)
    -> asio::awaitable<py::OpOutcome<
        typename detail::BodyValue<typename std::invoke_result_t<Body&, DeviceRecord&>::value_type>::type>> {
    auto locked = co_await handle->lock();
    auto r = detail::as_value(co_await body(*locked));
    locked.release();
    if (!r) {
        std::string text = fmt::format(fmt::runtime(error_format), r.error().full());
        if (level) QV_LOG(*level, kDeviceTarget, "{}", text);
        co_return std::unexpected(py::PendingError{PyExc_RuntimeError, std::move(text)});
    }
    co_return std::move(*r);
}

// Starts a device operation on the context's worker and returns its asyncio future.
template <typename Body>
py::Ref device_op(const ContextHandle& handle, const char* error_format, std::optional<log::Level> level,
                  Body body) {
    const DeviceRecord& record = handle->unlocked();
    asio::io_context& home = record.home();
    // Requests on a Modbus port are hosted on the calling loop, which waits on the port itself;
    // those on a Protobuf link start on the calling thread (see spawn_awaitable_on); other links
    // may block on adapter I/O and start on the worker.
    const auto protocol = record.protocol_type();
    const py::Start start = protocol == HalvexProtocolType::Modbus     ? py::Start::OnLoop
                            : protocol == HalvexProtocolType::Protobuf ? py::Start::Here
                                                                       : py::Start::OnWorker;
    auto op = device_frame(handle, error_format, level, std::move(body));
    using Outcome = typename decltype(op)::value_type;
    static_assert(!std::is_same_v<typename Outcome::value_type, std::monostate>,
                  "an operation without a value completes with an empty tuple (a Status body), never None");
    return py::spawn_awaitable_on<typename Outcome::value_type>(home, std::move(op), start);
}

// An awaitable refused before it starts, on `home` (the context's worker, or any worker when
// there is no context yet): it fails with RuntimeError `text` at once, whatever other
// operations hold or wait for the context lock, and sends nothing.
py::Ref refused_op(asio::io_context& home, std::string text);

// The refusal of a slave id that has no entry in the per-slave table ("Slave id {} is outside
// the per-slave table (0~247)"); nothing for any other id.
std::optional<std::string> slave_refusal(std::uint8_t slave_id);

}  // namespace qv::python

namespace qv::py {
template <>
struct PyClass<python::PyDeviceContext> {
    static ClassSpec spec();
};
}  // namespace qv::py
