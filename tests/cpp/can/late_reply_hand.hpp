// A hand behind a real adapter that answers one request only after the SDK gave up on it, played
// inside the adapter's own handlers, which it installs in the process-wide registry. Its late
// reply reaches the line at the next read once arrive_on_next_read() asked for it (the SDK
// listens), or at the latest just before its answer to the next request (it was on its way).
// It can also answer every request a set time after it (answer_after).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "callback/callback_rs.hpp"
#include "can/fake_bus.hpp"
#include "halvex/api/can_comm.hpp"
#include "links/async_helpers.hpp"
#include "modbus/canfd_ctx.hpp"
#include "utils/crc.hpp"
#include "utils/runtime.hpp"

namespace qv::testing {

class LateReplyHand {
public:
    using Bytes = std::vector<std::uint8_t>;
    using Frames = std::vector<callback::CanFrame>;
    // Puts one frame on the line toward the host.
    using Put = std::function<void(const callback::CanFrame&)>;
    // The hand's answer to a request (its identifier and data): the frames it sends.
    using Answer = std::function<Frames(std::uint32_t, const Bytes&)>;

    LateReplyHand(Put put, Answer answer) : put_(std::move(put)), answer_(std::move(answer)) {}
    LateReplyHand(const LateReplyHand&) = delete;
    LateReplyHand& operator=(const LateReplyHand&) = delete;
    // The adapter's handlers capture test objects: inert ones take their place.
    ~LateReplyHand() { (void)FakeCanBus::install(); }

    // Installs the adapter's handlers, wrapped, as the registry's CAN handlers.
    void install(callback::CanTxHandler tx, callback::CanRxHandler rx) {
        callback::register_can_tx_handler(
            [this, tx = std::move(tx)](std::uint8_t slave, std::uint32_t id, Bytes data) -> Status {
                const Bytes request = data;
                auto sent = tx(slave, id, std::move(data));
                if (sent) on_request(id, request);
                return sent;
            });
        callback::register_can_rx_handler(
            [this, rx = std::move(rx)](std::uint8_t slave, std::uint32_t id, std::uint8_t count) {
                on_read();
                return rx(slave, id, count);
            });
    }

    // Answers reach the line `delay` after their request: at the first read that begins then or
    // later, or as a later request arrives if they are due by then. What decides is the order of
    // reads and due times, not how promptly a thread runs.
    void answer_after(std::chrono::milliseconds delay) {
        std::lock_guard lock(mu_);
        delay_ = delay;
    }
    // `f` runs once the hand has the next request, outside its lock.
    void on_next_request(std::function<void()> f) {
        std::lock_guard lock(mu_);
        heard_ = std::move(f);
    }
    // The answer to the next request is held back.
    void hold_next() {
        std::lock_guard lock(mu_);
        hold_ = true;
    }
    // The held-back answer arrives as the SDK next reads.
    void arrive_on_next_read() {
        std::lock_guard lock(mu_);
        arrive_on_read_ = true;
    }
    // Requests the hand saw when the late answer arrived (0: not yet).
    int requests_when_late_arrived() {
        std::lock_guard lock(mu_);
        return arrived_after_;
    }
    int requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }

private:
    void on_request(std::uint32_t id, const Bytes& request) {
        std::function<void()> heard;
        {
            std::lock_guard lock(mu_);
            const auto now = std::chrono::steady_clock::now();
            release();
            arrive_due(now);
            ++requests_;
            heard = std::exchange(heard_, nullptr);
            Frames answer = answer_(id, request);
            if (std::exchange(hold_, false))
                late_ = std::move(answer);
            else if (delay_.count() > 0)
                coming_.push_back({now + delay_, std::move(answer)});
            else
                for (const auto& f : answer) put_(f);
        }
        if (heard) heard();
    }
    void on_read() {
        std::lock_guard lock(mu_);
        if (arrive_on_read_) release();
        arrive_due(std::chrono::steady_clock::now());
    }
    void arrive_due(std::chrono::steady_clock::time_point now) {  // mu_ held
        for (; !coming_.empty() && coming_.front().first <= now; coming_.pop_front())
            for (const auto& f : coming_.front().second) put_(f);
    }
    void release() {  // mu_ held
        if (late_.empty()) return;
        arrived_after_ = requests_;
        for (const auto& f : late_) put_(f);
        late_.clear();
        arrive_on_read_ = false;
    }

    Put put_;
    Answer answer_;
    std::mutex mu_;
    bool hold_ = false;
    bool arrive_on_read_ = false;
    Frames late_;
    std::chrono::milliseconds delay_{0};
    std::deque<std::pair<std::chrono::steady_clock::time_point, Frames>> coming_;
    std::function<void()> heard_;
    int requests_ = 0;
    int arrived_after_ = 0;
};

// A Modbus-over-CAN-FD answer to a read of one holding register: `value`, under the identifier
// slave << 16 | master << 8 | length.
inline std::vector<callback::CanFrame> canfd_register_answer(std::uint32_t id, const std::vector<std::uint8_t>& request,
                                                             std::uint16_t value) {
    std::vector<std::uint8_t> reply{request[0], 0x03, 2, static_cast<std::uint8_t>(value >> 8),
                                    static_cast<std::uint8_t>(value)};
    const std::uint16_t crc = crc16_modbus(reply);
    reply.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    reply.push_back(static_cast<std::uint8_t>(crc >> 8));
    return {{(id & 0xFFFF00u) | static_cast<std::uint32_t>(reply.size()), reply}};
}

// The CAN FD case every adapter must pass, through its handlers `tx` and `rx` and its line
// (`put`): a read of slave 1 by `master` whose answer comes late fails; that answer reaches
// the line as the SDK next listens, and the next read, after the register changed, gets the
// register as it is now.
inline void expect_late_canfd_read_thrown_away(LateReplyHand::Put put, callback::CanTxHandler tx,
                                               callback::CanRxHandler rx, std::uint8_t master) {
    std::uint16_t value = 0x0102;
    LateReplyHand hand(std::move(put), [&](std::uint32_t id, const std::vector<std::uint8_t>& request) {
        return canfd_register_answer(id, request, value);
    });
    hand.install(std::move(tx), std::move(rx));
    hand.hold_next();
    const auto first = modbus::canfd_read_holding_chunk(master, 1, 0, 1);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), "No response from slave");
    value = 0x0304;
    hand.arrive_on_next_read();
    EXPECT_EQ(modbus::canfd_read_holding_chunk(master, 1, 0, 1), (std::vector<std::uint16_t>{0x0304}));
    EXPECT_EQ(hand.requests_when_late_arrived(), 1);
    EXPECT_EQ(hand.requests(), 2);
}

// A classic-CAN multi-frame answer: `value` in 8-byte chunks of `address`, the last one marked.
inline std::vector<callback::CanFrame> multi_frame_answer(std::uint32_t id, std::uint8_t address,
                                                          const std::string& value) {
    std::vector<callback::CanFrame> out;
    for (std::size_t at = 0; at < value.size() || at == 0; at += 6) {
        const std::size_t n = std::min<std::size_t>(6, value.size() - at);
        const bool last = at + n >= value.size();
        std::vector<std::uint8_t> chunk{address, static_cast<std::uint8_t>((last ? 0x80 : 0) | n)};
        chunk.insert(chunk.end(), value.begin() + static_cast<long>(at), value.begin() + static_cast<long>(at + n));
        chunk.resize(8, 0);
        out.push_back({id, chunk});
        if (last) break;
    }
    return out;
}

// The classic-CAN case every adapter must pass, through its handlers `tx` and `rx` and its line
// (`put`): the hand answers each serial-number read of slave 1 30 ms after it, inside the read's
// 50 ms pause, each with a serial number of its own. The first read is cancelled as soon as the
// hand has it; each of the five reads after it gets its own answer, none the one before it.
inline void expect_read_cancelled_in_its_pause_shifts_no_later_read(LateReplyHand::Put put,
                                                                     callback::CanTxHandler tx,
                                                                     callback::CanRxHandler rx) {
    using namespace std::chrono_literals;
    int answered = 0;
    LateReplyHand hand(std::move(put), [&](std::uint32_t id, const std::vector<std::uint8_t>& request) {
        return multi_frame_answer(id, request[0], fmt::format("QVXR{:08}", ++answered));
    });
    hand.install(std::move(tx), std::move(rx));
    hand.answer_after(30ms);
    std::promise<Task*> started;
    hand.on_next_request([first = started.get_future().share()] { first.get()->cancel(); });
    Task first([]() -> asio::awaitable<void> {
        (void)co_await halvex::api::get_can_multi_frames(1, CanFrameMultiRead::SerialNumber);
    }());
    started.set_value(&first);
    ASSERT_TRUE(first.finished_within(10s));
    ASSERT_TRUE(first.aborted());
    for (int n = 2; n <= 6; ++n) {
        const auto sn = rt::block_on(halvex::api::get_can_multi_frames(1, CanFrameMultiRead::SerialNumber));
        ASSERT_TRUE(sn) << sn.error().message();
        EXPECT_EQ(std::string(sn->begin(), sn->end()), fmt::format("QVXR{:08}", n));
    }
}

}  // namespace qv::testing
