// DeviceContext methods of stored action sequences.
#include "halvex/api/action.hpp"
#include "python/device_methods.hpp"
#include "python/py_device_call.hpp"
#include "python/py_enums.hpp"
#include "python/py_records.hpp"

namespace qv::python {

namespace {

namespace api = halvex::api;

constexpr auto kInfo = log::Level::Info;
using Rows = std::vector<std::vector<std::uint16_t>>;

// The api function is a template argument of device_call, and the values after the log level are
// its arguments following the device record, in the same order. Returning py::Ref matters to
// SlaveChecked: a refused slave id then gives an awaitable that fails, where another result type
// would raise at once.
py::Ref get_action_sequence(PyDeviceContext& self, std::uint8_t slave_id, ActionSequenceId action_id) {
    return device_call<&api::get_action_sequence>(self, "Error getting action sequence item: {}", kInfo, slave_id,
                                                  action_id);
}
// The names in the signature follow the C++ parameters after the receiver. The first must stay
// "slave_id", because add_method compares that text to decide whether to put the slave id check in
// front of the method.
constexpr py::FnSpec kGetActionSequence{
    "get_action_sequence", "($self, slave_id, action_id)",
    "Get action sequence by ID.\n\nArgs:\n    slave_id: The slave ID of the device\n    action_id: ActionSequenceId "
    "(Action1-Action6)\n\nReturns:\n    ActionSequence: The stored action sequence",
    "DeviceContext"};

// The hand's generation is not looked at here; the request goes on to api::save_action_sequence
// whatever the device is.
py::Ref save_action_sequence(PyDeviceContext& self, std::uint8_t slave_id, ActionSequenceId action_id) {
    return device_call<&api::save_action_sequence>(self, "Error saving action sequence: {}", kInfo, slave_id,
                                                   action_id);
}
constexpr py::FnSpec kSaveActionSequence{
    "save_action_sequence", "($self, slave_id, action_id)",
    "Save action sequence to device flash (Zelto2 only).\n\nNote: Not supported on Zelto1 devices.\n\nArgs:\n    "
    "slave_id: The slave ID of the device\n    action_id: ActionSequenceId (Action1-Action6)",
    "DeviceContext"};

// A slave_id of 250, for example, does not reach this body, since the SlaveChecked wrapper refuses
// 248-255 first.
py::Ref run_action_sequence(PyDeviceContext& self, std::uint8_t slave_id, ActionSequenceId action_id) {
    return device_call<&api::run_action_sequence>(self, "Error running action sequence: {}", kInfo, slave_id,
                                                  action_id);
}
constexpr py::FnSpec kRunActionSequence{
    "run_action_sequence", "($self, slave_id, action_id)",
    "Run a stored action sequence.\n\nArgs:\n    slave_id: The slave ID of the device\n    action_id: "
    "ActionSequenceId (Action1-Action6)",
    "DeviceContext"};

py::Ref clear_action_sequence(PyDeviceContext& self, std::uint8_t slave_id, ActionSequenceId action_id) {
    return device_call<&api::clear_action_sequence>(self, "Error clearing action sequence: {}", kInfo, slave_id,
                                                    action_id);
}
constexpr py::FnSpec kClearActionSequence{
    "clear_action_sequence", "($self, slave_id, action_id)",
    "Clear a stored action sequence.\n\nArgs:\n    slave_id: The slave ID of the device\n    action_id: "
    "ActionSequenceId (Action1-Action6)",
    "DeviceContext"};

// Uses device_op with a lambda, not device_call, so that the rows can be moved into the operation.
// As a parameter type, Rows is described in stub_types.hpp as a sequence of sequences of ints.
py::Ref transfer_action_sequence(PyDeviceContext& self, std::uint8_t slave_id, ActionSequenceId action_id,
                                 Rows sequences) {
    // The closure owns the rows and copies both ids, because the parameters are gone once this
    // function returns; capturing by reference would leave the operation with dangling data.
    return device_op(self.handle, "Error transferring action sequence: {}", kInfo,
                     [slave_id, action_id, rows = std::move(sequences)](DeviceRecord& ctx) {
                         return api::transfer_action_sequence(ctx, slave_id, action_id, rows);
                     });
}
constexpr py::FnSpec kTransferActionSequence{
    "transfer_action_sequence", "($self, slave_id, action_id, sequences)",
    "Transfer action sequence data to device.\n\nArgs:\n    slave_id: The slave ID of the device\n    action_id: "
    "ActionSequenceId (Action1-Action6)\n    sequences: List of position arrays, each array has 6 values (0-1000)",
    "DeviceContext"};

}  // namespace

// Each number is the method's place in the class's method table and must not be used by another
// feature; calibration, for instance, has 53 and 54. The order of these calls is free, since
// py_device.cpp sorts the entries.
void add_action_methods(MethodList& out) {
    add_method<42, &get_action_sequence, kGetActionSequence>(out);
    add_method<43, &save_action_sequence, kSaveActionSequence>(out);
    add_method<44, &run_action_sequence, kRunActionSequence>(out);
    add_method<45, &clear_action_sequence, kClearActionSequence>(out);
    add_method<46, &transfer_action_sequence, kTransferActionSequence>(out);
}

}  // namespace qv::python
