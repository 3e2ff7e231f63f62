// The scanner that cuts the bootloader's reply frames out of the serial byte stream:
//   A5 | slave id | N (1-64) | body of N bytes | sum8 of every byte before it.
// Bytes before a frame start are dropped silently; a frame that fails its checks costs its
// first byte only, and the search goes on from the next byte. A frame still arriving stays in
// the buffer; since no frame is longer than 68 bytes, nothing waits for more than that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "proto/halvex/dfu_cmd_parser.hpp"
#include "utils/error.hpp"

namespace qv::halvex {

inline constexpr std::size_t kDfuReplyBodyMax = 64;

struct DfuReplyFrame {
    proto::halvex::DfuResponse response;
    std::size_t length = 0;  // bytes of the frame, N + 4
};

// Why the bytes at the front do not make a frame: too few yet (NotEnoughData), or a fault.
using DfuReplyFrameError = std::variant<proto::halvex::DataParseError, Error>;

// One attempt at the frame that starts at bytes[0] (0xA5, at least 4 bytes held). The reply's
// slave id is byte 1.
[[nodiscard]] std::expected<DfuReplyFrame, DfuReplyFrameError> parse_dfu_reply_frame(
    std::span<const std::uint8_t> bytes);

// Advances `pos` over `buffer` to the next reply frame and past it; nullopt once the rest
// cannot make a frame yet. Logs as the scanner does, with `slave_id` as the leading "[{}]".
std::optional<proto::halvex::DfuResponse> next_dfu_reply(std::span<const std::uint8_t> buffer, std::size_t& pos,
                                                         std::uint8_t slave_id);

// Hands every complete reply in `buffer` to `on_reply`, in order, and removes what it has
// consumed; the caller holds the buffer's lock throughout, reply handling included.
template <typename OnReply>
void scan_dfu_reply_frames(std::vector<std::uint8_t>& buffer, std::uint8_t slave_id, OnReply&& on_reply) {
    struct Consume {
        std::vector<std::uint8_t>& buffer;
        std::size_t pos = 0;
        ~Consume() { buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(pos)); }
    } consumed{buffer};
    while (auto reply = next_dfu_reply(buffer, consumed.pos, slave_id)) on_reply(std::move(*reply));
}

}  // namespace qv::halvex
