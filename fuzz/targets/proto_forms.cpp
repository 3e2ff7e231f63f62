// The JSON and text forms of decoded messages and of decode errors, as the stream parser logs
// them. Every form is UTF-8; the JSON form, when there is one, is well-formed JSON.
#include <string>
#include <cctype>
#include <string_view>

#include "fuzz_input.hpp"
#include "generated/halvex_proto/text_form.hpp"
#include "proto/msg_parser.hpp"
#include "proto_directions.hpp"
#include "utils/utf8.hpp"

namespace {

using namespace qv;

// The cast gives the validator the string's bytes in place, so embedded NULs are checked too and
// nothing is copied.
bool is_utf8(const std::string& s) {
    return utf8_valid(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// A strict JSON syntax check (RFC 8259), enough to tell a broken writer.
class JsonCheck {
public:
    // Keeps only a view: the text must outlive the checker. All the parsing methods share the
    // cursor i_. On success they leave it just past what they matched; after a false its position
    // means nothing, and each caller gives up at once.
    explicit JsonCheck(std::string_view s) : s_(s) {}
    // The whole text must be one value with optional whitespace around it. For "{} x" the cursor
    // stops at 3 of 4, so the result is false.
    bool document() {
        ws();
        if (!value(0)) return false;
        ws();
        return i_ == s_.size();
    }

private:
    bool value(int depth) {
        // Bounds the recursion through object() and array(). The outermost value has depth 0, so
        // 201 nested empty arrays pass and 202 fail.
        if (depth > 200 || i_ >= s_.size()) return false;
        switch (s_[i_]) {
            case '{': return object(depth);
            case '[': return array(depth);
            case '"': return string();
            case 't': return word("true");
            case 'f': return word("false");
            case 'n': return word("null");
            default: return number();
        }
    }
    bool object(int depth) {
        ++i_;
        ws();
        // An empty object may close only here. After a comma the loop demands another key, so
        // {"a":1,} is refused.
        if (peek('}')) return ++i_, true;
        for (;;) {
            ws();
            if (!string()) return false;
            ws();
            if (!peek(':')) return false;
            ++i_;
            ws();
            if (!value(depth + 1)) return false;
            ws();
            if (peek('}')) return ++i_, true;
            if (!peek(',')) return false;
            ++i_;
        }
    }
    bool array(int depth) {
        ++i_;
        ws();
        if (peek(']')) return ++i_, true;
        for (;;) {
            ws();
            if (!value(depth + 1)) return false;
            ws();
            if (peek(']')) return ++i_, true;
            if (!peek(',')) return false;
            ++i_;
        }
    }
    // Checks the opening quote itself, because object() calls it for keys without looking first.
    bool string() {
        if (!peek('"')) return false;
        for (++i_; i_ < s_.size(); ++i_) {
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') return ++i_, true;
            // Raw control characters must be escaped. Bytes from 0x80 up pass, since encoding is
            // left to is_utf8().
            if (c < 0x20) return false;
            if (c != '\\') continue;
            if (++i_ >= s_.size()) return false;
            const char e = s_[i_];
            if (e == 'u') {
                // Ends on the fourth hex digit; the outer loop's increment then steps past it.
                for (int k = 0; k < 4; ++k)
                    if (++i_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_]))) return false;
            } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                return false;
            }
        }
        return false;
    }
    bool number() {
        const std::size_t start = i_;
        if (peek('-')) ++i_;
        // A leading zero stands alone: for "01" this consumes the 0 and succeeds, and the caller
        // then fails on the 1.
        if (peek('0')) {
            ++i_;
        } else if (!digits()) {
            return false;
        }
        if (peek('.')) {
            ++i_;
            if (!digits()) return false;
        }
        if (peek('e') || peek('E')) {
            ++i_;
            if (peek('+') || peek('-')) ++i_;
            if (!digits()) return false;
        }
        return i_ > start;
    }
    bool digits() {
        const std::size_t start = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        return i_ > start;
    }
    bool word(std::string_view w) {
        // substr() shortens at the end of the text, so a cut-off "tru" compares unequal instead of
        // reading past it.
        if (s_.substr(i_, w.size()) != w) return false;
        i_ += w.size();
        return true;
    }
    // False at the end of the text, so callers need no bounds check of their own.
    bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
    void ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput in(data, size);
    const auto [source, destination] = fuzz::direction(in);
    auto decoded = proto::decode_halvex_message(source, destination, in.rest());
    if (!decoded) {
        for (bool multi : {false, true}) QV_FUZZ_CHECK(is_utf8(proto::to_text(decoded.error(), multi)));
        // The nested decode error is formatted only for this kind.
        if (decoded.error().kind == proto::ProtoError::Kind::DecodingError)
            QV_FUZZ_CHECK(is_utf8(halvex_proto::to_text(decoded.error().decode_error)));
        return 0;
    }
    const proto::ProtoMessage message{std::move(*decoded)};
    for (bool multi : {false, true}) {
        QV_FUZZ_CHECK(is_utf8(proto::to_text(message, multi)));
        QV_FUZZ_CHECK(is_utf8(proto::fmt_halvex_message(message.halvex, multi)));
    }
    std::string json;
    // A message that can't be serialized has no JSON form to check. Once it can, the inner
    // serializer must succeed too, and its output must appear byte for byte inside the "Halvex"
    // wrapper.
    if (proto::serialize_proto_message(message, json)) {
        QV_FUZZ_CHECK(is_utf8(json));
        QV_FUZZ_CHECK(JsonCheck(json).document());
        std::string inner;
        QV_FUZZ_CHECK(proto::serialize_halvex_message(message.halvex, inner).has_value());
        QV_FUZZ_CHECK(json == "{\"Halvex\":" + inner + "}");
    }
    return 0;
}
