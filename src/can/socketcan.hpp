// SocketCAN: a raw CAN (or CAN FD) socket of the Linux kernel as the CAN transport. Opening it
// installs it as the CAN TX and RX handlers of the callback registry, with the read rules of
// the ZQWL adapter (can/polled_rx.hpp). One per process; the handlers stay installed after a
// close and then fail to send and receive nothing.
//
// The transport works on any socket that carries the kernel's struct can_frame and
// struct canfd_frame as datagrams (SocketCanAdapter::attach): a raw CAN socket bound to an
// interface, or one end of a socketpair.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "callback/callback_rs.hpp"
#include "can/polled_rx.hpp"
#include "utils/error.hpp"

namespace qv::can {

inline constexpr const char* kSocketCanTarget = "qv_halvex_sdk::can::socketcan";
inline constexpr const char* kSocketCanIfaceVar = "HALVEX_SOCKETCAN_IFACE";

// The interface to use: `iface`, else the environment variable HALVEX_SOCKETCAN_IFACE, else
// "can0".
std::string socketcan_interface(const std::optional<std::string>& iface);
// Whether `iface` is an existing CAN interface that is up.
bool socketcan_interface_up(std::string_view iface);
// A non-blocking raw CAN socket bound to `iface`, with CAN FD frames enabled when `canfd`.
// The error names the cause (no CAN support in the kernel, no such interface, ...).
[[nodiscard]] Result<int> open_can_socket(std::string_view iface, bool canfd);

class SocketCanAdapter final : private FramePoller {
public:
    SocketCanAdapter() = default;
    SocketCanAdapter(const SocketCanAdapter&) = delete;
    SocketCanAdapter& operator=(const SocketCanAdapter&) = delete;
    ~SocketCanAdapter() override;

    // Takes `fd` over (closing the socket held before) and sends in CAN 2.0 or CAN FD frames.
    void attach(int fd, bool canfd, std::string iface);
    void close();
    bool is_open() const;

    // The handlers (contracts of the callback registry).
    [[nodiscard]] Status write(std::uint8_t slave, std::uint32_t id, std::vector<std::uint8_t> data);
    [[nodiscard]] Result<callback::CanFrame> can_read(std::uint8_t slave, std::uint32_t id, std::uint8_t frame_count);
    callback::CanFrame canfd_read(std::uint8_t slave, std::uint32_t id);

private:
    // One read attempt; the wait for input runs without the mutex.
    std::expected<std::optional<RxFrame>, std::string> poll_frame(RxSelector sel) override;
    void drop_frames(RxSelector sel) override;
    std::size_t queued_frames() override;
    // Queues every datagram waiting on the socket (mutex_ held); the error text of a failure.
    std::optional<std::string> drain_socket();
    void close_socket();

    mutable std::mutex mutex_;
    int fd_ = -1;
    std::uint64_t generation_ = 0;  // counts attached sockets
    bool canfd_ = false;
    std::string iface_;
    FrameQueues<RxFrame> frames_;
    SendMarks marks_;
};

// The adapter of the process: created on first use, never destroyed.
SocketCanAdapter& socketcan_adapter();
// Installs `adapter` as the registry's CAN TX then RX handlers.
void install_socketcan_handlers(SocketCanAdapter& adapter, bool canfd);
// Opens a socket on `iface`, attaches the process's adapter to it and installs its handlers.
[[nodiscard]] Status open_socketcan_device(std::string_view iface, bool canfd);
void close_socketcan_device();

}  // namespace qv::can
