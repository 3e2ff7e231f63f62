// The Modbus RTU client on a serial stream, behind the small interface the register layer
// uses. One request at a time: the owner (the device context, under its lock) serialises
// calls. Every request may be abandoned at any await point; what may still come of it answers
// no later request (see RtuLateReplies).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "modbus/rtu.hpp"
#include "modbus/rtu_late.hpp"
#include "serial/base.hpp"
#include "utils/error.hpp"
#include "utils/loop_host.hpp"

namespace qv::modbus {

using RequestTimeout = std::chrono::steady_clock::duration;

class ModbusClient {
public:
    virtual ~ModbusClient() = default;
    // Addresses `slave` in the requests that follow.
    virtual void set_slave(std::uint8_t slave) = 0;
    // A reply still on its way to the last request answers the next one as well (it asks the
    // same question again, as a retry does): the next request goes out at once, and the first
    // of their replies to come answers it.
    virtual void accept_late_reply_next() {}
    // Each request gives up after `timeout` with ModbusError::timeout(), leaving the client
    // ready for the next one.
    virtual asio::awaitable<ModbusResult<std::vector<std::uint16_t>>> read_holding_registers(
        std::uint16_t address, std::uint16_t count, RequestTimeout timeout) = 0;
    virtual asio::awaitable<ModbusResult<std::vector<std::uint16_t>>> read_input_registers(
        std::uint16_t address, std::uint16_t count, RequestTimeout timeout) = 0;
    virtual asio::awaitable<ModbusResult<void>> write_single_register(std::uint16_t address, std::uint16_t value,
                                                                      RequestTimeout timeout) = 0;
    // `values` must stay alive until the request ends.
    virtual asio::awaitable<ModbusResult<void>> write_multiple_registers(std::uint16_t address,
                                                                         std::span<const std::uint16_t> values,
                                                                         RequestTimeout timeout) = 0;
    // Gives up the transport and closes the port; at once when already disconnected. Later
    // requests fail with the transport error "disconnected".
    virtual asio::awaitable<Status> disconnect() = 0;
};

class RtuClient final : public ModbusClient {
public:
    explicit RtuClient(serial::SerialStream stream, std::uint8_t slave = 1);
    // Closes the port, as disconnect does.
    ~RtuClient() override;

    void set_slave(std::uint8_t slave) override { slave_ = slave; }
    void accept_late_reply_next() override { accept_late_ = true; }
    // Whether the next request takes over the last one's replies (for tests).
    bool takes_over_next() const { return accept_late_; }
    std::uint8_t slave() const { return slave_; }
    bool connected() const { return line_ != nullptr; }

    asio::awaitable<ModbusResult<std::vector<std::uint16_t>>> read_holding_registers(
        std::uint16_t address, std::uint16_t count, RequestTimeout timeout) override;
    asio::awaitable<ModbusResult<std::vector<std::uint16_t>>> read_input_registers(
        std::uint16_t address, std::uint16_t count, RequestTimeout timeout) override;
    asio::awaitable<ModbusResult<void>> write_single_register(std::uint16_t address, std::uint16_t value,
                                                              RequestTimeout timeout) override;
    asio::awaitable<ModbusResult<void>> write_multiple_registers(std::uint16_t address,
                                                                 std::span<const std::uint16_t> values,
                                                                 RequestTimeout timeout) override;
    asio::awaitable<Status> disconnect() override;

private:
    // Longest RTU request frame, and the longest reply a byte count can announce.
    static constexpr std::size_t kMaxFrame = 256;
    static constexpr std::size_t kMaxReply = RtuLateReplies::kMaxReply;

    [[nodiscard]] Status release_line();
    asio::awaitable<ModbusResult<std::vector<std::uint16_t>>> read_registers(RegisterRequest req,
                                                                           RequestTimeout timeout);
    asio::awaitable<ModbusResult<void>> write(RegisterRequest req, RequestTimeout timeout);
    // Sends the request in tx_ and reads one reply into rx_, checked for slave, function code
    // and CRC. Gives the reply's length; 0 for a broadcast write, which nothing answers.
    asio::awaitable<ModbusResult<std::size_t>> exchange(FunctionCode function, RequestTimeout timeout);
    // The exchange waited on by the worker's reactor, or by the event loop the request is
    // hosted on (its reply is read there, by the loop's thread).
    asio::awaitable<ModbusResult<std::size_t>> transfer(FunctionCode function, bool answered);
    asio::awaitable<ModbusResult<std::size_t>> transfer_on_loop(FunctionCode function, bool answered);
    // Before a request, when the last one did not end with its whole reply or a reply is still
    // expected: empties the port, and waits while a reply on its way could pass for this one's.
    // `accept_late`: the last request's replies answer this one, once they can be told apart.
    asio::awaitable<ModbusResult<void>> settle(bool on_loop, bool accept_late);
    // After a request: what may still come of it, and of the attempts it took over.
    // `returned`: it ended with its outcome (which a retry may follow), not cancelled.
    void account_for_request(std::chrono::steady_clock::duration timeout, bool returned);
    // Starts the deadline of what is in flight.
    void arm(std::chrono::steady_clock::time_point deadline);
    // Reply bookkeeping shared by both transfers: `n` more bytes in rx_, their head checked
    // once three are in; then the whole reply.
    std::optional<ModbusError> took(FunctionCode function, std::size_t n);
    std::optional<ModbusError> check_head(FunctionCode function) const;
    ModbusResult<std::size_t> check_reply(std::size_t len, std::size_t have);
    // The deadline passed: a reply that reached the port in time still counts, even when its
    // reader (a busy event loop, say) had no turn to take it, and so does an exception that
    // waited for a reply to follow it. Empty when none is whole.
    std::optional<ModbusResult<std::size_t>> look_again(FunctionCode function);

    struct Line;
    // The port as one event loop watches it: a private epoll set that holds the port while
    // requests are hosted on that loop, registered with the loop once. Its reader reads the
    // port only for a request waiting there, and drops bytes that no request waits for.
    struct LoopBinding final : rt::LoopWatch {
        LoopBinding(int ep_fd, rt::LoopHost* loop_host, std::weak_ptr<Line> owner)
            : ep(ep_fd), host(loop_host), line(std::move(owner)) {}
        ~LoopBinding() override;
        void on_ready() override;
        bool dropped() const override { return unused.load(std::memory_order_acquire); }
        void loop_gone() override { gone.store(true, std::memory_order_release); }

        const int ep;
        rt::LoopHost* const host;
        std::weak_ptr<Line> line;
        std::atomic<bool> unused{false};
        std::atomic<bool> gone{false};
    };

    // The one wait of a request hosted on a loop: resumed by the loop's reader (the port is
    // ready), the deadline (on the worker) or a cancellation, whichever comes first.
    struct LoopWait {
        enum : int { kIdle, kWaiting, kResuming };
        enum : int { kReady, kTimedOut, kAborted };
        using Handler = asio::async_result<asio::use_awaitable_t<>, void(int)>::handler_type;
        std::atomic<int> state{kIdle};
        std::optional<Handler> handler;
        // Resumes the waiting request with `result`; false when none waits.
        bool finish(int result);
    };
    struct WaitCancel {
        LoopWait* wait;
        void operator()(asio::cancellation_type_t type) const {
            if (type != asio::cancellation_type::none) wait->finish(LoopWait::kAborted);
        }
    };
    asio::awaitable<int> wait_on_loop();

    // The port and the deadline of the request in flight, shared with the deadline timer's
    // handler. A request may start on the calling thread (see the async bridge) while the
    // timer's handler runs on the worker: they meet only in atomics, and the timer itself is
    // touched by its handler alone once it beats.
    struct Line {
        Line(serial::SerialStream s, const asio::any_io_executor& ex)
            : stream(std::move(s)), timer(ex), fd(stream.native_handle()) {}
        ~Line();
        serial::SerialStream stream;
        // One timer serves every request: it beats while the port is open and, at each beat,
        // moves on to the deadline of the request in flight, so that a request costs no
        // timer call of its own.
        asio::steady_timer timer;
        std::atomic<std::int64_t> deadline{0};  // steady_clock ticks
        std::atomic<bool> in_flight{false};
        std::atomic<bool> timed_out{false};
        std::atomic<bool> beating{false};
        std::atomic<std::int64_t> next_beat{0};  // steady_clock ticks
        // Bytes may wait in the port that belong to no request of ours (a request abandoned or
        // failed, or more bytes than a reply): the next request settles the port first. Owned
        // by the request path (context lock).
        bool stale = true;
        RtuLateReplies late;  // under m; its `live` anywhere

        // Where the port is waited on: by the worker's reactor, or by one loop's binding (the
        // reactor then does not hold the descriptor, so that the worker is not woken by the
        // port). Requests move it, between requests; `m` guards the move against the loop's
        // reader and the deadline, which look at the port from their own threads.
        int fd;
        std::mutex m;
        LoopBinding* on_loop = nullptr;  // under m
        bool released = false;           // the reactor lets go of the descriptor; under m
        // The bindings made so far, one per loop that hosted a request (context lock).
        std::vector<std::shared_ptr<LoopBinding>> bindings;
        LoopWait wait;

        // Requests on `host`'s thread: the port into that loop's binding. False when the loop
        // cannot watch it (the request then goes through the reactor).
        bool use_loop(rt::LoopHost* host, const std::shared_ptr<Line>& self);
        [[nodiscard]] Status use_worker();
        // The loop's reader, on its thread.
        void ready_on_loop(LoopBinding* binding);
        // The deadline passed: the wait of the request in flight ends, wherever it is.
        void expire();
        // The port out of the set of the loop that watches it, if any (m held).
        void leave_loop();
        // Port events that the binding waits for (the write side only while a write waits).
        void watch_writable(bool on);
        [[nodiscard]] Status close_port();
    };
    static void beat(const std::shared_ptr<Line>& line, std::chrono::steady_clock::time_point at);

    std::shared_ptr<Line> line_;
    std::uint8_t slave_;
    std::vector<std::uint8_t> tx_;
    std::array<std::uint8_t, kMaxReply> rx_{};
    // The request in flight: whether it went out whole, and what came of its reply (its
    // length once the head is in), for the next request to know what may still follow.
    bool request_out_ = false;
    bool answered_ = true;
    std::size_t rx_have_ = 0;
    std::size_t rx_len_ = 0;
    // The next request may take the last one's late reply; the late replies it took over.
    bool accept_late_ = false;
    unsigned adopted_ = 0;
    // The deadline of the request in flight.
    std::chrono::steady_clock::time_point deadline_{};
    // What leads rx_ (see RtuLateReplies::strip): an exception that a late reply could be as
    // well is taken as the request's own at its deadline, its own reply still expected.
    RtuLateReplies::Lead lead_ = RtuLateReplies::Lead::Own;
};

}  // namespace qv::modbus
