// Text forms of the records that Python cannot construct; the others are checked through
// their Python classes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvex/records.hpp"

namespace qv {
namespace {

// Module names come from position in the list, not from the data, so an empty module must keep its
// place. Here the second one still prints a line, with a count of 0.
TEST(RecordTextTest, V3TouchDataNamesModulesInOrder) {
    V3TouchData d;
    d.summary.assign(16, 0);
    d.modules = {{1, 2}, {}};
    EXPECT_EQ(describe(d),
              "V3TouchData {\n"
              "  summary: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]\n"
              "  Palm[2]: [1, 2]\n"
              "  ThumbTip[0]: []\n"
              "}");
}

TEST(RecordTextTest, V3TouchDataBeyondElevenModulesAndWithout) {
    V3TouchData d;
    d.summary = {65535, 7};
    EXPECT_EQ(describe(d), "V3TouchData {\n  summary: [65535, 7]\n}");

    // Eleven positions have names; the module at index 11 prints as "Unknown" instead of being
    // dropped.
    const char* names[] = {"Palm",    "ThumbTip", "ThumbPad", "IndexTip", "IndexPad", "MiddleTip",
                           "MiddlePad", "RingTip", "RingPad", "PinkyTip", "PinkyPad", "Unknown"};
    std::string expected = "V3TouchData {\n  summary: []\n";
    for (std::uint16_t i = 0; i < 12; ++i) {
        d.modules.push_back({i});
        expected += "  " + std::string(names[i]) + "[1]: [" + std::to_string(i) + "]\n";
    }
    // The two values from the first check are still in d; the expected text begins with an empty
    // summary.
    d.summary.clear();
    EXPECT_EQ(describe(d), expected + "}");
}

}  // namespace
}  // namespace qv
