// Detection from Python: the class `DetectedDevice` and the USB-port detection functions.
#pragma once

#include "halvex/device_scanner.hpp"
#include "modbus/device_ctx_detect.hpp"
#include "python/binding/module.hpp"

namespace qv::py {

template <>
struct PyClass<halvex::PyDetectedDevice> {
    static constexpr const char* name = "DetectedDevice";
    static ClassSpec spec();
};

// (protocol_type, port_name, baudrate, slave_id) of a single-port probe.
template <>
struct ToPy<modbus::PortProbeResult> {
    static Ref convert(const modbus::PortProbeResult& r);
};

}  // namespace qv::py
