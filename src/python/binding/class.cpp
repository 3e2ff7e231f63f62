/*
 * Turns a ClassSpec into a Python heap type. create_type builds the docstring, copies the spec's
 * member tables, ends each with its null entry and hands everything to PyType_FromSpec. A class
 * without a constructor gets no_constructor in its place, which raises TypeError.
 */
#include "python/binding/class.hpp"

#include <cstring>

namespace qv::py {

const char* class_doc(const ClassSpec& spec) {
    if (!spec.text_signature) return spec.doc;
    // CPython splits this text at the "--" line: Foo with "(a, b)" shows "(a, b)" as
    // __text_signature__ and the rest as __doc__.
    auto* text = new std::string(fmt::format("{}{}\n--\n\n{}", spec.name, spec.text_signature, spec.doc));
    if (std::strlen(text->c_str()) != text->size()) {
        delete text;
        raise(PyExc_ValueError, "class doc cannot contain nul bytes");
    }
    return text->c_str();
}

// Filling the slot matters: a heap type without its own tp_new inherits object's, which would give
// an instance whose storage holds no constructed value.
PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
    return boundary(
        [&]() -> PyObject* {
            raise(PyExc_TypeError, "No constructor defined for {}", type_name_of_type(type));
        },
        static_cast<PyObject*>(nullptr));
}

std::string type_name_of_type(PyTypeObject* type) {
    Ref name = getattr(reinterpret_cast<PyObject*>(type), "__name__");
    return to_string(name.get());
}

PyObject* create_type(ClassSpec& spec, std::size_t basicsize, destructor dealloc) {
    try {
        // The arrays must outlive the class object, which lives for the whole process.
        static_assert(sizeof(PyObject) > 0);
        const char* doc = class_doc(spec);
        // PyType_FromSpec takes the part before the last dot as __module__, here builtins.
        auto* qualname = new std::string(fmt::format("builtins.{}", spec.name));
        auto* methods = new std::vector<PyMethodDef>(spec.methods);
        methods->push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
        auto* getters = new std::vector<PyGetSetDef>(spec.getters);
        getters->push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
        auto* slots = new std::vector<PyType_Slot>{
            {Py_tp_doc, const_cast<char*>(doc)},
            {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
            {Py_tp_new, reinterpret_cast<void*>(spec.ctor ? spec.ctor : &no_constructor)},
            {Py_tp_methods, methods->data()},
            {Py_tp_getset, getters->data()},
        };
        slots->insert(slots->end(), spec.slots.begin(), spec.slots.end());
        slots->push_back(PyType_Slot{0, nullptr});
        // Without Py_TPFLAGS_BASETYPE, Python code cannot subclass the type.
        PyType_Spec ts{qualname->c_str(), static_cast<int>(basicsize), 0, Py_TPFLAGS_DEFAULT, slots->data()};
        // Gives null with the Python error set on failure, as the catch below does.
        return PyType_FromSpec(&ts);
    } catch (const ErrorAlreadySet&) {
        return nullptr;
    }
}

}  // namespace qv::py
