// The frame of the generation-3 (`v3_`, `v3_new_`) methods: a failure raises RuntimeError
// with the error's own message alone (no chain of causes) and is not logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "python/py_device.hpp"

namespace qv::python {

namespace detail {

inline asio::awaitable<Status> v3_outcome(asio::awaitable<Status> op) {
    auto r = co_await std::move(op);
    if (!r) co_return fail(r.error().message());
    co_return Status{};
}

template <typename T>
asio::awaitable<Result<T>> v3_outcome(asio::awaitable<Result<T>> op) {
    auto r = co_await std::move(op);
    if (!r) co_return fail(r.error().message());
    co_return r;
}

template <typename Body>
struct V3Body {
    Body body;
    auto operator()(DeviceRecord& ctx) { return v3_outcome(body(ctx)); }
};

}  // namespace detail

// Starts a generation-3 operation: `body(record)` gives its awaitable of Status or Result<T>.
template <typename Body>
py::Ref v3_op(const ContextHandle& handle, Body body) {
    return device_op(handle, "{}", std::nullopt, detail::V3Body<Body>{std::move(body)});
}

namespace detail {

template <auto Op, typename F = decltype(Op)>
struct V3Method;
template <auto Op, typename R, typename... Args>
struct V3Method<Op, R (*)(DeviceRecord&, std::uint8_t, Args...)> {
    static py::Ref call(PyDeviceContext& self, std::uint8_t slave_id, std::decay_t<Args>... args) {
        return v3_op(self.handle, [=](DeviceRecord& ctx) { return Op(ctx, slave_id, args...); });
    }
};

}  // namespace detail

// The method entry of a generation-3 operation `Op(record, slave_id, args...)` whose arguments
// are plain values: the Python method takes `slave_id` and the same arguments.
template <auto Op>
inline constexpr auto v3_method = &detail::V3Method<Op>::call;

}  // namespace qv::python
