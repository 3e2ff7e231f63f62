// The firmware-update callbacks of a Python program: the adapters `on_dfu_state` and
// `on_dfu_progress` that an update stores in the hand's session, around the two objects given
// to `start_dfu`.
#pragma once

#include <cstdint>

#include "halvex/device_ota.hpp"
#include "python/binding/py.hpp"

namespace qv::python {

// Interpreter lock held. Each adapter call logs its value at Debug and queues it; a short task
// on the async runtime then calls the object with (slave id, state number) or (slave id,
// progress as a float) under the interpreter lock, one call at a time and in the order the
// update produced them. A call that raises (an object that is not callable, too) logs
// "Failed to call Python callback: {}" and the update goes on. Once the interpreter is
// finalizing nothing is called.
halvex::DfuCallbacks make_dfu_callbacks(std::uint8_t slave_id, PyObject* state_cb, PyObject* progress_cb);

}  // namespace qv::python
