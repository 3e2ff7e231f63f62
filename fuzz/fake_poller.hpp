// A CAN link for the classic-CAN receive path: it gives the frames it was loaded with, one a
// poll, and then fails, so that a read ends at once instead of sleeping through its attempts.
#pragma once

#include <deque>
#include <vector>

#include "can/polled_rx.hpp"

namespace qv::fuzz {

class FakePoller final : public can::FramePoller {
public:
    void add(std::uint32_t id, std::span<const std::uint8_t> bytes) {
        frames_.push_back(can::RxFrame{id, can::FrameData(bytes)});
    }
    std::expected<std::optional<can::RxFrame>, std::string> poll_frame(can::RxSelector sel) override {
        for (auto it = frames_.begin(); it != frames_.end(); ++it) {
            if (!sel.matches(it->id)) continue;
            can::RxFrame f = *it;
            frames_.erase(it);
            return f;
        }
        return std::unexpected(std::string("no more frames"));
    }
    void drop_frames(can::RxSelector sel) override { std::erase_if(frames_, [&](const auto& f) { return sel.matches(f.id); }); }
    std::size_t queued_frames() override { return frames_.size(); }

private:
    std::deque<can::RxFrame> frames_;
};

inline constexpr can::RxNames kFakeNames{"FUZZ", "qv_halvex_sdk::can::fuzz"};

}  // namespace qv::fuzz
