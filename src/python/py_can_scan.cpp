// The two CAN-id scans: their arguments and the awaitable they return. The scans themselves
// belong to device detection, which this version does not have yet.
#include <cstdint>
#include <optional>
#include <vector>

#include "python/module_items.hpp"
#include "python/py_device.hpp"

namespace qv::python {

namespace {

using CandidateIds = std::optional<std::vector<std::uint8_t>>;
using FoundId = std::optional<std::uint8_t>;

asio::awaitable<py::OpOutcome<FoundId>> not_built(const char* name) {
    co_return std::unexpected(py::PendingError{
        PyExc_RuntimeError, fmt::format("{} is not available in this version: CAN device detection is not built", name)});
}

py::Ref scan_can_devices(CandidateIds, py::Omittable<std::uint64_t>) {
    return py::spawn_awaitable<FoundId>(not_built("scan_can_devices"));
}
constexpr py::FnSpec kScanCanDevices{
    "scan_can_devices", "(candidate_ids=None, timeout_ms=500)",
    "Scan CAN bus for devices\n\nUses get_can_params to read SkuType to detect devices\n\nArgs:\n    candidate_ids: "
    "Candidate device ID list, default [1, 2] (Zelto1) or [0x7E, 0x7F] (Zelto2)\n    timeout_ms: Timeout in "
    "milliseconds, default 500\n\nReturns:\n    Optional[int]: Found device ID, None if not found"};

py::Ref scan_canfd_devices(PyDeviceContext, CandidateIds, py::Omittable<std::uint64_t>) {
    return py::spawn_awaitable<FoundId>(not_built("scan_canfd_devices"));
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
