// The plain C++ side of the type-stub metadata: type expressions, type keys, the lock-free
// lists and text-signature parsing. Nothing here touches the interpreter.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "proto/enum_model.hpp"

namespace qv::stubs {

// The described module, as a stub refers to it.
inline constexpr std::string_view kDescribedModule = "qv_halvex_sdk.main_mod";

// ---- type expressions ---------------------------------------------------------------------

enum class TypeForm : std::uint8_t { Int, Float, Bool, Str, NoValue, Any, Named, Optional, Sequence, List };

struct TypeExpr {
    std::string text;
    std::set<std::string> imports;
};

// A declared type; `produce` builds its expression anew on every call.
struct TypeDesc {
    TypeForm form;
    std::string_view name = {};      // Named: the Python class name
    const TypeDesc* inner = nullptr;  // Optional, Sequence, List
    // Named, for a class whose name is known only from its class spec at run time.
    std::string_view (*name_fn)() = nullptr;

    TypeExpr produce() const;
};

inline constexpr TypeDesc kInt{TypeForm::Int};
inline constexpr TypeDesc kFloat{TypeForm::Float};
inline constexpr TypeDesc kBool{TypeForm::Bool};
inline constexpr TypeDesc kStr{TypeForm::Str};
inline constexpr TypeDesc kNone{TypeForm::NoValue};
inline constexpr TypeDesc kAny{TypeForm::Any};
template <const TypeDesc& T>
inline constexpr TypeDesc optional_of{TypeForm::Optional, {}, &T};
template <const TypeDesc& T>
inline constexpr TypeDesc sequence_of{TypeForm::Sequence, {}, &T};
template <const TypeDesc& T>
inline constexpr TypeDesc list_of{TypeForm::List, {}, &T};

// A class or enumeration of the module, by its Python name.
template <std::size_t N>
struct FixedName {
    char text[N]{};
    constexpr FixedName(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
    constexpr std::string_view view() const { return {text, N - 1}; }
};
template <FixedName Name>
inline constexpr TypeDesc named{TypeForm::Named, Name.view()};
template <VocabEnum E>
inline constexpr TypeDesc enum_type{TypeForm::Named, EnumTable<E>::class_name};

struct TypeKey {
    std::uint64_t hi = 0;
    std::uint64_t lo = 0;
    friend constexpr bool operator==(const TypeKey&, const TypeKey&) = default;
};

// Distinct per class or enumeration name (two independent 64-bit FNV-1a hashes).
constexpr TypeKey type_key(std::string_view name) {
    std::uint64_t a = 0xcbf29ce484222325ull, b = 0x84222325cbf29ce4ull;
    for (char c : name) {
        a = (a ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
        b = (b ^ static_cast<unsigned char>(c)) * 0x100000001b3ull + 0x9e3779b97f4a7c15ull;
    }
    return {a, b};
}

// ---- the four lists -----------------------------------------------------------------------

template <typename R>
struct StubNode {
    const R* record;
    StubNode* next = nullptr;
};

template <typename R>
struct StubList {
    std::atomic<StubNode<R>*> head{nullptr};

    // Lock-free push; the loader runs the initialisers on one thread, but any number may push.
    void push(StubNode<R>& node) noexcept {
        StubNode<R>* old = head.load(std::memory_order_relaxed);
        do {
            node.next = old;
        } while (!head.compare_exchange_weak(old, &node, std::memory_order_release, std::memory_order_relaxed));
    }
};

// One static object per record: pushes the record's node when the library loads.
template <typename R>
struct Registration {
    StubNode<R> node;
    Registration(StubList<R>& list, const R& record) noexcept : node{&record} { list.push(node); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
};

// ---- records from the binding's own declarations --------------------------------------------

// A parameter of a text signature: "name" or "name=default".
struct SignatureParam {
    std::string_view name;
    std::string_view default_text;  // empty without a default
};

constexpr std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// The parameters of "(a, b=1)" or "($self, a)", the receiver left out.
template <std::size_t N>
constexpr std::array<SignatureParam, N> parse_signature(std::string_view sig) {
    if (sig.size() < 2 || sig.front() != '(' || sig.back() != ')') throw "text signature must be parenthesised";
    sig = sig.substr(1, sig.size() - 2);
    std::array<SignatureParam, N> out{};
    std::size_t n = 0;
    while (!trim(sig).empty()) {
        const std::size_t comma = sig.find(',');
        std::string_view part = trim(sig.substr(0, comma));
        sig = comma == std::string_view::npos ? std::string_view{} : sig.substr(comma + 1);
        if (part == "$self") continue;
        if (n == N) throw "text signature names more parameters than the implementation takes";
        const std::size_t eq = part.find('=');
        out[n++] = eq == std::string_view::npos ? SignatureParam{part, {}}
                                                : SignatureParam{trim(part.substr(0, eq)), trim(part.substr(eq + 1))};
    }
    if (n != N) throw "text signature names fewer parameters than the implementation takes";
    return out;
}

}  // namespace qv::stubs
