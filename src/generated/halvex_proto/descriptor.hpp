// Declarative description of the message schema: every message is a plain struct plus a
// constexpr table of its fields in declaration order. The decode, encode, JSON and text
// walkers read only these tables.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::halvex_proto {

using Bytes = std::vector<std::uint8_t>;

// Value type of a field (of each element for a repeated field).
enum class Kind : std::uint8_t { Bool, U32, I32, U64, F32, Str, Bytes, Enum, Msg };
// Singular scalars hold their default when absent; Optional is a sub-message that may be
// absent; Oneof members share one slot of the message.
enum class Label : std::uint8_t { Singular, Optional, Repeated, Oneof };

struct EnumMember {
    std::int32_t number;
    const char* json_name;
    const char* member_name;
};

struct EnumDesc {
    const char* name;
    std::span<const EnumMember> members;

    // The member numbered `n`, or null when `n` names none (there is no fallback member).
    constexpr const EnumMember* from_number(std::int32_t n) const {
        for (const auto& m : members)
            if (m.number == n) return &m;
        return nullptr;
    }
};

struct MessageDesc;

struct FieldDesc {
    std::uint32_t number;
    const char* name;       // snake_case, as declared
    const char* text_name;  // the name in the text form and in decode-error stacks
    const char* json_name;  // lowerCamelCase
    Kind kind;
    Label label;
    bool redact;  // a secret: the printed forms never show its value
    // Storage of a non-oneof field inside the message: T, std::optional<M> or std::vector<T>.
    void* (*access)(void* msg);
    const EnumDesc* enum_desc;
    const MessageDesc& (*message)();
    // Oneof members only.
    const char* oneof_name;
    const char* variant_name;
    const void* (*oneof_get)(const void* msg);  // the member's value, or null when not chosen
    void* (*oneof_set)(void* msg);              // chooses the member (fresh value if it was not)

    const void* get(const void* msg) const { return access(const_cast<void*>(msg)); }
    void* get(void* msg) const { return access(msg); }
};

struct MessageDesc {
    const char* name;
    std::span<const FieldDesc> fields;  // declaration order
    // Type-erased operations on std::optional<M> and std::vector<M> of this message.
    const void* (*opt_get)(const void* opt);
    void* (*opt_emplace)(void* opt);
    std::size_t (*vec_size)(const void* vec);
    const void* (*vec_at)(const void* vec, std::size_t i);
    void* (*vec_push)(void* vec);

    constexpr const FieldDesc* find(std::uint32_t number) const {
        for (const auto& f : fields)
            if (f.number == number) return &f;
        return nullptr;
    }
};

// Whether a scalar holds its default, which both the wire and the JSON form leave out. A
// float is at its default when it compares equal to zero: -0.0 counts, NaN does not.
inline bool holds_default(Kind kind, const void* v) {
    switch (kind) {
        case Kind::Bool: return !*static_cast<const bool*>(v);
        case Kind::U32: return *static_cast<const std::uint32_t*>(v) == 0;
        case Kind::U64: return *static_cast<const std::uint64_t*>(v) == 0;
        case Kind::F32: return *static_cast<const float*>(v) == 0.0f;
        case Kind::Str: return static_cast<const std::string*>(v)->empty();
        case Kind::Bytes: return static_cast<const Bytes*>(v)->empty();
        case Kind::I32:
        case Kind::Enum: return *static_cast<const std::int32_t*>(v) == 0;
        case Kind::Msg: return false;
    }
    return false;
}

namespace detail {

template <std::size_t N>
struct FixedString {
    char data[N]{};
    constexpr FixedString(const char (&s)[N]) { std::copy_n(s, N, data); }
    constexpr const char* c_str() const { return data; }
    constexpr std::string_view view() const { return {data, N - 1}; }
};

// Every underscore dropped and the letter after it upper-cased: `limit_m_a` -> "limitMA".
template <FixedString Name>
struct CamelName {
    static constexpr auto value = [] {
        FixedString<sizeof(Name.data)> out(Name.data);
        std::size_t o = 0;
        bool upper = false;
        for (std::size_t i = 0; i + 1 < sizeof(Name.data); ++i) {
            char c = Name.data[i];
            if (c == '_') {
                upper = true;
                continue;
            }
            if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            upper = false;
            out.data[o++] = c;
        }
        while (o < sizeof(Name.data)) out.data[o++] = '\0';
        return out;
    }();
};

// `type` is a keyword of the firmware's language and prints in its raw form.
template <FixedString Name>
constexpr const char* text_name() {
    return Name.view() == "type" ? "r#type" : Name.c_str();
}

template <typename>
struct MemberOf;
template <typename C, typename T>
struct MemberOf<T C::*> {
    using Class = C;
    using Type = T;
};

template <auto Member>
void* member_access(void* msg) {
    using C = typename MemberOf<decltype(Member)>::Class;
    return &(static_cast<C*>(msg)->*Member);
}

template <typename M>
const void* opt_get(const void* p) {
    const auto& o = *static_cast<const std::optional<M>*>(p);
    return o ? &*o : nullptr;
}
template <typename M>
void* opt_emplace(void* p) {
    auto& o = *static_cast<std::optional<M>*>(p);
    if (!o) o.emplace();
    return &*o;
}
template <typename M>
std::size_t vec_size(const void* p) {
    return static_cast<const std::vector<M>*>(p)->size();
}
template <typename M>
const void* vec_at(const void* p, std::size_t i) {
    return &(*static_cast<const std::vector<M>*>(p))[i];
}
template <typename M>
void* vec_push(void* p) {
    return &static_cast<std::vector<M>*>(p)->emplace_back();
}

}  // namespace detail

template <auto Member, detail::FixedString Name>
constexpr FieldDesc make_field(std::uint32_t number, Kind kind, Label label,
                               const EnumDesc* enum_desc = nullptr,
                               const MessageDesc& (*message)() = nullptr, bool redact = false) {
    return FieldDesc{number,
                     Name.c_str(),
                     detail::text_name<Name>(),
                     detail::CamelName<Name>::value.c_str(),
                     kind,
                     label,
                     redact,
                     &detail::member_access<Member>,
                     enum_desc,
                     message,
                     nullptr,
                     nullptr,
                     nullptr,
                     nullptr};
}

template <detail::FixedString Name>
constexpr FieldDesc make_oneof_member(std::uint32_t number, Kind kind, const EnumDesc* enum_desc,
                                      const char* oneof_name, const char* variant_name,
                                      const void* (*get)(const void*), void* (*set)(void*)) {
    return FieldDesc{number,     Name.c_str(), detail::text_name<Name>(),
                     detail::CamelName<Name>::value.c_str(),
                     kind,       Label::Oneof, false,
                     nullptr,    enum_desc,    nullptr,
                     oneof_name, variant_name, get,
                     set};
}

template <typename M, std::size_t N>
constexpr MessageDesc make_message(const char* name, const FieldDesc (&fields)[N]) {
    return MessageDesc{name,
                       std::span<const FieldDesc>(fields, N),
                       &detail::opt_get<M>,
                       &detail::opt_emplace<M>,
                       &detail::vec_size<M>,
                       &detail::vec_at<M>,
                       &detail::vec_push<M>};
}

template <std::size_t N>
constexpr bool numbers_valid(const FieldDesc (&fields)[N]) {
    if (N > 64) return false;  // the encoder orders at most 64 fields
    for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].number == 0 || fields[i].number > 0x1FFFFFFF) return false;
        // Repeated scalars are packed varints; no other repeated scalar kind exists here.
        if (fields[i].label == Label::Repeated && fields[i].kind != Kind::Msg &&
            fields[i].kind != Kind::U32 && fields[i].kind != Kind::I32 && fields[i].kind != Kind::Enum)
            return false;
        for (std::size_t j = i + 1; j < N; ++j)
            if (fields[i].number == fields[j].number) return false;
    }
    return true;
}

}  // namespace qv::halvex_proto
