// Heap types that hold one C++ value each. A class is described by a `PyClass<T>`
// specialisation and created once per process, on first need.
#pragma once

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "python/binding/function.hpp"

namespace qv::py {

struct ClassSpec {
    const char* name;            // bare class name; the qualified name is "builtins.<name>"
    const char* text_signature;  // constructor's "(a, b)", or nullptr without a constructor
    const char* doc;             // docstring, may be empty
    newfunc ctor = nullptr;      // nullptr: calling the class raises "No constructor defined for {}"
    std::vector<PyMethodDef> methods;
    std::vector<PyGetSetDef> getters;
    std::vector<PyType_Slot> slots;  // further slots (compare, repr, hash, ...)
    // Called once after the class object exists (class attributes such as enum members).
    void (*after_create)(PyObject* type) = nullptr;
};

// Specialise with `static ClassSpec spec();`.
template <typename T>
struct PyClass;

template <typename T>
concept BoundClass = requires { PyClass<T>::spec(); };

template <typename T>
struct Instance {
    PyObject ob_base;
    alignas(T) unsigned char storage[sizeof(T)];
    T* value() { return std::launder(reinterpret_cast<T*>(storage)); }
};

// "Name(sig)\n--\n\ndoc" for a class with a constructor, else the docstring alone.
const char* class_doc(const ClassSpec& spec);
PyObject* create_type(ClassSpec& spec, std::size_t basicsize, destructor dealloc);
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);
std::string type_name_of_type(PyTypeObject* type);

template <typename T>
void dealloc_instance(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    reinterpret_cast<Instance<T>*>(self)->value()->~T();
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
    free_fn(self);
    Py_DECREF(tp);
}

// The class object of T (borrowed, lives for the process); throws ErrorAlreadySet when it
// cannot be created, and a later request tries again.
template <BoundClass T>
PyTypeObject* type_object() {
    static PyObject* cell = nullptr;  // filled under the interpreter lock
    if (cell) return reinterpret_cast<PyTypeObject*>(cell);
    static ClassSpec* spec = new ClassSpec(PyClass<T>::spec());
    PyObject* type = create_type(*spec, sizeof(Instance<T>), &dealloc_instance<T>);
    if (!type) throw ErrorAlreadySet{};
    if (cell) {  // a nested request filled it first
        Py_DECREF(type);
    } else {
        cell = type;
        if (spec->after_create) spec->after_create(type);
    }
    return reinterpret_cast<PyTypeObject*>(cell);
}

// The class object when an instance must be made: failure is a panic naming the class.
template <BoundClass T>
PyTypeObject* type_object_or_panic() {
    try {
        return type_object<T>();
    } catch (const ErrorAlreadySet&) {
        PyErr_Clear();
        throw qv::Panic(fmt::format("failed to create type object for {}", PyClass<T>::spec().name));
    }
}

template <BoundClass T>
Ref make_instance_of(PyTypeObject* type, T value) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* obj = alloc(type, 0);
    if (!obj) throw ErrorAlreadySet{};
    new (reinterpret_cast<Instance<T>*>(obj)->storage) T(std::move(value));
    return Ref::steal(obj);
}

template <BoundClass T>
Ref make_instance(T value) {
    return make_instance_of<T>(type_object_or_panic<T>(), std::move(value));
}

template <BoundClass T>
bool is_instance(PyObject* o) {
    return PyObject_TypeCheck(o, type_object_or_panic<T>());
}

// The value inside an instance whose type has been checked (the receiver of a method).
template <BoundClass T>
T& value_of(PyObject* self) {
    return *reinterpret_cast<Instance<T>*>(self)->value();
}

template <BoundClass T>
struct FromPy<T> {
    static T convert(PyObject* o) {
        if (!is_instance<T>(o)) raise_cannot_convert(o, PyClass<T>::spec().name);
        return value_of<T>(o);
    }
};

template <BoundClass T>
struct ToPy<T> {
    static Ref convert(const T& v) { return make_instance<T>(v); }
};

// --- members of a class ---

template <auto Impl, const FnSpec& Spec, BoundClass T>
PyObject* method_trampoline(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary([&] { return invoke<Impl, Spec, 1>(args, kwargs, value_of<T>(self)).release(); },
                    static_cast<PyObject*>(nullptr));
}

template <auto Impl, const FnSpec& Spec, BoundClass T>
PyObject* method_noargs_trampoline(PyObject* self, PyObject*) {
    return boundary(
        [&] { return call_and_convert<typename FnTraits<decltype(Impl)>::Result>([&] { return Impl(value_of<T>(self)); }).release(); },
        static_cast<PyObject*>(nullptr));
}

// A method entry: `Impl` takes the receiver's value (T&) first, then the Python arguments.
template <BoundClass T, auto Impl, const FnSpec& Spec>
PyMethodDef method() {
    PyMethodDef d{};
    d.ml_name = Spec.name;
    if constexpr (Spec.no_args) {
        d.ml_meth = &method_noargs_trampoline<Impl, Spec, T>;
        d.ml_flags = METH_NOARGS;
    } else {
        d.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method_trampoline<Impl, Spec, T>));
        d.ml_flags = METH_VARARGS | METH_KEYWORDS;
    }
    d.ml_doc = make_doc(Spec);
    return d;
}

// A static method entry: `Impl` takes the Python arguments only.
template <auto Impl, const FnSpec& Spec>
PyMethodDef static_method() {
    PyMethodDef d{};
    d.ml_name = Spec.name;
    d.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&function_trampoline<Impl, Spec>));
    d.ml_flags = METH_VARARGS | METH_KEYWORDS | METH_STATIC;
    d.ml_doc = make_doc(Spec);
    return d;
}

template <typename T>
struct Unwrap {
    static T get(T v) { return v; }
};
template <typename T>
struct Unwrap<PyResult<T>> {
    static T get(PyResult<T> r) {
        if (!r) {
            r.error().restore();
            throw ErrorAlreadySet{};
        }
        return std::move(*r);
    }
};

// A constructor: `Impl` returns the new value (or a PyResult of it) from the converted
// arguments.
template <BoundClass T, auto Impl, const FnSpec& Spec>
PyObject* constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return boundary(
        [&] {
            auto converted = convert_args<Impl, Spec, 0>(args, kwargs);
            using R = typename FnTraits<decltype(Impl)>::Result;
            T value = Unwrap<R>::get(std::apply([](auto&... a) { return Impl(std::move(a)...); }, converted));
            return make_instance_of<T>(type, std::move(value)).release();
        },
        static_cast<PyObject*>(nullptr));
}

template <auto Getter>
struct GetterTraits;
template <typename T, typename V, V T::*Member>
struct GetterTraits<Member> {
    using Class = T;
    static Ref get(const T& v) { return ToPy<V>::convert(v.*Member); }
};
template <typename T, typename R, R (*Fn)(const T&)>
struct GetterTraits<Fn> {
    using Class = T;
    static Ref get(const T& v) { return ToPy<std::decay_t<R>>::convert(Fn(v)); }
};

template <auto Getter>
PyObject* getter_trampoline(PyObject* self, void*) {
    using G = GetterTraits<Getter>;
    return boundary([&] { return G::get(value_of<typename G::Class>(self)).release(); },
                    static_cast<PyObject*>(nullptr));
}

// A read-only attribute from a data member (`&T::field`) or a function `R f(const T&)`.
template <auto Getter>
PyGetSetDef getter(const char* name, const char* doc = nullptr) {
    return PyGetSetDef{name, &getter_trampoline<Getter>, nullptr, doc, nullptr};
}

}  // namespace qv::py
