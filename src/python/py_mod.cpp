#include <Python.h>

static PyModuleDef g_module_def = {PyModuleDef_HEAD_INIT, "main_mod", nullptr, -1, nullptr,
                                   nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit_main_mod() { return PyModule_Create(&g_module_def); }
