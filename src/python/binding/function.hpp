// Module functions, methods and constructors from a table of specs: each entry names its C++
// implementation, whose parameter types drive argument conversion.
#pragma once

#include <array>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "python/binding/convert.hpp"

namespace qv::py {

struct FnSpec {
    const char* name;
    // "(a, b=1)" for functions and constructors, "($self, a)" for methods, "()" without args.
    const char* signature;
    const char* doc;  // text after the signature lines; may be empty
    // Class name for methods and constructors: errors name "Class.method()".
    const char* owner = nullptr;
    // Calls with no arguments at all use the interpreter's no-argument form.
    bool no_args = false;
};

struct ParsedSignature {
    std::vector<std::string> names;
    std::vector<bool> has_default;
    std::string display;  // "name()" or "Class.name()" for error texts
};

ParsedSignature parse_signature(const FnSpec& spec);
// "name(sig)\n--\n\ndoc": the interpreter takes the first part as the text signature.
const char* make_doc(const FnSpec& spec);

// Binds positional and keyword arguments to `out` (borrowed, nullptr where omitted); raises
// TypeError for the wrong count or names, or a missing required argument.
void bind_arguments(const ParsedSignature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

template <typename T>
struct IsOptionalParam : std::false_type {};
template <typename T>
struct IsOptionalParam<std::optional<T>> : std::true_type {};
template <typename T>
struct IsOptionalParam<Omittable<T>> : std::true_type {};

template <typename T>
T convert_argument(PyObject* o, const std::string& name) {
    if (!o) {
        if constexpr (IsOptionalParam<T>::value) {
            return T{};
        } else {
            throw qv::Panic(fmt::format("argument '{}' has a default but no optional type", name));
        }
    }
    try {
        return FromPy<T>::convert(o);
    } catch (const ErrorAlreadySet&) {
        rethrow_argument_error(name.c_str());
    }
}

template <typename F>
struct FnTraits;
template <typename R, typename... A>
struct FnTraits<R (*)(A...)> {
    using Result = R;
    using Args = std::tuple<std::decay_t<A>...>;
    static constexpr std::size_t arity = sizeof...(A);
};

template <typename Tuple, std::size_t... I>
Tuple convert_all(PyObject* const* slots, const ParsedSignature& sig, std::size_t first,
                  std::index_sequence<I...>) {
    // Braced initialisation converts in parameter order; the first failure ends the call.
    return Tuple{convert_argument<std::tuple_element_t<I, Tuple>>(slots[I], sig.names[I + first])...};
}

template <typename R, typename F>
Ref call_and_convert(F&& f) {
    if constexpr (std::is_void_v<R>) {
        f();
        return Ref::borrow(Py_None);
    } else {
        return ToPy<std::decay_t<R>>::convert(f());
    }
}

template <const FnSpec& Spec>
const ParsedSignature& parsed() {
    static const ParsedSignature sig = parse_signature(Spec);
    return sig;
}

// Binds and converts the Python arguments of `Impl`, skipping its first `Skip` parameters
// (the receiver of a method).
template <auto Impl, const FnSpec& Spec, std::size_t Skip>
auto convert_args(PyObject* args, PyObject* kwargs) {
    using Traits = FnTraits<decltype(Impl)>;
    constexpr std::size_t n = Traits::arity - Skip;
    const ParsedSignature& sig = parsed<Spec>();
    if (sig.names.size() != n) throw qv::Panic(fmt::format("{}: signature does not match", sig.display));
    std::array<PyObject*, n + 1> slots{};
    bind_arguments(sig, args, kwargs, slots.data());
    using AllArgs = typename Traits::Args;
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        using PyArgs = std::tuple<std::tuple_element_t<I + Skip, AllArgs>...>;
        return convert_all<PyArgs>(slots.data(), sig, 0, std::index_sequence<I...>{});
    }(std::make_index_sequence<n>{});
}

// Calls `Impl` with `prefix` (C++ values such as the receiver) and the converted arguments.
template <auto Impl, const FnSpec& Spec, std::size_t Skip, typename... Prefix>
Ref invoke(PyObject* args, PyObject* kwargs, Prefix&&... prefix) {
    auto converted = convert_args<Impl, Spec, Skip>(args, kwargs);
    return call_and_convert<typename FnTraits<decltype(Impl)>::Result>([&]() -> decltype(auto) {
        return std::apply(
            [&](auto&... a) -> decltype(auto) { return Impl(std::forward<Prefix>(prefix)..., std::move(a)...); },
            converted);
    });
}

template <auto Impl, const FnSpec& Spec>
PyObject* function_trampoline(PyObject*, PyObject* args, PyObject* kwargs) {
    return boundary([&] { return invoke<Impl, Spec, 0>(args, kwargs).release(); }, static_cast<PyObject*>(nullptr));
}

template <auto Impl, const FnSpec& Spec>
PyObject* noargs_trampoline(PyObject*, PyObject*) {
    return boundary([&] { return call_and_convert<typename FnTraits<decltype(Impl)>::Result>(Impl).release(); },
                    static_cast<PyObject*>(nullptr));
}

// A module function entry.
template <auto Impl, const FnSpec& Spec>
PyMethodDef* function_def() {
    static PyMethodDef def = [] {
        PyMethodDef d{};
        d.ml_name = Spec.name;
        if constexpr (Spec.no_args) {
            d.ml_meth = &noargs_trampoline<Impl, Spec>;
            d.ml_flags = METH_NOARGS;
        } else {
            d.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&function_trampoline<Impl, Spec>));
            d.ml_flags = METH_VARARGS | METH_KEYWORDS;
        }
        d.ml_doc = make_doc(Spec);
        return d;
    }();
    return &def;
}

}  // namespace qv::py
