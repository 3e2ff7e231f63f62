#include "serial/protobuf_ctx.hpp"

#include <algorithm>
#include <chrono>
#include <tuple>
#include <type_traits>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "generated/halvex_proto/codec.hpp"
#include "proto/halvex/msg_builder.hpp"
#include "proto/msg_builder.hpp"
#include "utils/logging.hpp"

namespace qv::serial {

namespace hp = halvex_proto;

namespace {

constexpr const char* kTarget = "qv_halvex_sdk::serial::protobuf_ctx";

constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::size_t kReadChunk = 1024;
constexpr auto kPause = std::chrono::milliseconds(50);
// A larger count of milliseconds would overflow the clock; this is decades already.
constexpr std::uint64_t kMaxTimeoutMs = std::uint64_t{1} << 40;
// The Protobuf broadcast address: any hand may answer a request sent to it.
constexpr std::uint8_t kBroadcast = 254;

bool names_slave(std::uint8_t module) { return module >= 10 && module <= 253; }

std::size_t frame_length(std::span<const std::uint8_t> at_magic) {
    const std::size_t n = (static_cast<std::size_t>(at_magic[6]) << 8) | at_magic[7];
    return proto::kFrameHeaderLength + n + proto::frame_padding(n) + proto::kFrameCrcLength;
}

std::vector<std::uint8_t> payload_of(std::span<const std::uint8_t> frame) {
    const std::size_t n = (static_cast<std::size_t>(frame[6]) << 8) | frame[7];
    const auto payload = frame.subspan(proto::kFrameHeaderLength, n);
    return {payload.begin(), payload.end()};
}

// Longest end of `buf` that may be the start of a magic split across reads.
std::size_t partial_magic(std::span<const std::uint8_t> buf) {
    std::size_t keep = std::min<std::size_t>(proto::kHeaderPrefix.size() - 1, buf.size());
    while (keep > 0 && !std::equal(buf.end() - static_cast<long>(keep), buf.end(), proto::kHeaderPrefix.begin()))
        --keep;
    return keep;
}

// Cancellation of the request unwinds it (releasing the lock) rather than passing for an
// I/O error.
void throw_if_aborted(const std::error_code& ec) {
    if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
}

// Stale input goes first, so that the reply read later is not a leftover of an earlier
// exchange. Then the frame is written and drained; the lock is held by the caller.
asio::awaitable<Status> write_frame(SerialStream& s, std::span<const std::uint8_t> frame) {
    if (auto st = co_await s.write_all(frame); !st) co_return st;
    auto [ec] = co_await s.descriptor().async_wait(asio::posix::descriptor_base::wait_write, as_tuple);
    throw_if_aborted(ec);
    if (ec) co_return fail(ec.message());
    co_return Status{};
}

asio::awaitable<Status> transmit(SerialStream& s, std::span<const std::uint8_t> frame) {
    if (auto st = s.discard_input(); !st) co_return st;
    if (auto st = co_await within_write_deadline(write_frame(s, frame)); !st) co_return st;
    // A drain that does not finish does not fail the request: the port took the bytes.
    (void)co_await drain_within_deadline(s.native_handle());
    co_return Status{};
}

// One query: the reply decoded as `Reply` and the part `pick` takes from it; a reply that
// does not decode or lacks that part fails with `parse_error`.
template <typename Reply, typename Pick>
auto query(const ProtobufCtx& ctx, std::vector<std::uint8_t> frame, std::uint64_t timeout_ms,
           const char* parse_error, Pick pick)
    -> asio::awaitable<Result<typename std::invoke_result_t<Pick, Reply&>::value_type>> {
    auto payload = co_await ctx.send_request(frame, timeout_ms);
    if (!payload) co_return std::unexpected(std::move(payload.error()));
    auto reply = Reply::decode(*payload);
    if (!reply) co_return fail(parse_error);
    auto picked = pick(*reply);
    if (!picked) co_return fail(parse_error);
    co_return std::move(*picked);
}

hp::GenericReq request_flag() { return hp::GenericReq{true}; }

// A query of the main board whose one request field is a GenericReq flag.
template <typename Pick>
auto flag_query(const ProtobufCtx& ctx, std::uint8_t slave_id, std::optional<hp::GenericReq> hp::UMainToMtr::*field,
                const char* parse_error, Pick pick) {
    hp::UMainToMtr msg;
    msg.*field = request_flag();
    return query<hp::UMtrToMain>(ctx, proto::halvex::encode_mcu_to_mtr(std::move(msg), slave_id), kMcuReplyTimeoutMs,
                                 parse_error, std::move(pick));
}

// A command of the main board: written, no reply read.
asio::awaitable<Status> main_command(const ProtobufCtx& ctx, std::uint8_t slave_id, hp::UMainToMtr msg) {
    const auto frame = proto::halvex::encode_mcu_to_mtr(std::move(msg), slave_id);
    co_return co_await ctx.send_command(frame);
}

}  // namespace

ReplyScanner::ReplyScanner(std::span<const std::uint8_t> request)
    : asked_(request.size() >= proto::kFrameHeaderLength ? request[4] : 0),
      asked_by_(request.size() >= proto::kFrameHeaderLength ? request[5] : 0) {}

bool ReplyScanner::is_reply(std::uint8_t destination, std::uint8_t source) const {
    if (destination != asked_by_) return false;
    return !names_slave(source) || source == asked_ || asked_ == kBroadcast;
}

std::optional<std::vector<std::uint8_t>> ReplyScanner::push(std::span<const std::uint8_t> bytes) {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    for (;;) {
        const std::size_t at = proto::find_header(buf_);
        if (at == std::string::npos) {
            const std::size_t keep = partial_magic(buf_);
            noise_ = noise_ || buf_.size() > keep;
            buf_.erase(buf_.begin(), buf_.end() - static_cast<long>(keep));
            return std::nullopt;
        }
        if (at > 0) {
            noise_ = true;
            buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(at));
        }
        if (buf_.size() < proto::kFrameHeaderLength) return std::nullopt;
        const std::span<const std::uint8_t> front(buf_);
        const std::size_t len = frame_length(front);
        if (front.size() < len) {
            // The front magic may be a false one whose length runs past the reply that
            // follows it: a whole, checked reply further on is taken all the same.
            for (std::size_t pos = 1;;) {
                const std::size_t k = proto::find_header(front.subspan(pos));
                if (k == std::string::npos) return std::nullopt;
                const auto cand = front.subspan(pos + k);
                pos += k + 1;
                if (cand.size() < proto::kFrameHeaderLength) return std::nullopt;
                const std::size_t clen = frame_length(cand);
                if (cand.size() >= clen && proto::frame_crc(cand, clen).ok() && is_reply(cand[4], cand[5]))
                    return payload_of(cand);
            }
        }
        if (!proto::frame_crc(front, len).ok()) {
            crc_failed_ = true;
            buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(proto::kHeaderPrefix.size()));
            continue;
        }
        if (is_reply(front[4], front[5])) return payload_of(front);
        QV_DEBUG(kTarget, "Skipping a frame from {} to {}: not the reply to this request", front[5], front[4]);
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(len));
    }
}

std::optional<Error> ReplyScanner::failure() const {
    if (proto::find_header(buf_) == 0) {
        if (auto parsed = proto::parse_protobuf_frame(buf_); !parsed) return parsed.error();
    }
    if (crc_failed_) return Error("CRC32 validation failed");
    if (noise_ || !buf_.empty()) return Error("Protobuf header not found");
    return std::nullopt;
}

asio::awaitable<Result<ProtobufStream>> ProtobufCtx::usable_stream() const {
    using namespace asio::experimental::awaitable_operators;
    if (!stream) co_return fail(kProtobufLinkClosed);
    const auto loan = loan_;
    if (loan && !loan->returned.is_cancelled()) {
        if (!loan->in_use.is_cancelled()) co_return fail(kProtobufLinkLent);
        // The borrower is winding down: its reader must be gone before a reply is read here.
        // The wait ends for every request at once when the loan is overdue (the limit here
        // only backs that up).
        if (!loan->overdue.is_cancelled()) {
            auto returned_or_overdue = loan->returned.cancelled() || loan->overdue.cancelled();
            (void)co_await rt::with_timeout(std::move(returned_or_overdue), loan->let_go_limit);
        }
        if (!loan->returned.is_cancelled()) co_return fail(kProtobufLinkHeld);
    }
    co_return stream;
}

namespace {

// Marks the loan overdue when its connection outlives the borrower's work by more than the
// limit: requests stop waiting for it.
asio::awaitable<void> watch_loan(std::string port, rt::CancellationToken in_use, rt::CancellationToken returned,
                                 rt::CancellationToken overdue, std::chrono::steady_clock::duration limit) {
    co_await in_use.cancelled();
    const bool closed = co_await rt::with_timeout(returned.cancelled(), limit);
    if (closed) co_return;
    QV_WARN(kTarget, "The connection lent from {} is still open {} ms after its user was done: requests fail until it closes",
            port, std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    overdue.cancel();
}

}  // namespace

asio::awaitable<Result<std::pair<SerialReader, SerialWriter>>> ProtobufCtx::lend(
    rt::CancellationToken in_use_arg, std::function<void()> stop_arg, std::chrono::steady_clock::duration let_go_limit) {
    // Frame-local copies: g++ 12 mishandles class-type coroutine parameters used after a wait.
    rt::CancellationToken in_use = std::move(in_use_arg);
    std::function<void()> stop = std::move(stop_arg);
    auto usable = co_await usable_stream();
    if (!usable) co_return std::unexpected(std::move(usable.error()));
    const ProtobufStream link = std::move(*usable);
    auto locked = co_await link->lock();
    rt::CancellationToken returned;
    auto halves = share_serial_connection(*locked, [returned] { returned.cancel(); });
    if (!halves) co_return std::unexpected(std::move(halves.error()));
    auto loan = std::make_shared<const Loan>(Loan{std::move(in_use), std::move(returned), rt::CancellationToken{},
                                                  std::move(stop), let_go_limit});
    // Off this worker, which the borrower's reader may share: a reader held up must not hold
    // up the limit on it.
    rt::spawn_logged(rt::make_strand(rt::worker_other_than(rt::async_runtime())),
                     watch_loan(port_name, loan->in_use, loan->returned, loan->overdue, let_go_limit), kTarget,
                     "Watching a lent connection");
    loan_ = std::move(loan);
    co_return std::move(*halves);
}

asio::awaitable<void> ProtobufCtx::close() {
    if (!stream) co_return;
    if (const auto loan = loan_; loan && !loan->returned.is_cancelled()) {
        // The borrower stops with the link (an update ends Aborted), and the port is free once
        // its connection has closed too.
        if (loan->stop) loan->stop();
        loan->in_use.cancel();
        const bool closed = co_await rt::with_timeout(loan->returned.cancelled(), loan->let_go_limit);
        if (!closed)
            QV_WARN(kTarget, "The connection lent from {} is still open after the link was closed: the port stays "
                             "locked until it closes",
                    port_name);
    }
    stream.reset();
}

asio::awaitable<Result<std::vector<std::uint8_t>>> ProtobufCtx::send_request(std::span<const std::uint8_t> frame,
                                                                             std::uint64_t timeout_ms) const {
    auto usable = co_await usable_stream();
    if (!usable) co_return std::unexpected(std::move(usable.error()));
    const ProtobufStream link = std::move(*usable);
    {
        auto locked = co_await link->lock();
        if (auto st = co_await transmit(*locked, frame); !st) co_return std::unexpected(std::move(st.error()));
    }
    asio::steady_timer pause(co_await asio::this_coro::executor, kPause);
    co_await pause.async_wait(asio::use_awaitable);

    ReplyScanner scanner(frame);
    std::vector<std::uint8_t> chunk(kReadChunk);
    auto locked = co_await link->lock();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(timeout_ms, kMaxTimeoutMs));
    for (;;) {
        const auto left = deadline - std::chrono::steady_clock::now();
        std::optional<std::tuple<std::error_code, std::size_t>> got;
        if (left.count() > 0)
            got = co_await rt::with_timeout(locked->descriptor().async_read_some(asio::buffer(chunk), as_tuple), left);
        if (!got) co_return fail(scanner.failure().value_or(Error("deadline has elapsed")));
        const auto [ec, n] = *got;
        throw_if_aborted(ec);
        if (ec == asio::error::eof) co_return fail(scanner.failure().value_or(Error("No response received")));
        if (ec) co_return fail(ec.message());
        if (auto payload = scanner.push(std::span(chunk).first(n))) co_return std::move(*payload);
    }
}

asio::awaitable<Status> ProtobufCtx::send_command(std::span<const std::uint8_t> frame) const {
    auto usable = co_await usable_stream();
    if (!usable) co_return std::unexpected(std::move(usable.error()));
    const ProtobufStream link = std::move(*usable);
    auto locked = co_await link->lock();
    co_return co_await transmit(*locked, frame);
}

asio::awaitable<Result<HandInfo>> ProtobufCtx::get_device_info(std::uint8_t slave_id) const {
    hp::UAppToMtr msg;
    msg.hand_info_req = request_flag();
    co_return co_await query<hp::UMtrToApp>(
        *this, proto::halvex::encode_app_to_mtr(std::move(msg), slave_id), kAppReplyTimeoutMs,
        "Failed to parse device info response", [](hp::UMtrToApp& r) -> std::optional<HandInfo> {
            if (!r.hand_info_resp) return std::nullopt;
            auto& info = *r.hand_info_resp;
            return HandInfo{std::move(info.board_sn), std::move(info.fw_version), info.bat_volt};
        });
}

asio::awaitable<Result<SerialPortCfg>> ProtobufCtx::get_serial_port_cfg(std::uint8_t slave_id) const {
    hp::UMainToMtr msg;
    msg.rs485_cfg_req = request_flag();
    co_return co_await query<hp::UMtrToMain>(
        *this, proto::halvex::encode_mcu_to_mtr(std::move(msg), slave_id), kMcuReplyTimeoutMs,
        "Failed to parse serial port config response", [](hp::UMtrToMain& r) -> std::optional<SerialPortCfg> {
            if (!r.rs485_cfg_resp) return std::nullopt;
            return SerialPortCfg{r.rs485_cfg_resp->id, r.rs485_cfg_resp->baudrate};
        });
}

asio::awaitable<Status> ProtobufCtx::set_serial_port_cfg(std::uint8_t slave_id, std::uint32_t id,
                                                         std::uint32_t baudrate) const {
    hp::UMainToMtr msg;
    msg.rs485_cfg = hp::Rs485Config{id, baudrate};
    const auto frame = proto::halvex::encode_mcu_to_mtr(std::move(msg), slave_id);
    co_return co_await send_command(frame);
}

asio::awaitable<Result<hp::FingerStatus>> ProtobufCtx::get_finger_status(std::uint8_t slave_id) const {
    hp::UMainToMtr msg;
    msg.finger_status_req = request_flag();
    co_return co_await query<hp::UMtrToMain>(
        *this, proto::halvex::encode_mcu_to_mtr(std::move(msg), slave_id), kMcuReplyTimeoutMs,
        "Failed to parse finger status response", [](hp::UMtrToMain& r) -> std::optional<hp::FingerStatus> {
            // Only the first entry counts; a hand sends one.
            if (!r.motor_feedback || r.motor_feedback->current_finger_status.empty()) return std::nullopt;
            return std::move(r.motor_feedback->current_finger_status.front());
        });
}

asio::awaitable<Result<std::int32_t>> ProtobufCtx::get_hand_type(std::uint8_t slave_id) const {
    hp::UMainToMtr msg;
    msg.hand_type_req = request_flag();
    co_return co_await query<hp::UMtrToMain>(
        *this, proto::halvex::encode_mcu_to_mtr(std::move(msg), slave_id), kMcuReplyTimeoutMs,
        "Failed to parse hand type response", [](hp::UMtrToMain& r) -> std::optional<std::int32_t> {
            if (!r.hand_type_resp) return std::nullopt;
            return r.hand_type_resp->hand_type;
        });
}

asio::awaitable<Status> ProtobufCtx::set_led_info(std::uint8_t slave_id, std::int32_t mode,
                                                  std::int32_t color) const {
    hp::UMainToMtr msg;
    msg.led_cmd = hp::LedCmd{mode, color};
    co_return co_await main_command(*this, slave_id, std::move(msg));
}

asio::awaitable<Result<hp::ButtonEvent>> ProtobufCtx::get_button_event(std::uint8_t slave_id) const {
    co_return co_await flag_query(*this, slave_id, &hp::UMainToMtr::button_req, "Failed to parse button event response",
                                  [](hp::UMtrToMain& r) { return r.button_event; });
}

asio::awaitable<Result<float>> ProtobufCtx::get_voltage(std::uint8_t slave_id) const {
    co_return co_await flag_query(*this, slave_id, &hp::UMainToMtr::bat_volt_req, "Failed to parse voltage response",
                                  [](hp::UMtrToMain& r) -> std::optional<float> {
                                      if (!r.bat_volt_resp) return std::nullopt;
                                      return r.bat_volt_resp->bat_volt;
                                  });
}

asio::awaitable<Result<std::uint32_t>> ProtobufCtx::get_max_current(std::uint8_t slave_id) const {
    co_return co_await flag_query(*this, slave_id, &hp::UMainToMtr::still_current_limit_req,
                                  "Failed to parse max current response",
                                  [](hp::UMtrToMain& r) -> std::optional<std::uint32_t> {
                                      if (!r.still_current_limit) return std::nullopt;
                                      return r.still_current_limit->limit_m_a;
                                  });
}

asio::awaitable<Status> ProtobufCtx::set_max_current(std::uint8_t slave_id, std::uint32_t milliamperes) const {
    hp::UMainToMtr msg;
    msg.still_current_limit = hp::TotalStillCurrentLimit{milliamperes};
    co_return co_await main_command(*this, slave_id, std::move(msg));
}

asio::awaitable<Result<std::int32_t>> ProtobufCtx::get_force_level(std::uint8_t slave_id) const {
    hp::UAppToMtr msg;
    msg.hand_info_req = request_flag();
    co_return co_await query<hp::UMtrToApp>(
        *this, proto::halvex::encode_app_to_mtr(std::move(msg), slave_id), kAppReplyTimeoutMs,
        "Failed to parse force level response", [](hp::UMtrToApp& r) -> std::optional<std::int32_t> {
            if (!r.hand_info_resp || !r.hand_info_resp->force_control_paras) return std::nullopt;
            return r.hand_info_resp->force_control_paras->force_level;
        });
}

asio::awaitable<Status> ProtobufCtx::set_force_level(std::uint8_t slave_id, std::int32_t level) const {
    hp::ForceControl force;
    force.force_level = level;
    hp::MtrFactoryOpReq request;
    request.set_force_control_paras = std::move(force);
    hp::UAppToMtr msg;
    msg.factory_req = std::move(request);
    const auto frame = proto::halvex::encode_app_to_mtr(std::move(msg), slave_id);
    co_return co_await send_command(frame);
}

}  // namespace qv::serial
