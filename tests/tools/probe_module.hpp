// Start-up shared by the test-only extension modules: each installs its own logging bridge
// (its copy of the facade is separate from the SDK module's), adds its functions, and keeps
// its worker threads out of the interpreter once it starts shutting down.
#pragma once

#include <initializer_list>

#include "python/binding/module.hpp"
#include "python/py_logging.hpp"

namespace qv::probe {

inline PyObject* on_probe_exit(PyObject*, PyObject*) {
    py::shut_out_worker_threads(2000);
    Py_RETURN_NONE;
}
inline PyMethodDef g_probe_exit_def{"_qv_probe_exit", &on_probe_exit, METH_NOARGS, nullptr};

// The body of a test module's PyInit function.
inline PyObject* make_probe_module(PyModuleDef* def, std::initializer_list<py::ModuleItem> items) {
    return py::boundary(
        [&]() -> PyObject* {
            py::Ref module = py::Ref::check(PyModule_Create(def));
            python::install_logging_bridge();
            if (!py::panic_exception_type()) throw py::ErrorAlreadySet{};
            for (const auto& item : items) item.add(module.get());
            py::Ref atexit = py::Ref::check(PyImport_ImportModule("atexit"));
            py::Ref fn = py::Ref::check(PyCFunction_NewEx(&g_probe_exit_def, nullptr, nullptr));
            py::call_method(atexit.get(), "register", fn.get());
            return module.release();
        },
        static_cast<PyObject*>(nullptr));
}

}  // namespace qv::probe
