#include "halvex/device_ota.hpp"

#include <asio/post.hpp>

#include "can/zqwl.hpp"
#include "utils/runtime.hpp"
#include "utils/logging.hpp"

namespace qv::halvex {

SharedDfuSession make_dfu_session() { return std::make_shared<Mutexed<DfuSession>>(); }

void set_dfu_state(DfuSession& session, DfuState next) {
    if (session.state == next) return;
    session.state = next;
    // The in-progress count of CAN updates is held by the CAN procedure for its run, not here.
    if (next == DfuState::Completed || next == DfuState::Aborted) {
        if (session.state_machine_token) session.state_machine_token->cancel();
        if (session.reader_token) session.reader_token->cancel();
    }
    if (next == DfuState::Completed) {
        QV_INFO(kOtaTarget, "DFU completed, closing ZQWL device for reconnection");
        can::close_zqwl_device();
    }
    const bool final = next == DfuState::Completed || next == DfuState::Aborted;
    if (final && session.open_link) {
        session.held_final = next;
        return;
    }
    session.held_final.reset();
    if (session.state_callback) {
        auto callback = session.state_callback->lock();
        (*callback)(next);
    }
}

std::uint64_t dfu_link_opened(DfuSession& session) {
    session.open_link = ++session.links_opened;
    return *session.open_link;
}

void dfu_link_closed(DfuSession& session, std::uint64_t link) {
    if (session.open_link != link) return;
    session.open_link.reset();
    // Held for this connection and not overtaken by a reset or a newer update.
    if (!session.held_final || *session.held_final != session.state) return;
    session.held_final.reset();
    if (session.state_callback) {
        auto callback = session.state_callback->lock();
        (*callback)(session.state);
    }
}

std::function<void()> dfu_link_close_hook(const SharedDfuSession& session, std::uint64_t link) {
    std::weak_ptr<Mutexed<DfuSession>> weak = session;
    return [weak, link] {
        // The last half of a connection may go on any thread, some holding the session's lock.
        asio::post(rt::async_runtime(), [weak, link] {
            if (auto shared = weak.lock()) dfu_link_closed(*shared->lock(), link);
        });
    };
}

void report_dfu_progress(const ProgressCallbackSlot& slot, float fraction) {
    if (!slot) return;
    auto callback = slot->lock();
    (*callback)(fraction);
}

namespace {

template <typename F>
std::shared_ptr<Mutexed<F>> slot_for(F f) {
    if (!f) return nullptr;
    return std::make_shared<Mutexed<F>>(std::in_place, std::move(f));
}

}  // namespace

Status begin_dfu_update(DfuSession& session, DfuCallbacks callbacks) {
    if (!dfu_available(session.state)) return fail("dfu is not available");
    // What is left of an earlier update (a reader still holding its connection) stops now.
    if (session.state_machine_token) session.state_machine_token->cancel();
    if (session.reader_token) session.reader_token->cancel();
    session.state_machine_token.reset();
    session.reader_token.reset();
    session.inflight_offset = kNoInflightOffset;
    session.state_callback = slot_for(std::move(callbacks.on_state));
    session.progress_callback = slot_for(std::move(callbacks.on_progress));
    set_dfu_state(session, DfuState::Starting);
    return {};
}

}  // namespace qv::halvex
