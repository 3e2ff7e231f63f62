// One row of a stored action sequence and its text form.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qv {

struct ActionSequenceItem {
    std::uint8_t index = 0;
    std::uint16_t duration = 0;
    std::uint8_t mode = 0;
    std::vector<std::uint16_t> positions;
    std::vector<std::uint16_t> durations;
    std::vector<std::int16_t> speeds;
    std::vector<std::int16_t> currents;

    bool operator==(const ActionSequenceItem&) const = default;
};

// "ActionSequenceItem {\n          \t index: ...,\n ...\n      }", fields in declaration order.
std::string action_sequence_item_text(const ActionSequenceItem& item);
// "[" + the text of each row joined by ", " + "]".
std::string action_sequence_rows_text(std::span<const ActionSequenceItem> rows);

}  // namespace qv
