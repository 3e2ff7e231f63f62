// The text form of messages for log records: every field in declaration order under its
// snake_case name, sub-messages as Some(..) or None, enumerations by member name (or number),
// bytes and lists as [..]. The multi-line form puts one item a line, four spaces per level.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "generated/halvex_proto/codec.hpp"
#include "generated/halvex_proto/descriptor.hpp"

namespace qv::halvex_proto {

class TextWriter {
public:
    TextWriter(std::string& out, bool multi_line) : out_(out), multi_line_(multi_line) {}

    // `head { a, b }`: a record of named items.
    template <typename F>
    void record(std::string_view head, std::size_t n, int indent, F&& item) {
        group(head, '{', '}', true, n, indent, item);
    }
    // `head(a, b)`: Some(..), a variant, or a pair when `head` is empty.
    template <typename F>
    void tuple(std::string_view head, std::size_t n, int indent, F&& item) {
        group(head, '(', ')', false, n, indent, item);
    }
    // `[a, b]`; an empty list is [] in both forms.
    template <typename F>
    void list(std::size_t n, int indent, F&& item) {
        if (n == 0) {
            out_ += "[]";
            return;
        }
        group("", '[', ']', false, n, indent, item);
    }

    void message(const MessageDesc& desc, const void* msg, int indent);
    void decode_error(const DecodeError& e, int indent);
    // A double-quoted text with the text form's escapes.
    void text(std::string_view s);
    void raw(std::string_view s) { out_ += s; }

private:
    template <typename F>
    void group(std::string_view head, char open, char close, bool spaced, std::size_t n, int indent,
               F& item) {
        out_ += head;
        if (spaced) out_.push_back(' ');
        if (multi_line_) {
            out_.push_back(open);
            out_.push_back('\n');
            for (std::size_t i = 0; i < n; ++i) {
                pad(indent + 1);
                item(i, indent + 1);
                out_ += ",\n";
            }
            pad(indent);
            out_.push_back(close);
            return;
        }
        out_.push_back(open);
        if (spaced) out_.push_back(' ');
        for (std::size_t i = 0; i < n; ++i) {
            if (i) out_ += ", ";
            item(i, indent);
        }
        if (spaced) out_.push_back(' ');
        out_.push_back(close);
    }

    void pad(int indent) { out_.append(static_cast<std::size_t>(indent) * 4, ' '); }
    void field(const FieldDesc& f, const MessageDesc& desc, const void* msg, int indent);
    void scalar(const FieldDesc& f, const void* v, int indent);
    void oneof(const FieldDesc& first, const MessageDesc& desc, const void* msg, int indent);

    std::string& out_;
    bool multi_line_;
};

template <typename M>
std::string to_text(const M& msg, bool multi_line = false) {
    std::string out;
    TextWriter(out, multi_line).message(M::descriptor(), &msg, 0);
    return out;
}

std::string to_text(const DecodeError& e, bool multi_line = false);

}  // namespace qv::halvex_proto
