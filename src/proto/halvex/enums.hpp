// The hand vocabulary: every enumeration the device operations and Python exchange, with
// the code conversions that belong to them. Register maps are in register_maps.hpp,
// included at the end so that one include brings the whole vocabulary.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "proto/enum_model.hpp"
#include "proto/enums.hpp"
#include "utils/error.hpp"

namespace qv {

// ---- Link and device -------------------------------------------------------------------

#define QV_HALVEX_HARDWARE_TYPE(X)   \
    X(Zelto1Protobuf, 0)             \
    X(Zelto1Basic, 1)                \
    X(Zelto1Touch, 2)                \
    X(Zelto1Advanced, 3)             \
    X(Zelto1AdvancedTouch, 4)        \
    X(Zelto2Basic, 10)               \
    X(Zelto2Touch, 11)               \
    X(Zelto2TouchPressure, 12)       \
    X(Zelto2TouchForce3D, 13)        \
    X(Zelto2TouchArrayPressure, 14)  \
    X(Zelto3Basic, 20)               \
    X(Zelto3Pro, 21)                 \
    X(Zelto3Ultra, 22)               \
    X(Zelto3Apex, 23)
QV_ENUM(HalvexHardwareType, 8, QV_HALVEX_HARDWARE_TYPE, QV_FALLBACK(Zelto1Protobuf))

#define QV_HALVEX_PROTOCOL_TYPE(X) \
    X(Auto, 0)                     \
    X(Modbus, 1)                   \
    X(Can, 2)                      \
    X(CanFd, 3)                    \
    X(EtherCAT, 4)                 \
    X(Protobuf, 5)
QV_ENUM(HalvexProtocolType, 8, QV_HALVEX_PROTOCOL_TYPE, QV_FALLBACK(Auto))

// RS-485 rate code; third column: bit rate. Codes are not in rate order.
#define QV_BAUDRATE(X)              \
    X(Baud115200, 0, 115200)        \
    X(Baud57600, 1, 57600)          \
    X(Baud19200, 2, 19200)          \
    X(Baud460800, 3, 460800)        \
    X(Baud1Mbps, 4, 1000000)        \
    X(Baud2Mbps, 5, 2000000)        \
    X(Baud5Mbps, 6, 5000000)
QV_ENUM(Baudrate, 8, QV_BAUDRATE, QV_FALLBACK(Baud115200))

#define QV_SKU_TYPE(X)  \
    X(MediumRight, 1)   \
    X(MediumLeft, 2)    \
    X(SmallRight, 3)    \
    X(SmallLeft, 4)
QV_ENUM(SkuType, 8, QV_SKU_TYPE, QV_FALLBACK(MediumRight))

// ---- Classic CAN, module ids, firmware-update codes, detection ---------------------------

// Command field of a classic CAN identifier (bits 6-3).
#define QV_CAN_CMD(X)             \
    X(Position, 1)                \
    X(Speed, 2)                   \
    X(Current, 3)                 \
    X(Pwm, 4)                     \
    X(PositionRead, 5)            \
    X(SpeedRead, 6)               \
    X(CurrentRead, 7)             \
    X(StateRead, 8)               \
    X(ParamConfig, 9)             \
    X(ParamRead, 10)              \
    X(MultiRead, 11)              \
    X(PositionWithDuration, 12)   \
    X(TouchSensorRead, 13)
QV_ENUM(CanCmd, 8, QV_CAN_CMD, QV_NO_FALLBACK(""))

// Sub-command field of a classic CAN identifier (bits 2-0).
#define QV_CAN_CHANNEL(X) \
    X(Thumb, 0)           \
    X(ThumbAux, 1)        \
    X(Index, 2)           \
    X(Middle, 3)          \
    X(Ring, 4)            \
    X(Pinky, 5)           \
    X(All, 6)             \
    X(Reserved, 7)
QV_ENUM(CanChannel, 8, QV_CAN_CHANNEL, QV_NO_FALLBACK(""))

// Parameter address of the ParamConfig / ParamRead commands.
#define QV_CAN_PARAM_ADDRESS(X)        \
    X(Unknown, 0)                      \
    X(SkuType, 1)                      \
    X(DeviceId, 2)                     \
    X(TurboSwitch, 3)                  \
    X(TurboParam, 4)                   \
    X(AutoCalibration, 5)              \
    X(ManualCalibration, 6)            \
    X(StoreAndReboot, 7)               \
    X(LedSwitch, 8)                    \
    X(BuzzerSwitch, 9)                 \
    X(VibrationSwitch, 10)             \
    X(ResetSettings, 11)               \
    X(LockCurrentThumbAux, 12)         \
    X(UnitMode, 13)                    \
    X(EnterOta, 14)                    \
    X(ProtectedCurrentThumbBase, 16)   \
    X(ProtectedCurrentThumbAux, 17)    \
    X(ProtectedCurrentIndex, 18)       \
    X(ProtectedCurrentMiddle, 19)      \
    X(ProtectedCurrentRing, 20)        \
    X(ProtectedCurrentPinky, 21)       \
    X(DefaultGesture, 22)              \
    X(TouchCalibration, 32)            \
    X(TouchSwitch, 33)                 \
    X(TouchReset, 34)
QV_ENUM(CanParamAddress, 8, QV_CAN_PARAM_ADDRESS, QV_FALLBACK(Unknown))

// Read type of the MultiRead command. Only FirmwareVersion is 1; any other value reads and
// prints as SerialNumber.
#define QV_CAN_FRAME_MULTI_READ(X) \
    X(FirmwareVersion, 1)          \
    X(SerialNumber, 2)
QV_ENUM(CanFrameMultiRead, 8, QV_CAN_FRAME_MULTI_READ, QV_FALLBACK(SerialNumber))

// Status byte of one capacitive touch finger.
#define QV_TOUCH_SENSOR_STATUS(X) \
    X(Unknown, 255)               \
    X(Normal, 0)                  \
    X(Abnormal, 1)                \
    X(SensorCommError, 2)
QV_ENUM(TouchSensorStatus, 8, QV_TOUCH_SENSOR_STATUS, QV_FALLBACK(Unknown))

// Module of a Protobuf frame address byte; see module_id_from_byte.
#define QV_HALVEX_MODULE_ID(X) \
    X(MCU, 1)                  \
    X(MTR, 2)                  \
    X(APP, 3)                  \
    X(SERIAL, 4)
QV_ENUM(HalvexModuleId, 8, QV_HALVEX_MODULE_ID, QV_NO_FALLBACK(""))

#define QV_DFU_COMMAND_TYPE(X)   \
    X(RequestDeviceInfo, 0xF0)   \
    X(StartUpgrade, 0xF1)        \
    X(TransferData, 0xF2)        \
    X(TransferDone, 0xF3)        \
    X(ExitUpgrade, 0xF4)
QV_ENUM(DfuCommandType, 8, QV_DFU_COMMAND_TYPE, QV_NO_FALLBACK(""))

// Reason byte of an ExitUpgrade response; a byte outside 1-4 prints "InvalidReason".
#define QV_DFU_EXIT_REASON(X)        \
    X(FirmwareVersionMismatch, 1)    \
    X(HardwareVersionMismatch, 2)    \
    X(FirmwareFileCorrupted, 3)      \
    X(Unknown, 4)
QV_ENUM(DfuExitReason, 8, QV_DFU_EXIT_REASON, QV_NO_FALLBACK("InvalidReason"))

// Generation a Modbus detection looks for; chosen by the caller, never read from a device.
#define QV_HAND_GENERATION(X) \
    X(Zelto1, 0)              \
    X(Zelto2, 1)              \
    X(Zelto3, 2)
QV_ENUM(HandGeneration, 8, QV_HAND_GENERATION, QV_NO_FALLBACK(""))

// Declared without use; no protocol fixes their values.
#define QV_TOUCH_DATA_TYPE(X) \
    X(Force, 0)               \
    X(Proximity, 1)           \
    X(Status, 2)
QV_ENUM(TouchDataType, 8, QV_TOUCH_DATA_TYPE, QV_NO_FALLBACK(""))

#define QV_FINGER_CTRL_MODE(X)    \
    X(PositionWithDuration, 0)    \
    X(PositionWithSpeed, 1)       \
    X(Speed, 2)                   \
    X(Current, 3)                 \
    X(Pwm, 4)
QV_ENUM(FingerCtrlMode, 8, QV_FINGER_CTRL_MODE, QV_NO_FALLBACK(""))

// ---- Finger, touch and peripheral ------------------------------------------------------

#define QV_FINGER_ID(X) \
    X(Thumb, 1)         \
    X(ThumbAux, 2)      \
    X(Index, 3)         \
    X(Middle, 4)        \
    X(Ring, 5)          \
    X(Pinky, 6)
QV_ENUM(FingerId, 8, QV_FINGER_ID, QV_FALLBACK(Thumb))

#define QV_FINGER_UNIT_MODE(X) \
    X(Normalized, 0)           \
    X(Physical, 1)
QV_ENUM(FingerUnitMode, 8, QV_FINGER_UNIT_MODE, QV_FALLBACK(Normalized))

#define QV_FORCE_LEVEL(X) \
    X(Small, 1)           \
    X(Normal, 2)          \
    X(Full, 3)
QV_ENUM(ForceLevel, 8, QV_FORCE_LEVEL, QV_FALLBACK(Small))

// Colour bits: bit 0 red, bit 1 green, bit 2 blue.
#define QV_LED_COLOR(X) \
    X(Unchanged, 0)     \
    X(R, 1)             \
    X(G, 2)             \
    X(RG, 3)            \
    X(B, 4)             \
    X(RB, 5)            \
    X(GB, 6)            \
    X(RGB, 7)
QV_ENUM(LedColor, 8, QV_LED_COLOR, QV_FALLBACK(Unchanged))

#define QV_LED_MODE(X) \
    X(Unknown, 0)      \
    X(Shutdown, 1)     \
    X(Keep, 2)         \
    X(Blink, 3)        \
    X(OneShot, 4)      \
    X(Blink0_5Hz, 5)   \
    X(Blink2Hz, 6)
QV_ENUM(LedMode, 8, QV_LED_MODE, QV_FALLBACK(Unknown))

#define QV_PRESS_STATE(X) \
    X(Unknown, 0)         \
    X(Down, 1)            \
    X(Up, 2)
QV_ENUM(PressState, 8, QV_PRESS_STATE, QV_FALLBACK(Unknown))

#define QV_TOUCH_VENDOR(X) \
    X(Unknown, 0)          \
    X(Capacitive, 1)       \
    X(Pressure, 2)         \
    X(ArrayPressure, 3)    \
    X(Force3D, 4)
QV_ENUM(TouchVendor, 8, QV_TOUCH_VENDOR, QV_FALLBACK(Unknown))

#define QV_MODULUS_TOUCH_DATA_TYPE(X) \
    X(Raw, 0)                         \
    X(Calibrated, 1)                  \
    X(Force, 2)
QV_ENUM(ModulusTouchDataType, 8, QV_MODULUS_TOUCH_DATA_TYPE, QV_FALLBACK(Raw))

#define QV_CONTACT_STATE(X) \
    X(NoContact, 0)         \
    X(Contact, 1)           \
    X(ContactSliding, 2)
QV_ENUM(ContactState, 8, QV_CONTACT_STATE, QV_FALLBACK(NoContact))

// ---- Motion, action, update and error --------------------------------------------------

#define QV_MOTOR_STATE(X) \
    X(Unknown, 255)       \
    X(Idle, 0)            \
    X(Running, 1)         \
    X(Stall, 2)           \
    X(Turbo, 3)
QV_ENUM(MotorState, 8, QV_MOTOR_STATE, QV_FALLBACK(Unknown))

#define QV_V3_CONTROL_MODE(X) \
    X(Position, 0)            \
    X(Speed, 1)               \
    X(Current, 2)             \
    X(Impedance, 4)           \
    X(Damping, 5)
QV_ENUM(V3ControlMode, 8, QV_V3_CONTROL_MODE, QV_FALLBACK(Position))

// 0 is an error here; the absence of an error is 255.
#define QV_V3_MOTOR_ERROR(X) \
    X(None, 255)             \
    X(OverCurrent, 0)        \
    X(OverVoltage, 1)
QV_ENUM(V3MotorError, 8, QV_V3_MOTOR_ERROR, QV_FALLBACK(None))

// Custom gestures 22-24 sit in 7-9, below gesture 1.
#define QV_ACTION_SEQUENCE_ID(X)     \
    X(DefaultGestureOpen, 1)         \
    X(DefaultGestureFist, 2)         \
    X(DefaultGesturePinchTwo, 3)     \
    X(DefaultGesturePinchThree, 4)   \
    X(DefaultGesturePinchSide, 5)    \
    X(DefaultGesturePoint, 6)        \
    X(CustomGesture1, 10)            \
    X(CustomGesture2, 11)            \
    X(CustomGesture3, 12)            \
    X(CustomGesture4, 13)            \
    X(CustomGesture5, 14)            \
    X(CustomGesture6, 15)            \
    X(CustomGesture7, 16)            \
    X(CustomGesture8, 17)            \
    X(CustomGesture9, 18)            \
    X(CustomGesture10, 19)           \
    X(CustomGesture11, 20)           \
    X(CustomGesture12, 21)           \
    X(CustomGesture13, 22)           \
    X(CustomGesture14, 23)           \
    X(CustomGesture15, 24)           \
    X(CustomGesture16, 25)           \
    X(CustomGesture17, 26)           \
    X(CustomGesture18, 27)           \
    X(CustomGesture19, 28)           \
    X(CustomGesture20, 29)           \
    X(CustomGesture21, 30)           \
    X(CustomGesture22, 7)            \
    X(CustomGesture23, 8)            \
    X(CustomGesture24, 9)
QV_ENUM(ActionSequenceId, 8, QV_ACTION_SEQUENCE_ID, QV_FALLBACK(DefaultGestureOpen))

#define QV_ACTION_CMD(X) \
    X(SetStart, 1)       \
    X(SetFinish, 2)      \
    X(ReadStart, 3)      \
    X(ReadFinish, 4)     \
    X(Save, 5)           \
    X(Run, 6)
QV_ENUM(ActionCmd, 8, QV_ACTION_CMD, QV_FALLBACK(SetStart))

#define QV_ACTION_STATUS(X) \
    X(Idle, 0)              \
    X(Running, 1)           \
    X(Completed, 2)         \
    X(Error, 3)
QV_ENUM(ActionStatus, 8, QV_ACTION_STATUS, QV_FALLBACK(Idle))

#define QV_DFU_STATE(X) \
    X(Idle, 0)          \
    X(Starting, 1)      \
    X(Started, 2)       \
    X(Transfer, 3)      \
    X(Completed, 4)     \
    X(Aborted, 5)
QV_ENUM(DfuState, 8, QV_DFU_STATE, QV_FALLBACK(Idle))

// CAN / CAN FD rate code; third column: bit rate.
#define QV_BAUDRATE_CAN(X)        \
    X(Baud100Kbps, 0, 100000)     \
    X(Baud125Kbps, 1, 125000)     \
    X(Baud200Kbps, 2, 200000)     \
    X(Baud250Kbps, 3, 250000)     \
    X(Baud400Kbps, 4, 400000)     \
    X(Baud500Kbps, 5, 500000)     \
    X(Baud800Kbps, 6, 800000)     \
    X(Baud1Mbps, 7, 1000000)      \
    X(Baud2Mbps, 8, 2000000)      \
    X(Baud4Mbps, 9, 4000000)      \
    X(Baud5Mbps, 10, 5000000)
QV_ENUM(BaudrateCAN, 8, QV_BAUDRATE_CAN, QV_FALLBACK(Baud100Kbps))

#define QV_HALVEX_ERROR(X)   \
    X(Success, 0)            \
    X(Unknown, 1)            \
    X(InvalidParams, 2)      \
    X(InvalidData, 3)        \
    X(ParseFailed, 4)        \
    X(AllocFailed, 5)        \
    X(ReadFailed, 6)         \
    X(OperationFailed, 7)    \
    X(SystemIsBusy, 11)
QV_ENUM(HalvexError, 8, QV_HALVEX_ERROR, QV_FALLBACK(Success))

// ---- Generation-3 rate codes and map choice --------------------------------------------

// RS-485 rate code of the New map's register 109; third column: bit rate.
#define QV_V3_RS485_BAUDRATE(X)   \
    X(Baud1Mbps, 0, 1000000)      \
    X(Baud2Mbps, 1, 2000000)      \
    X(Baud3Mbps, 2, 3000000)      \
    X(Baud5Mbps, 4, 5000000)
QV_ENUM(V3Rs485Baudrate, 8, QV_V3_RS485_BAUDRATE, QV_FALLBACK(Baud1Mbps))

// CAN FD rate code of the New map's register 110 (the BaudrateCAN code minus 7).
#define QV_V3_CANFD_BAUDRATE(X)   \
    X(Baud1Mbps, 0, 1000000)      \
    X(Baud2Mbps, 1, 2000000)      \
    X(Baud4Mbps, 2, 4000000)      \
    X(Baud5Mbps, 3, 5000000)
QV_ENUM(V3CanFdBaudrate, 8, QV_V3_CANFD_BAUDRATE, QV_FALLBACK(Baud1Mbps))

#define QV_V3_PROTOCOL_VERSION(X) \
    X(Legacy, 0)                  \
    X(New, 1)
QV_ENUM(V3ProtocolVersion, 8, QV_V3_PROTOCOL_VERSION, QV_FALLBACK(Legacy))

// ---- EtherCAT vocabulary: named only, no link uses it; values follow declaration order ----

#define QV_ETHERCAT_ADDRESS(X) X(TX, 0) X(RX, 1) X(Config, 2)
QV_ENUM(EtherCATAddress, 8, QV_ETHERCAT_ADDRESS, QV_NO_FALLBACK(""))

#define QV_ETHERCAT_CTRL_ADDRESS(X) X(Multi, 0) X(Single, 1)
QV_ENUM(EtherCATCtrlAddress, 8, QV_ETHERCAT_CTRL_ADDRESS, QV_NO_FALLBACK(""))

#define QV_ETHERCAT_CTRL_SUB_ADDRESS_MULTI(X) X(Mode, 0) X(Param1, 1) X(Param2, 2)
QV_ENUM(EtherCATCtrlSubAddressMulti, 8, QV_ETHERCAT_CTRL_SUB_ADDRESS_MULTI, QV_NO_FALLBACK(""))

#define QV_ETHERCAT_CTRL_SUB_ADDRESS_SINGLE(X) X(Mode, 0) X(Id, 1) X(Param1, 2) X(Param2, 3)
QV_ENUM(EtherCATCtrlSubAddressSingle, 8, QV_ETHERCAT_CTRL_SUB_ADDRESS_SINGLE,
        QV_NO_FALLBACK(""))

#define QV_ETHERCAT_FOE_TYPE(X) X(Wrist, 0) X(Control, 1)
QV_ENUM(EtherCATFoeType, 8, QV_ETHERCAT_FOE_TYPE, QV_NO_FALLBACK(""))

#define QV_ETHERCAT_CONFIG_INDEX(X)                                                        \
    X(SkuType, 0) X(LedSwitch, 1) X(BuzzerSwitch, 2) X(VibrationSwitch, 3) X(UnitMode, 4)  \
    X(CalibratePosition, 5) X(AutoCalibration, 6) X(TurboMode, 7) X(TurboParam, 8)         \
    X(ProtectedCurrentThumbBase, 9) X(ProtectedCurrentThumbAux, 10)                         \
    X(ProtectedCurrentIndex, 11) X(ProtectedCurrentMiddle, 12) X(ProtectedCurrentRing, 13)  \
    X(ProtectedCurrentPinky, 14) X(LockCurrentThumbAux, 15) X(CtrlFirmwareVersion, 16)      \
    X(CtrlSerialNumber, 17) X(WristFirmwareVersion, 18) X(WristSerialNumber, 19)            \
    X(FoeFileType, 20) X(FoeAuthCode, 21)
QV_ENUM(EtherCATConfigIndex, 8, QV_ETHERCAT_CONFIG_INDEX, QV_NO_FALLBACK(""))

#define QV_EC_MODULUS_SDO_SUB_IDX(X)                                                        \
    X(CalibrationThumb, 0) X(CalibrationIndex, 1) X(CalibrationMiddle, 2)                   \
    X(CalibrationRing, 3) X(CalibrationPinky, 4) X(CalibrationPalm, 5) X(SwitchThumb, 6)    \
    X(SwitchIndex, 7) X(SwitchMiddle, 8) X(SwitchRing, 9) X(SwitchPinky, 10)               \
    X(SwitchPalm, 11) X(Vendor, 12) X(DataType, 13) X(DeviceSnThumb, 14)                   \
    X(DeviceSnIndex, 15) X(DeviceSnMiddle, 16) X(DeviceSnRing, 17) X(DeviceSnPinky, 18)    \
    X(DeviceSnPalm, 19) X(FwVersionThumb, 20) X(FwVersionIndex, 21)                        \
    X(FwVersionMiddle, 22) X(FwVersionRing, 23) X(FwVersionPinky, 24) X(FwVersionPalm, 25)
QV_ENUM(EcModulusSdoSubIdx, 8, QV_EC_MODULUS_SDO_SUB_IDX, QV_NO_FALLBACK(""))

#define QV_EC_TASHAN_SDO_SUB_IDX(X)                                                         \
    X(ThumbCalibration, 0) X(IndexCalibration, 1) X(MidCalibration, 2)                      \
    X(RingCalibration, 3) X(PinkyCalibration, 4) X(TouchVendor, 5)                          \
    X(ThumbAcqParamUpdate, 6) X(IndexAcqParamUpdate, 7) X(MidAcqParamUpdate, 8)             \
    X(RingAcqParamUpdate, 9) X(PinkyAcqParamUpdate, 10) X(Reserved1, 11)                    \
    X(ThumbTouchFwVersion, 12) X(IndexTouchFwVersion, 13) X(MidTouchFwVersion, 14)          \
    X(RingTouchFwVersion, 15) X(PinkyTouchFwVersion, 16)
QV_ENUM(EcTashanSdoSubIdx, 8, QV_EC_TASHAN_SDO_SUB_IDX, QV_NO_FALLBACK(""))

// ---- Code conversions ------------------------------------------------------------------

// Bit rate of a rate code; a value that names no member counts as the fallback's rate.
std::uint32_t bit_rate(Baudrate code);
std::uint32_t bit_rate(BaudrateCAN code);
std::uint32_t bit_rate(V3Rs485Baudrate code);
std::uint32_t bit_rate(V3CanFdBaudrate code);

// Rate codes of the New generation-3 map; the errors name the refused member.
[[nodiscard]] Result<V3Rs485Baudrate> v3_rs485_baudrate(Baudrate code);
[[nodiscard]] Result<V3CanFdBaudrate> v3_canfd_baudrate(BaudrateCAN code);
BaudrateCAN baudrate_can(V3CanFdBaudrate code);

// Zero-based finger index (position in six-value lists, first word of single-motor
// commands) and the classic-CAN channel of a finger.
std::uint8_t finger_index(FingerId finger);
CanChannel can_channel(FingerId finger);
// Classic-CAN protected-current parameter of a finger: ProtectedCurrentThumbBase + index.
CanParamAddress protected_current_param(FingerId finger);

// The LED holding register: mode in the high byte, colour in the low byte.
struct LedSetting {
    LedMode mode;
    LedColor color;
    bool operator==(const LedSetting&) const = default;
};
std::uint16_t led_word(LedMode mode, LedColor color);
LedSetting led_from_word(std::uint16_t word);

// The action command register: command in the high byte, sequence id in the low byte.
std::uint16_t action_cmd_word(ActionCmd cmd, ActionSequenceId id);

// Hardware type of a hand identified as Zelto2Touch, settled by its touch vendor.
HalvexHardwareType touch_hardware_type(TouchVendor vendor);

// Module of a frame address byte: 1-3 name MCU, MTR, APP; 10-253 are slave ids (SERIAL);
// every other byte names no module.
std::optional<HalvexModuleId> module_id_from_byte(std::uint8_t byte);

// Text of an ExitUpgrade reason byte: the member name, or "InvalidReason".
std::string_view dfu_exit_reason_text(std::uint8_t byte);

// What a Modbus detection of one generation tries: rate codes in order, then slave ids.
std::span<const Baudrate> detection_baudrates(HandGeneration generation);
std::vector<std::uint8_t> detection_slave_ids(HandGeneration generation, bool quick);

// ---- The process-wide generation-3 map setting -------------------------------------------

// 0 Legacy (at load) or 1 New. Relaxed atomic byte: nothing else is published with it.
extern std::atomic<std::uint8_t> V3_PROTOCOL;

// Any stored value other than New reads as Legacy.
V3ProtocolVersion v3_protocol();
// Stores the setting and logs "V3 protocol version set to: {}" at Info.
void set_v3_protocol(V3ProtocolVersion version);

}  // namespace qv

#include "proto/halvex/register_maps.hpp"
