/*
 * Carries an update session through its states and tells the update's callbacks. begin_dfu_update
 * claims the session, set_dfu_state filters later moves, and both go through enter_state. A final
 * state reached while the update's serial connection is open is parked in held_final; the close
 * hook, dfu_report_held_final or dfu_settle_end then reports it, whichever runs first.
 */
#include "halvex/device_ota.hpp"

#include <utility>

#include <asio/post.hpp>

#include "can/zqwl.hpp"
#include "utils/runtime.hpp"
#include "utils/logging.hpp"

namespace qv::halvex {

SharedDfuSession make_dfu_session() { return std::make_shared<Mutexed<DfuSession>>(); }

namespace {

void call_state_callback(const DfuSession& session, DfuState state) {
    if (!session.state_callback) return;
    auto callback = session.state_callback->lock();
    (*callback)(state);
}

void report_held(DfuSession& session) {
    // Emptied before the callback runs, so a second path that gets here later finds nothing and
    // the end is reported once.
    const auto held = std::exchange(session.held_final, std::nullopt);
    if (held) call_state_callback(session, *held);
}

// The move itself, from any state.
void enter_state(DfuSession& session, DfuState next) {
    session.state = next;
    const bool final = dfu_final(next);
    // The in-progress count of CAN updates is held by the CAN procedure for its run, not here.
    if (final) {
        if (session.state_machine_token) session.state_machine_token->cancel();
        if (session.reader_token) session.reader_token->cancel();
    }
    if (next == DfuState::Completed) {
        QV_INFO(kOtaTarget, "DFU completed, closing ZQWL device for reconnection");
        can::close_zqwl_device();
    }
    // For example, Completed reached with link 1 open sets state at once but calls nobody; the
    // callback hears Completed when link 1 closes.
    if (final && session.open_link) {
        session.held_final = next;
        return;
    }
    call_state_callback(session, next);
}

}  // namespace

void set_dfu_state(DfuSession& session, DfuState next) {
    if (session.state == next) return;
    if (dfu_final(session.state)) {
        QV_DEBUG(kOtaTarget, "DFU state stays {} after the end: {} ignored", session.state, next);
        return;
    }
    enter_state(session, next);
}

std::uint64_t dfu_link_opened(DfuSession& session) {
    // Numbers start at 1 and grow through the session's life, so a connection of an earlier update
    // cannot be taken for the current one.
    session.open_link = ++session.links_opened;
    return *session.open_link;
}

void dfu_link_closed(DfuSession& session, std::uint64_t link) {
    // A late close of link 1 after link 2 has opened does not match and leaves link 2's held state
    // alone. An empty open_link matches no number.
    if (session.open_link != link) return;
    session.open_link.reset();
    report_held(session);
}

std::function<void()> dfu_link_close_hook(const SharedDfuSession& session, std::uint64_t link) {
    // Weak, so that a connection waiting to close does not keep the session alive; if the session
    // is gone by then, the hook does nothing.
    std::weak_ptr<Mutexed<DfuSession>> weak = session;
    return [weak, link] {
        // The last half of a connection may go on any thread, some holding the session's lock.
        asio::post(rt::async_runtime(), [weak, link] {
            if (auto shared = weak.lock()) dfu_link_closed(*shared->lock(), link);
        });
    };
}

bool dfu_report_held_final(DfuSession& session, std::uint64_t link) {
    if (session.open_link != link || !session.held_final) return false;
    report_held(session);
    return true;
}

void dfu_settle_end(DfuSession& session) {
    report_held(session);
    session.open_link.reset();
}

void report_dfu_progress(const ProgressCallbackSlot& slot, float fraction) {
    if (!slot) return;
    auto callback = slot->lock();
    (*callback)(fraction);
}

namespace {

template <typename F>
std::shared_ptr<Mutexed<F>> slot_for(F f) {
    // An empty function becomes a null slot, which the reporting functions test for before
    // locking.
    if (!f) return nullptr;
    return std::make_shared<Mutexed<F>>(std::in_place, std::move(f));
}

}  // namespace

Status refuse_if_busy(const DfuSession& session, std::uint8_t slave) {
    if (dfu_available(session.state)) return {};
    QV_WARN(kOtaTarget, "[{}] start_dfu, while dfu is not available, state: {}", slave, session.state);
    return fail("dfu is not available");
}

Status begin_dfu_update(DfuSession& session, DfuCallbacks callbacks, std::uint8_t slave, Status usable) {
    if (auto st = refuse_if_busy(session, slave); !st) return st;
    if (!usable) return usable;
    // Has to come before the callbacks are replaced below, or the earlier update's end would be
    // reported to the new update's callback.
    dfu_settle_end(session);
    // What is left of an earlier update (a reader still holding its connection) stops now.
    if (session.state_machine_token) session.state_machine_token->cancel();
    if (session.reader_token) session.reader_token->cancel();
    session.state_machine_token.reset();
    session.reader_token.reset();
    session.inflight_offset = kNoInflightOffset;
    session.state_callback = slot_for(std::move(callbacks.on_state));
    session.progress_callback = slot_for(std::move(callbacks.on_progress));
    // Not set_dfu_state, which refuses to leave Completed or Aborted, the very states a new update
    // may start from.
    enter_state(session, DfuState::Starting);
    return {};
}

}  // namespace qv::halvex
