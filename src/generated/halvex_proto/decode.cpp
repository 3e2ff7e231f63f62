// The one decoder of the schema. Nested values are read from a cursor over the whole payload
// and bounded only by the count of bytes that must remain, so a nested field that runs past
// its enclosing message is reported as "delimited length exceeded" by that message.
#include <cstring>

#include <fmt/core.h>

#include "generated/halvex_proto/codec.hpp"
#include "generated/halvex_proto/unicode.hpp"
#include "generated/halvex_proto/wire.hpp"

namespace qv::halvex_proto {

namespace {

using Step = std::expected<void, DecodeError>;

// Starts with an empty stack; merge_fields adds a pair at each message level as the error travels
// outwards.
std::unexpected<DecodeError> error(std::string description) {
    return std::unexpected(DecodeError{std::move(description), {}});
}

// One cursor is passed by reference through all nesting levels, so what an inner message consumes
// is consumed for the outer ones too. `end` is the end of the whole payload, not of the current
// message. The bytes are borrowed and must outlive the decoding.
struct Reader {
    const std::uint8_t* p;
    const std::uint8_t* end;
    std::size_t remaining() const { return static_cast<std::size_t>(end - p); }
};

struct Key {
    std::uint32_t number;
    WireType wire;
};

// Reads seven bits per byte, lowest group first, until a byte below 0x80: AC 02 gives 0x2C | 2 <<
// 7 = 300.
std::expected<std::uint64_t, DecodeError> read_varint(Reader& r) {
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
        if (r.p == r.end) return error("invalid varint");
        const std::uint8_t b = *r.p++;
        // Nine bytes fill 63 bits, so the tenth may only supply bit 63. A larger value would
        // overflow 64 bits or announce an eleventh byte.
        if (i == 9 && b > 1) return error("invalid varint");
        value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
        if (b < 0x80) return value;
    }
    return error("invalid varint");
}

std::expected<Key, DecodeError> read_key(Reader& r) {
    auto key = read_varint(r);
    if (!key) return std::unexpected(key.error());
    // A key is the field number shifted left by three, plus the wire type: 0x1A is field 3 with
    // wire type 2. Limiting the key to 32 bits keeps the number within 29 bits, so the narrowing
    // cast below loses nothing.
    if (*key > 0xFFFFFFFFull) return error(fmt::format("invalid key value: {}", *key));
    const auto wire = static_cast<std::uint8_t>(*key & 7);
    // Values 6 and 7 are rejected before the cast to WireType, so the switches on it need no case
    // for them.
    if (wire > 5) return error(fmt::format("invalid wire type value: {}", wire));
    const auto number = static_cast<std::uint32_t>(*key >> 3);
    if (number == 0) return error("invalid tag value: 0");
    return Key{number, static_cast<WireType>(wire)};
}

Step check_wire(WireType expected, WireType actual) {
    if (expected == actual) return {};
    return error(fmt::format("invalid wire type: {} (expected {})", wire_type_name(actual),
                             wire_type_name(expected)));
}

// Reads a length prefix and returns how many bytes must remain once its content is read.
std::expected<std::size_t, DecodeError> read_length(Reader& r) {
    auto len = read_varint(r);
    if (!len) return std::unexpected(len.error());
    // Compared as 64 bits before the cast, so the subtraction below cannot wrap. With 10 bytes
    // left after the prefix and a length of 4, the result is 6.
    if (*len > r.remaining()) return error("buffer underflow");
    return r.remaining() - static_cast<std::size_t>(*len);
}

Step end_of_delimited(const Reader& r, std::size_t limit) {
    // The reading loops stop once no more than `limit` bytes remain, so a mismatch after them
    // means that the last value ran past the end of its enclosing length.
    if (r.remaining() != limit) return error("delimited length exceeded");
    return {};
}

// Steps over the value of a field whose key has already been read. Groups have no length, so they
// are walked field by field, one budget level per nesting, until their end key.
Step skip_field(WireType wire, std::uint32_t number, Reader& r, int budget) {
    if (budget == 0) return error("recursion limit reached");
    // Stays 0 for varints and groups, whose bytes are already consumed by the time the switch
    // ends.
    std::uint64_t len = 0;
    switch (wire) {
        case WireType::Varint:
            if (auto v = read_varint(r); !v) return std::unexpected(v.error());
            break;
        case WireType::SixtyFourBit: len = 8; break;
        case WireType::ThirtyTwoBit: len = 4; break;
        case WireType::LengthDelimited: {
            auto v = read_varint(r);
            if (!v) return std::unexpected(v.error());
            len = *v;
            break;
        }
        case WireType::StartGroup:
            for (;;) {
                auto key = read_key(r);
                if (!key) return std::unexpected(key.error());
                if (key->wire == WireType::EndGroup) {
                    // An end key must carry the number of the group it closes, so groups cannot
                    // overlap.
                    if (key->number != number) return error("unexpected end group tag");
                    break;
                }
                if (auto s = skip_field(key->wire, key->number, r, budget - 1); !s) return s;
            }
            break;
        case WireType::EndGroup: return error("unexpected end group tag");
    }
    // The length comes from the input, so it is checked before the pointer moves; p never passes
    // `end`.
    if (len > r.remaining()) return error("buffer underflow");
    r.p += len;
    return {};
}

// One varint-kind value into its storage.
void store_varint(Kind kind, std::uint64_t v, void* out) {
    // `out` must point to the exact C++ type that belongs to `kind`, as the casts are unchecked. A
    // -1 sent as a ten-byte varint arrives as 2^64 - 1; its low 32 bits, 0xFFFFFFFF, become -1
    // again.
    switch (kind) {
        case Kind::Bool: *static_cast<bool*>(out) = v != 0; break;
        case Kind::U32: *static_cast<std::uint32_t*>(out) = static_cast<std::uint32_t>(v); break;
        case Kind::U64: *static_cast<std::uint64_t*>(out) = v; break;
        default:  // I32 and Enum keep the low 32 bits as a signed number
            *static_cast<std::int32_t*>(out) = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
            break;
    }
}

Step merge_scalar(Kind kind, WireType wire, void* out, Reader& r) {
    // Comes before any read or write, so a field with the wrong wire type leaves its storage
    // unchanged. A field that occurs twice keeps the later value, since each branch overwrites.
    if (auto s = check_wire(wire_type_of(kind), wire); !s) return s;
    switch (kind) {
        case Kind::F32: {
            if (r.remaining() < 4) return error("buffer underflow");
            // Assembled byte by byte, so the result does not depend on the byte order of the host:
            // 00 00 80 3F gives 0x3F800000, which is 1.0f.
            std::uint32_t bits = static_cast<std::uint32_t>(r.p[0]) | (static_cast<std::uint32_t>(r.p[1]) << 8) |
                                 (static_cast<std::uint32_t>(r.p[2]) << 16) |
                                 (static_cast<std::uint32_t>(r.p[3]) << 24);
            std::memcpy(out, &bits, 4);
            r.p += 4;
            return {};
        }
        case Kind::Str:
        case Kind::Bytes: {
            auto limit = read_length(r);
            if (!limit) return std::unexpected(limit.error());
            // read_length gives what must remain afterwards, so the content's size is the
            // difference.
            const std::span<const std::uint8_t> data(r.p, r.remaining() - *limit);
            r.p += data.size();
            if (kind == Kind::Bytes) {
                static_cast<Bytes*>(out)->assign(data.begin(), data.end());
                return {};
            }
            // Tested before the assignment, so invalid text never reaches the message.
            if (!utf8_valid(data)) return error("invalid string value: data is not UTF-8 encoded");
            static_cast<std::string*>(out)->assign(data.begin(), data.end());
            return {};
        }
        default: {
            auto v = read_varint(r);
            if (!v) return std::unexpected(v.error());
            store_varint(kind, *v, out);
            return {};
        }
    }
}

Step merge_fields(const MessageDesc& desc, void* msg, Reader& r, std::size_t limit, int budget);

// A sub-message of the field's type merged into `target`, spending one level of the budget.
Step merge_sub_message(const FieldDesc& f, void* target, Reader& r, int budget) {
    // The root message starts with the full budget of 100, so 100 nested levels decode and the
    // 101st fails. This is tested before the length is read, so it is the error reported even if
    // the length is bad too.
    if (budget == 0) return error("recursion limit reached");
    auto limit = read_length(r);
    if (!limit) return std::unexpected(limit.error());
    if (auto s = merge_fields(f.message(), target, r, *limit, budget - 1); !s) return s;
    return end_of_delimited(r, *limit);
}

// Accepts both forms, packed and one value per key, and appends in either case, so several
// occurrences of the field add up in input order. Packed content 01 AC 02 appends 1 and 300.
// `storage` must be a vector of uint32_t for U32 and of int32_t for the other kinds.
Step merge_repeated_scalar(const FieldDesc& f, WireType wire, void* storage, Reader& r) {
    auto push = [&](std::uint64_t v) {
        if (f.kind == Kind::U32)
            static_cast<std::vector<std::uint32_t>*>(storage)->push_back(static_cast<std::uint32_t>(v));
        else
            static_cast<std::vector<std::int32_t>*>(storage)->push_back(
                static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
    };
    if (wire == WireType::LengthDelimited) {
        auto limit = read_length(r);
        if (!limit) return std::unexpected(limit.error());
        // A varint is bounded only by the end of the payload, so the last one may cross the limit.
        // It is still appended, and the check after the loop then fails the decoding.
        while (r.remaining() > *limit) {
            auto v = read_varint(r);
            if (!v) return std::unexpected(v.error());
            push(*v);
        }
        return end_of_delimited(r, *limit);
    }
    if (auto s = check_wire(WireType::Varint, wire); !s) return s;
    auto v = read_varint(r);
    if (!v) return std::unexpected(v.error());
    push(*v);
    return {};
}

Step merge_field(const FieldDesc& f, WireType wire, void* msg, Reader& r, int budget) {
    switch (f.label) {
        case Label::Oneof: {
            // Checked first so that a wrongly typed member leaves the choice unchanged.
            if (auto s = check_wire(wire_type_of(f.kind), wire); !s) return s;
            return merge_scalar(f.kind, wire, f.oneof_set(msg), r);
        }
        case Label::Singular: return merge_scalar(f.kind, wire, f.get(msg), r);
        case Label::Optional:
            // Checked before opt_emplace is called, so a wrongly typed field does not touch the
            // sub-message. The repeated case below does the same before vec_push.
            if (auto s = check_wire(WireType::LengthDelimited, wire); !s) return s;
            return merge_sub_message(f, f.message().opt_emplace(f.get(msg)), r, budget);
        case Label::Repeated:
            if (f.kind != Kind::Msg) return merge_repeated_scalar(f, wire, f.get(msg), r);
            if (auto s = check_wire(WireType::LengthDelimited, wire); !s) return s;
            return merge_sub_message(f, f.message().vec_push(f.get(msg)), r, budget);
    }
    return {};
}

Step merge_fields(const MessageDesc& desc, void* msg, Reader& r, std::size_t limit, int budget) {
    while (r.remaining() > limit) {
        auto key = read_key(r);
        if (!key) return std::unexpected(key.error());
        const FieldDesc* f = desc.find(key->number);
        // Fields the schema does not know are skipped and not kept. An error in a key or a skipped
        // field adds no pair for this message, as no known field is involved, but the enclosing
        // messages still add theirs.
        if (f == nullptr) {
            if (auto s = skip_field(key->wire, key->number, r, budget); !s) return s;
            continue;
        }
        if (auto s = merge_field(*f, key->wire, msg, r, budget); !s) {
            DecodeError e = std::move(s.error());
            // A member of a oneof is reported under the name of the oneof, not under its own.
            e.stack.emplace_back(desc.name, f->oneof_name ? f->oneof_name : f->text_name);
            return std::unexpected(std::move(e));
        }
    }
    return {};
}

}  // namespace

std::expected<void, DecodeError> decode_into(const MessageDesc& desc, void* msg,
                                             std::span<const std::uint8_t> payload) {
    Reader r{payload.data(), payload.data() + payload.size()};
    // The root has no enclosing length, so its limit is 0: fields are read until the payload is
    // used up. An empty payload succeeds and leaves `msg` as it was. After an error, `msg` may
    // hold the fields merged before it.
    return merge_fields(desc, msg, r, 0, kRecursionLimit);
}

std::expected<UMtrToMain, DecodeError> UMtrToMain::decode(std::span<const std::uint8_t> payload) {
    return decode_message<UMtrToMain>(payload);
}

std::expected<UMtrToApp, DecodeError> UMtrToApp::decode(std::span<const std::uint8_t> payload) {
    return decode_message<UMtrToApp>(payload);
}

}  // namespace qv::halvex_proto
