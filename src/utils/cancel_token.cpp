#include "utils/cancel_token.hpp"

#include <algorithm>

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace qv::rt {

void CancellationToken::cancel() const {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> wakers;
    {
        std::lock_guard lk(state_->m);
        if (state_->cancelled) return;
        state_->cancelled = true;
        wakers.swap(state_->wakers);
    }
    for (auto& [id, wake] : wakers) wake();
}

bool CancellationToken::is_cancelled() const {
    std::lock_guard lk(state_->m);
    return state_->cancelled;
}

std::uint64_t CancellationToken::add_waker(std::function<void()> wake) const {
    std::lock_guard lk(state_->m);
    if (state_->cancelled) return 0;
    const std::uint64_t id = ++state_->next_id;
    state_->wakers.emplace_back(id, std::move(wake));
    return id;
}

void CancellationToken::remove_waker(std::uint64_t id) const {
    std::lock_guard lk(state_->m);
    std::erase_if(state_->wakers, [id](const auto& w) { return w.first == id; });
}

asio::awaitable<void> CancellationToken::cancelled() const {
    const auto ex = co_await asio::this_coro::executor;
    // The timer never expires by itself; the token's waker cancels it on the timer's own
    // executor, since timers are not safe to touch from other threads.
    auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    // A clone keeps the state alive for as long as the wait lasts.
    const CancellationToken self = *this;
    const std::uint64_t id = self.add_waker([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
    if (id == 0) co_return;
    struct Unregister {
        const CancellationToken& token;
        std::uint64_t id;
        ~Unregister() { token.remove_waker(id); }
    } unregister{self, id};
    co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (self.is_cancelled()) co_return;
    throw asio::system_error(asio::error::operation_aborted);
}

}  // namespace qv::rt
