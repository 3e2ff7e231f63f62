// Which replies that ask for an offset answer a request of the update, after sends, resends,
// replies that came twice and answers that came late; and the stamps that tell which copies
// went out before a reply came.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "halvex/device_ota_arrival.hpp"
#include "halvex/device_ota_watch.hpp"
#include "support/log_capture.hpp"
#include "support/param_names.hpp"

namespace qv::halvex {
namespace {

using qv::testing::LogCapture;
using Kind = ReplyLedger::Kind;
using Verdict = ReplyLedger::Verdict;

// ---- arrival stamps ----

struct StampCase {
    const char* name;
    std::uint64_t arrived;  // when the copy went out
    std::uint64_t before;   // replies ahead of the reply
    bool went_out_before;
};

const StampCase kStamps[] = {
    {"the first reply after a copy sent before anything came", 0, 0, true},
    {"the first reply before a copy sent once one came", 1, 0, false},
    {"the second reply after a copy sent once one came", 1, 1, true},
    {"the fifth reply before a copy sent once five came", 5, 4, false},
    {"the sixth reply after a copy sent once five came", 5, 5, true},
    {"a much later reply after a copy sent once five came", 5, 40, true},
    {"the reply just before a copy sent late in a long update", 1u << 20, (1u << 20) - 1, false},
};

void PrintTo(const StampCase& c, std::ostream* os) { *os << c.name; }

class ArrivalStamps : public ::testing::TestWithParam<StampCase> {};

TEST_P(ArrivalStamps, TellWhetherTheCopyWentOutBeforeTheReplyCame) {
    const StampCase& c = GetParam();
    EXPECT_EQ(went_out_before(ArrivalStamp::copy_sent(c.arrived), ArrivalStamp::reply_came(c.before)),
              c.went_out_before);
}

INSTANTIATE_TEST_SUITE_P(, ArrivalStamps, ::testing::ValuesIn(kStamps), qv::testing::ByName{});

TEST(ArrivalCounter, ACopySentBetweenTwoArrivalsComesAfterTheFirstAndBeforeTheSecond) {
    ArrivalCounter clock;
    const ArrivalStamp before_any = clock.now();
    const ArrivalStamp first = clock.arrive();
    const ArrivalStamp between = clock.now();
    const ArrivalStamp second = clock.arrive();
    const ArrivalStamp third = clock.arrive();
    EXPECT_TRUE(went_out_before(before_any, first));
    EXPECT_FALSE(went_out_before(between, first));
    EXPECT_TRUE(went_out_before(between, second));
    EXPECT_TRUE(went_out_before(between, third));
    // Read twice without an arrival between: the same moment.
    EXPECT_EQ(clock.now(), clock.now());
    EXPECT_EQ(first, ArrivalStamp::reply_came(0));
    EXPECT_EQ(third, ArrivalStamp::reply_came(2));
}

// ---- the ledger ----

constexpr std::uint32_t kChunk = 60;

// One step: a copy going out, or a reply coming in.
struct Step {
    enum class What : std::uint8_t {
        Chunk,       // a request for the chunk at `offset` went out (asking for offset + 60)
        Resend,      // the chunk at `offset`, the request sent last, went out again
        Info,        // a request for the firmware information went out (asking for 0)
        InfoResend,  // the firmware information went out again
        ChunkReply,  // a reply to a chunk asking for `offset` came
        InfoReply,   // a reply to the firmware information asking for `offset` came
        Restart,     // the transfer started anew
    };
    What what;
    std::uint32_t offset;
    // Replies come (copies went out) once this many had come.
    std::uint64_t clock;
    Verdict verdict = Verdict::Answer;  // of a reply
};

Step chunk(std::uint32_t offset, std::uint64_t clock) { return {Step::What::Chunk, offset, clock}; }
Step resend(std::uint32_t offset, std::uint64_t clock) { return {Step::What::Resend, offset, clock}; }
Step info(std::uint64_t clock) { return {Step::What::Info, 0, clock}; }
Step info_resend(std::uint64_t clock) { return {Step::What::InfoResend, 0, clock}; }
Step reply(std::uint32_t asked, std::uint64_t clock, Verdict v) { return {Step::What::ChunkReply, asked, clock, v}; }
Step info_reply(std::uint32_t asked, std::uint64_t clock, Verdict v) {
    return {Step::What::InfoReply, asked, clock, v};
}
Step restart() { return {Step::What::Restart, 0, 0}; }

constexpr auto A = Verdict::Answer;
constexpr auto T = Verdict::Twin;
constexpr auto U = Verdict::Unasked;

struct LedgerRun {
    const char* name;
    std::vector<Step> steps;
};

const LedgerRun kRuns[] = {
    // ---- honest hands
    {"each chunk answered once", {chunk(0, 0), reply(60, 0, A), chunk(60, 1), reply(120, 1, A), chunk(120, 2)}},
    // The first copy of 60 is answered late, after the resend's answer moved the update on.
    {"a late answer to a resent chunk",
     {chunk(0, 0), reply(60, 0, A), chunk(60, 1), resend(60, 1), reply(120, 1, A), chunk(120, 2),
      reply(120, 2, T), reply(180, 2, A)}},
    {"a late answer after several more chunks",
     {chunk(0, 0), resend(0, 0), reply(60, 0, A), chunk(60, 1), reply(120, 1, A), chunk(120, 2),
      reply(180, 2, A), chunk(180, 3), reply(60, 3, T), reply(240, 3, A)}},
    // The first answer sent 120 before the second one was looked at.
    {"both copies answered in one read",
     {chunk(60, 0), resend(60, 0), reply(120, 0, A), chunk(120, 1), reply(120, 0, T)}},
    // Both copies of a reply in one read: the read came before what it made the update send.
    {"a reply twice in one read",
     {chunk(0, 0), reply(60, 0, A), reply(60, 0, U), chunk(60, 1), reply(120, 1, A), reply(120, 1, U)}},
    {"both copies answered twice in one read",
     {chunk(60, 0), resend(60, 0), reply(120, 0, A), reply(120, 0, T), reply(120, 0, U), reply(120, 0, U),
      chunk(120, 1), reply(180, 1, A)}},
    // Generation 1 takes the second copy only after chunk 0 went out; it was on the channel before.
    {"the second copy taken after the next send",
     {chunk(500, 0), reply(0, 0, A), chunk(0, 2), reply(0, 1, U), reply(60, 2, A)}},
    {"a reply that came before every copy", {chunk(0, 5), reply(60, 4, U), reply(60, 5, A)}},
    {"a reply answers only its own kind",
     {info(0), reply(0, 0, U), info_reply(0, 0, A), chunk(0, 1), info_reply(0, 0, U), reply(60, 1, A)}},
    {"the answer to a resent firmware information",
     {info(0), info_resend(0), info_reply(0, 0, A), chunk(0, 1), info_reply(0, 1, T), reply(60, 1, A)}},
    {"a restart forgets every copy", {chunk(0, 0), resend(0, 0), restart(), reply(60, 0, U), reply(60, 0, U)}},

    // ---- late answers to both copies of a chunk that both ask to start over
    {"both copies ask to start over in one read",
     {chunk(0, 0), reply(60, 0, A), chunk(60, 1), resend(60, 1), reply(0, 1, A), reply(0, 1, T), chunk(0, 2),
      reply(60, 2, A)}},
    {"the second start over after chunk 0 went out",
     {chunk(0, 0), reply(60, 0, A), chunk(60, 1), resend(60, 1), reply(0, 1, A), chunk(0, 2), reply(0, 2, T),
      reply(60, 2, A)}},
    {"the second start over after chunk 0 was answered",
     {chunk(0, 0), reply(60, 0, A), chunk(60, 1), resend(60, 1), reply(0, 1, A), chunk(0, 2), reply(60, 2, A),
      chunk(60, 3), reply(0, 3, T), reply(120, 3, A)}},
    {"the second start over after the transfer went past the chunk again",
     {chunk(0, 0), reply(60, 0, A), chunk(60, 1), resend(60, 1), reply(0, 1, A), chunk(0, 2), reply(60, 2, A),
      chunk(60, 3), reply(120, 3, A), chunk(120, 4), reply(0, 4, T), reply(180, 4, A)}},
    // Chunk 0 is answered late too: its twin is still due when the request to start over comes.
    {"the first chunk late as well",
     {chunk(0, 0), resend(0, 0), reply(60, 0, A), chunk(60, 1), resend(60, 1), reply(60, 1, T), reply(0, 2, A),
      chunk(0, 3), reply(60, 3, A), chunk(60, 4), reply(0, 4, T), reply(120, 4, A)}},
    {"the twin of the first chunk after the start over",
     {chunk(0, 0), resend(0, 0), reply(60, 0, A), chunk(60, 1), resend(60, 1), reply(0, 1, A), chunk(0, 2),
      reply(60, 2, A), chunk(60, 3), reply(60, 3, T), reply(0, 3, T), reply(120, 3, A)}},

    // ---- twins that ask for anything
    {"a twin that asks again as its sibling did",
     {chunk(60, 0), resend(60, 0), reply(60, 0, A), chunk(60, 1), reply(60, 1, T), reply(120, 1, A)}},
    {"a twin that asks back as its sibling did",
     {chunk(120, 0), resend(120, 0), reply(60, 0, A), chunk(60, 1), reply(60, 1, T), reply(120, 1, A)}},
    // A reply unlike every answer due is the hand's, for the oldest request not answered yet;
    // alike in what they ask, a late twin and the answer to the new copy do the same, and the
    // first one is acted on, whichever it is.
    {"a request unlike the twin that is due",
     {chunk(0, 0), resend(0, 0), reply(60, 0, A), chunk(60, 1), reply(0, 1, A), chunk(0, 2), reply(60, 2, A),
      reply(60, 2, T), chunk(60, 3), reply(120, 3, A)}},

    // ---- hands that ask again
    {"the hand asks for the same chunk again and again",
     {chunk(60, 0), reply(60, 0, A), chunk(60, 1), reply(60, 1, A), chunk(60, 2), reply(60, 2, A)}},
    {"the hand asks again with each reply twice",
     {chunk(60, 0), reply(60, 0, A), reply(60, 0, U), chunk(60, 1), reply(60, 1, A), reply(60, 1, U)}},
    {"the hand goes back to the start", {chunk(0, 0), reply(60, 0, A), chunk(60, 1), reply(0, 1, A), chunk(0, 2)}},
    // Each request of the hand's counts once, whichever copy its answer is taken for.
    {"the hand asks again for ever and answers late",
     {chunk(60, 0), resend(60, 0), reply(60, 0, A), chunk(60, 1), reply(60, 1, T), resend(60, 1), reply(60, 1, A),
      chunk(60, 2), reply(60, 2, T), reply(60, 2, A)}},
    // The first copy answered late asking for itself again, the resend in time asking for the
    // next chunk: the late one is like no answer due, and is taken for the hand asking anew.
    // The answers to what both sent then still count once each.
    {"a late answer unlike the first one counts as a request",
     {chunk(60, 0), resend(60, 0), reply(120, 0, A), chunk(120, 1), reply(60, 1, A), chunk(60, 2),
      reply(180, 2, A), chunk(180, 3), reply(120, 3, T), reply(240, 3, A)}},
};

void PrintTo(const LedgerRun& run, std::ostream* os) { *os << run.name; }

class ReplyLedgerRuns : public ::testing::TestWithParam<LedgerRun> {};

TEST_P(ReplyLedgerRuns, TakesEachReplyAsExpected) {
    const LedgerRun& run = GetParam();
    ReplyLedger ledger;
    std::vector<Verdict> expected;
    std::vector<Verdict> got;
    const ReplyLedger::Copy info_copy{Kind::FirmwareInfo, ReplyLedger::kNoChunk, 0};
    for (const Step& s : run.steps) {
        const ReplyLedger::Copy chunk_copy{Kind::Chunk, s.offset, s.offset + kChunk};
        switch (s.what) {
            case Step::What::Chunk:
                ledger.sent(chunk_copy, ArrivalStamp::copy_sent(s.clock));
                break;
            case Step::What::Resend:
                ledger.resent(chunk_copy, ArrivalStamp::copy_sent(s.clock));
                break;
            case Step::What::Info:
                ledger.sent(info_copy, ArrivalStamp::copy_sent(s.clock));
                break;
            case Step::What::InfoResend:
                ledger.resent(info_copy, ArrivalStamp::copy_sent(s.clock));
                break;
            case Step::What::ChunkReply:
            case Step::What::InfoReply:
                expected.push_back(s.verdict);
                got.push_back(ledger.take(s.what == Step::What::ChunkReply ? Kind::Chunk : Kind::FirmwareInfo,
                                          s.offset, ArrivalStamp::reply_came(s.clock)));
                break;
            case Step::What::Restart:
                ledger.clear();
                break;
        }
    }
    EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(, ReplyLedgerRuns, ::testing::ValuesIn(kRuns), qv::testing::ByName{});

TEST(ReplyLedger, HoldsTheNewestCopiesUpToItsCapacity) {
    ReplyLedger ledger;
    // Requests for the same chunk, each asked again by the hand: none answered yet.
    for (std::size_t i = 0; i <= ReplyLedger::kCapacity; ++i)
        ledger.sent({Kind::Chunk, 60, 120}, ArrivalStamp::copy_sent(0));
    for (std::size_t i = 0; i < ReplyLedger::kCapacity; ++i)
        EXPECT_EQ(ledger.take(Kind::Chunk, 120, ArrivalStamp::reply_came(0)), A) << i;
    EXPECT_EQ(ledger.take(Kind::Chunk, 120, ArrivalStamp::reply_came(0)), U);
}

TEST(ReplyLedger, AResendOfARequestAnsweredAlreadyWaitsForItsTwin) {
    ReplyLedger ledger;
    ledger.sent({Kind::Chunk, 60, 120}, ArrivalStamp::copy_sent(0));
    EXPECT_EQ(ledger.take(Kind::Chunk, 0, ArrivalStamp::reply_came(0)), A);
    // The update went out again with the same request before it acted on that answer.
    ledger.resent({Kind::Chunk, 60, 120}, ArrivalStamp::copy_sent(1));
    EXPECT_EQ(ledger.take(Kind::Chunk, 0, ArrivalStamp::reply_came(1)), T);
}

TEST(ReplyLedger, SaysAtDebugWhyAReplyIsPassedOver) {
    LogCapture::get().clear();
    ReplyLedger ledger;
    ledger.sent({Kind::Chunk, 60, 120}, ArrivalStamp::copy_sent(0));
    ledger.resent({Kind::Chunk, 60, 120}, ArrivalStamp::copy_sent(0));
    EXPECT_TRUE(ledger.acted_on(Kind::Chunk, 0, ArrivalStamp::reply_came(0), 7));
    ledger.sent({Kind::Chunk, 0, 60}, ArrivalStamp::copy_sent(1));
    EXPECT_FALSE(ledger.acted_on(Kind::Chunk, 0, ArrivalStamp::reply_came(1), 7));
    EXPECT_TRUE(ledger.acted_on(Kind::Chunk, 60, ArrivalStamp::reply_came(1), 7));
    EXPECT_FALSE(ledger.acted_on(Kind::Chunk, 60, ArrivalStamp::reply_came(1), 7));
    ledger.sent({Kind::FirmwareInfo, ReplyLedger::kNoChunk, 0}, ArrivalStamp::copy_sent(2));
    ledger.resent({Kind::FirmwareInfo, ReplyLedger::kNoChunk, 0}, ArrivalStamp::copy_sent(2));
    EXPECT_TRUE(ledger.acted_on(Kind::FirmwareInfo, 0, ArrivalStamp::reply_came(2), 7));
    ledger.sent({Kind::Chunk, 0, 500}, ArrivalStamp::copy_sent(3));
    EXPECT_FALSE(ledger.acted_on(Kind::FirmwareInfo, 0, ArrivalStamp::reply_came(3), 7));
    std::vector<std::string> lines;
    for (const auto& r : LogCapture::get().records())
        if (r.target == kOtaTarget && r.message.starts_with("[7] ")) {
            EXPECT_EQ(r.level, log::Level::Debug) << r.message;
            lines.push_back(r.message);
        }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[7] Ignoring a request for offset 0: it answers another copy of the chunk at offset 60, "
                         "which was answered already",
                         "[7] Ignoring a request for offset 60: it answers no request sent before it (a reply that "
                         "came twice)",
                         "[7] Ignoring a request for offset 0: it answers another copy of the firmware information, "
                         "which was answered already",
                     }));
}

}  // namespace
}  // namespace qv::halvex
