/*
 * Converts between the adapter's little-endian byte records and the structs that the rest of the
 * program handles. The functions share no state: a frame to send goes through the encoder,
 * received bytes through the parser, and both take their data lengths from one DLC table, so the
 * two directions agree above 8 bytes. The timing functions pick a fixed record for a bit rate,
 * which bytes() then serializes.
 */
#include "can/nermont_codec.hpp"

#include <algorithm>

namespace qv::can {

namespace {

constexpr std::array<std::uint8_t, 16> kDlcLengths{0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};

void put_u32(std::uint8_t* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get_u32(const std::uint8_t* in) {
    return std::uint32_t{in[0]} | std::uint32_t{in[1]} << 8 | std::uint32_t{in[2]} << 16 |
           std::uint32_t{in[3]} << 24;
}

// Timings from an 80 MHz CAN clock.
constexpr NermontBitTiming k80Quanta{0, 63, 16, 16, 1};  // 1 Mbit/s, sample point 80 %
// 80 MHz / 2 gives 40 MHz quanta; 1 + 15 + 4 = 20 of them make one bit, hence 2 Mbit/s.
constexpr NermontBitTiming k2M{0, 15, 4, 4, 2};
// 1 + 12 + 3 = 16 quanta of 80 MHz make 5 Mbit/s.
constexpr NermontBitTiming k5M{0, 12, 3, 3, 1};

}  // namespace

std::array<std::uint8_t, 20> NermontBitTiming::bytes() const {
    std::array<std::uint8_t, 20> out{};
    // The order of this array is the order on the wire.
    const std::uint32_t v[] = {prop_seg, phase_seg1, phase_seg2, sjw, brp};
    for (std::size_t i = 0; i < 5; ++i) put_u32(out.data() + 4 * i, v[i]);
    return out;
}

NermontTimingChoice nermont_nominal_timing(std::uint32_t rate) {
    NermontBitTiming t = k80Quanta;
    switch (rate) {
        case 1'000'000: return {t, true};
        // Same 80 quanta, each twice as long: 80 MHz / 2 / 80 = 500 kbit/s.
        case 500'000: t.brp = 2; return {t, true};
        case 250'000: t.brp = 4; return {t, true};
        default: return {t, false};
    }
}

NermontTimingChoice nermont_data_timing(std::uint32_t rate) {
    switch (rate) {
        case 1'000'000: return {k80Quanta, true};
        case 2'000'000: return {k2M, true};
        case 5'000'000: return {k5M, true};
        default: return {k5M, false};
    }
}

std::array<std::uint8_t, 8> nermont_mode_record(bool fd) {
    std::array<std::uint8_t, 8> out{};
    put_u32(out.data(), 1);
    put_u32(out.data() + 4, fd ? 0x110 : 0x10);
    return out;
}

std::uint8_t nermont_dlc_from_len(std::size_t len) {
    if (len <= 8) return static_cast<std::uint8_t>(len);
    // Rounds up to the next FD length: 13 finds 16 at index 10, so the code is 10.
    const auto it = std::lower_bound(kDlcLengths.begin() + 9, kDlcLengths.end(), len);
    return static_cast<std::uint8_t>(it == kDlcLengths.end() ? 15 : it - kDlcLengths.begin());
}

std::size_t nermont_len_from_dlc(std::uint8_t dlc) { return kDlcLengths[std::min<std::size_t>(dlc, 15)]; }

std::array<std::uint8_t, kNermontFrameSize> encode_nermont_host_frame(const NermontTxFrame& f) {
    std::array<std::uint8_t, kNermontFrameSize> out{};
    const std::size_t n = std::min(f.data.size(), kNermontMaxData);
    put_u32(out.data(), f.echo_id);
    put_u32(out.data() + 4, f.extended ? (f.can_id & 0x1FFFFFFF) | 0x80000000u : f.can_id & 0x7FF);
    // Nine bytes get code 9, which means 12; the zeroed array supplies the three padding bytes.
    out[8] = nermont_dlc_from_len(n);
    out[9] = f.channel;
    out[10] = f.flags;
    std::copy_n(f.data.begin(), n, out.begin() + kNermontHeaderSize);
    return out;
}

NermontRxFrame parse_nermont_host_frame(std::span<const std::uint8_t> b) {
    NermontRxFrame f;
    const std::size_t n = std::min(b.size(), kNermontFrameSize);
    if (n < kNermontHeaderSize) return f;  // too short to be a frame: reads as an echo, dropped
    f.echo_id = get_u32(b.data());
    const std::uint32_t raw = get_u32(b.data() + 4);
    f.extended = (raw & 0x80000000u) != 0;
    f.error_frame = (raw & 0x20000000u) != 0;
    f.can_id = f.extended ? raw & 0x1FFFFFFF : raw & 0x7FF;
    f.dlc = b[8];
    f.channel = b[9];
    f.flags = b[10];
    const std::size_t room = n - kNermontHeaderSize;
    // Codes above 15 have no length of their own: 64 bytes are taken if the input reaches 12 + 64
    // = 76, else what is there.
    const std::size_t len = f.dlc <= 15 ? std::min(nermont_len_from_dlc(f.dlc), room) : (n >= 76 ? 64 : room);
    f.data.assign(b.subspan(kNermontHeaderSize, std::min(len, room)));
    // The timestamp fills bytes 76 to 79, so a shorter frame leaves it 0.
    if (n == kNermontFrameSize) f.timestamp = get_u32(b.data() + 76);
    return f;
}

}  // namespace qv::can
