// Replies of the generation-2 bootloader. A reply body opens with the byte of the command it
// answers; bytes past the fields below are ignored (CAN FD padding). The slave id is the
// caller's: the procedure's on CAN, the reply frame's on the serial link. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include <fmt/core.h>

#include "utils/error.hpp"

namespace qv::proto::halvex {

struct DfuDeviceInfo {
    std::string firmware_version;  // "1.4.0"
    std::string hardware_version;
    std::uint8_t slave_id = 0;
    bool operator==(const DfuDeviceInfo&) const = default;
};
struct DfuStartUpgradeReply {
    std::uint8_t slave_id = 0;
    std::uint8_t status = 0;  // 0 accepted, 1 wrong password, other refused
    bool operator==(const DfuStartUpgradeReply&) const = default;
};
struct DfuTransferDataReply {
    std::uint32_t next_offset = 0;  // 24 bits
    std::uint8_t slave_id = 0;
    bool operator==(const DfuTransferDataReply&) const = default;
};
struct DfuTransferDoneReply {
    std::uint8_t slave_id = 0;
    std::uint8_t status = 0;
    bool operator==(const DfuTransferDoneReply&) const = default;
};
struct DfuExitUpgradeReply {
    std::uint8_t slave_id = 0;
    std::uint8_t reason = 0;  // DfuExitReason code, as received
    bool operator==(const DfuExitUpgradeReply&) const = default;
};

using DfuResponse = std::variant<DfuDeviceInfo, DfuStartUpgradeReply, DfuTransferDataReply, DfuTransferDoneReply,
                                 DfuExitUpgradeReply>;

// One reply body (at least one byte) to its response.
[[nodiscard]] Result<DfuResponse> parse_dfu_response(std::uint8_t slave_id, std::span<const std::uint8_t> body);

// Why bytes on the serial link did not (yet) make a frame.
struct DataParseError {
    enum class Kind : std::uint8_t { NotEnoughData, InvalidFormat };
    Kind kind = Kind::NotEnoughData;
    std::size_t expected = 0;  // NotEnoughData
    std::size_t actual = 0;    // NotEnoughData
    std::string detail;        // InvalidFormat

    static DataParseError not_enough_data(std::size_t expected, std::size_t actual) {
        return {Kind::NotEnoughData, expected, actual, {}};
    }
    static DataParseError invalid_format(std::string text) { return {Kind::InvalidFormat, 0, 0, std::move(text)}; }

    // "data too short: expected 6, got 4" / "invalid data format: ..."
    std::string text() const;
    // NotEnoughData { expected: 6, actual: 4 } / InvalidFormat("...")
    std::string debug_text() const;
    bool operator==(const DataParseError&) const = default;
};

}  // namespace qv::proto::halvex

template <>
struct fmt::formatter<qv::proto::halvex::DataParseError> : fmt::formatter<std::string> {
    auto format(const qv::proto::halvex::DataParseError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string>::format(e.text(), ctx);
    }
};
