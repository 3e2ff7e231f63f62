// DeviceContext methods of the firmware update.
#include <string>

#include "halvex/device.hpp"
#include "halvex/device_ota_update.hpp"
#include "python/binding/errors.hpp"
#include "python/device_methods.hpp"
#include "python/py_dfu_callbacks.hpp"

namespace qv::python {

namespace {

// Does the work that needs the calling Python thread first, the path check and the wrapping of the
// two callables, and leaves the update itself to the closure. A bad path therefore raises
// ValueError at the call, before device_op is entered.
py::Ref start_dfu(PyDeviceContext& self, std::uint8_t slave_id, std::string dfu_file_path, std::uint64_t wait_secs,
                  py::Object dfu_state_cb, py::Object dfu_progress_cb) {
    // The system would open the file named by the part before the NUL: refused as open() does.
    if (dfu_file_path.find('\0') != std::string::npos) py::raise(PyExc_ValueError, "embedded null byte");
    // Built here and not in the closure because make_dfu_callbacks needs the interpreter lock. The
    // callables are not tested at this point: an object that can't be called shows up as a logged
    // failure at its first event.
    auto callbacks = make_dfu_callbacks(slave_id, dfu_state_cb.ref.get(), dfu_progress_cb.ref.get());
    // The closure is mutable because it moves the path and the callbacks out of its own captures,
    // so it can run just once.
    return device_op(self.handle, "Error starting DFU: {}", log::Level::Info,
                     [slave_id, path = std::move(dfu_file_path), wait_secs,
                      callbacks = std::move(callbacks)](DeviceRecord& ctx) mutable {
                         return halvex::start_dfu(ctx, slave_id, std::move(path), wait_secs, std::move(callbacks));
                     });
}
constexpr py::FnSpec kStartDfu{
    "start_dfu", "($self, slave_id, dfu_file_path, wait_secs, dfu_state_cb, dfu_progress_cb)",
    "Start DFU (Device Firmware Update) process.\n\nArgs:\n    slave_id: Device slave ID\n    dfu_file_path: Path to "
    "the firmware file\n    wait_secs: Timeout in seconds to wait for DFU completion\n    dfu_state_cb: Callback "
    "function for DFU state changes (slave_id, state)\n    dfu_progress_cb: Callback function for DFU progress "
    "(slave_id, progress)\n\nReturns:\n    bool: True if DFU completed successfully",
    "DeviceContext"};

// Both parameters are taken by value so that they live in the coroutine frame. A reference could
// dangle once reset_dfu_state has returned while the coroutine is suspended.
asio::awaitable<py::OpOutcome<py::EmptyTuple>> reset_body(halvex::ConnectionKey key, std::uint8_t slave_id) {
    co_await halvex::reset_dfu_state(std::move(key), slave_id);
    co_return py::EmptyTuple{};
}

// Takes the hand's registry entry, not the context: it must get through while an update holds
// the context.
py::Ref reset_dfu_state(PyDeviceContext& self, std::uint8_t slave_id) {
    // Reads the record without waiting for the context's lock, which a running update holds. Use
    // it for nothing beyond the key and the home executor.
    const DeviceRecord& record = self.handle->unlocked();
    // The key is worked out before the spawn, so the coroutine is given the key and the slave id
    // and not the record.
    return py::spawn_awaitable_on<py::EmptyTuple>(record.home(), reset_body(halvex::connection_key(record), slave_id));
}
constexpr py::FnSpec kResetDfuState{"reset_dfu_state", "($self, slave_id)",
                                    "Reset DFU state to Idle (for recovery from stuck states).\n\nUse this if DFU gets "
                                    "stuck and you see \"dfu is not available\" error.\n\nArgs:\n    slave_id: Device "
                                    "slave ID",
                                    "DeviceContext"};

}  // namespace

// With the shift of five, numbers 110 and 111 fill stub slots 115 and 116.
void add_dfu_methods(MethodList& out) {
    add_method<110, &start_dfu, kStartDfu>(out);
    add_method<111, &reset_dfu_state, kResetDfuState>(out);
}

}  // namespace qv::python
