// The request/response layer of a Protobuf serial link: one frame out, one reply frame back,
// and the typed queries built on that.
//
// The link is the serial stream behind its FIFO lock. Every exchange takes the lock twice:
// once to discard stale input and write (and drain) the request, once to read the reply;
// the 50 ms pause between the two is spent without it. A reply is taken only when it is a
// whole frame with a good CRC that comes from the hand that was asked and is addressed to
// the side that asked; anything else is skipped while the deadline lasts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "generated/halvex_proto/messages.hpp"
#include "serial/base.hpp"
#include "serial/serialport.hpp"
#include "utils/cancel_token.hpp"
#include "utils/error.hpp"
#include "utils/runtime.hpp"

namespace qv::serial {

using ProtobufStream = std::shared_ptr<rt::Guarded<SerialStream>>;

// Reply timeouts: queries framed as the main board wait 300 ms, those framed as the
// application 500 ms, counted after the 50 ms pause.
inline constexpr std::uint64_t kMcuReplyTimeoutMs = 300;
inline constexpr std::uint64_t kAppReplyTimeoutMs = 500;

struct HandInfo {
    std::string board_sn;
    std::string fw_version;
    float bat_volt = 0;
};

struct SerialPortCfg {
    std::uint32_t id = 0;
    std::uint32_t baudrate = 0;
};

// Collects the bytes read after a request until they hold the reply frame. Bytes that can
// no longer belong to a frame are dropped as they come, so what is held stays below one
// largest frame plus one read.
class ReplyScanner {
public:
    // `request` is the frame that was sent: its destination and source bytes say who may
    // answer and to whom.
    explicit ReplyScanner(std::span<const std::uint8_t> request);

    // Adds the bytes of one read; the payload of the reply once it is complete.
    std::optional<std::vector<std::uint8_t>> push(std::span<const std::uint8_t> bytes);

    // Why the bytes so far hold no reply, or nullopt when nothing but frames for somebody
    // else arrived (the caller reports the deadline or the end of the stream then).
    std::optional<Error> failure() const;

    std::size_t held() const { return buf_.size(); }

private:
    bool is_reply(std::uint8_t destination, std::uint8_t source) const;

    std::uint8_t asked_;       // destination byte of the request
    std::uint8_t asked_by_;    // source byte of the request
    std::vector<std::uint8_t> buf_;
    bool crc_failed_ = false;  // a whole frame with a bad CRC was dropped
    bool noise_ = false;       // bytes outside any frame were dropped
};

inline constexpr const char* kProtobufLinkClosed = "Protobuf connection is closed";
inline constexpr const char* kProtobufLinkLent = "Protobuf connection is in use by a firmware update";
inline constexpr const char* kProtobufLinkHeld =
    "Protobuf connection is still held by a firmware update that has ended";

class ProtobufCtx {
public:
    ProtobufCtx(std::string port_name, ProtobufStream stream)
        : port_name(std::move(port_name)), stream(std::move(stream)) {}

    // Ends the connection: every later request fails at once with kProtobufLinkClosed. A
    // borrower still at work is stopped first (`stop` of lend), and its connection waited for
    // (at most its let-go limit), so that the port is free when this returns. Closing again
    // does nothing.
    asio::awaitable<void> close();
    bool closed() const { return !stream; }

    // Hands the port over to a task of its own (a firmware update) as a second connection that
    // shares the port's open file, so that the port keeps its lock and rate. While `in_use` is
    // not cancelled, requests fail at once with kProtobufLinkLent. Once it is, a request waits
    // for that connection to close, then goes out as before; `let_go_limit` after `in_use`
    // ended the wait is over for every request (Warn), and until the connection closes they
    // fail at once with kProtobufLinkHeld. `stop` (may be empty) ends the borrower's work when
    // the link is closed. Fails on a closed link and while an earlier loan is still out.
    [[nodiscard]] asio::awaitable<Result<std::pair<SerialReader, SerialWriter>>> lend(
        rt::CancellationToken in_use, std::function<void()> stop, std::chrono::steady_clock::duration let_go_limit);

    // Writes `frame`, waits 50 ms and reads the reply within `timeout_ms`; its payload.
    // Errors: the I/O error of a write or read, "deadline has elapsed" when no reply came in
    // time, "No response received" at the end of the stream, or the frame parser's error
    // when bytes came but no reply frame among them.
    [[nodiscard]] asio::awaitable<Result<std::vector<std::uint8_t>>> send_request(
        std::span<const std::uint8_t> frame, std::uint64_t timeout_ms) const;
    // Writes `frame` and returns once it has been transmitted; no reply is read.
    [[nodiscard]] asio::awaitable<Status> send_command(std::span<const std::uint8_t> frame) const;

    [[nodiscard]] asio::awaitable<Result<HandInfo>> get_device_info(std::uint8_t slave_id) const;
    [[nodiscard]] asio::awaitable<Result<SerialPortCfg>> get_serial_port_cfg(std::uint8_t slave_id) const;
    [[nodiscard]] asio::awaitable<Status> set_serial_port_cfg(std::uint8_t slave_id, std::uint32_t id,
                                                              std::uint32_t baudrate) const;
    // The first entry of the hand's current finger status.
    [[nodiscard]] asio::awaitable<Result<halvex_proto::FingerStatus>> get_finger_status(
        std::uint8_t slave_id) const;
    // The MtrHandType number the hand reports (it need not name a member).
    [[nodiscard]] asio::awaitable<Result<std::int32_t>> get_hand_type(std::uint8_t slave_id) const;

    // Peripherals and supply. Setters are commands: no reply is read.
    [[nodiscard]] asio::awaitable<Status> set_led_info(std::uint8_t slave_id, std::int32_t mode,
                                                       std::int32_t color) const;
    [[nodiscard]] asio::awaitable<Result<halvex_proto::ButtonEvent>> get_button_event(std::uint8_t slave_id) const;
    // Volts.
    [[nodiscard]] asio::awaitable<Result<float>> get_voltage(std::uint8_t slave_id) const;
    // Milliamperes.
    [[nodiscard]] asio::awaitable<Result<std::uint32_t>> get_max_current(std::uint8_t slave_id) const;
    [[nodiscard]] asio::awaitable<Status> set_max_current(std::uint8_t slave_id, std::uint32_t milliamperes) const;
    // The ForceControlLevel number of the hand information.
    [[nodiscard]] asio::awaitable<Result<std::int32_t>> get_force_level(std::uint8_t slave_id) const;
    // A factory request that carries only the level (no key, no serial number).
    [[nodiscard]] asio::awaitable<Status> set_force_level(std::uint8_t slave_id, std::int32_t level) const;

    std::string port_name;
    ProtobufStream stream;  // null once closed

private:
    struct Loan {
        rt::CancellationToken in_use;    // cancelled when the borrower is done with the port
        rt::CancellationToken returned;  // cancelled once the borrowed connection is closed
        rt::CancellationToken overdue;   // cancelled when it was not closed within the limit
        std::function<void()> stop;
        std::chrono::steady_clock::duration let_go_limit;
    };

    // The stream when it may carry a request now; see close() and lend().
    [[nodiscard]] asio::awaitable<Result<ProtobufStream>> usable_stream() const;

    std::shared_ptr<const Loan> loan_;
};

}  // namespace qv::serial
