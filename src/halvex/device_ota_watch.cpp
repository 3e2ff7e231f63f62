#include "halvex/device_ota_watch.hpp"

#include <cstdlib>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "utils/logging.hpp"

namespace qv::halvex {

DfuTiming dfu_timing() {
    DfuTiming t;
    if (const char* env = std::getenv("QV_DFU_REPLY_TIMEOUT_MS")) {
        char* end = nullptr;
        const long long ms = std::strtoll(env, &end, 10);
        if (end != env && *end == '\0' && ms > 0) t.reply_timeout = std::chrono::milliseconds(ms);
    }
    return t;
}

ReplyWatch::ReplyWatch(SharedDfuSession session, serial::SerialWriter writer, DfuTiming timing,
                       std::uint8_t slave_id)
    : session_(std::move(session)), writer_(std::move(writer)), timing_(timing), slave_id_(slave_id) {}

void ReplyWatch::send(std::span<const std::uint8_t> frame) {
    {
        std::lock_guard lk(m_);
        last_.assign(frame.begin(), frame.end());
        ++sends_;
        resent_ = 0;
    }
    serial::serial_write_spawn(writer_, frame);
}

void spawn_update_task(asio::awaitable<void> task, const char* name) {
    asio::co_spawn(rt::make_strand(), std::move(task), [name](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            QV_ERROR(kOtaTarget, "{} failed: {}", name, ex.what());
        } catch (...) {
            QV_ERROR(kOtaTarget, "{} failed", name);
        }
    });
}

void ReplyWatch::start(rt::CancellationToken token) { spawn_update_task(run(std::move(token)), "DFU reply watch"); }

asio::awaitable<void> ReplyWatch::run(rt::CancellationToken token) {
    using namespace asio::experimental::awaitable_operators;
    auto self = shared_from_this();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!token.is_cancelled()) {
        std::uint64_t seen;
        {
            std::lock_guard lk(m_);
            seen = sends_;
        }
        timer.expires_after(timing_.reply_timeout);
        auto woken = co_await (token.cancelled() || timer.async_wait(asio::use_awaitable));
        if (woken.index() == 0) break;
        expire(seen, token);
    }
}

void ReplyWatch::expire(std::uint64_t seen, const rt::CancellationToken& token) {
    std::vector<std::uint8_t> again;
    {
        std::lock_guard lk(m_);
        if (sends_ != seen || last_.empty()) return;
        if (resent_ + 1 < timing_.attempts) {
            ++resent_;
            QV_WARN(kOtaTarget, "[{}] No reply within {} ms, sending the last request again ({}/{})", slave_id_,
                    timing_.reply_timeout.count(), resent_ + 1, timing_.attempts);
            again = last_;
        }
    }
    if (!again.empty()) {
        serial::serial_write_spawn(writer_, again);
        return;
    }
    QV_ERROR(kOtaTarget, "[{}] No reply within {} ms after {} attempts, aborting the update", slave_id_,
             timing_.reply_timeout.count(), timing_.attempts);
    auto session = session_->lock();
    // A reset or a newer update cancels the token under this lock: then the session is not ours.
    if (!token.is_cancelled()) set_dfu_state(*session, DfuState::Aborted);
}

}  // namespace qv::halvex
