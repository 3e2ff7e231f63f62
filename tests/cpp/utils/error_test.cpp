/*
 * Checks how an error with added context is printed in its full, one-line and default forms, and
 * that the logging macros skip work for disabled levels. The logging part uses the process-wide
 * capture as the installed logger.
 */
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "utils/error.hpp"
#include "utils/logging.hpp"

namespace qv {
namespace {

TEST(ErrorTest, FullFormMatchesCauseNumberingRules) {
    struct Case {
        Error error;
        std::string expected;
    };
    // A single cause is printed without a number. From two on they are numbered from 0, outermost
    // first, and further lines of a cause are indented to line up with its text.
    const Case cases[] = {
        {Error("plain"), "plain"},
        {Error("inner").context("outer"), "outer\n\nCaused by:\n    inner"},
        {Error("root").context("middle").context("top"),
         "top\n\nCaused by:\n    0: middle\n    1: root"},
        {Error("two\nlines").context("top"), "top\n\nCaused by:\n    two\n    lines"},
        {Error("a\nb").context("mid").context("top"),
         "top\n\nCaused by:\n    0: mid\n    1: a\n       b"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.full(), c.expected);
}

TEST(ErrorTest, ContextKeepsInnerChainAndChainJoinsOnOneLine) {
    Error e = Error("root").context("mid");
    Error copy = e.context("top");
    EXPECT_EQ(e.message(), "mid");  // the copy form leaves the original intact
    ASSERT_EQ(copy.causes().size(), 2u);
    EXPECT_EQ(copy.chain(), "top: mid: root");
    // Default formatting prints only the outermost message; the causes need chain() or full().
    EXPECT_EQ(fmt::format("{}", copy), "top");
}

TEST(LoggingTest, SecondInstallFailsAndFormattingIsLazy) {
    // Must come first: this call makes sure that a logger is installed, which is what makes the
    // second install below fail.
    auto& capture = testing::LogCapture::get();
    capture.clear();
    testing::LogCapture other;
    EXPECT_FALSE(log::set_logger(&other, log::Level::Trace).has_value());

    int formatted = 0;
    auto count = [&] { return ++formatted; };
    QV_TRACE("qv_halvex_sdk::test", "{}", count());  // above the maximum level: never built
    QV_DEBUG("qv_halvex_sdk::test", "value {}", count());
    // count() has a side effect, so 1 proves that the trace arguments were not evaluated and the
    // debug ones were evaluated once.
    EXPECT_EQ(formatted, 1);
    EXPECT_TRUE(capture.contains(log::Level::Debug, "value 1"));
    EXPECT_TRUE(capture.messages(log::Level::Trace).empty());
}

}  // namespace
}  // namespace qv
