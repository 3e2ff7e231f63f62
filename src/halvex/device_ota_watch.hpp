// The sending side of a firmware update on a serial link, with its reply deadline; the count
// of requests that do not move an update on, and the account of which replies answer a request
// of the update at all (every link).
//
// Every request of an update goes out through one ReplyWatch, which keeps a copy of the last
// one. A hand that lets the deadline pass without the update sending anything new gets the
// last request again, up to the attempts allowed; then the update ends in Aborted, which
// cancels its tasks. So no update waits forever for a hand that went silent. One that keeps
// answering without moving on is bounded by OffsetProgress. Sends and deadlines take the
// session lock and do nothing once the update has ended. After the end, the watch also bounds
// the wait for the update's own connection to close: kDfuEndReportLimit on, the final state is
// reported all the same.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "halvex/device_ota.hpp"
#include "halvex/device_ota_arrival.hpp"
#include "serial/serialport.hpp"
#include "utils/cancel_token.hpp"
#include "utils/error.hpp"

namespace qv::halvex {

// Runs a background task of an update on ASYNC_RUNTIME (on `worker`, by default the caller's);
// an exception that ends it is logged as "{name} failed: {}".
void spawn_update_task(asio::awaitable<void> task, const char* name, asio::io_context& worker = rt::async_runtime());

struct DfuTiming {
    // How long a request waits for the update to move on before it is sent again.
    std::chrono::milliseconds reply_timeout{5000};
    // Sends of one request, the first included, before the update is given up.
    int attempts = 3;
};

// The timing of updates started now: the defaults above, with the reply deadline taken from
// the environment variable QV_DFU_REPLY_TIMEOUT_MS when it holds a positive number.
DfuTiming dfu_timing();

// Whether the offsets a hand asks for, one reply after another, move its update on. A request
// past the furthest offset reached so far is progress. A request for the offset asked last, or
// an earlier one, counts like a resend to a silent hand: that chunk goes out at most `attempts`
// times in all before the update gives up, and progress starts the count anew. Going forward
// again up to the furthest offset (after the hand started over from an earlier one) neither
// counts nor is progress, so a hand that starts over once still completes, and one that keeps
// going back and forth does not.
class OffsetProgress {
public:
    explicit OffsetProgress(int attempts = DfuTiming{}.attempts) : attempts_(attempts) {}

    // The hand of `slave` asks for `offset`: an error once that is one request too many
    // (logged at Warn with why, as is every request allowed again). The caller ends the update.
    [[nodiscard]] Status ask(std::uint32_t offset, std::uint8_t slave);

    // The transfer starts anew from nothing (the hand took the image afresh).
    void restart() { *this = OffsetProgress(attempts_); }

private:
    int attempts_;
    std::optional<std::uint32_t> furthest_;
    std::uint32_t last_ = 0;
    int sends_ = 1;  // of the chunk asked last since the last progress, the first included
};

// Which replies that ask for an offset answer a request of the update. A hand answers every
// copy of a request it gets, so a resend of our own draws a second answer, and a line may
// deliver one reply twice; neither is the hand asking again. The ledger holds the copies sent
// of the requests that ask for an offset (chunks, and generation 1's firmware information),
// each resend a copy of the request it repeats, until a reply answers them. A reply can answer
// only a copy sent before it came (see ArrivalStamp), and each copy only one reply:
// - what it asks for tells which copy it answers, when it is what an answer to that copy asks
//   for: the next offset, for a request not answered yet; what the first answer asked for, for
//   a request answered already, since a hand answers the copies of one request alike. A copy
//   of a request not answered yet goes first: the one reply acts as the other would;
// - one like none of them is the hand asking for another offset: the answer to the oldest
//   request not answered yet.
// The first answer to a request is acted on (OffsetProgress counts it). Another answer to it
// is its twin and is ignored, whether it asks for the next offset, to start over or for the
// same chunk again; so is a reply that no copy can take (one that came twice). Each request of
// the hand's counts once, however late its answers come. A late answer unlike the first one
// to its request cannot be told from the hand asking anew, and counts as such. Bounded: the
// oldest copies are forgotten first.
class ReplyLedger {
public:
    static constexpr std::size_t kCapacity = 16;
    // The offset of a copy that carries no chunk.
    static constexpr std::uint32_t kNoChunk = 0xFFFFFFFF;

    // A reply answers only a request of its kind.
    enum class Kind : std::uint8_t { Chunk, FirmwareInfo };
    enum class Verdict : std::uint8_t {
        Answer,   // the first answer to its request: acted on
        Twin,     // another answer to a request answered already: ignored
        Unasked,  // no copy sent before it can take it: ignored
    };
    // What one copy asked for.
    struct Copy {
        Kind kind = Kind::Chunk;
        std::uint32_t offset = kNoChunk;  // of the image bytes it carries
        std::uint32_t next = 0;           // what an honest answer asks for
        constexpr bool operator==(const Copy&) const = default;
    };

    // A new request went out: its first copy, with the arrival clock at `stamp`.
    void sent(const Copy& copy, ArrivalStamp stamp);
    // The request sent last, `copy`, went out again.
    void resent(const Copy& copy, ArrivalStamp stamp);

    // The reply of `kind` that asks for `asked` came at `arrival`: how it is taken.
    [[nodiscard]] Verdict take(Kind kind, std::uint32_t asked, ArrivalStamp arrival);

    // take(), with an ignored reply logged at Debug and why: whether it is acted on.
    [[nodiscard]] bool acted_on(Kind kind, std::uint32_t asked, ArrivalStamp arrival, std::uint8_t slave);

    // The transfer starts anew: no reply answers a copy sent before.
    void clear() {
        size_ = 0;
        last_.reset();
    }

private:
    // One request: its copies share it.
    struct Request {
        std::uint64_t id = 0;
        // What the answer acted on asked for, once there was one.
        std::optional<std::uint32_t> answered;
    };
    struct Entry {
        Copy copy;
        ArrivalStamp stamp;
        Request request;
        // What an answer to this copy asks for, as far as can be told.
        std::uint32_t expected() const { return request.answered.value_or(copy.next); }
    };
    struct Taken {
        Verdict verdict = Verdict::Unasked;
        Copy copy;
    };

    void hold(const Entry& e);
    // The reply claims the copy it answers, which leaves the ledger: that copy and the verdict.
    Taken claim(Kind kind, std::uint32_t asked, ArrivalStamp arrival);

    std::array<Entry, kCapacity> held_{};  // oldest first
    std::size_t size_ = 0;
    std::uint64_t requests_ = 0;
    // The request sent last, which a resend repeats.
    std::optional<std::pair<Copy, Request>> last_;
};

class ReplyWatch : public std::enable_shared_from_this<ReplyWatch> {
public:
    // The stamp of a copy going out now on the road's arrival clock, read under the session lock.
    using ArrivalClock = std::function<ArrivalStamp()>;

    // `live` is one of the update's tokens (see dfu_update_running); `own_link` the mark of the
    // connection the update opened itself, if it did (see open_update_connection).
    ReplyWatch(SharedDfuSession session, serial::SerialWriter writer, DfuTiming timing, std::uint8_t slave_id,
               rt::CancellationToken live, std::optional<std::uint64_t> own_link, ArrivalClock arrivals);

    // Hands `frame` to the writer as the request now awaiting a reply; `asks`: what it asks the
    // hand for, when it asks for an offset (each copy of it, resends included, goes to the
    // ledger). The caller holds the session lock and has seen the update running.
    void send(std::span<const std::uint8_t> frame, std::optional<ReplyLedger::Copy> asks = std::nullopt);

    // The copies this watch sent; under the session lock.
    ReplyLedger& ledger() { return ledger_; }

    // Spawns the deadline task on `worker`, which is not the worker of the update's reader: a
    // reader held up there must not hold up the deadlines. It ends after the update.
    void start(asio::io_context& worker);

    // The task that start() spawns.
    asio::awaitable<void> run();

private:
    // At a deadline that passed with nothing sent: sends the last request again, or gives up.
    void expire(std::uint64_t seen);
    // Once the update has ended: the mark of its connection if a final state waits for it.
    std::optional<std::uint64_t> let_go();

    SharedDfuSession session_;
    serial::SerialWriter writer_;
    const DfuTiming timing_;
    const std::uint8_t slave_id_;
    const rt::CancellationToken live_;
    const std::optional<std::uint64_t> own_link_;
    const ArrivalClock arrivals_;
    // Under the session lock.
    std::vector<std::uint8_t> last_;
    std::optional<ReplyLedger::Copy> last_asks_;
    ReplyLedger ledger_;
    std::uint64_t sends_ = 0;  // new requests so far
    int resent_ = 0;           // times the last request went out again
};

}  // namespace qv::halvex
