// The ZQWL USB-CAN / CAN FD adapter: one per process, on a serial port at 6 000 000 Bd. Opening
// it sets the bit rates, starts CAN and installs it as the CAN TX and RX handlers of the
// callback registry, so that every classic-CAN command and every Modbus-over-CAN-FD exchange
// goes through it. The handlers stay installed after a close; they then fail to send and
// receive nothing.
//
// All I/O is blocking, on the calling thread, under the adapter's one mutex: callers on the
// async runtime run it on the blocking pool (callback/can_io.hpp). A reader waits for input
// and sleeps between attempts without the mutex, so a frame write never waits long for it.
#pragma once

#include <array>
#include <chrono>
#include <expected>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "callback/callback_rs.hpp"
#include "can/polled_rx.hpp"
#include "can/zqwl_codec.hpp"
#include "serial/base.hpp"
#include "serial/port_list.hpp"

namespace qv::can {

inline constexpr std::uint16_t kZqwlVid = 0x3562;
inline constexpr std::uint16_t kZqwlFirstPid = 0x100;
inline constexpr std::uint16_t kZqwlLastPid = 0x105;

struct ZqwlPortInfo {
    std::string port_name;
    std::optional<std::string> serial_number;
    std::uint16_t device_type = 0;  // the product id
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
};

// The attached adapters, in the order the system lists them.
[[nodiscard]] ZqwlResult<std::vector<ZqwlPortInfo>> list_zqwl_ports(
    serial::PortSource& source = serial::system_port_source());

class ZqwlAdapter final : private FramePoller {
public:
    // What close_for_context did.
    struct Release {
        bool closed = false;
        std::size_t others = 0;  // contexts that still use the adapter when it stays open
    };

    ZqwlAdapter() { buffer_.reserve(1024); }
    ZqwlAdapter(const ZqwlAdapter&) = delete;
    ZqwlAdapter& operator=(const ZqwlAdapter&) = delete;

    // Opens the port (or keeps the one open under the same name), sets the bit rates and
    // starts CAN. Does not install handlers.
    [[nodiscard]] ZqwlResult<void> open(std::string_view port_name, std::uint32_t arb_baudrate,
                                        std::uint32_t data_baudrate, bool canfd);
    void close();
    bool is_open() const;

    // The handlers (contracts of the callback registry).
    [[nodiscard]] Status can_write(std::uint8_t slave, std::uint32_t id, std::vector<std::uint8_t> data);
    [[nodiscard]] Status canfd_write(std::uint8_t slave, std::uint32_t id, std::vector<std::uint8_t> data);
    [[nodiscard]] Result<callback::CanFrame> can_read(std::uint8_t slave, std::uint32_t id, std::uint8_t frame_count);
    callback::CanFrame canfd_read(std::uint8_t slave, std::uint32_t id);

    // The device contexts whose frames go through the adapter: every CAN or CAN FD context
    // that is alive, and not closed, while the adapter is open. `ctx` identifies a context
    // by its shared record.
    void track_context(const std::weak_ptr<const void>& ctx);
    // The close of one context: the adapter closes when no other context uses it any more.
    Release close_for_context(const std::weak_ptr<const void>& ctx);
    // A close on behalf of no context (device detection): the adapter stays open while any
    // tracked context uses it.
    Release close_if_unused();

private:
    struct User {
        std::weak_ptr<const void> ctx;
        std::uint64_t closed_in = 0;  // the session in which the context was closed
    };

    // FramePoller: one read attempt. The mutex is taken to look into the queues and to read
    // the port, not while waiting for input.
    std::expected<std::optional<RxFrame>, std::string> poll_frame(RxSelector sel) override;
    void drop_frames(RxSelector sel) override;
    std::size_t queued_frames() override;
    std::uint64_t damaged_input() override;

    // The rest runs with mutex_ held.
    ZqwlResult<void> configure(std::uint8_t rate_code);
    ZqwlResult<void> send_config_frame(const ZqwlConfigFrame& frame);
    ZqwlResult<ZqwlConfigFrame> read_config_response();
    ZqwlResult<void> send_can_frame(const ZqwlCanFrame& frame);
    // What the port holds, into the receive buffer and through the parser, without waiting;
    // gives the number of bytes read.
    ZqwlResult<std::size_t> take_input(bool for_config);
    void reset();
    void close_port();
    User& user_of(const std::weak_ptr<const void>& ctx);  // users_mutex_ held
    std::size_t users_in_session() const;                  // users_mutex_ held
    Release close_unless_used();                           // mutex_ held
    Status write_handler(const char* error_format, ZqwlCanFrame frame);

    mutable std::mutex mutex_;
    std::optional<serial::SerialStream> port_;
    std::optional<std::string> port_name_;
    std::vector<std::uint8_t> buffer_;  // received, not parsed yet
    ZqwlRxQueues rx_;
    SendMarks marks_;
    std::array<std::uint8_t, 1024> read_buf_{};
    std::uint64_t session_ = 0;  // counts port openings

    // Taken alone, or after mutex_; never held during I/O, so that a Python thread may take it.
    std::mutex users_mutex_;
    std::vector<User> users_;
};

// The adapter of the process: created on first use, never destroyed.
ZqwlAdapter& zqwl_adapter();

// Installs `adapter` as the registry's CAN TX then RX handlers, in CAN 2.0 or CAN FD mode.
void install_zqwl_handlers(ZqwlAdapter& adapter, bool canfd);

// `open_zqwl_device`: opens the process's adapter and installs its handlers.
[[nodiscard]] ZqwlResult<void> open_zqwl_device(std::string_view port_name, std::uint32_t arb_baudrate,
                                                std::uint32_t data_baudrate, bool canfd);
// Closes the process's adapter if open; logs "ZQWL CAN device closed" either way.
void close_zqwl_device();

}  // namespace qv::can
