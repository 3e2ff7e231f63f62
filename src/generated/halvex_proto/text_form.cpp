/*
 * Prints a message as text by walking its descriptor and appending to the string the writer was
 * given. message() opens a record, field() chooses by label, and the value ends in scalar(), in
 * oneof() or back in message() for a sub-message, so nesting is plain recursion. Values travel as
 * untyped pointers, and the field's kind alone decides how they are read. The indent level is
 * handed down through the item callbacks. Decode errors go through the same record, list and tuple
 * helpers.
 */
#include "generated/halvex_proto/text_form.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "generated/halvex_proto/json_form.hpp"
#include "generated/halvex_proto/unicode.hpp"
#include "proto/redaction.hpp"
#include "utils/json.hpp"

namespace qv::halvex_proto {

namespace {

// NaN and the infinities are spelled here, so the shortest-float writer sees finite values only.
// The sign of a NaN is not shown.
void write_float(std::string& out, float v) {
    if (std::isnan(v)) {
        out += "NaN";
    } else if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
    } else {
        json::write_shortest_float(out, v, 1e-4f, 1e16f);
    }
}

// A number without a member, such as one from a newer peer, is printed in decimal and so stays
// visible in the log.
void write_enum(std::string& out, const EnumDesc& e, std::int32_t n) {
    if (const EnumMember* m = e.from_number(n)) out += m->member_name;
    else out += std::to_string(n);
}

// The fields a record shows: each field once, a oneof once under its own name.
std::vector<const FieldDesc*> shown_fields(const MessageDesc& desc) {
    std::vector<const FieldDesc*> out;
    const char* last_oneof = nullptr;
    for (const auto& f : desc.fields) {
        if (f.label == Label::Oneof) {
            // Compares with the last oneof seen, so the members of a oneof must stand next to each
            // other in the table or it would be shown twice. The names are compared as text
            // because equal literals may have different addresses. For ExtraInfo the two entries
            // give one shown field.
            if (last_oneof != nullptr && std::string_view(last_oneof) == f.oneof_name) continue;
            last_oneof = f.oneof_name;
        }
        out.push_back(&f);
    }
    return out;
}

}  // namespace

void TextWriter::text(std::string_view s) {
    out_.push_back('"');
    // There is no increment here: next_code_point moves i. Each continue in the switch goes on to
    // the next character and skips the copy at the bottom.
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t start = i;
        const char32_t cp = next_code_point(s, i);
        switch (cp) {
            case U'\0': out_ += "\\0"; continue;
            case U'\t': out_ += "\\t"; continue;
            case U'\r': out_ += "\\r"; continue;
            case U'\n': out_ += "\\n"; continue;
            case U'\\': out_ += "\\\\"; continue;
            case U'"': out_ += "\\\""; continue;
            default: break;
        }
        if (text_form_escapes(cp)) out_ += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        else out_.append(s.substr(start, std::min(i, s.size()) - start));
    }
    out_.push_back('"');
}

// v must point to a value of the type the kind stands for; the casts are unchecked. Enumerations
// are read as int32.
void TextWriter::scalar(const FieldDesc& f, const void* v, int indent) {
    switch (f.kind) {
        case Kind::Bool: out_ += *static_cast<const bool*>(v) ? "true" : "false"; return;
        case Kind::U32: out_ += std::to_string(*static_cast<const std::uint32_t*>(v)); return;
        case Kind::I32: out_ += std::to_string(*static_cast<const std::int32_t*>(v)); return;
        case Kind::U64: out_ += std::to_string(*static_cast<const std::uint64_t*>(v)); return;
        case Kind::F32: write_float(out_, *static_cast<const float*>(v)); return;
        case Kind::Str: {
            const auto& s = *static_cast<const std::string*>(v);
            // An empty secret prints as "", which shows that it is unset; a filled one reveals
            // neither content nor length.
            text(f.redact && !s.empty() ? proto::REDACTED : s);
            return;
        }
        case Kind::Bytes: {
            const auto& b = *static_cast<const Bytes*>(v);
            // Bytes print as decimal numbers: 0x0A 0xFF becomes [10, 255].
            list(b.size(), indent, [&](std::size_t i, int) { out_ += std::to_string(b[i]); });
            return;
        }
        case Kind::Enum: write_enum(out_, *f.enum_desc, *static_cast<const std::int32_t*>(v)); return;
        case Kind::Msg: return;
    }
}

// Asks each member of the same oneof for its value and prints the first that answers. An ExtraInfo
// holding offset 5 gives extra: Some(NextOffsetExpected(5)).
void TextWriter::oneof(const FieldDesc& first, const MessageDesc& desc, const void* msg, int indent) {
    for (const auto& f : desc.fields) {
        if (f.label != Label::Oneof || std::string_view(f.oneof_name) != first.oneof_name) continue;
        if (const void* v = f.oneof_get(msg)) {
            tuple("Some", 1, indent, [&](std::size_t, int in) {
                tuple(f.variant_name, 1, in, [&](std::size_t, int in2) { scalar(f, v, in2); });
            });
            return;
        }
    }
    out_ += "None";
}

void TextWriter::field(const FieldDesc& f, const MessageDesc& desc, const void* msg, int indent) {
    switch (f.label) {
        case Label::Oneof:
            out_ += f.oneof_name;
            out_ += ": ";
            oneof(f, desc, msg, indent);
            return;
        case Label::Singular:
            out_ += f.text_name;
            out_ += ": ";
            scalar(f, f.get(msg), indent);
            return;
        case Label::Optional: {
            out_ += f.text_name;
            out_ += ": ";
            const MessageDesc& sub = f.message();
            if (const void* v = sub.opt_get(f.get(msg)))
                tuple("Some", 1, indent, [&](std::size_t, int in) { message(sub, v, in); });
            else
                out_ += "None";
            return;
        }
        case Label::Repeated: {
            out_ += f.text_name;
            out_ += ": ";
            const void* storage = f.get(msg);
            if (f.kind == Kind::Msg) {
                const MessageDesc& sub = f.message();
                list(sub.vec_size(storage), indent,
                     [&](std::size_t i, int in) { message(sub, sub.vec_at(storage, i), in); });
            } else if (f.kind == Kind::U32) {
                const auto& l = *static_cast<const std::vector<std::uint32_t>*>(storage);
                list(l.size(), indent, [&](std::size_t i, int in) { scalar(f, &l[i], in); });
            } else {
                // Covers I32 and Enum, the remaining repeated kinds the schema macros build. A new
                // repeated kind with other storage needs a branch of its own before this cast.
                const auto& l = *static_cast<const std::vector<std::int32_t>*>(storage);
                list(l.size(), indent, [&](std::size_t i, int in) { scalar(f, &l[i], in); });
            }
            return;
        }
    }
}

void TextWriter::message(const MessageDesc& desc, const void* msg, int indent) {
    // Collected first because the record needs its item count up front.
    const auto shown = shown_fields(desc);
    record(desc.name, shown.size(), indent,
           [&](std::size_t i, int in) { field(*shown[i], desc, msg, in); });
}

void TextWriter::decode_error(const DecodeError& e, int indent) {
    record("DecodeError", 2, indent, [&](std::size_t i, int in) {
        if (i == 0) {
            out_ += "description: ";
            text(e.description);
            return;
        }
        out_ += "stack: ";
        // The empty head turns each stack entry into a bare pair, as in [("A", "b")].
        list(e.stack.size(), in, [&](std::size_t k, int in2) {
            tuple("", 2, in2, [&](std::size_t j, int) { text(j == 0 ? e.stack[k].first : e.stack[k].second); });
        });
    });
}

std::string to_text(const DecodeError& e, bool multi_line) {
    std::string out;
    TextWriter(out, multi_line).decode_error(e, 0);
    return out;
}

}  // namespace qv::halvex_proto
