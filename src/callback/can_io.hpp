// Where the CAN frame exchanges of an operation run. An adapter handler does blocking I/O on
// its port (a reply is polled for up to a few hundred milliseconds), so with an adapter
// installed the exchange runs on the blocking pool and the async worker stays free. The
// Python callbacks run in place, on the operation's own thread: a callback may call back
// into the SDK, which relies on knowing that it runs inside the operation.
#pragma once

#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "callback/callback_rs.hpp"
#include "utils/runtime.hpp"

namespace qv::callback {

// Runs `f`, a call of can_write / can_read or a sequence of them, and gives its result.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> run_can_io(F f) {
    if (has_can_adapter()) co_return co_await rt::offload(std::move(f));
    co_return f();
}

}  // namespace qv::callback
