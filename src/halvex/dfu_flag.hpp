// Whether a firmware update of a generation-2 hand is running on a CAN or CAN FD context.
// While one runs, the CAN FD read handlers poll longer for a reply: a hand that is writing
// flash answers late.
//
// The flag is a count of running updates, so that two updates on two buses cannot clear it
// for each other: it is set while the count is above zero. An update holds a DfuInProgress
// guard for its whole run, which also resets the flag when the update fails or is cancelled.
#pragma once

#include <atomic>

namespace qv::halvex {

namespace detail {
inline std::atomic<int> g_running_can_updates{0};
}  // namespace detail

// DFU_IN_PROGRESS.
inline bool dfu_in_progress() { return detail::g_running_can_updates.load(std::memory_order_acquire) > 0; }

class DfuInProgress {
public:
    DfuInProgress() { detail::g_running_can_updates.fetch_add(1, std::memory_order_acq_rel); }
    ~DfuInProgress() { detail::g_running_can_updates.fetch_sub(1, std::memory_order_acq_rel); }
    DfuInProgress(const DfuInProgress&) = delete;
    DfuInProgress& operator=(const DfuInProgress&) = delete;
};

}  // namespace qv::halvex
