// Blocking work of a synchronous module function (adapter I/O, waits for an adapter's lock):
// it runs on the runtime's blocking pool while the calling thread gives up the interpreter
// lock, so Python threads and the async workers go on meanwhile.
#pragma once

#include <future>
#include <type_traits>
#include <utility>

#include <asio/post.hpp>

#include "python/binding/py.hpp"
#include "utils/runtime.hpp"

namespace qv::python {

// Runs `f` on the blocking pool and gives its result; the caller holds the interpreter lock.
template <typename F>
std::invoke_result_t<F&> run_blocking(F f) {
    using R = std::invoke_result_t<F&>;
    std::packaged_task<R()> task(std::move(f));
    auto done = task.get_future();
    asio::post(rt::blocking_pool(), std::move(task));
    py::NoGil released;
    return done.get();
}

}  // namespace qv::python
