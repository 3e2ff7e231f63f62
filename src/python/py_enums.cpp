// One generic class definition, instantiated per enumeration: construction from any integer
// through from_value, equality against the class or an integer of its width (no ordering,
// no hash, no index conversion), int(), "Class.Member" as repr and str, and one class
// attribute per member in declaration order.
#include "python/py_enums.hpp"

#include <cstdint>

namespace qv::py {

namespace {

using Value = std::uint16_t;

template <PythonEnum E>
const EnumDescriptor& desc() {
    return enum_descriptor<E>();
}

// Any int or __index__ object in the signed 64-bit range; the host's OverflowError beyond it
// reaches Python unchanged.
template <PythonEnum E>
E construct(Object value) {
    PyObject* index = PyNumber_Index(value.ref.get());
    if (!index) rethrow_argument_error("value");
    Ref owned = Ref::steal(index);
    const long long v = PyLong_AsLongLong(owned.get());
    if (v == -1 && PyErr_Occurred()) throw ErrorAlreadySet{};
    return from_value<E>(v);
}

template <PythonEnum E>
struct Ctor {
    static constexpr FnSpec spec{"__new__", "(value)", "", EnumTable<E>::class_name.data()};
};

template <PythonEnum E>
Value int_value(const E& e) {
    return to_value(e);
}

// An integer of the class's width, or nothing; a failed conversion is not an error here.
template <PythonEnum E>
std::optional<Value> comparable_int(PyObject* o) {
    try {
        if constexpr (EnumTable<E>::bits == 8)
            return FromPy<std::uint8_t>::convert(o);
        else
            return FromPy<std::uint16_t>::convert(o);
    } catch (const ErrorAlreadySet&) {
        PyErr_Clear();
        return std::nullopt;
    }
}

template <PythonEnum E>
PyObject* richcompare(PyObject* self, PyObject* other, int op) {
    return boundary(
        [&]() -> PyObject* {
            if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
            const Value a = to_value(value_of<E>(self));
            std::optional<Value> b;
            if (PyObject_TypeCheck(other, type_object<E>()))
                b = to_value(value_of<E>(other));
            else
                b = comparable_int<E>(other);
            if (!b) Py_RETURN_NOTIMPLEMENTED;
            return Ref::borrow((a == *b) == (op == Py_EQ) ? Py_True : Py_False).release();
        },
        static_cast<PyObject*>(nullptr));
}

template <PythonEnum E>
PyObject* repr(PyObject* self) {
    return boundary([&] { return str(qualified_name(value_of<E>(self))).release(); },
                    static_cast<PyObject*>(nullptr));
}

template <PythonEnum E>
PyObject* as_int(PyObject* self) {
    return boundary([&] { return to_py(int_value(value_of<E>(self))).release(); },
                    static_cast<PyObject*>(nullptr));
}

// One instance per member, stored on the class in declaration order.
template <PythonEnum E>
void add_members(PyObject* type) {
    auto* tp = reinterpret_cast<PyTypeObject*>(type);
    for (const auto& m : desc<E>().members) {
        Ref member = make_instance_of<E>(tp, static_cast<E>(m.value));
        const std::string name(m.name);
        if (PyObject_SetAttrString(type, name.c_str(), member.get()) < 0) throw ErrorAlreadySet{};
    }
}

}  // namespace

template <PythonEnum E>
ClassSpec PyClass<E>::spec() {
    // LogLevel is the one class without a fallback: no constructor, no int_value.
    constexpr bool constructible = EnumTable<E>::has_fallback;
    ClassSpec s{};
    s.name = EnumTable<E>::class_name.data();
    s.text_signature = constructible ? "(value)" : nullptr;
    s.doc = "";
    if constexpr (constructible) {
        s.ctor = &constructor<E, &construct<E>, Ctor<E>::spec>;
        s.getters.push_back(getter<&int_value<E>>("int_value", "Get the integer value of the enum"));
    }
    s.slots = {
        {Py_tp_richcompare, reinterpret_cast<void*>(&richcompare<E>)},
        {Py_tp_repr, reinterpret_cast<void*>(&repr<E>)},
        {Py_tp_str, reinterpret_cast<void*>(&repr<E>)},
        {Py_nb_int, reinterpret_cast<void*>(&as_int<E>)},
    };
    s.after_create = &add_members<E>;
    return s;
}

#define QV_X_INSTANTIATE_ENUM_CLASS(E) template struct PyClass<::qv::E>;
QV_PYTHON_ENUMS(QV_X_INSTANTIATE_ENUM_CLASS)
#undef QV_X_INSTANTIATE_ENUM_CLASS

}  // namespace qv::py
