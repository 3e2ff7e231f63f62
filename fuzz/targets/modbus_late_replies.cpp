// The Modbus RTU client's account of late replies, over any bytes a line may deliver. Input: a
// mode byte (bit 0: built, bit 1: timed), 1 to 4 given-up requests (slave, function, count,
// replies still expected, and when timed the time their bound counts from), the read lengths,
// when timed the time that passes before each read, the request in flight, then the line.
// Untimed, each read comes one tick after the last. In the "built" mode the line holds the
// expected replies in the order they were asked for, each one there, lost or an exception as
// the input says, followed by the reply to the request in flight: a request of another slave,
// or one of a slave and function that late replies come from (a read of another length, which
// goes out at once), its reply perhaps an exception that a late one could be as well. When
// timed, another slave's late replies may come after it. Its pieces are read as a request
// does, until its reply is whole: when every late reply comes before its bound, the late
// replies must be cut out, the own reply left whole (an exception left undecided is the own
// one at the deadline), and exactly the lost ones remain expected. Otherwise the line is the
// fuzzer's bytes, read between requests and during them in turn. Whatever a request reads,
// only whole late replies leave it, from the front or from behind an exception it holds
// back, and the account keeps its bounds.
#include <algorithm>
#include <vector>

#include "fuzz_input.hpp"
#include "modbus/rtu.hpp"
#include "modbus/rtu_late.hpp"
#include "utils/crc.hpp"

namespace {

using namespace qv::modbus;
using Bytes = std::vector<std::uint8_t>;
using Ticks = RtuLateReplies::Ticks;
using Lead = RtuLateReplies::Lead;

constexpr FunctionCode kFunctions[] = {FunctionCode::ReadHoldingRegisters, FunctionCode::ReadInputRegisters,
                                       FunctionCode::WriteSingleRegister, FunctionCode::WriteMultipleRegisters};
constexpr Ticks kQuiet = 100;
constexpr std::size_t kException = 5;

void put_crc(Bytes& frame) {
    const std::uint16_t crc = qv::crc16_modbus(frame);
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
}

Bytes request(std::uint8_t slave, FunctionCode fc, std::uint16_t count) {
    static const std::vector<std::uint16_t> values(125, 7);
    if (fc == FunctionCode::WriteMultipleRegisters)
        return encode_rtu_request({fc, 10, 0, std::span(values).first(count)}, slave);
    return encode_rtu_request({fc, 10, count}, slave);
}

// A reply of `shape`, or its exception.
Bytes reply(const ReplyShape& shape, bool exception, std::uint8_t fill) {
    Bytes r{shape.slave, static_cast<std::uint8_t>(static_cast<std::uint8_t>(shape.function) | (exception ? 0x80 : 0))};
    if (exception) {
        r.push_back(fill);
    } else if (shape.length != 8) {
        r.push_back(static_cast<std::uint8_t>(shape.length - 5));
        r.insert(r.end(), shape.length - 5, fill);
    } else {
        r.insert(r.end(), 4, fill);
    }
    put_crc(r);
    return r;
}

bool same(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) { return std::equal(a, a + n, b); }

// What a strip may leave of `before`: its tail, or its tail behind an exception held back from
// further up.
bool kept_of(const Bytes& before, const std::uint8_t* after, std::size_t kept) {
    const std::size_t n = before.size();
    if (kept > n) return false;
    if (same(after, before.data() + (n - kept), kept)) return true;
    if (kept < kException) return false;
    const std::size_t tail = kept - kException;
    if (!same(after + kException, before.data() + (n - tail), tail)) return false;
    for (std::size_t a = 0; a + kException <= n - tail; ++a)
        if (same(after, before.data() + a, kException)) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qv::fuzz::FuzzInput in(data, size);
    const std::uint8_t mode = in.byte();
    const bool built = (mode & 1) != 0;
    const bool timed = (mode & 2) != 0;
    RtuLateReplies late;
    struct Note {
        ReplyShape shape;
        unsigned replies;
        Ticks until;
    };
    std::vector<Note> noted;
    const unsigned notes = 1 + in.byte() % 4;
    Ticks now = 0;
    Ticks horizon = 0;  // past every bound
    for (unsigned i = 0; i < notes; ++i) {
        const std::uint8_t slave = static_cast<std::uint8_t>(1 + in.byte() % 247);
        const FunctionCode fc = kFunctions[in.byte() % 4];
        const auto count = static_cast<std::uint16_t>(1 + in.byte() % 125);
        const unsigned replies = 1 + in.byte() % 3;
        const Ticks from = timed ? in.byte() : 0;
        const Bytes frame = request(slave, fc, count);
        const ReplyShape shape = ReplyShape::of_request(frame);
        const unsigned before = late.expected(shape);
        late.note(frame, replies, from, kQuiet);
        QV_FUZZ_CHECK(late.expected(shape) == before + replies);
        noted.push_back({shape, replies, from + kQuiet});
        horizon = std::max(horizon, from + kQuiet);
    }
    const auto lengths = in.take(in.byte() % 32);
    const auto steps = timed ? in.take(in.byte() % 32) : std::span<const std::uint8_t>{};

    // The request in flight: of a slave no late reply comes from, or a read of the slave and
    // function of one of them whose reply has another length (the same length would wait).
    ReplyShape mine{0xF8, FunctionCode::ReadInputRegisters, 5 + 2 * 3};
    auto near = [&](const Note& n, std::size_t length) {
        const ReplyShape candidate{n.shape.slave, n.shape.function, length};
        if ((n.shape.function == FunctionCode::ReadHoldingRegisters ||
             n.shape.function == FunctionCode::ReadInputRegisters) &&
            !late.hold(candidate, now))
            mine = candidate;
    };
    bool own_exception = false;

    Bytes line;
    Bytes own;
    unsigned lost = 0;
    // Where each late reply on a built line starts, and the bound of the request it answers.
    struct Sent {
        std::size_t at;
        Ticks until;
    };
    std::vector<Sent> sent;
    if (built) {
        struct Late {
            Bytes bytes;
            const Note* note;
            bool after;  // timed: once the own reply is in, if another slave sends it
        };
        std::vector<Late> replies;
        for (const Note& n : noted)
            for (unsigned i = 0; i < n.replies; ++i) {
                const std::uint8_t how = in.byte();
                if (how % 4 == 3) {
                    ++lost;
                    continue;
                }
                replies.push_back({reply(n.shape, how % 4 == 2, in.byte()), &n, timed && (how & 4) != 0});
            }
        // Read after the late replies, so that inputs made before it keep their meaning.
        const std::uint8_t pick = in.byte();
        own_exception = in.flag();
        if (pick & 0x80) near(noted[pick % noted.size()], 5 + 2 * std::size_t{1 + in.byte() % 125u});
        own = reply(mine, own_exception, 0x33);
        // Another slave's late replies say nothing of the order of this one's: they may come
        // after the own reply as well, in their own order.
        std::vector<std::uint8_t> moved;
        for (Late& r : replies) {
            const std::uint8_t slave = r.note->shape.slave;
            const bool after_one = std::find(moved.begin(), moved.end(), slave) != moved.end();
            r.after = slave != mine.slave && (r.after || after_one);
            if (r.after && !after_one) moved.push_back(slave);
        }
        auto put = [&](bool after) {
            for (const Late& r : replies) {
                if (r.after != after) continue;
                sent.push_back({line.size(), r.note->until});
                line.insert(line.end(), r.bytes.begin(), r.bytes.end());
            }
        };
        put(false);
        line.insert(line.end(), own.begin(), own.end());
        put(true);
    } else {
        near(noted.front(), noted.front().shape.length + 2);
        const auto rest = in.rest();
        line.assign(rest.begin(), rest.end());
    }

    qv::fuzz::FuzzInput cuts(lengths.data(), lengths.size());
    const auto pieces = qv::fuzz::chunks(line, cuts);
    qv::fuzz::FuzzInput waits(steps.data(), steps.size());
    // Each late reply is weighed when its head is whole: it keeps to its bound if that came
    // before then.
    bool in_time = true;
    std::size_t offset = 0;
    Bytes buf(line.size() + 1);
    Bytes before;
    std::size_t have = 0;
    bool in_request = false;
    bool during = built;
    bool taken = false;  // the request took its reply's head: it looks at nothing more
    bool done = false;   // built: the request has its whole reply, and has ended
    Lead lead = Lead::Own;
    for (std::size_t p = 0; p < pieces.size(); ++p) {
        const auto piece = pieces[p];
        now += timed ? waits.byte() : 1;
        for (const Sent& s : sent)
            if (s.at + 3 > offset && s.at + 3 <= offset + piece.size() && now >= s.until) in_time = false;
        offset += piece.size();
        if (!during || done) {
            late.feed(piece.data(), piece.size(), now);
            // Every other piece arrives during a request.
            during = (p % 2) == 0;
            continue;
        }
        if (!in_request) {
            late.begin(mine);
            in_request = true;
            taken = false;
        }
        std::copy(piece.begin(), piece.end(), buf.begin() + static_cast<std::ptrdiff_t>(have));
        have += piece.size();
        if (!taken) {
            before.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(have));
            const auto stripped = late.strip(buf.data(), have, now);
            lead = stripped.lead;
            QV_FUZZ_CHECK(stripped.kept + stripped.dropped == have);
            QV_FUZZ_CHECK(kept_of(before, buf.data(), stripped.kept));
            // Held back only while an exception leads that could be the request's own.
            QV_FUZZ_CHECK(lead != Lead::Undecided ||
                          (stripped.kept >= 3 && buf[0] == mine.slave &&
                           buf[1] == (static_cast<std::uint8_t>(mine.function) | 0x80)));
            have = stripped.kept;
            taken = lead != Lead::Undecided && have >= 3;
        }
        if (built && taken) {
            // As the client reads it: the reply is as long as its head says, and what came
            // with it past its end is read as bytes no request takes.
            const std::size_t length = reply_length(mine.function, buf.data());
            if (have >= length) {
                late.feed(buf.data() + length, have - length, now);
                have = length;
                done = true;
            }
        }
        if (!built && (taken || p % 3 == 0)) {
            // The request ends (with its reply's head, or at its deadline); the next piece
            // meets the account afresh.
            have = 0;
            in_request = false;
            during = (p % 3) != 0;
        }
    }
    if (built && in_time) {
        // Whatever was left undecided is the own reply, taken at the deadline (all that came
        // after it was cut out).
        QV_FUZZ_CHECK(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(have)) == own);
        QV_FUZZ_CHECK(lead != Lead::Undecided || own_exception);
        QV_FUZZ_CHECK(lead != Lead::Doubtful);
        QV_FUZZ_CHECK(!late.mid_reply());
        // Each reply that came counted off one request, whichever it was.
        unsigned left = 0;
        std::vector<ReplyShape> seen;
        for (const Note& n : noted) {
            if (std::find(seen.begin(), seen.end(), n.shape) != seen.end()) continue;
            seen.push_back(n.shape);
            left += late.expected(n.shape);
        }
        QV_FUZZ_CHECK(left == lost);
        QV_FUZZ_CHECK(late.live() == (lost != 0));
    }
    // Whatever came, it is all forgotten once the line has been quiet long enough.
    (void)late.hold(ReplyShape{1, FunctionCode::ReadHoldingRegisters, 7}, std::max(now, horizon) + kQuiet + 1);
    QV_FUZZ_CHECK(!late.live());
    return 0;
}
