// A cancellation token shared by its clones: cancelling any clone cancels them all, once and
// for good. Background tasks race their work against `cancelled()`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

namespace qv::rt {

class CancellationToken {
public:
    CancellationToken() : state_(std::make_shared<State>()) {}

    // Copies are clones of one token.
    CancellationToken(const CancellationToken&) = default;
    CancellationToken& operator=(const CancellationToken&) = default;

    void cancel() const;
    bool is_cancelled() const;

    // Completes once the token is cancelled (at once when it already is). Cancelling the
    // awaiting coroutine ends the wait with operation_aborted.
    asio::awaitable<void> cancelled() const;

private:
    struct State {
        std::mutex m;
        bool cancelled = false;
        std::uint64_t next_id = 0;
        std::vector<std::pair<std::uint64_t, std::function<void()>>> wakers;
    };
    // Registers `wake` to be called on cancellation; 0 when the token is cancelled already.
    std::uint64_t add_waker(std::function<void()> wake) const;
    void remove_waker(std::uint64_t id) const;

    std::shared_ptr<State> state_;
};

}  // namespace qv::rt
