// The module's entry point: the logging bridge, the version line, then every class and
// function in their fixed order.
#include <vector>

#include "python/binding/errors.hpp"
#include "python/module_items.hpp"
#include "python/py_logging.hpp"
#include "utils/logging.hpp"

namespace qv::python {

namespace {

constexpr const char* kTarget = "qv_halvex_sdk::python::py_mod";

// Order is part of the API: it is the order of `__all__`.
std::vector<py::ModuleItem> registration_table() {
    return {
        // classes
        // functions
        get_sdk_version_item(),
        available_usb_ports_item(),
        list_available_ports_item(),
    };
}

PyObject* on_exit(PyObject*, PyObject*) {
    // From here on, worker threads must not call into the interpreter.
    py::mark_finalizing();
    Py_RETURN_NONE;
}

PyMethodDef g_on_exit_def{"_qv_halvex_sdk_exit", &on_exit, METH_NOARGS, nullptr};

void register_exit_hook() {
    py::Ref atexit = py::Ref::check(PyImport_ImportModule("atexit"));
    py::Ref fn = py::Ref::check(PyCFunction_NewEx(&g_on_exit_def, nullptr, nullptr));
    py::call_method(atexit.get(), "register", fn.get());
}

void main_mod(PyObject* module) {
    install_logging_bridge();
    QV_INFO(kTarget, "qv_halvex_sdk version: {}", kSdkVersion);
    for (const auto& item : registration_table()) item.add(module);
    register_exit_hook();
}

PyModuleDef g_module_def = {PyModuleDef_HEAD_INIT, "main_mod", nullptr, -1, nullptr,
                            nullptr, nullptr, nullptr, nullptr};

PyObject* g_module = nullptr;  // the module once initialised; never released

}  // namespace

}  // namespace qv::python

PyMODINIT_FUNC PyInit_main_mod() {
    using namespace qv;
    return py::boundary(
        []() -> PyObject* {
            if (python::g_module) {
                py::raise(PyExc_ImportError,
                          "qv_halvex_sdk.main_mod may only be initialized once per interpreter process");
            }
            py::Ref module = py::Ref::check(PyModule_Create(&python::g_module_def));
            python::main_mod(module.get());
            python::g_module = module.clone().release();
            return module.release();
        },
        static_cast<PyObject*>(nullptr));
}
