// Wire formats of the Nermont USB2CANFD adapter: the records of its vendor control requests
// (bit timings, channel mode, device configuration) and the 80-byte bulk frame that carries
// one CAN frame each way. Multi-byte values are little-endian.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "can/frame_queues.hpp"

namespace qv::can {

inline constexpr std::uint16_t kNermontVid = 0x1D50;
inline constexpr std::uint16_t kNermontPid = 0x606F;

inline constexpr std::size_t kNermontFrameSize = 80;
inline constexpr std::size_t kNermontHeaderSize = 12;
inline constexpr std::size_t kNermontMaxData = 64;
// Echo id of a frame received from the bus; any other value is the echo of a frame we sent.
inline constexpr std::uint32_t kNermontRxEchoId = 0xFFFFFFFF;
inline constexpr std::uint8_t kNermontFdFlags = 0x06;  // FD, bit-rate switch

// Vendor control requests.
inline constexpr std::uint8_t kNermontHostToDevice = 0x41;
inline constexpr std::uint8_t kNermontDeviceToHost = 0xC1;
inline constexpr std::uint8_t kNermontReqBitTiming = 1;
inline constexpr std::uint8_t kNermontReqMode = 2;
inline constexpr std::uint8_t kNermontReqDeviceConfig = 5;
inline constexpr std::uint8_t kNermontReqDataBitTiming = 7;
inline constexpr unsigned kNermontControlTimeoutMs = 1000;
inline constexpr std::size_t kNermontDeviceConfigSize = 12;

struct NermontBitTiming {
    std::uint32_t prop_seg = 0;
    std::uint32_t phase_seg1 = 0;
    std::uint32_t phase_seg2 = 0;
    std::uint32_t sjw = 0;
    std::uint32_t brp = 0;

    std::array<std::uint8_t, 20> bytes() const;
    bool operator==(const NermontBitTiming&) const = default;
};

// The record of a requested rate; `supported` is false when the default record stands in.
struct NermontTimingChoice {
    NermontBitTiming timing;
    bool supported = true;
};
NermontTimingChoice nermont_nominal_timing(std::uint32_t rate);
NermontTimingChoice nermont_data_timing(std::uint32_t rate);

// Channel mode record: start (mode 1), hardware timestamps, CAN FD when `fd`.
std::array<std::uint8_t, 8> nermont_mode_record(bool fd);

// The channel count that a device configuration reply gives.
inline std::uint8_t nermont_channel_count(std::span<const std::uint8_t, kNermontDeviceConfigSize> config) {
    return static_cast<std::uint8_t>(config[3] + 1);
}

// CAN FD DLC codes.
std::uint8_t nermont_dlc_from_len(std::size_t len);  // len <= 64
std::size_t nermont_len_from_dlc(std::uint8_t dlc);  // dlc <= 15

struct NermontTxFrame {
    std::uint32_t echo_id = 0;
    std::uint32_t can_id = 0;
    bool extended = false;
    std::uint8_t channel = 0;
    std::uint8_t flags = 0;
    std::span<const std::uint8_t> data;  // at most 64 bytes
};

std::array<std::uint8_t, kNermontFrameSize> encode_nermont_host_frame(const NermontTxFrame& f);

// One frame as the adapter sent it.
struct NermontRxFrame {
    FrameData data;
    std::uint32_t echo_id = 0;
    std::uint32_t can_id = 0;  // without the extended flag
    std::uint32_t timestamp = 0;
    bool extended = false;
    bool error_frame = false;  // bit 29 of the raw identifier word
    std::uint8_t dlc = 0;
    std::uint8_t channel = 0;
    std::uint8_t flags = 0;
};

// `b` holds 12 to 80 bytes.
NermontRxFrame parse_nermont_host_frame(std::span<const std::uint8_t> b);

// Cuts what one bulk IN transfer brought into its frames, 80 bytes each, the last one possibly
// shorter; a tail shorter than a header is no frame.
template <typename Fn>
void for_each_nermont_frame(std::span<const std::uint8_t> bulk, Fn&& fn) {
    for (std::size_t pos = 0; pos < bulk.size() && bulk.size() - pos >= kNermontHeaderSize; pos += kNermontFrameSize)
        fn(parse_nermont_host_frame(bulk.subspan(pos, std::min(kNermontFrameSize, bulk.size() - pos))));
}

}  // namespace qv::can
