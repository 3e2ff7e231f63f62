// The enumerations of the message schema. Each is one list of (member name, number, JSON
// name) that declares the C++ enum and its table; message fields hold the plain int32
// number, which need not name a member.
#pragma once

#include <cstdint>

#include "generated/halvex_proto/descriptor.hpp"

// Expands every member list twice, once into enumerators and once into table rows, so the typed
// names and the runtime table cannot drift apart in number or order. The generated descriptor
// spans the table, and its from_number scans the rows to turn a stored number back into names,
// giving null for a number that is not listed. The enum_descriptor overload leads from a C++ enum
// type to that descriptor; its argument only selects the overload and its value is ignored. In the
// other direction, to_number turns a member into the plain number a field stores. All of it is
// constant data, with no registration or start-up order to respect.
#define QV_PB_ENUM_MEMBER(member, number, json) member = number,
// The list gives name, number, JSON name, but EnumMember is filled by position as number, JSON
// name, member name, so the order changes here: X(Rate5ms, 5, "RATE_5MS") becomes {5, "RATE_5MS",
// "Rate5ms"}. Changing the order of the struct's fields means changing this line too. The two
// names are given separately because one cannot always be derived from the other, as with AccSr125
// and "ACC_SR_12_5". The trailing comma is legal in both an enum and a braced initializer, so
// lists need no separators and a single-member list works. The pointers refer to string literals,
// which live as long as the program.
#define QV_PB_ENUM_ENTRY(member, number, json) ::qv::halvex_proto::EnumMember{number, json, #member},

// Declares `enum class Name`, its member table and `enum_descriptor(Name)` (found by ADL).
#define QV_PB_ENUM(Name, LIST)                                                      \
    enum class Name : std::int32_t { LIST(QV_PB_ENUM_MEMBER) };                     \
    inline constexpr ::qv::halvex_proto::EnumMember Name##_members[] = {LIST(QV_PB_ENUM_ENTRY)}; \
    inline constexpr ::qv::halvex_proto::EnumDesc Name##_desc{#Name, Name##_members}; \
    constexpr const ::qv::halvex_proto::EnumDesc* enum_descriptor(Name) { return &Name##_desc; }

namespace qv::halvex_proto {

// Member 0 of SampleRate, EmgSampleRate, CtrlMode, ResultCode and TransferErrorCode is never
// written by name (a field at 0 is left out of the JSON form and none is a list element);
// their JSON names only keep the tables uniform.
#define QV_PB_SampleRate(X)            \
    X(RateUnused, 0, "RATE_UNUSED")    \
    X(Rate1ms, 1, "RATE_1MS")          \
    X(Rate2ms, 2, "RATE_2MS")          \
    X(Rate5ms, 5, "RATE_5MS")          \
    X(Rate10ms, 10, "RATE_10MS")       \
    X(Rate20ms, 20, "RATE_20MS")       \
    X(Rate50ms, 50, "RATE_50MS")       \
    X(Rate100ms, 100, "RATE_100MS")    \
    X(Rate200ms, 200, "RATE_200MS")    \
    X(Rate500ms, 500, "RATE_500MS")    \
    X(Rate1000ms, 1000, "RATE_1000MS") \
    X(UponEvent, 16382, "UPON_EVENT")  \
    X(RateOff, 16383, "RATE_OFF")
// This yields the enum SampleRate, the arrays and descriptor SampleRate_members and
// SampleRate_desc, and an enum_descriptor overload; the other enumerations follow the same
// pattern. The list macro must be defined before this point, and no semicolon is needed because
// the expansion ends with a function body. The numbers are sparse, so a number must not be used as
// an index into the table: from_number(20) walks to the sixth row and finds RATE_20MS, while
// from_number(3) returns null. Numbers within a list should stay distinct, since C++ accepts
// duplicates but the lookup would stop at the first row.
QV_PB_ENUM(SampleRate, QV_PB_SampleRate)

#define QV_PB_EmgSampleRate(X)        \
    X(Unused, 0, "EMG_SR_UNUSED")     \
    X(EmgSr125, 1, "EMG_SR_125")      \
    X(EmgSr250, 2, "EMG_SR_250")      \
    X(EmgSr500, 3, "EMG_SR_500")      \
    X(EmgSr1000, 4, "EMG_SR_1000")    \
    X(EmgSr2000, 5, "EMG_SR_2000")    \
    X(EmgSr4000, 6, "EMG_SR_4000")    \
    X(EmgPowerDown, 127, "EMG_POWER_DOWN")
QV_PB_ENUM(EmgSampleRate, QV_PB_EmgSampleRate)

#define QV_PB_AccSampleRate(X)          \
    X(Unused, 0, "ACC_SR_UNUSED")       \
    X(AccSr125, 16, "ACC_SR_12_5")      \
    X(AccSr26, 32, "ACC_SR_26")         \
    X(AccSr52, 48, "ACC_SR_52")         \
    X(AccSr104, 64, "ACC_SR_104")       \
    X(AccSr208, 80, "ACC_SR_208")       \
    X(AccSr416, 96, "ACC_SR_416")       \
    X(AccSr833, 112, "ACC_SR_833")      \
    X(AccSr1666, 128, "ACC_SR_1666")    \
    X(AccSr3332, 144, "ACC_SR_3332")    \
    X(AccSr6664, 160, "ACC_SR_6664")    \
    X(AccPowerDown, 240, "ACC_POWER_DOWN")
QV_PB_ENUM(AccSampleRate, QV_PB_AccSampleRate)

#define QV_PB_GyroSampleRate(X)          \
    X(Unused, 0, "GYRO_SR_UNUSED")       \
    X(GyroSr125, 16, "GYRO_SR_12_5")     \
    X(GyroSr26, 32, "GYRO_SR_26")        \
    X(GyroSr52, 48, "GYRO_SR_52")        \
    X(GyroSr104, 64, "GYRO_SR_104")      \
    X(GyroSr208, 80, "GYRO_SR_208")      \
    X(GyroSr416, 96, "GYRO_SR_416")      \
    X(GyroSr833, 112, "GYRO_SR_833")     \
    X(GyroSr1666, 128, "GYRO_SR_1666")   \
    X(GyroPowerDown, 240, "GYRO_POWER_DOWN")
QV_PB_ENUM(GyroSampleRate, QV_PB_GyroSampleRate)

#define QV_PB_ImuSubscribe(X)     \
    X(Unused, 0, "UNUSED")        \
    X(Off, 1, "OFF")              \
    X(Acc, 2, "ACC")              \
    X(Gyro, 3, "GYRO")            \
    X(AccGyro, 4, "ACC_GYRO")     \
    X(EulerAngle, 5, "EULER_ANGLE") \
    X(D6d, 6, "D6D")
QV_PB_ENUM(ImuSubscribe, QV_PB_ImuSubscribe)

#define QV_PB_EmgSubscribe(X) \
    X(Unused, 0, "UNUSED")    \
    X(EmgRaw, 1, "EMG_RAW")   \
    X(EmgRms, 2, "EMG_RMS")   \
    X(Stop, 3, "STOP")
QV_PB_ENUM(EmgSubscribe, QV_PB_EmgSubscribe)

#define QV_PB_EmgDataType(X) \
    X(Unused, 0, "UNUSED")   \
    X(Emg, 1, "EMG")         \
    X(Rms, 2, "RMS")
QV_PB_ENUM(EmgDataType, QV_PB_EmgDataType)

#define QV_PB_MtrHandType(X)                 \
    X(HandtypeUnused, 0, "HANDTYPE_UNUSED")  \
    X(RegularRight, 1, "REGULAR_RIGHT")      \
    X(RegularLeft, 2, "REGULAR_LEFT")        \
    X(MiniRight, 3, "MINI_RIGHT")            \
    X(MiniLeft, 4, "MINI_LEFT")
QV_PB_ENUM(MtrHandType, QV_PB_MtrHandType)

#define QV_PB_FingerFaultStatus(X)                       \
    X(Unused, 0, "UNUSED")                               \
    X(MotorErr, 1, "MOTOR_ERR")                          \
    X(EncoderErr, 2, "ENCODER_ERR")                      \
    X(MotorGearboxAbnormal, 3, "MOTOR_GEARBOX_ABNORMAL") \
    X(NoWormGear, 4, "NO_WORM_GEAR")                     \
    X(NoFaultDetected, 127, "NO_FAULT_DETECTED")
QV_PB_ENUM(FingerFaultStatus, QV_PB_FingerFaultStatus)

#define QV_PB_MotorMovement(X)               \
    X(Idle, 0, "IDLE")                       \
    X(Normal, 1, "NORMAL")                   \
    X(ProtectedZone, 2, "PROTECTED_ZONE")    \
    X(Stall, 3, "STALL")
QV_PB_ENUM(MotorMovement, QV_PB_MotorMovement)

#define QV_PB_PressStatus(X)            \
    X(Unused, 0, "UNUSED")              \
    X(Pressing, 1, "PRESSING")          \
    X(NotPressing, 2, "NOT_PRESSING")
QV_PB_ENUM(PressStatus, QV_PB_PressStatus)

#define QV_PB_ForceControlLevel(X)          \
    X(Unused, 0, "FORCE_LEVEL_UNUSED")      \
    X(Small, 1, "FORCE_LEVEL_SMALL")        \
    X(Normal, 2, "FORCE_LEVEL_NORMAL")      \
    X(Full, 3, "FORCE_LEVEL_FULL")
QV_PB_ENUM(ForceControlLevel, QV_PB_ForceControlLevel)

#define QV_PB_LedCmdColor(X)                \
    X(Unchanged, 0, "LED_COLOR_UNCHANGED")  \
    X(R, 1, "LED_COLOR_R")                  \
    X(G, 2, "LED_COLOR_G")                  \
    X(Rg, 3, "LED_COLOR_RG")                \
    X(B, 4, "LED_COLOR_B")                  \
    X(Rb, 5, "LED_COLOR_RB")                \
    X(Gb, 6, "LED_COLOR_GB")                \
    X(Rgb, 7, "LED_COLOR_RGB")
QV_PB_ENUM(LedCmdColor, QV_PB_LedCmdColor)

#define QV_PB_OtaCmd(X)                               \
    X(OtacmdUnused, 0, "OTACMD_UNUSED")               \
    X(OtacmdEnterOta, 1, "OTACMD_ENTER_OTA")          \
    X(OtacmdSendFwInfo, 2, "OTACMD_SEND_FW_INFO")     \
    X(OtacmdSendFwData, 3, "OTACMD_SEND_FW_DATA")     \
    X(OtacmdSysReboot, 7, "OTACMD_SYS_REBOOT")
QV_PB_ENUM(OtaCmd, QV_PB_OtaCmd)

#define QV_PB_FactoryOpResult(X)                                      \
    X(FactoryOpUnused, 0, "FACTORY_OP_UNUSED")                        \
    X(FactoryOpOk, 1, "FACTORY_OP_OK")                                \
    X(FactoryOpPriviledgeDenied, 2, "FACTORY_OP_PRIVILEDGE_DENIED")   \
    X(FactoryOpFormatError, 3, "FACTORY_OP_FORMAT_ERROR")             \
    X(FactoryOpOperationFail, 4, "FACTORY_OP_OPERATION_FAIL")
QV_PB_ENUM(FactoryOpResult, QV_PB_FactoryOpResult)

#define QV_PB_BuildTag(X)                  \
    X(InvalidBuild, 0, "INVALID_BUILD")    \
    X(Debug, 1, "DEBUG")                   \
    X(Release, 2, "RELEASE")
QV_PB_ENUM(BuildTag, QV_PB_BuildTag)

#define QV_PB_Platform(X)                                \
    X(Unused, 0, "MAIN_PLATFORM_UNUSED")                 \
    X(RpiL, 1, "MAIN_PLATFORM_RPI_L")                    \
    X(C404L, 2, "MAIN_PLATFORM_C404_L")                  \
    X(Stm32f405F, 3, "MAIN_PLATFORM_STM32F405_F")
QV_PB_ENUM(Platform, QV_PB_Platform)

#define QV_PB_EnableCtrl(X)   \
    X(Unused, 0, "UNUSED")    \
    X(Enable, 1, "ENABLE")    \
    X(Disable, 2, "DISABLE")
QV_PB_ENUM(EnableCtrl, QV_PB_EnableCtrl)

#define QV_PB_ElectrodeMode(X) \
    X(Unused, 0, "UNUSED")     \
    X(Single, 1, "SINGLE")     \
    X(Dual, 2, "DUAL")
QV_PB_ENUM(ElectrodeMode, QV_PB_ElectrodeMode)

#define QV_PB_MotorControlState(X)                  \
    X(Unused, 0, "UNUSED")                          \
    X(Running, 1, "RUNNING")                        \
    X(Locked, 2, "LOCKED")                          \
    X(SwitchingGesture, 3, "SWITCHING_GESTURE")
QV_PB_ENUM(MotorControlState, QV_PB_MotorControlState)

#define QV_PB_GestureCmd(X)   \
    X(Unused, 0, "UNUSED")    \
    X(Gesture, 1, "GESTURE")  \
    X(Stop, 2, "STOP")
QV_PB_ENUM(GestureCmd, QV_PB_GestureCmd)

#define QV_PB_ModelCommand(X)                       \
    X(AddModel, 0, "ADD_MODEL")                     \
    X(DeleteModel, 1, "DELETE_MODEL")               \
    X(GetModels, 2, "GET_MODELS")                   \
    X(SetDefaultModel, 3, "SET_DEFAULT_MODEL")      \
    X(GetModelParams, 4, "GET_MODEL_PARAMS")        \
    X(SetModelParams, 5, "SET_MODEL_PARAMS")
QV_PB_ENUM(ModelCommand, QV_PB_ModelCommand)

#define QV_PB_ResultCode(X)    \
    X(Success, 0, "SUCCESS")   \
    X(Error, 1, "ERROR")
QV_PB_ENUM(ResultCode, QV_PB_ResultCode)

#define QV_PB_OtaResetType(X) \
    X(Unused, 0, "UNUSED")    \
    X(Link, 1, "LINK")        \
    X(Device, 2, "DEVICE")
QV_PB_ENUM(OtaResetType, QV_PB_OtaResetType)

#define QV_PB_TransferErrorCode(X) X(ErrorUnknown, 0, "ERROR_UNKNOWN")
QV_PB_ENUM(TransferErrorCode, QV_PB_TransferErrorCode)

#define QV_PB_CtrlMode(X)                                  \
    X(Unused, 0, "UNUSED")                                 \
    X(Position, 1, "POSITION")                             \
    X(Speed, 2, "SPEED")                                   \
    X(Current, 3, "CURRENT")                               \
    X(DirectPwm, 4, "DIRECT_PWM")                          \
    X(TrajectoryPosition, 5, "TRAJECTORY_POSITION")        \
    X(TrajectorySpeed, 6, "TRAJECTORY_SPEED")              \
    X(CascadingThreeLoop, 7, "CASCADING_THREE_LOOP")       \
    X(Subscribe, 127, "SUBSCRIBE")
QV_PB_ENUM(CtrlMode, QV_PB_CtrlMode)

#define QV_PB_OtaStatus(X)                                     \
    X(Unused, 0, "UNUSED")                                     \
    X(OkEnterOtaPrep, 1, "OK_ENTER_OTA_PREP")                  \
    X(OkRebootExecuted, 2, "OK_REBOOT_EXECUTED")               \
    X(OkOtaStarted, 3, "OK_OTA_STARTED")                       \
    X(OkFwInfo, 4, "OK_FW_INFO")                               \
    X(OkFwDataAccepted, 5, "OK_FW_DATA_ACCEPTED")              \
    X(OkFwUpdated, 6, "OK_FW_UPDATED")                         \
    X(ErrStep, 7, "ERR_STEP")                                  \
    X(ErrParameter, 8, "ERR_PARAMETER")                        \
    X(ErrFwInfoWrong, 9, "ERR_FW_INFO_WRONG")                  \
    X(ErrFwDataOffset, 10, "ERR_FW_DATA_OFFSET")               \
    X(ErrFwCrcCheck, 11, "ERR_FW_CRC_CHECK")                   \
    X(ErrRebootRefused, 12, "ERR_REBOOT_REFUSED")              \
    X(FatalOtaDisabled, 13, "FATAL_OTA_DISABLED")              \
    X(ErrOtaTransmitTimeout, 14, "ERR_OTA_TRANSMIT_TIMEOUT")   \
    X(ErrUnknown, 127, "ERR_UNKNOWN")
QV_PB_ENUM(OtaStatus, QV_PB_OtaStatus)

#define QV_PB_FirmwareInfoErr(X) \
    X(Unused, 0, "UNUSED")       \
    X(FwSize, 1, "FW_SIZE")      \
    X(Format, 2, "FORMAT")       \
    X(FwCrc, 3, "FW_CRC")        \
    X(BadTable, 4, "BAD_TABLE")
QV_PB_ENUM(FirmwareInfoErr, QV_PB_FirmwareInfoErr)

#define QV_PB_PidType(X)         \
    X(Unused, 0, "UNUSED")       \
    X(Position, 1, "POSITION")   \
    X(Speed, 2, "SPEED")         \
    X(Current, 3, "CURRENT")
QV_PB_ENUM(PidType, QV_PB_PidType)

#define QV_PB_PidFingerId(X)                        \
    X(FingeridUnused, 0, "FINGERID_UNUSED")         \
    X(FingeridThumb, 1, "FINGERID_THUMB")           \
    X(FingeridThumbAux, 2, "FINGERID_THUMB_AUX")    \
    X(FingeridIndex, 3, "FINGERID_INDEX")           \
    X(FingeridMiddle, 4, "FINGERID_MIDDLE")         \
    X(FingeridRing, 5, "FINGERID_RING")             \
    X(FingeridPinky, 6, "FINGERID_PINKY")
QV_PB_ENUM(PidFingerId, QV_PB_PidFingerId)

#define QV_PB_LedCmdMode(X)                      \
    X(Unused, 0, "LED_MODE_UNUSED")              \
    X(Shutdown, 1, "LED_MODE_SHUTDOWN")          \
    X(Keep, 2, "LED_MODE_KEEP")                  \
    X(Blink, 3, "LED_MODE_BLINK")                \
    X(OneShot, 4, "LED_MODE_ONE_SHOT")           \
    X(Blink05hz, 5, "LED_MODE_BLINK0_5HZ")       \
    X(Blink2hz, 6, "LED_MODE_BLINK2HZ")
QV_PB_ENUM(LedCmdMode, QV_PB_LedCmdMode)

// The older device-information reply declares enumerations of its own.
namespace deprecated_dev_info_feedback {

// Macros ignore namespaces, so the lists in this block carry Ddif in their names; reusing
// QV_PB_FingerFaultStatus for a different list would clash with the definition above. Numbers 1 to
// 4 match MtrHandType, but 0 prints as NOT_DEFINED here and as HANDTYPE_UNUSED there, so a field
// must point to the descriptor of its own enumeration. The fault lists differ more: here 0 is
// NO_FAULT and 127 names nothing, while the outer FingerFaultStatus has UNUSED at 0 and
// NO_FAULT_DETECTED at 127.
#define QV_PB_DdifHandType(X)               \
    X(NotDefined, 0, "NOT_DEFINED")         \
    X(RegularRight, 1, "REGULAR_RIGHT")     \
    X(RegularLeft, 2, "REGULAR_LEFT")       \
    X(MiniRight, 3, "MINI_RIGHT")           \
    X(MiniLeft, 4, "MINI_LEFT")
// The generated overload lands in this nested namespace, which is where argument-dependent lookup
// searches for a type declared here, so enum_descriptor(HandType{}) resolves from outside as well.
// The two FingerFaultStatus enumerations are separate types with separate descriptors, yet both
// descriptors carry the unqualified name "FingerFaultStatus"; compare descriptor addresses, not
// names, to tell them apart. Inside this namespace the plain name means the nested type, which
// hides the outer one.
QV_PB_ENUM(HandType, QV_PB_DdifHandType)

#define QV_PB_DdifFingerFaultStatus(X)                   \
    X(NoFault, 0, "NO_FAULT")                            \
    X(MotorErr, 1, "MOTOR_ERR")                          \
    X(EncoderErr, 2, "ENCODER_ERR")                      \
    X(MotorGearboxAbnormal, 3, "MOTOR_GEARBOX_ABNORMAL") \
    X(NoWormGear, 4, "NO_WORM_GEAR")
QV_PB_ENUM(FingerFaultStatus, QV_PB_DdifFingerFaultStatus)

}  // namespace deprecated_dev_info_feedback

// The number of a member, for filling message fields.
template <typename E>
constexpr std::int32_t to_number(E e) {
    // The cast is exact for the enumerations here, since each has int32 as its underlying type,
    // and scoped enums do not convert implicitly. The result no longer carries its type:
    // ImuSubscribe::Off and EmgSubscribe::EmgRaw both give 1, so the compiler cannot notice a
    // number stored in the wrong field. A member numbered 0, such as ModelCommand::AddModel,
    // equals the default, so the encoder leaves it out of a singular field but still writes it for
    // a chosen oneof member or a list element. To go back, use from_number, which reports unlisted
    // numbers, whereas a cast to the enum would accept them silently.
    return static_cast<std::int32_t>(e);
}

}  // namespace qv::halvex_proto
