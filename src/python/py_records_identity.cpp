// Identity and settings records: DeviceInfo with its capability queries, LedInfo,
// SerialPortCfg, ButtonPressEvent, TurboConfig and MotorSettings.
#include "halvex/config.hpp"
#include "python/py_records_common.hpp"

namespace qv::py {

using namespace records;

namespace {

// Defines the Python classes for six identity and settings records. For each class, a new_spec
// gives the class name and constructor signature, and a make_record pointer builds the record from
// one argument per field; constructible_class combines the two into a ClassSpec. The spec()
// functions then add getters, any further methods and finally the text form through add_desc. The
// explicit instantiations at the end register type-stub records from the same constructors and
// methods, so the runtime classes and stubs share their definitions.
constexpr FnSpec kDeviceInfoNew = new_spec("DeviceInfo", "(sku_type, hardware_type, serial_number, firmware_version)");
constexpr FnSpec kLedInfoNew = new_spec("LedInfo", "(color, mode)");
constexpr FnSpec kSerialPortCfgNew = new_spec("SerialPortCfg", "(slave_id, baudrate)");
constexpr FnSpec kButtonPressEventNew = new_spec("ButtonPressEvent", "(timestamp, button_id, press_state)");
// The names must keep the field order used in kMakeTurboConfig. TurboConfig(5, 20) sets interval
// to 5 and duration to 20; swapping the names only here would document the arguments the wrong way
// round.
constexpr FnSpec kTurboConfigNew = new_spec("TurboConfig", "(interval, duration)");
constexpr FnSpec kMotorSettingsNew =
    new_spec("MotorSettings", "(min_position, max_position, max_speed, max_current)");

// Adapts a rule on the hardware type to a function on DeviceInfo. Rule is a template argument, so
// each rule yields a separate function whose address can be given to method<> and to the stub
// records.
template <bool (*Rule)(HalvexHardwareType)>
bool capability(const DeviceInfo& v) {
    // Only hardware_type decides the answer. The SKU, serial number and firmware version have no
    // influence, even in a DeviceInfo built by hand in Python.
    return Rule(v.hardware_type);
}

// Returns the same value as the hardware_type attribute, offered as a method call.
HalvexHardwareType get_hardware_type(const DeviceInfo& v) { return v.hardware_type; }

constexpr FnSpec kUsesZelto1MotorApi{
    "uses_zelto1_motor_api", "($self)",
    "Check if device uses Zelto1 Motor API.\n\nZelto1 Basic/Touch use Zelto1 Motor API.\n"
    "Zelto1 Advanced/AdvancedTouch and all Zelto2 use Zelto2 Motor API.",
    "DeviceInfo", true};
constexpr FnSpec kUsesZelto2MotorApi{
    "uses_zelto2_motor_api", "($self)",
    "Check if device uses Zelto2 Motor API.\n\nZelto1 Advanced/AdvancedTouch and all Zelto2 use Zelto2 Motor API.\n"
    "Zelto1 Basic/Touch use Zelto1 Motor API.",
    "DeviceInfo", true};
constexpr FnSpec kUsesZelto3MotorApi{"uses_zelto3_motor_api", "($self)",
                                     "Check if device uses Zelto3 Motor API (V3 protocol, MIT control).",
                                     "DeviceInfo", true};
// Motor and touch families are separate questions. According to the docstrings, a Zelto1
// AdvancedTouch uses the Zelto2 Motor API but the Zelto1 Touch API, so one answer cannot be
// derived from the other.
constexpr FnSpec kUsesZelto1TouchApi{
    "uses_zelto1_touch_api", "($self)",
    "Check if device uses Zelto1 Touch API.\n\nZelto1 Touch API has different sensor counts per finger "
    "(4 sensors per finger).\nIncludes Zelto1Touch and Zelto1AdvancedTouch.",
    "DeviceInfo", true};
constexpr FnSpec kUsesZelto2TouchApi{
    "uses_zelto2_touch_api", "($self)",
    "Check if device uses Zelto2 Touch API.\n\nIncludes all Zelto2 touch variants "
    "(Capacitive, Pressure, Force3D, ArrayPressure).",
    "DeviceInfo", true};
constexpr FnSpec kIsTouch{"is_touch", "($self)", "Check if device has any touch sensor.", "DeviceInfo", true};
constexpr FnSpec kGetHardwareType{"get_hardware_type", "($self)", "", "DeviceInfo", true};

// make_record takes its parameter types from these members and assigns the arguments in the listed
// order to a value-initialized record. The order is therefore the constructor's positional order
// and must agree with kDeviceInfoNew.
constexpr auto kMakeDeviceInfo = &make_record<&DeviceInfo::sku_type, &DeviceInfo::hardware_type,
                                              &DeviceInfo::serial_number, &DeviceInfo::firmware_version>;
constexpr auto kMakeLedInfo = &make_record<&LedInfo::color, &LedInfo::mode>;
constexpr auto kMakeSerialPortCfg = &make_record<&SerialPortCfg::slave_id, &SerialPortCfg::baudrate>;
constexpr auto kMakeButtonPressEvent =
    &make_record<&ButtonPressEvent::timestamp, &ButtonPressEvent::button_id, &ButtonPressEvent::press_state>;
constexpr auto kMakeTurboConfig = &make_record<&TurboConfig::interval, &TurboConfig::duration>;
// Both positions come first, then speed and current: MotorSettings(0, 1000, 500, 300) stores 300
// in max_current.
constexpr auto kMakeMotorSettings = &make_record<&MotorSettings::min_position, &MotorSettings::max_position,
                                                 &MotorSettings::max_speed, &MotorSettings::max_current>;

}  // namespace

ClassSpec PyClass<DeviceInfo>::spec() {
    using R = DeviceInfo;
    ClassSpec s = constructible_class<kDeviceInfoNew, kMakeDeviceInfo>();
    // Assignment replaces the whole getter list, so it has to come before add_desc, which appends
    // to it.
    s.getters = {
        getter<&R::sku_type>("sku_type", "Hand SKU"),
        getter<&R::hardware_type>("hardware_type", "Hardware type"),
        getter<&R::serial_number>("serial_number", "Serial number"),
        getter<&R::firmware_version>("firmware_version", "Firmware version"),
    };
    // Each method added here also needs an entry in kDeviceInfoMethods below, because that array
    // is written out separately and would otherwise leave the method out of the type stubs.
    s.methods = {
        method<R, &capability<::qv::halvex::uses_zelto1_motor_api>, kUsesZelto1MotorApi>(),
        method<R, &capability<::qv::halvex::uses_zelto2_motor_api>, kUsesZelto2MotorApi>(),
        method<R, &capability<::qv::halvex::uses_zelto3_motor_api>, kUsesZelto3MotorApi>(),
        method<R, &capability<::qv::halvex::uses_zelto1_touch_api>, kUsesZelto1TouchApi>(),
        method<R, &capability<::qv::halvex::uses_zelto2_touch_api>, kUsesZelto2TouchApi>(),
        method<R, &capability<::qv::halvex::is_touch>, kIsTouch>(),
        method<R, &get_hardware_type, kGetHardwareType>(),
    };
    // Must follow both assignments above, which would discard the entries it appends. The class
    // ends up with five getters, four fields plus description, and eight methods, seven plus desc.
    add_desc<R>(s);
    return s;
}

ClassSpec PyClass<LedInfo>::spec() {
    using R = LedInfo;
    ClassSpec s = constructible_class<kLedInfoNew, kMakeLedInfo>();
    s.getters = {getter<&R::color>("color"), getter<&R::mode>("mode")};
    add_desc<R>(s);
    return s;
}

ClassSpec PyClass<SerialPortCfg>::spec() {
    using R = SerialPortCfg;
    ClassSpec s = constructible_class<kSerialPortCfgNew, kMakeSerialPortCfg>();
    // According to this text, the meaning of an ID depends on the protocol: 254 is the broadcast
    // address for Protobuf but an ordinary ID for Modbus, where 0 is broadcast.
    s.getters = {
        getter<&R::slave_id>("slave_id",
                             "Slave ID for the protocol\n"
                             "- For Protobuf protocol: range 10~254, default is 10, 254 is the broadcast address\n"
                             "- For Modbus protocol: range 0~254, default is 1, 0 is the broadcast address "
                             "(broadcast is only for control commands)"),
        getter<&R::baudrate>("baudrate", "Baud rate for the serial communication"),
    };
    add_desc<R>(s);
    return s;
}

ClassSpec PyClass<ButtonPressEvent>::spec() {
    using R = ButtonPressEvent;
    ClassSpec s = constructible_class<kButtonPressEventNew, kMakeButtonPressEvent>();
    s.getters = {getter<&R::timestamp>("timestamp"), getter<&R::button_id>("button_id"),
                 getter<&R::press_state>("press_state")};
    add_desc<R>(s);
    return s;
}

ClassSpec PyClass<TurboConfig>::spec() {
    using R = TurboConfig;
    ClassSpec s = constructible_class<kTurboConfigNew, kMakeTurboConfig>();
    s.getters = {getter<&R::interval>("interval"), getter<&R::duration>("duration")};
    add_desc<R>(s);
    return s;
}

ClassSpec PyClass<MotorSettings>::spec() {
    using R = MotorSettings;
    ClassSpec s =
        constructible_class<kMotorSettingsNew, kMakeMotorSettings>();
    s.getters = {getter<&R::min_position>("min_position"), getter<&R::max_position>("max_position"),
                 getter<&R::max_speed>("max_speed"), getter<&R::max_current>("max_current")};
    add_desc<R>(s);
    return s;
}

// Type-stub method records, from the same constructors and methods.
namespace {
// Ten entries: the constructor, its new form, the seven methods from the spec and desc. It is
// written by hand because kPlainMethods covers only the constructor, new and desc.
constexpr const stubs::MethodStub* kDeviceInfoMethods[] = {
    kConstructorStub<kMakeDeviceInfo, kDeviceInfoNew>,
    kNewStub<kMakeDeviceInfo, kDeviceInfoNew>,
    kMethodStub<&capability<::qv::halvex::uses_zelto1_motor_api>, kUsesZelto1MotorApi>,
    kMethodStub<&capability<::qv::halvex::uses_zelto2_motor_api>, kUsesZelto2MotorApi>,
    kMethodStub<&capability<::qv::halvex::uses_zelto3_motor_api>, kUsesZelto3MotorApi>,
    kMethodStub<&capability<::qv::halvex::uses_zelto1_touch_api>, kUsesZelto1TouchApi>,
    kMethodStub<&capability<::qv::halvex::uses_zelto2_touch_api>, kUsesZelto2TouchApi>,
    kMethodStub<&capability<::qv::halvex::is_touch>, kIsTouch>,
    kMethodStub<&get_hardware_type, kGetHardwareType>,
    kDescStub<DeviceInfo>,
};
}  // namespace
// The explicit instantiation also instantiates the static registration member, whose
// initialization adds the stub record; merely naming the type would not. It stands outside the
// unnamed namespace because an explicit instantiation must appear in a namespace enclosing its
// template.
template struct records::DataClassStubs<DeviceInfo, kDeviceInfoMethods>;
// This class has no methods beyond desc, so kPlainMethods supplies its three entries. A further
// method would call for an array of its own, as DeviceInfo has.
template struct records::DataClassStubs<SerialPortCfg,
                                        kPlainMethods<SerialPortCfg, kSerialPortCfgNew, kMakeSerialPortCfg>>;
template struct records::DataClassStubs<LedInfo, kPlainMethods<LedInfo, kLedInfoNew, kMakeLedInfo>>;
template struct records::DataClassStubs<ButtonPressEvent,
                                        kPlainMethods<ButtonPressEvent, kButtonPressEventNew, kMakeButtonPressEvent>>;
template struct records::DataClassStubs<TurboConfig, kPlainMethods<TurboConfig, kTurboConfigNew, kMakeTurboConfig>>;
template struct records::DataClassStubs<MotorSettings,
                                        kPlainMethods<MotorSettings, kMotorSettingsNew, kMakeMotorSettings>>;

}  // namespace qv::py
