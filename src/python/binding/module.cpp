/*
 * Publishes objects on a module. Functions and classes both pass through add_object, which lists
 * the name in `__all__` before it sets the attribute.
 */
#include "python/binding/module.hpp"

namespace qv::py {

void append_to_all(PyObject* module, const char* name) {
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    Ref all_ref;
    if (!all) {
        // Only a missing attribute means that the list has yet to be created; other errors pass
        // through.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw ErrorAlreadySet{};
        PyErr_Clear();
        all_ref = Ref::check(PyList_New(0));
        if (PyObject_SetAttrString(module, "__all__", all_ref.get()) < 0) throw ErrorAlreadySet{};
    } else {
        all_ref = Ref::steal(all);
        if (!PyList_Check(all_ref.get())) raise(PyExc_TypeError, "`__all__` must be a list");
    }
    Ref n = str(name);
    if (PyList_Append(all_ref.get(), n.get()) < 0) {
        PyErr_Clear();
        throw qv::Panic("could not append __name__ to __all__");
    }
}

void add_object(PyObject* module, const char* name, PyObject* obj) {
    append_to_all(module, name);
    if (PyObject_SetAttrString(module, name, obj) < 0) throw ErrorAlreadySet{};
}

// The function object keeps a pointer to `def`, which must therefore outlive it.
void add_function(PyObject* module, PyMethodDef* def) {
    Ref modname = getattr(module, "__name__");
    Ref fn = Ref::check(PyCFunction_NewEx(def, module, modname.get()));
    add_object(module, def->ml_name, fn.get());
}

}  // namespace qv::py
