#include "can/zqwl.hpp"

#include <mutex>
#include <optional>
#include <string>

#include "serial/base.hpp"
#include "utils/logging.hpp"

namespace qv::can {

namespace {

constexpr const char* kTarget = "qv_halvex_sdk::can::zqwl";

// The one adapter of the process, behind one mutex; never destroyed.
struct ZqwlState {
    std::mutex mutex;
    std::optional<serial::SerialStream> port;  // absent while closed
    std::optional<std::string> port_name;
};

ZqwlState& zqwl_state() {
    static auto* state = new ZqwlState();
    return *state;
}

}  // namespace

void close_zqwl_device() {
    ZqwlState& st = zqwl_state();
    std::lock_guard lock(st.mutex);
    if (st.port) {
        (void)st.port->close();
        st.port.reset();
        st.port_name.reset();
        QV_DEBUG(kTarget, "ZQWL device closed");
    }
    QV_INFO(kTarget, "ZQWL CAN device closed");
}

}  // namespace qv::can
