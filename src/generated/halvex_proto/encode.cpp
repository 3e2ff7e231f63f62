// The one encoder of the schema: a length pass and a write pass over the same tables.
#include <array>
#include <cstring>

#include "generated/halvex_proto/codec.hpp"
#include "generated/halvex_proto/wire.hpp"

namespace qv::halvex_proto {

namespace {

// Serializes a message by walking its field table in two passes: encoded_len and field_len add up
// sizes, while encode_into and put_field append bytes. Both passes must skip the same fields,
// because a sub-message's length prefix comes from the first pass and its body from the second; a
// mismatch would shift everything read after it. Both recurse into nested messages, keep no state
// between calls, and need the message to stay unchanged meanwhile. Output is appended, so bytes
// already in the buffer remain.
std::size_t key_len(std::uint32_t number) { return varint_len(static_cast<std::uint64_t>(number) << 3); }

// The default branch reads an int32, which is how both I32 and Enum are stored. Str, Bytes and F32
// must be handled by the caller first, as scalar_len and put_scalar do.
std::uint64_t varint_value(Kind kind, const void* v) {
    switch (kind) {
        case Kind::Bool: return *static_cast<const bool*>(v) ? 1 : 0;
        case Kind::U32: return *static_cast<const std::uint32_t*>(v);
        case Kind::U64: return *static_cast<const std::uint64_t*>(v);
        default: return widen_signed(*static_cast<const std::int32_t*>(v));
    }
}

// Size of the value without its key; the string "abc" takes 1 length byte plus 3, so 4.
std::size_t scalar_len(Kind kind, const void* v) {
    switch (kind) {
        case Kind::F32: return 4;
        case Kind::Str: {
            const auto n = static_cast<const std::string*>(v)->size();
            return varint_len(n) + n;
        }
        case Kind::Bytes: {
            const auto n = static_cast<const Bytes*>(v)->size();
            return varint_len(n) + n;
        }
        default: return varint_len(varint_value(kind, v));
    }
}

// Packed elements of a repeated U32, I32 or enumeration field.
template <typename F>
void for_each_packed(const FieldDesc& f, const void* storage, F&& fn) {
    // The cast must match the real element type of the vector; enumeration lists are vectors of
    // int32, so they share the signed branch.
    if (f.kind == Kind::U32) {
        for (auto v : *static_cast<const std::vector<std::uint32_t>*>(storage)) fn(std::uint64_t{v});
    } else {
        for (auto v : *static_cast<const std::vector<std::int32_t>*>(storage)) fn(widen_signed(v));
    }
}

// Payload only, without key or length prefix: U32 elements {1, 300} give 1 + 2 = 3.
std::size_t packed_len(const FieldDesc& f, const void* storage) {
    std::size_t n = 0;
    for_each_packed(f, storage, [&](std::uint64_t v) { n += varint_len(v); });
    return n;
}

bool packed_empty(const FieldDesc& f, const void* storage) {
    return f.kind == Kind::U32 ? static_cast<const std::vector<std::uint32_t>*>(storage)->empty()
                               : static_cast<const std::vector<std::int32_t>*>(storage)->empty();
}

std::size_t delimited_len(std::size_t n) { return varint_len(n) + n; }

std::size_t field_len(const FieldDesc& f, const void* msg) {
    switch (f.label) {
        // A chosen member is counted even at its default, since the choice itself is information.
        case Label::Oneof: {
            const void* v = f.oneof_get(msg);
            return v ? key_len(f.number) + scalar_len(f.kind, v) : 0;
        }
        case Label::Singular: {
            const void* v = f.get(msg);
            return holds_default(f.kind, v) ? 0 : key_len(f.number) + scalar_len(f.kind, v);
        }
        case Label::Optional: {
            const MessageDesc& sub = f.message();
            const void* v = sub.opt_get(f.get(msg));
            // A present but empty sub-message still costs its key and a zero length, which keeps
            // it distinct from an absent one.
            return v ? key_len(f.number) + delimited_len(encoded_len(sub, v)) : 0;
        }
        case Label::Repeated: {
            const void* storage = f.get(msg);
            if (f.kind != Kind::Msg) {
                return packed_empty(f, storage) ? 0 : key_len(f.number) + delimited_len(packed_len(f, storage));
            }
            const MessageDesc& sub = f.message();
            std::size_t n = 0;
            // Each element has its own key, so empty elements count too and the list keeps its
            // size.
            for (std::size_t i = 0, c = sub.vec_size(storage); i < c; ++i)
                n += key_len(f.number) + delimited_len(encoded_len(sub, sub.vec_at(storage, i)));
            return n;
        }
    }
    return 0;
}

// Low seven bits first, with the top bit set on all but the last byte: 300 becomes 0xAC 0x02, and
// 0 still writes one byte.
void put_varint(Bytes& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

// The wire type fills the three low bits that key_len leaves at zero, so it cannot change the
// length: field 15 gives 120 to 127, one byte either way.
void put_key(Bytes& out, std::uint32_t number, WireType wire) {
    put_varint(out, (static_cast<std::uint64_t>(number) << 3) | static_cast<std::uint64_t>(wire));
}

void put_scalar(Bytes& out, const FieldDesc& f, const void* v) {
    put_key(out, f.number, wire_type_of(f.kind));
    switch (f.kind) {
        case Kind::F32: {
            std::uint32_t bits;
            // Copying the bits avoids an aliasing violation, and the shifts emit little-endian
            // bytes on any host: 1.0f goes out as 00 00 80 3F.
            std::memcpy(&bits, v, 4);
            for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
            return;
        }
        case Kind::Str: {
            const auto& s = *static_cast<const std::string*>(v);
            put_varint(out, s.size());
            out.insert(out.end(), s.begin(), s.end());
            return;
        }
        case Kind::Bytes: {
            const auto& b = *static_cast<const Bytes*>(v);
            put_varint(out, b.size());
            out.insert(out.end(), b.begin(), b.end());
            return;
        }
        default: put_varint(out, varint_value(f.kind, v)); return;
    }
}

void put_sub_message(Bytes& out, const FieldDesc& f, const void* v) {
    const MessageDesc& sub = f.message();
    put_key(out, f.number, WireType::LengthDelimited);
    // The length precedes the body, so the subtree is measured here and again at each deeper
    // level.
    put_varint(out, encoded_len(sub, v));
    encode_into(sub, v, out);
}

void put_field(Bytes& out, const FieldDesc& f, const void* msg) {
    switch (f.label) {
        case Label::Oneof:
            if (const void* v = f.oneof_get(msg)) put_scalar(out, f, v);  // written even at 0
            return;
        case Label::Singular:
            if (const void* v = f.get(msg); !holds_default(f.kind, v)) put_scalar(out, f, v);
            return;
        case Label::Optional:
            if (const void* v = f.message().opt_get(f.get(msg))) put_sub_message(out, f, v);
            return;
        case Label::Repeated: {
            const void* storage = f.get(msg);
            if (f.kind != Kind::Msg) {
                if (packed_empty(f, storage)) return;
                put_key(out, f.number, WireType::LengthDelimited);
                put_varint(out, packed_len(f, storage));
                for_each_packed(f, storage, [&](std::uint64_t v) { put_varint(out, v); });
                return;
            }
            const MessageDesc& sub = f.message();
            for (std::size_t i = 0, c = sub.vec_size(storage); i < c; ++i)
                put_sub_message(out, f, sub.vec_at(storage, i));
            return;
        }
    }
}

}  // namespace

std::size_t encoded_len(const MessageDesc& desc, const void* msg) {
    std::size_t n = 0;
    for (const auto& f : desc.fields) n += field_len(f, msg);
    return n;
}

// An insertion sort over pointers leaves the table untouched: numbers 3, 1, 2 become 3, then 1 3,
// then 1 2 3. The array bound is not checked here; numbers_valid rejects tables above 64 fields.
void encode_into(const MessageDesc& desc, const void* msg, Bytes& out) {
    // Fields go out by ascending number, which is not always the declaration order.
    std::array<const FieldDesc*, 64> order{};
    std::size_t n = 0;
    for (const auto& f : desc.fields) {
        std::size_t i = n++;
        while (i > 0 && order[i - 1]->number > f.number) {
            order[i] = order[i - 1];
            --i;
        }
        order[i] = &f;
    }
    for (std::size_t i = 0; i < n; ++i) put_field(out, *order[i], msg);
}

}  // namespace qv::halvex_proto
