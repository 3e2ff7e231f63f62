// Running coroutines on ASYNC_RUNTIME from GoogleTest, each on its own strand, with a
// cancellation signal that the test can fire.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "utils/runtime.hpp"

namespace qv::testing {

class Task {
public:
    template <typename Awaitable>
    explicit Task(Awaitable op) : strand_(rt::make_strand()), sig_(std::make_shared<asio::cancellation_signal>()) {
        auto promise = std::make_shared<std::promise<void>>();
        done_ = promise->get_future();
        asio::co_spawn(strand_, std::move(op),
                       asio::bind_cancellation_slot(sig_->slot(), [promise](std::exception_ptr e) {
                           if (e)
                               promise->set_exception(e);
                           else
                               promise->set_value();
                       }));
    }
    Task(Task&&) = default;

    // Emitted on the task's strand, as the runtime's rules ask.
    void cancel() {
        asio::post(strand_, [s = sig_] { s->emit(asio::cancellation_type::terminal); });
    }
    // Runs `f` on the task's strand, with the task's cancellation signal at hand.
    void on_strand(std::function<void(asio::cancellation_signal&)> f) {
        asio::post(strand_, [s = sig_, f = std::move(f)] { f(*s); });
    }
    bool finished_within(std::chrono::milliseconds d) {
        return done_.wait_for(d) == std::future_status::ready;
    }
    // Rethrows the coroutine's exception, if any.
    void get() { done_.get(); }
    // True when the coroutine ended with asio's operation_aborted.
    bool aborted() {
        try {
            done_.get();
        } catch (const asio::system_error& e) {
            return e.code() == asio::error::operation_aborted;
        }
        return false;
    }

private:
    rt::Strand strand_;
    std::shared_ptr<asio::cancellation_signal> sig_;
    std::future<void> done_;
};

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

}  // namespace qv::testing
