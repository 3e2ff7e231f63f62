// Module settings: logging request and the generation-3 register map choice.
#include <atomic>

#include "proto/enums.hpp"
#include "proto/halvex/enums.hpp"
#include "python/module_items.hpp"
#include "python/py_enums.hpp"
#include "utils/logging_desktop.hpp"

namespace qv::python {

namespace {

constexpr const char* kLoggingTarget = "qv_halvex_sdk::utils::logging_desktop";

void init_logging(std::optional<LogLevel> level) {
    // Shared by all calls in the process; exchange lets exactly one caller in, even when threads
    // call together.
    static std::atomic<bool> tried{false};
    if (!tried.exchange(true)) {
        // A missing level means Info. A later call with another level skips this branch and leaves
        // the threshold alone.
        auto st = log::init_console_logger(log_threshold(level.value_or(LogLevel::Info)));
        // A failure is logged, not raised, and tried stays true, so there is no second attempt.
        if (!st) QV_DEBUG(kLoggingTarget, "Logger already initialized: {}", st.error().message());
    }
    QV_INFO(kLoggingTarget, "qv_halvex_sdk version: {}", kSdkVersion);
}
constexpr py::FnSpec kInitLogging{"init_logging", "(level=...)", ""};

// An omitted argument selects Legacy, so calling without one also undoes an earlier True.
void set_v3_protocol(py::Omittable<bool> use_new_protocol) {
    qv::set_v3_protocol(use_new_protocol.value_or(false) ? V3ProtocolVersion::New : V3ProtocolVersion::Legacy);
}
constexpr py::FnSpec kSetV3Protocol{"set_v3_protocol", "(use_new_protocol=False)",
                                    "Set V3 protocol version: False=Legacy (default), True=New"};

bool get_v3_protocol() { return qv::v3_protocol() == V3ProtocolVersion::New; }
// nullptr fills the class-name slot, as this is a module function.
constexpr py::FnSpec kGetV3Protocol{"get_v3_protocol", "()", "Get current V3 protocol version: False=Legacy, True=New",
                                    nullptr, true};

}  // namespace

// Each item pairs a function with its spec at compile time.
py::ModuleItem init_logging_item() { return py::function_item<&init_logging, kInitLogging>(); }
py::ModuleItem set_v3_protocol_item() { return py::function_item<&set_v3_protocol, kSetV3Protocol>(); }
py::ModuleItem get_v3_protocol_item() { return py::function_item<&get_v3_protocol, kGetV3Protocol>(); }

}  // namespace qv::python
