/*
 * Renders an error and its causes as text, either as an indented block over several lines or
 * joined into one string.
 */
#include "utils/error.hpp"

namespace qv {

namespace {

// Writes `text` with every line after the first indented to line up under the first.
void append_indented(std::string& out, const std::string& text, std::string_view indent) {
    for (char c : text) {
        out.push_back(c);
        if (c == '\n') out.append(indent);
    }
}

}  // namespace

std::string Error::full() const {
    std::string out = message_;
    if (causes_.empty()) return out;
    out += "\n\nCaused by:";
    // A lone cause is indented by four spaces. Several are numbered from 0 in a five-column field
    // plus ": ", as in "    0: ", and those seven columns match the indent given to their
    // continuation lines.
    const bool numbered = causes_.size() > 1;
    for (std::size_t i = 0; i < causes_.size(); ++i) {
        out += '\n';
        if (numbered) {
            out += fmt::format("{:>5}: ", i);
            append_indented(out, causes_[i], "       ");
        } else {
            out += "    ";
            append_indented(out, causes_[i], "    ");
        }
    }
    return out;
}

std::string Error::chain() const {
    std::string out = message_;
    for (const auto& c : causes_) {
        out += ": ";
        out += c;
    }
    return out;
}

}  // namespace qv
