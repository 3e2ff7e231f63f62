/*
 * Converts CAN and configuration frames of the adapter link between their structs and their byte
 * layouts, and cuts the received byte stream back into frames. The encoders and decoders for each
 * kind mirror each other byte for byte. The decoders check little themselves: parse_zqwl_buffer
 * finds the boundaries and verifies the closing bytes before it calls them, then puts the results
 * into the caller's queues. No state is kept here between calls; an unfinished frame waits in the
 * caller's buffer, so the same buffer must be passed again with new input appended.
 */
#include "can/zqwl_codec.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "utils/json.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"

namespace qv::can {

namespace {

constexpr std::uint8_t kHeader = 0x5A;
constexpr std::uint8_t kFooter = 0xA5;
// Heartbeats carry this value in their second byte, where a CAN frame has its low channel bit and
// data length. The sizes below count the whole packet, its 0x5A included.
constexpr std::uint8_t kHeartbeat = 0xFF;
constexpr std::size_t kHeartbeatSize = 17;
constexpr std::uint8_t kQuadHeartbeat = 0xFE;
constexpr std::size_t kQuadHeartbeatSize = 32;
constexpr std::size_t kShownBytes = 32;  // of a buffer in a log line

// One row of a bit-rate table: the rate in bit/s and the bits that select it in the rate byte.
struct RateCode {
    std::uint32_t rate;
    std::uint8_t code;
};

// These codes use only the high four bits and those of kDataRates only the low four, so the two
// can be ORed into one byte without touching each other.
constexpr RateCode kArbitrationRates[] = {
    {1000000, 0x00}, {800000, 0x10}, {500000, 0x20}, {400000, 0x30}, {250000, 0x40},
    {200000, 0x50},  {125000, 0x60}, {100000, 0x70}, {50000, 0x80},  {40000, 0x90},
    {25000, 0xA0},   {20000, 0xB0},  {15000, 0xC0},  {10000, 0xD0},  {5000, 0xE0},
};

constexpr RateCode kDataRates[] = {
    {5000000, 0}, {4000000, 1}, {2000000, 2}, {1000000, 3}, {800000, 4},  {500000, 5},
    {400000, 6},  {250000, 7},  {200000, 8},  {125000, 9},  {100000, 10},
};

// Matches the exact rate only; nothing is rounded to a neighbour. The pointer leads into the table
// itself, so it stays valid after the call as long as the table does.
template <std::size_t N>
const RateCode* find_rate(const RateCode (&table)[N], std::uint32_t rate) {
    auto it = std::find_if(std::begin(table), std::end(table), [rate](const RateCode& r) { return r.rate == rate; });
    return it == std::end(table) ? nullptr : it;
}

std::string first_bytes(std::span<const std::uint8_t> bytes) {
    // The clamp is required: first() with a count above the span's size is undefined behaviour.
    return hex_list(bytes.first(std::min(bytes.size(), kShownBytes)));
}

bool is_config_start(std::span<const std::uint8_t> r) { return r.size() >= 2 && r[0] == 'I' && r[1] == ';'; }

// Where the next frame may start: a 0x5A, an "I;", or an 'I' that ends the buffer (its ';'
// may be in the next read). The bytes before it frame nothing, however the stream is cut.
std::size_t next_frame_start(std::span<const std::uint8_t> r) {
    // The config test looks one byte ahead, so an 'I' followed by anything but ';' is passed over
    // as noise, while one in the last position counts as a possible start.
    for (std::size_t i = 0; i < r.size(); ++i) {
        if (r[i] == kHeader) return i;
        if (r[i] == 'I' && (i + 1 == r.size() || r[i + 1] == ';')) return i;
    }
    return r.size();
}

}  // namespace

std::string ZqwlError::display() const {
    switch (kind_) {
        case Kind::InvalidFrameLength: return fmt::format("Invalid frame length: {}", value_);
        case Kind::InvalidFrameHeader: return fmt::format("Invalid frame header: 0x{:02X}", value_);
        case Kind::InvalidFrameFooter: return fmt::format("Invalid frame footer: 0x{:02X}", value_);
        case Kind::InvalidFuncCode: return fmt::format("Invalid function code: 0x{:02X}", value_);
        case Kind::IoError: return fmt::format("IO error: {}", message_);
        case Kind::Timeout: return "Operation timeout";
        case Kind::DeviceNotOpen: return "Device not open";
        case Kind::ChannelNotStarted: return "Channel not started";
    }
    // Reached only if kind_ holds none of the enumerators above.
    return {};
}

// Values are printed in decimal here but in hexadecimal by display(), except for the length:
// function code 0x45 gives "InvalidFuncCode(69)" here and "Invalid function code: 0x45" there. The
// I/O message is quoted as a JSON string.
std::string ZqwlError::debug() const {
    switch (kind_) {
        case Kind::InvalidFrameLength: return fmt::format("InvalidFrameLength({})", value_);
        case Kind::InvalidFrameHeader: return fmt::format("InvalidFrameHeader({})", value_);
        case Kind::InvalidFrameFooter: return fmt::format("InvalidFrameFooter({})", value_);
        case Kind::InvalidFuncCode: return fmt::format("InvalidFuncCode({})", value_);
        case Kind::IoError: return fmt::format("IoError({})", json::quote(message_));
        case Kind::Timeout: return "Timeout";
        case Kind::DeviceNotOpen: return "DeviceNotOpen";
        case Kind::ChannelNotStarted: return "ChannelNotStarted";
    }
    return {};
}

ZqwlWireFrame encode_zqwl_can_frame(const ZqwlCanFrame& f) {
    ZqwlWireFrame w;
    const std::size_t n = f.data.size();
    auto& b = w.bytes;
    b[0] = kHeader;
    // The channel is split: its low bit sits above the 7-bit length, its upper two bits go to bits
    // 3 and 4 of the next byte. Channel 5 with 8 data bytes gives 0x80 | 8 = 0x88 here and 2 << 3
    // = 0x10 there. The length must stay within 7 bits, or it would spill into the channel bit.
    b[1] = static_cast<std::uint8_t>(((f.channel & 1) << 7) | n);
    b[2] = static_cast<std::uint8_t>((f.flag_c ? 0x40 : 0) | (((f.channel >> 1) & 3) << 3) | (f.extended ? 0x04 : 0) |
                                     (f.flag_a ? 0x02 : 0) | (f.flag_d ? 0x01 : 0));
    // The identifier goes out high byte first. Its top byte gives up bit 7 to flag_b, hence the
    // 0x7F mask: 0x18FF1234 is sent as 18 FF 12 34, or 98 FF 12 34 with flag_b set.
    b[3] = static_cast<std::uint8_t>((f.flag_b ? 0x80 : 0) | ((f.id >> 24) & 0x7F));
    b[4] = static_cast<std::uint8_t>(f.id >> 16);
    b[5] = static_cast<std::uint8_t>(f.id >> 8);
    b[6] = static_cast<std::uint8_t>(f.id);
    std::copy_n(f.data.bytes().begin(), n, b.begin() + 7);
    b[7 + n] = kFooter;
    w.size = n + 8;
    return w;
}

ZqwlCanFrame decode_zqwl_can_frame(std::span<const std::uint8_t> w) {
    ZqwlCanFrame f;
    // The span must hold at least n + 8 bytes; nothing here checks it, and the subspan below would
    // otherwise reach past the end.
    const std::size_t n = w[1] & 0x7F;
    f.data.assign(w.subspan(7, n));
    f.id = static_cast<std::uint32_t>((w[3] & 0x7F) << 24 | w[4] << 16 | w[5] << 8 | w[6]);
    f.extended = (w[2] & 0x04) != 0;
    f.flag_a = (w[2] & 0x02) != 0;
    f.flag_b = (w[3] & 0x80) != 0;
    f.flag_c = (w[2] & 0x40) != 0;
    f.flag_d = (w[2] & 0x01) != 0;
    // Puts the split channel together again: 0x10 in byte 2 gives 2 << 1 = 4, and the top bit of
    // byte 1 adds 1, which makes channel 5.
    f.channel = static_cast<std::uint8_t>((((w[2] >> 3) & 3) << 1) | (w[1] >> 7));
    return f;
}

std::array<std::uint8_t, kZqwlConfigFrameSize> encode_zqwl_config_frame(const ZqwlConfigFrame& f) {
    std::array<std::uint8_t, kZqwlConfigFrameSize> b{};
    b[0] = 'I';
    b[1] = ';';
    b[2] = f.func_code;
    b[3] = f.write ? 'W' : 'R';
    // The 16 payload bytes fill positions 4 to 19, so payload[i] is wire byte 4 + i and the
    // closing "E." follows directly.
    std::copy(f.payload.begin(), f.payload.end(), b.begin() + 4);
    b[20] = 'E';
    b[21] = '.';
    return b;
}

ZqwlResult<ZqwlConfigFrame> decode_zqwl_config_frame(std::span<const std::uint8_t, kZqwlConfigFrameSize> w) {
    // Only the function code is validated. The caller has already matched "I;" and "E.", and any
    // direction byte other than 'W' is taken as a read.
    if (w[2] < 0x40 || w[2] > 0x44) return std::unexpected(ZqwlError::of(ZqwlError::Kind::InvalidFuncCode, w[2]));
    ZqwlConfigFrame f;
    f.write = w[3] == 'W';
    f.func_code = w[2];
    std::copy(w.begin() + 4, w.begin() + 20, f.payload.begin());
    return f;
}

ZqwlResult<std::uint8_t> zqwl_rate_code(std::uint32_t arb_baudrate, std::uint32_t data_baudrate) {
    const RateCode* arb = find_rate(kArbitrationRates, arb_baudrate);
    if (!arb) return std::unexpected(ZqwlError::io(fmt::format("Unsupported arbitration baudrate: {}", arb_baudrate)));
    const RateCode* data = find_rate(kDataRates, data_baudrate);
    if (!data) return std::unexpected(ZqwlError::io(fmt::format("Unsupported data baudrate: {}", data_baudrate)));
    // For example 500000 and 2000000 give 0x20 | 2 = 0x22.
    return static_cast<std::uint8_t>(arb->code | data->code);
}

ZqwlConfigFrame zqwl_bitrate_frame(std::uint8_t rate_code) {
    ZqwlConfigFrame f;
    f.func_code = kZqwlFuncBitRate;
    // Lands in wire byte 6. The other payload bytes stay zero, and `write` keeps its default of
    // true, so the frame goes out as a 'W' frame.
    f.payload[2] = rate_code;
    return f;
}

ZqwlConfigFrame zqwl_start_frame() {
    ZqwlConfigFrame f;
    f.func_code = kZqwlFuncStart;
    f.payload[0] = 0x01;
    f.payload[2] = 0x01;
    return f;
}

void parse_zqwl_buffer(std::vector<std::uint8_t>& buffer, ZqwlRxQueues& queues) {
    std::size_t pos = 0;  // bytes consumed; erased once at the end
    std::size_t dropped = 0;
    // Every pass either moves pos forward or breaks, which is what ends the loop. A break on an
    // incomplete frame leaves pos at its first byte, so the whole frame is parsed again once more
    // input has arrived.
    while (pos < buffer.size()) {
        auto r = std::span<const std::uint8_t>(buffer).subspan(pos);
        QV_TRACE(kZqwlTarget, "🔍 Parsing buffer, size: {}, first 32 bytes: {}", r.size(), first_bytes(r));

        if (is_config_start(r)) {
            if (r.size() < kZqwlConfigFrameSize) {
                QV_TRACE(kZqwlTarget, "Incomplete config frame, need {} bytes, have {}", kZqwlConfigFrameSize,
                         r.size());
                break;
            }
            if (r[20] != 'E' || r[21] != '.') {
                QV_WARN(kZqwlTarget, "Invalid config frame footer, skipping first byte");
                ++queues.damaged;
                // Only the 'I' is given up, not all 22 bytes, because a genuine frame may start
                // inside them. The same holds for a CAN frame with a bad footer below.
                pos += 1;
                continue;
            }
            const auto wire = r.first<kZqwlConfigFrameSize>();
            // Consumed before decoding, so a frame with an unknown function code is dropped whole
            // and cannot be met again by the `continue` below.
            pos += kZqwlConfigFrameSize;
            QV_DEBUG(kZqwlTarget, "Parsing config frame ({} bytes): {}", kZqwlConfigFrameSize, hex_list(wire));
            auto frame = decode_zqwl_config_frame(wire);
            if (!frame) {
                QV_WARN(kZqwlTarget, "Failed to decode config frame: {}", frame.error().debug());
                continue;
            }
            QV_INFO(kZqwlTarget, "✅ Received config frame - func_code: 0x{:02X}, is_write: {}", frame->func_code,
                    frame->write);
            if (queues.configs.push(*frame))
                QV_WARN(kZqwlTarget, "ZQWL config queue full, dropped the oldest config frame");
            continue;
        }

        const std::size_t start = next_frame_start(r);
        if (start == r.size()) {
            QV_WARN(kZqwlTarget, "No frame header (0x5A) found in buffer, clearing {} bytes: {}", r.size(),
                    first_bytes(r));
            ++queues.damaged;
            pos = buffer.size();
            break;
        }
        if (start > 0) {
            QV_DEBUG(kZqwlTarget, "Skipping {} bytes before frame header: {}", start, hex_list(r.first(start)));
            // Counts one damaged place for the whole run of skipped bytes, however long it is.
            ++queues.damaged;
            pos += start;
            r = r.subspan(start);
        }
        if (r[0] == 'I') {
            if (r.size() < 2) {
                QV_TRACE(kZqwlTarget, "Incomplete config frame, need {} bytes, have {}", kZqwlConfigFrameSize,
                         r.size());
                break;
            }
            // Gets here only after skipping bytes, since an "I;" at the start of the pass was
            // handled above. pos has therefore moved, and the next pass takes the config branch.
            continue;  // "I;": a configuration frame
        }
        if (r.size() < 2) {
            QV_TRACE(kZqwlTarget, "Buffer too short for header check");
            break;
        }
        // Both heartbeat tests must come before the length is computed: 0xFE and 0xFF would
        // otherwise read as CAN frames with 126 and 127 data bytes, and the parser would wait for
        // 134 or 135 bytes.
        if (r[1] == kQuadHeartbeat) {
            if (r.size() < kQuadHeartbeatSize) {
                QV_TRACE(kZqwlTarget, "Incomplete heartbeat packet (quad)");
                break;
            }
            QV_DEBUG(kZqwlTarget, "Skipping heartbeat packet (quad channel)");
            pos += kQuadHeartbeatSize;
            continue;
        }
        if (r[1] == kHeartbeat) {
            if (r.size() < kHeartbeatSize) {
                QV_TRACE(kZqwlTarget, "Incomplete heartbeat packet");
                break;
            }
            pos += kHeartbeatSize;
            continue;
        }
        // The mask removes the channel bit: 0x88 means 8 data bytes, so 16 bytes with the 7 header
        // bytes and the footer.
        const std::size_t length = (r[1] & 0x7F) + 8u;
        QV_TRACE(kZqwlTarget, "CAN frame: byte1=0x{:02X}, dlc={}, frame_len={}", r[1], r[1] & 0x7F, length);
        if (r.size() < length) {
            QV_TRACE(kZqwlTarget, "Incomplete CAN frame, need {} bytes, have {}", length, r.size());
            break;
        }
        if (r[length - 1] != kFooter) {
            QV_WARN(kZqwlTarget, "Invalid frame footer at position {}: 0x{:02X}, expected 0x{:02X}", length - 1,
                    r[length - 1], kFooter);
            ++queues.damaged;
            pos += 1;
            continue;
        }
        QV_TRACE(kZqwlTarget, "Parsing CAN frame ({} bytes): {}", length, hex_list(r.first(length)));
        ZqwlCanFrame frame = decode_zqwl_can_frame(r.first(length));
        pos += length;
        QV_DEBUG(kZqwlTarget, "✅ Received CAN frame - ID: 0x{:X}, DLC: {}, Data: {}", frame.id, frame.data.size(),
                 hex_list(frame.data.bytes()));
        // push reports whether an old frame had to make room. The drops are added up, so one call
        // logs a single warning for them.
        if (queues.frames.push(std::move(frame))) ++dropped;
    }
    // Erasing once moves the remaining tail a single time instead of once per frame. The spans
    // above point into the buffer, so it must not change before this line.
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(pos));
    if (dropped > 0)
        QV_WARN(kZqwlTarget, "ZQWL receive queue full, dropped {} oldest frame(s)", dropped);
}

}  // namespace qv::can
