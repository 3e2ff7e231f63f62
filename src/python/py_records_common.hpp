// Building blocks shared by the data classes: a constructor that takes every field in
// order, and the `desc` method with its `description` attribute.
#pragma once

#include <string>
#include <utility>

#include "python/binding/stub_types.hpp"
#include "python/py_enums.hpp"
#include "python/py_records.hpp"

namespace qv::py::records {

template <auto Member>
struct MemberOf;
template <typename C, typename V, V C::*Member>
struct MemberOf<Member> {
    using Class = C;
    using Value = V;
};

// A record from one argument per listed field, each converted by the field's own type; a
// class's constructor (`kMake<Class> = &make_record<fields...>`) and its type-stub record share it.
template <auto First, auto... Rest>
typename MemberOf<First>::Class make_record(typename MemberOf<First>::Value first,
                                            typename MemberOf<Rest>::Value... rest) {
    typename MemberOf<First>::Class r{};
    r.*First = std::move(first);
    ((r.*Rest = std::move(rest)), ...);
    return r;
}

constexpr FnSpec new_spec(const char* class_name, const char* text_signature) {
    return FnSpec{"__new__", text_signature, "", class_name};
}

// A class with the constructor `Make`; `New` gives the class name and text signature.
template <const FnSpec& New, auto Make>
ClassSpec constructible_class(const char* doc = "") {
    using R = typename FnTraits<decltype(Make)>::Result;
    ClassSpec s{};
    s.name = New.owner;
    s.text_signature = New.signature;
    s.doc = doc;
    s.ctor = &constructor<R, Make, New>;
    return s;
}

// A class that Python cannot instantiate: instances come from the device operations.
inline ClassSpec produced_class(const char* name, const char* doc) {
    ClassSpec s{};
    s.name = name;
    s.doc = doc;
    return s;
}

template <BoundClass T>
std::string desc_of(const T& v) {
    return describe(v);
}

template <BoundClass T>
inline constexpr FnSpec kDescSpec{"desc", "($self)", "", PyClass<T>::name, true};

// `desc()` and the `description` attribute: the same text form.
template <BoundClass T, const FnSpec& Spec = kDescSpec<T>>
void add_desc(ClassSpec& s) {
    s.methods.push_back(method<T, &desc_of<T>, Spec>());
    s.getters.push_back(getter<&desc_of<T>>("description"));
}

// Type-stub method record of a data class: `__new__` and `new` from its constructor (when it has
// one), its further methods, `desc`, and the `description` attribute.
template <BoundClass T, const auto& Methods>
struct DataClassStubs {
    static constexpr stubs::MethodsStub record{stubs::type_key(PyClass<T>::name), stubs::kDescriptionGetter, Methods};
    static inline stubs::Registration<stubs::MethodsStub> registration{stubs::STUB_METHODS, record};
};

template <auto Make, const FnSpec& New>
inline constexpr const stubs::MethodStub* kConstructorStub =
    &stubs::MethodRecord<Make, New, stubs::kConstructor>::record;
template <auto Make, const FnSpec& New>
inline constexpr const stubs::MethodStub* kNewStub = &stubs::NewRecord<Make, New>::record;
template <BoundClass T, const FnSpec& Spec = kDescSpec<T>>
inline constexpr const stubs::MethodStub* kDescStub = &stubs::MethodRecord<&desc_of<T>, Spec>::record;
template <auto Impl, const FnSpec& Spec>
inline constexpr const stubs::MethodStub* kMethodStub = &stubs::MethodRecord<Impl, Spec>::record;
// A data class whose only method is `desc`.
template <BoundClass T, const FnSpec& New, auto Make>
inline constexpr const stubs::MethodStub* kPlainMethods[] = {kConstructorStub<Make, New>, kNewStub<Make, New>,
                                                             kDescStub<T>};

}  // namespace qv::py::records
