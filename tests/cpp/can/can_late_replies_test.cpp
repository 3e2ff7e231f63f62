// How long a request waits for the late reply of one given up before it: the reads of the line
// it makes, and when each began against the time the given-up request would have read itself.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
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
    EXPECT_TRUE(late.judge(kRead, 0us, false)) << "no hand answers at once";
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
    EXPECT_TRUE(late.judge(kRead, 0us, false));
    Line silent;
    late.settle(ReplyMatch::identifier(kId), silent.reader());
    EXPECT_EQ(silent.began.size(), 1u);
}

// The replies a receiver hands over one after another, each judged, then the next request of
// their kind settled against a line that gives `found` (nothing when empty).
struct Replies {
    CanLateReplies& late;
    ReplyRead read = kRead;

    // Whether the next request looked at the line.
    bool next(Clock::duration took, bool paused, std::optional<CanFrame> found = std::nullopt) {
        late.judge(read, took, paused);
        int reads = 0;
        late.settle(read.match, [&](std::uint8_t, std::uint32_t, std::uint8_t) -> Result<CanFrame> {
            ++reads;
            return found && reads == 1 ? *found : CanFrame{};
        });
        return reads != 0;
    }
};

// The replies between one look and the next, over `n` doubtful replies whose looks find nothing.
std::vector<int> look_distances(CanLateReplies& late, bool paused, int n, ReplyRead read = kRead) {
    Replies r{late, read};
    std::vector<int> distances;
    int last = -1;
    for (int i = 0; i < n; ++i) {
        if (!r.next(0us, paused)) continue;
        if (last >= 0) distances.push_back(i - last);
        last = i;
    }
    return distances;
}

// Looks that find nothing, where each costs the receiver's wait, come ever more rarely, down to
// one per kLookEvery replies (kLookEveryAfterPause for replies read after a pause); a receiver
// whose silence costs nothing has every doubtful reply looked at.
TEST(CanLateRepliesTest, LooksThatFindNothingAtACostComeMoreRarely) {
    struct Case {
        const char* name;
        bool costly;  // the receiver waits before it reports silence
        bool paused;
        std::vector<int> distances;
    };
    const Case cases[] = {
        {"after a pause", true, true, {2, 4, 8, 8, 8, 8}},
        {"at once", true, false, {2, 4, 8, 16, 32, 64, 64}},
        {"at once, silence free", false, false, {1, 1, 1, 1, 1, 1, 1, 1, 1}},
    };
    // Whether a silence cost something is judged against the time it took: here every silence
    // costs, or none does, however the machine runs.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CanLateReplies late(c.costly ? Clock::duration::zero() : Clock::duration(std::chrono::hours(1)));
        int n = 1;
        for (int d : c.distances) n += d;
        EXPECT_EQ(look_distances(late, c.paused, n), c.distances);
    }
    // A look that finds a frame starts the count anew.
    CanLateReplies late(Clock::duration::zero());
    Replies r{late};
    EXPECT_TRUE(r.next(0us, true));
    EXPECT_FALSE(r.next(0us, true)) << "let pass";
    EXPECT_TRUE(r.next(0us, true, CanFrame{kId, {1}}));
    EXPECT_TRUE(r.next(0us, true)) << "looked at again at once";
}

// Each kind of reply has its own looks: another context's replies in doubt, or its looks that
// found nothing, never put off the looks of this one.
TEST(CanLateRepliesTest, LooksAreCountedPerKindOfReply) {
    CanLateReplies late(Clock::duration::zero());
    std::vector<Replies> kinds;
    for (std::uint32_t k = 0; k < 4; ++k) {
        const std::uint32_t id = kId + k;
        kinds.push_back(Replies{late, ReplyRead{1, id, 0, ReplyMatch::identifier(id)}});
    }
    std::vector<std::vector<int>> looked(kinds.size());
    for (int i = 0; i < 31; ++i)
        for (std::size_t k = 0; k < kinds.size(); ++k)
            if (kinds[k].next(0us, true)) looked[k].push_back(i);
    for (std::size_t k = 0; k < kinds.size(); ++k) EXPECT_EQ(looked[k], (std::vector<int>{0, 2, 6, 14, 22, 30})) << k;
}

// Late replies known to be owed outlast any number of replies in doubt: a look takes a free
// entry or another look's, never theirs; a late reply noted when all are taken forgets a look
// first.
TEST(CanLateRepliesTest, ADoubtNeverEvictsALateReplyKnownToBeOwed) {
    auto read_of = [](std::uint32_t k) { return ReplyRead{1, kId + k, 1, ReplyMatch::identifier(kId + k)}; };
    auto reads_to_settle = [](CanLateReplies& late, const ReplyRead& r) {
        Line line{{CanFrame{r.can_id, {1}}}, {}};
        late.settle(r.match, line.reader());
        return line.began.size();
    };
    const auto n = CanLateReplies::kCapacity;
    {
        CanLateReplies late;
        for (std::uint32_t k = 0; k < n; ++k) late.note(read_of(k));
        EXPECT_TRUE(late.judge(read_of(n), 0us, false)) << "in doubt, though no look fits";
        EXPECT_EQ(reads_to_settle(late, read_of(n)), 0u);
        for (std::uint32_t k = 0; k < n; ++k) EXPECT_EQ(reads_to_settle(late, read_of(k)), 1u) << k;
    }
    {
        CanLateReplies late;
        for (std::uint32_t k = 0; k < n - 1; ++k) late.note(read_of(k));
        late.judge(read_of(n - 1), 0us, false);
        late.note(read_of(n));
        EXPECT_EQ(reads_to_settle(late, read_of(n - 1)), 0u) << "the look went";
        for (std::uint32_t k = 0; k <= n; ++k) {
            if (k == n - 1) continue;
            EXPECT_EQ(reads_to_settle(late, read_of(k)), 1u) << k;
        }
    }
}

using std::chrono::microseconds;

// A receiver's pace: which hand-over times put a reply in doubt, from what it was seen to wait for
// (`waited`) and to hand over from the line (`held`).
TEST(ReplyPaceTest, AReplyIsInDoubtWhenHandedOverAsQuicklyAsAFrameThatWaited) {
    struct Case {
        const char* name;
        std::vector<int> waited, held, then_waited;  // microseconds, in that order
        std::vector<int> doubtful, clear;
    };
    const Case cases[] = {
        {"nothing learnt: only what no hand answers as quickly", {}, {}, {}, {0, 99}, {100, 150, 300}},
        {"waited 1 ms: half of it", {1000, 1000, 1000}, {}, {}, {150, 300, 499}, {500, 900}},
        {"one slow outlier among the waits", {1000, 1000, 1000, 20000}, {}, {}, {300}, {600}},
        {"waited 3 ms, held 1 ms: between them", {3000, 3000}, {1000}, {}, {1000, 1700}, {1800, 2900}},
        {"waited 1 ms, held 0.15 ms", {1000}, {150}, {}, {150, 380}, {400}},
        {"a very quick receiver whose replies are waited for", {1000}, {10}, {}, {99}, {100, 1000}},
        // A frame that came while a look asked (back to back, the reply to the request before).
        {"a frame found not clearly quicker than a wait says nothing", {1000}, {600, 1000, 4000}, {}, {300}, {600}},
        {"nothing held is learnt before a wait", {}, {20}, {1000}, {300}, {600}},
        {"replies now as quick as a frame held: all", {3000}, {1000}, {1500, 1500}, {0, 1000, 1500, 100000}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplyPace pace;
        for (int w : c.waited) pace.waited(microseconds(w));
        for (int h : c.held) pace.held(microseconds(h));
        for (int w : c.then_waited) pace.waited(microseconds(w));
        for (int d : c.doubtful) EXPECT_TRUE(pace.in_doubt(microseconds(d))) << d;
        for (int d : c.clear) EXPECT_FALSE(pace.in_doubt(microseconds(d))) << d;
    }
}

// What the looks find teaches the pace of a kind: a frame found waiting shows how quickly one is
// handed over, and a reply in doubt whose look found nothing was one waited for.
TEST(CanLateRepliesTest, LooksTeachTheReceiversPace) {
    CanLateReplies late(std::chrono::hours(1));  // silence costs nothing: every doubt is looked at
    Replies r{late};
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(late.judge(kRead, 3ms, false));
    // A stray handed over in 0.3 ms: quicker than half the usual 3 ms. The look finds the reply.
    CanFrame waiting{kId, {1}};
    waiting.handover = 200us;
    EXPECT_TRUE(r.next(300us, false, waiting));
    // Now between a frame that waited (0.2 ms) and a wait (3 ms), on a ratio scale: 0.77 ms. Replies
    // taken in 0.7 ms are in doubt, until looks that find nothing make them the usual.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(r.next(700us, false)) << i;
    EXPECT_FALSE(late.judge(kRead, 700us, false));
    EXPECT_FALSE(late.pending());
}

}  // namespace
}  // namespace qv::callback
