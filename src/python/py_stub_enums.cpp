// Type-stub records of the enumerations, from the vocabulary's own tables: the 28 that are
// Python classes and those that exist only inside the library. Each has the same methods:
// `int_value`, `__new__(value)` and `__int__()`; LogLevel has none.
#include "proto/enums.hpp"
#include "proto/halvex/enums.hpp"
#include "proto/halvex/register_maps.hpp"
#include "python/binding/stubs.hpp"
#include "python/py_enums.hpp"

// Enumerations without a Python class that a stub still describes.
#define QV_INTERNAL_STUB_ENUMS(X)                                                                         \
    X(CanChannel) X(CanCmd) X(CanFrameMultiRead) X(CanParamAddress) X(DfuCommandType) X(DfuExitReason)    \
    X(EcModulusSdoSubIdx) X(EcTashanSdoSubIdx) X(EtherCATAddress) X(EtherCATConfigIndex)                  \
    X(EtherCATCtrlAddress) X(EtherCATCtrlSubAddressMulti) X(EtherCATCtrlSubAddressSingle)                 \
    X(EtherCATFoeType) X(FingerCtrlMode) X(HalvexModuleId) X(RegisterAddressArrayPressure)                \
    X(RegisterAddressForce3D) X(RegisterAddressV3) X(RegisterAddressV3New) X(TouchDataType)               \
    X(TouchSensorStatus)

namespace qv::stubs {

namespace {

constexpr AttributeStub kIntValue[] = {{"int_value", &kInt, "Get the integer value of the enum"}};
constexpr ParameterStub kValueParam[] = {{"value", &kInt}};
constexpr MethodStub kInt_{"__int__", {}, &kInt, "Support int(enum) conversion"};

template <VocabEnum E>
struct EnumRecords {
    static constexpr std::string_view name = EnumTable<E>::class_name;
    static constexpr EnumStub record{type_key(name), name, "", EnumTable<E>::members, std::nullopt};
    static constexpr MethodStub construct{"__new__", kValueParam, &enum_type<E>, "", kConstructor};
    static constexpr const MethodStub* methods[] = {&construct, &kInt_};
    static constexpr MethodsStub methods_record{type_key(name), kIntValue, methods};
};

template <VocabEnum E>
struct MethodsRegistration {
    Registration<MethodsStub> registration{STUB_METHODS, EnumRecords<E>::methods_record};
};
// LogLevel cannot be built from a number and has no methods of its own.
template <>
struct MethodsRegistration<LogLevel> {};

#define QV_X_STUB_ENUM(E)                                                          \
    Registration<EnumStub> g_enum_##E{STUB_ENUMS, EnumRecords<::qv::E>::record}; \
    [[maybe_unused]] MethodsRegistration<::qv::E> g_enum_methods_##E;
QV_PYTHON_ENUMS(QV_X_STUB_ENUM)
QV_INTERNAL_STUB_ENUMS(QV_X_STUB_ENUM)
#undef QV_X_STUB_ENUM

}  // namespace

}  // namespace qv::stubs
