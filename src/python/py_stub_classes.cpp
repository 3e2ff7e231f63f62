// Type-stub records of the module's classes: the classes added at import, those created on
// first use, and two that exist only in the description. Attribute and class docstrings are
// those of the Python classes.
#include "proto/halvex/enums.hpp"
#include "python/binding/stubs.hpp"

namespace qv::stubs {

namespace {

// Shared by the records that describe no attributes, such as the context, the buffers and the
// collector. Their record then carries just the key, name and docstring.
constexpr std::span<const AttributeStub> kNoAttributes{};

// Makes two objects for a class: the constant record, and a registration object that nothing else
// names and that exists to enter the record in STUB_CLASSES. Name is used both as a token and as
// text: LedInfo gives kLedInfoRecord and g_LedInfo, with "LedInfo" as key and Python name. The
// attribute array must be declared before the use and have static storage, since the record is a
// constexpr object that refers to it. The closing semicolon comes from the place of use.
#define CLASS_RECORD(Name, doc, attributes)                                                         \
    constexpr ClassStub k##Name##Record{type_key(#Name), #Name, doc, attributes, {}, std::nullopt}; \
    Registration<ClassStub> g_##Name{STUB_CLASSES, k##Name##Record}

CLASS_RECORD(DeviceContext, "Device context for Python API.\n\nThis class wraps the internal device context and provides async methods\nfor communicating with Halvex devices. Create instances using:\n- `modbus_open()` for Modbus/RS485 connections\n- `init_device_handler()` for CAN/CANFD connections\n- `init_from_detected()` after auto-detection\n\nAll methods are async and should be awaited.", kNoAttributes);
// An attribute entry is its name, the address of a type description, and its docstring. Types are
// given by address so that templates such as list_of and optional_of can be nested around simpler
// ones.
constexpr AttributeStub kSerialPortCfgAttrs[] = {
    {"slave_id", &kInt, "Slave ID for the protocol\n- For Protobuf protocol: range 10~254, default is 10, 254 is the broadcast address\n- For Modbus protocol: range 0~254, default is 1, 0 is the broadcast address (broadcast is only for control commands)"},
    {"baudrate", &enum_type<Baudrate>, "Baud rate for the serial communication"},
};
CLASS_RECORD(SerialPortCfg, "", kSerialPortCfgAttrs);
// These four fields are plain types here, while DetectedDevice declares the same four as optional,
// because detection may not have learned them.
constexpr AttributeStub kDeviceInfoAttrs[] = {
    {"sku_type", &enum_type<SkuType>, "Hand SKU"},
    {"hardware_type", &enum_type<HalvexHardwareType>, "Hardware type"},
    {"serial_number", &kStr, "Serial number"},
    {"firmware_version", &kStr, "Firmware version"},
};
CLASS_RECORD(DeviceInfo, "", kDeviceInfoAttrs);
// The states are a list of MotorState members, unlike the V3 record below, whose statuses are
// described as plain integers.
constexpr AttributeStub kMotorStatusDataAttrs[] = {
    {"positions", &list_of<kInt>, ""},
    {"speeds", &list_of<kInt>, ""},
    {"currents", &list_of<kInt>, ""},
    {"states", &list_of<enum_type<MotorState>>, ""},
};
CLASS_RECORD(MotorStatusData, "", kMotorStatusDataAttrs);
constexpr AttributeStub kMotorSettingsAttrs[] = {
    {"min_position", &kInt, ""},
    {"max_position", &kInt, ""},
    {"max_speed", &kInt, ""},
    {"max_current", &kInt, ""},
};
CLASS_RECORD(MotorSettings, "", kMotorSettingsAttrs);
// Five lists, one per finger from thumb to pinky. This form has no entry for the palm.
constexpr AttributeStub kTouchRawDataAttrs[] = {
    {"thumb", &list_of<kInt>, ""},
    {"index", &list_of<kInt>, ""},
    {"middle", &list_of<kInt>, ""},
    {"ring", &list_of<kInt>, ""},
    {"pinky", &list_of<kInt>, ""},
};
CLASS_RECORD(TouchRawData, "", kTouchRawDataAttrs);
// Thirteen integers: three normal forces, three tangential forces, three directions, two self
// proximities, one mutual proximity and a status. The numeric suffix pairs a direction with the
// tangential force of the same number.
constexpr AttributeStub kTouchFingerItemAttrs[] = {
    {"normal_force1", &kInt, ""},
    {"normal_force2", &kInt, ""},
    {"normal_force3", &kInt, ""},
    {"tangential_force1", &kInt, ""},
    {"tangential_force2", &kInt, ""},
    {"tangential_force3", &kInt, ""},
    {"tangential_direction1", &kInt, ""},
    {"tangential_direction2", &kInt, ""},
    {"tangential_direction3", &kInt, ""},
    {"self_proximity1", &kInt, ""},
    {"self_proximity2", &kInt, ""},
    {"mutual_proximity", &kInt, ""},
    {"status", &kInt, ""},
};
CLASS_RECORD(TouchFingerItem, "", kTouchFingerItemAttrs);
// Force values are floats here, whereas TouchFingerItem describes its forces as integers. The
// state is an enum member and not a bare code.
constexpr AttributeStub kTouchSensorItemAttrs[] = {
    {"state", &enum_type<ContactState>, ""},
    {"force", &kFloat, ""},
    {"sliding_mag", &kFloat, ""},
};
CLASS_RECORD(TouchSensorItem, "ALGO OUTPUT", kTouchSensorItemAttrs);
constexpr AttributeStub kLedInfoAttrs[] = {
    {"color", &enum_type<LedColor>, ""},
    {"mode", &enum_type<LedMode>, ""},
};
CLASS_RECORD(LedInfo, "", kLedInfoAttrs);
constexpr AttributeStub kButtonPressEventAttrs[] = {
    {"timestamp", &kInt, ""},
    {"button_id", &kInt, ""},
    {"press_state", &enum_type<PressState>, ""},
};
CLASS_RECORD(ButtonPressEvent, "", kButtonPressEventAttrs);
// The singular duration is one integer for the item, while durations is a list beside positions,
// speeds and currents. The two names differ by one letter but have different types.
constexpr AttributeStub kActionSequenceItemAttrs[] = {
    {"index", &kInt, ""},
    {"duration", &kInt, ""},
    {"mode", &kInt, ""},
    {"positions", &list_of<kInt>, ""},
    {"durations", &list_of<kInt>, ""},
    {"speeds", &list_of<kInt>, ""},
    {"currents", &list_of<kInt>, ""},
};
CLASS_RECORD(ActionSequenceItem, "", kActionSequenceItemAttrs);
// The element type is referred to by its Python name as text, because it is described by a record
// here and not by a C++ enum. The text must match the name given to CLASS_RECORD, so a renaming
// has to change both places.
constexpr AttributeStub kActionSequenceAttrs[] = {
    {"action_id", &enum_type<ActionSequenceId>, ""},
    {"data", &list_of<named<"ActionSequenceItem">>, ""},
};
CLASS_RECORD(ActionSequence, "", kActionSequenceAttrs);
constexpr AttributeStub kTurboConfigAttrs[] = {
    {"interval", &kInt, ""},
    {"duration", &kInt, ""},
};
CLASS_RECORD(TurboConfig, "", kTurboConfigAttrs);
// Status and error codes are integers; velocities, positions and currents are floats. The older
// MotorStatusData uses integers for its positions and currents and calls the velocity list speeds.
constexpr AttributeStub kV3MotorStatusDataAttrs[] = {
    {"statuses", &list_of<kInt>, "Motor status codes (23 values)"},
    {"velocities", &list_of<kFloat>, "Motor velocities in float (23 values)"},
    {"positions", &list_of<kFloat>, "Motor positions in float (23 values)"},
    {"currents", &list_of<kFloat>, "Motor currents in float (23 values)"},
    {"errors", &list_of<kInt>, "Motor error codes (23 values)"},
};
CLASS_RECORD(V3MotorStatusData, "V3 motor status data for all 23 motors", kV3MotorStatusDataAttrs);
// The summary count is one palm value plus 5 fingers × 3 pads, so 1 + 15 = 16. Modules is a nested
// list whose outer length is 11 and whose inner lengths differ, so callers cannot treat it as a
// rectangular array.
constexpr AttributeStub kV3TouchDataAttrs[] = {
    {"summary", &list_of<kInt>, "Summary force values (16 values: palm + 5 fingers × 3 pads)"},
    {"modules", &list_of<list_of<kInt>>, "Per-module pressure array data (11 modules, varying point counts)"},
};
CLASS_RECORD(V3TouchData, "V3 touch data for all 11 modules", kV3TouchDataAttrs);
// Three translations followed by three rotations, which make up the six degrees of freedom. The
// record states no units.
constexpr AttributeStub kFingertipPoseAttrs[] = {
    {"x", &kFloat, ""},
    {"y", &kFloat, ""},
    {"z", &kFloat, ""},
    {"rx", &kFloat, ""},
    {"ry", &kFloat, ""},
    {"rz", &kFloat, ""},
};
CLASS_RECORD(FingertipPose, "Fingertip 6-DoF pose in cartesian space", kFingertipPoseAttrs);
// The buffer records have no attributes: a buffer is read through methods, and methods belong to
// separate records in STUB_METHODS, not to the class record.
CLASS_RECORD(MotorStatusBuffer, "Motor status shared buffer\n\nUses shared memory + polling mode to avoid GIL overhead from callbacks\nSDK side writes quickly, Python/C side reads on demand", kNoAttributes);
CLASS_RECORD(V3MotorStatusBuffer, "V3 motor status shared buffer for Zelto3 devices\n\nUses shared memory + polling mode to avoid GIL overhead from callbacks.\nStores V3MotorStatusData (23 motors with float position/velocity/current).", kNoAttributes);
CLASS_RECORD(V3TouchDataBuffer, "V3 touch data shared buffer for Zelto3 devices\n\nUses shared memory + polling mode to avoid GIL overhead from callbacks.\nStores V3TouchData (summary + 11 module pressure arrays).", kNoAttributes);
CLASS_RECORD(TouchStatusBuffer, "Touch sensor status shared buffer\n\nUses shared memory + polling mode to avoid GIL overhead from callbacks", kNoAttributes);
CLASS_RECORD(PressureSummaryBuffer, "Pressure summary buffer (Summary mode)\n\nFor Modulus pressure touch sensor summary data\nOne buffer per part, storing u16 pressure values", kNoAttributes);
CLASS_RECORD(PressureDetailedBuffer, "Pressure detailed data buffer (Detailed mode)\n\nFor Modulus pressure touch sensor detailed sensor point data\nOne buffer per part, storing PressureDetailedItem", kNoAttributes);
CLASS_RECORD(Force3DTouchDataBuffer, "Force3D touch data shared buffer\n\nStores Force3DTouchData (4 fingers × 3D force summary + arrays).", kNoAttributes);
CLASS_RECORD(ArrayPressureTouchDataBuffer, "ArrayPressure touch data shared buffer\n\nStores ArrayPressureTouchData (status + 25 registers = 5 fingers × 5 params).", kNoAttributes);
CLASS_RECORD(DataCollector, "Python data collector wrapper", kNoAttributes);
// The first five fields are plain, the last four optional. The baudrate is an enum member but
// data_baudrate is an integer, which lets it hold 0 for links that have no separate data rate.
constexpr AttributeStub kDetectedDeviceAttrs[] = {
    {"protocol_type", &enum_type<HalvexProtocolType>, "Protocol type"},
    {"port_name", &kStr, "Port name (serial port or CAN adapter port)"},
    {"slave_id", &kInt, "Slave ID on the bus"},
    {"baudrate", &enum_type<Baudrate>, "Baudrate (for Modbus/serial protocols, or CAN arbitration baudrate)"},
    {"data_baudrate", &kInt, "Data baudrate (for CANFD only, 0 for other protocols)"},
    {"hardware_type", &optional_of<enum_type<HalvexHardwareType>>, "Hardware type (if detected)"},
    {"sku_type", &optional_of<enum_type<SkuType>>, "SKU type (if detected)"},
    {"serial_number", &optional_of<kStr>, "Serial number (if detected)"},
    {"firmware_version", &optional_of<kStr>, "Firmware version (if detected)"},
};
CLASS_RECORD(DetectedDevice, "Detected device information\n\nContains information about a detected Halvex device including protocol,\nport, slave ID, and optional device details.", kDetectedDeviceAttrs);
// The USB vendor and product ids are described as integers, so stub users compare them with
// numbers and not with hexadecimal text.
constexpr AttributeStub kZqwlDeviceInfoAttrs[] = {
    {"port_name", &kStr, "Serial port name"},
    {"vid", &kInt, "USB VID"},
    {"pid", &kInt, "USB PID"},
    {"supports_canfd", &kBool, "Whether CANFD is supported"},
    {"channel_count", &kInt, "Number of channels"},
    {"description", &kStr, "Device description"},
};
CLASS_RECORD(ZqwlDeviceInfo, "ZQWL Device Information", kZqwlDeviceInfoAttrs);
// The Force3D and array-pressure classes are described by docstring alone. The DeviceContext reads
// of these sensors return dicts, so a stub user should not expect objects of these classes from
// them.
CLASS_RECORD(Force3DPoint, "3D force data for a single measurement point", kNoAttributes);
CLASS_RECORD(Force3DFingerData, "3D force data for a single finger", kNoAttributes);
CLASS_RECORD(Force3DTouchData, "Complete Force3D touch data (4 fingers, no thumb)", kNoAttributes);
CLASS_RECORD(ArrayPressureStatus, "ArrayPressure touch sensor status", kNoAttributes);
CLASS_RECORD(ArrayPressureTouchData, "ArrayPressure touch data", kNoAttributes);
// The point counts agree with the whole-hand detailed read: 5 fingers × 9 points + 46 palm points
// = 91 values.
CLASS_RECORD(PressureDetailedItem, "Pressure sensor detailed data (Detailed mode)\n\nFor Modulus pressure touch sensor detailed sensor point data\n- Fingers: 9 sensor points\n- Palm: 46 sensor points", kNoAttributes);
// The items are TouchSensorItem records, named as text like the element type of ActionSequence.
// The slave_id tells which device a reading belongs to.
constexpr AttributeStub kTouchSensorDataAttrs[] = {
    {"slave_id", &kInt, ""},
    {"items", &list_of<named<"TouchSensorItem">>, ""},
};
CLASS_RECORD(TouchSensorData, "", kTouchSensorDataAttrs);
constexpr AttributeStub kTouchFingerDataAttrs[] = {
    {"items", &list_of<named<"TouchFingerItem">>, ""},
};
CLASS_RECORD(TouchFingerData, "", kTouchFingerDataAttrs);
#undef CLASS_RECORD

// `TouchSensorData` has no Python class; its description keeps the text form all data classes have.
constexpr MethodStub kTouchSensorDataDesc{"desc", {}, &kStr, ""};
// The methods record takes a list of pointers to method stubs, so a further method needs its own
// constant above and an entry here.
constexpr const MethodStub* kTouchSensorDataMethods[] = {&kTouchSensorDataDesc};
// Uses the same key text as the class record of TouchSensorData; that shared key is what ties the
// methods to the class. Changing one without the other would separate them.
constexpr MethodsStub kTouchSensorDataMethodsRecord{type_key("TouchSensorData"), kDescriptionGetter,
                                                    kTouchSensorDataMethods};
// Methods go to their own registry, apart from STUB_CLASSES, so a class may have a record there
// without having one here.
Registration<MethodsStub> g_touch_sensor_data_methods{STUB_METHODS, kTouchSensorDataMethodsRecord};

}  // namespace

}  // namespace qv::stubs
