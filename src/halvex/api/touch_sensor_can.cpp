// Classic-CAN touch data: one request per finger and data type, answered by a train of 8-byte
// frames whose first byte holds the train's frame total (high nibble) and the frame's sequence
// number (low nibble, 1 for the first).
#include <fmt/format.h>

#include "halvex/api/can_comm.hpp"
#include "halvex/api/touch_sensor.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"

namespace qv::halvex::api {

namespace {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// Besides the count and sequence byte, a frame carries one byte that is logged as its type, then
// the payload.
constexpr std::size_t kFrameLength = 8;
// Eight bytes less the two leading ones. Three frames thus yield 18 bytes, just enough for three
// force triples of 16-bit words.
constexpr std::size_t kFramePayload = 6;

// Bounds are not tested here: the caller must know that at + 1 lies inside the span. Bytes 0x34,
// 0x12 give 0x1234.
std::uint16_t u16_le(ByteSpan b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8); }

std::uint32_t u32_le(ByteSpan b, std::size_t at) {
    // Each byte is widened before its shift. Left as a byte it would be promoted to int, and a top
    // byte of 0x80 or more would be shifted into the sign bit.
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Force triples (normal, tangential, direction) of `points` measuring points.
void set_force_points(TouchFingerItem& item, ByteSpan force, std::size_t points) {
    // One row per measuring point, so points must not exceed 3.
    std::uint16_t* const fields[][3] = {
        {&item.normal_force1, &item.tangential_force1, &item.tangential_direction1},
        {&item.normal_force2, &item.tangential_force2, &item.tangential_direction2},
        {&item.normal_force3, &item.tangential_force3, &item.tangential_direction3},
    };
    // Triples lie one after another: the second point's direction (p = 1, w = 2) starts at byte 2
    // * (3 + 2) = 10. The span must hold 6 bytes per point.
    for (std::size_t p = 0; p < points; ++p)
        for (std::size_t w = 0; w < 3; ++w) *fields[p][w] = u16_le(force, 2 * (3 * p + w));
}

// Thumb and pinky: two measuring points and the first self proximity only.
void parse_outer_finger(TouchFingerItem& item, CanChannel channel, ByteSpan force, ByteSpan proximity) {
    const bool thumb = channel == CanChannel::Thumb;
    // Two triples of 16-bit words take 12 bytes. Shorter data is logged for the thumb and
    // otherwise passed over: the item is still returned, with its force fields untouched.
    if (force.size() >= 12) {
        set_force_points(item, force, 2);
        if (thumb)
            QV_DEBUG(kTouchTarget,
                     "Thumb parsed: normal1={}, tangential1={}, dir1={}, normal2={}, tangential2={}, dir2={}",
                     item.normal_force1, item.tangential_force1, item.tangential_direction1, item.normal_force2,
                     item.tangential_force2, item.tangential_direction2);
    } else if (thumb) {
        QV_DEBUG(kTouchTarget, "Thumb force_data too short: {} bytes, need 12", force.size());
    }
    // The joined payload grows in steps of six bytes, so a 4-byte value comes with trailing bytes,
    // which are ignored.
    if (proximity.size() >= 4) {
        item.self_proximity1 = u32_le(proximity, 0);
        QV_DEBUG(kTouchTarget, "{} self_proximity1={}", channel, item.self_proximity1);
    } else {
        QV_DEBUG(kTouchTarget, "{} proximity_data too short: {} bytes, need 4", channel, proximity.size());
    }
}

}  // namespace

// Fetches one data type of one finger and returns the joined payload, still undecoded. The three
// results for a finger are later combined by parse_touch_channel_data.
asio::awaitable<Result<Bytes>> can_receive_touch_data(TouchDataType data_type, std::uint8_t slave,
                                                      CanChannel channel) {
    const std::uint32_t can_id = can_identifier(slave, CanCmd::TouchSensorRead, channel);
    // The remaining seven bytes are zero-initialized.
    const std::uint8_t request[kFrameLength] = {static_cast<std::uint8_t>(data_type)};
    // Frame count 0: the reply's first frame tells how many follow.
    auto reply = can_request(slave, can_id, request, 0);
    if (!reply) co_return fail(std::move(reply.error()));
    QV_DEBUG(kTouchTarget, "Received touch data: can_id=0x{:X}, data_len={}", reply->id, reply->data.size());
    auto frames = parse_touch_frames(reply->data);
    // An empty reply gets its own error, built from the parser's message and the reply itself.
    // Other parse failures go back unchanged through the return below.
    if (!frames && reply->data.empty()) co_return fail(callback::no_reply_error(frames.error().message(), *reply));
    co_return frames;
}

// Joins the payloads of one complete train. The result is a multiple of six bytes long and keeps
// whatever fills the last frame, so decoders test for a minimum size and not an exact one.
Result<Bytes> parse_touch_frames(ByteSpan reply) {
    if (reply.size() % kFrameLength != 0)
        return fail("Invalid frame data length: {}, must be multiple of 8", reply.size());
    // Zero is a multiple of 8 and passes the test above, so an empty reply has to be caught
    // separately.
    if (reply.empty()) return fail("No frames received");
    const std::size_t frames = reply.size() / kFrameLength;
    Bytes joined;
    joined.reserve(frames * kFramePayload);
    std::uint8_t total = 0, start_seq = 0;
    std::size_t start_index = 0;
    for (std::size_t k = 0; k < frames; ++k) {
        const ByteSpan frame = reply.subspan(k * kFrameLength, kFrameLength);
        const ByteSpan payload = frame.subspan(2);
        const std::uint8_t frame_total = frame[0] >> 4, seq = frame[0] & 0xF;
        QV_DEBUG(kTouchTarget, "Parsing touch frame {}: total={}, seq={}, type=0x{:02X}, data={}", k, frame_total, seq,
                 frame[1], hex_list(payload));
        if (k == 0 || seq == 1) {
            // The first frame, or the start of a new train: an earlier one is given up.
            if (k > 0) QV_DEBUG(kTouchTarget, "Detected new frame sequence start at frame {}, resetting", k);
            // Payload of the abandoned train must go, or it would be counted and decoded with the
            // new one.
            joined.clear();
            total = frame_total;
            start_seq = seq;
            start_index = k;
        } else if (frame_total != total) {
            QV_DEBUG(kTouchTarget, "Frame total mismatch at frame {}: expected {}, got {}, skipping", k, total,
                     frame_total);
            // Skipping leaves the payload out of joined, so the frame does not count towards the
            // total checked at the end.
            continue;
        } else {
            // Dropped frames count in k.
            const auto expected = static_cast<std::uint8_t>(start_seq + k - start_index);
            // Numbers are compared relative to the train's start. If a new train begins at k = 2
            // with number 1, the frame at k = 4 must carry 1 + 4 - 2 = 3.
            if (seq != expected) {
                QV_DEBUG(kTouchTarget, "Frame sequence mismatch at frame {}: expected {}, got {}", k, expected, seq);
                return fail("Frame sequence mismatch: expected {}, got {}", expected, seq);
            }
        }
        joined.insert(joined.end(), payload.begin(), payload.end());
    }
    // Accepted frames add six bytes apiece, so the division gives back their number: 18 bytes are
    // 3 frames.
    const std::size_t collected = joined.size() / kFramePayload;
    if (collected != total) return fail("Incomplete frames: expected {}, got {}", total, collected);
    return joined;
}

// Decodes the three payloads of one finger into an item. Short payloads are tolerated; the one
// error is a channel that does not stand for a single finger handled here.
Result<TouchFingerItem> parse_touch_channel_data(CanChannel channel, ByteSpan force, ByteSpan proximity,
                                                 ByteSpan status) {
    QV_DEBUG(kTouchTarget, "Channel {} raw data - force({} bytes): {}, proximity({} bytes): {}, status({} bytes): {}",
             channel, force.size(), hex_list(force), proximity.size(), hex_list(proximity), status.size(),
             hex_list(status));
    TouchFingerItem item;
    if (status.size() >= 2) item.status = u16_le(status, 0);
    switch (channel) {
        case CanChannel::Index:
        case CanChannel::Middle:
        case CanChannel::Ring:
            // Shorter payloads leave their fields 0.
            if (force.size() >= 18) set_force_points(item, force, 3);
            // All three values or none: a single frame's 6 bytes would cover the first value, yet
            // nothing is taken from it.
            if (proximity.size() >= 12) {
                item.self_proximity1 = u32_le(proximity, 0);
                item.self_proximity2 = u32_le(proximity, 4);
                item.mutual_proximity = u32_le(proximity, 8);
            }
            return item;
        case CanChannel::Thumb:
        case CanChannel::Pinky:
            parse_outer_finger(item, channel, force, proximity);
            return item;
        case CanChannel::ThumbAux:
        case CanChannel::All:
        case CanChannel::Reserved: break;
    }
    return fail("Invalid channel: {}", channel);
}

}  // namespace qv::halvex::api
