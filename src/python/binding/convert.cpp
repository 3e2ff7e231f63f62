/*
 * Holds the conversions that need no template, and the raisers that the templates share. The
 * raisers leave by exception, so code after a call to one is not reached. Each check is made on
 * the object's type first, except for double, which relies on CPython's own conversion.
 */
#include "python/binding/convert.hpp"

namespace qv::py {

void raise_int_overflow() {
    // Callers may arrive with CPython's own OverflowError pending or with none.
    PyErr_Clear();
    raise(PyExc_OverflowError, "out of range integral type conversion attempted");
}

void raise_cannot_convert(PyObject* o, const char* target) {
    raise(PyExc_TypeError, "'{}' object cannot be converted to '{}'", type_name(o), target);
}

namespace {

// numpy's boolean scalar, accepted wherever a bool is.
bool is_numpy_bool(PyObject* o) {
    // Matching by module and name avoids any need to import numpy.
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
    PyObject* module = PyObject_GetAttrString(type, "__module__");
    if (!module) {
        PyErr_Clear();
        return false;
    }
    Ref m = Ref::steal(module);
    if (!PyUnicode_Check(m.get()) || PyUnicode_CompareWithASCIIString(m.get(), "numpy") != 0) return false;
    std::string name = type_name(o);
    return name == "bool_" || name == "bool";
}

}  // namespace

bool FromPy<bool>::convert(PyObject* o) {
    // Identity is enough, as bool has just two instances; an int such as 1 is refused.
    if (o == Py_True) return true;
    if (o == Py_False) return false;
    if (is_numpy_bool(o)) {
        int r = PyObject_IsTrue(o);
        if (r < 0) throw ErrorAlreadySet{};
        return r == 1;
    }
    raise_cannot_convert(o, "PyBool");
}

double FromPy<double>::convert(PyObject* o) {
    double v = PyFloat_AsDouble(o);
    // -1.0 is also a valid value, so only a pending error marks failure.
    if (v == -1.0 && PyErr_Occurred()) throw ErrorAlreadySet{};
    return v;
}

std::string FromPy<std::string>::convert(PyObject* o) {
    if (!PyUnicode_Check(o)) raise_cannot_convert(o, "PyString");
    return to_string(o);
}

void check_sequence(PyObject* o) {
    // A str passes PySequence_Check, so "abc" would otherwise be read as three items.
    if (PyUnicode_Check(o)) raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
    if (!PySequence_Check(o)) raise_cannot_convert(o, "Sequence");
}

}  // namespace qv::py
