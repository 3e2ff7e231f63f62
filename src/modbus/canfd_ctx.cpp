#include "modbus/canfd_ctx.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "callback/callback_rs.hpp"
#include "proto/redaction.hpp"
#include "utils/crc.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"

namespace qv::modbus {

namespace {

constexpr const char* kTarget = "qv_halvex_sdk::modbus::canfd_ctx";
constexpr const char* kDfuTarget = "qv_halvex_sdk::modbus::device_ctx";

constexpr std::size_t kCanFdLengths[] = {12, 16, 20, 24, 32, 48, 64};

// A request that went out: its identifier and when.
struct Sent {
    std::uint32_t can_id;
    callback::CanFrame::Clock::time_point at;
};

// Sends `frame` to `slave`. Any late reply that could pass for this request's is settled first.
Result<Sent> send_request(std::uint8_t master_id, std::uint8_t slave, std::span<const std::uint8_t> frame) {
    if (frame.size() > CANFD_MAX_DATA_LENGTH) return fail("Data length exceeds 64 bytes");
    if (frame.empty()) return fail("Invalid can_dlc length, expected 0~64 bytes, got {}", frame.size());
    const std::uint32_t can_id = canfd_identifier(slave, master_id, frame.size());
    const std::size_t dlc = canfd_padded_length(frame.size());
    QV_DEBUG(kTarget, "canfd send, can_id: 0x{:X}, data: {}, len: {}, dlc: {}", can_id,
             proto::loggable_frame(frame), frame.size(), dlc);
    std::vector<std::uint8_t> payload(frame.begin(), frame.end());
    payload.resize(dlc, 0);
    // Replies name slave and master, not the request: a late reply to an earlier request of
    // this slave and master would pass for this one's.
    auto sent = callback::send_request(callback::ReplyMatch::slave_master(can_id), slave, can_id, payload);
    if (!sent) return std::unexpected(std::move(sent.error()));
    return Sent{can_id, *sent};
}

callback::ReplyRead reply_read(std::uint8_t slave, std::uint32_t can_id) {
    return {slave, can_id, 1, callback::ReplyMatch::slave_master(can_id)};
}

// The next frame of `slave` to `master_id` on the line that came in after the request that
// `awaited` waits for, which went out as `can_id`; nothing (identifier 0) when none comes.
Result<callback::CanFrame> read_reply(std::uint8_t master_id, std::uint8_t slave, std::uint32_t can_id,
                                      const callback::AwaitedReply& awaited) {
    return awaited.read(slave, can_id, 1, [&](const callback::CanFrame& reply) {
        const auto reply_master = static_cast<std::uint8_t>((reply.id >> 8) & 0xFF);
        const auto reply_slave = static_cast<std::uint8_t>((reply.id >> 16) & 0xFF);
        QV_DEBUG(kTarget, "slave_id: 0x{:X}, resp_can_id: 0x{:X}, master_id: {}, device_id: {}", slave, reply.id,
                 reply_master, reply_slave);
        // A frame without data is no reply: it ends the read as silence does.
        if (reply.data.empty() || (reply_slave == slave && reply_master == master_id)) return true;
        QV_DEBUG(kTarget, "canfd reply of another node ignored, resp_can_id: 0x{:X}", reply.id);
        return false;
    });
}

// The reply of `slave` to `frame`, after the checks of the request and the frame exchange.
// `fits(reply)` tells whether the reply answers this request at all (its failure is the
// request's): one that does not leaves the request's own reply expected, as a missing one does.
template <typename Fits>
Result<callback::CanFrame> exchange(std::uint8_t master_id, std::uint8_t slave, std::span<const std::uint8_t> frame,
                                    Fits&& fits, callback::CanFrame::Clock::time_point* sent_at = nullptr) {
    auto sent = send_request(master_id, slave, frame);
    if (!sent) return std::unexpected(std::move(sent.error()));
    if (sent_at) *sent_at = sent->at;
    callback::AwaitedReply awaited(reply_read(slave, sent->can_id), sent->at);
    auto reply = read_reply(master_id, slave, sent->can_id, awaited);
    if (!reply) return reply;
    if (reply->id == 0 || reply->data.empty()) return fail(callback::no_reply_error("No response from slave", *reply));
    if (auto ok = fits(*reply); !ok) return std::unexpected(std::move(ok.error()));
    awaited.received(*reply);
    return reply;
}

// The checks of a read reply, in order; gives the data bytes.
Result<std::vector<std::uint8_t>> checked_data(std::span<const std::uint8_t> reply, std::uint8_t function) {
    if (reply.size() < 5) return fail("Invalid data length, expected at least 5 bytes, got {}", reply.size());
    if (reply[1] != function) return fail("Invalid function code");
    const std::size_t byte_count = reply[2];
    if (byte_count % 2 != 0) return fail("Invalid byte count, expected even number, got {}", byte_count);
    if (reply.size() < byte_count + 5)
        return fail("Invalid response: byte_count={} requires {} bytes, but data.len={}", byte_count, byte_count + 5,
                    reply.size());
    if (function == 0x03 || function == 0x04) {
        const std::uint16_t computed = crc16_modbus(reply.first(byte_count + 3));
        const std::uint16_t received = static_cast<std::uint16_t>(reply[byte_count + 3] | (reply[byte_count + 4] << 8));
        if (computed != received)
            return fail("crc check failed, expected: 0x{:02X}, calculated: 0x{:02X}", received, computed);
    }
    QV_TRACE(kTarget, "Received values: {}, end: {}", hex_list(reply), byte_count + 3);
    return std::vector<std::uint8_t>(reply.begin() + 3, reply.begin() + 3 + static_cast<std::ptrdiff_t>(byte_count));
}

// A whole exception reply to `function` (slave, function | 0x80, code, CRC): its code.
std::optional<std::uint8_t> exception_code(std::span<const std::uint8_t> reply, std::uint8_t function) {
    if (reply.size() < 5 || reply[1] != (function | 0x80)) return std::nullopt;
    const std::uint16_t received = static_cast<std::uint16_t>(reply[3] | (reply[4] << 8));
    if (crc16_modbus(reply.first(3)) != received) return std::nullopt;
    return reply[2];
}

std::uint16_t be16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

// A write is done only when the slave confirms it: slave, function, the request's address
// and value (0x06) or quantity (0x10), CRC. Padding after the CRC is ignored.
Status check_write_reply(std::span<const std::uint8_t> reply, std::span<const std::uint8_t> request) {
    const std::uint8_t function = request[1];
    if (auto code = exception_code(reply, function)) return fail(std::string(exception_description(*code)));
    constexpr std::size_t kLength = 8;
    if (reply.size() < kLength)
        return fail("Invalid data length, expected at least {} bytes, got {}", kLength, reply.size());
    if (reply[1] != function) return fail("Invalid function code");
    const std::uint16_t computed = crc16_modbus(reply.first(kLength - 2));
    const std::uint16_t received = static_cast<std::uint16_t>(reply[6] | (reply[7] << 8));
    if (computed != received)
        return fail("crc check failed, expected: 0x{:02X}, calculated: 0x{:02X}", received, computed);
    if (!std::equal(reply.begin() + 2, reply.begin() + 6, request.begin() + 2))
        return fail("Invalid write response: address {} and {} {}, expected {} and {}", be16(reply, 2),
                    function == 0x06 ? "value" : "quantity", be16(reply, 4), be16(request, 2), be16(request, 4));
    return {};
}

Status write_request(std::uint8_t master_id, std::uint8_t slave, const RegisterRequest& request) {
    const auto frame = encode_rtu_request(request, slave);
    // Nothing answers a broadcast: sent is all it can be, and nothing is waited for.
    if (slave == BROADCAST_SLAVE) {
        auto sent = send_request(master_id, slave, frame);
        if (!sent) return std::unexpected(std::move(sent.error()));
        return {};
    }
    auto reply = exchange(master_id, slave, frame, [&](const callback::CanFrame& r) {
        // An exception answers the write as well: the hand refused it.
        if (exception_code(r.data, frame[1])) return Status{};
        return check_write_reply(r.data, frame);
    });
    if (!reply) return std::unexpected(std::move(reply.error()));
    return check_write_reply(reply->data, frame);
}

// The data bytes of the checked reply to a read `frame`; one that carries another number of
// registers than `count` (when given) is no reply of it.
Result<std::vector<std::uint8_t>> read_data(std::uint8_t master_id, std::uint8_t slave,
                                            std::span<const std::uint8_t> frame,
                                            std::optional<std::uint16_t> count = std::nullopt) {
    // A frame too short to hold a function code matches no reply.
    const std::uint8_t function = frame.size() > 1 ? frame[1] : 0;
    Result<std::vector<std::uint8_t>> data;
    auto reply = exchange(master_id, slave, frame, [&](const callback::CanFrame& r) -> Status {
        data = checked_data(r.data, function);
        if (!data) {
            // A whole exception is the hand's answer; anything else that fails the checks is not.
            if (exception_code(r.data, function)) return {};
            return std::unexpected(data.error());
        }
        if (count && data->size() != 2u * *count)
            return fail("expected {} registers, received {}", *count, data->size() / 2);
        return {};
    });
    if (!reply) return std::unexpected(std::move(reply.error()));
    return data;
}

std::vector<std::uint16_t> be16_values(std::span<const std::uint8_t> data) {
    std::vector<std::uint16_t> values;
    values.reserve(data.size() / 2);
    for (std::size_t i = 0; i + 1 < data.size(); i += 2)
        values.push_back(static_cast<std::uint16_t>(data[i] << 8 | data[i + 1]));
    return values;
}

// One read request of `count` registers; a reply that carries another number is refused.
Result<std::vector<std::uint16_t>> read_chunk(std::uint8_t master_id, std::uint8_t slave, FunctionCode function,
                                              std::uint16_t address, std::uint16_t count) {
    auto data = read_data(master_id, slave, encode_rtu_request({function, address, count}, slave), count);
    if (!data) return std::unexpected(std::move(data.error()));
    return be16_values(*data);
}

}  // namespace

std::uint32_t canfd_identifier(std::uint8_t slave, std::uint8_t master_id, std::size_t frame_length) {
    return static_cast<std::uint32_t>(slave) << 16 | static_cast<std::uint32_t>(master_id) << 8 |
           static_cast<std::uint32_t>(frame_length & 0xFF);
}

std::size_t canfd_padded_length(std::size_t length) {
    if (length <= 8) return length;
    for (std::size_t l : kCanFdLengths)
        if (length <= l) return l;
    return length;
}

Result<std::vector<std::uint8_t>> canfd_request(std::uint8_t master_id, bool raw, std::uint8_t slave,
                                                std::span<const std::uint8_t> frame) {
    if (!raw) return read_data(master_id, slave, frame);
    // Raw replies are read by their caller: any frame of the slave is its answer.
    auto reply = exchange(master_id, slave, frame, [](const callback::CanFrame&) { return Status{}; });
    if (!reply) return std::unexpected(std::move(reply.error()));
    return std::move(reply->data);
}

Result<std::vector<std::uint16_t>> canfd_read_registers(std::uint8_t master_id, std::uint8_t slave,
                                                        std::span<const std::uint8_t> frame) {
    auto data = read_data(master_id, slave, frame);
    if (!data) return std::unexpected(std::move(data.error()));
    return be16_values(*data);
}

Result<std::vector<std::uint16_t>> canfd_read_holding_chunk(std::uint8_t master_id, std::uint8_t slave,
                                                            std::uint16_t address, std::uint16_t count) {
    return read_chunk(master_id, slave, FunctionCode::ReadHoldingRegisters, address, count);
}

Result<std::vector<std::uint16_t>> canfd_read_input_chunk(std::uint8_t master_id, std::uint8_t slave,
                                                          std::uint16_t address, std::uint16_t count) {
    return read_chunk(master_id, slave, FunctionCode::ReadInputRegisters, address, count);
}

Result<std::vector<std::uint16_t>> canfd_read(std::uint8_t master_id, std::uint8_t slave, FunctionCode function,
                                              std::uint16_t address, std::uint16_t count) {
    auto chunk = function == FunctionCode::ReadHoldingRegisters ? &canfd_read_holding_chunk : &canfd_read_input_chunk;
    if (count <= CANFD_MAX_REGISTERS_PER_FRAME) return chunk(master_id, slave, address, count);
    std::vector<std::uint16_t> values;
    for (std::uint32_t offset = 0; offset < count; offset += CANFD_MAX_REGISTERS_PER_FRAME) {
        const auto n =
            static_cast<std::uint16_t>(std::min<std::uint32_t>(CANFD_MAX_REGISTERS_PER_FRAME, count - offset));
        auto part = chunk(master_id, slave, static_cast<std::uint16_t>(address + offset), n);
        if (!part) return std::unexpected(std::move(part.error()));
        values.insert(values.end(), part->begin(), part->end());
    }
    return values;
}

Status canfd_write_single(std::uint8_t master_id, std::uint8_t slave, std::uint16_t address, std::uint16_t value) {
    return write_request(master_id, slave, {FunctionCode::WriteSingleRegister, address, value});
}

Status canfd_write_multiple_chunk(std::uint8_t master_id, std::uint8_t slave, std::uint16_t address,
                                  std::span<const std::uint16_t> values) {
    return write_request(master_id, slave, {FunctionCode::WriteMultipleRegisters, address, 0, values});
}

Status canfd_write_multiple(std::uint8_t master_id, std::uint8_t slave, std::uint16_t address,
                            std::span<const std::uint16_t> values) {
    if (values.size() <= CANFD_MAX_WRITE_REGISTERS_PER_FRAME)
        return canfd_write_multiple_chunk(master_id, slave, address, values);
    for (std::size_t offset = 0; offset < values.size(); offset += CANFD_MAX_WRITE_REGISTERS_PER_FRAME) {
        const auto part =
            values.subspan(offset, std::min<std::size_t>(CANFD_MAX_WRITE_REGISTERS_PER_FRAME, values.size() - offset));
        if (auto s = canfd_write_multiple_chunk(master_id, slave, static_cast<std::uint16_t>(address + offset), part);
            !s)
            return s;
    }
    return {};
}

namespace {

// The firmware-update reply on classic CAN: the next frame of any identifier.
constexpr auto kAnyDfuReply = callback::ReplyMatch::identifier(0);

// The next frame on the line of any identifier that came in after the command `awaited` waits
// for went out.
Result<callback::CanFrame> read_dfu_reply(std::uint8_t slave, callback::AwaitedReply& awaited) {
    auto reply = awaited.read(slave, 0, 1, [&](const callback::CanFrame& f) {
        QV_DEBUG(kDfuTarget, "CAN DFU response from slave {}: ID=0x{:X}, data={}", slave, f.id,
                 fmt::join(format_hex_bytes(f.data), ", "));
        return true;
    });
    if (!reply) return reply;
    if (reply->id == 0 || reply->data.empty()) return fail(callback::no_reply_error("No response from slave", *reply));
    awaited.received(*reply);
    return reply;
}

CanDfuReply dfu_reply(callback::CanFrame&& frame, callback::CanFrame::Clock::time_point sent) {
    return CanDfuReply{std::move(frame.data), sent, frame.in_doubt};
}

callback::ReplyRead dfu_reply_read(const DeviceContext& ctx, std::uint8_t slave, std::span<const std::uint8_t> command) {
    if (ctx.canfd()) return reply_read(slave, canfd_identifier(slave, ctx.master_id(), command.size()));
    return {slave, 0, 1, kAnyDfuReply};
}

}  // namespace

Result<CanDfuReply> can_dfu_exchange(const DeviceContext& ctx, std::uint8_t slave,
                                     std::span<const std::uint8_t> command) {
    callback::CanFrame::Clock::time_point sent{};
    Result<callback::CanFrame> reply;
    if (ctx.canfd()) {
        // Raw replies are read by their caller: any frame of the slave is its answer.
        reply = exchange(ctx.master_id(), slave, command, [](const callback::CanFrame&) { return Status{}; }, &sent);
    } else {
        if (ctx.protocol_type() != HalvexProtocolType::Can) return fail("CAN interface not available");
        if (slave > 15) panic("Invalid slave ID");
        // The reply is read as the next frame of any identifier: any late reply could pass for it.
        auto out = callback::send_request(kAnyDfuReply, slave, static_cast<std::uint32_t>(slave) * 128, command);
        if (!out) return std::unexpected(std::move(out.error()));
        sent = *out;
        callback::AwaitedReply awaited({slave, 0, 1, kAnyDfuReply}, sent);
        reply = read_dfu_reply(slave, awaited);
    }
    if (!reply) return std::unexpected(std::move(reply.error()));
    return dfu_reply(std::move(*reply), sent);
}

Result<CanDfuReply> can_dfu_read(const DeviceContext& ctx, std::uint8_t slave, std::span<const std::uint8_t> command,
                                 callback::CanFrame::Clock::time_point sent, bool awaited) {
    if (!ctx.canfd() && ctx.protocol_type() != HalvexProtocolType::Can) return fail("CAN interface not available");
    if (!ctx.canfd() && slave > 15) panic("Invalid slave ID");
    const callback::ReplyRead read = dfu_reply_read(ctx, slave, command);
    callback::AwaitedReply wait(read, sent, awaited);
    Result<callback::CanFrame> reply;
    if (ctx.canfd()) {
        reply = read_reply(ctx.master_id(), slave, read.can_id, wait);
        if (reply && (reply->id == 0 || reply->data.empty()))
            return fail(callback::no_reply_error("No response from slave", *reply));
        if (reply) wait.received(*reply);
    } else {
        reply = read_dfu_reply(slave, wait);
    }
    if (!reply) return std::unexpected(std::move(reply.error()));
    return dfu_reply(std::move(*reply), sent);
}

void can_dfu_owed(const DeviceContext& ctx, std::uint8_t slave, std::span<const std::uint8_t> command) {
    if (!ctx.canfd() && ctx.protocol_type() != HalvexProtocolType::Can) return;
    callback::note_late_reply(dfu_reply_read(ctx, slave, command));
}

}  // namespace qv::modbus
