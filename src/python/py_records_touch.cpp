// Touch records: TouchFingerItem with its status queries, TouchRawData, TouchSensorItem,
// V3TouchData, the Force3D family and the array-pressure records.
#include "python/py_records_common.hpp"

namespace qv::py {

using namespace records;

namespace {

// The signature holds 3 + 3 + 3 + 2 + 1 + 1 = 13 names. kMakeTouchFingerItem lists 13 member
// pointers in the same order, and a field added to one must be added to the other at the same
// place.
constexpr FnSpec kTouchFingerItemNew = new_spec(
    "TouchFingerItem",
    "(normal_force1, normal_force2, normal_force3, tangential_force1, tangential_force2, tangential_force3, "
    "tangential_direction1, tangential_direction2, tangential_direction3, self_proximity1, self_proximity2, "
    "mutual_proximity, status)");
constexpr FnSpec kTouchRawDataNew = new_spec("TouchRawData", "(thumb, index, middle, ring, pinky)");

// Both queries forward to the record, whose own methods decide what counts as normal or abnormal;
// no rule about the status is repeated here.
bool is_normal(const TouchFingerItem& v) { return v.is_normal(); }
bool is_abnormal(const TouchFingerItem& v) { return v.is_abnormal(); }

constexpr FnSpec kIsNormal{"is_normal", "($self)", "", "TouchFingerItem", true};
constexpr FnSpec kIsAbnormal{"is_abnormal", "($self)", "", "TouchFingerItem", true};
// A spec of its own replaces the default one for desc. It is passed to add_desc and to kDescStub,
// so the runtime text and the stub text come from this one string.
constexpr FnSpec kTouchFingerItemDesc{"desc", "($self)",
                                      "Display description - shows all fields (Zelto1 style with full sensor data)",
                                      "TouchFingerItem", true};

// Arguments are matched to fields by position, not by name. Neighbours such as normal_force1 and
// normal_force2 are easy to swap without any visible sign except wrong readings in Python.
constexpr auto kMakeTouchFingerItem =
    &make_record<&TouchFingerItem::normal_force1, &TouchFingerItem::normal_force2, &TouchFingerItem::normal_force3,
                 &TouchFingerItem::tangential_force1, &TouchFingerItem::tangential_force2,
                 &TouchFingerItem::tangential_force3, &TouchFingerItem::tangential_direction1,
                 &TouchFingerItem::tangential_direction2, &TouchFingerItem::tangential_direction3,
                 &TouchFingerItem::self_proximity1, &TouchFingerItem::self_proximity2,
                 &TouchFingerItem::mutual_proximity, &TouchFingerItem::status>;
// Thumb to pinky, in the order of kTouchRawDataNew.
constexpr auto kMakeTouchRawData = &make_record<&TouchRawData::thumb, &TouchRawData::index, &TouchRawData::middle,
                                                &TouchRawData::ring, &TouchRawData::pinky>;

}  // namespace

ClassSpec PyClass<TouchFingerItem>::spec() {
    using R = TouchFingerItem;
    ClassSpec s = constructible_class<kTouchFingerItemNew, kMakeTouchFingerItem>();
    // The attributes are bound by name, so their order does not affect which value is read; it
    // follows the constructor to make the two lists easy to compare.
    s.getters = {
        getter<&R::normal_force1>("normal_force1"),
        getter<&R::normal_force2>("normal_force2"),
        getter<&R::normal_force3>("normal_force3"),
        getter<&R::tangential_force1>("tangential_force1"),
        getter<&R::tangential_force2>("tangential_force2"),
        getter<&R::tangential_force3>("tangential_force3"),
        getter<&R::tangential_direction1>("tangential_direction1"),
        getter<&R::tangential_direction2>("tangential_direction2"),
        getter<&R::tangential_direction3>("tangential_direction3"),
        getter<&R::self_proximity1>("self_proximity1"),
        getter<&R::self_proximity2>("self_proximity2"),
        getter<&R::mutual_proximity>("mutual_proximity"),
        getter<&R::status>("status"),
    };
    s.methods = {method<R, &is_normal, kIsNormal>(), method<R, &is_abnormal, kIsAbnormal>()};
    // The second template argument selects the custom text. Dropping it here but not in kDescStub
    // would make the stub and the class disagree.
    add_desc<R, kTouchFingerItemDesc>(s);
    return s;
}

ClassSpec PyClass<TouchRawData>::spec() {
    using R = TouchRawData;
    ClassSpec s = constructible_class<kTouchRawDataNew, kMakeTouchRawData>();
    s.getters = {getter<&R::thumb>("thumb"), getter<&R::index>("index"), getter<&R::middle>("middle"),
                 getter<&R::ring>("ring"), getter<&R::pinky>("pinky")};
    add_desc<R>(s);
    return s;
}

ClassSpec PyClass<TouchSensorItem>::spec() {
    using R = TouchSensorItem;
    // produced_class takes a name and a text but no constructor spec or maker function, unlike
    // constructible_class above. The remaining classes of this group are set up the same way.
    ClassSpec s = produced_class("TouchSensorItem", "ALGO OUTPUT");
    s.getters = {getter<&R::state>("state"), getter<&R::force>("force"), getter<&R::sliding_mag>("sliding_mag")};
    return s;
}

ClassSpec PyClass<V3TouchData>::spec() {
    using R = V3TouchData;
    ClassSpec s = produced_class("V3TouchData", "V3 touch data for all 11 modules");
    // The second argument of getter is the attribute's help text. The counts in it are
    // descriptive: nothing here checks that summary has 1 + 5 × 3 = 16 entries or that modules has
    // 11.
    s.getters = {
        getter<&R::summary>("summary", "Summary force values (16 values: palm + 5 fingers × 3 pads)"),
        getter<&R::modules>("modules", "Per-module pressure array data (11 modules, varying point counts)"),
    };
    // V3TouchData is the one class made with produced_class here that also gets desc, which is why
    // it has a stub method list below.
    add_desc<R>(s);
    return s;
}

ClassSpec PyClass<Force3DPoint>::spec() {
    using R = Force3DPoint;
    ClassSpec s = produced_class("Force3DPoint", "3D force data for a single measurement point");
    // The getters expose fields that are already split; no register is decoded here. According to
    // the texts, fx and fy share one register as signed bytes, so a register of 0xFF02 corresponds
    // to fx = -1 and fy = 2, while fz is unsigned.
    s.getters = {
        getter<&R::fx>("fx", "X-axis force (-128 ~ +127), extracted from high byte of FxFy register"),
        getter<&R::fy>("fy", "Y-axis force (-128 ~ +127), extracted from low byte of FxFy register"),
        getter<&R::fz>("fz", "Z-axis force (0 ~ 255), from Fz register"),
    };
    return s;
}

ClassSpec PyClass<Force3DFingerData>::spec() {
    using R = Force3DFingerData;
    ClassSpec s = produced_class("Force3DFingerData", "3D force data for a single finger");
    // summary and points are separate fields, and the getters do not derive one from the other.
    s.getters = {
        getter<&R::summary>("summary", "Resultant force (summary)"),
        getter<&R::points>("points", "Distributed measurement points (up to 31)"),
    };
    return s;
}

ClassSpec PyClass<Force3DTouchData>::spec() {
    using R = Force3DTouchData;
    ClassSpec s = produced_class("Force3DTouchData", "Complete Force3D touch data (4 fingers, no thumb)");
    // There is no thumb attribute, in contrast to TouchRawData, so code that walks over the
    // fingers of both classes cannot use the same names.
    s.getters = {getter<&R::index>("index"), getter<&R::middle>("middle"), getter<&R::ring>("ring"),
                 getter<&R::pinky>("pinky")};
    return s;
}

ClassSpec PyClass<ArrayPressureStatus>::spec() {
    using R = ArrayPressureStatus;
    ClassSpec s = produced_class("ArrayPressureStatus", "ArrayPressure touch sensor status");
    // Both values are passed on undecoded. A sensor_status of 0x05 has two bits set and so reports
    // two abnormal fingers, whereas 0 reports none.
    s.getters = {
        getter<&R::sensor_status>("sensor_status", "Sensor status (5 bits, one per finger, 1=abnormal)"),
        getter<&R::warmup_complete>("warmup_complete", "Warmup status (0x00: warming up, 0x01: complete)"),
    };
    return s;
}

ClassSpec PyClass<ArrayPressureTouchData>::spec() {
    using R = ArrayPressureTouchData;
    ClassSpec s = produced_class("ArrayPressureTouchData", "ArrayPressure touch data");
    // data holds the raw readings, with 25 registers of 2 bytes giving the 50 bytes in the text.
    // Splitting them by finger is left to the caller.
    s.getters = {
        getter<&R::status>("status", "Sensor status"),
        getter<&R::data>("data", "Raw pressure data (25 registers = 50 bytes)"),
    };
    return s;
}

// Type-stub method records, from the same constructors and methods.
namespace {
// The constructor and new stubs are built from the same function and spec as the runtime
// constructor, so neither can drift from it.
constexpr const stubs::MethodStub* kTouchFingerItemMethods[] = {
    kConstructorStub<kMakeTouchFingerItem, kTouchFingerItemNew>,
    kNewStub<kMakeTouchFingerItem, kTouchFingerItemNew>,
    kMethodStub<&is_normal, kIsNormal>,
    kMethodStub<&is_abnormal, kIsAbnormal>,
    kDescStub<TouchFingerItem, kTouchFingerItemDesc>,
};
// Only desc is listed, because the class is registered without a constructor.
constexpr const stubs::MethodStub* kV3TouchDataMethods[] = {kDescStub<V3TouchData>};
}  // namespace
template struct records::DataClassStubs<TouchFingerItem, kTouchFingerItemMethods>;
template struct records::DataClassStubs<TouchRawData, kPlainMethods<TouchRawData, kTouchRawDataNew, kMakeTouchRawData>>;
template struct records::DataClassStubs<V3TouchData, kV3TouchDataMethods>;

}  // namespace qv::py
