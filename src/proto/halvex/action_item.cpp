/*
 * Renders stored action rows as indented multi-line text; the list form calls the single-row form
 * for each row, so both share one layout.
 */
#include "proto/halvex/action_item.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace qv {

std::string action_sequence_item_text(const ActionSequenceItem& item) {
    // Doubled braces print as single ones. The vectors print through fmt/ranges.h, an empty one as
    // [].
    return fmt::format(
        "ActionSequenceItem {{\n          \t index: {},\n          \t duration: {},\n"
        "          \t mode: {},\n          \t positions: {},\n          \t durations: {},\n"
        "          \t speeds: {},\n          \t currents: {}\n      }}",
        item.index, item.duration, item.mode, item.positions, item.durations, item.speeds,
        item.currents);
}

std::string action_sequence_rows_text(std::span<const ActionSequenceItem> rows) {
    std::string out = "[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // No separator precedes the first row, so an empty span gives "[]".
        if (i != 0) out += ", ";
        out += action_sequence_item_text(rows[i]);
    }
    out += ']';
    return out;
}

}  // namespace qv
