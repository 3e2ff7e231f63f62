// Motion records: MotorStatusData with its queries, ActionSequenceItem, ActionSequence,
// V3MotorStatusData and FingertipPose.
#include "python/py_records_common.hpp"

namespace qv::py {

using namespace records;

namespace {

constexpr FnSpec kMotorStatusDataNew = new_spec("MotorStatusData", "(positions, speeds, currents, states)");
constexpr FnSpec kActionSequenceItemNew =
    new_spec("ActionSequenceItem", "(index, duration, mode, positions, durations, speeds, currents)");
constexpr FnSpec kActionSequenceNew = new_spec("ActionSequence", "(action_id, data)");
constexpr FnSpec kV3MotorStatusDataNew =
    new_spec("V3MotorStatusData", "(statuses, velocities, positions, currents, errors)");
constexpr FnSpec kFingertipPoseNew = new_spec("FingertipPose", "(x, y, z, rx, ry, rz)");

// States arrive as plain bytes; codes that name no state become Unknown.
MotorStatusData make_motor_status(std::vector<std::uint16_t> positions, std::vector<std::int16_t> speeds,
                                  std::vector<std::int16_t> currents, std::vector<std::uint8_t> states) {
    MotorStatusData r{std::move(positions), std::move(speeds), std::move(currents), {}};
    r.states.reserve(states.size());
    for (std::uint8_t s : states) r.states.push_back(from_value<MotorState>(s));
    return r;
}

bool is_opened(const MotorStatusData& v) { return v.is_opened(); }
bool is_idle(const MotorStatusData& v) { return v.is_idle(); }
bool is_closed(const MotorStatusData& v, bool uses_zelto1_motor_api) { return v.is_closed(uses_zelto1_motor_api); }

constexpr FnSpec kIsOpened{"is_opened", "($self)", "", "MotorStatusData", true};
constexpr FnSpec kIsIdle{"is_idle", "($self)", "", "MotorStatusData", true};
constexpr FnSpec kIsClosed{"is_closed", "($self, uses_zelto1_motor_api)",
                           "Check if hand is closed.\n\nArgs:\n    uses_zelto1_motor_api: Whether device uses "
                           "Zelto1 Motor API",
                           "MotorStatusData"};

}  // namespace

ClassSpec PyClass<MotorStatusData>::spec() {
    using R = MotorStatusData;
    ClassSpec s = constructible_class<kMotorStatusDataNew, &make_motor_status>();
    s.getters = {getter<&R::positions>("positions"), getter<&R::speeds>("speeds"),
                 getter<&R::currents>("currents"), getter<&R::states>("states")};
    s.methods = {
        method<R, &is_opened, kIsOpened>(),
        method<R, &is_idle, kIsIdle>(),
        method<R, &is_closed, kIsClosed>(),
    };
    add_desc<R>(s);
    return s;
}

ClassSpec PyClass<ActionSequenceItem>::spec() {
    using R = ActionSequenceItem;
    ClassSpec s = record_class<kActionSequenceItemNew, &R::index, &R::duration, &R::mode, &R::positions,
                               &R::durations, &R::speeds, &R::currents>();
    s.getters = {getter<&R::index>("index"),         getter<&R::duration>("duration"),
                 getter<&R::mode>("mode"),           getter<&R::positions>("positions"),
                 getter<&R::durations>("durations"), getter<&R::speeds>("speeds"),
                 getter<&R::currents>("currents")};
    add_desc<R>(s);
    return s;
}

ClassSpec PyClass<ActionSequence>::spec() {
    using R = ActionSequence;
    ClassSpec s = record_class<kActionSequenceNew, &R::action_id, &R::data>();
    s.getters = {getter<&R::action_id>("action_id"), getter<&R::data>("data")};
    add_desc<R>(s);
    return s;
}

ClassSpec PyClass<V3MotorStatusData>::spec() {
    using R = V3MotorStatusData;
    ClassSpec s = record_class<kV3MotorStatusDataNew, &R::statuses, &R::velocities, &R::positions, &R::currents,
                               &R::errors>("V3 motor status data for all 23 motors");
    s.getters = {
        getter<&R::statuses>("statuses", "Motor status codes (23 values)"),
        getter<&R::velocities>("velocities", "Motor velocities in float (23 values)"),
        getter<&R::positions>("positions", "Motor positions in float (23 values)"),
        getter<&R::currents>("currents", "Motor currents in float (23 values)"),
        getter<&R::errors>("errors", "Motor error codes (23 values)"),
    };
    add_desc<R>(s);
    return s;
}

ClassSpec PyClass<FingertipPose>::spec() {
    using R = FingertipPose;
    ClassSpec s = record_class<kFingertipPoseNew, &R::x, &R::y, &R::z, &R::rx, &R::ry, &R::rz>(
        "Fingertip 6-DoF pose in cartesian space");
    s.getters = {getter<&R::x>("x"),   getter<&R::y>("y"),   getter<&R::z>("z"),
                 getter<&R::rx>("rx"), getter<&R::ry>("ry"), getter<&R::rz>("rz")};
    add_desc<R>(s);
    return s;
}

}  // namespace qv::py
