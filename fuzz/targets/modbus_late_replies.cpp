// The Modbus RTU client's account of late replies, over any bytes a line may deliver. Input: a
// mode flag, 1 to 4 given-up requests (slave, function, count, replies still expected), the
// read lengths, the request in flight, then the line. In the "built" mode the line holds the
// expected replies in the order they were asked for, each one there, lost or an exception as
// the input says, followed by the reply to the request in flight: a request of another slave,
// or one of a slave and function that late replies come from (a read of another length, which
// goes out at once), its reply perhaps an exception that a late one could be as well. Its
// pieces are read as a request does: the late replies must be cut out, the own reply left
// whole (an exception left undecided is the own one at the deadline), and exactly the lost
// ones remain expected. Otherwise the line is the fuzzer's bytes, read between requests and
// during one in turn: whatever it holds, only whole late replies leave, only from the front,
// and the account keeps its bounds.
#include <algorithm>
#include <vector>

#include "fuzz_input.hpp"
#include "modbus/rtu.hpp"
#include "modbus/rtu_late.hpp"
#include "utils/crc.hpp"

namespace {

using namespace qv::modbus;
using Bytes = std::vector<std::uint8_t>;

constexpr FunctionCode kFunctions[] = {FunctionCode::ReadHoldingRegisters, FunctionCode::ReadInputRegisters,
                                       FunctionCode::WriteSingleRegister, FunctionCode::WriteMultipleRegisters};
constexpr RtuLateReplies::Ticks kQuiet = 100;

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qv::fuzz::FuzzInput in(data, size);
    const bool built = in.flag();
    RtuLateReplies late;
    struct Note {
        ReplyShape shape;
        unsigned replies;
    };
    std::vector<Note> noted;
    const unsigned notes = 1 + in.byte() % 4;
    RtuLateReplies::Ticks now = 0;
    for (unsigned i = 0; i < notes; ++i) {
        const std::uint8_t slave = static_cast<std::uint8_t>(1 + in.byte() % 247);
        const FunctionCode fc = kFunctions[in.byte() % 4];
        const auto count = static_cast<std::uint16_t>(1 + in.byte() % 125);
        const unsigned replies = 1 + in.byte() % 3;
        const Bytes frame = request(slave, fc, count);
        const ReplyShape shape = ReplyShape::of_request(frame);
        const unsigned before = late.expected(shape);
        late.note(frame, replies, now, kQuiet);
        QV_FUZZ_CHECK(late.expected(shape) == before + replies);
        noted.push_back({shape, replies});
    }
    const auto lengths = in.take(in.byte() % 32);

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
    if (built) {
        for (const Note& n : noted)
            for (unsigned i = 0; i < n.replies; ++i) {
                const std::uint8_t how = in.byte();
                if (how % 4 == 3) {
                    ++lost;
                    continue;
                }
                const Bytes r = reply(n.shape, how % 4 == 2, in.byte());
                line.insert(line.end(), r.begin(), r.end());
            }
        // Read after the late replies, so that inputs made before it keep their meaning.
        const std::uint8_t pick = in.byte();
        own_exception = in.flag();
        if (pick & 0x80) near(noted[pick % noted.size()], 5 + 2 * std::size_t{1 + in.byte() % 125u});
        own = reply(mine, own_exception, 0x33);
        line.insert(line.end(), own.begin(), own.end());
    } else {
        near(noted.front(), noted.front().shape.length + 2);
        const auto rest = in.rest();
        line.assign(rest.begin(), rest.end());
    }

    qv::fuzz::FuzzInput cuts(lengths.data(), lengths.size());
    const auto pieces = qv::fuzz::chunks(line, cuts);
    Bytes buf(line.size() + 1);
    std::size_t have = 0;
    std::size_t consumed = 0;  // bytes of the line no longer in buf
    bool during = built;
    bool undecided = false;
    for (std::size_t p = 0; p < pieces.size(); ++p) {
        const auto piece = pieces[p];
        now += 1;
        if (!during) {
            late.feed(piece.data(), piece.size(), now);
            consumed += piece.size();
            // Every other piece arrives during a request.
            during = (p % 2) == 0;
            continue;
        }
        std::copy(piece.begin(), piece.end(), buf.begin() + static_cast<std::ptrdiff_t>(have));
        have += piece.size();
        const auto stripped = late.strip(buf.data(), have, mine, now);
        const std::size_t kept = stripped.kept;
        const std::size_t dropped = stripped.dropped;
        undecided = stripped.undecided;
        QV_FUZZ_CHECK(kept + dropped == have);
        // Undecided only while an exception leads that more bytes could still decide.
        QV_FUZZ_CHECK(!undecided || (kept >= 3 && kept < 8 && (buf[1] & 0x80)));
        // Only the front leaves: what stays is the line as it came.
        consumed += dropped;
        QV_FUZZ_CHECK(std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(kept),
                                 line.begin() + static_cast<std::ptrdiff_t>(consumed)));
        have = kept;
        if (!built) {
            // A request takes what stays; the next piece meets the account afresh.
            consumed += have;
            have = 0;
            during = (p % 3) != 0;
        }
    }
    if (built) {
        // Whatever was left undecided is the own reply, taken at the deadline.
        QV_FUZZ_CHECK(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(have)) == own);
        QV_FUZZ_CHECK(!undecided || own_exception);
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
    (void)late.hold(ReplyShape{1, FunctionCode::ReadHoldingRegisters, 7}, now + kQuiet + 1);
    QV_FUZZ_CHECK(!late.live());
    return 0;
}
