// The Python buffer classes over the shared ring buffers, and PressureDetailedItem. Each
// Python object holds one handle to its buffer's queues; a DataCollector built with it holds
// another.
#pragma once

#include "halvex/shared_buffer.hpp"
#include "python/binding/class.hpp"

// Module attributes in their order of addition, then the item class made on first use.
#define QV_PYTHON_BUFFERS(X)                                                                       \
    X(MotorStatusBuffer) X(V3MotorStatusBuffer) X(V3TouchDataBuffer) X(TouchStatusBuffer)            \
    X(PressureSummaryBuffer) X(PressureDetailedBuffer) X(Force3DTouchDataBuffer)                     \
    X(ArrayPressureTouchDataBuffer) X(PressureDetailedItem)

namespace qv::py {

#define QV_X_BUFFER_CLASS(B)                    \
    template <>                                 \
    struct PyClass<::qv::halvex::B> {           \
        static constexpr const char* name = #B; \
        static ClassSpec spec();                \
    };
QV_PYTHON_BUFFERS(QV_X_BUFFER_CLASS)
#undef QV_X_BUFFER_CLASS

}  // namespace qv::py
