// "ZuLM" frames of the Protobuf serial link: magic, destination and source module, big-endian
// payload length, payload, zero padding to whole words, big-endian CRC-32 of everything
// before it (computed over little-endian words).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "proto/enums.hpp"
#include "proto/halvex/enums.hpp"
#include "utils/error.hpp"

namespace qv::proto {

inline constexpr std::array<std::uint8_t, 4> kHeaderPrefix{'Z', 'u', 'L', 'M'};
inline constexpr std::size_t kFrameHeaderLength = 8;
inline constexpr std::size_t kFrameCrcLength = 4;

// Zero bytes that pad a payload of `n` bytes to a multiple of four.
constexpr std::size_t frame_padding(std::size_t n) { return (4 - n % 4) % 4; }

// Byte strings in log records: "[90, 117]" and "[5a, 75]".

class MsgBuilder {
public:
    // Logs the builder's creation record at Debug.
    MsgBuilder();

    // The whole frame for `payload`. A payload longer than 65535 bytes cannot be framed and
    // is a programming error (qv::Panic); no message of the schema comes near it.
    std::vector<std::uint8_t> build(std::span<const std::uint8_t> payload, std::uint8_t source,
                                    std::uint8_t destination) const;

    const std::vector<std::uint8_t>& header_prefix() const { return header_prefix_; }
    MsgType builder_type() const { return builder_type_; }
    std::uint8_t header_version() const { return header_version_; }

private:
    std::vector<std::uint8_t> header_prefix_;
    MsgType builder_type_;
    std::uint8_t header_version_;
};

struct ParsedFrame {
    std::vector<std::uint8_t> payload;
    std::vector<std::uint8_t> frame;  // magic through CRC
    std::uint16_t payload_len;
    std::uint16_t header_word;  // destination in the low byte, source in the high byte
};

// The first valid frame in `data` (bytes around it are ignored). Errors, in the order
// tested: "Buffer too small: {} bytes", "Protobuf header not found", "Buffer too small for
// header", "Incomplete message: need {} bytes, have {}", "CRC32 validation failed". Pure; logs
// nothing.
[[nodiscard]] Result<ParsedFrame> parse_protobuf_frame(std::span<const std::uint8_t> data);

// Position of the first magic in `data`, or npos.
std::size_t find_header(std::span<const std::uint8_t> data);

// The CRC a frame of `frame_len` bytes at the start of `data` carries, and the one computed.
struct FrameCrc {
    std::uint32_t stored;
    std::uint32_t computed;
    bool ok() const { return stored == computed; }
};
FrameCrc frame_crc(std::span<const std::uint8_t> data, std::size_t frame_len);

}  // namespace qv::proto
