#include "halvex/api/can_comm.hpp"

#include <chrono>
#include <span>
#include <string>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "callback/callback_rs.hpp"
#include "callback/can_io.hpp"
#include "proto/redaction.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"

namespace qv::halvex::api {

namespace {

using callback::CanFrame;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kTarget = "qv_halvex_sdk::halvex::api::can_comm";
constexpr std::size_t kFrameLength = 8;
constexpr std::size_t kChunkPayload = 6;
constexpr std::chrono::milliseconds kMultiReadPause{50};
constexpr std::size_t kShownReplyBytes = 256;

// "[1, 2, 3]": the form in which this module's logs show bytes.

std::uint32_t identifier(std::uint8_t slave, CanCmd cmd) { return can_identifier(slave, cmd, CanChannel::All); }

// The request frame: `first`, then `rest`, then zeros up to 8 bytes.
Bytes padded(std::uint8_t first, std::span<const std::uint8_t> rest = {}) {
    Bytes frame{first};
    frame.insert(frame.end(), rest.begin(), rest.end());
    if (frame.size() < kFrameLength) frame.resize(kFrameLength, 0);
    return frame;
}

// The reply carrying `can_id` that came in after the request `awaited` waits for went out.
// Nothing received (identifier 0, no data) comes back as it is; after too many frames of other
// identifiers, so does an empty reply.
Result<CanFrame> read_reply(std::uint8_t slave, std::uint32_t can_id, std::uint8_t frame_count,
                            const callback::AwaitedReply& awaited) {
    return awaited.read(slave, can_id, frame_count, [&](const CanFrame& reply) {
        if (reply.id == can_id) return true;
        QV_DEBUG(kTarget, "CAN reply of another identifier ignored, expected: 0x{:X}, got: 0x{:X}", can_id, reply.id);
        return false;
    });
}

// One request and its reply. A one-frame reply longer than a classic CAN frame is no reply
// of this protocol; `fits` tells of any other reply whether it answers this request at all
// (one that does not leaves the request's own reply expected).
template <typename Fits>
Result<CanFrame> request(std::uint8_t slave, std::uint32_t can_id, std::span<const std::uint8_t> frame,
                         std::uint8_t frame_count, Fits&& fits) {
    // A reply carries the request's identifier and nothing else of it: a late reply to an
    // earlier request of this identifier would pass for this one's.
    const auto match = callback::ReplyMatch::identifier(can_id);
    auto sent = callback::send_request(match, slave, can_id, frame);
    if (!sent) return std::unexpected(std::move(sent.error()));
    callback::AwaitedReply awaited({slave, can_id, frame_count, match}, *sent);
    auto reply = read_reply(slave, can_id, frame_count, awaited);
    if (!reply || reply->id != can_id) return reply;
    if (frame_count == 1 && reply->data.size() > kFrameLength)
        return fail("invalid CAN reply length, can_id: {:X}, expected at most {} bytes, received {}", can_id,
                    kFrameLength, reply->data.size());
    if (auto ok = fits(*reply); !ok) return std::unexpected(std::move(ok.error()));
    awaited.received(*reply);
    return reply;
}

Result<CanFrame> request(std::uint8_t slave, std::uint32_t can_id, std::span<const std::uint8_t> frame,
                         std::uint8_t frame_count) {
    return request(slave, can_id, frame, frame_count, [](const CanFrame&) { return Status{}; });
}

// A joined reply in a log line: a callback may hand back anything, megabytes included.
std::string shown_reply(std::span<const std::uint8_t> reply) {
    return shown_bytes(reply, kShownReplyBytes, [](auto part) { return bracketed_list(part); });
}

}  // namespace

Result<Bytes> join_multi_frame_chunks(std::span<const std::uint8_t> reply, std::uint8_t address,
                                      std::size_t capacity) {
    if (reply.size() % kFrameLength != 0) return fail("Invalid data length for multi-frame read");
    Bytes out;
    for (std::size_t at = 0; at < reply.size(); at += kFrameLength) {
        const auto chunk = reply.subspan(at, kFrameLength);
        if (chunk[0] != address) return fail("Unexpected address in chunk: {}, expected: {}", chunk[0], address);
        const std::size_t length = chunk[1] & 0x7F;
        if (length > kChunkPayload) return fail("Invalid length field in chunk: {}", length);
        if (out.size() + length > capacity) return fail("Multi-frame reply too long: more than {} bytes", capacity);
        out.insert(out.end(), chunk.begin() + 2, chunk.begin() + 2 + static_cast<std::ptrdiff_t>(length));
        if (chunk[1] & 0x80) return out;
    }
    return fail("Multi-frame reply incomplete: its last chunk is missing");
}

Status check_slave(std::uint8_t slave) {
    if (slave > CAN_MAX_SLAVE_ID)
        return fail("Invalid CAN slave id {}, classic CAN addresses slaves 0~{}", slave, CAN_MAX_SLAVE_ID);
    return {};
}

std::uint32_t can_identifier(std::uint8_t slave, CanCmd cmd, CanChannel sub) {
    return static_cast<std::uint32_t>((slave & 0xF) << 7) | static_cast<std::uint32_t>((to_value(cmd) & 0xF) << 3) |
           static_cast<std::uint32_t>(to_value(sub));
}

Result<CanFrame> can_request(std::uint8_t slave, std::uint32_t can_id, std::span<const std::uint8_t> frame,
                             std::uint8_t frame_count) {
    if (auto ok = check_slave(slave); !ok) return std::unexpected(std::move(ok.error()));
    return request(slave, can_id, frame, frame_count);
}

asio::awaitable<Result<Bytes>> send_can_cmd(std::uint8_t slave, CanCmd cmd, CanChannel sub, Bytes data) {
    if (auto ok = check_slave(slave); !ok) co_return std::unexpected(std::move(ok.error()));
    const std::uint32_t can_id = can_identifier(slave, cmd, sub);
    auto reply = co_await callback::run_can_io([&] { return request(slave, can_id, data, 1); });
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->data.empty())
        // U+FF0C, a full-width comma, is part of the text.
        co_return fail(callback::no_reply_error(
            fmt::format("send_can_cmd, no response data\uFF0Ccan_id: {:X}, cmd: {}", reply->id, cmd), *reply));
    QV_DEBUG(kTarget, "send_can_cmd, cmd: {}, resp_can_id: 0x{:X}, data: {}", cmd, reply->id,
             bracketed_list(reply->data));
    co_return std::move(reply->data);
}

Status send_can_frame(std::uint8_t slave, CanCmd cmd, CanChannel sub, std::span<const std::uint8_t> data) {
    if (auto ok = check_slave(slave); !ok) return ok;
    return callback::can_write(slave, can_identifier(slave, cmd, sub), data);
}

asio::awaitable<Status> set_can_params(std::uint8_t slave, CanParamAddress address, Bytes value) {
    if (auto ok = check_slave(slave); !ok) co_return ok;
    if (value.size() > CAN_MAX_PARAM_BYTES) co_return fail("data length must be <= 7");
    const Bytes frame = padded(static_cast<std::uint8_t>(to_value(address)), value);
    QV_DEBUG(kTarget, "set_can_params, slave_id: {}, address: {}, data: {}", slave, address,
             proto::loggable(frame, [](auto bytes) { return bracketed_list(bytes); }));
    auto reply =
        co_await callback::run_can_io([&] { return request(slave, identifier(slave, CanCmd::ParamConfig), frame, 1); });
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->data.empty())
        co_return fail(callback::no_reply_error(
            fmt::format("set_can_params: no response data, can_id: {:X}, address: {}", reply->id, address), *reply));
    QV_DEBUG(kTarget, "set_can_params, resp_can_id: 0x{:X}, data: {}", reply->id, bracketed_list(reply->data));
    co_return Status{};
}

asio::awaitable<Status> set_can_param_byte(std::uint8_t slave, CanParamAddress address, std::uint8_t value) {
    co_return co_await set_can_params(slave, address, Bytes(1, value));
}

asio::awaitable<Result<Bytes>> get_can_params(std::uint8_t slave, CanParamAddress address) {
    if (auto ok = check_slave(slave); !ok) co_return std::unexpected(std::move(ok.error()));
    const auto wanted = static_cast<std::uint8_t>(to_value(address));
    auto reply = co_await callback::run_can_io([&] {
        return request(slave, identifier(slave, CanCmd::ParamRead), padded(wanted), 1, [&](const CanFrame& r) {
            if (r.data.empty()) return Status{};
            QV_DEBUG(kTarget, "get_can_params, resp_can_id: 0x{:X}, {}, data: {}", r.id,
                     from_value<CanParamAddress>(r.data[0]), bracketed_list(r.data));
            // Another address's value answers another read.
            if (r.data[0] != wanted)
                return Status(fail("get_can_params: address mismatch, expected: {}, got: {}", wanted, r.data[0]));
            return Status{};
        });
    });
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->data.empty())
        co_return fail(callback::no_reply_error(
            fmt::format("get_can_params: no response data, can_id: {:X}, address: {}", reply->id, address), *reply));
    co_return Bytes(reply->data.begin() + 1, reply->data.end());
}

asio::awaitable<Result<Bytes>> get_can_multi_frames(std::uint8_t slave, CanFrameMultiRead read_type) {
    if (auto ok = check_slave(slave); !ok) co_return std::unexpected(std::move(ok.error()));
    const std::uint32_t can_id = identifier(slave, CanCmd::MultiRead);
    const auto address = static_cast<std::uint8_t>(to_value(read_type));
    const Bytes frame = padded(address);
    // Every read type shares the identifier: a late reply of any of them would pass for this one.
    const auto match = callback::ReplyMatch::identifier(can_id);
    auto sent = co_await callback::run_can_io([&] { return callback::send_request(match, slave, can_id, frame); });
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    // From here the reply is on its way: a cancellation during the pause leaves it to the next
    // request, which waits for it as long as this one would have (the pause and one read) and
    // throws it away.
    asio::steady_timer pause(co_await asio::this_coro::executor, kMultiReadPause);
    callback::AwaitedReply awaited({slave, can_id, 0, match}, *sent, pause.expiry());
    co_await pause.async_wait(asio::use_awaitable);
    // Frame count 0: the receiver returns the whole sequence, its chunks joined.
    auto reply = co_await callback::run_can_io([&] { return read_reply(slave, can_id, 0, awaited); });
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->data.empty())
        co_return fail(callback::no_reply_error(
            fmt::format("get_can_multi_frames: no response data, can_id: {:X}, read_type: {}", reply->id, read_type),
            *reply));
    QV_DEBUG(kTarget, "get_can_multi_frames, resp_can_id: 0x{:X}, data: {}", reply->id, shown_reply(reply->data));
    auto joined = join_multi_frame_chunks(reply->data, address);
    // A reply cut short, or of another read type, leaves this one's still coming.
    if (joined) awaited.received(*reply);
    co_return joined;
}

}  // namespace qv::halvex::api
