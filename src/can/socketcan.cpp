/*
 * Carries CAN traffic over a Linux raw CAN socket and offers it to the callback layer as send and
 * receive handlers. Opening a device binds a socket, hands it to the one shared adapter and then
 * registers the handlers. A write empties the socket into the frame queue, marks the request and
 * sends; a read goes through the polled readers, which call back into poll_frame. The mutex guards
 * the descriptor, queue and marks, but is released while a reader waits for input. A generation
 * counter tells that reader whether its socket was replaced meanwhile.
 */
#include "can/socketcan.hpp"
#include "proto/redaction.hpp"

#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "utils/json.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"

namespace qv::can {

namespace {

using std::chrono::milliseconds;

constexpr const char* kTarget = kSocketCanTarget;
// Schedule and log texts are the defaults of RxNames, those of the ZQWL adapter.
constexpr RxNames kRxNames{"SocketCAN", kSocketCanTarget};
// Each silent attempt costs this wait plus the schedule's pause: two attempts of a single-frame
// read take about 2 x (10 + 2) = 24 ms.
constexpr milliseconds kReadTimeout{10};
// A socket whose transmit queue stays full this long is stuck.
constexpr milliseconds kWriteTimeout{1000};
// Datagrams taken off the socket per read attempt.
constexpr int kMaxDrain = 64;
constexpr std::size_t kCanFdLengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};

std::string errno_text(int err) { return std::system_category().message(err); }

// A name the kernel would accept for an interface.
bool valid_interface_name(std::string_view name) {
    // The length must stay below IFNAMSIZ to leave room for the terminating zero; interface_ioctl
    // copies the name without a check of its own.
    if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..") return false;
    // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
    // control characters.
    return std::none_of(name.begin(), name.end(), [](char c) {
        return c == '/' || c == ':' || c == '\0' || static_cast<unsigned char>(c) <= ' ';
    });
}

// The ioctl request on `iface` through any socket; false when it fails.
bool interface_ioctl(std::string_view iface, unsigned long request, ifreq& ifr) {
    // These requests go by interface name, so a Unix socket will do and no CAN support is needed
    // to ask.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Clearing the structure also terminates the copied name. It wipes the result of an earlier
    // request, so callers must use that first.
    std::memset(&ifr, 0, sizeof ifr);
    std::copy(iface.begin(), iface.end(), ifr.ifr_name);
    const bool ok = ::ioctl(fd, request, &ifr) == 0;
    ::close(fd);
    return ok;
}

// n must not exceed 64, or the search runs off the table; write() checks the size beforehand. A
// length of 9 becomes 12.
std::size_t canfd_length(std::size_t n) {
    return *std::find_if(std::begin(kCanFdLengths), std::end(kCanFdLengths), [n](std::size_t l) { return l >= n; });
}

// The value alone decides the format: 0x7FF goes out as a standard identifier, 0x800 as an
// extended one.
canid_t wire_id(std::uint32_t id) {
    if (id > CAN_SFF_MASK) return (id & CAN_EFF_MASK) | CAN_EFF_FLAG;
    return id;
}

}  // namespace

// An explicit argument wins, even an empty one; an empty environment variable counts as unset.
std::string socketcan_interface(const std::optional<std::string>& iface) {
    if (iface) return *iface;
    if (const char* env = std::getenv(kSocketCanIfaceVar); env && *env) return env;
    return "can0";
}

// The flags are tested before the second request because both answers share a union in ifreq. The
// hardware type then rules out interfaces that are up but not CAN, such as Ethernet.
bool socketcan_interface_up(std::string_view iface) {
    if (!valid_interface_name(iface)) return false;
    ifreq ifr{};
    if (!interface_ioctl(iface, SIOCGIFFLAGS, ifr) || (ifr.ifr_flags & IFF_UP) == 0) return false;
    return interface_ioctl(iface, SIOCGIFHWADDR, ifr) && ifr.ifr_hwaddr.sa_family == ARPHRD_CAN;
}

// On success the caller owns the descriptor; every failure after its creation closes it.
Result<int> open_can_socket(std::string_view iface, bool canfd) {
    if (!valid_interface_name(iface)) return fail("invalid interface name {}", json::quote(iface));
    const int fd = ::socket(PF_CAN, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, CAN_RAW);
    if (fd < 0) {
        const int err = errno;
        if (err == EAFNOSUPPORT || err == EPROTONOSUPPORT)
            return fail("the kernel does not support CAN sockets ({})", errno_text(err));
        return fail("cannot create a CAN socket: {}", errno_text(err));
    }
    // The message is formatted before this runs, so close() cannot disturb the errno it reports.
    auto fail_closed = [fd](std::string text) {
        ::close(fd);
        return fail(std::move(text));
    };
    const std::string name(iface);
    const unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0) return fail_closed(fmt::format("no such interface: {}", name));
    // Without this option a raw CAN socket handles classic frames only.
    if (canfd) {
        const int on = 1;
        if (::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on) != 0)
            return fail_closed(fmt::format("CAN FD frames are not supported on {}: {}", name, errno_text(errno)));
    }
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = static_cast<int>(index);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return fail_closed(fmt::format("cannot bind to {}: {}", name, errno_text(errno)));
    return fd;
}

SocketCanAdapter::~SocketCanAdapter() { close_socket(); }

// Takes ownership of fd and closes the previous socket. The new generation is needed because the
// kernel may reuse the same descriptor number, which a waiting reader could not tell apart.
void SocketCanAdapter::attach(int fd, bool canfd, std::string iface) {
    std::lock_guard lock(mutex_);
    close_socket();
    fd_ = fd;
    ++generation_;
    canfd_ = canfd;
    iface_ = std::move(iface);
    QV_INFO(kTarget, "SocketCAN {} device opened on {}", canfd ? "CANFD" : "CAN", iface_);
}

// The caller holds mutex_, except in the destructor. Queued frames go too, so that none from the
// old socket answers a read on the next one.
void SocketCanAdapter::close_socket() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    frames_.clear();
}

void SocketCanAdapter::close() {
    std::lock_guard lock(mutex_);
    close_socket();
    QV_INFO(kTarget, "SocketCAN device closed");
}

bool SocketCanAdapter::is_open() const {
    std::lock_guard lock(mutex_);
    return fd_ >= 0;
}

// Holds the lock until the frame is sent or given up, so readers cannot look at the queue in
// between. The slave id is not used.
Status SocketCanAdapter::write(std::uint8_t, std::uint32_t id, std::vector<std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    const char* kind = canfd_ ? "SocketCAN CANFD send error: {}" : "SocketCAN send error: {}";
    auto error = [kind](std::string text) { return fail(fmt::format(fmt::runtime(kind), text)); };
    if (fd_ < 0) return error("Device not open");
    const std::size_t max = canfd_ ? CANFD_MAX_DLEN : CAN_MAX_DLEN;
    if (data.size() > max) return error(fmt::format("frame of {} bytes exceeds {}", data.size(), max));
    QV_DEBUG(kTarget, "SocketCAN TX: can_id=0x{:X}, data={}", id, proto::loggable_frame(data));
    // Frames that came while nobody read are taken in first, so that a late reply among them is
    // dropped here and not taken for this request's. A failing socket shows in the send below.
    (void)drain_socket();
    // Must come after the drain and before the send: frames drained above belong to the older
    // epoch, and a quick reply cannot arrive ahead of its mark.
    mark_request(frames_, marks_, frames_.advance(), id, canfd_, kRxNames);

    canfd_frame frame{};  // a can_frame is its first CAN_MTU bytes
    frame.can_id = wire_id(id);
    std::copy(data.begin(), data.end(), frame.data);
    std::size_t size = CAN_MTU;
    if (canfd_) {
        // CAN FD has no length of 9, so nine bytes go out as 12, the last three zero from the
        // initialized frame.
        frame.len = static_cast<std::uint8_t>(canfd_length(data.size()));  // zero padding
        frame.flags = CANFD_BRS | CANFD_FDF;
        size = CANFD_MTU;
    } else {
        frame.len = static_cast<std::uint8_t>(data.size());
    }
    const auto deadline = std::chrono::steady_clock::now() + kWriteTimeout;
    for (;;) {
        const ssize_t n = ::send(fd_, &frame, size, MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(size)) return {};
        if (n >= 0) return error("short write");
        if (errno == EINTR) continue;
        // A full transmit queue reports ENOBUFS rather than blocking.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) return error(errno_text(errno));
        // Retries run about once per millisecond until a second has passed.
        if (std::chrono::steady_clock::now() >= deadline) return error("transmit queue full");
        std::this_thread::sleep_for(milliseconds(1));
    }
}

// Moves waiting datagrams into the queue without blocking; an empty socket is the normal end and
// gives nullopt, a failure gives its text. The caller holds mutex_ and has checked that the socket
// is open. The limit of 64 bounds how long one call keeps the lock.
std::optional<std::string> SocketCanAdapter::drain_socket() {
    std::size_t dropped = 0;
    for (int i = 0; i < kMaxDrain; ++i) {
        canfd_frame frame{};
        const ssize_t n = ::recv(fd_, &frame, sizeof frame, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return errno_text(errno);
        }
        if (n == 0) return "connection closed";
        // The size of the datagram tells a classic frame from an FD one; other sizes fit neither
        // layout.
        if (n != static_cast<ssize_t>(CAN_MTU) && n != static_cast<ssize_t>(CANFD_MTU)) {
            QV_WARN(kTarget, "SocketCAN: ignored a datagram of {} bytes", n);
            continue;
        }
        // Error reports and remote requests carry no reply data.
        if (frame.can_id & (CAN_ERR_FLAG | CAN_RTR_FLAG)) continue;
        RxFrame f;
        // Strips the flag bits so that the identifier compares equal to the requested one:
        // 0x80012345 becomes 0x12345.
        f.id = frame.can_id & ((frame.can_id & CAN_EFF_FLAG) ? CAN_EFF_MASK : CAN_SFF_MASK);
        const std::size_t max = n == static_cast<ssize_t>(CAN_MTU) ? CAN_MAX_DLEN : CANFD_MAX_DLEN;
        f.data.assign(std::span<const std::uint8_t>(frame.data, std::min<std::size_t>(frame.len, max)));
        QV_DEBUG(kTarget, "SocketCAN received frame - ID: 0x{:X}, Data: {}", f.id, hex_list(f.data.bytes()));
        if (frames_.push(std::move(f))) ++dropped;
    }
    if (dropped > 0) QV_WARN(kTarget, "SocketCAN receive queue full, dropped {} oldest frame(s)", dropped);
    return std::nullopt;
}

// Looks in the queue first, since another reader may have drained this reader's frame from the
// socket. Only then does it wait, for at most the read timeout, and look again after each drain.
std::expected<std::optional<RxFrame>, std::string> SocketCanAdapter::poll_frame(RxSelector sel) {
    int fd;
    std::uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        if (auto f = frames_.take(sel.mask, sel.value, marks_.since(sel))) return f;
        if (fd_ < 0) return std::unexpected("Device not open");
        fd = fd_;
        generation = generation_;
    }
    // Frames for others do not end the attempt: it waits on for the rest of its read timeout.
    const auto deadline = std::chrono::steady_clock::now() + kReadTimeout;
    for (;;) {
        // Rounding up keeps a remainder of 0.3 ms from becoming a zero timeout, which would make
        // poll() spin until the deadline.
        const auto left = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        // The wait for input runs without the lock: writers and other readers go on meanwhile.
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        // Saved before the lock is taken, as later calls may overwrite errno.
        const int err = errno;
        std::lock_guard lock(mutex_);
        if (fd_ < 0) return std::unexpected("Device not open");
        // Whatever poll() said concerns the old descriptor, so it is discarded and the next
        // attempt starts on the new socket.
        if (generation_ != generation) return std::nullopt;  // another socket meanwhile
        if (ready < 0 && err != EINTR) return std::unexpected(errno_text(err));
        if (ready == 0) return std::nullopt;
        if (ready < 0) continue;
        // Another reader may have emptied the socket first; the drain then finds nothing, but the
        // frame can be in the queue.
        if (auto failed = drain_socket()) return std::unexpected(std::move(*failed));
        if (auto f = frames_.take(sel.mask, sel.value, marks_.since(sel))) return f;
    }
}

std::size_t SocketCanAdapter::queued_frames() {
    std::lock_guard lock(mutex_);
    return frames_.size();
}

void SocketCanAdapter::drop_frames(RxSelector sel) {
    std::lock_guard lock(mutex_);
    frames_.drop(sel.mask, sel.value);
}

Result<callback::CanFrame> SocketCanAdapter::can_read(std::uint8_t, std::uint32_t id, std::uint8_t frame_count) {
    return classic_read(*this, kRxNames, id, frame_count);
}

callback::CanFrame SocketCanAdapter::canfd_read(std::uint8_t slave, std::uint32_t id) {
    // Qualified because the member of the same name hides the free function.
    return can::canfd_read(*this, kRxNames, slave, id);
}

SocketCanAdapter& socketcan_adapter() {
    // Never destroyed, so the pointer held by the registered handlers stays valid during program
    // exit.
    static auto* adapter = new SocketCanAdapter();
    return *adapter;
}

// The handlers keep a plain pointer, so the adapter must outlive them. The canfd value has to
// match the one given to attach(), which decides how write() frames the data.
void install_socketcan_handlers(SocketCanAdapter& adapter, bool canfd) {
    SocketCanAdapter* a = &adapter;
    callback::register_can_tx_handler([a](std::uint8_t slave, std::uint32_t id, std::vector<std::uint8_t> data) {
        return a->write(slave, id, std::move(data));
    });
    if (canfd) {
        callback::register_can_rx_handler([a](std::uint8_t slave, std::uint32_t id, std::uint8_t) {
            return Result<callback::CanFrame>(a->canfd_read(slave, id));
        });
    } else {
        callback::register_can_rx_handler([a](std::uint8_t slave, std::uint32_t id, std::uint8_t count) {
            return a->can_read(slave, id, count);
        });
    }
}

Status open_socketcan_device(std::string_view iface, bool canfd) {
    auto fd = open_can_socket(iface, canfd);
    if (!fd) return std::unexpected(std::move(fd.error()));
    SocketCanAdapter& adapter = socketcan_adapter();
    // The socket is attached before the handlers are installed, so their first call finds it open.
    // If opening failed above, the previous socket and handlers remain in place.
    adapter.attach(*fd, canfd, std::string(iface));
    install_socketcan_handlers(adapter, canfd);
    return {};
}

// The handlers stay registered: later writes fail with "Device not open", and reads log that text
// and return an empty frame.
void close_socketcan_device() { socketcan_adapter().close(); }

}  // namespace qv::can
