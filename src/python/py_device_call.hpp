// The body of most DeviceContext methods: one device operation `Op(ctx, slave_id, args...)`
// run in the frame of device_op, its arguments moved into the operation.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "python/py_device.hpp"

namespace qv::python {

template <auto Op, typename... Args>
py::Ref device_call(PyDeviceContext& self, const char* error_format, std::optional<log::Level> level,
                    std::uint8_t slave_id, Args... args) {
    return device_op(self.handle, error_format, level,
                     [slave_id, ... args = std::move(args)](DeviceRecord& ctx) mutable {
                         return Op(ctx, slave_id, std::move(args)...);
                     });
}

// A command that completes with None (not the empty tuple of other commands without a value).
inline asio::awaitable<Result<std::monostate>> completes_with_none(asio::awaitable<Status> op) {
    auto done = co_await std::move(op);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return std::monostate{};
}

template <auto Op, typename... Args>
py::Ref device_command(PyDeviceContext& self, const char* error_format, std::optional<log::Level> level,
                       std::uint8_t slave_id, Args... args) {
    return device_op(self.handle, error_format, level,
                     [slave_id, ... args = std::move(args)](DeviceRecord& ctx) mutable {
                         return completes_with_none(Op(ctx, slave_id, std::move(args)...));
                     });
}

}  // namespace qv::python
