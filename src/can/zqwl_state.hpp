// State of the ZQWL adapter driver, shared by its operations.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "serial/base.hpp"

namespace qv::can {

inline constexpr const char* kZqwlTarget = "qv_halvex_sdk::can::zqwl";

struct ZqwlCanFrame {
    std::uint32_t id = 0;
    std::vector<std::uint8_t> data;
};

struct ZqwlState {
    std::mutex mutex;
    std::optional<serial::SerialStream> port;  // absent while closed
    std::optional<std::string> port_name;
    std::vector<std::uint8_t> receive_buffer;
    std::deque<std::vector<std::uint8_t>> config_queue;
    std::unordered_map<std::uint32_t, std::deque<ZqwlCanFrame>> frame_queues;
};

ZqwlState& zqwl_state();

}  // namespace qv::can
