// Type-stub records derived from the binding's own declarations: the stub type of a C++
// parameter or result type, default values parsed from a text signature, and the record of a
// module function built from the same implementation and spec that register it.
#pragma once

#include <array>
#include <concepts>
#include <optional>
#include <string_view>
#include <vector>

#include "python/binding/class.hpp"
#include "python/binding/stubs.hpp"

namespace qv::stubs {

template <auto V>
py::Ref default_to_python() {
    return py::to_py(V);
}

template <typename T, bool Param>
struct StubTypeOf;

// The stub type of a C++ type as a parameter (lists are sequences) or as a result (lists).
template <typename T, bool Param>
inline constexpr const TypeDesc& stub_type = StubTypeOf<std::remove_cvref_t<T>, Param>::desc;

template <typename T>
std::string_view class_name_of() {
    return py::PyClass<T>::spec().name;
}

template <bool P>
struct StubTypeOf<void, P> {
    static constexpr const TypeDesc& desc = kNone;
};
template <bool P>
struct StubTypeOf<bool, P> {
    static constexpr const TypeDesc& desc = kBool;
};
template <typename T, bool P>
    requires std::integral<T> && (!std::same_as<T, bool>)
struct StubTypeOf<T, P> {
    static constexpr const TypeDesc& desc = kInt;
};
template <typename T, bool P>
    requires std::floating_point<T>
struct StubTypeOf<T, P> {
    static constexpr const TypeDesc& desc = kFloat;
};
template <bool P>
struct StubTypeOf<std::string, P> {
    static constexpr const TypeDesc& desc = kStr;
};
// Awaitables, Python objects passed through and raw bytes.
template <typename T, bool P>
    requires std::same_as<T, py::Ref> || std::same_as<T, py::Object> || std::same_as<T, py::Bytes>
struct StubTypeOf<T, P> {
    static constexpr const TypeDesc& desc = kAny;
};
template <typename T, bool P>
struct StubTypeOf<std::optional<T>, P> {
    static constexpr TypeDesc desc{TypeForm::Optional, {}, &stub_type<T, P>};
};
// Left out, its default applies; None is refused: the plain type.
template <typename T, bool P>
struct StubTypeOf<py::Omittable<T>, P> {
    static constexpr const TypeDesc& desc = stub_type<T, P>;
};
template <typename T, bool P>
struct StubTypeOf<py::PyResult<T>, P> {
    static constexpr const TypeDesc& desc = stub_type<T, P>;
};
template <typename T, bool P>
struct StubTypeOf<std::vector<T>, P> {
    static constexpr TypeDesc desc{P ? TypeForm::Sequence : TypeForm::List, {}, &stub_type<T, P>};
};
template <typename T, std::size_t N, bool P>
struct StubTypeOf<std::array<T, N>, P> {
    static constexpr TypeDesc desc{P ? TypeForm::Sequence : TypeForm::List, {}, &stub_type<T, P>};
};
template <VocabEnum E, bool P>
struct StubTypeOf<E, P> {
    static constexpr const TypeDesc& desc = enum_type<E>;
};
template <typename T, bool P>
    requires(!VocabEnum<T>) && py::BoundClass<T>
struct StubTypeOf<T, P> {
    static constexpr TypeDesc desc{TypeForm::Named, {}, nullptr, &class_name_of<T>};
};

// ---- defaults -------------------------------------------------------------------------------

constexpr std::optional<long long> parse_decimal(std::string_view s) {
    if (s.empty()) return std::nullopt;
    long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

// Defaults that a text signature shows as "...": the values the implementations apply. `Decl`
// (the implementation) keeps each value's conversion uninstantiated until a declaration that
// knows the value's Python class asks for it.
template <auto Decl>
constexpr std::optional<DefaultValue> elided_default(std::string_view function, std::string_view param) {
    if (function == "init_logging" && param == "level")
        return DefaultValue{false, &default_to_python<(static_cast<void>(Decl), LogLevel::Info)>};
    if (param == "quick") return DefaultValue{false, &default_to_python<(static_cast<void>(Decl), true)>};
    return std::nullopt;
}

// ---- module functions ---------------------------------------------------------------------

// Parameters and result of a callable, from the implementation and spec that register it,
// the first `Skip` parameters of the implementation (a receiver) left out.
template <auto Impl, const py::FnSpec& Spec, std::size_t Skip>
struct SignatureRecord {
    using Traits = py::FnTraits<decltype(Impl)>;
    using Args = typename Traits::Args;
    static constexpr std::size_t N = Traits::arity - Skip;
    static constexpr std::string_view name = Spec.name;
    static constexpr std::array<SignatureParam, N> sig = parse_signature<N>(Spec.signature);
    // A signature that names a default marks every parameter; others mark none.
    static constexpr bool marked = [] {
        for (const auto& p : sig)
            if (!p.default_text.empty()) return true;
        return false;
    }();

    template <std::size_t I>
    static constexpr DefaultValue default_of() {
        constexpr std::string_view t = sig[I].default_text;
        if constexpr (t == "None") {
            return DefaultValue{true, nullptr};
        } else if constexpr (t == "True") {
            return DefaultValue{false, &default_to_python<true>};
        } else if constexpr (t == "False") {
            return DefaultValue{false, &default_to_python<false>};
        } else if constexpr (parse_decimal(t).has_value()) {
            return DefaultValue{false, &default_to_python<*parse_decimal(t)>};
        } else {
            constexpr auto v = elided_default<Impl>(name, sig[I].name);
            static_assert(v.has_value(), "a default shown as '...' needs its value in elided_default");
            return *v;
        }
    }
    template <std::size_t I>
    static inline DefaultText cell{default_of<I>()};

    template <std::size_t I>
    static constexpr ParameterStub param() {
        using A = std::tuple_element_t<I + Skip, Args>;
        if constexpr (!marked) return {sig[I].name, &stub_type<A, true>};
        else if constexpr (sig[I].default_text.empty()) return {sig[I].name, &stub_type<A, true>, Marker::Plain};
        else return {sig[I].name, &stub_type<A, true>, Marker::Defaulted, &cell<I>};
    }
    static constexpr std::array<ParameterStub, N> params = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<ParameterStub, N>{param<I>()...};
    }(std::make_index_sequence<N>{});
    static constexpr const TypeDesc& result = stub_type<typename Traits::Result, false>;
};

// The record of one module function.
template <auto Impl, const py::FnSpec& Spec>
struct FunctionRecord {
    using S = SignatureRecord<Impl, Spec, 0>;
    static constexpr FunctionStub record{S::name, S::params, &S::result, std::string_view(Spec.doc), std::nullopt};
    static inline Registration<FunctionStub> registration{STUB_FUNCTIONS, record};
};

// The record of a class's method, static method or constructor (`__new__`).
template <auto Impl, const py::FnSpec& Spec, std::uint8_t Kind = kInstance>
struct MethodRecord {
    using S = SignatureRecord<Impl, Spec, Kind == kInstance ? 1 : 0>;
    static constexpr MethodStub record{S::name, S::params, &S::result, std::string_view(Spec.doc), Kind};
};

// A method whose implementation hands back a Python object built by hand: its result type given.
template <auto Impl, const py::FnSpec& Spec, const TypeDesc& Result, std::uint8_t Kind = kInstance>
struct MethodRecordAs {
    using S = SignatureRecord<Impl, Spec, Kind == kInstance ? 1 : 0>;
    static constexpr MethodStub record{S::name, S::params, &Result, std::string_view(Spec.doc), Kind};
};

// A data class's `new`: the constructor's parameters as an instance method.
template <auto Make, const py::FnSpec& Spec>
struct NewRecord {
    using S = SignatureRecord<Make, Spec, 0>;
    static constexpr MethodStub record{"new", S::params, &S::result, "", kInstance};
};

}  // namespace qv::stubs
