// The body of a runtime worker thread: runs its io_context for good, outliving handlers that
// let an exception escape.
#pragma once

#include <cxxabi.h>

#include <exception>

#include <asio/io_context.hpp>

#include "utils/logging.hpp"

namespace qv::rt {

// `runtime` names the runtime in the log line of an escaped exception.
inline void run_worker_loop(asio::io_context& ctx, const char* target, const char* runtime) {
    for (;;) {
        try {
            ctx.run();
            return;
        } catch (abi::__forced_unwind&) {
            // The thread is being ended (pthread_exit, as Python does to threads that want
            // the interpreter during finalization): let it go.
            throw;
        } catch (const std::exception& e) {
            // A handler let an exception escape; the worker keeps serving the others.
            QV_ERROR(target, "{} worker caught: {}", runtime, e.what());
        } catch (...) {
            QV_ERROR(target, "{} worker caught an unknown exception", runtime);
        }
    }
}

}  // namespace qv::rt
