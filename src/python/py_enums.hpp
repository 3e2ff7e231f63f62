// The 28 enumeration classes of the module, built generically from the vocabulary's tables.
// For each enumeration E listed here:
//   py::type_object<E>()      gets or creates its class object;
//   py::to_py(e)              makes a new instance holding e;
//   py::extract<E>(obj)       copies the member out of an instance, TypeError otherwise
//                             ("'{}' object cannot be converted to '{}'"); as a function
//                             parameter of type E the binding layer adds "argument '{}': ".
//   py::class_item<E>()       its line in the module's registration table.
#pragma once

#include "proto/halvex/enums.hpp"
#include "python/binding/module.hpp"

// The enumerations that are Python classes, in the order the module adds them.
#define QV_PYTHON_ENUMS(X)                                                                      \
    X(LogLevel) X(MsgType) X(HalvexHardwareType) X(HalvexProtocolType) X(Baudrate)              \
    X(BaudrateCAN) X(HalvexError) X(SkuType) X(FingerId) X(FingerUnitMode) X(MotorState)        \
    X(ContactState) X(LedMode) X(LedColor) X(ForceLevel) X(PressState) X(ActionSequenceId)      \
    X(ActionCmd) X(ActionStatus) X(DfuState) X(RegisterAddressV1) X(RegisterAddressV2)          \
    X(ModulusTouchDataType) X(TouchVendor) X(V3ControlMode) X(V3MotorError) X(V3Rs485Baudrate) \
    X(V3CanFdBaudrate)

namespace qv::py {

template <typename E>
inline constexpr bool is_python_enum = false;

#define QV_X_PYTHON_ENUM(E) \
    template <>             \
    inline constexpr bool is_python_enum<::qv::E> = true;
QV_PYTHON_ENUMS(QV_X_PYTHON_ENUM)
#undef QV_X_PYTHON_ENUM

template <typename E>
concept PythonEnum = VocabEnum<E> && is_python_enum<E>;

template <PythonEnum E>
struct PyClass<E> {
    static ClassSpec spec();  // defined and instantiated in py_enums.cpp
};

#define QV_X_EXTERN_ENUM_CLASS(E) extern template struct PyClass<::qv::E>;
QV_PYTHON_ENUMS(QV_X_EXTERN_ENUM_CLASS)
#undef QV_X_EXTERN_ENUM_CLASS

}  // namespace qv::py
