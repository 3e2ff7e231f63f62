/*
 * Turns a bootloader reply body into one of the typed responses, and words the errors of the
 * serial link. The first byte selects a table row, the row's minimum length is checked next, and
 * only then are fields read by fixed position, so the reads themselves carry no bounds checks.
 * Nothing is kept between calls.
 */
#include "proto/halvex/dfu_cmd_parser.hpp"

#include "proto/halvex/enums.hpp"

namespace qv::proto::halvex {

namespace {

std::string version_text(std::span<const std::uint8_t> b) { return fmt::format("{}.{}.{}", b[0], b[1], b[2]); }

// A reply kind: its shortest accepted body and the error below that.
struct ReplyShape {
    DfuCommandType type;
    // Counts the command byte too: device info needs 1 + 3 + 3 = 7.
    std::size_t min_len;
    const char* too_short;
};

constexpr ReplyShape kShapes[] = {
    {DfuCommandType::RequestDeviceInfo, 7, "Invalid device info response"},
    {DfuCommandType::StartUpgrade, 2, "Invalid start upgrade response"},
    {DfuCommandType::TransferData, 4, "Invalid transfer data response"},
    {DfuCommandType::TransferDone, 2, "Invalid transfer done response"},
    {DfuCommandType::ExitUpgrade, 2, "Invalid exit upgrade response"},
};

}  // namespace

Result<DfuResponse> parse_dfu_response(std::uint8_t slave_id, std::span<const std::uint8_t> b) {
    if (b.empty()) return fail("No data in response");
    const ReplyShape* shape = nullptr;
    for (const auto& s : kShapes)
        if (to_value(s.type) == b[0]) shape = &s;
    if (!shape) return fail("Unknown command type");
    if (b.size() < shape->min_len) return fail(shape->too_short);
    switch (shape->type) {
        case DfuCommandType::RequestDeviceInfo:
            return DfuDeviceInfo{version_text(b.subspan(1, 3)), version_text(b.subspan(4, 3)), slave_id};
        case DfuCommandType::StartUpgrade:
            return DfuStartUpgradeReply{slave_id, b[1]};
        case DfuCommandType::TransferData:
            // High byte first: F2 01 02 00 gives 0x010200 = 66048. Bytes after the fourth are not
            // looked at.
            return DfuTransferDataReply{std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3], slave_id};
        case DfuCommandType::TransferDone:
            return DfuTransferDoneReply{slave_id, b[1]};
        case DfuCommandType::ExitUpgrade:
            return DfuExitUpgradeReply{slave_id, b[1]};
    }
    // Reached only if a row is added to kShapes without a case above.
    return fail("Unknown command type");
}

std::string DataParseError::text() const {
    if (kind == Kind::NotEnoughData) return fmt::format("data too short: expected {}, got {}", expected, actual);
    return fmt::format("invalid data format: {}", detail);
}

std::string DataParseError::debug_text() const {
    if (kind == Kind::NotEnoughData)
        return fmt::format("NotEnoughData {{ expected: {}, actual: {} }}", expected, actual);
    // {:?} puts the text in quotes and escapes characters such as newlines.
    return fmt::format("InvalidFormat({:?})", detail);
}

}  // namespace qv::proto::halvex
