// The data classes that carry device results to Python. For each record R listed here:
//   py::to_py(r) / py::make_instance(r)   a new instance holding a copy of r;
//   py::extract<R>(obj)                   copies the record out of an instance (or a
//                                         subclass instance), TypeError otherwise;
//   py::class_item<R>()                   its line in the module's registration table.
// The Force3D and array-pressure records are no module attributes: their class objects are
// created with their first instance.
#pragma once

#include "halvex/records.hpp"
#include "python/binding/module.hpp"

// Module attributes in their order of addition, then the classes made on first use.
#define QV_PYTHON_RECORDS(X)                                                                  \
    X(SerialPortCfg) X(DeviceInfo) X(MotorStatusData) X(MotorSettings) X(TouchRawData)        \
    X(TouchFingerItem) X(TouchSensorItem) X(LedInfo) X(ButtonPressEvent) X(ActionSequenceItem) \
    X(ActionSequence) X(TurboConfig) X(V3MotorStatusData) X(V3TouchData) X(FingertipPose)     \
    X(Force3DPoint) X(Force3DFingerData) X(Force3DTouchData) X(ArrayPressureStatus) X(ArrayPressureTouchData)

namespace qv::py {

#define QV_X_RECORD_CLASS(R)                        \
    template <>                                     \
    struct PyClass<::qv::R> {                       \
        static constexpr const char* name = #R;     \
        static ClassSpec spec();                    \
    };
QV_PYTHON_RECORDS(QV_X_RECORD_CLASS)
#undef QV_X_RECORD_CLASS

}  // namespace qv::py
