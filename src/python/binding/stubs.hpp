// Type-stub metadata: a machine-readable description of the module's Python surface (names,
// docstrings, parameter and result types, defaults) for a stub generator. Records are constant
// data; static initialisers push one node per record onto four lock-free lists while the
// library loads. Nothing in the module reads them. Text work (type expressions, default texts)
// happens only when a reader asks for it.
#pragma once

#include <optional>
#include <span>

#include "proto/enums.hpp"
#include "python/binding/py.hpp"
#include "python/binding/stub_model.hpp"

namespace qv::stubs {

// ---- default values -----------------------------------------------------------------------

// A parameter's default as a C++ value, turned into a Python object only on request.
struct DefaultValue {
    bool is_none = false;
    py::Ref (*to_python)() = nullptr;  // with the interpreter lock held
};

template <auto V>
py::Ref default_to_python();  // defined in stubs_convert.hpp (needs the value's conversion)

// Once-cell of one defaulted parameter's default text ("None", "True", "10", "LogLevel.Info",
// or "..." when the value's repr does not evaluate back to an equal object).
class DefaultText {
public:
    constexpr explicit DefaultText(DefaultValue v) : value_(v) {}
    DefaultText(const DefaultText&) = delete;
    DefaultText& operator=(const DefaultText&) = delete;

    // Computes the text on the first request (taking the interpreter lock unless the default is
    // None); later requests return the same text. Never raises.
    std::string_view text();

private:
    enum State : std::uint8_t { Empty, Computing, Done };
    DefaultValue value_;
    std::atomic<std::uint8_t> state_{Empty};
    const char* text_ = nullptr;  // owned once Done; never freed
};

enum class Marker : std::uint8_t { None, Plain, Defaulted };

struct ParameterStub {
    std::string_view name;
    const TypeDesc* type;
    Marker marker = Marker::None;
    DefaultText* default_text = nullptr;  // Defaulted only
};

struct AttributeStub {
    std::string_view name;
    const TypeDesc* type;
    std::string_view doc = {};
};

enum MethodKind : std::uint8_t { kInstance = 0, kStatic = 1, kConstructor = 3 };

struct MethodStub {
    std::string_view name;
    std::span<const ParameterStub> params;  // without the receiver
    const TypeDesc* result;
    std::string_view doc;
    std::uint8_t kind = kInstance;
};

struct FunctionStub {
    std::string_view name;
    std::span<const ParameterStub> params;
    const TypeDesc* result;
    std::string_view doc;
    std::optional<std::string_view> module;  // absent: the described module
};

struct ClassStub {
    TypeKey key;
    std::string_view name;
    std::string_view doc;
    std::span<const AttributeStub> attributes;
    std::span<const TypeDesc* const> bases;
    std::optional<std::string_view> module;
};

struct EnumMemberStub {
    std::string_view name;
    std::string_view doc;
};

struct EnumStub {
    TypeKey key;
    std::string_view name;
    std::string_view doc;
    std::span<const EnumMember> members;  // declaration order; member docstrings are empty
    std::optional<std::string_view> module;

    EnumMemberStub member(std::size_t i) const { return {members[i].name, {}}; }
};

struct MethodsStub {
    TypeKey owner;
    std::span<const AttributeStub> getters;
    std::span<const MethodStub* const> methods;
};

extern StubList<FunctionStub> STUB_FUNCTIONS;
extern StubList<ClassStub> STUB_CLASSES;
extern StubList<EnumStub> STUB_ENUMS;
extern StubList<MethodsStub> STUB_METHODS;

}  // namespace qv::stubs

namespace qv::stubs {

// The `description` attribute of the data classes (same text as `desc()`).
inline constexpr AttributeStub kDescriptionGetter[] = {{"description", &kStr, ""}};

}  // namespace qv::stubs
