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

#include <chrono>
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
// The longest an update's end waits for its connection to close before it is reported anyway
// (and a Protobuf context stops waiting for the port it lent).
inline constexpr std::chrono::seconds kDfuEndReportLimit{2};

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
    // until it closes (at most kDfuEndReportLimit): a caller told Completed may reopen the
    // port at once.
    std::optional<std::uint64_t> open_link;
    std::uint64_t links_opened = 0;
    std::optional<DfuState> held_final;
};

using SharedDfuSession = std::shared_ptr<Mutexed<DfuSession>>;

// A new session: Idle, no callbacks, no tokens, no chunk in flight.
SharedDfuSession make_dfu_session();

constexpr bool dfu_final(DfuState s) { return s == DfuState::Completed || s == DfuState::Aborted; }

// Moves the session to `next`. The same state again does nothing, and so does any move out of
// Completed or Aborted (logged at Debug): only a new update or a reset leaves them, so a reply
// or a deadline that comes after the end changes nothing. Completed and Aborted cancel both
// tokens (which stay in their slots); Completed also closes the process-wide ZQWL adapter,
// whatever link the update used, so that the hand can be reached anew once it restarts. Then
// the state callback, if any, is called with `next`; for Completed and Aborted only once the
// update's own serial connection (see `dfu_link_opened`) has closed, or kDfuEndReportLimit
// after the end (see `dfu_report_held_final`), whichever comes first.
void set_dfu_state(DfuSession& session, DfuState next);

// Marks a serial connection of the update as open; returns what the close hook below needs.
std::uint64_t dfu_link_opened(DfuSession& session);

// The connection marked `link` has closed, or never opened: reports a final state held back
// for it. Lock held.
void dfu_link_closed(DfuSession& session, std::uint64_t link);

// The hook that a connection marked by `dfu_link_opened` runs once it has closed:
// `dfu_link_closed` on the async runtime, never inside the caller's locks.
std::function<void()> dfu_link_close_hook(const std::shared_ptr<Mutexed<DfuSession>>& session, std::uint64_t link);

// Reports the final state held back for the connection `link`, still open, if there is one
// (then true); it is not reported again when that connection closes. Lock held.
bool dfu_report_held_final(DfuSession& session, std::uint64_t link);

// Before a new update or a reset takes the session: a final state still held back is owed to
// the callback of the update that reached it, and that update's connection no longer holds
// anything back. Lock held.
void dfu_settle_end(DfuSession& session);

// Whether the update a task belongs to still runs, by one of that update's tokens: its end, a
// newer update and a reset each cancel the session's tokens under the session lock, so the
// answer holds while the caller keeps that lock. Whatever reaches a task after the end (a
// reply, a deadline, a reader's last bytes) is therefore dropped there.
inline bool dfu_update_running(const rt::CancellationToken& token) { return !token.is_cancelled(); }

// Calls the progress callback, if any, with `fraction` (the part of the image that will have
// been sent once the chunk on its way has arrived, in (0, 1]).
void report_dfu_progress(const ProgressCallbackSlot& slot, float fraction);

// An update may start from Idle, Completed or Aborted.
constexpr bool dfu_available(DfuState s) {
    return s == DfuState::Idle || s == DfuState::Completed || s == DfuState::Aborted;
}

// The one refusal of a new update while another runs on the session: Warn "[{}] start_dfu,
// while dfu is not available, state: {}" and the error "dfu is not available". Lock held.
[[nodiscard]] Status refuse_if_busy(const DfuSession& session, std::uint8_t slave);

// Claims the session for a new update of hand `slave`: refused while another one runs (see
// refuse_if_busy), then refused with `usable` when that is an error (neither refusal touches
// the session); else cancels the tasks an earlier update left behind, installs `callbacks` in
// place of the earlier update's (so the new state callback sees the move) and moves the
// session to Starting. Lock held.
[[nodiscard]] Status begin_dfu_update(DfuSession& session, DfuCallbacks callbacks, std::uint8_t slave,
                                      Status usable = {});

}  // namespace qv::halvex
