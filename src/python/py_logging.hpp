// The bridge from our log records to Python's `logging`.
#pragma once

#include "python/binding/py.hpp"

namespace qv::python {

// Imports `logging` and installs the bridge as the process-wide logger (maximum level
// Debug). Panics when `logging` cannot be imported or a logger is already installed.
void install_logging_bridge();

}  // namespace qv::python
