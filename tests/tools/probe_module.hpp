// What every test-only extension module does at import: the logging bridge, the panic
// exception, its functions, and the exit hook that keeps runtime threads away from a
// finalizing interpreter.
#pragma once

#include <span>

#include "python/binding/errors.hpp"
#include "python/binding/module.hpp"
#include "python/py_logging.hpp"

namespace qv::probe {

inline PyObject* probe_exit(PyObject*, PyObject*) {
    py::shut_out_worker_threads(2000);
    Py_RETURN_NONE;
}

// The body of a probe's PyInit function.
inline PyObject* init_probe_module(PyModuleDef& def, std::span<const py::ModuleItem> items) {
    static PyMethodDef exit_def{"_qv_probe_exit", &probe_exit, METH_NOARGS, nullptr};
    return py::boundary(
        [&]() -> PyObject* {
            py::Ref module = py::Ref::check(PyModule_Create(&def));
            python::install_logging_bridge();
            if (!py::panic_exception_type()) throw py::ErrorAlreadySet{};
            for (const auto& item : items) item.add(module.get());
            py::Ref atexit = py::Ref::check(PyImport_ImportModule("atexit"));
            py::Ref fn = py::Ref::check(PyCFunction_NewEx(&exit_def, nullptr, nullptr));
            py::call_method(atexit.get(), "register", fn.get());
            return module.release();
        },
        static_cast<PyObject*>(nullptr));
}

}  // namespace qv::probe
