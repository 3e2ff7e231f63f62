// The Python side of the transport callback registry: the object a slot holds for a Python
// callable, and the five module functions that fill the slots.
#pragma once

#include <memory>

#include "callback/callback_rs.hpp"
#include "python/binding/py.hpp"

namespace qv::python {

// A Python object held by a registry slot. Each call takes the interpreter lock (unless the
// thread holds it), converts what the object returns, and gives any Python exception or
// conversion failure as the error "TypeName: text"; no Python error is left set. Once the
// interpreter is finalizing it calls nothing.
class PyCallable final : public callback::ForeignCallable {
public:
    // Lock held: keeps a new reference to `obj`.
    explicit PyCallable(PyObject* obj);

    Status call_can_tx(std::uint8_t slave, std::uint32_t can_id, std::span<const std::uint8_t> data) const override;
    Result<callback::CanFrame> call_can_rx(std::uint8_t slave, std::uint32_t can_id,
                                           std::uint8_t frame_count) const override;
    Status call_modbus_write(std::uint8_t slave, std::uint16_t address,
                             std::span<const std::uint16_t> values) const override;
    Result<std::vector<std::uint16_t>> call_modbus_read(std::uint8_t slave, std::uint16_t address,
                                                        std::uint16_t count) const override;

private:
    py::Handle obj_;  // dropped on whichever thread lets the last holder go
};

}  // namespace qv::python
