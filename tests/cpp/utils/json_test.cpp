/*
 * Runs strings through the JSON quoting function and compares the quoted text, including control
 * characters and an embedded NUL.
 */
#include <gtest/gtest.h>

#include "utils/json.hpp"

namespace qv::json {
namespace {

TEST(JsonStringTest, EscapesOnlyQuotesBackslashesAndControls) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    // The control case passes its length of 3 because the text ends in a NUL that a plain literal
    // would cut off. DEL (0x7f), the slash and non-ASCII bytes pass through unchanged.
    const Case cases[] = {
        {"", R"("")"},
        {"/dev/ttyUSB0", R"("/dev/ttyUSB0")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string_view("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
        {"\x7f/é", "\"\x7f/é\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qv::json
