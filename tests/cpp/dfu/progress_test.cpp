// Which runs of requested offsets move an update on, and which ones end it.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "halvex/device_ota_watch.hpp"
#include "support/log_capture.hpp"
#include "support/param_names.hpp"

namespace qv::halvex {
namespace {

using qv::testing::LogCapture;

// Feeds runs of requested offsets to an OffsetProgress made with a limit of 3 and checks at which
// request ask refuses to go on. A request past the furthest offset so far is progress and clears
// the count; one at or below the previous offset adds one; one ahead of the previous offset but
// short of the furthest adds nothing. The third count without progress ends the run. The outcome
// depends on the whole history, so one object is kept for a run.
struct OffsetRun {
    const char* name;
    std::vector<std::uint32_t> offsets;
    // Index of the request that ends the update; -1 when none does.
    int ends_at;
};

// In "back and forth" the furthest offset stays 60: the returns to 0 at indexes 2, 4 and 6 count
// one, two and three, while the steps up to 60 count nothing.
const OffsetRun kRuns[] = {
    {"first request at 0", {0}, -1},
    {"straight through", {0, 60, 120, 130}, -1},
    {"same chunk twice more", {0, 60, 60, 60, 120}, -1},
    {"same chunk three times more", {0, 60, 60, 60, 60}, 4},
    {"same first chunk for ever", {0, 0, 0, 0}, 3},
    {"progress starts the count anew", {0, 60, 60, 60, 120, 120, 120, 130}, -1},
    {"starts over once from the end", {0, 60, 120, 0, 60, 120, 130}, -1},
    {"starts over at every progress", {0, 60, 0, 60, 120, 0, 60, 120, 130}, -1},
    {"back and forth", {0, 60, 0, 60, 0, 60, 0}, 6},
    {"back to an earlier chunk each time", {0, 60, 120, 60, 120, 0, 120, 60}, 7},
    {"forward short of the furthest counts nothing", {0, 120, 0, 60, 61, 62, 63, 0, 1, 2, 0}, 10},
};

void PrintTo(const OffsetRun& run, std::ostream* os) { *os << run.name; }

class OffsetProgressRuns : public ::testing::TestWithParam<OffsetRun> {};

TEST_P(OffsetProgressRuns, EndsAtTheRequestOneTooMany) {
    const OffsetRun& run = GetParam();
    OffsetProgress progress(3);
    int ended = -1;
    // Stops at the first refusal, so ended holds the index of the request that ended the run, or
    // stays -1.
    for (std::size_t i = 0; i < run.offsets.size() && ended < 0; ++i)
        if (!progress.ask(run.offsets[i], 1)) ended = static_cast<int>(i);
    EXPECT_EQ(ended, run.ends_at);
}

INSTANTIATE_TEST_SUITE_P(, OffsetProgressRuns, ::testing::ValuesIn(kRuns), qv::testing::ByName{});

TEST(OffsetProgress, SaysWhyAtWarnForEveryRequestAgain) {
    LogCapture::get().clear();
    OffsetProgress progress(3);
    // The last two offsets are the first two repeats below or at 60, with 120 the furthest. They
    // are logged as 2/3 and 3/3 because the first sending counts as attempt 1.
    for (std::uint32_t offset : {0u, 60u, 120u, 60u, 60u}) ASSERT_TRUE(progress.ask(offset, 7));
    auto end = progress.ask(60, 7);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message(), "The device asked for offset 60 again after 3 attempts without progress past offset 120");
    std::vector<std::string> lines;
    for (const auto& r : LogCapture::get().records())
        if (r.level == log::Level::Warn && r.target == kOtaTarget && r.message.starts_with("[7] ")) lines.push_back(r.message);
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "[7] The device asked for offset 60 again: sending it again (2/3)",
                  "[7] The device asked for offset 60 again: sending it again (3/3)",
                  "[7] The device asked for offset 60 again after 3 attempts without progress past offset 120: the "
                  "update is aborted",
              }));
}

TEST(OffsetProgress, RestartForgetsTheOffsetsReached) {
    OffsetProgress progress(3);
    for (std::uint32_t offset : {0u, 60u, 60u, 60u}) ASSERT_TRUE(progress.ask(offset, 1));
    progress.restart();
    // Offset 0 is the first request of a new transfer, and 60 is progress again.
    for (std::uint32_t offset : {0u, 60u, 60u, 60u}) EXPECT_TRUE(progress.ask(offset, 1));
    // The third repeat since the restart; the two from before it no longer count.
    EXPECT_FALSE(progress.ask(60, 1));
}

}  // namespace
}  // namespace qv::halvex
