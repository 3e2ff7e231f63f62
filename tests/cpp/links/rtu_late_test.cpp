#include <gtest/gtest.h>

#include <vector>

#include "modbus/rtu.hpp"
#include "modbus/rtu_late.hpp"
#include "utils/crc.hpp"

namespace qv::modbus {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Ticks = RtuLateReplies::Ticks;
using Lead = RtuLateReplies::Lead;

constexpr Ticks kQuiet = 100;

Bytes read_request(std::uint8_t slave, FunctionCode fc, std::uint16_t address, std::uint16_t count) {
    return encode_rtu_request({fc, address, count}, slave);
}

Bytes with_crc(Bytes frame) {
    const std::uint16_t crc = crc16_modbus(frame);
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

// A read reply of `count` registers, all `fill`.
Bytes read_reply(std::uint8_t slave, std::uint8_t fc, std::size_t count, std::uint8_t fill = 0x11) {
    Bytes r{slave, fc, static_cast<std::uint8_t>(2 * count)};
    r.insert(r.end(), 2 * count, fill);
    return with_crc(r);
}

const Bytes kSku = read_request(1, FunctionCode::ReadHoldingRegisters, 901, 1);

TEST(RtuLateRepliesTest, OnlyARequestWhoseReplyTheLateOneCouldPassForIsHeldBack) {
    const std::uint16_t value = 5;
    const std::vector<std::uint16_t> values{1, 2};
    struct Case {
        const char* next;
        Bytes frame;
        bool held;
    } cases[] = {
        {"the same question", kSku, true},
        {"another address, same length", read_request(1, FunctionCode::ReadHoldingRegisters, 902, 1), true},
        {"another slave", read_request(2, FunctionCode::ReadHoldingRegisters, 901, 1), false},
        {"another function", read_request(1, FunctionCode::ReadInputRegisters, 901, 1), false},
        {"another length", read_request(1, FunctionCode::ReadHoldingRegisters, 901, 6), false},
        {"a write", encode_rtu_request({FunctionCode::WriteSingleRegister, 901, value}, 1), false},
        {"a broadcast", encode_rtu_request({FunctionCode::WriteMultipleRegisters, 10, 0, values}, 0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.next);
        RtuLateReplies late;
        late.note(kSku, 1, 1000, kQuiet);
        const auto until = late.hold(ReplyShape::of_request(c.frame), 1000);
        EXPECT_EQ(until.has_value(), c.held);
        if (c.held) {
            EXPECT_EQ(*until, 1000 + kQuiet);
        }
        // Past its bound the late reply is no longer expected.
        EXPECT_FALSE(late.hold(ReplyShape::of_request(c.frame), 1000 + kQuiet));
        EXPECT_FALSE(late.live());
    }
}

TEST(RtuLateRepliesTest, ARetryTakesOverTheRepliesOfTheAttemptsBeforeIt) {
    const ReplyShape shape = ReplyShape::of_request(kSku);
    RtuLateReplies late;
    late.note(kSku, 1, 0, kQuiet);  // the first attempt timed out
    EXPECT_EQ(late.adopt(kSku), 1u);
    EXPECT_FALSE(late.hold(shape, 0)) << "a retry goes out at once";
    late.note(kSku, 2, 100, kQuiet);  // the retry timed out too: both replies may come
    EXPECT_EQ(late.expected(shape), 2u);
    late.forget_last();  // the next operation asks anew
    EXPECT_EQ(late.adopt(kSku), 0u);
    EXPECT_TRUE(late.hold(shape, 150));

    // Only the last request's replies are taken over; an older one's stay expected.
    RtuLateReplies two;
    two.note(kSku, 1, 0, kQuiet);
    const Bytes another = read_request(1, FunctionCode::ReadHoldingRegisters, 902, 1);
    two.note(another, 1, 10, kQuiet);
    EXPECT_EQ(two.adopt(another), 1u);
    EXPECT_EQ(two.expected(shape), 1u);
    EXPECT_EQ(two.hold(shape, 20), kQuiet);

    // Once the last request's reply came, there is nothing left for a retry to take.
    RtuLateReplies answered;
    answered.note(kSku, 1, 0, kQuiet);
    EXPECT_TRUE(answered.adoptable());
    const Bytes reply = read_reply(1, 0x03, 1);
    answered.feed(reply.data(), reply.size(), 10);
    EXPECT_FALSE(answered.adoptable());

    // A request its caller cancelled is retried by no one: its replies are no one's answer.
    RtuLateReplies cancelled;
    cancelled.note(kSku, 1, 0, kQuiet, false);
    EXPECT_FALSE(cancelled.adoptable());
    EXPECT_EQ(cancelled.adopt(kSku), 0u);

    // Nor are the last request's when the next one's reply has another shape.
    RtuLateReplies other;
    other.note(kSku, 1, 0, kQuiet);
    EXPECT_EQ(other.adopt(read_request(1, FunctionCode::ReadHoldingRegisters, 901, 2)), 0u);
    EXPECT_EQ(other.expected(shape), 1u);
}

TEST(RtuLateRepliesTest, LateRepliesAtTheFrontOfAReplyAreCutOut) {
    const Bytes late_read = read_reply(2, 0x03, 1);
    const Bytes late_exception = with_crc({2, 0x83, 0x02});
    const Bytes own = read_reply(1, 0x03, 6, 0x22);
    struct Case {
        const char* what;
        Bytes front;
    } cases[] = {
        {"a reply", late_read},
        {"an exception", late_exception},
        {"two replies", [&] {
             Bytes b = late_read;
             b.insert(b.end(), late_exception.begin(), late_exception.end());
             return b;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RtuLateReplies late;
        late.note(read_request(2, FunctionCode::ReadHoldingRegisters, 901, 1), 2, 0, kQuiet);
        // Byte by byte: the late reply may arrive in any pieces, and so may the own one.
        Bytes buf(300);
        std::size_t have = 0;
        std::size_t dropped_total = 0;
        Bytes stream = c.front;
        stream.insert(stream.end(), own.begin(), own.end());
        late.begin(ReplyShape::of_request(read_request(1, FunctionCode::ReadHoldingRegisters, 930, 6)));
        for (std::uint8_t byte : stream) {
            buf[have++] = byte;
            const auto r = late.strip(buf.data(), have, 10);
            EXPECT_EQ(r.lead, Lead::Own);
            have = r.kept;
            dropped_total += r.dropped;
        }
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(have)), own);
        EXPECT_EQ(dropped_total, c.front.size());
        EXPECT_FALSE(late.mid_reply());
    }
}

// Slave 1's exception while its one-register read may still be answered and its six-register
// read is in flight: it fits both.
TEST(RtuLateRepliesTest, AnExceptionThatALateReplyCouldBeAsWellIsTheLateOneOnlyIfAnotherReplyFollows) {
    const Bytes late_request = read_request(1, FunctionCode::ReadHoldingRegisters, 901, 1);
    const ReplyShape late_shape = ReplyShape::of_request(late_request);
    const ReplyShape mine = ReplyShape::of_request(read_request(1, FunctionCode::ReadHoldingRegisters, 930, 6));
    const Bytes exception = with_crc({1, 0x83, 0x02});
    const Bytes own = read_reply(1, 0x03, 6, 0x22);
    const Bytes late_read = read_reply(1, 0x03, 1);
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes b;
        for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
        return b;
    };
    struct Case {
        const char* what;
        Bytes line;
        Ticks now;       // when the bytes come; the late reply is expected until kQuiet
        Bytes kept;      // what is left as the request's own
        Lead lead;       // at the end of the bytes
        unsigned still_expected;
    } cases[] = {
        {"the exception alone: either's, until the deadline says", exception, 50, exception, Lead::Undecided, 1},
        {"a reply follows it: the late one's", cat({exception, own}), 50, own, Lead::Own, 0},
        {"an exception follows it: the first is the late one's", cat({exception, exception}), 50, exception, Lead::Own,
         0},
        {"the late one is no longer expected: the own", exception, kQuiet, exception, Lead::Own, 1},
        {"bytes that start no reply follow it: the own, in doubt", cat({exception, Bytes{0xEE, 0xEE, 0xEE}}), 50,
         cat({exception, Bytes{0xEE, 0xEE, 0xEE}}), Lead::Doubtful, 1},
        {"the late reply itself, then the own exception", cat({late_read, exception}), 50, exception, Lead::Own, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RtuLateReplies late;
        late.note(late_request, 1, 0, kQuiet);
        late.begin(mine);
        // Byte by byte: nothing is decided before the bytes that decide it are in.
        Bytes buf(300);
        std::size_t have = 0;
        RtuLateReplies::Stripped r;
        for (std::uint8_t byte : c.line) {
            buf[have++] = byte;
            r = late.strip(buf.data(), have, c.now);
            have = r.kept;
        }
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(have)), c.kept);
        EXPECT_EQ(r.lead, c.lead);
        EXPECT_EQ(late.expected(late_shape), c.still_expected);
    }

    // Of another function, the exception cannot be the own reply: it is cut out at once.
    RtuLateReplies late;
    late.note(late_request, 1, 0, kQuiet);
    Bytes buf = cat({exception, own});
    late.begin(ReplyShape::of_request(read_request(1, FunctionCode::ReadInputRegisters, 930, 6)));
    const auto r = late.strip(buf.data(), exception.size(), 50);
    EXPECT_EQ(r.dropped, exception.size());
    EXPECT_EQ(r.lead, Lead::Own);
    EXPECT_EQ(late.expected(late_shape), 0u);
}

// Slave 1's reads of input registers: what was given up on, and a read of another length in
// flight. Each piece of the line comes at its own time; a late reply is expected until kQuiet.
TEST(RtuLateRepliesTest, AnExceptionIsWeighedAtItsArrivalAndByWhatItsOwnSlaveSendsNext) {
    const Bytes serial = read_request(1, FunctionCode::ReadInputRegisters, 3000, 10);
    const Bytes positions = read_request(1, FunctionCode::ReadInputRegisters, 2000, 6);
    const Bytes status = read_request(1, FunctionCode::ReadInputRegisters, 2100, 1);
    const Bytes sku2 = read_request(2, FunctionCode::ReadHoldingRegisters, 901, 1);
    const Bytes exception = with_crc({1, 0x84, 0x02});
    const Bytes serial_reply = read_reply(1, 0x04, 10, 0x22);
    const Bytes positions_reply = read_reply(1, 0x04, 6, 0x33);
    const Bytes sku2_reply = read_reply(2, 0x03, 1, 0x44);
    struct Note {
        Bytes request;
        unsigned count;
    };
    struct Piece {
        Bytes bytes;
        Ticks at;
    };
    struct Case {
        const char* what;
        std::vector<Note> given_up;
        Bytes mine;
        std::vector<Piece> line;
        Bytes own;  // the reply the request takes, an undecided exception at its deadline
        Lead lead;  // at the end of the line
        std::vector<Note> still_expected;
    } cases[] = {
        {"the late one's exception while it is expected, the own reply once it no longer is",
         {{serial, 2}}, positions, {{exception, 70}, {positions_reply, 120}}, positions_reply, Lead::Own, {{serial, 1}}},
        {"the own exception, then another slave's late reply: the own",
         {{positions, 1}, {sku2, 1}}, serial, {{exception, 5}, {sku2_reply, 10}}, exception, Lead::Undecided,
         {{positions, 1}, {sku2, 0}}},
        {"the late one's exception, then another slave's late reply, then the own reply",
         {{positions, 1}, {sku2, 1}}, serial, {{exception, 5}, {sku2_reply, 10}, {serial_reply, 20}}, serial_reply,
         Lead::Own, {{positions, 0}, {sku2, 0}}},
        {"the own exception, then the one late reply of another length: the own",
         {{positions, 1}}, serial, {{exception, 5}, {positions_reply, 10}}, exception, Lead::Own, {{positions, 0}}},
        {"an exception, then the second of two late replies of another length: the first's",
         {{positions, 2}}, serial, {{exception, 5}, {positions_reply, 10}, {serial_reply, 20}}, serial_reply, Lead::Own,
         {{positions, 0}}},
        {"an exception, then a late reply that a lost older one could pass for: the late one's",
         {{positions, 1}, {status, 1}, {positions, 1}}, serial,
         {{exception, 5}, {positions_reply, 10}, {serial_reply, 20}}, serial_reply, Lead::Own,
         {{positions, 1}, {status, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RtuLateReplies late;
        for (const auto& n : c.given_up) late.note(n.request, n.count, 0, kQuiet);
        const ReplyShape mine = ReplyShape::of_request(c.mine);
        late.begin(mine);
        // Byte by byte, each piece at its time.
        Bytes buf(300);
        std::size_t have = 0;
        Lead lead = Lead::Own;
        Ticks end = 0;
        for (const auto& piece : c.line) {
            for (std::uint8_t byte : piece.bytes) {
                buf[have++] = byte;
                const auto r = late.strip(buf.data(), have, piece.at);
                have = r.kept;
                lead = r.lead;
            }
            end = piece.at;
        }
        EXPECT_EQ(lead, c.lead);
        // As the client does: the own reply is as long as its head says; what follows it is
        // read as bytes no request takes.
        const std::size_t len = have < 3 ? 3 : reply_length(mine.function, buf.data());
        if (have < len) {
            ADD_FAILURE() << "no whole reply is left: " << have << " bytes";
            continue;
        }
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len)), c.own);
        late.feed(buf.data() + len, have - len, end);
        for (const auto& n : c.still_expected)
            EXPECT_EQ(late.expected(ReplyShape::of_request(n.request)), n.count) << int(n.request[0]) << ":"
                                                                                << int(n.request[5]);
    }
}

// A late reply whose head a request cut out of its buffer, and whose rest comes after that
// request has ended, is still the late reply's rest for the next request.
TEST(RtuLateRepliesTest, TheRestOfALateReplyCutInTwoIsNoHeadOfTheNextReply) {
    const Bytes late_request = read_request(249, FunctionCode::ReadInputRegisters, 3000, 10);
    const Bytes reply = read_reply(249, 0x04, 10);
    const ReplyShape mine = ReplyShape::of_request(read_request(1, FunctionCode::ReadHoldingRegisters, 901, 1));
    RtuLateReplies late;
    late.note(late_request, 1, 0, kQuiet);
    late.begin(mine);
    Bytes buf(reply.begin(), reply.begin() + 8);
    const auto r = late.strip(buf.data(), buf.size(), 60);
    EXPECT_EQ(r.dropped, 8u);
    EXPECT_EQ(r.kept, 0u);
    // The request ends here. The next one waits for the rest, read before it goes out.
    EXPECT_EQ(late.hold(mine, 80), 60 + kQuiet);
    late.feed(reply.data() + 8, reply.size() - 8, 90);
    EXPECT_FALSE(late.hold(mine, 90));
    EXPECT_FALSE(late.live());

    // Read into the next request's buffer instead, the rest is cut out there as well.
    RtuLateReplies again;
    again.note(late_request, 1, 0, kQuiet);
    Bytes first(reply.begin(), reply.begin() + 8);
    again.begin(mine);
    (void)again.strip(first.data(), first.size(), 60);
    const Bytes own = read_reply(1, 0x03, 1, 0x22);
    Bytes next(reply.begin() + 8, reply.end());
    next.insert(next.end(), own.begin(), own.end());
    again.begin(mine);
    const auto s = again.strip(next.data(), next.size(), 80);
    EXPECT_EQ(Bytes(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(s.kept)), own);
}

TEST(RtuLateRepliesTest, AReplyThatIsNoLateOneIsLeftInPlace) {
    RtuLateReplies late;
    late.note(read_request(2, FunctionCode::ReadHoldingRegisters, 901, 1), 1, 0, kQuiet);
    // Slave 2's reply to a longer read: not the one expected.
    Bytes buf = read_reply(2, 0x03, 4);
    const Bytes before = buf;
    late.begin(ReplyShape::of_request(read_request(2, FunctionCode::ReadHoldingRegisters, 930, 4)));
    const auto r = late.strip(buf.data(), buf.size(), 10);
    EXPECT_EQ(r.kept, before.size());
    EXPECT_EQ(r.dropped, 0u);
    EXPECT_EQ(r.lead, Lead::Own);
    EXPECT_EQ(buf, before);
    EXPECT_EQ(late.expected(ReplyShape::of_request(read_request(2, FunctionCode::ReadHoldingRegisters, 1, 1))), 1u);
}

TEST(RtuLateRepliesTest, BytesReadBetweenRequestsCountOffTheRepliesTheyComplete) {
    const Bytes request = read_request(2, FunctionCode::ReadInputRegisters, 3000, 10);
    const ReplyShape shape = ReplyShape::of_request(request);
    const Bytes reply = read_reply(2, 0x04, 10);
    RtuLateReplies late;
    late.note(request, 2, 0, kQuiet);
    late.feed(reply.data(), 4, 10);
    EXPECT_TRUE(late.mid_reply());
    // A reply mid-way holds any request: its rest cannot be told from a head.
    EXPECT_EQ(late.hold(ReplyShape::of_request(kSku), 20), 10 + kQuiet);
    late.feed(reply.data() + 4, reply.size() - 4, 20);
    EXPECT_FALSE(late.mid_reply());
    EXPECT_EQ(late.expected(shape), 1u);
    late.feed(reply.data(), reply.size(), 30);
    EXPECT_FALSE(late.live());
    // Nothing expected: stray bytes leave nothing behind.
    late.feed(reply.data(), 2, 40);
    EXPECT_FALSE(late.live());
}

TEST(RtuLateRepliesTest, ACutOffReplyAndBytesThatFitNoReplyHoldUntilTheyEndOrTheLineIsQuiet) {
    const ReplyShape any = ReplyShape::of_request(kSku);
    RtuLateReplies cut;
    cut.expect_rest(3, 0, kQuiet);
    EXPECT_EQ(cut.hold(any, 0), kQuiet);
    const Bytes rest{1, 2, 3};
    cut.feed(rest.data(), 2, 50);
    EXPECT_EQ(cut.hold(any, 60), 50 + kQuiet) << "each byte restarts the quiet";
    cut.feed(rest.data() + 2, 1, 70);
    EXPECT_FALSE(cut.hold(any, 70));

    RtuLateReplies unknown;
    unknown.note(read_request(2, FunctionCode::ReadHoldingRegisters, 901, 1), 1, 0, kQuiet);
    const Bytes noise(RtuLateReplies::kMaxReply, 0xEE);
    unknown.feed(noise.data(), 3, 10);
    EXPECT_EQ(unknown.hold(any, 20), 10 + kQuiet);
    EXPECT_FALSE(unknown.hold(any, 10 + kQuiet)) << "quiet ends it";
    unknown.note(read_request(2, FunctionCode::ReadHoldingRegisters, 901, 1), 1, 200, kQuiet);
    unknown.feed(noise.data(), noise.size(), 210);
    EXPECT_FALSE(unknown.mid_reply()) << "a reply's worth of bytes ends it";
}

TEST(RtuLateRepliesTest, AReplyIsCountedOffTheOldestRequestItCouldAnswer) {
    // A slave answers in the order it was asked: its exception to one of two reads of one
    // function belongs to the older, whose reply comes first.
    const Bytes older = read_request(1, FunctionCode::ReadHoldingRegisters, 901, 1);
    const Bytes newer = read_request(1, FunctionCode::ReadHoldingRegisters, 930, 6);
    RtuLateReplies late;
    late.note(older, 1, 0, kQuiet);
    late.note(newer, 1, 10, kQuiet);
    late.note(older, 1, 20, kQuiet);
    const Bytes exception = with_crc({1, 0x83, 0x02});
    late.feed(exception.data(), exception.size(), 30);
    EXPECT_EQ(late.expected(ReplyShape::of_request(older)), 1u);
    EXPECT_EQ(late.expected(ReplyShape::of_request(newer)), 1u);
    late.feed(exception.data(), exception.size(), 40);
    EXPECT_EQ(late.expected(ReplyShape::of_request(newer)), 0u) << "the second belongs to the read in between";
    EXPECT_EQ(late.expected(ReplyShape::of_request(older)), 1u);
}

TEST(RtuLateRepliesTest, WhileTheTableIsFullEveryRequestWaits) {
    RtuLateReplies late;
    for (std::uint8_t slave = 1; slave <= RtuLateReplies::kCapacity; ++slave)
        late.note(read_request(slave, FunctionCode::ReadHoldingRegisters, 901, 1), 1, 10 * slave, kQuiet);
    const ReplyShape stranger = ReplyShape::of_request(read_request(200, FunctionCode::ReadInputRegisters, 1, 1));
    EXPECT_EQ(late.hold(stranger, 0), 10 + kQuiet) << "until the one expected least long is over";
    EXPECT_FALSE(late.hold(stranger, 10 + kQuiet)) << "then there is room again";
    for (std::uint8_t slave = 2; slave <= RtuLateReplies::kCapacity; ++slave)
        EXPECT_EQ(late.expected(ReplyShape::of_request(read_request(slave, FunctionCode::ReadHoldingRegisters, 901, 1))),
                  1u);
}

}  // namespace
}  // namespace qv::modbus
