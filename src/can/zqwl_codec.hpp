// The byte protocol of the ZQWL USB-CAN / CAN FD adapters on their serial port: CAN frames
// framed by 0x5A ... 0xA5 (big-endian identifier), 22-byte configuration frames framed by
// "I;" ... "E.", heartbeats that the adapter sends unasked, the bit-rate codes, and the
// receive parser that cuts the incoming stream into frames.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "can/frame_queues.hpp"

namespace qv::can {

inline constexpr const char* kZqwlTarget = "qv_halvex_sdk::can::zqwl";

// ZQWL_SERIAL_BAUDRATE: the serial rate of the adapter link.
inline constexpr std::uint32_t ZQWL_SERIAL_BAUDRATE = 6000000;

class ZqwlError {
public:
    enum class Kind {
        InvalidFrameLength,
        InvalidFrameHeader,
        InvalidFrameFooter,
        InvalidFuncCode,
        IoError,
        Timeout,
        DeviceNotOpen,
        ChannelNotStarted,
    };

    static ZqwlError io(std::string message) { return ZqwlError(Kind::IoError, 0, std::move(message)); }
    static ZqwlError of(Kind kind, std::uint64_t value = 0) { return ZqwlError(kind, value, {}); }

    Kind kind() const { return kind_; }
    std::uint64_t value() const { return value_; }
    // "IO error: ...", "Device not open", ...
    std::string display() const;
    // The variant name, then its value in parentheses: IoError("..."), InvalidFuncCode(69).
    std::string debug() const;

    bool operator==(const ZqwlError&) const = default;

private:
    ZqwlError(Kind kind, std::uint64_t value, std::string message)
        : kind_(kind), value_(value), message_(std::move(message)) {}

    Kind kind_;
    std::uint64_t value_;
    std::string message_;
};

template <typename T>
using ZqwlResult = std::expected<T, ZqwlError>;

struct ZqwlCanFrame {
    FrameData data;
    std::uint32_t id = 0;  // 29 bits used
    bool extended = false;
    bool flag_a = false;
    bool flag_b = false;  // B and D: the CAN FD markers
    bool flag_c = false;
    bool flag_d = false;
    std::uint8_t channel = 0;  // 0-7

    bool operator==(const ZqwlCanFrame&) const = default;
};

// Largest CAN frame on the wire: 7 header bytes, 127 data bytes, the footer.
inline constexpr std::size_t kZqwlMaxWireFrame = FrameData::kCapacity + 8;

struct ZqwlWireFrame {
    std::array<std::uint8_t, kZqwlMaxWireFrame> bytes{};
    std::size_t size = 0;
    std::span<const std::uint8_t> span() const { return {bytes.data(), size}; }
};

ZqwlWireFrame encode_zqwl_can_frame(const ZqwlCanFrame& frame);
// One whole frame (data length + 8 bytes, header and footer already checked).
ZqwlCanFrame decode_zqwl_can_frame(std::span<const std::uint8_t> wire);

inline constexpr std::size_t kZqwlConfigFrameSize = 22;
inline constexpr std::uint8_t kZqwlFuncBitRate = 0x42;  // 'B'
inline constexpr std::uint8_t kZqwlFuncStart = 0x44;    // 'D'

struct ZqwlConfigFrame {
    bool write = true;
    std::uint8_t func_code = 0;
    std::array<std::uint8_t, 16> payload{};

    bool operator==(const ZqwlConfigFrame&) const = default;
};

std::array<std::uint8_t, kZqwlConfigFrameSize> encode_zqwl_config_frame(const ZqwlConfigFrame& frame);
// InvalidFuncCode unless the function code is 0x40-0x44.
ZqwlResult<ZqwlConfigFrame> decode_zqwl_config_frame(std::span<const std::uint8_t, kZqwlConfigFrameSize> wire);

// Payload byte 2 of the bit-rate frame: arbitration code | data code. The arbitration rate is
// checked first.
ZqwlResult<std::uint8_t> zqwl_rate_code(std::uint32_t arb_baudrate, std::uint32_t data_baudrate);
ZqwlConfigFrame zqwl_bitrate_frame(std::uint8_t rate_code);
ZqwlConfigFrame zqwl_start_frame();

// Where the parser delivers what it found. Both queues are bounded; what a full queue drops
// is logged at Warn. `damaged` counts the places where input framed nothing (bytes skipped, a
// frame with a bad footer): a frame may have been lost there.
struct ZqwlRxQueues {
    FrameQueues<ZqwlCanFrame> frames;
    BoundedQueue<ZqwlConfigFrame> configs{8};
    std::uint64_t damaged = 0;
};

// Takes every complete frame out of `buffer` (in place) into `queues`; an incomplete tail stays
// for the next call, a lone trailing 'I' included (a configuration frame's first byte). Bytes
// that frame nothing are dropped. However the same bytes are cut into calls, the same frames
// come out.
void parse_zqwl_buffer(std::vector<std::uint8_t>& buffer, ZqwlRxQueues& queues);

}  // namespace qv::can
