#include "can/polled_rx.hpp"

#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "halvex/dfu_flag.hpp"
#include "proto/halvex/enums.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"

namespace qv::can {

namespace {

using std::chrono::milliseconds;

constexpr int kDfuAttempts = 200;
constexpr int kMultiFrameAttempts = 5;
constexpr int kSingleFrameAttempts = 2;
constexpr int kCanFdAttempts = 20;

std::uint8_t command_of(std::uint32_t id) { return static_cast<std::uint8_t>((id >> 3) & 0xF); }

void sleep_for(milliseconds d) { std::this_thread::sleep_for(d); }

// CAN 2.0: attempts 1-5 sleep 2 ms, later ones 5 ms.
milliseconds classic_pause(int attempt) { return milliseconds(attempt <= 5 ? 2 : 5); }
// CAN FD: 1 ms on attempts 1-5, 2 ms on 6-10, 3 ms after.
milliseconds canfd_pause(int attempt) { return milliseconds(attempt <= 5 ? 1 : attempt <= 10 ? 2 : 3); }

// One attempt: the frame it got, or none after sleeping the attempt's pause. A failure of the
// link ends the read; it is logged as "{prefix} {failure}: {text}".
struct Attempt {
    std::optional<RxFrame> frame;
    bool failed = false;
};

Attempt attempt_read(FramePoller& poller, RxSelector sel, const RxNames& names, const char* failure,
                     milliseconds pause) {
    auto got = poller.poll_frame(sel);
    if (!got) {
        QV_WARN(names.target, "{} {}: {}", names.prefix, failure, got.error());
        return {std::nullopt, true};
    }
    if (!*got) sleep_for(pause);
    return {std::move(*got), false};
}

callback::CanFrame reply(std::uint32_t id, const std::vector<std::uint8_t>& data) { return {id, data}; }
callback::CanFrame reply(const RxFrame& f) { return {f.id, f.data.to_vector()}; }

// A multi-frame reply being assembled.
struct Assembly {
    std::vector<std::uint8_t> bytes;
    int frames = 0;
    bool announced = false;  // the TouchSensorRead sequence was logged as such

    void add(const FrameData& d) {
        bytes.insert(bytes.end(), d.bytes().begin(), d.bytes().end());
        ++frames;
    }
};

}  // namespace

int classic_attempts(std::uint32_t id, std::uint8_t frame_count) {
    if (id == 0) return kDfuAttempts;
    const std::uint8_t cmd = command_of(id);
    if (cmd == to_value(CanCmd::MultiRead) || cmd == to_value(CanCmd::TouchSensorRead) || frame_count > 1)
        return kMultiFrameAttempts;
    return kSingleFrameAttempts;
}

callback::CanFrame classic_read(FramePoller& poller, const RxNames& names, std::uint32_t id, std::uint8_t frame_count) {
    const int attempts = classic_attempts(id, frame_count);
    const std::uint8_t cmd = command_of(id);
    const RxSelector sel = RxSelector::identifier(id);
    Assembly multi;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        const Attempt a = attempt_read(poller, sel, names, "receive error", classic_pause(attempt));
        if (a.failed) return {};
        if (!a.frame) continue;
        const RxFrame& f = *a.frame;
        const FrameData& d = f.data;
        QV_DEBUG(names.target, "{} CAN received frame - ID: 0x{:X}, Data: {}", names.prefix, f.id, hex_list(d.bytes()));
        // A frame too short to carry a chunk header (one byte, or none) is a single-frame
        // reply, whatever its identifier.
        if (d.size() >= 2 && cmd == to_value(CanCmd::MultiRead)) {
            multi.add(d);
            const bool last = (d[1] & 0x80) != 0;
            QV_DEBUG(names.target, "MultiRead frame {}: addr=0x{:X}, len={}, is_last={}", multi.frames, d[0],
                     d[1] & 0x7F, last);
            if (last) {
                QV_DEBUG(names.target, "All MultiRead frames received, total data: {} bytes", multi.bytes.size());
                return reply(id, multi.bytes);
            }
            continue;
        }
        if (d.size() >= 2 && cmd == to_value(CanCmd::TouchSensorRead)) {
            const int total = d[0] >> 4;
            const int seq = d[0] & 0xF;
            if (d[0] > 15 && seq != 0) {
                if (!multi.announced) {
                    QV_DEBUG(names.target, "Multi-frame data detected: total={} frames", total);
                    multi.announced = true;
                }
                multi.add(d);
                QV_DEBUG(names.target, "Received frame {}/{}, seq={}", multi.frames, total, seq);
                if (multi.frames >= total) {
                    QV_DEBUG(names.target, "All {} frames received, total data: {} bytes", total, multi.bytes.size());
                    return reply(id, multi.bytes);
                }
                continue;
            }
        }
        return reply(f);
    }
    if (multi.frames > 0) {
        QV_WARN(names.target, "{} receive incomplete: got {} frames for CAN ID: 0x{:X}", names.prefix, multi.frames, id);
        return reply(id, multi.bytes);
    }
    if (id == 0)
        QV_DEBUG(names.target, "{} DFU receive timeout after {} attempts (~{}ms)", names.prefix, attempts, attempts * 10);
    else
        QV_DEBUG(names.target, "{} receive timeout after {} attempts for CAN ID: 0x{:X}", names.prefix, attempts, id);
    return {};
}

callback::CanFrame canfd_read(FramePoller& poller, const RxNames& names, std::uint8_t slave, std::uint32_t id) {
    const auto expected_slave = static_cast<std::uint8_t>((id >> 16) & 0xFF);
    const auto expected_master = static_cast<std::uint8_t>((id >> 8) & 0xFF);
    const bool dfu = halvex::dfu_in_progress();
    const int attempts = dfu ? kDfuAttempts : kCanFdAttempts;
    const RxSelector sel = RxSelector::slave_master(id);
    QV_DEBUG(names.target,
             "{} CANFD RX: waiting for response, slave_id=0x{:02X}, expected_can_id=0x{:08X}, "
             "expected_slave=0x{:02X}, expected_master=0x{:02X}, is_dfu={}",
             names.prefix, slave, id, expected_slave, expected_master, dfu);
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        const Attempt a = attempt_read(poller, sel, names, "CANFD receive error", canfd_pause(attempt));
        if (a.failed) return {};
        if (!a.frame) continue;
        const RxFrame& f = *a.frame;
        QV_DEBUG(names.target,
                 "{} CANFD RX: received frame - can_id=0x{:08X}, slave_id=0x{:02X}, master_id=0x{:02X}, "
                 "payload_len={}, data={}",
                 names.prefix, f.id, (f.id >> 16) & 0xFF, (f.id >> 8) & 0xFF, f.id & 0xFF, hex_list(f.data.bytes()));
        QV_DEBUG(names.target, "{} CANFD RX: matched response for slave_id=0x{:02X}", names.prefix, slave);
        return reply(f);
    }
    // Late replies to this request must not answer the next one.
    poller.drop_frames(sel);
    QV_DEBUG(names.target,
             "{} CANFD receive timeout after {} attempts (~{}ms) for slave_id=0x{:02X}, expected_can_id=0x{:08X}",
             names.prefix, attempts, attempts * 2, slave, id);
    return {};
}

}  // namespace qv::can
