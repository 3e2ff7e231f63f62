/*
 * Turns buffered serial bytes into bootloader replies. The scan steps to a start byte, tries one
 * frame there, and lets the kind of error decide: too few bytes leaves the position on the start
 * byte for a later call, while other errors move it on by one. The caller's position is the sole
 * state kept between calls.
 */
#include "halvex/device_ota_scan.hpp"

#include "halvex/device_ota.hpp"
#include "proto/halvex/dfu_cmd_builder.hpp"
#include "utils/logging.hpp"

namespace qv::halvex {

namespace {

constexpr std::uint8_t kFrameStart = 0xA5;

std::string error_text(const DfuReplyFrameError& e) {
    if (const auto* p = std::get_if<proto::halvex::DataParseError>(&e)) return p->text();
    return std::get<Error>(e).full();
}

bool waits_for_more(const DfuReplyFrameError& e) {
    const auto* p = std::get_if<proto::halvex::DataParseError>(&e);
    return p && p->kind == proto::halvex::DataParseError::Kind::NotEnoughData;
}

}  // namespace

std::expected<DfuReplyFrame, DfuReplyFrameError> parse_dfu_reply_frame(std::span<const std::uint8_t> bytes) {
    const std::size_t n = bytes[2];
    // A length past the largest body cannot be a frame: waiting for it would stall the scan.
    if (n > kDfuReplyBodyMax)
        return std::unexpected(Error::format("Frame length {} exceeds {} bytes", n, kDfuReplyBodyMax));
    // A body of 5 needs 9 bytes in all; with 6 held, the error carries 9 and 6.
    if (bytes.size() < n + 4) return std::unexpected(proto::halvex::DataParseError::not_enough_data(n + 4, bytes.size()));
    // The sum covers start byte, id, length and body, so it sits at index n + 3.
    const std::uint8_t sum = proto::halvex::dfu_checksum(bytes.first(n + 3));
    if (sum != bytes[n + 3])
        return std::unexpected(Error::format("Invalid checksum: expected {}, got {}", sum, bytes[n + 3]));
    if (n == 0) return std::unexpected(Error("No data in response"));
    auto response = proto::halvex::parse_dfu_response(bytes[1], bytes.subspan(3, n));
    if (!response) return std::unexpected(std::move(response.error()));
    return DfuReplyFrame{std::move(*response), n + 4};
}

std::optional<proto::halvex::DfuResponse> next_dfu_reply(std::span<const std::uint8_t> buffer, std::size_t& pos,
                                                         std::uint8_t slave_id) {
    // Four bytes make the shortest frame, one with an empty body. The unsigned subtraction relies
    // on pos never passing the buffer's end, which holds because a frame's length was checked
    // against the bytes held.
    while (buffer.size() - pos >= 4) {
        const auto rest = buffer.subspan(pos);
        if (rest[0] != kFrameStart) {
            ++pos;
            continue;
        }
        auto frame = parse_dfu_reply_frame(rest);
        if (frame) {
            QV_DEBUG(kOtaTarget, "[{}] Successfully parsed DFU response, consumed {} bytes", slave_id, frame->length);
            pos += frame->length;
            return std::move(frame->response);
        }
        if (waits_for_more(frame.error())) {
            QV_DEBUG(kOtaTarget, "[{}] Not enough data to parse, waiting for more...", slave_id);
            return std::nullopt;
        }
        QV_WARN(kOtaTarget, "[{}] Parse error: {}, discarding first byte", slave_id, error_text(frame.error()));
        // A genuine frame may begin inside the bytes that failed, so skipping the whole claimed
        // length could lose it.
        ++pos;
    }
    return std::nullopt;
}

}  // namespace qv::halvex
