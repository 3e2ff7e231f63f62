// Motion records: MotorStatusData with its queries, ActionSequenceItem, ActionSequence,
// V3MotorStatusData and FingertipPose.
#include "python/py_records_common.hpp"

namespace qv::py {

using namespace records;

namespace {

// Each constructor spec is used twice: constructible_class takes it for the runtime class, and the
// stub records at the end of the namespace take it for the type stubs, so an edit to a signature
// reaches both. The names must stand in the order of the parameters of the paired C++ function.
// Here positions, speeds, currents and states are the four parameters of make_motor_status.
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
    // Three vectors are moved in unchanged. The trailing empty braces leave states empty, because
    // its elements are MotorState values while the argument holds bytes, so the loop below has to
    // fill it.
    MotorStatusData r{std::move(positions), std::move(speeds), std::move(currents), {}};
    r.states.reserve(states.size());
    // One MotorState is appended per input byte, in input order, so r.states ends with the length
    // of the argument and index i still refers to the same entry.
    for (std::uint8_t s : states) r.states.push_back(from_value<MotorState>(s));
    return r;
}

// These free functions give method and kMethodStub an address to bind. They take the record by
// const reference, so a query from Python cannot change it.
bool is_opened(const MotorStatusData& v) { return v.is_opened(); }
bool is_idle(const MotorStatusData& v) { return v.is_idle(); }
bool is_closed(const MotorStatusData& v, bool uses_zelto1_motor_api) { return v.is_closed(uses_zelto1_motor_api); }

// The trailing true stands on the specs whose signature takes nothing besides $self. kIsClosed has
// a further argument and leaves it out.
constexpr FnSpec kIsOpened{"is_opened", "($self)", "", "MotorStatusData", true};
constexpr FnSpec kIsIdle{"is_idle", "($self)", "", "MotorStatusData", true};
constexpr FnSpec kIsClosed{"is_closed", "($self, uses_zelto1_motor_api)",
                           "Check if hand is closed.\n\nArgs:\n    uses_zelto1_motor_api: Whether device uses "
                           "Zelto1 Motor API",
                           "MotorStatusData"};

// The order of the member pointers is the order of the constructor arguments, so it must match the
// names in kActionSequenceItemNew: the third pointer is mode, and so is the third name. Naming the
// instantiation once lets the class and its stub share the same function.
constexpr auto kMakeActionSequenceItem =
    &make_record<&ActionSequenceItem::index, &ActionSequenceItem::duration, &ActionSequenceItem::mode,
                 &ActionSequenceItem::positions, &ActionSequenceItem::durations, &ActionSequenceItem::speeds,
                 &ActionSequenceItem::currents>;
constexpr auto kMakeActionSequence = &make_record<&ActionSequence::action_id, &ActionSequence::data>;
// Velocities come before positions here, whereas MotorStatusData starts with positions. Keep this
// list and kV3MotorStatusDataNew in step when either is reordered.
constexpr auto kMakeV3MotorStatusData =
    &make_record<&V3MotorStatusData::statuses, &V3MotorStatusData::velocities, &V3MotorStatusData::positions,
                 &V3MotorStatusData::currents, &V3MotorStatusData::errors>;
constexpr auto kMakeFingertipPose = &make_record<&FingertipPose::x, &FingertipPose::y, &FingertipPose::z,
                                                 &FingertipPose::rx, &FingertipPose::ry, &FingertipPose::rz>;

}  // namespace

ClassSpec PyClass<MotorStatusData>::spec() {
    using R = MotorStatusData;
    // make_motor_status is used in place of a make_record instantiation because the states
    // argument needs converting from bytes first.
    ClassSpec s = constructible_class<kMotorStatusDataNew, &make_motor_status>();
    // The string is the attribute name seen from Python. Reading states gives the converted
    // values, so a byte that named no state reads back as Unknown and its original number is lost.
    s.getters = {getter<&R::positions>("positions"), getter<&R::speeds>("speeds"),
                 getter<&R::currents>("currents"), getter<&R::states>("states")};
    s.methods = {
        method<R, &is_opened, kIsOpened>(),
        method<R, &is_idle, kIsIdle>(),
        method<R, &is_closed, kIsClosed>(),
    };
    // The desc method added here has its stub counterpart in kDescStub at the end of
    // kMotorStatusDataMethods; the two belong together.
    add_desc<R>(s);
    return s;
}

ClassSpec PyClass<ActionSequenceItem>::spec() {
    using R = ActionSequenceItem;
    // The fields need no conversion, so the generic make_record instantiation serves as the
    // constructor.
    ClassSpec s = constructible_class<kActionSequenceItemNew, kMakeActionSequenceItem>();
    s.getters = {getter<&R::index>("index"),         getter<&R::duration>("duration"),
                 getter<&R::mode>("mode"),           getter<&R::positions>("positions"),
                 getter<&R::durations>("durations"), getter<&R::speeds>("speeds"),
                 getter<&R::currents>("currents")};
    add_desc<R>(s);
    return s;
}

ClassSpec PyClass<ActionSequence>::spec() {
    using R = ActionSequence;
    ClassSpec s = constructible_class<kActionSequenceNew, kMakeActionSequence>();
    s.getters = {getter<&R::action_id>("action_id"), getter<&R::data>("data")};
    add_desc<R>(s);
    return s;
}

ClassSpec PyClass<V3MotorStatusData>::spec() {
    using R = V3MotorStatusData;
    // The class text goes in as a call argument, since the FnSpec describes only the constructor.
    ClassSpec s =
        constructible_class<kV3MotorStatusDataNew, kMakeV3MotorStatusData>("V3 motor status data for all 23 motors");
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
    ClassSpec s = constructible_class<kFingertipPoseNew, kMakeFingertipPose>(
        "Fingertip 6-DoF pose in cartesian space");
    s.getters = {getter<&R::x>("x"),   getter<&R::y>("y"),   getter<&R::z>("z"),
                 getter<&R::rx>("rx"), getter<&R::ry>("ry"), getter<&R::rz>("rz")};
    add_desc<R>(s);
    return s;
}

// Type-stub method records, from the same constructors and methods.
namespace {
// Listed by hand because this class has query methods; the other records here use kPlainMethods. A
// method added to spec() needs an entry here too, or the stubs will not show it. The order is that
// of the stubs and differs from spec(), where is_opened precedes is_idle.
constexpr const stubs::MethodStub* kMotorStatusDataMethods[] = {
    kConstructorStub<&make_motor_status, kMotorStatusDataNew>,
    kNewStub<&make_motor_status, kMotorStatusDataNew>,
    kMethodStub<&is_idle, kIsIdle>,
    kMethodStub<&is_opened, kIsOpened>,
    kMethodStub<&is_closed, kIsClosed>,
    kDescStub<MotorStatusData>,
};
}  // namespace
// An explicit instantiation creates the static members of the template even though no other code
// names them.
template struct records::DataClassStubs<MotorStatusData, kMotorStatusDataMethods>;
// kPlainMethods receives the same spec and maker as constructible_class above, which keeps the
// stub signature equal to the runtime one.
template struct records::DataClassStubs<
    ActionSequenceItem, kPlainMethods<ActionSequenceItem, kActionSequenceItemNew, kMakeActionSequenceItem>>;
template struct records::DataClassStubs<ActionSequence,
                                        kPlainMethods<ActionSequence, kActionSequenceNew, kMakeActionSequence>>;
template struct records::DataClassStubs<
    V3MotorStatusData, kPlainMethods<V3MotorStatusData, kV3MotorStatusDataNew, kMakeV3MotorStatusData>>;
template struct records::DataClassStubs<FingertipPose,
                                        kPlainMethods<FingertipPose, kFingertipPoseNew, kMakeFingertipPose>>;

}  // namespace qv::py
