/*
 * Polls an adapter for the reply to a request and turns what arrives into one callback frame. Both
 * readers derive a selector and an attempt limit from the identifier, then loop over attempt_read,
 * which asks the poller once and sleeps if nothing came. The CAN 2.0 reader may gather several
 * frames into an Assembly before it answers, while the CAN FD reader answers with the first match.
 * Neither keeps state between calls; queues and locks belong to the poller.
 */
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

// The command sits in bits 3 to 6 of the identifier: 0x68 >> 3 = 0xD.
std::uint8_t command_of(std::uint32_t id) { return static_cast<std::uint8_t>((id >> 3) & 0xF); }

void sleep_for(milliseconds d) { std::this_thread::sleep_for(d); }

// The arguments are evaluated before the null check, so a hex dump passed here is built even when
// its text is null.
template <typename... Args>
void debug_line(const RxNames& names, const char* text, const Args&... args) {
    if (text) QV_DEBUG(names.target, fmt::runtime(text), args...);
}

// One attempt: the frame it got, or none after sleeping the attempt's pause. A failure of the
// link ends the read; it is logged as "{prefix} {failure}: {text}".
struct Attempt {
    std::optional<RxFrame> frame;
    bool failed = false;
};

// Sleeps only when the link was quiet, so frames already queued are taken back to back. The pause
// also follows the last attempt.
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

// The limit counts attempts, not quiet ones: a frame that arrives uses one up too. A frame_count
// above 1 only buys more attempts; assembly in classic_read depends on the command alone.
int classic_attempts(const RxSchedule& schedule, std::uint32_t id, std::uint8_t frame_count) {
    if (id == 0) return schedule.any_id_attempts;
    const std::uint8_t cmd = command_of(id);
    if (cmd == to_value(CanCmd::MultiRead) || cmd == to_value(CanCmd::TouchSensorRead) || frame_count > 1)
        return schedule.multi_frame_attempts;
    return schedule.single_frame_attempts;
}

// With the ZQWL schedule a read of identifier 0 that stays silent pauses 5 x 2 + 195 x 5 = 985 ms,
// on top of the time spent in the poller. The caller must check for an empty frame, since that is
// how silence is reported.
Result<callback::CanFrame> classic_read(FramePoller& poller, const RxNames& names, std::uint32_t id,
                                        std::uint8_t frame_count) {
    const RxTexts& texts = *names.texts;
    const int attempts = classic_attempts(*names.schedule, id, frame_count);
    const std::uint8_t cmd = command_of(id);
    const RxSelector sel = RxSelector::identifier(id);
    // Taken before the first poll, so that damage during any attempt of this read shows as a
    // difference later.
    const std::uint64_t damaged = poller.damaged_input();
    // A multi-frame reply is only as whole as the line was while it came.
    auto assembled = [&](callback::CanFrame whole) -> Result<callback::CanFrame> {
        if (poller.damaged_input() != damaged)
            return fail("{} receive error: damaged input on the line while the multi-frame reply to CAN ID: 0x{:X} "
                        "came in",
                        names.prefix, id);
        return whole;
    };
    Assembly multi;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        const Attempt a = attempt_read(poller, sel, names, "receive error", names.schedule->classic_pauses.after(attempt));
        // The failure was logged in attempt_read; the caller gets the same empty frame as after a
        // timeout.
        if (a.failed) return callback::CanFrame{};
        if (!a.frame) continue;
        const RxFrame& f = *a.frame;
        const FrameData& d = f.data;
        debug_line(names, texts.classic_frame, names.prefix, f.id, hex_list(d.bytes()));
        // A frame too short to carry a chunk header (one byte, or none) is a single-frame
        // reply, whatever its identifier.
        if (d.size() >= 2 && cmd == to_value(CanCmd::MultiRead)) {
            // The whole frame is appended, its two header bytes included, so whoever decodes the
            // reply has to step over them chunk by chunk. The top bit of the second byte marks the
            // last chunk.
            multi.add(d);
            const bool last = (d[1] & 0x80) != 0;
            QV_DEBUG(names.target, "MultiRead frame {}: addr=0x{:X}, len={}, is_last={}", multi.frames, d[0],
                     d[1] & 0x7F, last);
            if (last) {
                debug_line(names, texts.multi_read_done, multi.bytes.size());
                return assembled(reply(id, multi.bytes));
            }
            continue;
        }
        if (d.size() >= 2 && cmd == to_value(CanCmd::TouchSensorRead)) {
            // The first byte holds the frame total in its high nibble and the sequence number in
            // its low one: 0x31 is frame 1 of 3. If either nibble is 0, the frame is not part of a
            // sequence and is returned alone below.
            const int total = d[0] >> 4;
            const int seq = d[0] & 0xF;
            if (d[0] > 15 && seq != 0) {
                if (texts.touch_progress && !multi.announced) {
                    QV_DEBUG(names.target, "Multi-frame data detected: total={} frames", total);
                    multi.announced = true;
                }
                multi.add(d);
                if (texts.touch_progress) QV_DEBUG(names.target, "Received frame {}/{}, seq={}", multi.frames, total, seq);
                // Completion goes by the number of frames taken; frames are joined in order of
                // arrival.
                if (multi.frames >= total) {
                    if (texts.touch_progress)
                        QV_DEBUG(names.target, "All {} frames received, total data: {} bytes", total, multi.bytes.size());
                    return assembled(reply(id, multi.bytes));
                }
                continue;
            }
        }
        // Carries the identifier that was received, which a read of identifier 0 could not know
        // beforehand. Assembled replies carry the requested one.
        return reply(f);
    }
    if (multi.frames > 0) {
        // Attempts ran out midway: the part that did arrive is still returned, after a warning,
        // unless the line was damaged meanwhile.
        if (texts.incomplete) QV_WARN(names.target, fmt::runtime(texts.incomplete), names.prefix, multi.frames, id);
        return assembled(reply(id, multi.bytes));
    }
    if (id == 0)
        debug_line(names, texts.any_id_timeout, names.prefix, attempts, attempts * 10, id);
    else
        debug_line(names, texts.classic_timeout, names.prefix, attempts, id);
    return callback::CanFrame{};
}

// The slave parameter serves the log lines only; matching uses the bytes inside id. For id
// 0x00017F08 the slave is 0x01 and the master 0x7F, and the low byte of the reply may differ.
callback::CanFrame canfd_read(FramePoller& poller, const RxNames& names, std::uint8_t slave, std::uint32_t id) {
    const auto expected_slave = static_cast<std::uint8_t>((id >> 16) & 0xFF);
    const auto expected_master = static_cast<std::uint8_t>((id >> 8) & 0xFF);
    const RxSchedule& schedule = *names.schedule;
    const RxTexts& texts = *names.texts;
    const bool dfu = schedule.canfd_longer_in_dfu && halvex::dfu_in_progress();
    // A running firmware update raises the limit from 20 to 200 attempts in the ZQWL schedule.
    const int attempts = dfu ? schedule.any_id_attempts : schedule.canfd_attempts;
    const RxSelector sel = RxSelector::slave_master(id);
    debug_line(names, texts.canfd_waiting, names.prefix, slave, id, expected_slave, expected_master, dfu);
    if (texts.canfd_backlog) {
        if (const std::size_t queued = poller.queued_frames(); queued > 10)
            QV_DEBUG(names.target, fmt::runtime(texts.canfd_backlog), queued);
    }
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        const Attempt a = attempt_read(poller, sel, names, "CANFD receive error", schedule.canfd_pauses.after(attempt));
        if (a.failed) return {};
        if (!a.frame) continue;
        const RxFrame& f = *a.frame;
        debug_line(names, texts.canfd_frame, names.prefix, f.id, (f.id >> 16) & 0xFF, (f.id >> 8) & 0xFF, f.id & 0xFF,
                   hex_list(f.data.bytes()));
        debug_line(names, texts.canfd_matched, names.prefix, slave);
        return reply(f);
    }
    // Late replies to this request must not answer the next one.
    poller.drop_frames(sel);
    debug_line(names, texts.canfd_timeout, names.prefix, attempts, attempts * 2, slave, id);
    return {};
}

}  // namespace qv::can
