// Conversions between Python objects and C++ values. `FromPy<T>::convert` throws
// ErrorAlreadySet with TypeError or OverflowError set; `ToPy<T>::convert` gives a new reference.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "python/binding/errors.hpp"
#include "python/binding/py.hpp"

namespace qv::py {

// Left undefined, so that using a type without a specialisation fails to compile.
template <typename T>
struct FromPy;
template <typename T>
struct ToPy;

template <typename T>
T extract(PyObject* o) {
    return FromPy<T>::convert(o);
}
template <typename T>
Ref to_py(const T& v) {
    return ToPy<T>::convert(v);
}

// A parameter that may be left out (its default applies) but, unlike std::optional, does
// not accept None.
template <typename T>
struct Omittable : std::optional<T> {
    using std::optional<T>::optional;
    using std::optional<T>::operator=;
};

// Raw bytes, returned to Python as `bytes`.
struct Bytes {
    // The wrapper selects bytes on the way out; a plain std::string becomes a str instead.
    std::string data;
};

// An operation without a value completes with an empty tuple.
struct EmptyTuple {};

// Any Python object, passed through unchanged.
struct Object {
    Ref ref;
};

[[noreturn]] void raise_int_overflow();
[[noreturn]] void raise_cannot_convert(PyObject* o, const char* target);

// std::integral holds for bool too; leaving it out keeps it to its own, stricter conversion.
template <typename T>
    requires std::integral<T> && (!std::same_as<T, bool>)
struct FromPy<T> {
    static T convert(PyObject* o) {
        // Takes an int or any object with __index__. A float has none, so 3.0 raises TypeError
        // instead of being truncated.
        Ref idx = Ref::check(PyNumber_Index(o));
        if constexpr (std::is_signed_v<T>) {
            long long v = PyLong_AsLongLong(idx.get());
            if (v == -1 && PyErr_Occurred()) {
                // Replaces CPython's message, so that a number too large for long long reports the
                // same text as one too large for T. Other errors pass through unchanged.
                if (PyErr_ExceptionMatches(PyExc_OverflowError)) raise_int_overflow();
                throw ErrorAlreadySet{};
            }
            // Makes the cast below lossless: for an 8-bit T, 127 passes and 128 raises. For a
            // 64-bit T the call above has already done the check.
            if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) raise_int_overflow();
            return static_cast<T>(v);
        } else {
            unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
            // All bits set is both the error marker and the largest 64-bit value, hence the second
            // test. Negative numbers fail here with OverflowError, so -1 never wraps round to 255
            // in an 8-bit T.
            if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
                if (PyErr_ExceptionMatches(PyExc_OverflowError)) raise_int_overflow();
                throw ErrorAlreadySet{};
            }
            if (v > std::numeric_limits<T>::max()) raise_int_overflow();
            return static_cast<T>(v);
        }
    }
};

template <>
struct FromPy<bool> {
    static bool convert(PyObject* o);
};
template <>
struct FromPy<double> {
    static double convert(PyObject* o);
};
template <>
struct FromPy<float> {
    // Unlike the integer conversions, this accepts a loss of precision: 0.1 arrives as the nearest
    // float.
    static float convert(PyObject* o) { return static_cast<float>(FromPy<double>::convert(o)); }
};
template <>
struct FromPy<std::string> {
    static std::string convert(PyObject* o);
};
template <>
struct FromPy<Object> {
    static Object convert(PyObject* o) { return Object{Ref::borrow(o)}; }
};

void check_sequence(PyObject* o);

template <typename T>
struct FromPy<std::vector<T>> {
    static std::vector<T> convert(PyObject* o) {
        check_sequence(o);
        // The length is read once. Converting an item can run Python code that changes the
        // sequence: items added meanwhile are ignored, and a missing one makes PySequence_GetItem
        // fail with IndexError.
        Py_ssize_t n = PySequence_Size(o);
        if (n < 0) throw ErrorAlreadySet{};
        std::vector<T> out;
        out.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            // PySequence_GetItem gives a new reference, which the Ref holds while the item is
            // converted. One bad item fails the whole call, and the partial vector is dropped.
            Ref item = Ref::check(PySequence_GetItem(o, i));
            out.push_back(FromPy<T>::convert(item.get()));
        }
        return out;
    }
};

template <typename T>
struct FromPy<std::optional<T>> {
    static std::optional<T> convert(PyObject* o) {
        // None is tested before T's conversion sees it, so even a T that would accept None, such
        // as Object, yields an empty optional.
        if (o == Py_None) return std::nullopt;
        return FromPy<T>::convert(o);
    }
};

template <typename T>
struct FromPy<Omittable<T>> {
    // None gets no special treatment and goes to T's conversion, which for an integer raises
    // TypeError. The result always holds a value, so an empty Omittable can only come from
    // elsewhere.
    static Omittable<T> convert(PyObject* o) { return Omittable<T>(FromPy<T>::convert(o)); }
};

// --- C++ to Python ---

template <typename T>
    requires std::integral<T> && (!std::same_as<T, bool>)
struct ToPy<T> {
    // Widening to 64 bits first lets two CPython calls serve every width without changing the
    // value.
    static Ref convert(T v) {
        if constexpr (std::is_signed_v<T>) return Ref::check(PyLong_FromLongLong(v));
        else return Ref::check(PyLong_FromUnsignedLongLong(v));
    }
};
template <>
struct ToPy<bool> {
    static Ref convert(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
};
template <typename T>
    requires std::floating_point<T>
struct ToPy<T> {
    static Ref convert(T v) { return Ref::check(PyFloat_FromDouble(static_cast<double>(v))); }
};
template <>
struct ToPy<std::string> {
    static Ref convert(const std::string& v) { return str(v); }
};
template <>
struct ToPy<Bytes> {
    static Ref convert(const Bytes& v) { return bytes(v.data); }
};
template <>
struct ToPy<EmptyTuple> {
    // Gives (), whereas std::monostate below gives None; callers in Python can tell the two apart.
    static Ref convert(const EmptyTuple&) { return Ref::check(PyTuple_New(0)); }
};
template <>
struct ToPy<std::monostate> {
    static Ref convert(const std::monostate&) { return Ref::borrow(Py_None); }
};
template <>
struct ToPy<Object> {
    static Ref convert(const Object& o) { return o.ref.clone(); }
};
template <>
struct ToPy<Ref> {
    static Ref convert(const Ref& r) { return r.clone(); }
};
template <typename T>
struct ToPy<std::vector<T>> {
    static Ref convert(const std::vector<T>& v) {
        Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(v.size())));
        for (std::size_t i = 0; i < v.size(); ++i) {
            // PyList_SetItem takes over the reference, hence release(). If a conversion throws
            // midway, the list is freed with its remaining slots still null, which CPython allows.
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), ToPy<T>::convert(v[i]).release());
        }
        return list;
    }
};
template <typename T, std::size_t N>
struct ToPy<std::array<T, N>> {
    static Ref convert(const std::array<T, N>& v) {
        return ToPy<std::vector<T>>::convert(std::vector<T>(v.begin(), v.end()));
    }
};
template <typename T>
struct ToPy<std::optional<T>> {
    static Ref convert(const std::optional<T>& v) {
        // Nesting is lost here: an empty outer optional and an empty inner one both become None.
        if (!v) return Ref::borrow(Py_None);
        return ToPy<T>::convert(*v);
    }
};

// Results of Python-callable functions: a value, or an error raised at the boundary.
template <typename T>
using PyResult = std::expected<T, PendingError>;

// Raises nothing yet: type and message travel in the result until ToPy<PyResult<T>> or Unwrap
// restores them.
inline std::unexpected<PendingError> py_error(PyObject* type, std::string message) {
    return std::unexpected<PendingError>(PendingError{type, std::move(message)});
}

template <typename T>
struct ToPy<PyResult<T>> {
    static Ref convert(const PyResult<T>& r) {
        if (!r) {
            // The Python error must be set before the throw, because ErrorAlreadySet carries no
            // details of its own.
            r.error().restore();
            throw ErrorAlreadySet{};
        }
        return ToPy<T>::convert(*r);
    }
};

}  // namespace qv::py
