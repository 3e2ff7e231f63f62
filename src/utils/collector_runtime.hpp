// COLLECTOR_RUNTIME: the process-wide runtime that runs the data collectors' loops, apart
// from ASYNC_RUNTIME so that a collector at full rate never delays a request's worker. Its
// workers (COLLECTOR_THREADS of them, 4 by default) each run an io_context of their own, as
// ASYNC_RUNTIME's do; a collection loop stays on one worker for its whole run. Built on first
// use; never stopped or destroyed.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string_view>

#include <asio/io_context.hpp>

#include "utils/error.hpp"

namespace qv::rt {

inline constexpr std::size_t kDefaultCollectorThreads = 4;
inline constexpr const char* kCollectorThreadName = "collector-worker";

// The worker count that a COLLECTOR_THREADS value asks for: an optional '+' and one or more
// ASCII digits that fit in 64 bits; anything else (unset included) gives the default. A valid
// 0 is refused with "Worker threads cannot be set to 0".
[[nodiscard]] Result<std::size_t> collector_threads_from(std::optional<std::string_view> value);

class CollectorRuntime {
public:
    std::size_t workers() const;
    // The worker for a new collection loop, in turn.
    asio::io_context& next_worker();

private:
    friend Result<CollectorRuntime*> collector_runtime();
    explicit CollectorRuntime(std::size_t workers);
    struct Worker;
    Worker* workers_;
    std::size_t count_;
    std::atomic<std::size_t> next_{0};
};

// The runtime, built at the first call that succeeds, with the count COLLECTOR_THREADS gives
// then; a refused count (or a system that refuses the threads) builds nothing and fails, so a
// later call reads the variable again. Safe from any thread.
[[nodiscard]] Result<CollectorRuntime*> collector_runtime();

}  // namespace qv::rt
