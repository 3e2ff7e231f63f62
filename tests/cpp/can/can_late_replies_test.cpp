// How long a request waits for the late reply of one given up before it: the reads of the line
// it makes, and when each began against the time the given-up request would have read itself.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "callback/callback_rs.hpp"
#include "callback/can_late_replies.hpp"

namespace qv::callback {
namespace {

using namespace std::chrono_literals;
using Clock = CanLateReplies::Clock;

constexpr std::uint32_t kId = 0xDE;
const ReplyRead kRead{1, kId, 0, ReplyMatch::identifier(kId)};

// A line that gives `frames` to successive reads, then silence; it notes when each read began.
struct Line {
    std::vector<CanFrame> frames;
    std::vector<Clock::time_point> began;

    CanLateReplies::Reader reader() {
        return [this](std::uint8_t, std::uint32_t, std::uint8_t) -> Result<CanFrame> {
            began.push_back(Clock::now());
            const std::size_t i = began.size() - 1;
            return i < frames.size() ? frames[i] : CanFrame{};
        };
    }
};

TEST(CanLateRepliesTest, SilenceCountsFromTheFirstReadThatBeganOnceTheGivenUpRequestWouldHaveRead) {
    struct Case {
        const char* name;
        Clock::duration pause_left;  // of the given-up request when it was noted
    };
    const Case cases[] = {{"given up after its own read", 0ms}, {"given up in its pause", 30ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CanLateReplies late;
        const auto read_from = Clock::now() + c.pause_left;
        late.note(kRead, c.pause_left == 0ms ? Clock::time_point{} : read_from);
        Line line;  // silent, and a receiver that says so at once
        late.settle(ReplyMatch::identifier(kId), line.reader());
        ASSERT_FALSE(line.began.empty());
        EXPECT_GE(line.began.back(), read_from);
        for (std::size_t i = 0; i + 1 < line.began.size(); ++i) EXPECT_LT(line.began[i], read_from) << i;
        // A receiver that answers at once is paced, not spun.
        const auto paced = c.pause_left / CanLateReplies::kSilentReadPace + 2;
        EXPECT_LE(line.began.size(), static_cast<std::size_t>(paced));
        EXPECT_FALSE(late.pending());
    }
}

TEST(CanLateRepliesTest, TheLateReplyEndsTheWaitWhenItComesInThePause) {
    CanLateReplies late;
    const auto read_from = Clock::now() + 10s;
    late.note(kRead, read_from);
    Line line{{CanFrame{}, CanFrame{kId, {2, 0x81, 'Q', 0, 0, 0, 0, 0}}}, {}};
    late.settle(ReplyMatch::identifier(kId), line.reader());
    ASSERT_EQ(line.began.size(), 2u);
    EXPECT_LT(line.began.back(), read_from);
    EXPECT_FALSE(late.pending());
}

// A second request of the identifier given up after its own read does not shorten the wait
// that the first, given up in its pause, left.
TEST(CanLateRepliesTest, TheLaterOfTwoWaitsOfOneIdentifierHolds) {
    CanLateReplies late;
    const auto read_from = Clock::now() + 20ms;
    late.note(kRead, read_from);
    late.note(kRead);
    Line line;
    late.settle(ReplyMatch::identifier(kId), line.reader());
    ASSERT_FALSE(line.began.empty());
    EXPECT_GE(line.began.back(), read_from);
}

// A reply taken that may have waited on the line before its request: the next request of its
// kind reads what waits first, and only that kind waits.
TEST(CanLateRepliesTest, ADoubtfulReplyMakesTheNextRequestOfItsKindLookAtTheLineFirst) {
    CanLateReplies late;
    late.doubt(kRead);
    EXPECT_TRUE(late.pending());
    Line other;
    late.settle(ReplyMatch::identifier(kId + 1), other.reader());
    EXPECT_TRUE(other.began.empty()) << "another identifier's request goes out at once";
    Line line{{CanFrame{kId, {7}}}, {}};
    late.settle(ReplyMatch::identifier(kId), line.reader());
    EXPECT_EQ(line.began.size(), 1u) << "the frame that waited is read and thrown away";
    EXPECT_FALSE(late.pending());
    // A late reply awaited already covers the doubt.
    late.note(kRead);
    late.doubt(kRead);
    Line silent;
    late.settle(ReplyMatch::identifier(kId), silent.reader());
    EXPECT_EQ(silent.began.size(), 1u);
}

// Looks that find nothing, where each costs the receiver's wait, come ever more rarely; one that
// finds a frame, or a receiver whose silence costs nothing, keeps every doubtful reply looked at.
TEST(CanLateRepliesTest, LooksThatFindNothingAtACostComeMoreRarely) {
    struct Case {
        const char* name;
        bool costly;                  // the receiver waits before it reports silence
        std::vector<bool> looked_at;  // for each doubtful reply in turn
    };
    const Case cases[] = {
        {"a receiver that waits", true,
         {true, false, true, false, false, false, true, false, false, false, false, false, false, false, true}},
        {"a receiver that answers at once", false, {true, true, true, true, true}},
    };
    // Whether a silence cost something is judged against the time it took: here every silence
    // costs, or none does, however the machine runs.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CanLateReplies late(c.costly ? Clock::duration::zero() : Clock::duration(std::chrono::hours(1)));
        std::vector<bool> looked;
        for (std::size_t i = 0; i < c.looked_at.size(); ++i) {
            late.doubt(kRead);
            int reads = 0;
            late.settle(ReplyMatch::identifier(kId), [&](std::uint8_t, std::uint32_t, std::uint8_t) -> Result<CanFrame> {
                ++reads;
                return CanFrame{};
            });
            looked.push_back(reads != 0);
        }
        EXPECT_EQ(looked, c.looked_at);
    }
    // A look that finds a frame starts the count anew.
    CanLateReplies late(Clock::duration::zero());
    auto settle = [&](bool found) {
        late.settle(ReplyMatch::identifier(kId), [&](std::uint8_t, std::uint32_t, std::uint8_t) -> Result<CanFrame> {
            return found ? CanFrame{kId, {1}} : CanFrame{};
        });
    };
    late.doubt(kRead);
    settle(false);
    late.doubt(kRead);  // let pass
    EXPECT_FALSE(late.pending());
    late.doubt(kRead);
    settle(true);
    late.doubt(kRead);
    EXPECT_TRUE(late.pending()) << "looked at again at once";
}

}  // namespace
}  // namespace qv::callback
