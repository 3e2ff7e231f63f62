/*
 * Drives the adapter over USB: finds and claims it, programs bit timings, starts a channel, and
 * moves CAN frames through its bulk endpoints. Writes mark the request in the queues' epoch count
 * and then send it; reads look in the queues first and do one bulk read only when nothing suitable
 * waits. Echoes of sent frames move the epoch on, which is how a read tells replies from older
 * traffic. The device handle, queues, counters and marks are shared under one mutex, so the
 * functions working on them expect it held, while the public entry points and the poller overrides
 * take it themselves. A channel has to be configured through open() before transfers can succeed.
 */
#include "can/nermont.hpp"

#include <thread>

#include <fmt/format.h>

#include "proto/redaction.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace qv::can {

namespace {

using std::chrono::milliseconds;

constexpr const char* kTarget = kNermontTarget;

constexpr RxSchedule kNermontRxSchedule{200, 10, 8, {{{{3, 1}, {6, 2}}}, 3}, 20, false, {{{{5, 1}, {10, 2}}}, 3}};

// Arguments by index, as RxTexts lists them.
constexpr RxTexts kNermontRxTexts{
    "{0} CAN received: ID=0x{1:X}, Data={2}",
    nullptr,
    false,
    nullptr,
    "{0} receive timeout for CAN ID: 0x{2:X}",
    "{0} receive timeout for CAN ID: 0x{3:X}",
    "{0} CANFD RX: waiting for slave=0x{3:02X}, master=0x{4:02X}, dfu={5}",
    "Nermont CANFD RX: frame_buffer has {} frames before recv",
    "{0} CANFD RX: got can_id=0x{1:08X}, slave=0x{2:02X}, master=0x{3:02X}",
    "{0} CANFD RX: matched for slave_id=0x{1:02X}",
    "{0} CANFD timeout for slave_id=0x{3:02X}, expected_can_id=0x{4:08X}",
};

constexpr RxNames kRxNames{"Nermont", kNermontTarget, &kNermontRxSchedule, &kNermontRxTexts};

// Limits each bulk transfer, not a whole frame: a frame that goes out in pieces gets this time
// again for every piece.
constexpr unsigned kBulkOutTimeoutMs = 100;
// Standard identifiers have 11 bits and end at 0x7FF, so this is the first one that needs the
// 29-bit format.
constexpr std::uint32_t kFirstExtendedId = 0x800;
constexpr milliseconds kStartPause{100};

bool is_nermont(const usb::DeviceDescriptor& d) { return d.vendor_id == kNermontVid && d.product_id == kNermontPid; }

// Index 0 is how a USB descriptor says it has no such string, so the device is not asked. A failed
// read and text that is not valid UTF-8 also give nothing, so callers can't tell these cases
// apart.
std::optional<std::string> string_descriptor(usb::DeviceHandle& h, std::uint8_t index) {
    if (index == 0) return std::nullopt;
    auto bytes = h.string_descriptor_ascii(index);
    if (!bytes || !utf8_valid(*bytes)) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

// The first alternate setting with a bulk IN and a bulk OUT endpoint (the last of each kind
// within it): interface number, IN and OUT endpoint addresses.
struct BulkPair {
    std::uint8_t interface_number;
    std::uint8_t in;
    std::uint8_t out;
};
std::optional<BulkPair> find_bulk_endpoints(const usb::ConfigDescriptor& config) {
    for (const auto& itf : config.interfaces) {
        for (const auto& alt : itf.alt_settings) {
            // Fresh for each alternate setting, so that an IN endpoint of one is not paired with
            // an OUT endpoint of another.
            std::optional<std::uint8_t> in, out;
            for (const auto& ep : alt.endpoints) {
                if (!ep.is_bulk()) continue;
                (ep.is_in() ? in : out) = ep.address;
            }
            if (in && out) return BulkPair{alt.interface_number, *in, *out};
        }
    }
    return std::nullopt;
}

// The DLC table ends at 64 bytes: a longer frame is refused before it is built.
NermontResult<void> check_data_length(std::size_t n) {
    if (n <= kNermontMaxData) return {};
    return std::unexpected(
        NermontCanError::invalid_frame(fmt::format("{} data bytes, a frame carries at most {}", n, kNermontMaxData)));
}

// Channel in the upper half, identifier in the lower: channel 1 with id 0x123 gives 0x100000123.
// The channel is widened before the shift, since a 32-bit value can't be shifted by 32. With the
// id in the low bits, a mask that covers only those selects it on every channel.
std::uint64_t queue_key(std::uint8_t channel, std::uint32_t can_id) {
    return std::uint64_t{channel} << 32 | can_id;
}

}  // namespace

std::string NermontCanError::display() const {
    switch (kind_) {
        case Kind::UsbError: return fmt::format("USB error: {}", text_);
        case Kind::DeviceNotFound: return "Nermont USB2CANFD device not found";
        case Kind::DeviceNotOpen: return "Device not open";
        case Kind::InvalidFrame: return fmt::format("Invalid frame: {}", text_);
        case Kind::Timeout: return "Operation timeout";
        case Kind::ChannelNotStarted: return "Channel not started";
    }
    // Reached only if kind_ holds a value outside the enumeration; the switch has no default, so a
    // compiler can warn when a new kind lacks a case.
    return {};
}

std::string NermontCanError::debug() const {
    switch (kind_) {
        case Kind::UsbError: return fmt::format("UsbError(\"{}\")", text_);
        case Kind::DeviceNotFound: return "DeviceNotFound";
        case Kind::DeviceNotOpen: return "DeviceNotOpen";
        case Kind::InvalidFrame: return fmt::format("InvalidFrame(\"{}\")", text_);
        case Kind::Timeout: return "Timeout";
        case Kind::ChannelNotStarted: return "ChannelNotStarted";
    }
    return {};
}

usb::UsbResult<std::size_t> read_nermont_device_config(usb::DeviceHandle& device,
                                                       std::span<std::uint8_t, kNermontDeviceConfigSize> buf) {
    return device.control_transfer(kNermontDeviceToHost, kNermontReqDeviceConfig, 0, 0, buf,
                                   kNermontControlTimeoutMs);
}

// A failing session or device list is an error, but trouble with a single device is not: one whose
// descriptor can't be read is left out, and one that can't be opened, for example for lack of
// permission, is still listed, without its strings.
NermontResult<std::vector<NermontDeviceInfo>> list_nermont_can_devices(const usb::SessionFactory& sessions) {
    auto session = sessions();
    if (!session) return std::unexpected(NermontCanError::usb(session.error()));
    auto devices = (*session)->devices();
    if (!devices) return std::unexpected(NermontCanError::usb(devices.error()));
    std::vector<NermontDeviceInfo> out;
    for (const auto& dev : *devices) {
        auto desc = dev->descriptor();
        if (!desc || !is_nermont(*desc)) continue;
        NermontDeviceInfo info;
        info.bus_number = dev->bus_number();
        info.device_address = dev->address();
        if (auto h = dev->open()) {
            info.manufacturer = string_descriptor(**h, desc->manufacturer_index);
            info.product = string_descriptor(**h, desc->product_index);
            info.serial_number = string_descriptor(**h, desc->serial_number_index);
        }
        out.push_back(std::move(info));
    }
    return out;
}

NermontAdapter::NermontAdapter(usb::SessionFactory sessions) : sessions_(std::move(sessions)) {}

// Affects only the next open that finds no device held: a device already open keeps the session it
// came from.
void NermontAdapter::use_sessions(usb::SessionFactory sessions) {
    std::lock_guard lock(mutex_);
    sessions_ = std::move(sessions);
}

// Tells whether a handle is held, not whether the device still answers: a failed transfer leaves
// the handle in place.
bool NermontAdapter::is_open() const {
    std::lock_guard lock(mutex_);
    return device_ != nullptr;
}

// The count read at the last successful open; it survives a close and is 2 before the first open.
std::uint8_t NermontAdapter::channel_count() const {
    std::lock_guard lock(mutex_);
    return channels_;
}

// With a device already held, the USB setup is skipped and only the channel is configured again.
// The lock ends before the final log line but covers setup and configuration together, so no other
// caller can send on a half-configured channel.
NermontResult<void> NermontAdapter::open(std::uint8_t channel, bool fd, std::uint32_t arb_baudrate,
                                         std::uint32_t data_baudrate) {
    {
        std::lock_guard lock(mutex_);
        if (device_) {
            QV_INFO(kTarget, "Nermont device already open, reusing connection");
            // Frames from the earlier use must not reach the new one, even if the configuration
            // below fails before its own reset.
            reset_queues();
        } else if (auto opened = open_device(); !opened) {
            return opened;
        }
        // A failure here leaves the device open, so the next open() reuses the handle and only
        // repeats the configuration.
        if (auto configured = configure(channel, fd, arb_baudrate, data_baudrate); !configured) return configured;
    }
    QV_INFO(kTarget, "Nermont {} device initialized: channel={}, arb_baud={}, data_baud={}", fd ? "CANFD" : "CAN",
            channel, arb_baudrate, data_baudrate);
    return {};
}

// Works on local variables and changes the members only once every step has succeeded. On an early
// return the locals go in reverse order, the handle before the session it belongs to, as libusb
// requires.
NermontResult<void> NermontAdapter::open_device() {
    auto session = sessions_();
    if (!session) return std::unexpected(NermontCanError::usb(session.error()));
    auto devices = (*session)->devices();
    if (!devices) return std::unexpected(NermontCanError::usb(devices.error()));
    // Points into `devices`, which owns the device and has to stay in scope while this is used.
    usb::Device* dev = nullptr;
    for (const auto& d : *devices) {
        if (auto desc = d->descriptor(); desc && is_nermont(*desc)) {
            dev = d.get();
            break;
        }
    }
    if (!dev) return std::unexpected(NermontCanError::of(NermontCanError::Kind::DeviceNotFound));

    // The endpoint addresses and the interface come from the descriptors, so the search has to
    // precede the claim.
    auto config = dev->active_config();
    if (!config) return std::unexpected(NermontCanError::usb(config.error()));
    const auto bulk = find_bulk_endpoints(*config);
    if (!bulk) return std::unexpected(NermontCanError::usb("No bulk endpoints found"));

    auto handle = dev->open();
    if (!handle) return std::unexpected(NermontCanError::usb(handle.error()));
    usb::DeviceHandle& h = **handle;
    // The kernel's own driver binds this device: without the detach every claim is refused
    // with "Resource busy". Platforms without kernel drivers refuse the request; nothing to do.
    (void)h.set_auto_detach_kernel_driver(true);
    // A failed reset is only logged: the claim and the configuration read below still decide
    // whether the open succeeds.
    if (const int r = h.reset_device(); r < 0)
        QV_WARN(kTarget, "Device reset failed (may be OK): {}", usb::error_text(r));
    if (const int r = h.claim_interface(bulk->interface_number); r < 0)
        return std::unexpected(NermontCanError::usb(r));  // the handle closes the device

    std::array<std::uint8_t, kNermontDeviceConfigSize> cfg{};
    // A short reply leaves the bytes it did not send at 0.
    if (auto r = read_nermont_device_config(h, cfg); !r) {
        (void)h.release_interface(bulk->interface_number);
        return std::unexpected(NermontCanError::usb(r.error()));
    }
    const std::uint8_t channels = nermont_channel_count(cfg);
    QV_INFO(kTarget, "Nermont USB2CANFD opened: interface={}, ep_in=0x{:02X}, ep_out=0x{:02X}, channels={}",
            bulk->interface_number, bulk->in, bulk->out, channels);

    // open() comes here only when no device is held, and then this does nothing; for any other
    // caller it releases the old interface before the handle is replaced.
    close_device();
    device_ = std::move(*handle);
    session_ = std::move(*session);
    interface_ = bulk->interface_number;
    ep_in_ = bulk->in;
    ep_out_ = bulk->out;
    channels_ = channels;
    return {};
}

// `data` may have at most 20 bytes, the size of the local buffer, since the copy does not check
// it. The copy is there because control_transfer also serves reads and takes a writable buffer.
// The channel travels in `value`.
NermontResult<void> NermontAdapter::control_out(std::uint8_t request, std::uint16_t value,
                                                std::span<const std::uint8_t> data) {
    if (!device_) return std::unexpected(NermontCanError::of(NermontCanError::Kind::DeviceNotOpen));
    std::array<std::uint8_t, 20> buf{};
    std::copy(data.begin(), data.end(), buf.begin());
    auto r = device_->control_transfer(kNermontHostToDevice, request, value, 0, std::span(buf).first(data.size()),
                                       kNermontControlTimeoutMs);
    if (!r) return std::unexpected(NermontCanError::usb(r.error()));
    return {};
}

// Sends nominal timing, data timing and mode, in that order, and stops at the first refusal. The
// mode request starts the channel, so both timings must be in the device by then. The data timing
// is sent for classic CAN as well; `fd` matters only to the mode record.
NermontResult<void> NermontAdapter::configure(std::uint8_t channel, bool fd, std::uint32_t arb_baudrate,
                                              std::uint32_t data_baudrate) {
    const auto nominal = nermont_nominal_timing(arb_baudrate);
    // An unknown rate is no error: the timing record then holds the fallback, which is sent like
    // any other.
    if (!nominal.supported) QV_WARN(kTarget, "Unsupported arbitration baudrate: {}, using 1Mbps", arb_baudrate);
    const auto nominal_bytes = nominal.timing.bytes();
    if (auto r = control_out(kNermontReqBitTiming, channel, nominal_bytes); !r) return r;
    QV_DEBUG(kTarget, "Nermont set_bittiming: channel={}, timing={}", channel, hex_list(nominal_bytes));

    const auto data = nermont_data_timing(data_baudrate);
    if (!data.supported) QV_WARN(kTarget, "Unsupported data baudrate: {}, using 5Mbps", data_baudrate);
    const auto data_bytes = data.timing.bytes();
    if (auto r = control_out(kNermontReqDataBitTiming, channel, data_bytes); !r) return r;
    QV_DEBUG(kTarget, "Nermont set_data_bittiming: channel={}, timing={}", channel, hex_list(data_bytes));
    QV_INFO(kTarget, "Nermont baudrate configured: arb={}Mbps, data={}Mbps", arb_baudrate / 1'000'000,
            data_baudrate / 1'000'000);

    if (auto r = control_out(kNermontReqMode, channel, nermont_mode_record(fd)); !r) return r;
    QV_INFO(kTarget, "Nermont channel {} started (fd={}, hw_ts={})", channel, fd, true);
    // The mutex stays held during the pause, so sends and reads from other threads wait until the
    // channel has had time to start.
    std::this_thread::sleep_for(kStartPause);
    // On a fresh open this is the only reset. It also brings the epoch level with sent_, so echoes
    // still owed from before the start are not waited for.
    reset_queues();
    return {};
}

// The interface is released while the handle still exists, and the session goes last because the
// handle depends on it. Does nothing without a device. The queues are left alone; close() empties
// them.
void NermontAdapter::close_device() {
    if (!device_) return;
    (void)device_->release_interface(interface_);
    device_.reset();
    session_.reset();
}

// May be called with nothing open. Waits for a transfer in progress, since that holds the mutex.
void NermontAdapter::close() {
    std::lock_guard lock(mutex_);
    close_device();
    reset_queues();
    QV_INFO(kTarget, "Nermont USB2CANFD closed");
    QV_INFO(kTarget, "Nermont CAN device closed");
}

// Expired entries are removed at each addition, so contexts that come and go don't make the list
// grow.
void NermontAdapter::track_context(const std::weak_ptr<const void>& ctx) {
    std::lock_guard lock(users_mutex_);
    std::erase_if(users_, [](const auto& u) { return u.expired(); });
    users_.push_back(ctx);
}

std::size_t NermontAdapter::close_if_unused() {
    {
        // This lock ends with the block, before close() takes mutex_. The order is mutex_ first,
        // then users_mutex_; holding this one across close() would reverse it and could deadlock.
        std::lock_guard lock(users_mutex_);
        std::erase_if(users_, [](const auto& u) { return u.expired(); });
        if (!users_.empty()) return users_.size();
    }
    close();
    return 0;
}

// Sends without marking a request, so reads don't treat earlier frames as outdated on its account;
// the write handlers do the marking.
NermontResult<void> NermontAdapter::send_host_frame(const NermontTxFrame& frame) {
    std::lock_guard lock(mutex_);
    return send_locked(frame);
}

NermontResult<void> NermontAdapter::send_locked(const NermontTxFrame& frame) {
    if (!device_) return std::unexpected(NermontCanError::of(NermontCanError::Kind::DeviceNotOpen));
    if (auto ok = check_data_length(frame.data.size()); !ok) return ok;
    auto bytes = encode_nermont_host_frame(frame);
    QV_DEBUG(kTarget, "Nermont TX: can_id=0x{:08X}, channel={}, data={}", frame.can_id & 0x1FFFFFFF, frame.channel,
             proto::loggable_frame(frame.data));
    // Bit 7 of an endpoint address gives the direction, set for IN: 0x02 passes, 0x81 is refused
    // before any transfer.
    if (ep_out_ & 0x80) return std::unexpected(NermontCanError::usb(usb::kErrorInvalidParam));
    std::size_t done = 0;
    // A timeout or interruption that moved some bytes is progress: if 64 of 80 bytes went out, the
    // next round sends the remaining 16. Starting over instead would put a broken frame into the
    // stream.
    while (done < bytes.size()) {
        const auto t = device_->bulk_transfer(ep_out_, std::span(bytes).subspan(done), kBulkOutTimeoutMs);
        const bool partial_ok = t.status == 0 || t.status == usb::kErrorTimeout || t.status == usb::kErrorInterrupted;
        if (!partial_ok) return std::unexpected(NermontCanError::usb(t.status));
        if (t.transferred == 0)  // also a "success" that moved nothing: the loop would never end
            return std::unexpected(NermontCanError::usb(t.status == 0 ? usb::kErrorTimeout : t.status));
        // The minimum keeps `done` within the frame, or the next subspan would start beyond its
        // end.
        done += std::min(t.transferred, bytes.size() - done);
    }
    // Counted only once the whole frame is out, so a failed send adds nothing and no echo is
    // awaited for it.
    ++sent_;
    // Until an echo has been seen, the epoch moves with the send and stays equal to sent_.
    // Afterwards it lags behind until the echo arrives.
    if (!echoing_) frames_.advance();
    return {};
}

NermontResult<std::optional<NermontRxFrame>> NermontAdapter::read_bulk_frames(RxSelector sel) {
    std::lock_guard lock(mutex_);
    return read_locked(sel);
}

// At the default caps the 65th waiting frame of one key, or the 257th in all, pushes one out. The
// dropped key is therefore not always that of `f`, and the log splits it back: 0x100000123 is
// channel 1, id 0x123.
void NermontAdapter::queue(const NermontRxFrame& f) {
    if (auto dropped = frames_.push(Queued{queue_key(f.channel, f.can_id), f}))
        QV_WARN(kTarget, "Nermont frame buffer full, dropped the oldest frame of channel {} CAN ID: 0x{:X}",
                static_cast<std::uint8_t>(*dropped >> 32), static_cast<std::uint32_t>(*dropped));
}

NermontResult<std::optional<NermontRxFrame>> NermontAdapter::read_locked(RxSelector sel) {
    // The selector looks at the CAN id only: frames of every channel are taken.
    const std::uint64_t since = marks_.since(sel);
    // One bulk read can bring several frames, and those left over are served here without touching
    // the device.
    if (auto q = frames_.take(sel.mask, sel.value, since)) return std::move(q->frame);
    if (!device_) return std::unexpected(NermontCanError::of(NermontCanError::Kind::DeviceNotOpen));
    if (!(ep_in_ & 0x80)) return std::unexpected(NermontCanError::usb(usb::kErrorInvalidParam));
    const auto t = device_->bulk_transfer(ep_in_, rx_buf_, static_cast<unsigned>(rx_timeout_.count()));
    const std::size_t n = std::min(t.transferred, rx_buf_.size());
    if (t.status != 0) {
        // Data that arrived before a timeout or interruption is still parsed. A timeout with no
        // bytes means a quiet bus, not an error; an interruption with no bytes is an error, and so
        // is any other status, even if bytes came with it.
        const bool cut_short = t.status == usb::kErrorTimeout || t.status == usb::kErrorInterrupted;
        if (t.status == usb::kErrorTimeout && n == 0) return std::nullopt;
        if (!cut_short || n == 0) return std::unexpected(NermontCanError::usb(t.status));
    }
    for_each_nermont_frame(std::span<const std::uint8_t>(rx_buf_).first(n), [&](NermontRxFrame&& f) {
        // The adapter hands frames over in the order they were on the bus, the echo of each frame
        // we sent among them: what comes after the echo of a request came in after it.
        if (f.echo_id != kNermontRxEchoId) {
            // The first echo shows that the device sends them: until then each frame sent
            // counted as on the bus at once.
            if (std::exchange(echoing_, true) && frames_.epoch() < sent_) frames_.advance();
            // Echoes are not queued, so a reader never gets its own request back as the reply.
            return;
        }
        // Error frames are not replies.
        if (!f.error_frame) queue(f);
    });
    // The read may have brought only frames for other readers. They stay queued for them, and this
    // call reports nothing.
    if (auto q = frames_.take(sel.mask, sel.value, since)) return std::move(q->frame);
    return std::nullopt;
}

void NermontAdapter::count_sends_as_echoed() {
    // With this off, send_locked() advances the epoch itself again. The loop then closes the gap:
    // with sent_ 7 and the epoch 5, frames queued from now on are stamped 7, while those already
    // queued keep their older stamp.
    echoing_ = false;
    while (frames_.epoch() < sent_) frames_.advance();
}

// sent_ and the epoch are never set back, because the marks of earlier requests are compared with
// them; a restart from 0 would make new frames look older than those marks.
void NermontAdapter::reset_queues() {
    frames_.clear();
    count_sends_as_echoed();
}

void NermontAdapter::catch_up(RxSelector sel) {
    std::lock_guard lock(mutex_);
    // The echo has arrived, so the request simply had no reply and there is nothing to correct.
    if (frames_.epoch() >= marks_.since(sel)) return;
    // The echo of the request never came (lost, or a device that stopped sending them): until
    // an echo shows again, frames count as after every request sent, or no reply would ever be
    // taken again.
    QV_DEBUG(kTarget, "Nermont: no echo of the last request came; frames from now on count as after it");
    // With a mark of 4 and the epoch stuck at 3, each reply would be stamped 3 and discarded.
    // Raising the epoch to 4 lets the next one through.
    count_sends_as_echoed();
}

// How the shared read routines get frames from the adapter. It takes the mutex through
// read_bulk_frames(), so it must not be called with the mutex held. An error becomes its display
// text, and the channel of the frame is not passed on.
std::expected<std::optional<RxFrame>, std::string> NermontAdapter::poll_frame(RxSelector sel) {
    auto got = read_bulk_frames(sel);
    if (!got) return std::unexpected(got.error().display());
    if (!*got) return std::nullopt;
    return RxFrame{(*got)->can_id, (*got)->data};
}

// Works on the host's queues only and regardless of epoch; frames still inside the device arrive
// with the next read.
void NermontAdapter::drop_frames(RxSelector sel) {
    std::lock_guard lock(mutex_);
    frames_.drop(sel.mask, sel.value);
}

std::size_t NermontAdapter::queued_frames() {
    std::lock_guard lock(mutex_);
    return frames_.size();
}

// Takes mutex_ itself, so callers must not hold it. `error_format` is parsed at run time and needs
// one placeholder, for the error text.
Status NermontAdapter::write_handler(const char* error_format, bool fd, std::uint8_t channel, std::uint32_t id,
                                     const std::vector<std::uint8_t>& data) {
    // send_locked() checks the length too, but by then the request is marked; checking here keeps
    // an oversized frame from leaving a mark.
    NermontResult<void> sent = check_data_length(data.size());
    if (sent) {
        NermontTxFrame frame;
        frame.can_id = id & 0x1FFFFFFF;
        // Id 0x7FF goes out as a standard frame, 0x800 as an extended one.
        frame.extended = id >= kFirstExtendedId;
        frame.channel = channel;
        frame.flags = fd ? kNermontFdFlags : 0;
        frame.data = data;
        // Covers the mark and the send together. Another send in between would take the number
        // sent_ + 1, and the mark would belong to the wrong frame.
        std::lock_guard lock(mutex_);
        // Its replies come after its echo, which the adapter sends once it is on the bus.
        mark_request(frames_, marks_, sent_ + 1, id, fd, kRxNames);
        sent = send_locked(frame);
    }
    if (!sent) return fail(fmt::format(fmt::runtime(error_format), sent.error().display()));
    return {};
}

Status NermontAdapter::can_write(std::uint8_t channel, std::uint8_t, std::uint32_t id, std::vector<std::uint8_t> data) {
    return write_handler("Nermont send error: {}", false, channel, id, data);
}

Status NermontAdapter::canfd_write(std::uint8_t channel, std::uint8_t slave, std::uint32_t id,
                                   std::vector<std::uint8_t> data) {
    QV_DEBUG(kTarget, "Nermont CANFD TX: slave_id=0x{:02X}, can_id=0x{:08X}, data={}", slave, id,
             proto::loggable_frame(data));
    return write_handler("Nermont CANFD send error: {}", true, channel, id, data);
}

// The slave number is not used: classic frames are selected by identifier alone.
Result<callback::CanFrame> NermontAdapter::can_read(std::uint8_t, std::uint32_t id, std::uint8_t frame_count) {
    auto got = classic_read(*this, kRxNames, id, frame_count);
    // Id 0 stands for a read that found nothing. The read has to be over by now, since catch_up()
    // takes the mutex that each poll takes too. A failed read skips this, as it says nothing about
    // a missing echo.
    if (got && got->id == 0) catch_up(RxSelector::identifier(id));
    return got;
}

callback::CanFrame NermontAdapter::canfd_read(std::uint8_t slave, std::uint32_t id) {
    // The qualifier is needed: inside the class the bare name means this member function, which
    // hides the one in the namespace.
    auto got = can::canfd_read(*this, kRxNames, slave, id);
    if (got.id == 0) catch_up(RxSelector::slave_master(id));
    return got;
}

NermontAdapter& nermont_adapter() {
    // Left alive until the process ends because the installed handlers keep a plain pointer to it
    // and may still be called during shutdown.
    static auto* adapter = new NermontAdapter();
    return *adapter;
}

// The handlers hold a plain pointer, so `adapter` must outlive their registration. The transmit
// channel is fixed here, and changing it takes another install; reception accepts frames of any
// channel.
void install_nermont_handlers(NermontAdapter& adapter, std::uint8_t channel, bool fd) {
    NermontAdapter* a = &adapter;
    if (fd) {
        callback::register_can_tx_handler(
            [a, channel](std::uint8_t slave, std::uint32_t id, std::vector<std::uint8_t> data) {
                return a->canfd_write(channel, slave, id, std::move(data));
            });
        // The frame count is ignored in this mode, and the plain frame is wrapped as a success: a
        // caller sees a failed read as an empty frame, not as an error.
        callback::register_can_rx_handler([a](std::uint8_t slave, std::uint32_t id, std::uint8_t) {
            return Result<callback::CanFrame>(a->canfd_read(slave, id));
        });
    } else {
        callback::register_can_tx_handler(
            [a, channel](std::uint8_t slave, std::uint32_t id, std::vector<std::uint8_t> data) {
                return a->can_write(channel, slave, id, std::move(data));
            });
        callback::register_can_rx_handler([a](std::uint8_t slave, std::uint32_t id, std::uint8_t count) {
            return a->can_read(slave, id, count);
        });
    }
}

NermontResult<void> open_nermont_can_device(std::uint8_t channel, bool fd, std::uint32_t arb_baudrate,
                                            std::uint32_t data_baudrate) {
    NermontAdapter& adapter = nermont_adapter();
    // Handlers are installed only after a successful open, so a failure leaves the registry as it
    // was.
    if (auto opened = adapter.open(channel, fd, arb_baudrate, data_baudrate); !opened) return opened;
    install_nermont_handlers(adapter, channel, fd);
    return {};
}

// Closes even while tracked contexts are alive; close_if_unused() is the variant that respects
// them.
void close_nermont_can_device() { nermont_adapter().close(); }

}  // namespace qv::can
