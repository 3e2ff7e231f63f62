/*
 * Builds bootloader commands as byte vectors. The start, transfer and exit builders each assemble
 * a payload and hand it to build_dfu_command, which checks the length, then adds the command byte
 * and, off CAN, the serial frame. No state is kept between calls, so the order of commands is the
 * caller's concern.
 */
#include "proto/halvex/dfu_cmd_builder.hpp"

#include <numeric>

// Set by the build (CMake cache variable QV_DFU_UPGRADE_PASSWORD); never spelled out here.
#ifndef QV_DFU_UPGRADE_PASSWORD
#error "QV_DFU_UPGRADE_PASSWORD must be defined by the build"
#endif

namespace qv::proto::halvex {

namespace {

// Bits above 24 are dropped silently: 0x01000002 is written as 00 00 02.
void put_u24(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

std::uint16_t dfu_upgrade_password() {
    // A setting that does not fit the payload's two bytes stops the build instead of being cut by
    // the cast.
    static_assert(QV_DFU_UPGRADE_PASSWORD >= 0 && QV_DFU_UPGRADE_PASSWORD <= 0xFFFF);
    return static_cast<std::uint16_t>(QV_DFU_UPGRADE_PASSWORD);
}

std::uint8_t dfu_checksum(std::span<const std::uint8_t> bytes) {
    return std::accumulate(bytes.begin(), bytes.end(), std::uint8_t{0},
                           [](std::uint8_t sum, std::uint8_t b) { return static_cast<std::uint8_t>(sum + b); });
}

Result<Bytes> build_dfu_command(DfuCommand cmd, std::uint8_t slave_id) {
    const std::size_t body_len = 1 + cmd.data.size();
    // The command byte counts towards the limit: a transfer, with its 3 offset bytes, has room for
    // 60 chunk bytes at a limit of 64, and for 4 at 8.
    if (body_len > cmd.max_len) return fail("DATA length exceeds {} bytes", cmd.max_len);
    Bytes out;
    const bool framed = !dfu_bare_body(cmd.protocol);
    out.reserve(body_len + (framed ? 4 : 0));
    if (framed) {
        out.push_back(0xA5);
        out.push_back(slave_id);
        out.push_back(static_cast<std::uint8_t>(body_len));
    }
    out.push_back(to_value(cmd.cmd_type));
    out.insert(out.end(), cmd.data.begin(), cmd.data.end());
    // Must come last: the sum covers A5, slave id, length and body, and is computed before its own
    // byte is appended.
    if (framed) out.push_back(dfu_checksum(out));
    return out;
}

Result<Bytes> build_dfu_start_upgrade(std::uint8_t slave_id, std::uint32_t image_size, std::uint8_t protocol) {
    Bytes payload;
    payload.reserve(6);
    put_u24(payload, image_size);
    const std::uint16_t password = dfu_upgrade_password();
    payload.push_back(static_cast<std::uint8_t>(password >> 8));
    payload.push_back(static_cast<std::uint8_t>(password));
    // Tells the device the same limit that build_dfu_command enforces on this link.
    payload.push_back(static_cast<std::uint8_t>(dfu_max_len(protocol)));
    return build_dfu_command(DfuCommand(DfuCommandType::StartUpgrade, std::move(payload), protocol), slave_id);
}

Result<Bytes> build_dfu_transfer_data(std::uint8_t slave_id, std::uint32_t offset, std::span<const std::uint8_t> chunk,
                                      std::uint8_t protocol) {
    Bytes payload;
    payload.reserve(3 + chunk.size());
    put_u24(payload, offset);
    payload.insert(payload.end(), chunk.begin(), chunk.end());
    return build_dfu_command(DfuCommand(DfuCommandType::TransferData, std::move(payload), protocol), slave_id);
}

Result<Bytes> build_dfu_exit_upgrade(std::uint8_t slave_id, std::uint8_t protocol) {
    return build_dfu_command(DfuCommand(DfuCommandType::ExitUpgrade, Bytes{0x04}, protocol), slave_id);
}

}  // namespace qv::proto::halvex
