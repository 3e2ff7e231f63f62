/*
 * Runs the same byte strings through the strict UTF-8 check and the lossy decoder, so that both
 * hold the same view of what is valid. Valid input must come out of the decoder unchanged,
 * including NUL bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/utf8.hpp"

namespace qv {
namespace {

std::vector<std::uint8_t> b(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Utf8Test, StrictAndLossyAgreeOnWhatIsValid) {
    struct Case {
        std::string in;
        bool valid;
        std::string lossy;
    };
    const std::string R = "\xEF\xBF\xBD";
    // A cut-off but possible start such as E2 82 becomes one replacement character. In ED A0 80
    // the A0 cannot follow ED, so each byte is replaced separately. "A" stands in its own literal
    // because it is a hex digit and would otherwise join the escape before it.
    const Case cases[] = {
        {"QVXT\xC3\xA9", true, "QVXT\xC3\xA9"},
        {"a\xFFz", false, "a" + R + "z"},
        {"\xC0\x80", false, R + R},                // overlong NUL: two bad bytes
        {"\xE2\x82", false, R},                    // truncated three-byte sequence: one part
        {"\xE2\x82" "A", false, R + "A"},
        {"\xED\xA0\x80", false, R + R + R},        // surrogate
        {"\xF4\x90\x80\x80", false, R + R + R + R},  // above U+10FFFF
        {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
        {std::string("SN\0\0", 4), true, std::string("SN\0\0", 4)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_valid(b(c.in)), c.valid) << c.in;
        EXPECT_EQ(utf8_lossy(b(c.in)), c.lossy) << c.in;
    }
}

}  // namespace
}  // namespace qv
