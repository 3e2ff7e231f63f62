#include "can/zqwl.hpp"

#include <mutex>

#include "can/zqwl_state.hpp"
#include "utils/logging.hpp"

namespace qv::can {

ZqwlState& zqwl_state() {
    static auto* state = new ZqwlState();  // never destroyed: adapter threads may outlive main
    return *state;
}

void close_zqwl_device() {
    ZqwlState& st = zqwl_state();
    std::lock_guard lock(st.mutex);
    if (st.port) {
        (void)st.port->close();
        st.port.reset();
        st.port_name.reset();
        st.receive_buffer.clear();
        st.frame_queues.clear();
        QV_DEBUG(kZqwlTarget, "ZQWL device closed");
    }
    QV_INFO(kZqwlTarget, "ZQWL CAN device closed");
}

}  // namespace qv::can
