// Classic-CAN command operations: 11-bit identifiers built from slave id, command and
// sub-command, 8-byte frames, parameter writes and reads, and multi-frame reads. Frames go
// out and replies come in through the callback registry, so the same operations work over
// any adapter or over the Python callbacks.
//
// Only slaves 0-15 can be addressed: the identifier has four bits for the slave, and a
// larger id is refused rather than reaching the slave with the same low bits. A reply counts
// only when it carries the identifier that was asked for; others are skipped. A reply that did
// not come in time may still come: the next request of that identifier throws it away first
// (callback/can_late_replies.hpp).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "callback/callback_rs.hpp"
#include "proto/halvex/enums.hpp"
#include "utils/error.hpp"

namespace qv::halvex::api {

inline constexpr std::uint8_t CAN_MAX_SLAVE_ID = 15;
// Value bytes of one parameter write (the frame's first byte is the address).
inline constexpr std::size_t CAN_MAX_PARAM_BYTES = 7;

// Slave ids above CAN_MAX_SLAVE_ID are refused: they would reach another hand.
[[nodiscard]] Status check_slave(std::uint8_t slave);

// ((slave & 0xF) << 7) | ((cmd & 0xF) << 3) | sub.
std::uint32_t can_identifier(std::uint8_t slave, CanCmd cmd, CanChannel sub);

// One frame out on `can_id` and the reply of that identifier: one frame (`frame_count` 1) or a
// whole frame train (0). A reply without data means that nothing came.
[[nodiscard]] Result<callback::CanFrame> can_request(std::uint8_t slave, std::uint32_t can_id,
                                                     std::span<const std::uint8_t> frame, std::uint8_t frame_count);

// Any command with one reply frame; gives the reply data.
[[nodiscard]] asio::awaitable<Result<std::vector<std::uint8_t>>> send_can_cmd(std::uint8_t slave, CanCmd cmd,
                                                                              CanChannel sub,
                                                                              std::vector<std::uint8_t> data);
// One frame that gets no reply (the motion commands): sent, nothing read.
[[nodiscard]] Status send_can_frame(std::uint8_t slave, CanCmd cmd, CanChannel sub, std::span<const std::uint8_t> data);
// A parameter write of at most 7 value bytes; any non-empty reply acknowledges it.
[[nodiscard]] asio::awaitable<Status> set_can_params(std::uint8_t slave, CanParamAddress address,
                                                     std::vector<std::uint8_t> value);
[[nodiscard]] asio::awaitable<Status> set_can_param_byte(std::uint8_t slave, CanParamAddress address,
                                                         std::uint8_t value);
// A parameter read; gives the reply without its address byte.
[[nodiscard]] asio::awaitable<Result<std::vector<std::uint8_t>>> get_can_params(std::uint8_t slave,
                                                                                CanParamAddress address);
// A value longer than one frame (firmware version, serial number): the payloads of the
// reply's 8-byte chunks joined, up to the chunk that carries the last-chunk bit. Nothing of a
// reply that does not fit is given (see join_multi_frame_chunks).
[[nodiscard]] asio::awaitable<Result<std::vector<std::uint8_t>>> get_can_multi_frames(std::uint8_t slave,
                                                                                      CanFrameMultiRead read_type);

// The most bytes a multi-frame value holds: the same field is ten registers of two characters
// on the register road.
inline constexpr std::size_t CAN_MULTI_FRAME_MAX_BYTES = 20;

// The payloads of a multi-frame reply (8-byte chunks: address, last-chunk bit and length,
// up to 6 payload bytes), checked chunk by chunk, up to the last chunk. Every chunk must carry
// `address` (the read type asked for); a reply must end in its last chunk and hold at most
// `capacity` payload bytes; otherwise it fails and gives nothing.
[[nodiscard]] Result<std::vector<std::uint8_t>> join_multi_frame_chunks(std::span<const std::uint8_t> reply,
                                                                        std::uint8_t address,
                                                                        std::size_t capacity = CAN_MULTI_FRAME_MAX_BYTES);

}  // namespace qv::halvex::api
