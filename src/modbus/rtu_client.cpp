#include "modbus/rtu_client.hpp"

#include <sys/epoll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "utils/crc.hpp"
#include "utils/logging.hpp"

namespace qv::modbus {

namespace {

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string errno_text(int err) { return std::system_category().message(err); }

// Writes what the port takes at once of `frame` from `sent` on: 0 when all of it went out,
// EAGAIN when the port is full, another errno when the write failed.
int write_pending(int handle, std::span<const std::uint8_t> frame, std::size_t& sent) {
    while (sent < frame.size()) {
        const ssize_t n = ::write(handle, frame.data() + sent, frame.size() - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? errno : EAGAIN;
    }
    return 0;
}

constexpr const char* kTarget = "qv_halvex_sdk::modbus::rtu_client";

void log_discarded(std::size_t n) { QV_DEBUG(kTarget, "discarded {} bytes that answer no request in flight", n); }

}  // namespace

RtuClient::RtuClient(serial::SerialStream stream, std::uint8_t slave) : slave_(slave) {
    auto ex = stream.descriptor().get_executor();
    line_ = std::make_shared<Line>(std::move(stream), ex);
    tx_.reserve(kMaxFrame);
}

namespace {

using Clock = std::chrono::steady_clock;
// How often the deadline timer looks in while no request is in flight.
constexpr auto kIdleBeat = std::chrono::milliseconds(100);
// How soon it looks again at a request whose wait it cancelled, until the request has ended.
constexpr auto kRecheck = std::chrono::milliseconds(1);

Clock::time_point at_ticks(std::int64_t ticks) { return Clock::time_point(Clock::duration(ticks)); }

}  // namespace

void RtuClient::beat(const std::shared_ptr<Line>& line, Clock::time_point at) {
    line->next_beat.store(at.time_since_epoch().count(), std::memory_order_release);
    line->timer.expires_at(at);
    line->timer.async_wait([weak = std::weak_ptr<Line>(line)](std::error_code ec) {
        auto l = weak.lock();
        // Cancelled: moved to another time (a new wait is in place) or the port was closed.
        if (!l || ec) return;
        const auto now = Clock::now();
        if (!l->in_flight.load(std::memory_order_acquire)) {
            beat(l, now + kIdleBeat);
            return;
        }
        const auto deadline = at_ticks(l->deadline.load(std::memory_order_acquire));
        if (now < deadline) {
            beat(l, deadline);
            return;
        }
        l->timed_out.store(true, std::memory_order_release);
        beat(l, now + kRecheck);
        l->expire();
    });
}

void RtuClient::arm(Clock::time_point deadline) {
    line_->timed_out.store(false, std::memory_order_relaxed);
    line_->deadline.store(deadline.time_since_epoch().count(), std::memory_order_relaxed);
    line_->in_flight.store(true, std::memory_order_release);
    // The first request starts the beat; from then on the timer is touched on its own worker
    // only. A beat further away than this deadline (a shorter timeout than the idle period) is
    // pulled in there.
    if (!line_->beating.exchange(true)) {
        beat(line_, deadline);
    } else if (deadline < at_ticks(line_->next_beat.load(std::memory_order_acquire))) {
        asio::post(line_->timer.get_executor(), [line = line_, deadline] {
            if (line->in_flight.load(std::memory_order_acquire) &&
                deadline < at_ticks(line->next_beat.load(std::memory_order_acquire)))
                beat(line, deadline);
        });
    }
}

asio::awaitable<ModbusResult<std::size_t>> RtuClient::exchange(FunctionCode function, RequestTimeout timeout) {
    // The take-over is this request's alone, however it ends.
    bool accept_late = std::exchange(accept_late_, false);
    if (!line_) co_return std::unexpected(ModbusError::transport("disconnected"));
    // A request made on the thread of the loop it is hosted on is waited on by that loop; any
    // other by the worker's reactor. No request is in flight here: the port moves freely.
    rt::LoopHost* host = rt::current_loop_host();
    bool on_loop = host && line_->use_loop(host, line_);
    if (!on_loop) {
        if (auto s = line_->use_worker(); !s) co_return std::unexpected(ModbusError::transport(s.error().message()));
    }
    request_out_ = false;
    rx_have_ = 0;
    rx_len_ = 0;
    // Nothing answers a write to the broadcast address: it is done once it is out.
    answered_ = !(tx_[0] == BROADCAST_SLAVE && (function == FunctionCode::WriteSingleRegister ||
                                                function == FunctionCode::WriteMultipleRegisters));
    adopted_ = 0;
    lead_ = RtuLateReplies::Lead::Own;
    if (line_->late.live()) {
        std::lock_guard lk(line_->m);
        // Its reply is weighed against late ones only while some are expected; none become so
        // while it is in flight.
        line_->late.begin(ReplyShape::of_request(tx_));
        if (!accept_late) {
            line_->late.forget_last();
        } else if (!line_->late.mid_reply()) {
            // The replies it takes over may already wait in the port: they answer it, so the
            // port is not drained.
            adopted_ = line_->late.adopt(tx_);
            accept_late = false;
        }
    }
    // However the request ends, what may still come of it is accounted for. A request given
    // up by its caller (cancelled: it unwinds) is retried by no one.
    struct Done {
        RtuClient& c;
        RequestTimeout timeout;
        int unwinding = std::uncaught_exceptions();
        ~Done() {
            c.account_for_request(timeout, std::uncaught_exceptions() == unwinding);
            c.line_->in_flight.store(false, std::memory_order_release);
        }
    } done{*this, timeout};
    if (adopted_ == 0 && (line_->stale || line_->late.live())) {
        if (auto s = co_await settle(on_loop, accept_late); !s) co_return std::unexpected(std::move(s.error()));
        // A wait that ended on the quiet bound handed the request to the worker: the port goes
        // with it.
        if (on_loop && !rt::current_loop_host()) {
            on_loop = false;
            if (auto s = line_->use_worker(); !s) co_return std::unexpected(ModbusError::transport(s.error().message()));
        }
    }

    deadline_ = Clock::now() + timeout;
    arm(deadline_);
    // Whatever ends the request early (an error, the deadline, cancellation) leaves the port
    // stale until a whole reply has been read.
    line_->stale = true;
    if (on_loop) co_return co_await transfer_on_loop(function, answered_);
    co_return co_await transfer(function, answered_);
}

void RtuClient::account_for_request(RequestTimeout timeout, bool returned) {
    const bool awaited = request_out_ && answered_;
    const bool whole = rx_len_ != 0 && rx_have_ == rx_len_;
    const bool doubtful = lead_ == RtuLateReplies::Lead::Doubtful;
    if (adopted_ == 0 && !doubtful && (!awaited || whole)) return;
    // Its own reply is missing unless its head came (an exception that a late reply could
    // have been as well leaves it missing all the same); the attempts it took over stay
    // missing. Each is expected until one timeout after this request's deadline, the latest
    // of theirs.
    const unsigned missing = adopted_ + (awaited && (rx_len_ == 0 || doubtful) ? 1u : 0u);
    const auto now = Clock::now().time_since_epoch().count();
    const auto from = std::max(now, deadline_.time_since_epoch().count());
    std::lock_guard lk(line_->m);
    RtuLateReplies& late = line_->late;
    late.note(tx_, missing, from, timeout.count(), returned);
    if (!awaited) return;
    if (rx_len_ != 0 && rx_have_ < rx_len_)
        late.expect_rest(rx_len_ - rx_have_, now, timeout.count());
    else if (rx_len_ == 0 && rx_have_ != 0)
        late.feed(rx_.data(), rx_have_, now);  // a head that fits no reply of it, or not whole
    else if (rx_len_ != 0 && rx_have_ > rx_len_)
        late.feed(rx_.data() + rx_len_, rx_have_ - rx_len_, now);
}

asio::awaitable<ModbusResult<void>> RtuClient::settle(bool on_loop, bool accept_late) {
    Line& l = *line_;
    auto& fd = l.stream.descriptor();
    const ReplyShape shape = ReplyShape::of_request(tx_);
    std::size_t drained = 0;
    bool announced = false;
    for (;;) {
        const ssize_t n = ::read(l.fd, rx_.data(), rx_.size());
        if (n > 0) {
            {
                std::lock_guard lk(l.m);
                l.late.feed(rx_.data(), static_cast<std::size_t>(n), Clock::now().time_since_epoch().count());
            }
            log_discarded(static_cast<std::size_t>(n));
            // A line that keeps talking is not drained for ever: past a few replies' worth,
            // whatever still comes meets the request's own reply checks unless it must wait.
            drained += static_cast<std::size_t>(n);
            if (drained < 4 * kMaxReply) continue;
        } else if (n == 0) {
            co_return std::unexpected(ModbusError::transport("End of file"));
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EAGAIN) {
            co_return std::unexpected(ModbusError::transport(errno_text(errno)));
        }
        std::optional<RtuLateReplies::Ticks> until;
        {
            std::lock_guard lk(l.m);
            // Once no reply is cut off mid-way, the replies it may take over are known.
            if (accept_late && !l.late.mid_reply()) {
                adopted_ = l.late.adopt(tx_);
                accept_late = false;
            }
            until = l.late.hold(shape, Clock::now().time_since_epoch().count());
        }
        if (!until) break;
        if (n > 0) continue;
        if (!announced) {
            announced = true;
            QV_DEBUG(kTarget, "request to slave {} held back: a reply still on its way could pass for its own",
                     shape.slave);
        }
        // The port is empty and a late reply may still come: wait for it, the bound or a
        // cancellation (which leaves it expected by the next request).
        arm(at_ticks(*until));
        if (on_loop) {
            const int r = co_await wait_on_loop();
            if (r == LoopWait::kAborted && !l.timed_out) throw std::system_error(asio::error::operation_aborted);
        } else {
            auto [ec] = co_await fd.async_wait(asio::posix::descriptor_base::wait_read, as_tuple);
            if (ec == asio::error::operation_aborted && !l.timed_out) throw std::system_error(ec);
            if (ec && ec != asio::error::operation_aborted)
                co_return std::unexpected(ModbusError::transport(ec.message()));
        }
    }
    l.stale = false;
    co_return ModbusResult<void>{};
}

std::optional<ModbusError> RtuClient::took(FunctionCode function, std::size_t n) {
    rx_have_ += n;
    // A late reply that comes before this one's is told apart by its head.
    if (rx_len_ == 0 && line_->late.live()) {
        RtuLateReplies::Stripped r;
        {
            std::lock_guard lk(line_->m);
            r = line_->late.strip(rx_.data(), rx_have_, Clock::now().time_since_epoch().count());
        }
        rx_have_ = r.kept;
        lead_ = r.lead;
        if (r.dropped) log_discarded(r.dropped);
    }
    // An exception that may be a late reply's is not this one's head while a reply may follow.
    if (rx_len_ == 0 && rx_have_ >= 3 && lead_ != RtuLateReplies::Lead::Undecided) {
        if (auto e = check_head(function)) return e;
        rx_len_ = reply_length(function, rx_.data());
    }
    return std::nullopt;
}

std::optional<ModbusResult<std::size_t>> RtuClient::look_again(FunctionCode function) {
    for (;;) {
        const ssize_t n = ::read(line_->fd, rx_.data() + rx_have_, rx_.size() - rx_have_);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) {
            if (auto e = took(function, static_cast<std::size_t>(n))) return std::unexpected(std::move(*e));
            if (rx_len_ != 0 && rx_have_ >= rx_len_) return check_reply(rx_len_, rx_have_);
            // A read that left room took all there was.
            if (rx_have_ == rx_.size()) continue;
        }
        break;
    }
    // No reply of its slave followed the exception by the deadline: it answers the request it
    // was sent for.
    if (lead_ != RtuLateReplies::Lead::Undecided) return std::nullopt;
    lead_ = RtuLateReplies::Lead::Doubtful;
    if (auto e = check_head(function)) return std::unexpected(std::move(*e));
    rx_len_ = reply_length(function, rx_.data());
    return check_reply(rx_len_, rx_have_);
}

// Writes tx_ and reads the reply, each straight from the descriptor: the port is waited on only
// when it cannot take or give bytes at once.
asio::awaitable<ModbusResult<std::size_t>> RtuClient::transfer(FunctionCode function, bool answered) {
    auto& fd = line_->stream.descriptor();
    const int handle = fd.native_handle();
    auto failed = [&](std::error_code ec) -> ModbusError {
        if (line_->timed_out) return ModbusError::timeout();
        return ModbusError::transport(ec.message());
    };
    // An abandoned operation unwinds here; the port's wait was cancelled with it.
    auto abandoned = [&](std::error_code ec) {
        return ec == asio::error::operation_aborted && !line_->timed_out;
    };

    for (std::size_t sent = 0;;) {
        const int err = write_pending(handle, tx_, sent);
        if (err == 0) break;
        if (err != EAGAIN) co_return std::unexpected(failed(std::error_code(err, std::system_category())));
        auto [ec] = co_await fd.async_wait(asio::posix::descriptor_base::wait_write, as_tuple);
        if (abandoned(ec)) throw std::system_error(ec);
        if (ec) co_return std::unexpected(failed(ec));
    }
    request_out_ = true;
    if (!answered) {
        line_->stale = false;
        co_return std::size_t{0};
    }

    // Each read takes whatever has arrived, up to a whole buffer: a reply comes in one read,
    // and a read that leaves room tells the reactor not to try the next read before the port
    // is ready. Bytes past the reply's end mark the port stale.
    while (rx_len_ == 0 || rx_have_ < rx_len_) {
        auto [ec, n] =
            co_await fd.async_read_some(asio::buffer(rx_.data() + rx_have_, rx_.size() - rx_have_), as_tuple);
        if (abandoned(ec)) throw std::system_error(ec);
        if (ec) {
            if (ec == asio::error::operation_aborted) {
                if (auto r = look_again(function)) co_return std::move(*r);
            }
            co_return std::unexpected(failed(ec));
        }
        if (auto e = took(function, n)) co_return std::unexpected(std::move(*e));
    }
    co_return check_reply(rx_len_, rx_have_);
}

// The same with the loop's thread waiting on the port: the request is written at once, and the
// reply is read when the loop has seen the port readable.
asio::awaitable<ModbusResult<std::size_t>> RtuClient::transfer_on_loop(FunctionCode function, bool answered) {
    const int handle = line_->fd;
    // Nothing but the loop's reader, the deadline or a cancellation ends a wait.
    auto ended = [&](int r) -> std::optional<ModbusError> {
        if (r == LoopWait::kReady) return std::nullopt;
        if (r == LoopWait::kAborted && !line_->timed_out) throw std::system_error(asio::error::operation_aborted);
        return ModbusError::timeout();
    };

    for (std::size_t sent = 0;;) {
        const int err = write_pending(handle, tx_, sent);
        if (err == 0) break;
        if (err != EAGAIN) co_return std::unexpected(ModbusError::transport(errno_text(err)));
        line_->watch_writable(true);
        const int r = co_await wait_on_loop();
        line_->watch_writable(false);
        if (auto e = ended(r)) co_return std::unexpected(std::move(*e));
    }
    request_out_ = true;
    if (!answered) {
        line_->stale = false;
        co_return std::size_t{0};
    }

    bool ready = false;  // the port was seen readable since the last read
    while (rx_len_ == 0 || rx_have_ < rx_len_) {
        if (!ready) {
            const int r = co_await wait_on_loop();
            if (auto e = ended(r)) {
                if (auto got = look_again(function)) co_return std::move(*got);
                co_return std::unexpected(std::move(*e));
            }
            ready = true;
            continue;
        }
        const ssize_t n = ::read(handle, rx_.data() + rx_have_, rx_.size() - rx_have_);
        if (n == 0) co_return std::unexpected(ModbusError::transport("End of file"));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) co_return std::unexpected(ModbusError::transport(errno_text(errno)));
            ready = false;
            continue;
        }
        if (auto e = took(function, static_cast<std::size_t>(n))) co_return std::unexpected(std::move(*e));
        // A read that left room took all there was.
        ready = rx_have_ == rx_.size();
    }
    co_return check_reply(rx_len_, rx_have_);
}

std::optional<ModbusError> RtuClient::check_head(FunctionCode function) const {
    const auto fc = static_cast<std::uint8_t>(function);
    if (rx_[0] != slave_)
        return ModbusError::protocol(fmt::format("reply from slave {}, expected slave {}", rx_[0], slave_));
    if (!answers(rx_[1], function))
        return ModbusError::protocol(
            fmt::format("reply with function code 0x{:02X}, expected 0x{:02X}", rx_[1], fc));
    return std::nullopt;
}

ModbusResult<std::size_t> RtuClient::check_reply(std::size_t len, std::size_t have) {
    if (have == len) line_->stale = false;
    const std::uint16_t calculated = crc16_modbus(std::span<const std::uint8_t>(rx_.data(), len - 2));
    const std::uint16_t received = static_cast<std::uint16_t>(rx_[len - 2] | rx_[len - 1] << 8);
    if (calculated != received)
        return std::unexpected(ModbusError::protocol(
            fmt::format("invalid CRC: received 0x{:04X}, calculated 0x{:04X}", received, calculated)));
    if (rx_[1] & 0x80) return std::unexpected(ModbusError::exception(rx_[2]));
    return len;
}

asio::awaitable<int> RtuClient::wait_on_loop() {
    LoopWait* wait = &line_->wait;
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(int)>(
        [wait](auto handler) {
            static_assert(std::is_same_v<decltype(handler), LoopWait::Handler>);
            auto slot = asio::get_associated_cancellation_slot(handler);
            wait->handler.emplace(std::move(handler));
            if (slot.is_connected()) slot.template emplace<WaitCancel>(WaitCancel{wait});
            wait->state.store(LoopWait::kWaiting, std::memory_order_release);
        },
        asio::use_awaitable);
}

bool RtuClient::LoopWait::finish(int result) {
    int expected = kWaiting;
    if (!state.compare_exchange_strong(expected, kResuming, std::memory_order_acq_rel)) return false;
    Handler h = std::move(*handler);
    handler.reset();
    state.store(kIdle, std::memory_order_release);
    // Through the request's executor: at once on the loop's thread, or on the worker (which
    // then keeps the operation).
    auto ex = asio::get_associated_executor(h);
    asio::dispatch(ex, [h = std::move(h), result]() mutable { std::move(h)(result); });
    return true;
}

RtuClient::LoopBinding::~LoopBinding() { ::close(ep); }

void RtuClient::LoopBinding::on_ready() {
    if (auto l = line.lock()) l->ready_on_loop(this);
}

void RtuClient::Line::ready_on_loop(LoopBinding* binding) {
    std::size_t dropped = 0;
    {
        // Never waits with the interpreter lock held: a port busy elsewhere is looked at again
        // on the loop's next round.
        std::unique_lock lk(m, std::try_to_lock);
        if (!lk || on_loop != binding) return;
        if (wait.state.load(std::memory_order_acquire) != LoopWait::kWaiting) {
            if (in_flight.load(std::memory_order_acquire)) return;
            // Between a failed attempt and its retry the bytes may be the retry's answer: they
            // stay in the port, which leaves the set until a request comes.
            if (late.adoptable()) {
                leave_loop();
                return;
            }
            // Bytes that no request waits for are dropped here, or the loop would be called
            // for them again and again; they count towards a reply still awaited.
            std::uint8_t sink[kMaxReply];
            const ssize_t n = ::read(fd, sink, sizeof sink);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                // A port that hung up stays readable: out of the set until a request comes.
                leave_loop();
            }
            if (n <= 0) return;
            late.feed(sink, static_cast<std::size_t>(n), Clock::now().time_since_epoch().count());
            dropped = static_cast<std::size_t>(n);
        }
    }
    if (dropped)
        log_discarded(dropped);
    else
        wait.finish(LoopWait::kReady);
}

bool RtuClient::Line::use_loop(rt::LoopHost* host, const std::shared_ptr<Line>& self) {
    LoopBinding* binding = nullptr;
    for (auto it = bindings.begin(); it != bindings.end();) {
        if ((*it)->gone.load(std::memory_order_acquire)) {
            // Its loop closed: nothing watches its set any more.
            std::lock_guard lk(m);
            if (on_loop == it->get()) leave_loop();
            it = bindings.erase(it);
            continue;
        }
        if ((*it)->host == host) binding = it->get();
        ++it;
    }
    if (!binding) {
        const int ep = ::epoll_create1(EPOLL_CLOEXEC);
        if (ep < 0) return false;
        auto made = std::make_shared<LoopBinding>(ep, host, self);
        if (!host->watch(ep, made)) return false;
        bindings.push_back(made);
        binding = made.get();
    }
    std::lock_guard lk(m);
    if (on_loop == binding) return true;
    leave_loop();
    if (!released) {
        (void)stream.descriptor().release();
        released = true;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    if (::epoll_ctl(binding->ep, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    on_loop = binding;
    return true;
}

void RtuClient::Line::leave_loop() {
    if (!on_loop) return;
    ::epoll_ctl(on_loop->ep, EPOLL_CTL_DEL, fd, nullptr);
    on_loop = nullptr;
}

Status RtuClient::Line::use_worker() {
    std::lock_guard lk(m);
    leave_loop();
    if (released) {
        std::error_code ec;
        stream.descriptor().assign(fd, ec);
        if (ec) return fail(ec.message());
        released = false;
    }
    return {};
}

void RtuClient::Line::watch_writable(bool on) {
    std::lock_guard lk(m);
    if (!on_loop) return;
    epoll_event ev{};
    ev.events = on ? EPOLLIN | EPOLLOUT : EPOLLIN;
    ::epoll_ctl(on_loop->ep, EPOLL_CTL_MOD, fd, &ev);
}

void RtuClient::Line::expire() {
    {
        std::lock_guard lk(m);
        if (!released) {
            std::error_code ignored;
            stream.descriptor().cancel(ignored);
        }
    }
    wait.finish(LoopWait::kTimedOut);
}

Status RtuClient::Line::close_port() {
    std::lock_guard lk(m);
    for (auto& b : bindings) b->unused.store(true, std::memory_order_release);
    leave_loop();
    if (released) {
        released = false;
        if (::close(std::exchange(fd, -1)) != 0) return fail(errno_text(errno));
        return {};
    }
    fd = -1;
    return stream.close();
}

RtuClient::Line::~Line() {
    for (auto& b : bindings) b->unused.store(true, std::memory_order_release);
    if (released && fd >= 0) ::close(fd);
}

asio::awaitable<ModbusResult<std::vector<std::uint16_t>>> RtuClient::read_registers(RegisterRequest req,
                                                                                   RequestTimeout timeout) {
    encode_rtu_request_into(tx_, req, slave_);
    auto len = co_await exchange(req.function, timeout);
    if (!len) co_return std::unexpected(std::move(len.error()));
    const std::size_t byte_count = rx_[2];
    if (byte_count % 2 != 0)
        co_return std::unexpected(ModbusError::protocol(fmt::format("odd byte count {} in reply", byte_count)));
    if (byte_count / 2 != req.count_or_value)
        co_return std::unexpected(ModbusError::protocol(
            fmt::format("expected {} registers, received {}", req.count_or_value, byte_count / 2)));
    std::vector<std::uint16_t> values(byte_count / 2);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = be16(&rx_[3 + 2 * i]);
    co_return values;
}

asio::awaitable<ModbusResult<void>> RtuClient::write(RegisterRequest req, RequestTimeout timeout) {
    encode_rtu_request_into(tx_, req, slave_);
    auto len = co_await exchange(req.function, timeout);
    if (!len) co_return std::unexpected(std::move(len.error()));
    if (slave_ == BROADCAST_SLAVE) co_return ModbusResult<void>{};
    // Both replies echo address and value (single) or address and quantity (multiple).
    if (std::memcmp(rx_.data() + 2, tx_.data() + 2, 4) != 0)
        co_return std::unexpected(ModbusError::protocol(fmt::format(
            "reply echoes address {} and {} {}, request had {} and {}", be16(&rx_[2]),
            req.function == FunctionCode::WriteSingleRegister ? "value" : "quantity", be16(&rx_[4]),
            be16(&tx_[2]), be16(&tx_[4]))));
    co_return ModbusResult<void>{};
}

asio::awaitable<ModbusResult<std::vector<std::uint16_t>>> RtuClient::read_holding_registers(
    std::uint16_t address, std::uint16_t count, RequestTimeout timeout) {
    return read_registers({FunctionCode::ReadHoldingRegisters, address, count}, timeout);
}

asio::awaitable<ModbusResult<std::vector<std::uint16_t>>> RtuClient::read_input_registers(
    std::uint16_t address, std::uint16_t count, RequestTimeout timeout) {
    return read_registers({FunctionCode::ReadInputRegisters, address, count}, timeout);
}

asio::awaitable<ModbusResult<void>> RtuClient::write_single_register(std::uint16_t address, std::uint16_t value,
                                                                     RequestTimeout timeout) {
    return write({FunctionCode::WriteSingleRegister, address, value}, timeout);
}

asio::awaitable<ModbusResult<void>> RtuClient::write_multiple_registers(std::uint16_t address,
                                                                        std::span<const std::uint16_t> values,
                                                                        RequestTimeout timeout) {
    return write({FunctionCode::WriteMultipleRegisters, address, 0, values}, timeout);
}

// Work on the worker may still share the line (a deadline being moved, the timer's handler):
// the port is closed here all the same, so that a client let go of frees its port at once.
Status RtuClient::release_line() {
    if (!line_) return {};
    auto s = line_->close_port();
    // The timer belongs to its handler: it is stopped on its own worker.
    auto line = std::move(line_);
    asio::post(line->timer.get_executor(), [line] { line->timer.cancel(); });
    return s;
}

RtuClient::~RtuClient() { (void)release_line(); }

asio::awaitable<Status> RtuClient::disconnect() { co_return release_line(); }

}  // namespace qv::modbus
