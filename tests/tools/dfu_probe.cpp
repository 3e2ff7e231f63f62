// Test-only extension module `_qv_dfu_probe`: drives a hand's firmware-update session in the
// real device registry, with the SDK's Python callback adapters, on the real async runtime,
// so that pytest can watch what reaches its callables. Not part of the SDK.
//
//   begin(port, slave, state_cb, progress_cb) -> None   claims the session for an update
//   apply(port, slave, steps) -> None    steps: [(0, state) | (1, progress)], applied in one
//                                        section under the session lock
//   state(port, slave) -> int
// An empty port names the CAN bus. All three are awaitables; failures raise RuntimeError
// with the error's message.
#include <memory>
#include <utility>
#include <vector>

#include "halvex/device.hpp"
#include "python/binding/async_bridge.hpp"
#include "python/binding/errors.hpp"
#include "python/py_dfu_callbacks.hpp"
#include "probe_module.hpp"

namespace qv::probe {

namespace {

using Steps = std::vector<std::vector<double>>;

halvex::ConnectionKey key_of(const std::string& port) {
    return port.empty() ? halvex::can_bus_connection() : halvex::serial_connection(port);
}

// Runs `f(session)` with the hand's registry entry and then its session locked.
template <typename F>
asio::awaitable<std::invoke_result_t<F&, halvex::DfuSession&>> with_session(std::string port, std::uint8_t slave,
                                                                            F f) {
    auto device = co_await halvex::get_or_create_device(key_of(port), slave);
    auto entry = co_await device->lock();
    auto session = entry->dfu->lock();
    co_return f(*session);
}

asio::awaitable<py::OpOutcome<std::monostate>> do_begin(std::string port, std::uint8_t slave,
                                                        halvex::DfuCallbacks callbacks) {
    auto st = co_await with_session(std::move(port), slave, [&](halvex::DfuSession& s) {
        return halvex::begin_dfu_update(s, std::move(callbacks), slave);
    });
    if (!st) co_return std::unexpected(py::PendingError{PyExc_RuntimeError, st.error().message()});
    co_return std::monostate{};
}

asio::awaitable<py::OpOutcome<std::monostate>> do_apply(std::string port, std::uint8_t slave, Steps steps) {
    co_await with_session(std::move(port), slave, [&](halvex::DfuSession& s) {
        for (const auto& step : steps) {
            if (step.at(0) == 0) {
                halvex::set_dfu_state(s, from_value<DfuState>(static_cast<int>(step.at(1))));
            } else {
                halvex::report_dfu_progress(s.progress_callback, static_cast<float>(step.at(1)));
            }
        }
        return 0;
    });
    co_return std::monostate{};
}

asio::awaitable<py::OpOutcome<int>> do_state(std::string port, std::uint8_t slave) {
    co_return co_await with_session(std::move(port), slave,
                                    [](halvex::DfuSession& s) { return static_cast<int>(to_value(s.state)); });
}

py::Ref begin(std::string port, std::uint8_t slave, py::Object state_cb, py::Object progress_cb) {
    auto callbacks = python::make_dfu_callbacks(slave, state_cb.ref.get(), progress_cb.ref.get());
    return py::spawn_awaitable<std::monostate>(do_begin(std::move(port), slave, std::move(callbacks)));
}
py::Ref apply(std::string port, std::uint8_t slave, Steps steps) {
    return py::spawn_awaitable<std::monostate>(do_apply(std::move(port), slave, std::move(steps)));
}
py::Ref state(std::string port, std::uint8_t slave) {
    return py::spawn_awaitable<int>(do_state(std::move(port), slave));
}

constexpr py::FnSpec kBegin{"begin", "(port, slave, state_cb, progress_cb)", ""};
constexpr py::FnSpec kApply{"apply", "(port, slave, steps)", ""};
constexpr py::FnSpec kState{"state", "(port, slave)", ""};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "_qv_dfu_probe", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

}  // namespace qv::probe

PyMODINIT_FUNC PyInit__qv_dfu_probe() {
    using namespace qv;
    using namespace qv::probe;
    static const py::ModuleItem items[] = {
        py::function_item<&begin, kBegin>(),
        py::function_item<&apply, kApply>(),
        py::function_item<&state, kState>(),
    };
    return probe::init_probe_module(probe::g_module_def, items);
}
