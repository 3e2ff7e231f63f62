// Modbus RTU over CAN FD: a whole request frame is the payload of one CAN FD frame and the
// slave's reply comes back in one frame. Frames leave and enter only through the callback
// registry (can_write / can_read); how long a reply is awaited is up to the receiver.
//
// Identifier: slave << 16 | master << 8 | unpadded frame length. A reply whose identifier
// names another slave or master is not ours: it is skipped and the next one read. A reply
// that did not come in time may still come: the next request of that slave and master throws
// it away first (callback/can_late_replies.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "callback/callback_rs.hpp"
#include "modbus/device_ctx.hpp"
#include "modbus/rtu.hpp"
#include "utils/error.hpp"

namespace qv::modbus {

// Most registers one read asks for: its reply, 5 + 2 * 29 = 63 bytes, fits one frame.
inline constexpr std::uint16_t CANFD_MAX_REGISTERS_PER_FRAME = 29;
// Most values one write-multiple carries: its request, 9 + 2 * 27 = 63 bytes, fits one frame.
inline constexpr std::uint16_t CANFD_MAX_WRITE_REGISTERS_PER_FRAME = 27;
inline constexpr std::size_t CANFD_MAX_DATA_LENGTH = 64;

std::uint32_t canfd_identifier(std::uint8_t slave, std::uint8_t master_id, std::size_t frame_length);
// The next CAN FD data length (8, 12, 16, 20, 24, 32, 48, 64); lengths up to 8 stay.
std::size_t canfd_padded_length(std::size_t length);

// One exchange. Raw: the reply bytes as received. Otherwise the data bytes of a checked
// reply (slave, function, byte count, data, CRC; padding after the CRC is ignored).
[[nodiscard]] Result<std::vector<std::uint8_t>> canfd_request(std::uint8_t master_id, bool raw, std::uint8_t slave,
                                                              std::span<const std::uint8_t> frame);
// canfd_request on a read frame, its data as big-endian 16-bit values.
[[nodiscard]] Result<std::vector<std::uint16_t>> canfd_read_registers(std::uint8_t master_id, std::uint8_t slave,
                                                                      std::span<const std::uint8_t> frame);
[[nodiscard]] Result<std::vector<std::uint16_t>> canfd_read_holding_chunk(std::uint8_t master_id, std::uint8_t slave,
                                                                          std::uint16_t address, std::uint16_t count);
[[nodiscard]] Result<std::vector<std::uint16_t>> canfd_read_input_chunk(std::uint8_t master_id, std::uint8_t slave,
                                                                        std::uint16_t address, std::uint16_t count);
// A read of any count (0x03 or 0x04), in requests of at most 29 registers; the first
// failing request ends it. A reply that carries another number of registers than its request
// asked for fails it ("expected {} registers, received {}").
[[nodiscard]] Result<std::vector<std::uint16_t>> canfd_read(std::uint8_t master_id, std::uint8_t slave,
                                                            FunctionCode function, std::uint16_t address,
                                                            std::uint16_t count);

// A write succeeds only when the slave confirms it with a valid reply (slave, function, its
// address and value or quantity, CRC). It fails when the frame could not be sent, when no
// reply came ("No response from slave"), with the exception's description for an exception
// reply, and with a text naming what is wrong for any other reply. A broadcast (slave 0)
// gets no reply and succeeds once it was sent.
[[nodiscard]] Status canfd_write_single(std::uint8_t master_id, std::uint8_t slave, std::uint16_t address,
                                        std::uint16_t value);
[[nodiscard]] Status canfd_write_multiple_chunk(std::uint8_t master_id, std::uint8_t slave, std::uint16_t address,
                                                std::span<const std::uint16_t> values);
// In requests of at most 27 values; stops at the first chunk that failed.
[[nodiscard]] Status canfd_write_multiple(std::uint8_t master_id, std::uint8_t slave, std::uint16_t address,
                                          std::span<const std::uint16_t> values);

// A firmware-update reply: its bytes, when the command it answers went out, and whether its
// receiver may have held it before that (one that tells no arrival time and handed it over as
// quickly as a frame that waited). Only such a reply can be a reply that came twice: the road passes over frames that it
// knows came in before their command.
struct CanDfuReply {
    std::vector<std::uint8_t> data;
    callback::CanFrame::Clock::time_point sent{};
    bool in_doubt = false;
};

// One firmware-update command and its reply, on a CAN FD context (raw Modbus-over-CAN-FD
// exchange) or a classic CAN context (identifier slave * 128, reply of any identifier).
// Slave ids above 15 on classic CAN are a programming error.
[[nodiscard]] Result<CanDfuReply> can_dfu_exchange(const DeviceContext& ctx, std::uint8_t slave,
                                                   std::span<const std::uint8_t> command);
// The next firmware-update reply of `slave` on the line that came in after `sent`, read without
// sending: a further reply to `command`, sent last then ("No response from slave" when none
// comes within the receiver's wait). `awaited`: that reply is still due, and counts as late when
// it does not come; otherwise silence leaves nothing expected behind.
[[nodiscard]] Result<CanDfuReply> can_dfu_read(const DeviceContext& ctx, std::uint8_t slave,
                                               std::span<const std::uint8_t> command,
                                               callback::CanFrame::Clock::time_point sent, bool awaited);
// An update ends owing a reply to `command` (a copy sent again, whose answer may still come):
// the next request that could take it for its own first reads it, as after a request given up.
void can_dfu_owed(const DeviceContext& ctx, std::uint8_t slave, std::span<const std::uint8_t> command);

}  // namespace qv::modbus
