// Python exceptions at the boundary: raising, the panic exception, and the guard that keeps
// every C++ exception from crossing into the interpreter.
#pragma once

#include <exception>
#include <string>

#include <fmt/core.h>

#include "python/binding/py.hpp"
#include "utils/error.hpp"

namespace qv::py {

// Raised for programming errors (our panics). Derives from BaseException so that a broad
// `except Exception` does not hide a bug.
PyObject* panic_exception_type();

// Sets the Python error and throws ErrorAlreadySet.
[[noreturn]] void raise(PyObject* type, const std::string& message);
template <typename... Args>
[[noreturn]] void raise(PyObject* type, fmt::format_string<Args...> f, Args&&... args) {
    raise(type, fmt::format(f, std::forward<Args>(args)...));
}

// An exception to raise later, possibly on another thread: its type and message, or a
// captured Python exception object.
struct PendingError {
    PyObject* type = nullptr;  // a borrowed built-in or process-lived type
    std::string message;
    // With the lock held: sets it as the current Python error.
    void restore() const;
    // With the lock held: the exception instance.
    Ref instance() const;
};

// Sets the current Python error for an exception in flight (catch block).
void set_error_from_current_exception() noexcept;

// Runs `f` at a Python boundary: ErrorAlreadySet leaves the set error, qv::Panic and any
// other C++ exception become the panic exception. Returns `fallback` on failure.
template <typename F, typename R>
R boundary(F&& f, R fallback) noexcept {
    try {
        drain_pending_decrefs();
        return f();
    } catch (...) {
        set_error_from_current_exception();
        return fallback;
    }
}

// Wraps the current TypeError as "argument '{name}': {message}" with the original as cause;
// leaves any other error (OverflowError, ...) unchanged. Then throws ErrorAlreadySet.
[[noreturn]] void rethrow_argument_error(const char* name);

// The text of the Python error currently set, without clearing it.
std::string current_error_text();

// "TypeName: text" of the Python error currently set, which is cleared; with none set, the
// SystemError that CPython reports for that case.
std::string take_error_text();

}  // namespace qv::py
