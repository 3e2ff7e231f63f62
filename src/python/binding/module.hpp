// Adding classes and functions to the module, each name also appended to `__all__`.
#pragma once

#include "python/binding/class.hpp"
#include "python/binding/stub_types.hpp"

namespace qv::py {

void append_to_all(PyObject* module, const char* name);
void add_object(PyObject* module, const char* name, PyObject* obj);
void add_function(PyObject* module, PyMethodDef* def);

// One entry of the module's registration table.
struct ModuleItem {
    const char* name;
    void (*add)(PyObject* module);
};

template <BoundClass T>
ModuleItem class_item() {
    return ModuleItem{PyClass<T>::spec().name, [](PyObject* module) {
                          PyTypeObject* type = type_object<T>();
                          add_object(module, PyClass<T>::spec().name, reinterpret_cast<PyObject*>(type));
                      }};
}

// A module function; its type-stub record comes from the same implementation and spec.
template <auto Impl, const FnSpec& Spec>
ModuleItem function_item() {
    static_cast<void>(&stubs::FunctionRecord<Impl, Spec>::registration);
    return ModuleItem{Spec.name, [](PyObject* module) { add_function(module, function_def<Impl, Spec>()); }};
}

}  // namespace qv::py
