// The Nermont USB2CANFD adapter (USB 0x1D50:0x606F): vendor control requests set up a CAN
// channel, 80-byte frames on a pair of bulk endpoints carry CAN frames both ways. One per
// process. Opening it installs it as the CAN TX and RX handlers of the callback registry;
// the handlers stay installed after a close, and then fail to send and receive nothing.
//
// All I/O is blocking, on the calling thread, under the adapter's one mutex, which is held for
// one send or one bulk read at a time: callers on the async runtime run it on the blocking
// pool (callback/can_io.hpp). USB goes through the small interface of can/usb.hpp.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "callback/callback_rs.hpp"
#include "can/frame_queues.hpp"
#include "can/nermont_codec.hpp"
#include "can/polled_rx.hpp"
#include "can/usb.hpp"
#include "utils/error.hpp"

namespace qv::can {

inline constexpr const char* kNermontTarget = "qv_halvex_sdk::can::nermont";

class NermontCanError {
public:
    enum class Kind { UsbError, DeviceNotFound, DeviceNotOpen, InvalidFrame, Timeout, ChannelNotStarted };

    static NermontCanError usb(int code) { return NermontCanError(Kind::UsbError, usb::error_text(code)); }
    static NermontCanError usb(std::string text) { return NermontCanError(Kind::UsbError, std::move(text)); }
    static NermontCanError invalid_frame(std::string text) {
        return NermontCanError(Kind::InvalidFrame, std::move(text));
    }
    static NermontCanError of(Kind kind) { return NermontCanError(kind, {}); }

    Kind kind() const { return kind_; }
    // "USB error: Resource busy", "Device not open", ...
    std::string display() const;
    // UsbError("Resource busy"), DeviceNotOpen, ...
    std::string debug() const;

    bool operator==(const NermontCanError&) const = default;

private:
    NermontCanError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
};

template <typename T>
using NermontResult = std::expected<T, NermontCanError>;

struct NermontDeviceInfo {
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    std::optional<std::string> serial_number;
    std::uint8_t bus_number = 0;
    std::uint8_t device_address = 0;
};

// The attached adapters, in the order USB lists them, in a USB session of their own.
[[nodiscard]] NermontResult<std::vector<NermontDeviceInfo>> list_nermont_can_devices(
    const usb::SessionFactory& sessions = usb::open_libusb_session);

// The 12-byte device configuration: bytes read, or a libusb error code.
[[nodiscard]] usb::UsbResult<std::size_t> read_nermont_device_config(usb::DeviceHandle& device,
                                                                     std::span<std::uint8_t, kNermontDeviceConfigSize> buf);

class NermontAdapter final : private FramePoller {
public:
    explicit NermontAdapter(usb::SessionFactory sessions = usb::open_libusb_session);
    NermontAdapter(const NermontAdapter&) = delete;
    NermontAdapter& operator=(const NermontAdapter&) = delete;

    // Where later opens get their USB session from. Tests script a device through it.
    void use_sessions(usb::SessionFactory sessions);

    // Opens the first adapter attached (or keeps the one open) and configures and starts
    // `channel`. Does not install handlers.
    [[nodiscard]] NermontResult<void> open(std::uint8_t channel, bool fd, std::uint32_t arb_baudrate,
                                           std::uint32_t data_baudrate);
    void close();
    bool is_open() const;
    std::uint8_t channel_count() const;

    // The device contexts whose frames go through the adapter, by their shared record; a
    // context counts while it is alive.
    void track_context(const std::weak_ptr<const void>& ctx);
    // A close on behalf of no context (device detection): gives the number of live tracked
    // contexts, and closes only when there are none.
    std::size_t close_if_unused();

    // The handlers (contracts of the callback registry); the write handlers send on `channel`.
    [[nodiscard]] Status can_write(std::uint8_t channel, std::uint8_t slave, std::uint32_t id,
                                   std::vector<std::uint8_t> data);
    [[nodiscard]] Status canfd_write(std::uint8_t channel, std::uint8_t slave, std::uint32_t id,
                                     std::vector<std::uint8_t> data);
    [[nodiscard]] Result<callback::CanFrame> can_read(std::uint8_t slave, std::uint32_t id, std::uint8_t frame_count);
    callback::CanFrame canfd_read(std::uint8_t slave, std::uint32_t id);

    // One frame onto the bus, and one look for a received frame that `sel` takes (queued, else
    // one bulk read). Each takes the mutex.
    [[nodiscard]] NermontResult<void> send_host_frame(const NermontTxFrame& frame);
    [[nodiscard]] NermontResult<std::optional<NermontRxFrame>> read_bulk_frames(RxSelector sel);

private:
    // A received frame in the queue of its (channel, CAN id).
    struct Queued {
        std::uint64_t id;  // channel << 32 | CAN id
        NermontRxFrame frame;
    };

    std::expected<std::optional<RxFrame>, std::string> poll_frame(RxSelector sel) override;
    void drop_frames(RxSelector sel) override;
    std::size_t queued_frames() override;
    // After a read that found nothing: a request whose echo never came no longer holds back the
    // frames after it. Takes the mutex.
    void catch_up(RxSelector sel);

    // The rest runs with mutex_ held.
    NermontResult<void> open_device();
    NermontResult<void> configure(std::uint8_t channel, bool fd, std::uint32_t arb_baudrate,
                                  std::uint32_t data_baudrate);
    NermontResult<void> control_out(std::uint8_t request, std::uint16_t value, std::span<const std::uint8_t> data);
    NermontResult<void> send_locked(const NermontTxFrame& frame);
    NermontResult<std::optional<NermontRxFrame>> read_locked(RxSelector sel);
    void queue(const NermontRxFrame& f);
    // Empties the queues: what comes from now on came after every request sent.
    void reset_queues();
    // Frames from now on count as after every request sent, until an echo shows again.
    void count_sends_as_echoed();
    void close_device();
    Status write_handler(const char* error_format, bool fd, std::uint8_t channel, std::uint32_t id,
                         const std::vector<std::uint8_t>& data);

    mutable std::mutex mutex_;
    usb::SessionFactory sessions_;
    std::shared_ptr<usb::Session> session_;
    std::unique_ptr<usb::DeviceHandle> device_;
    std::uint8_t interface_ = 0;
    std::uint8_t ep_in_ = 0x81;
    std::uint8_t ep_out_ = 0x02;
    std::uint8_t channels_ = 2;
    FrameQueues<Queued> frames_;
    // Frames sent so far; the queues' epoch counts their echoes once the device has shown that
    // it sends them, and the frames sent until then.
    std::uint64_t sent_ = 0;
    bool echoing_ = false;
    SendMarks marks_;
    std::chrono::milliseconds rx_timeout_{10};
    // Taken alone, or after mutex_.
    std::mutex users_mutex_;
    std::vector<std::weak_ptr<const void>> users_;
    std::array<std::uint8_t, 4096> rx_buf_{};
};

// The adapter of the process: created on first use, never destroyed.
NermontAdapter& nermont_adapter();

// Installs `adapter` as the registry's CAN TX (sending on `channel`) then RX handlers, in CAN
// 2.0 or CAN FD mode.
void install_nermont_handlers(NermontAdapter& adapter, std::uint8_t channel, bool fd);

// `open_nermont_can_device`: opens the process's adapter and installs its handlers.
[[nodiscard]] NermontResult<void> open_nermont_can_device(std::uint8_t channel, bool fd, std::uint32_t arb_baudrate,
                                                          std::uint32_t data_baudrate);
// `close_nermont_can_device`.
void close_nermont_can_device();

}  // namespace qv::can
