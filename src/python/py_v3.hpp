// The frame of the generation-3 (`v3_`, `v3_new_`) methods: a failure raises RuntimeError
// with the error's own message alone (no chain of causes) and is not logged; a command
// completes with None.
#pragma once

#include <optional>
#include <utility>
#include <variant>

#include "python/py_device.hpp"

namespace qv::python {

namespace detail {

inline asio::awaitable<Result<std::monostate>> v3_outcome(asio::awaitable<Status> op) {
    auto r = co_await std::move(op);
    if (!r) co_return fail(r.error().message());
    co_return std::monostate{};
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

}  // namespace qv::python
