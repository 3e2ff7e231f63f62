// A console logger for programs without Python's logging. Inside the Python module the
// bridge to `logging` is installed at import, so installing this one there always fails.
#pragma once

#include "utils/logging.hpp"

namespace qv::log {

// Installs a console logger (standard output, "{time}[{level}] {message}") limited to
// `threshold` (Error 1 ... Trace 5). Fails when a logger is already installed.
[[nodiscard]] Status init_console_logger(std::uint8_t threshold);

}  // namespace qv::log
