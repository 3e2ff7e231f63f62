/*
 * Carries failures between C++ and Python. The throwing helpers set the interpreter's error
 * indicator first and then throw ErrorAlreadySet, an empty marker, so the details stay in the
 * indicator while the stack unwinds. At the boundary, set_error_from_current_exception keeps an
 * indicator that is already set and turns other C++ exceptions into one. The functions work on the
 * calling thread's indicator, so they need the interpreter lock.
 */
#include "python/binding/errors.hpp"

namespace qv::py {

PyObject* panic_exception_type() {
    // Created once with the lock held and kept for the life of the process.
    static PyObject* type = [] {
        PyObject* t = PyErr_NewExceptionWithDoc(
            "qv_halvex_sdk.PanicException",
            "Raised when the SDK hits an internal programming error.", PyExc_BaseException,
            nullptr);
        return t;
    }();
    return type;
}

void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw ErrorAlreadySet{};
}

void PendingError::restore() const {
    PyErr_SetString(type ? type : PyExc_RuntimeError, message.c_str());
}

// Calls the type with the message as its single argument and leaves the indicator unset on
// success; a constructor that fails surfaces as ErrorAlreadySet.
Ref PendingError::instance() const {
    Ref msg = str(message);
    return Ref::check(
        PyObject_CallFunctionObjArgs(type ? type : PyExc_RuntimeError, msg.get(), nullptr));
}

void set_error_from_current_exception() noexcept {
    try {
        // Rethrows the exception being handled so that the clauses below can sort it by type. With
        // none in flight this would end the process.
        throw;
    } catch (const ErrorAlreadySet&) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(panic_exception_type(), "error indicator missing");
        }
    } catch (const std::exception& e) {
        // Creating the panic type can itself fail and yield null; SystemError then carries the
        // message.
        PyObject* t = panic_exception_type();
        PyErr_SetString(t ? t : PyExc_SystemError, e.what());
    } catch (...) {
        PyObject* t = panic_exception_type();
        PyErr_SetString(t ? t : PyExc_SystemError, "unknown error");
    }
}

void rethrow_argument_error(const char* name) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw ErrorAlreadySet{};
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // Fetching separates the traceback from the exception, so it is attached again for the cause
    // to show where it was raised.
    if (tb) PyException_SetTraceback(value, tb);
    Ref cause = Ref::steal(value);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    std::string inner;
    {
        PyObject* s = PyObject_Str(cause.get());
        if (s) {
            Ref sref = Ref::steal(s);
            inner = to_string(sref.get());
        } else {
            // A failing __str__ must not leave its own error set; the message then simply ends
            // after the colon.
            PyErr_Clear();
        }
    }
    Ref msg = str(fmt::format("argument '{}': {}", name, inner));
    Ref err = Ref::check(PyObject_CallFunctionObjArgs(PyExc_TypeError, msg.get(), nullptr));
    PyException_SetCause(err.get(), cause.release());  // steals the cause
    PyErr_SetObject(PyExc_TypeError, err.get());
    throw ErrorAlreadySet{};
}

std::string current_error_text() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    // Fetching clears the indicator, so PyObject_Str can run without an error pending.
    // PyErr_Restore below takes the three references back.
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    std::string text;
    if (value) {
        PyObject* s = PyObject_Str(value);
        if (s) {
            Ref sref = Ref::steal(s);
            text = to_string(sref.get());
        } else {
            PyErr_Clear();
        }
    }
    PyErr_Restore(type, value, tb);
    return text;
}

std::string take_error_text() {
    if (!PyErr_Occurred()) return "SystemError: attempted to fetch exception but none was set";
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Ref t = Ref::steal(type), v = Ref::steal(value), trace = Ref::steal(tb);
    std::string name = "Exception";
    std::string text;
    // A failure here keeps what was read so far: if only the text of a ValueError fails, the
    // result is "ValueError: ".
    try {
        if (t) name = to_string(getattr(t.get(), "__name__").get());
        if (v) text = str_of(v.get());
    } catch (const ErrorAlreadySet&) {
        PyErr_Clear();
    }
    return fmt::format("{}: {}", name, text);
}

}  // namespace qv::py
