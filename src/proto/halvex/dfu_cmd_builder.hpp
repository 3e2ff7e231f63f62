// Commands of the generation-2 bootloader: a command byte and its payload (the body), sent
// bare as one CAN or CAN FD frame, or on the serial link wrapped as
//   A5 | slave id | body length | body | sum8 of every byte before it.
// Multi-byte numbers are big-endian; sizes and offsets carry 24 bits. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "proto/halvex/enums.hpp"
#include "utils/error.hpp"

namespace qv::proto::halvex {

using Bytes = std::vector<std::uint8_t>;

// Largest body on classic CAN (one frame) and on every other link (one CAN FD frame).
inline constexpr std::size_t kDfuCanBodyMax = 8;
inline constexpr std::size_t kDfuBodyMax = 64;

// Whether `protocol` (a HalvexProtocolType code) carries bodies bare: CAN 2.0 and CAN FD.
constexpr bool dfu_bare_body(std::uint8_t protocol) { return (protocol & 6) == 2; }
// Body limit of a link: 8 on CAN 2.0, 64 elsewhere.
constexpr std::size_t dfu_max_len(std::uint8_t protocol) {
    return protocol == static_cast<std::uint8_t>(HalvexProtocolType::Can) ? kDfuCanBodyMax : kDfuBodyMax;
}

struct DfuCommand {
    Bytes data;  // payload after the command byte
    std::size_t max_len = kDfuBodyMax;
    DfuCommandType cmd_type = DfuCommandType::RequestDeviceInfo;
    std::uint8_t protocol = static_cast<std::uint8_t>(HalvexProtocolType::Modbus);

    // The limit follows the link.
    DfuCommand(DfuCommandType type, Bytes payload, std::uint8_t protocol_code)
        : data(std::move(payload)), max_len(dfu_max_len(protocol_code)), cmd_type(type), protocol(protocol_code) {}
};

// 8-bit wrapping sum.
std::uint8_t dfu_checksum(std::span<const std::uint8_t> bytes);

// The wire form; a body longer than `max_len` is refused with "DATA length exceeds {} bytes".
[[nodiscard]] Result<Bytes> build_dfu_command(DfuCommand cmd, std::uint8_t slave_id);

// StartUpgrade: low 24 bits of the image size, the upgrade password (two bytes, big-endian)
// and the largest body the host will send (8 on CAN 2.0, else 64).
[[nodiscard]] Result<Bytes> build_dfu_start_upgrade(std::uint8_t slave_id, std::uint32_t image_size,
                                                    std::uint8_t protocol);
// TransferData: low 24 bits of the chunk's offset, then the chunk.
[[nodiscard]] Result<Bytes> build_dfu_transfer_data(std::uint8_t slave_id, std::uint32_t offset,
                                                    std::span<const std::uint8_t> chunk, std::uint8_t protocol);
// ExitUpgrade with its one payload byte 0x04.
[[nodiscard]] Result<Bytes> build_dfu_exit_upgrade(std::uint8_t slave_id, std::uint8_t protocol);

// Whether outgoing bytes are a StartUpgrade command, bare (CAN, CAN FD; padding may follow)
// or framed for the serial link: they carry the upgrade password, so logs never show them.
constexpr bool carries_upgrade_password(std::span<const std::uint8_t> bytes) {
    constexpr std::uint8_t kStartUpgrade = 0xF1;
    constexpr std::size_t kBody = 7;  // command byte, size (3), password (2), chunk size
    if (bytes.size() >= kBody && bytes[0] == kStartUpgrade) return true;
    return bytes.size() == kBody + 4 && bytes[0] == 0xA5 && bytes[2] == kBody && bytes[3] == kStartUpgrade;
}

// The password the bootloader checks before it accepts StartUpgrade: a build setting.
std::uint16_t dfu_upgrade_password();

}  // namespace qv::proto::halvex
