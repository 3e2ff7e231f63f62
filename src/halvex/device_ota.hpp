// The firmware-update session of one hand: its state, the callbacks of the latest accepted
// update, the cancellation tokens of that update's background tasks, and the offset of the
// generation-1 chunk being prepared.
//
// A session lives behind a short blocking mutex (`SharedDfuSession`) held by the hand's
// registry entry and by every task of a running update. The mutex is only held over sections
// that never wait; the functions below are called with it held. Lock order: device context,
// registry entry, session, callback slot. No thread that holds the Python interpreter lock
// takes a session mutex (the callback adapters log, which takes that lock).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "proto/halvex/enums.hpp"
#include "utils/cancel_token.hpp"
#include "utils/error.hpp"
#include "utils/mutexed.hpp"

namespace qv::halvex {

inline constexpr const char* kOtaTarget = "qv_halvex_sdk::halvex::device_ota";
inline constexpr std::uint32_t kNoInflightOffset = 0xFFFFFFFF;

using DfuStateCallback = std::function<void(DfuState)>;
using DfuProgressCallback = std::function<void(float)>;
// Each callback behind its own mutex, taken only around one call.
using StateCallbackSlot = std::shared_ptr<Mutexed<DfuStateCallback>>;
using ProgressCallbackSlot = std::shared_ptr<Mutexed<DfuProgressCallback>>;

// The two callbacks of one update (the adapters the Python layer builds around its callables).
struct DfuCallbacks {
    DfuStateCallback on_state;
    DfuProgressCallback on_progress;
};

struct DfuSession {
    StateCallbackSlot state_callback;
    ProgressCallbackSlot progress_callback;
    std::optional<rt::CancellationToken> state_machine_token;  // generation-1 reply state machine
    std::optional<rt::CancellationToken> reader_token;         // serial reader task
    std::uint32_t inflight_offset = kNoInflightOffset;
    DfuState state = DfuState::Idle;
    // The update's own serial connection while it is open, and the final state held back
    // until it closes: a caller told Completed may reopen the port at once.
    std::optional<std::uint64_t> open_link;
    std::uint64_t links_opened = 0;
    std::optional<DfuState> held_final;
};

using SharedDfuSession = std::shared_ptr<Mutexed<DfuSession>>;

// A new session: Idle, no callbacks, no tokens, no chunk in flight.
SharedDfuSession make_dfu_session();

// Moves the session to `next`. The same state again does nothing. Completed and Aborted
// cancel both tokens (which stay in their slots); Completed also closes the process-wide
// ZQWL adapter, whatever link the update used, so that the hand can be reached anew once it
// restarts. Then the state callback, if any, is called with `next`; for Completed and Aborted
// only once the update's own serial connection (see `dfu_link_opened`) has closed.
void set_dfu_state(DfuSession& session, DfuState next);

// Marks a serial connection of the update as open; returns what the close hook below needs.
std::uint64_t dfu_link_opened(DfuSession& session);

// The connection marked `link` has closed, or never opened: reports a final state held back
// for it. Lock held.
void dfu_link_closed(DfuSession& session, std::uint64_t link);

// The hook that a connection marked by `dfu_link_opened` runs once it has closed:
// `dfu_link_closed` on the async runtime, never inside the caller's locks.
std::function<void()> dfu_link_close_hook(const std::shared_ptr<Mutexed<DfuSession>>& session, std::uint64_t link);

// Calls the progress callback, if any, with `fraction` (the part of the image that will have
// been sent once the chunk on its way has arrived, in (0, 1]).
void report_dfu_progress(const ProgressCallbackSlot& slot, float fraction);

// An update may start from Idle, Completed or Aborted.
constexpr bool dfu_available(DfuState s) {
    return s == DfuState::Idle || s == DfuState::Completed || s == DfuState::Aborted;
}

// Claims the session for a new update: refused with "dfu is not available" while another
// one runs; else cancels the tasks an earlier update left behind, installs `callbacks` in place of the earlier update's (so the new state
// callback sees the move) and moves the session to Starting.
[[nodiscard]] Status begin_dfu_update(DfuSession& session, DfuCallbacks callbacks);

}  // namespace qv::halvex
