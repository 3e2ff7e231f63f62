// A bounded broadcast channel: one sender, any number of independent receivers. The channel
// keeps the last `capacity` items; sending never waits and overwrites the oldest item. A
// receiver that fell more than `capacity` items behind is told how many it lost (Lagged) and
// moves on to the oldest item still held. Closing (dropping the sender) is in band: receivers
// still get every item they have not taken, then Closed.
//
// Receiving works from plain threads (try_receive, receive_for with a timeout) and from asio
// coroutines (async_receive, completion void(std::error_code, RecvResult<T>); cancelling it
// through its cancellation slot completes it with operation_aborted and loses no item).
// Every receive hands out its own copy of the item.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/system_executor.hpp>

namespace qv {

struct RecvError {
    enum class Kind : std::uint8_t {
        Lagged,   // `missed` items were overwritten before this receiver took them
        Closed,   // the sender is gone and every item has been taken
        Empty,    // try_receive only: nothing new yet
        Timeout,  // receive_for only: nothing new within the timeout
    };
    Kind kind;
    std::uint64_t missed = 0;

    bool operator==(const RecvError&) const = default;
};

template <typename T>
using RecvResult = std::expected<T, RecvError>;

namespace detail {

template <typename T>
struct BroadcastShared {
    using Item = std::shared_ptr<const T>;
    // Called outside the lock, after the waiter has left the list.
    using Wake = std::move_only_function<void(bool cancelled)>;
    struct Waiter {
        std::uint64_t id;
        Wake wake;
    };

    explicit BroadcastShared(std::size_t capacity) : slots(capacity) {}

    // The next item for a receiver at `next`, with `m` held.
    std::expected<Item, RecvError> poll(std::uint64_t& next) {
        const std::uint64_t cap = slots.size();
        const std::uint64_t oldest = tail > cap ? tail - cap : 0;
        if (next < oldest) {
            const std::uint64_t missed = oldest - next;
            next = oldest;
            return std::unexpected(RecvError{RecvError::Kind::Lagged, missed});
        }
        if (next < tail) return slots[next++ % cap];
        return std::unexpected(RecvError{closed ? RecvError::Kind::Closed : RecvError::Kind::Empty});
    }

    // Removes the waiter `id`; its wake function, or null when it was already woken.
    Wake remove_waiter(std::uint64_t id) {
        for (auto it = waiters.begin(); it != waiters.end(); ++it) {
            if (it->id == id) {
                Wake w = std::move(it->wake);
                waiters.erase(it);
                return w;
            }
        }
        return {};
    }

    std::mutex m;
    std::condition_variable cv;
    std::vector<Item> slots;  // allocated once
    std::uint64_t tail = 0;   // sequence number of the next item sent
    bool closed = false;
    std::vector<Waiter> waiters;
    std::uint64_t next_waiter_id = 0;
};

template <typename T>
RecvResult<T> copy_out(const std::expected<std::shared_ptr<const T>, RecvError>& r) {
    if (!r) return std::unexpected(r.error());
    return T(**r);
}

}  // namespace detail

template <typename T>
class BroadcastReceiver {
    using Shared = detail::BroadcastShared<T>;

public:
    // Moving a receiver that has a receive pending is not allowed.
    BroadcastReceiver(BroadcastReceiver&& other) noexcept
        : s_(std::move(other.s_)), next_(other.next_), pending_(std::exchange(other.pending_, 0)) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
        if (this != &other) {
            drop_pending();
            s_ = std::move(other.s_);
            next_ = other.next_;
            pending_ = std::exchange(other.pending_, 0);
        }
        return *this;
    }
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() { drop_pending(); }

    RecvResult<T> try_receive() {
        std::unique_lock lk(s_->m);
        auto r = s_->poll(next_);
        lk.unlock();
        return detail::copy_out<T>(r);
    }

    // Blocks the calling thread until an item, Lagged or Closed, or Timeout.
    RecvResult<T> receive_for(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::unique_lock lk(s_->m);
        for (;;) {
            auto r = s_->poll(next_);
            if (r || r.error().kind != RecvError::Kind::Empty) {
                lk.unlock();
                return detail::copy_out<T>(r);
            }
            if (s_->cv.wait_until(lk, deadline) == std::cv_status::timeout) {
                r = s_->poll(next_);
                if (!r && r.error().kind == RecvError::Kind::Empty)
                    return std::unexpected(RecvError{RecvError::Kind::Timeout});
                lk.unlock();
                return detail::copy_out<T>(r);
            }
        }
    }

    // The sequence number of the next item this receiver takes (items are numbered from 0 as
    // they are sent), and of the next item the channel will carry: so whether an item was sent
    // before a given moment can be told from its number.
    std::uint64_t position() const { return next_; }
    std::uint64_t published() const {
        std::lock_guard lk(s_->m);
        return s_->tail;
    }

    // Completes with the next item, Lagged or Closed (never Empty or Timeout). One pending
    // receive per receiver at a time.
    template <typename Token>
    auto async_receive(Token&& token) {
        return asio::async_initiate<Token, void(std::error_code, RecvResult<T>)>(
            [this](auto handler) { start(std::move(handler)); }, token);
    }

private:
    template <typename>
    friend class BroadcastSender;

    BroadcastReceiver(std::shared_ptr<Shared> s, std::uint64_t next) : s_(std::move(s)), next_(next) {}

    template <typename Handler>
    struct Op {
        using Executor = asio::associated_executor_t<Handler, asio::system_executor>;
        using Work = std::decay_t<decltype(asio::prefer(std::declval<Executor>(),
                                                        asio::execution::outstanding_work.tracked))>;

        explicit Op(Handler h)
            : handler(std::move(h)),
              work(asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                                asio::execution::outstanding_work.tracked)) {}

        void complete(std::error_code ec, RecvResult<T> result) {
            Work ex = work;  // the lambda takes the op over, work guard included
            asio::post(ex, [op = std::move(*this), ec, result = std::move(result)]() mutable {
                if (op.slot.is_connected()) op.slot.clear();
                std::move(op.handler)(ec, std::move(result));
            });
        }

        Handler handler;
        Work work;
        asio::cancellation_slot slot;
    };

    struct Cancel {
        std::weak_ptr<Shared> shared;
        std::uint64_t id;
        void operator()(asio::cancellation_type_t type) const {
            if (type == asio::cancellation_type::none) return;
            auto s = shared.lock();
            if (!s) return;
            typename Shared::Wake w;
            {
                std::lock_guard lk(s->m);
                w = s->remove_waiter(id);
            }
            if (w) w(true);
        }
    };

    template <typename Handler>
    void start(Handler handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto op = std::make_shared<Op<Handler>>(std::move(handler));
        std::unique_lock lk(s_->m);
        auto r = s_->poll(next_);
        if (r || r.error().kind != RecvError::Kind::Empty) {
            lk.unlock();
            op->complete({}, detail::copy_out<T>(r));
            return;
        }
        const std::uint64_t id = ++s_->next_waiter_id;
        pending_ = id;
        // The cancel handler names the waiter by id only, so a late signal finds nothing.
        if (slot.is_connected()) {
            op->slot = slot;
            slot.template emplace<Cancel>(Cancel{s_, id});
        }
        s_->waiters.push_back({id, [this, op, id](bool cancelled) {
                                   if (pending_ == id) pending_ = 0;
                                   if (cancelled) {
                                       op->complete(asio::error::operation_aborted,
                                                    std::unexpected(RecvError{RecvError::Kind::Closed}));
                                       return;
                                   }
                                   op->complete({}, try_receive());
                               }});
    }

    // A receive still pending on this receiver is dropped unrun, never woken into a dead one.
    void drop_pending() {
        if (!s_ || pending_ == 0) return;
        typename Shared::Wake w;
        {
            std::lock_guard lk(s_->m);
            w = s_->remove_waiter(std::exchange(pending_, 0));
        }
    }

    std::shared_ptr<Shared> s_;
    std::uint64_t next_ = 0;
    std::uint64_t pending_ = 0;  // id of the pending async receive, 0 when none
};

template <typename T>
class BroadcastSender {
    using Shared = detail::BroadcastShared<T>;

public:
    explicit BroadcastSender(std::size_t capacity) : s_(std::make_shared<Shared>(capacity == 0 ? 1 : capacity)) {}
    BroadcastSender(BroadcastSender&&) noexcept = default;
    BroadcastSender& operator=(BroadcastSender&&) = delete;
    BroadcastSender(const BroadcastSender&) = delete;
    ~BroadcastSender() { close(); }

    // Never waits: when the channel is full the oldest item is overwritten.
    void send(T value) {
        auto item = std::make_shared<const T>(std::move(value));
        std::vector<typename Shared::Waiter> woken;
        {
            std::lock_guard lk(s_->m);
            const std::uint64_t cap = s_->slots.size();
            std::swap(s_->slots[s_->tail % cap], item);  // the overwritten item dies outside the lock
            ++s_->tail;
            woken.swap(s_->waiters);
        }
        s_->cv.notify_all();
        for (auto& w : woken) w.wake(false);
    }

    // A receiver that sees the items sent after this call.
    BroadcastReceiver<T> subscribe() const {
        std::lock_guard lk(s_->m);
        return BroadcastReceiver<T>(s_, s_->tail);
    }

    void close() {
        if (!s_) return;
        std::vector<typename Shared::Waiter> woken;
        {
            std::lock_guard lk(s_->m);
            if (s_->closed) return;
            s_->closed = true;
            woken.swap(s_->waiters);
        }
        s_->cv.notify_all();
        for (auto& w : woken) w.wake(false);
    }

private:
    std::shared_ptr<Shared> s_;
};

}  // namespace qv
