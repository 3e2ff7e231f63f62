/*
 * Answers whether a hand is open, closed or at rest from the vectors of one motor status record;
 * the two position queries judge at most six entries and so hold for an empty vector, while the
 * idle query demands full ones.
 */
#include "halvex/records.hpp"

#include <algorithm>
#include <array>

namespace qv {

namespace {

constexpr std::size_t kFingers = 6;

// Position each finger must reach to count as closed; the first two depend on the motor API.
constexpr std::array<std::uint16_t, kFingers> closed_thresholds(bool uses_zelto1_motor_api) {
    // With false, thumb positions of 400 and 400 count as closed; with true they fall short of
    // 550.
    const std::uint16_t thumb = uses_zelto1_motor_api ? 550 : 399;
    return {thumb, thumb, 990, 990, 990, 950};
}

}  // namespace

bool MotorStatusData::is_opened() const {
    // The clamp keeps the iterator inside a vector of fewer than six entries.
    const std::size_t n = std::min(kFingers, positions.size());
    return std::all_of(positions.begin(), positions.begin() + n, [](std::uint16_t p) { return p == 0; });
}

bool MotorStatusData::is_idle() const {
    if (currents.size() != kFingers || states.size() != kFingers) return false;
    return std::all_of(currents.begin(), currents.end(), [](std::int16_t c) { return c == 0; }) &&
           std::all_of(states.begin(), states.end(), [](MotorState s) { return s == MotorState::Idle; });
}

bool MotorStatusData::is_closed(bool uses_zelto1_motor_api) const {
    const auto thresholds = closed_thresholds(uses_zelto1_motor_api);
    const std::size_t n = std::min(kFingers, positions.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (positions[i] < thresholds[i]) return false;
    }
    return true;
}

}  // namespace qv
