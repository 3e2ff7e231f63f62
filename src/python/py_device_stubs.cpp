// The `DeviceContext` method record: the constructor, the method table's entries in table
// order, and the five methods of the EtherCAT build (no Python counterpart in this module).
#include "python/py_device_stubs.hpp"

namespace qv::python::device_stubs {

namespace {

constexpr MethodStub kNew{"__new__", {}, &named<"DeviceContext">, "", kConstructor};

constexpr ParameterStub kSetupSdoParams[] = {{"slave_id", &kInt}};
constexpr ParameterStub kStartDfuParams[] = {
    {"slave_pos", &kInt}, {"dfu_type", &enum_type<EtherCATFoeType>}, {"file_path", &kStr}};
constexpr ParameterStub kStartLoopParams[] = {
    {"slave_positions", &sequence_of<kInt>}, {"dc_assign_activate", &kInt}, {"sync0_cycle_time", &kInt},
    {"sync0_shift_time", &kInt},          {"sync1_cycle_time", &kInt},   {"sync1_shift_time", &kInt}};

constexpr MethodStub kEtherCat[kEtherCatMethods] = {
    {"ec_setup_sdo", kSetupSdoParams, &kAny, ""},
    {"ec_start_dfu", kStartDfuParams, &kAny, ""},
    {"ec_reserve_master", {}, &kAny, ""},
    {"ec_start_loop", kStartLoopParams, &kAny, ""},
    {"ec_stop_loop", {}, &kAny, ""},
};

}  // namespace

// Positions 1, 2 and 8 onwards are written by the table's entries while the library loads.
constinit const MethodStub* g_methods[kRecordSize] = {
    &kNew, nullptr, nullptr, &kEtherCat[0], &kEtherCat[1], &kEtherCat[2], &kEtherCat[3], &kEtherCat[4],
};

namespace {

constexpr MethodsStub kRecord{type_key("DeviceContext"), {}, g_methods};
Registration<MethodsStub> g_registration{STUB_METHODS, kRecord};

}  // namespace

}  // namespace qv::python::device_stubs
