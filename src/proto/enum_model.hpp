// The machinery every enumeration of the protocol vocabulary shares. An enumeration is
// declared once, as a list macro of (member, value, extra columns...) rows; QV_ENUM and
// QV_REGISTER_MAP turn that list into the C++ `enum class` and its table, from which the
// conversions, the two text forms and the runtime descriptor the Python layer walks are all
// derived. Adding a member is one row.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace qv {

struct EnumMember {
    std::string_view name;
    std::uint16_t value;
};

// Access kind of a register, as the operations use it; Unspecified where no operation does.
enum class RegisterKind : std::uint8_t { Holding, Input, Unspecified };

struct RegisterSpan {
    RegisterKind kind;
    std::uint16_t count;  // consecutive registers from the member's number (one row for tables)
};

// Specialised by QV_ENUM / QV_REGISTER_MAP for each enumeration.
template <typename E>
struct EnumTable;

template <typename E>
concept VocabEnum = std::is_enum_v<E> && requires {
    EnumTable<E>::class_name;
    EnumTable<E>::members;
};

template <typename E>
concept FallbackEnum = VocabEnum<E> && EnumTable<E>::has_fallback;

template <typename E>
concept RegisterMap = VocabEnum<E> && requires { EnumTable<E>::registers; };

// What the Python layer needs to build a class generically.
struct EnumDescriptor {
    std::string_view class_name;
    std::span<const EnumMember> members;  // declaration order
    unsigned bits;                        // 8 or 16
    bool has_fallback;                    // also: the Python class has a constructor
    std::uint16_t fallback_value;         // meaningful only with has_fallback
    // Low `bits` bits, then the member of that value or the fallback (has_fallback only).
    std::uint16_t (*from_value)(std::uint64_t);
    // Member name of a value; for a value that names no member, the enumeration's fallback
    // name or its text for an unnamed value.
    std::string_view (*name_of)(std::uint16_t);
};

namespace detail {

template <unsigned Bits>
using uint_bits_t = std::conditional_t<Bits == 8, std::uint8_t, std::uint16_t>;

// Value -> member slot, as a table indexed by value - lowest value; 0 marks a gap.
template <typename E>
struct EnumIndex {
    static constexpr auto& members = EnumTable<E>::members;
    static constexpr std::size_t count = std::size(members);
    static_assert(count > 0 && count < 255, "enumeration size out of range");

    static constexpr std::uint16_t lo = [] {
        std::uint16_t v = members[0].value;
        for (const auto& m : members) v = m.value < v ? m.value : v;
        return v;
    }();
    static constexpr std::uint16_t hi = [] {
        std::uint16_t v = members[0].value;
        for (const auto& m : members) v = m.value > v ? m.value : v;
        return v;
    }();
    static constexpr auto slots = [] {
        std::array<std::uint8_t, std::size_t{hi} - lo + 1> t{};
        for (std::size_t i = 0; i < count; ++i) {
            auto& s = t[members[i].value - lo];
            if (s != 0) throw "two members share one value";
            s = static_cast<std::uint8_t>(i + 1);
        }
        return t;
    }();

    static constexpr std::optional<std::size_t> find(std::uint64_t v) {
        if (v < lo || v > hi) return std::nullopt;
        const auto s = slots[static_cast<std::size_t>(v - lo)];
        if (s == 0) return std::nullopt;
        return std::size_t{s} - 1u;
    }
};

template <typename E>
constexpr std::uint64_t value_mask = EnumTable<E>::bits == 8 ? 0xFFu : 0xFFFFu;

}  // namespace detail

template <VocabEnum E>
constexpr auto to_value(E e) {
    return static_cast<std::underlying_type_t<E>>(e);
}

// Position of a member in declaration order; nullopt for a value that names no member.
template <VocabEnum E>
constexpr std::optional<std::size_t> member_index(E e) {
    return detail::EnumIndex<E>::find(to_value(e));
}

// The member whose value is exactly v, if any (no bits dropped).
template <VocabEnum E>
constexpr std::optional<E> try_from_value(std::uint64_t v) {
    if (detail::EnumIndex<E>::find(v)) return static_cast<E>(v);
    return std::nullopt;
}

// Keeps the low 8 (16) bits of the two's-complement value, then the member of that value or
// the fallback member. Never fails.
template <FallbackEnum E, std::integral I>
constexpr E from_value(I v) {
    const std::uint64_t w = static_cast<std::uint64_t>(v) & detail::value_mask<E>;
    if (detail::EnumIndex<E>::find(w)) return static_cast<E>(w);
    return EnumTable<E>::fallback_member;
}

// The bare member name that every log, error and description text prints.
template <VocabEnum E>
constexpr std::string_view fmt_variant_name(E e) {
    if (auto i = member_index(e)) return EnumTable<E>::members[*i].name;
    if constexpr (EnumTable<E>::has_fallback)
        return fmt_variant_name(EnumTable<E>::fallback_member);
    else
        return EnumTable<E>::unnamed;
}

// "Class.Member", the form of the Python representation.
template <VocabEnum E>
std::string qualified_name(E e) {
    std::string out(EnumTable<E>::class_name);
    out += '.';
    out += fmt_variant_name(e);
    return out;
}

template <VocabEnum E>
constexpr std::span<const EnumMember> members_of() {
    return EnumTable<E>::members;
}

template <RegisterMap E>
constexpr RegisterSpan register_span(E e) {
    if (auto i = member_index(e)) return EnumTable<E>::registers[*i];
    return {RegisterKind::Unspecified, 0};
}
template <RegisterMap E>
constexpr std::uint16_t register_count(E e) {
    return register_span(e).count;
}
template <RegisterMap E>
constexpr RegisterKind register_kind(E e) {
    return register_span(e).kind;
}

// Register `index` of the block that member `base` starts; nullopt past the block's end.
template <RegisterMap E>
constexpr std::optional<std::uint16_t> block_register(E base, std::size_t index) {
    if (index >= register_count(base)) return std::nullopt;
    return static_cast<std::uint16_t>(to_value(base) + index);
}

// First register of row `row` of a table whose rows are the member's span long
// (action rows, per-finger detail blocks).
template <RegisterMap E>
constexpr std::uint16_t row_register(E table, std::size_t row) {
    return static_cast<std::uint16_t>(to_value(table) + register_count(table) * row);
}

template <VocabEnum E>
const EnumDescriptor& enum_descriptor() {
    static const EnumDescriptor d{
        EnumTable<E>::class_name,
        EnumTable<E>::members,
        EnumTable<E>::bits,
        EnumTable<E>::has_fallback,
        [] {
            if constexpr (EnumTable<E>::has_fallback)
                return static_cast<std::uint16_t>(to_value(EnumTable<E>::fallback_member));
            else
                return std::uint16_t{0};
        }(),
        [](std::uint64_t v) -> std::uint16_t {
            if constexpr (EnumTable<E>::has_fallback)
                return to_value(from_value<E>(v));
            else
                return static_cast<std::uint16_t>(v & detail::value_mask<E>);
        },
        [](std::uint16_t v) { return fmt_variant_name(static_cast<E>(v)); },
    };
    return d;
}

}  // namespace qv

// Member name in fmt::format("{}", e), with the usual string width and alignment options.
template <typename E>
struct fmt::formatter<E, char, std::enable_if_t<qv::VocabEnum<E>>>
    : fmt::formatter<fmt::string_view> {
    auto format(E e, fmt::format_context& ctx) const {
        const auto name = qv::fmt_variant_name(e);
        return fmt::formatter<fmt::string_view>::format(
            fmt::string_view(name.data(), name.size()), ctx);
    }
};

// --- Declaration macros ---------------------------------------------------------------
// A list macro has the form  #define LIST(X) X(Member, value, ...) X(...) ...
// Extra columns after the value are free for per-enumeration tables.

#define QV_X_ENUMERATOR(name, value, ...) name = value,
#define QV_X_MEMBER(name, value, ...) ::qv::EnumMember{#name, value},
#define QV_X_REGISTER(name, value, kind, count) \
    ::qv::RegisterSpan{::qv::RegisterKind::kind, count},

// Fallback clauses: the member every other value becomes, or, for an enumeration that is
// never built from a number, the text of a value that names no member.
#define QV_FALLBACK(member)                          \
    static constexpr bool has_fallback = true;       \
    static constexpr auto fallback_member = enum_type::member;
#define QV_NO_FALLBACK(unnamed_text)           \
    static constexpr bool has_fallback = false; \
    static constexpr std::string_view unnamed = unnamed_text;

#define QV_ENUM_DEFINE(Name, Bits, LIST, ...)                                   \
    enum class Name : ::qv::detail::uint_bits_t<Bits> { LIST(QV_X_ENUMERATOR) }; \
    template <>                                                                 \
    struct EnumTable<Name> {                                                    \
        using enum_type = Name;                                                 \
        static constexpr std::string_view class_name = #Name;                   \
        static constexpr unsigned bits = Bits;                                  \
        static constexpr ::qv::EnumMember members[] = {LIST(QV_X_MEMBER)};      \
        __VA_ARGS__                                                             \
    };

// Use inside namespace qv.
#define QV_ENUM(Name, Bits, LIST, FALLBACK) QV_ENUM_DEFINE(Name, Bits, LIST, FALLBACK)
#define QV_REGISTER_MAP(Name, LIST, FALLBACK) \
    QV_ENUM_DEFINE(Name, 16, LIST, FALLBACK   \
                   static constexpr ::qv::RegisterSpan registers[] = {LIST(QV_X_REGISTER)};)
