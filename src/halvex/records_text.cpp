// Text forms of the result records, as `desc` and `description` show them.
#include <fmt/format.h>

#include "halvex/records.hpp"
#include "utils/text.hpp"

namespace qv {

namespace {

// The precision applies to each element, so 0.5 and 12 give "0.50, 12.00". No brackets are added,
// the caller's format string supplies them; an empty vector gives empty text.
std::string fixed2_list(const std::vector<float>& values) {
    return fmt::format("{:.2f}", fmt::join(values, ", "));
}

// The index of a name is its bit number in the low byte of a status, so the order of the entries
// carries meaning.
constexpr const char* kFaultFlagNames[] = {"OC(OverCurrent)", "OV(OverVoltage)", "UV(UnderVoltage)",
                                           "OT(OverTemp)", "Stall"};
constexpr unsigned kOtherFaults = 0xE0;  // bits 5 to 7

// Joins the names of the set bits with '+', lowest bit first: 0x09 has bits 0 and 3 set and gives
// "OC(OverCurrent)+OT(OverTemp)". Zero would give empty text, but the caller skips it.
std::string fault_flags(std::uint8_t flags) {
    std::string out;
    auto add = [&](std::string_view name) {
        if (!out.empty()) out += '+';
        out += name;
    };
    for (unsigned bit = 0; bit < std::size(kFaultFlagNames); ++bit) {
        if (flags & (1u << bit)) add(kFaultFlagNames[bit]);
    }
    // The three unnamed bits share one word, so 0x60 adds a single "Other" and not two.
    if (flags & kOtherFaults) add("Other");
    return out;
}

// A motor is faulty when any flag of its status's low byte is set, whatever its state.
std::string fault_summary(const std::vector<std::uint16_t>& statuses) {
    std::vector<std::string> faults;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        const auto flags = static_cast<std::uint8_t>(statuses[i] & 0xFF);
        if (flags == 0) continue;
        // Status 0x0211 at index 3 splits into flags 0x11 and state 2, and reads "M3:
        // FAULT[OC(OverCurrent)+Stall](state=2)". Motors are numbered from 0, and the state stays
        // a plain number.
        faults.push_back(fmt::format("M{}: FAULT[{}](state={})", i, fault_flags(flags), statuses[i] >> 8));
    }
    // An empty vector also ends here and reads "All 0 motors OK".
    if (faults.empty()) return fmt::format("All {} motors OK", statuses.size());
    // The count is of faulty motors, not of flags: one motor with two flags set is one fault.
    return fmt::format("{} fault(s): {}", faults.size(), fmt::join(faults, ", "));
}

}  // namespace

std::string describe(const DeviceInfo& v) {
    // Doubled braces are how fmt writes a literal brace; a single one would open a placeholder.
    return fmt::format("DeviceInfo {{ sku_type: {}, hardware_type: {}, serial_number: {}, firmware_version: {} }}",
                       v.sku_type, v.hardware_type, v.serial_number, v.firmware_version);
}

std::string describe(const LedInfo& v) {
    return fmt::format("LedInfo {{ color: {}, mode: {} }}", v.color, v.mode);
}

std::string describe(const SerialPortCfg& v) {
    // fmt prints an 8-bit unsigned integer as a number, not as a character, so the slave id needs
    // no cast.
    return fmt::format("SerialPortCfg {{ slave_id: {}, baudrate: {} }}", v.slave_id, v.baudrate);
}

std::string describe(const ButtonPressEvent& v) {
    return fmt::format("ButtonPressEvent {{ timestamp: {}, button_id: {}, press_state: {} }}", v.timestamp,
                       v.button_id, v.press_state);
}

std::string describe(const TurboConfig& v) {
    return fmt::format("TurboConfig {{ interval: {}, duration: {} }}", v.interval, v.duration);
}

std::string describe(const MotorSettings& v) {
    // The spaces and tabs inside the literals are part of the text that callers see, so
    // reindenting them changes the output.
    return fmt::format(
        "MotorSettings {{\n          \t min_position: {},\n          \t max_position: {},\n"
        "          \t max_speed: {},\n          \t max_current: {},\n        }}",
        v.min_position, v.max_position, v.max_speed, v.max_current);
}

std::string describe(const MotorStatusData& v) {
    return fmt::format(
        "MotorStatusData {{\n          \t positions: {},\n          \t speeds: {},\n"
        "          \t currents: {},\n          \t states: {},\n      }}",
        bracketed_list(v.positions), bracketed_list(v.speeds), bracketed_list(v.currents), bracketed_list(v.states));
}

std::string describe(const ActionSequenceItem& v) { return action_sequence_item_text(v); }

std::string describe(const ActionSequence& v) {
    return fmt::format("ActionSequence {{\n          \t action_id: {},\n          \t data: {}\n      }}",
                       v.action_id, action_sequence_rows_text(v.data));
}

std::string describe(const V3MotorStatusData& v) {
    // Positions come before velocities here, the reverse of the field order in the struct. Both
    // arguments are strings, so a swapped pair would still compile and only mislabel the values;
    // keep the arguments in the order of the text. Statuses and errors are joined without
    // brackets, and the fault summary takes a line of its own.
    return fmt::format(
        "V3MotorStatusData {{\n  statuses: {},\n  positions: [{}],\n  velocities: [{}],\n"
        "  currents: [{}],\n  errors: {}\n{}\n}}",
        fmt::join(v.statuses, ", "), fixed2_list(v.positions), fixed2_list(v.velocities),
        fixed2_list(v.currents), fmt::join(v.errors, ", "), fault_summary(v.statuses));
}

std::string describe(const FingertipPose& v) {
    return fmt::format("FingertipPose {{ x: {:.2f}, y: {:.2f}, z: {:.2f}, rx: {:.2f}, ry: {:.2f}, rz: {:.2f} }}",
                       v.x, v.y, v.z, v.rx, v.ry, v.rz);
}

std::string describe(const TouchFingerItem& v) {
    // Only the low byte selects the status shown, so 0x0102 is looked up as 2. The record's own
    // is_normal and is_abnormal compare all 16 bits instead.
    const auto status = from_value<TouchSensorStatus>(v.status & 0xFF);
    return fmt::format(
        "TouchFingerItem {{\n"
        "              \t normal_force1: {}, normal_force2: {}, normal_force3: {},\n"
        "              \t tangential_force1: {}, tangential_force2: {}, tangential_force3: {},\n"
        "              \t tangential_direction1: {}, tangential_direction2: {}, tangential_direction3: {},\n"
        "              \t self_proximity1: {}, self_proximity2: {}, mutual_proximity: {},\n"
        "              \t status: {}\n          }}",
        v.normal_force1, v.normal_force2, v.normal_force3, v.tangential_force1, v.tangential_force2,
        v.tangential_force3, v.tangential_direction1, v.tangential_direction2, v.tangential_direction3,
        v.self_proximity1, v.self_proximity2, v.mutual_proximity, status);
}

std::string describe(const TouchRawData& v) {
    return fmt::format(
        "TouchRawData {{\n          \t thumb: {},\n          \t index: {},\n          \t middle: {},\n"
        "          \t ring: {},\n          \t pinky: {}\n      }}",
        bracketed_list(v.thumb), bracketed_list(v.index), bracketed_list(v.middle), bracketed_list(v.ring), bracketed_list(v.pinky));
}

std::string describe(const V3TouchData& v) {
    // This is a plain string that never passes through fmt, so its brace is single, as is the
    // closing one below.
    std::string out = "V3TouchData {\n";
    out += fmt::format("  summary: {}\n", bracketed_list(v.summary));
    for (std::size_t i = 0; i < v.modules.size(); ++i) {
        // Modules are named by position alone, so the vector must keep the index order of the name
        // table. An entry past the eleventh is still printed, as "Unknown", rather than read
        // beyond the table.
        const std::string_view name = i < V3_TOUCH_MODULE_NAMES.size() ? V3_TOUCH_MODULE_NAMES[i] : "Unknown";
        // The number in brackets is how many values the module holds, not its index: a palm with
        // three values starts its line with "Palm[3]: ".
        out += fmt::format("  {}[{}]: {}\n", name, v.modules[i].size(), bracketed_list(v.modules[i]));
    }
    out += '}';
    return out;
}

}  // namespace qv
