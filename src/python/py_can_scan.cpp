// The two CAN-id scans: their arguments and the awaitable they return.
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "halvex/device_scanner.hpp"
#include "python/module_items.hpp"
#include "python/py_device.hpp"

namespace qv::python {

namespace {

using CandidateIds = std::optional<std::vector<std::uint8_t>>;
using FoundId = std::optional<std::uint8_t>;

// Applies when the caller leaves timeout_ms out. Both text signatures and both docstrings below
// spell out the same 500 by hand, so they change together with it.
constexpr std::uint64_t kDefaultTimeoutMs = 500;
// Longer waits than this (about a century) are taken as this: the runtime's timers count
// nanoseconds in 64 bits.
constexpr std::uint64_t kLongestTimeoutMs = 100ULL * 365 * 24 * 3600 * 1000;

std::chrono::milliseconds timeout_of(const py::Omittable<std::uint64_t>& timeout_ms) {
    return std::chrono::milliseconds(std::min(timeout_ms.value_or(kDefaultTimeoutMs), kLongestTimeoutMs));
}

// The arguments are taken by value because the coroutine goes on after the Python call that made
// it has returned. A failed scan is handed back as a ValueError still to be raised, not thrown
// from here.
asio::awaitable<py::OpOutcome<FoundId>> run_can_scan(CandidateIds ids, std::chrono::milliseconds timeout) {
    auto found = co_await halvex::scan_can_devices(std::move(ids), timeout);
    if (!found) co_return std::unexpected(py::PendingError{PyExc_ValueError, found.error().message()});
    // The value inside the result is itself optional: a scan that worked but met no device ends as
    // an empty id, not as an error.
    co_return *found;
}

asio::awaitable<py::OpOutcome<FoundId>> run_canfd_scan(ContextHandle handle, CandidateIds ids,
                                                       std::chrono::milliseconds timeout) {
    // The lock lives in the coroutine frame, so it is held across the whole scan and let go when
    // the coroutine ends.
    auto locked = co_await handle->lock();
    FoundId found = co_await halvex::scan_canfd_devices(*locked, std::move(ids), timeout);
    co_return found;
}

py::Ref scan_can_devices(CandidateIds candidate_ids, py::Omittable<std::uint64_t> timeout_ms) {
    // Refused before anything starts, like an argument of the wrong type.
    if (candidate_ids)
        if (auto ok = halvex::check_can_candidates(*candidate_ids); !ok)
            py::raise(PyExc_ValueError, "{}", ok.error().message());
    return py::spawn_awaitable<FoundId>(run_can_scan(std::move(candidate_ids), timeout_of(timeout_ms)));
}
constexpr py::FnSpec kScanCanDevices{
    "scan_can_devices", "(candidate_ids=None, timeout_ms=500)",
    "Scan CAN bus for devices\n\nUses get_can_params to read SkuType to detect devices\n\nArgs:\n    candidate_ids: "
    "Candidate device ID list, default [1, 2] (Zelto1) or [0x7E, 0x7F] (Zelto2)\n    timeout_ms: Timeout in "
    "milliseconds, default 500\n\nReturns:\n    Optional[int]: Found device ID, None if not found"};

py::Ref scan_canfd_devices(PyDeviceContext ctx, CandidateIds candidate_ids, py::Omittable<std::uint64_t> timeout_ms) {
    // The handle is copied, not moved, into the coroutine: home() is read through the same handle,
    // and C++ does not fix the order in which the two arguments are evaluated.
    return py::spawn_awaitable_on<FoundId>(
        ctx.handle->unlocked().home(),
        run_canfd_scan(ctx.handle, std::move(candidate_ids), timeout_of(timeout_ms)));
}
constexpr py::FnSpec kScanCanfdDevices{
    "scan_canfd_devices", "(ctx, candidate_ids=None, timeout_ms=500)",
    "Scan CANFD bus for devices\n\nUses DeviceContext to read SkuType register to detect devices\n\nArgs:\n    ctx: "
    "PyDeviceContext\n    candidate_ids: Candidate device ID list, default [0x7E, 0x7F] (Zelto2)\n    timeout_ms: "
    "Timeout in milliseconds, default 500\n\nReturns:\n    Optional[int]: Found device ID, None if not found"};

}  // namespace

py::ModuleItem scan_can_devices_item() { return py::function_item<&scan_can_devices, kScanCanDevices>(); }
py::ModuleItem scan_canfd_devices_item() { return py::function_item<&scan_canfd_devices, kScanCanfdDevices>(); }

}  // namespace qv::python
