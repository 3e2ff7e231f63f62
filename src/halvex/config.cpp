/*
 * Turns a serial number into a hardware type by walking a fixed rule table from the top until a
 * prefix and the marker right after it both fit. A number that fits no rule gets a default type
 * and a warning, so callers have no error to handle but cannot tell a guess from a match.
 */
#include "halvex/config.hpp"

#include <array>

#include "utils/logging.hpp"

namespace qv::halvex {

namespace {

constexpr const char* kTarget = "qv_halvex_sdk::halvex::config";

// A prefix followed by one of the variant markers; an empty marker list accepts anything.
struct SnRule {
    std::string_view prefix;
    std::array<std::string_view, 2> markers;
    HalvexHardwareType type;
};

// First match wins: "QVMT..2" before "QVMT..1" and "QVXT" before the bare "QVX".
constexpr SnRule kSnRules[] = {
    {"QVMR", {"L", "R"}, HalvexHardwareType::Zelto1Basic},
    {"QVME", {"L", "R"}, HalvexHardwareType::Zelto1Advanced},
    {"QVMT", {"L2", "R2"}, HalvexHardwareType::Zelto1AdvancedTouch},
    {"QVMT", {"L1", "R1"}, HalvexHardwareType::Zelto1Touch},
    {"QVXT", {"L", "R"}, HalvexHardwareType::Zelto2Touch},
    {"QVX", {}, HalvexHardwareType::Zelto2Basic},
    {"QVV3", {"B"}, HalvexHardwareType::Zelto3Basic},
    {"QVV3", {"P"}, HalvexHardwareType::Zelto3Pro},
    {"QVV3", {"U"}, HalvexHardwareType::Zelto3Ultra},
    {"QVV3", {"A"}, HalvexHardwareType::Zelto3Apex},
};

bool matches(const SnRule& rule, std::string_view sn) {
    if (!sn.starts_with(rule.prefix)) return false;
    const std::string_view rest = sn.substr(rule.prefix.size());
    bool any_marker = false;
    for (std::string_view m : rule.markers) {
        // Unfilled marker slots are empty views, and `starts_with` is true for an empty view.
        // Without this skip a one-marker rule such as "QVV3" with "B" would accept any text after
        // its prefix.
        if (m.empty()) continue;
        any_marker = true;
        if (rest.starts_with(m)) return true;
    }
    return !any_marker;
}

}  // namespace

HalvexHardwareType hardware_type_from_sn(std::string_view serial_number) {
    for (const SnRule& rule : kSnRules) {
        // A failed marker does not end the search: "QVXTL" gives Zelto2Touch, but "QVXTZ" falls
        // through to the bare "QVX" rule and gives Zelto2Basic without a warning.
        if (matches(rule, serial_number)) return rule.type;
    }
    QV_WARN(kTarget, "Unknown SN format: {}", serial_number);
    return HalvexHardwareType::Zelto2Basic;
}

}  // namespace qv::halvex
