// Awaitable entry points: an operation runs as a coroutine on ASYNC_RUNTIME and completes an
// asyncio future on the event loop's thread.
#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <optional>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>

#include "python/binding/convert.hpp"
#include "utils/runtime.hpp"

namespace qv::py {

// What an operation gives: a value, or the exception its future is to raise.
template <typename T>
using OpOutcome = std::expected<T, PendingError>;

// The event loop and `contextvars` context an operation runs for.
struct TaskLocals {
    Handle loop;
    Handle context;
};

// One launched operation: its future, its loop, and the one-shot cancel signal that the
// future's done callback sends on the operation's strand.
struct Launch {
    struct Shared {
        explicit Shared(rt::Strand s) : strand(std::move(s)) {}
        rt::Strand strand;
        asio::cancellation_signal signal;
        TaskLocals locals;
        Handle future;
    };
    Ref future;
    std::shared_ptr<Shared> shared;
};

// Entry half, caller's thread with the lock held: finds the loop and context, creates the
// future and its done callback. Throws ErrorAlreadySet (no running loop, ...).
Launch prepare_launch();

// Delivery half, any thread without the lock: completes the future unless it was cancelled.
// `make_value` runs with the lock held; `error` wins when set.
struct Delivery {
    std::function<Ref()> make_value;
    std::optional<PendingError> error;
};
void deliver(const std::shared_ptr<Launch::Shared>& shared, Delivery delivery);
// The panic exception for an exception that escaped an operation.
PendingError panic_error(std::exception_ptr e);

// Marks the calling coroutine's strand as running an operation, so that an entry point
// called from a Python callback inside it finds the operation's loop and context.
class ActiveOperation {
public:
    explicit ActiveOperation(std::shared_ptr<Launch::Shared> shared);
    ~ActiveOperation();
    ActiveOperation(const ActiveOperation&) = delete;
    ActiveOperation& operator=(const ActiveOperation&) = delete;

private:
    std::shared_ptr<Launch::Shared> shared_;
};

namespace detail {

template <typename T>
struct OpState {
    std::optional<OpOutcome<T>> outcome;
};

template <typename T, typename Op>
asio::awaitable<void> run_operation(std::shared_ptr<Launch::Shared> shared, std::shared_ptr<OpState<T>> state,
                                    Op op) {
    ActiveOperation active(shared);
    state->outcome.emplace(co_await std::move(op));
}

}  // namespace detail

// Starts `op` (an asio::awaitable<OpOutcome<T>>, which must own everything it uses) and
// returns the asyncio future. Cancelling the future cancels the coroutine at its next
// suspension; a held context lock is released by unwinding.
template <typename T>
Ref spawn_awaitable(asio::awaitable<OpOutcome<T>> op) {
    Launch launch = prepare_launch();
    auto shared = launch.shared;
    auto state = std::make_shared<detail::OpState<T>>();
    asio::co_spawn(shared->strand, detail::run_operation<T>(shared, state, std::move(op)),
                   asio::bind_cancellation_slot(shared->signal.slot(), [shared, state](std::exception_ptr e) {
                       Delivery d;
                       if (e) {
                           d.error = panic_error(e);
                       } else if (!state->outcome) {
                           d.error = PendingError{nullptr, "operation ended without a result"};
                       } else if (!*state->outcome) {
                           d.error = state->outcome->error();
                       } else {
                           d.make_value = [state] { return ToPy<T>::convert(**state->outcome); };
                       }
                       deliver(shared, std::move(d));
                   }));
    return std::move(launch.future);
}

}  // namespace qv::py
