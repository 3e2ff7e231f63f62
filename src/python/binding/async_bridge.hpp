// Awaitable entry points: an operation runs as a coroutine on a worker of ASYNC_RUNTIME and
// completes an asyncio future on the event loop's thread.
//
// An operation runs on its worker and hands the finished operation to its loop's inbox, an
// eventfd that the loop watches; the worker never takes the interpreter lock to complete a
// future, the loop thread builds the result object and sets it. An operation hosted on its loop
// (requests on a Modbus port from the loop's own thread) runs on the loop's thread instead: the
// loop waits on the port itself, and the operation completes its future in place.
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
#include "utils/tagged_executor.hpp"

namespace qv::py {

// What an operation gives: a value, or the exception its future is to raise.
template <typename T>
using OpOutcome = std::expected<T, PendingError>;

// The event loop and `contextvars` context an operation runs for.
struct TaskLocals {
    Handle loop;
    Handle context;
};

class LoopInbox;

// One launched operation, shared by the entry, the coroutine, the future's done callback and
// the loop's inbox.
class Operation : public rt::TaskTag {
public:
    explicit Operation(asio::io_context& w) : worker(&w) {}
    virtual ~Operation() = default;
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    // The runtime worker the operation runs on, and never leaves.
    asio::io_context* worker;
    // Sent once, on the worker, when the future is cancelled.
    asio::cancellation_signal signal;
    TaskLocals locals;
    Handle future;
    // The future's done callback, taken off the future when the operation completes it, so that
    // only a cancellation runs it.
    Handle done_callback;
    std::shared_ptr<LoopInbox> inbox;
    // The outcome, set on the worker before delivery: an error, or a value (see make_value).
    std::optional<PendingError> error;
    bool finished = false;

    // The value as a Python object; loop thread, lock held, only when there is no error.
    virtual Ref make_value() = 0;
};

// Where an operation starts: on its worker; on the calling thread up to its first wait; or hosted
// on the calling thread's running loop (falls back to the calling thread up to the first wait
// where the loop cannot host it).
enum class Start { OnWorker, Here, OnLoop };

// Entry half, caller's thread with the lock held: finds the loop and context, creates the
// future and its done callback, hosts the operation on the loop when `start` asks and the
// loop can, and gives the future. Throws ErrorAlreadySet (no running loop, ...).
Ref prepare_launch(const std::shared_ptr<Operation>& op, Start start = Start::OnWorker);

// Delivery half, on the worker, without the lock: queues the finished operation on its loop.
void deliver(std::shared_ptr<Operation> op);
// The panic exception for an exception that escaped an operation.
PendingError panic_error(std::exception_ptr e);

// Lists a running operation on its worker, so that an entry point called from a Python callback
// inside it (the handler that runs carries the operation's tag) finds its loop and context.
class ActiveOperation {
public:
    explicit ActiveOperation(Operation* op);
    ~ActiveOperation();
    ActiveOperation(const ActiveOperation&) = delete;
    ActiveOperation& operator=(const ActiveOperation&) = delete;

private:
    Operation* op_;
};

namespace detail {

template <typename T>
class TypedOperation final : public Operation {
public:
    using Operation::Operation;
    std::optional<T> value;
    Ref make_value() override { return ToPy<T>::convert(*value); }
};

template <typename T>
asio::awaitable<void> run_operation(std::shared_ptr<TypedOperation<T>> op, asio::awaitable<OpOutcome<T>> body) {
    ActiveOperation active(op.get());
    auto r = co_await std::move(body);
    if (r)
        op->value.emplace(std::move(*r));
    else
        op->error = std::move(r.error());
    op->finished = true;
}

}  // namespace detail

// Starts `body` (an asio::awaitable<OpOutcome<T>>, which must own everything it uses) on
// `worker` and returns the asyncio future. Cancelling the future cancels the coroutine at its
// next suspension; a held context lock is released by unwinding.
//
// With Start::Here, a call from a Python thread runs the body on that thread up to its first
// wait (taking a free context lock, writing a request) and hands it to the worker only then:
// the worker is woken by the reply instead of by the request. With Start::OnLoop the body stays
// on the loop's thread for as long as what it waits on is completed there. Only bodies that
// never block the thread may start either way; they hold the interpreter lock meanwhile.
template <typename T>
Ref spawn_awaitable_on(asio::io_context& worker, asio::awaitable<OpOutcome<T>> body, Start start = Start::OnWorker) {
    auto op = std::make_shared<detail::TypedOperation<T>>(worker);
    Ref future = prepare_launch(op, start);
    auto& signal = op->signal;
    rt::TaggedExecutor<asio::io_context::executor_type> ex(worker.get_executor(), op);
    std::optional<rt::StartHere> here;
    std::optional<rt::LoopWindow> window;
    if (op->loop)
        window.emplace(op->loop);
    else if (start != Start::OnWorker && !rt::on_runtime_thread())
        here.emplace(op.get());
    asio::co_spawn(ex, detail::run_operation<T>(op, std::move(body)),
                   asio::bind_cancellation_slot(signal.slot(), [op](std::exception_ptr e) mutable {
                       if (e)
                           op->error = panic_error(e);
                       else if (!op->finished)
                           op->error = PendingError{nullptr, "operation ended without a result"};
                       deliver(std::move(op));
                   }));
    return future;
}

// The same on a worker of its own (operations that belong to no connection yet).
template <typename T>
Ref spawn_awaitable(asio::awaitable<OpOutcome<T>> body) {
    return spawn_awaitable_on<T>(rt::async_runtime(), std::move(body));
}

}  // namespace qv::py
