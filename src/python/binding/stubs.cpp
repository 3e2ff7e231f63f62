/*
 * Defines the four lists that stub records are pushed onto, and works out the text of a
 * parameter's default on first request. DefaultText::text() claims a once-cell through an atomic
 * state; the winning thread turns the value into a Python object and keeps its repr if that is
 * plain or evaluates back to an equal object. Threads that lose the race sleep without the
 * interpreter lock until the text is published.
 */
#include "python/binding/stubs.hpp"

#include <cstring>

namespace qv::stubs {

// Constant-initialised: complete before any static initialiser pushes onto them.
constinit StubList<FunctionStub> STUB_FUNCTIONS;
constinit StubList<ClassStub> STUB_CLASSES;
constinit StubList<EnumStub> STUB_ENUMS;
constinit StubList<MethodsStub> STUB_METHODS;

namespace {

// Picks out the values whose repr is taken as it stands, without the eval round trip. A container
// counts only if its contents do: (1, [True, None]) passes, (1, {2}) does not, because a set is
// not plain.
bool is_plain(PyObject* o) {
    if (o == Py_None || PyBool_Check(o) || PyLong_Check(o) || PyFloat_Check(o) || PyUnicode_Check(o)) return true;
    if (PyList_Check(o) || PyTuple_Check(o)) {
        py::Ref seq = py::Ref::steal(PySequence_Fast(o, ""));
        if (!seq) {
            PyErr_Clear();
            return false;
        }
        const Py_ssize_t n = PySequence_Size(seq.get());
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::Ref item = py::Ref::steal(PySequence_GetItem(seq.get(), i));
            if (!item || !is_plain(item.get())) {
                PyErr_Clear();
                return false;
            }
        }
        return true;
    }
    if (PyDict_Check(o)) {
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(o, &pos, &k, &v))
            if (!is_plain(k) || !is_plain(v)) return false;
        return true;
    }
    return false;
}

// The repr when it evaluates back to an equal object (with the value's type in scope), else
// "...". Interpreter lock held; every Python error is dropped.
std::string evaluated_text(const DefaultValue& value) {
    try {
        py::Ref obj = value.to_python();
        py::Ref repr = py::Ref::check(PyObject_Repr(obj.get()));
        std::string text = py::to_string(repr.get());
        if (is_plain(obj.get())) return text;
        // A repr such as LogLevel.Info starts with the name of the type, so eval needs that name
        // in its globals.
        PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj.get()));
        py::Ref type_name = py::getattr(type, "__name__");
        py::Ref builtins = py::Ref::check(PyImport_ImportModule("builtins"));
        py::Ref globals = py::Ref::check(PyDict_New());
        if (PyDict_SetItem(globals.get(), type_name.get(), type) < 0) throw py::ErrorAlreadySet{};
        if (PyDict_SetItemString(globals.get(), "__builtins__", builtins.get()) < 0) throw py::ErrorAlreadySet{};
        py::Ref eval = py::getattr(builtins.get(), "eval");
        py::Ref args = py::tuple({repr.get(), globals.get()});
        py::Ref back = py::call(eval.get(), args.get());
        const int equal = PyObject_RichCompareBool(back.get(), obj.get(), Py_EQ);
        if (equal == 1) return text;
        if (equal < 0) PyErr_Clear();
        return "...";
    } catch (const py::ErrorAlreadySet&) {
        PyErr_Clear();
        return "...";
    }
}

}  // namespace

std::string_view DefaultText::text() {
    if (state_.load(std::memory_order_acquire) == Done) return text_;
    // A None default needs no interpreter.
    const bool with_python = !value_.is_none;
    PyGILState_STATE gil{};
    if (with_python) gil = PyGILState_Ensure();
    for (;;) {
        std::uint8_t expected = Empty;
        // On failure the exchange writes the state it found into expected, so Done leaves the loop
        // and Computing goes on to the wait.
        if (state_.compare_exchange_strong(expected, Computing, std::memory_order_acquire)) {
            if (with_python) {
                const std::string t = evaluated_text(value_);
                // Callers get views of this buffer, so it has to outlive t, which ends with this
                // block.
                char* owned = new char[t.size() + 1];
                std::memcpy(owned, t.c_str(), t.size() + 1);
                text_ = owned;
            } else {
                text_ = "None";
            }
            // text_ is written before this release store, so a thread that reads Done with acquire
            // also sees the text.
            state_.store(Done, std::memory_order_release);
            state_.notify_all();
            break;
        }
        if (expected == Done) break;
        // The computing thread may need the interpreter lock meanwhile.
        PyThreadState* saved = with_python ? PyEval_SaveThread() : nullptr;
        state_.wait(Computing, std::memory_order_acquire);
        if (saved) PyEval_RestoreThread(saved);
    }
    if (with_python) PyGILState_Release(gil);
    return text_;
}

}  // namespace qv::stubs
