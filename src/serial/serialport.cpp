/*
 * Turns one open serial descriptor into a reader and a writer over a shared StreamCore, and moves
 * bytes through them with non-blocking system calls. Both connection functions end in split, which
 * sets the non-blocking mode that the loops in read_some and write_all depend on. Those loops try
 * the call first and wait for readiness only when the port has nothing to give or take.
 * serial_write_spawn queues a copied buffer on one strand, where write_job takes the writer's
 * lock, writes and logs the outcome.
 */
#include "serial/serialport.hpp"
#include "proto/redaction.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "utils/logging.hpp"
#include "utils/text.hpp"

namespace qv::serial {

namespace {

constexpr const char* kTarget = "qv_halvex_sdk::serial::serialport";

constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// One strand starts every write job, so jobs reach their writer's lock in spawn order.
const rt::Strand& write_strand() {
    // Allocated once and never deleted, so no static destructor tears the strand down at process
    // exit while a job may still refer to it.
    static rt::Strand* strand = new rt::Strand(rt::make_strand());
    return *strand;
}

asio::awaitable<Status> wait_ready(StreamCore& core, asio::posix::descriptor_base::wait_type type) {
    auto [ec] = co_await core.stream.descriptor().async_wait(type, as_tuple);
    if (ec) co_return fail(ec.message());
    co_return Status{};
}

// Takes both arguments by value: the coroutine frame has to own them, because the spawning
// function returns without waiting for the job.
asio::awaitable<void> write_job(SerialWriter writer, std::vector<std::uint8_t> buf) {
    Status result;
    {
        // Held for the whole buffer, including waits between partial writes, so the bytes of two
        // jobs cannot interleave.
        auto half = co_await writer->lock();
        result = co_await within_write_deadline(half->write_all(buf));
        if (result) QV_DEBUG(kTarget, "serial_write {} bytes: {}", buf.size(), proto::loggable_frame(buf));
    }
    // The lock is released by the end of the block above, before this reference goes. If it was
    // the last one to the connection, the port closes and on_close runs here, ahead of the error
    // log.
    writer.reset();
    if (!result) QV_ERROR(kTarget, "serial_write failed: {}", result.error().message());
}

}  // namespace

asio::awaitable<Result<std::size_t>> ReadHalf::read_some(std::span<std::uint8_t> buf) {
    const int fd = core_->stream.native_handle();
    for (;;) {
        ssize_t n;
        int err;
        {
            // The mutex must be released before the co_await below, since the coroutine may resume
            // on another thread. errno is saved under the lock, before another call can change it.
            std::lock_guard lk(core_->mu);
            n = ::read(fd, buf.data(), buf.size());
            err = errno;
        }
        if (n > 0) co_return static_cast<std::size_t>(n);
        if (n == 0) co_return std::size_t{0};
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) co_return fail(std::system_category().message(err));
        if (auto s = co_await wait_ready(*core_, asio::posix::descriptor_base::wait_read); !s)
            co_return std::unexpected(std::move(s.error()));
    }
}

WriteHalf::WriteHalf(std::shared_ptr<StreamCore> core) : core_(std::move(core)) {}

// Resumes after partial writes: if the port takes 6 of 10 bytes and then reports EAGAIN, done is 6
// and the next write offers the remaining 4. Empty data succeeds without a system call. After an
// error, the first done bytes have already been accepted. The caller keeps data alive until this
// completes.
asio::awaitable<Status> WriteHalf::write_all(std::span<const std::uint8_t> data) {
    const int fd = core_->stream.native_handle();
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n;
        int err;
        {
            std::lock_guard lk(core_->mu);
            n = ::write(fd, data.data() + done, data.size() - done);
            err = errno;
        }
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) co_return fail("failed to write whole buffer");
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) co_return fail(std::system_category().message(err));
        if (auto s = co_await wait_ready(*core_, asio::posix::descriptor_base::wait_write); !s) co_return s;
    }
    co_return Status{};
}

StreamCore::~StreamCore() {
    // With a callback set, the stream is closed explicitly first, so that the callback finds the
    // port released. It must not throw, because an exception leaving a destructor terminates the
    // process.
    if (!on_close) return;
    (void)stream.close();
    on_close();
}

namespace {

Result<std::pair<SerialReader, SerialWriter>> split(SerialStream stream, std::function<void()> on_close) {
    // Marked non-blocking once here, so that the two halves' readiness waits never update the
    // descriptor's state concurrently.
    std::error_code ec;
    stream.descriptor().non_blocking(true, ec);
    if (ec) return fail(ec.message());
    auto core = std::make_shared<StreamCore>(std::move(stream), std::move(on_close));
    return std::pair{rt::make_guarded<ReadHalf>(core), rt::make_guarded<WriteHalf>(core)};
}

}  // namespace

Result<std::pair<SerialReader, SerialWriter>> open_serial_connection(std::string_view port_name,
                                                                     std::uint32_t baudrate,
                                                                     std::function<void()> on_close) {
    auto stream = open_serial_port(port_name, baudrate);
    if (!stream) return std::unexpected(std::move(stream.error()));
    QV_INFO(kTarget, "Connected to port: {}", port_name);
    return split(std::move(*stream), std::move(on_close));
}

Result<std::pair<SerialReader, SerialWriter>> share_serial_connection(SerialStream& stream,
                                                                      std::function<void()> on_close) {
    // The duplicate has its own number but the same open file description, so the non-blocking
    // flag that split sets applies to the original descriptor too. Closing either one leaves the
    // other open.
    const int fd = ::fcntl(stream.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail(std::system_category().message(errno));
    SerialStream shared(asio::posix::stream_descriptor(rt::async_runtime().get_executor(), fd));
    // A split that fails closes the descriptor without `on_close`: nothing was handed out.
    return split(std::move(shared), std::move(on_close));
}

void serial_write_spawn(SerialWriter writer, std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> buf(data.begin(), data.end());
    QV_DEBUG(kTarget, "serial_write_spawn called with {} bytes: {}", buf.size(), proto::loggable_frame(buf));
    // A job that suspends on the writer's lock lets the next one start, and the FIFO lock then
    // keeps them in order. write_job logs failed writes itself; this handler reports only
    // exceptions that escape it.
    asio::co_spawn(write_strand(), write_job(std::move(writer), std::move(buf)), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            QV_ERROR(kTarget, "serial_write failed: {}", ex.what());
        } catch (...) {
            QV_ERROR(kTarget, "serial_write failed: unknown error");
        }
    });
}

}  // namespace qv::serial
