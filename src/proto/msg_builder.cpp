/*
 * Turns payload bytes into checksummed serial frames and recovers the payload from received bytes.
 * Building appends header, payload and padding to one buffer, then computes the CRC over that
 * buffer and appends it last. Parsing runs the other way: it finds the magic, reads the length,
 * works out the full frame size, checks the CRC and only then copies anything out. Both directions
 * share the padding rule and the header and CRC lengths, so a change to the layout must be made on
 * both sides. The parser keeps no state between calls, so a caller holding a partial frame has to
 * pass the bytes again once more have arrived.
 */
#include "proto/msg_builder.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "utils/crc.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"

namespace qv::proto {

namespace {

constexpr const char* kTarget = "qv_halvex_sdk::proto::msg_builder";

std::uint32_t read_be32(const std::uint8_t* p) {
    // Each byte is widened to 32 unsigned bits before the shift; left as a promoted int, a first
    // byte of 0x80 or more would be shifted into the sign bit. The caller guarantees four readable
    // bytes at p.
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

}  // namespace

MsgBuilder::MsgBuilder()
    : header_prefix_(kHeaderPrefix.begin(), kHeaderPrefix.end()),
      builder_type_(MsgType::Halvex),
      header_version_(0) {
    QV_DEBUG(kTarget, "BuilderType: {}, Project ID: 0x{:x}, Header version: {}, header_prefix: {}",
             fmt_variant_name(builder_type_), static_cast<unsigned>(MsgType::Halvex),
             header_version_, bracketed_list(header_prefix_));
}

std::vector<std::uint8_t> MsgBuilder::build(std::span<const std::uint8_t> payload, std::uint8_t source,
                                            std::uint8_t destination) const {
    // The length field has two bytes, so a payload of 65536 bytes would be announced as 0 and the
    // receiver would look for the CRC in the wrong place.
    if (payload.size() > 0xFFFF) panic("payload of {} bytes does not fit a frame", payload.size());
    const std::size_t padding = frame_padding(payload.size());
    std::vector<std::uint8_t> frame;
    // This is the exact final size, so the appends below do not reallocate: a 5-byte payload takes
    // 8 + 5 + 3 + 4 = 20 bytes.
    frame.reserve(kFrameHeaderLength + payload.size() + padding + kFrameCrcLength);
    frame.insert(frame.end(), header_prefix_.begin(), header_prefix_.end());
    frame.push_back(destination);
    frame.push_back(source);
    // The length written is that of the payload without padding, which lets the receiver recompute
    // the padding and drop it.
    frame.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    frame.push_back(static_cast<std::uint8_t>(payload.size()));
    frame.insert(frame.end(), payload.begin(), payload.end());
    // The header is already two whole words, so padding the payload alone makes everything the CRC
    // covers a multiple of four bytes.
    frame.insert(frame.end(), padding, 0);
    // Must run after the padding and before the CRC bytes are appended, because it covers the
    // whole buffer as it stands.
    const std::uint32_t crc = crc32_words(frame);
    for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(crc >> shift));
    return frame;
}

std::size_t find_header(std::span<const std::uint8_t> data) {
    auto it = std::search(data.begin(), data.end(), kHeaderPrefix.begin(), kHeaderPrefix.end());
    // Empty input and input without the magic both end the search at data.end(), which is reported
    // as npos, since 0 is a valid position.
    return it == data.end() ? std::string::npos : static_cast<std::size_t>(it - data.begin());
}

FrameCrc frame_crc(std::span<const std::uint8_t> data, std::size_t frame_len) {
    // Needs frame_len to be at least 4 and no larger than data.size(); a smaller value would wrap
    // around. parse_protobuf_frame checks the size before calling.
    const std::size_t covered = frame_len - kFrameCrcLength;
    return FrameCrc{read_be32(data.data() + covered), crc32_words(data.first(covered))};
}

Result<ParsedFrame> parse_protobuf_frame(std::span<const std::uint8_t> data) {
    const std::size_t len = data.size();
    // Twelve bytes are the 8-byte header plus the 4-byte CRC, the size of a frame with an empty
    // payload. The test also keeps len - 1 below from wrapping on empty input.
    if (len < 12) return fail("Buffer too small: {} bytes", len);
    // A magic that starts in the last four bytes is not looked at.
    const std::size_t i = find_header(data.first(len - 1));
    if (i == std::string::npos) return fail("Protobuf header not found");
    // Bytes in front of the magic count towards len but not towards the frame, so the header has
    // to be checked again from i before bytes 6 and 7 are read.
    if (len - i < kFrameHeaderLength) return fail("Buffer too small for header");
    const auto frame_data = data.subspan(i);
    const std::uint16_t n = static_cast<std::uint16_t>((frame_data[6] << 8) | frame_data[7]);
    // For n = 5 this gives 5 + 3 + 8 + 4 = 20, the same size build produces. Bytes after the frame
    // are allowed and ignored.
    const std::size_t frame_len = n + frame_padding(n) + kFrameHeaderLength + kFrameCrcLength;
    if (frame_data.size() < frame_len)
        return fail("Incomplete message: need {} bytes, have {}", frame_len, frame_data.size());
    if (!frame_crc(frame_data, frame_len).ok()) return fail("CRC32 validation failed");
    ParsedFrame parsed;
    // Copies n bytes only, leaving the padding out of the payload; the full frame copied next
    // keeps it.
    parsed.payload.assign(frame_data.begin() + kFrameHeaderLength,
                          frame_data.begin() + kFrameHeaderLength + n);
    parsed.frame.assign(frame_data.begin(), frame_data.begin() + frame_len);
    parsed.payload_len = n;
    // Unlike the length, this word is read low byte first: destination 2 and source 1 give 0x0102.
    parsed.header_word = static_cast<std::uint16_t>(frame_data[4] | (frame_data[5] << 8));
    return parsed;
}

}  // namespace qv::proto
