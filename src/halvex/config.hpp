// Hardware-type rules: what a serial number says a hand is, and which APIs a hardware type
// speaks. The type decides register maps, scaling and capabilities for a slave.
#pragma once

#include <string_view>

#include "proto/halvex/enums.hpp"

namespace qv::halvex {

// The hand variant named by the first bytes of a serial number (case-sensitive). Never fails:
// an unrecognised serial number logs "Unknown SN format: {}" and gives Zelto2Basic.
HalvexHardwareType hardware_type_from_sn(std::string_view serial_number);

// Capability rules on the numeric code. Zelto1Advanced(Touch) drive their motors like
// generation 2, so the motor API splits at 3, not at the generation boundary.
constexpr bool uses_zelto1_motor_api(HalvexHardwareType h) { return to_value(h) < 3; }
constexpr bool uses_zelto2_motor_api(HalvexHardwareType h) { return to_value(h) >= 3 && to_value(h) <= 19; }
constexpr bool uses_zelto3_motor_api(HalvexHardwareType h) { return to_value(h) >= 20; }
constexpr bool uses_zelto1_touch_api(HalvexHardwareType h) { return to_value(h) == 2 || to_value(h) == 4; }
constexpr bool uses_zelto2_touch_api(HalvexHardwareType h) { return to_value(h) >= 11 && to_value(h) <= 14; }
constexpr bool is_touch(HalvexHardwareType h) {
    return uses_zelto1_touch_api(h) || uses_zelto2_touch_api(h) || (to_value(h) >= 20 && to_value(h) <= 23);
}

}  // namespace qv::halvex
