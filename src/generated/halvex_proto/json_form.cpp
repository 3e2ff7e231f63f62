/*
 * Turns a message into JSON by walking its field table, with no code per message type. write_json
 * handles one object: it picks a branch by label, hands single values to write_scalar and scalar
 * lists to write_repeated_scalar, and calls itself for sub-messages. Each object has its own first
 * flag, which write_key reads and clears to place the commas. Text is appended as the walk goes,
 * so a failure travels up at once and leaves a partly written buffer.
 */
#include "generated/halvex_proto/json_form.hpp"

#include <fmt/format.h>

#include "proto/redaction.hpp"
#include "utils/json.hpp"

namespace qv::halvex_proto {

namespace {

Status invalid_variant(std::int32_t n) { return fail("Invalid variant {}", n); }

// The casts are unchecked: v must point at the C++ type that f.kind stands for, such as
// std::int32_t for Enum.
Status write_scalar(const FieldDesc& f, const void* v, std::string& out) {
    switch (f.kind) {
        case Kind::Bool: out += *static_cast<const bool*>(v) ? "true" : "false"; return {};
        case Kind::U32: out += std::to_string(*static_cast<const std::uint32_t*>(v)); return {};
        case Kind::I32: out += std::to_string(*static_cast<const std::int32_t*>(v)); return {};
        // Quoted because many JSON readers hold numbers as doubles: a bare 9007199254740993 would
        // come back as 9007199254740992.
        case Kind::U64:
            out.push_back('"');
            out += std::to_string(*static_cast<const std::uint64_t*>(v));
            out.push_back('"');
            return {};
        case Kind::F32: json::write_float(out, *static_cast<const float*>(v)); return {};
        case Kind::Str:
            // The field's redact flag decides this, not the stored text, so neither the value nor
            // its length shows in the output.
            json::write_string(out, f.redact ? proto::REDACTED : *static_cast<const std::string*>(v));
            return {};
        case Kind::Bytes:
            out.push_back('"');
            json::write_base64(out, *static_cast<const Bytes*>(v));
            out.push_back('"');
            return {};
        case Kind::Enum: {
            const auto n = *static_cast<const std::int32_t*>(v);
            // The field stores a plain number, which may name no member. For a single field the
            // key is already in the buffer by then, left without a value.
            const EnumMember* m = f.enum_desc->from_number(n);
            if (m == nullptr) return invalid_variant(n);
            json::write_string(out, m->json_name);
            return {};
        }
        case Kind::Msg: break;
    }
    return {};
}

void write_key(const FieldDesc& f, bool& first, std::string& out) {
    if (!first) out.push_back(',');
    first = false;
    json::write_string(out, f.json_name);
    out.push_back(':');
}

Status write_repeated_scalar(const FieldDesc& f, const void* storage, bool& first, std::string& out) {
    // Lists come as two vector types: U32 as std::uint32_t, and both I32 and Enum as std::int32_t.
    // Another element type needs its own branch, or the cast below would read it wrongly.
    if (f.kind == Kind::U32) {
        const auto& list = *static_cast<const std::vector<std::uint32_t>*>(storage);
        if (list.empty()) return {};
        write_key(f, first, out);
        out += fmt::format("[{}]", fmt::join(list, ","));
        return {};
    }
    const auto& list = *static_cast<const std::vector<std::int32_t>*>(storage);
    if (list.empty()) return {};
    if (f.kind == Kind::Enum) {
        for (auto n : list)  // every element is named before the key is written
            if (f.enum_desc->from_number(n) == nullptr) return invalid_variant(n);
    }
    write_key(f, first, out);
    out.push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out.push_back(',');
        if (auto s = write_scalar(f, &list[i], out); !s) return s;
    }
    out.push_back(']');
    return {};
}

}  // namespace

Status write_json(const MessageDesc& desc, const void* msg, std::string& out) {
    out.push_back('{');
    bool first = true;
    for (const auto& f : desc.fields) {
        switch (f.label) {
            case Label::Oneof:
                if (const void* v = f.oneof_get(msg)) {  // the chosen member, whatever its value
                    write_key(f, first, out);
                    if (auto s = write_scalar(f, v, out); !s) return s;
                }
                break;
            case Label::Singular: {
                const void* v = f.get(msg);
                if (holds_default(f.kind, v)) break;
                write_key(f, first, out);
                if (auto s = write_scalar(f, v, out); !s) return s;
                break;
            }
            case Label::Optional: {
                const MessageDesc& sub = f.message();
                // f.get yields the address of a std::optional, which the sub-message's own
                // descriptor knows how to open. A message that is present but all default still
                // prints as {}.
                if (const void* v = sub.opt_get(f.get(msg))) {
                    write_key(f, first, out);
                    if (auto s = write_json(sub, v, out); !s) return s;
                }
                break;
            }
            case Label::Repeated: {
                const void* storage = f.get(msg);
                if (f.kind != Kind::Msg) {
                    if (auto s = write_repeated_scalar(f, storage, first, out); !s) return s;
                    break;
                }
                const MessageDesc& sub = f.message();
                const std::size_t n = sub.vec_size(storage);
                if (n == 0) break;
                write_key(f, first, out);
                out.push_back('[');
                for (std::size_t i = 0; i < n; ++i) {
                    if (i) out.push_back(',');
                    // An element at its defaults prints as {} instead of being skipped, so array
                    // positions match list positions.
                    if (auto s = write_json(sub, sub.vec_at(storage, i), out); !s) return s;
                }
                out.push_back(']');
                break;
            }
        }
    }
    out.push_back('}');
    return {};
}

}  // namespace qv::halvex_proto
