// The body of most DeviceContext methods: one device operation `Op(ctx, slave_id, args...)`
// run in the frame of device_op, its arguments moved into the operation.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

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

}  // namespace qv::python
