/*
 * Drives a ZQWL CAN adapter on a serial port with blocking calls on the caller's thread. Opening
 * picks a rate code, configures and starts the channel, then installs the CAN TX and RX handlers.
 * Received bytes go from the port through one parser into a queue of CAN frames and a queue of
 * config replies, from which the readers take what they wait for. The port, its buffers and the
 * session number are guarded by mutex_; the list of contexts that share the port has users_mutex_,
 * taken second where both are needed.
 */
#include "can/zqwl.hpp"
#include "proto/redaction.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "utils/logging.hpp"
#include "utils/text.hpp"

namespace qv::can {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr const char* kTarget = kZqwlTarget;
constexpr RxNames kRxNames{"ZQWL", kZqwlTarget};
// Limits one read attempt as a whole, for CAN frames and for config replies alike, not each single
// poll within it.
constexpr milliseconds kReadTimeout{10};
// Reads of what waits in the line before a request: a line that never runs dry cannot hold it.
constexpr int kMaxDrainReads = 64;
// A port that takes no bytes for this long is stuck.
constexpr milliseconds kWriteTimeout{1000};
// The id from which the write handlers mark a frame as extended.
constexpr std::uint32_t kFirstExtendedId = 0x800;

std::string errno_text(int err) { return std::system_category().message(err); }

// The port is read with blocking polls on the caller's thread. Its descriptor belongs to an
// io_context that never runs, so its readiness never wakes the async runtime.
asio::io_context& idle_context() {
    // Allocated once and never destroyed, so a port that is still open when the process ends does
    // not outlive its context.
    static auto* ctx = new asio::io_context();
    return *ctx;
}

// Whether input arrived within `wait`.
ZqwlResult<bool> wait_readable(int fd, milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, static_cast<int>(wait.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return std::unexpected(ZqwlError::io(errno_text(errno)));
    // poll also reports a hang-up or an error as ready. What it was shows only in the read that
    // follows.
    return ready > 0;
}

// What is there to read, without waiting. 0: nothing (or end of file).
ZqwlResult<std::size_t> read_available(int fd, std::span<std::uint8_t> buf) {
    // Relies on a non-blocking descriptor: an empty line then gives EAGAIN, which becomes 0. A
    // read cut short by a signal is simply repeated.
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return std::unexpected(ZqwlError::io(errno_text(errno)));
    }
}

// Writes first and polls only when the port takes nothing. The deadline is set once for the whole
// call, so progress does not extend it. After an error part of the data may already be out.
ZqwlResult<void> write_port(int fd, std::span<const std::uint8_t> data) {
    const auto deadline = Clock::now() + kWriteTimeout;
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(ZqwlError::io(errno_text(errno)));
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        // This test must come before the poll, which takes a negative timeout as no limit at all.
        // The cast rounds down, so less than 1 ms left already counts as timed out.
        if (left.count() <= 0) return std::unexpected(ZqwlError::io("write timed out"));
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
            return std::unexpected(ZqwlError::io(errno_text(errno)));
    }
    return {};
}

// Weak pointers have no ==, so two are the same when neither orders before the other by owner.
// This compares the shared ownership, not the address, and works for expired pointers too.
bool same_context(const std::weak_ptr<const void>& a, const std::weak_ptr<const void>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

ZqwlResult<std::vector<ZqwlPortInfo>> list_zqwl_ports(serial::PortSource& source) {
    auto ports = source.enumerate();
    if (!ports) return std::unexpected(ZqwlError::io(fmt::format("Failed to list ports: {}", ports.error().message())));
    std::vector<ZqwlPortInfo> out;
    for (const auto& p : *ports) {
        // Both ends of the product id range are included. The kind is tested first, as the ids
        // only mean something for a USB port.
        if (p.kind != serial::PortKind::Usb || p.vid != kZqwlVid || p.pid < kZqwlFirstPid || p.pid > kZqwlLastPid)
            continue;
        // A macOS adapter shows up as /dev/cu.X and /dev/tty.X: only the first is kept.
        if (p.port_name.starts_with("/dev/tty.")) continue;
        out.push_back(ZqwlPortInfo{p.port_name, p.serial_number, p.pid, p.vid, p.pid});
    }
    return out;
}

bool ZqwlAdapter::is_open() const {
    std::lock_guard lock(mutex_);
    return port_.has_value();
}

ZqwlResult<void> ZqwlAdapter::open(std::string_view port_name, std::uint32_t arb_baudrate,
                                   std::uint32_t data_baudrate, bool canfd) {
    // Worked out before the lock and before any port is touched: a pair of rates without a code
    // leaves an open connection as it was.
    auto code = zqwl_rate_code(arb_baudrate, data_baudrate);
    if (!code) return std::unexpected(code.error());
    {
        std::lock_guard lock(mutex_);
        if (port_ && port_name_ == port_name) {
            QV_INFO(kTarget, "ZQWL device already open on {}, reusing connection", port_name);
            reset();
        } else {
            // The old port is closed before the new one is tried. If that fails, the adapter ends
            // up closed and does not fall back to the old port.
            if (port_) close_port();
            auto port = serial::open_serial_port(port_name, ZQWL_SERIAL_BAUDRATE, idle_context().get_executor());
            if (!port) return std::unexpected(ZqwlError::io(port.error().message()));
            port_.emplace(std::move(*port));
            port_name_.emplace(port_name);
            // A new number for each opened port. poll_frame uses it to notice that its descriptor
            // was replaced during a wait, and users_in_session to tell a close in this session
            // from one in an earlier session.
            ++session_;
            QV_DEBUG(kTarget, "ZQWL device opened: {} @ {}bps", port_name, ZQWL_SERIAL_BAUDRATE);
            if (auto configured = configure(*code); !configured) return configured;
        }
    }
    QV_INFO(kTarget, "ZQWL {} device initialized: port={}, arb_baud={}, data_baud={}", canfd ? "CANFD" : "CAN",
            port_name, arb_baudrate, data_baudrate);
    return {};
}

// Sends the bit rate, then the start command, giving the device time after each. Runs with mutex_
// held, so other users of the adapter wait for all of it: at least 10 + 50 + 100 + 50 = 210 ms. A
// failed send ends it, whereas a missing reply is only logged.
ZqwlResult<void> ZqwlAdapter::configure(std::uint8_t rate_code) {
    if (auto sent = send_config_frame(zqwl_bitrate_frame(rate_code)); !sent) return sent;
    std::this_thread::sleep_for(milliseconds(10));
    if (read_config_response())
        QV_DEBUG(kTarget, "config_can_channel: consumed config response");
    else
        QV_DEBUG(kTarget, "config_can_channel: no config response (OK, may arrive later)");
    if (auto sent = send_config_frame(zqwl_start_frame()); !sent) return sent;
    std::this_thread::sleep_for(milliseconds(50));
    if (read_config_response())
        QV_DEBUG(kTarget, "start_can: consumed config response");
    else
        QV_DEBUG(kTarget, "start_can: no config response (OK, may arrive later)");
    QV_INFO(kTarget, "✅ CAN channels enabled (CAN0={}, CAN1={})", true, false);
    QV_INFO(kTarget, "⏳ Waiting for CAN to start...");
    std::this_thread::sleep_for(milliseconds(100));
    reset();
    // The second pause and reset throw away what came in after the first one, so that the first
    // real read starts from an empty line.
    std::this_thread::sleep_for(milliseconds(50));
    reset();
    QV_DEBUG(kTarget, "✅ Buffer cleared, ready to communicate");
    return {};
}

// Empties every place where old data can sit: the unparsed bytes, both queues, and the kernel's
// input and output for the port. A half frame left in buffer_ would otherwise be joined to the
// next bytes read. The caller holds mutex_.
void ZqwlAdapter::reset() {
    buffer_.clear();
    rx_.frames.clear();
    rx_.configs.clear();
    if (port_) (void)::tcflush(port_->native_handle(), TCIOFLUSH);
}

// Does nothing when no port is open. The caller holds mutex_. The unparsed bytes go too, since the
// next port's input is appended to the same buffer.
void ZqwlAdapter::close_port() {
    if (!port_) return;
    (void)port_->close();
    port_.reset();
    port_name_.reset();
    buffer_.clear();
    rx_.frames.clear();
    QV_DEBUG(kTarget, "ZQWL device closed");
}

// Closes the port whoever still uses it; the list of contexts is not consulted here.
void ZqwlAdapter::close() {
    std::lock_guard lock(mutex_);
    close_port();
    QV_INFO(kTarget, "ZQWL CAN device closed");
}

ZqwlResult<void> ZqwlAdapter::send_config_frame(const ZqwlConfigFrame& frame) {
    if (!port_) return std::unexpected(ZqwlError::of(ZqwlError::Kind::DeviceNotOpen));
    const auto bytes = encode_zqwl_config_frame(frame);
    QV_DEBUG(kTarget, "Sending config frame: {}", proto::loggable_frame(bytes));
    return write_port(port_->native_handle(), bytes);
}

// Makes one read and parses what has gathered so far. A read can end in the middle of a frame,
// hence the appending to buffer_, and a count above 0 does not mean that a frame is complete. Both
// queues are filled whatever the caller waits for; for_config changes only the logging. The caller
// holds mutex_.
ZqwlResult<std::size_t> ZqwlAdapter::take_input(bool for_config) {
    if (!port_) return std::unexpected(ZqwlError::of(ZqwlError::Kind::DeviceNotOpen));
    auto n = read_available(port_->native_handle(), read_buf_);
    if (!n || *n == 0) return n;
    const auto got = std::span<const std::uint8_t>(read_buf_).first(*n);
    if (for_config) QV_DEBUG(kTarget, "Read {} bytes for config: {}", *n, hex_list(got));
    buffer_.insert(buffer_.end(), got.begin(), got.end());
    parse_zqwl_buffer(buffer_, rx_);
    return n;
}

ZqwlResult<ZqwlConfigFrame> ZqwlAdapter::read_config_response() {
    if (auto f = rx_.configs.pop()) {
        QV_DEBUG(kTarget, "Returning buffered config frame");
        return *f;
    }
    const auto deadline = Clock::now() + kReadTimeout;
    for (;;) {
        // Rounding up makes a rest of 0.4 ms a wait of 1 ms. Rounded down it would be 0 and end
        // the attempt early.
        const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::unexpected(ZqwlError::of(ZqwlError::Kind::Timeout));
        if (!port_) return std::unexpected(ZqwlError::of(ZqwlError::Kind::DeviceNotOpen));
        auto ready = wait_readable(port_->native_handle(), std::min(left, kReadTimeout));
        if (!ready) return std::unexpected(ready.error());
        auto n = *ready ? take_input(true) : ZqwlResult<std::size_t>(0);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) {
            // After a hang-up the port can be ready and still give 0 bytes. The pause keeps the
            // loop from spinning until the deadline.
            std::this_thread::sleep_for(milliseconds(1));
            continue;
        }
        if (auto f = rx_.configs.pop()) {
            QV_DEBUG(kTarget, "Returning parsed config frame");
            return *f;
        }
    }
}

ZqwlResult<void> ZqwlAdapter::send_can_frame(const ZqwlCanFrame& frame) {
    if (!port_) return std::unexpected(ZqwlError::of(ZqwlError::Kind::DeviceNotOpen));
    QV_DEBUG(kTarget, "Sending CAN frame - ID: 0x{:X}, Data: {}", frame.id,
             proto::loggable_frame(frame.data.bytes()));
    return write_port(port_->native_handle(), encode_zqwl_can_frame(frame).span());
}

// One attempt to get a frame that matches `sel`: first from the queue, then from the port for at
// most 10 ms. An empty optional means that nothing came in this attempt, an error that the port is
// closed or failed.
std::expected<std::optional<RxFrame>, std::string> ZqwlAdapter::poll_frame(RxSelector sel) {
    auto frame = [](const ZqwlCanFrame& f) { return RxFrame{f.id, f.data}; };
    int fd;
    std::uint64_t session;
    {
        std::lock_guard lock(mutex_);
        if (auto f = rx_.frames.take(sel.mask, sel.value, marks_.since(sel))) {
            QV_DEBUG(kTarget, "Returning buffered frame - ID: 0x{:X}", f->id);
            return frame(*f);
        }
        if (!port_) return std::unexpected(ZqwlError::of(ZqwlError::Kind::DeviceNotOpen).display());
        // Copied while the lock is held, because the wait below runs without it and the port may
        // be closed or replaced meanwhile.
        fd = port_->native_handle();
        session = session_;
    }
    // Input that is not the awaited frame (a heartbeat, another id's reply) does not end the
    // attempt: it waits on for the rest of its read timeout.
    const auto deadline = Clock::now() + kReadTimeout;
    for (;;) {
        // If a heartbeat arrives after 3 ms, the next pass waits only the remaining 7 ms. At 0 the
        // poll is skipped and the attempt counts as timed out.
        const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
        // The wait for input runs without the lock: writers and other readers go on meanwhile.
        auto ready = left.count() > 0 ? wait_readable(fd, left) : ZqwlResult<bool>(false);
        std::lock_guard lock(mutex_);
        // The state of the port is checked before the outcome of the wait: once the port was
        // closed or replaced, an error in `ready` belongs to the old descriptor and must not be
        // reported for the new one.
        if (!port_) return std::unexpected(ZqwlError::of(ZqwlError::Kind::DeviceNotOpen).display());
        if (session_ != session) return std::nullopt;  // reopened meanwhile: this wait told nothing
        if (!ready) return std::unexpected(ready.error().display());
        if (!*ready) {
            QV_TRACE(kTarget, "Read timeout");
            return std::nullopt;
        }
        auto n = take_input(false);
        if (!n) return std::unexpected(n.error().display());
        // Another reader may have taken the bytes between the poll and the lock. If the awaited
        // frame was among them it is now in the queue, where the next attempt looks first.
        if (*n == 0) {
            QV_TRACE(kTarget, "No data available");
            return std::nullopt;
        }
        if (auto f = rx_.frames.take(sel.mask, sel.value, marks_.since(sel))) {
            if (sel.mask != 0)
                QV_TRACE(kTarget, "Returning parsed frame - ID: 0x{:X}", f->id);
            else
                QV_DEBUG(kTarget, "Returning parsed frame - ID: 0x{:X}", f->id);
            return frame(*f);
        }
    }
}

std::size_t ZqwlAdapter::queued_frames() {
    std::lock_guard lock(mutex_);
    return rx_.frames.size();
}

std::uint64_t ZqwlAdapter::damaged_input() {
    std::lock_guard lock(mutex_);
    return rx_.damaged;
}

void ZqwlAdapter::drop_frames(RxSelector sel) {
    std::lock_guard lock(mutex_);
    rx_.frames.drop(sel.mask, sel.value);
}

// Takes in waiting input, marks the request and sends it, all under one lock, so no other request
// or read gets between the mark and the send. `error_format` needs one placeholder, for the error
// text.
Status ZqwlAdapter::write_handler(const char* error_format, ZqwlCanFrame frame) {
    ZqwlResult<void> sent;
    {
        std::lock_guard lock(mutex_);
        // Input that piled up while nobody read (heartbeats, late replies) is taken in first:
        // late replies are then dropped below, and none of it can use up a read of the reply.
        for (int i = 0; i < kMaxDrainReads; ++i) {
            auto n = take_input(false);
            // A read that does not fill read_buf_ has emptied the line, while a full one may have
            // left more. A read error also just ends the loop; on a closed port the send below
            // then reports it.
            if (!n || *n < read_buf_.size()) break;
        }
        // Has to stand after the reads above, so that their frames count as older than the
        // request, and before the send, so that the reply counts as newer.
        mark_request(rx_.frames, marks_, rx_.frames.advance(), frame.id, frame.flag_b, kRxNames);
        sent = send_can_frame(frame);
    }
    if (!sent) return fail(fmt::format(fmt::runtime(error_format), sent.error().display()));
    return {};
}

namespace {

ZqwlCanFrame tx_frame(std::uint32_t id, const std::vector<std::uint8_t>& data, bool canfd) {
    ZqwlCanFrame f;
    f.data.assign(data);
    f.id = id;
    // The value alone decides: 0x7FF, the largest 11-bit id, goes out as a standard frame and
    // 0x800 as an extended one.
    f.extended = id >= kFirstExtendedId;
    f.flag_b = canfd;
    f.flag_d = canfd;
    return f;
}

// The length field has seven bits: a longer frame cannot be put on the wire.
Status check_length(std::size_t n, const char* error_format) {
    if (n <= FrameData::kCapacity) return {};
    return fail(fmt::format(fmt::runtime(error_format),
                            ZqwlError::of(ZqwlError::Kind::InvalidFrameLength, n).display()));
}

}  // namespace

Status ZqwlAdapter::can_write(std::uint8_t, std::uint32_t id, std::vector<std::uint8_t> data) {
    constexpr const char* kFormat = "ZQWL send error: {}";
    // Checked before the frame is built and before the lock is taken, so data that is too long
    // neither touches the port nor marks a request.
    if (auto ok = check_length(data.size(), kFormat); !ok) return ok;
    return write_handler(kFormat, tx_frame(id, data, false));
}

Status ZqwlAdapter::canfd_write(std::uint8_t slave, std::uint32_t id, std::vector<std::uint8_t> data) {
    constexpr const char* kFormat = "ZQWL CANFD send error: {}";
    QV_DEBUG(kTarget, "ZQWL CANFD TX: slave_id=0x{:02X}, can_id=0x{:08X}, data={}", slave, id,
             proto::loggable_frame(data));
    if (auto ok = check_length(data.size(), kFormat); !ok) return ok;
    return write_handler(kFormat, tx_frame(id, data, true));
}

Result<callback::CanFrame> ZqwlAdapter::can_read(std::uint8_t, std::uint32_t id, std::uint8_t frame_count) {
    // The shared read rules come back to this object through poll_frame, queued_frames and
    // drop_frames, which lock mutex_ themselves. It must not be held here.
    return classic_read(*this, kRxNames, id, frame_count);
}

callback::CanFrame ZqwlAdapter::canfd_read(std::uint8_t slave, std::uint32_t id) {
    // The can:: is needed: without it the name would find this member and not the shared function.
    return can::canfd_read(*this, kRxNames, slave, id);
}

// Finds the entry of a context or adds one, first dropping the entries of contexts that are gone.
// The caller holds users_mutex_, and the reference is good only until the list changes again.
ZqwlAdapter::User& ZqwlAdapter::user_of(const std::weak_ptr<const void>& ctx) {
    std::erase_if(users_, [](const User& u) { return u.ctx.expired(); });
    auto it = std::find_if(users_.begin(), users_.end(), [&](const User& u) { return same_context(u.ctx, ctx); });
    if (it != users_.end()) return *it;
    return users_.emplace_back(User{ctx, 0});
}

void ZqwlAdapter::track_context(const std::weak_ptr<const void>& ctx) {
    // Takes only the list's own mutex, so registering a context does not wait for an open or a
    // write that holds mutex_.
    std::lock_guard lock(users_mutex_);
    (void)user_of(ctx);
}

// Counts the living contexts that have not closed the present session. In session 3, a user with
// closed_in 3 is done, while one with closed_in 1 closed an earlier session and counts again.
// Needs both mutexes, as it reads session_ and the list.
std::size_t ZqwlAdapter::users_in_session() const {
    return static_cast<std::size_t>(std::count_if(users_.begin(), users_.end(), [&](const User& u) {
        return u.closed_in != session_ && !u.ctx.expired();
    }));
}

// Keeps the port and returns the number of remaining users, or closes it and returns {true, 0}.
// With no port open it also reports a release. The caller holds mutex_, which stops the port from
// changing between the count and the close.
ZqwlAdapter::Release ZqwlAdapter::close_unless_used() {
    if (port_) {
        std::lock_guard users_lock(users_mutex_);
        if (const std::size_t others = users_in_session(); others > 0) return Release{false, others};
    }
    close_port();
    QV_INFO(kTarget, "ZQWL CAN device closed");
    return Release{true, 0};
}

ZqwlAdapter::Release ZqwlAdapter::close_for_context(const std::weak_ptr<const void>& ctx) {
    std::lock_guard lock(mutex_);
    if (port_) {
        // The inner block gives users_mutex_ back before close_unless_used locks it again. With
        // two contexts on the port, the first to close gets {false, 1}, and the second closes the
        // port and gets {true, 0}. Closing twice from one context changes nothing for the other.
        std::lock_guard users_lock(users_mutex_);
        user_of(ctx).closed_in = session_;
    }
    return close_unless_used();
}

ZqwlAdapter::Release ZqwlAdapter::close_if_unused() {
    std::lock_guard lock(mutex_);
    return close_unless_used();
}

ZqwlAdapter& zqwl_adapter() {
    // Never destroyed, because the installed handlers keep a plain pointer to it and may still be
    // called late in the life of the process.
    static auto* adapter = new ZqwlAdapter();
    return *adapter;
}

void install_zqwl_handlers(ZqwlAdapter& adapter, bool canfd) {
    // The handlers copy this pointer and do not own the adapter, which must outlive them. Both are
    // set for the same mode, so sending and reading follow the same rules.
    ZqwlAdapter* a = &adapter;
    if (canfd) {
        callback::register_can_tx_handler([a](std::uint8_t slave, std::uint32_t id, std::vector<std::uint8_t> data) {
            return a->canfd_write(slave, id, std::move(data));
        });
        callback::register_can_rx_handler([a](std::uint8_t slave, std::uint32_t id, std::uint8_t) {
            // The CAN FD read has no error result and is wrapped as a success. The frame count
            // passed by the registry is not used in this mode.
            return Result<callback::CanFrame>(a->canfd_read(slave, id));
        });
    } else {
        callback::register_can_tx_handler([a](std::uint8_t slave, std::uint32_t id, std::vector<std::uint8_t> data) {
            return a->can_write(slave, id, std::move(data));
        });
        callback::register_can_rx_handler([a](std::uint8_t slave, std::uint32_t id, std::uint8_t count) {
            return a->can_read(slave, id, count);
        });
    }
}

ZqwlResult<void> open_zqwl_device(std::string_view port_name, std::uint32_t arb_baudrate, std::uint32_t data_baudrate,
                                  bool canfd) {
    ZqwlAdapter& adapter = zqwl_adapter();
    // The handlers are installed only after a successful open, so a failed one leaves those
    // registered before in place.
    if (auto opened = adapter.open(port_name, arb_baudrate, data_baudrate, canfd); !opened) return opened;
    install_zqwl_handlers(adapter, canfd);
    return {};
}

// The handlers stay registered. A write after this fails with the device-not-open error until a
// port is opened again.
void close_zqwl_device() { zqwl_adapter().close(); }

}  // namespace qv::can
