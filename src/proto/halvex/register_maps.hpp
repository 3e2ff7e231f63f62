// Modbus register maps of every hand generation and touch module. Rows are
// (member, register number, access kind, registers from that number). A member whose name
// ends in Base starts a block; the span gives the block length, and for tables of rows
// (ActionData, GetSingleFinger3DForce) the length of one row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>

#include "proto/enum_model.hpp"

namespace qv {

// Declares the enum without its enumerators. The fixed std::uint8_t base makes it a complete type
// here, so stall_current_register and pwm_register below can take it by value without this header
// including the definition. The definition has to name the same base, or the two declarations
// conflict and the build fails. Code that only passes a ForceLevel along can do with this
// declaration, while code that names a particular level needs the full definition. Because the
// enum is scoped, a level does not convert to a number by itself, and using one in register
// arithmetic takes an explicit cast.
enum class ForceLevel : std::uint8_t;

// Generation 1 (hardware types below 3). Ascending register numbers.
#define QV_REGISTER_ADDRESS_V1(X) \
    X(EnterOta, 900, Holding, 1) \
    X(SkuType, 901, Holding, 1) \
    X(SetFactoryKey, 910, Holding, 10) \
    X(SetSn, 920, Holding, 10) \
    X(StallDuration, 936, Holding, 6) \
    X(PwmSmall, 942, Holding, 6) \
    X(PwmNormal, 948, Holding, 6) \
    X(PwmFull, 954, Holding, 6) \
    X(StallCurrentSmall, 960, Holding, 6) \
    X(StallCurrentNormal, 966, Holding, 6) \
    X(StallCurrentFull, 972, Holding, 6) \
    X(SlaveId, 1000, Holding, 1) \
    X(Baudrate, 1001, Holding, 1) \
    X(Force, 1002, Holding, 1) \
    X(SetReboot, 1009, Holding, 1) \
    X(Position, 1010, Holding, 6) \
    X(Speed, 1016, Holding, 6) \
    X(Led, 1022, Holding, 1) \
    X(Current, 1023, Holding, 6) \
    X(Turbo, 1030, Holding, 1) \
    X(TurboInterval, 1031, Holding, 1) \
    X(TurboDuration, 1032, Holding, 1) \
    X(AutoCalibration, 1033, Holding, 1) \
    X(ManualCalibration, 1034, Holding, 1) \
    X(ActionCmd, 1098, Holding, 1) \
    X(ActionNum, 1099, Holding, 1) \
    X(ActionData, 1100, Holding, 20) \
    X(GetNowPosition, 2000, Input, 6) \
    X(GetNowSpeed, 2006, Input, 6) \
    X(GetNowCurrent, 2012, Input, 6) \
    X(GetMotorState, 2018, Input, 6) \
    X(GetVoltage, 2024, Input, 1) \
    X(GetButtonStatus, 2025, Input, 1) \
    X(GetFwVersion, 3000, Input, 10) \
    X(GetSn, 3010, Input, 10) \
    X(GetThumbNormalForce1, 4000, Input, 1) \
    X(GetThumbTangentialForce1, 4001, Input, 1) \
    X(GetThumbTangentialDirection1, 4002, Input, 1) \
    X(GetThumbNormalForce2, 4003, Input, 1) \
    X(GetThumbTangentialForce2, 4004, Input, 1) \
    X(GetThumbTangentialDirection2, 4005, Input, 1) \
    X(GetThumbSelfProximity1, 4006, Input, 2) \
    X(GetThumbStatus, 4008, Input, 1) \
    X(GetIndexNormalForce1, 4009, Input, 1) \
    X(GetIndexTangentialForce1, 4010, Input, 1) \
    X(GetIndexTangentialDirection1, 4011, Input, 1) \
    X(GetIndexNormalForce2, 4012, Input, 1) \
    X(GetIndexTangentialForce2, 4013, Input, 1) \
    X(GetIndexTangentialDirection2, 4014, Input, 1) \
    X(GetIndexNormalForce3, 4015, Input, 1) \
    X(GetIndexTangentialForce3, 4016, Input, 1) \
    X(GetIndexTangentialDirection3, 4017, Input, 1) \
    X(GetIndexSelfProximity1, 4018, Input, 2) \
    X(GetIndexSelfProximity2, 4020, Input, 2) \
    X(GetIndexMutualProximity, 4022, Input, 2) \
    X(GetIndexStatus, 4024, Input, 1) \
    X(GetMiddleNormalForce1, 4025, Input, 1) \
    X(GetMiddleTangentialForce1, 4026, Input, 1) \
    X(GetMiddleTangentialDirection1, 4027, Input, 1) \
    X(GetMiddleNormalForce2, 4028, Input, 1) \
    X(GetMiddleTangentialForce2, 4029, Input, 1) \
    X(GetMiddleTangentialDirection2, 4030, Input, 1) \
    X(GetMiddleNormalForce3, 4031, Input, 1) \
    X(GetMiddleTangentialForce3, 4032, Input, 1) \
    X(GetMiddleTangentialDirection3, 4033, Input, 1) \
    X(GetMiddleSelfProximity1, 4034, Input, 2) \
    X(GetMiddleSelfProximity2, 4036, Input, 2) \
    X(GetMiddleMutualProximity, 4038, Input, 2) \
    X(GetMiddleStatus, 4040, Input, 1) \
    X(GetRingNormalForce1, 4041, Input, 1) \
    X(GetRingTangentialForce1, 4042, Input, 1) \
    X(GetRingTangentialDirection1, 4043, Input, 1) \
    X(GetRingNormalForce2, 4044, Input, 1) \
    X(GetRingTangentialForce2, 4045, Input, 1) \
    X(GetRingTangentialDirection2, 4046, Input, 1) \
    X(GetRingNormalForce3, 4047, Input, 1) \
    X(GetRingTangentialForce3, 4048, Input, 1) \
    X(GetRingTangentialDirection3, 4049, Input, 1) \
    X(GetRingSelfProximity1, 4050, Input, 2) \
    X(GetRingSelfProximity2, 4052, Input, 2) \
    X(GetRingMutualProximity, 4054, Input, 2) \
    X(GetRingStatus, 4056, Input, 1) \
    X(GetPinkyNormalForce1, 4057, Input, 1) \
    X(GetPinkyTangentialForce1, 4058, Input, 1) \
    X(GetPinkyTangentialDirection1, 4059, Input, 1) \
    X(GetPinkyNormalForce2, 4060, Input, 1) \
    X(GetPinkyTangentialForce2, 4061, Input, 1) \
    X(GetPinkyTangentialDirection2, 4062, Input, 1) \
    X(GetPinkySelfProximity1, 4063, Input, 2) \
    X(GetPinkyMutualProximity1, 4065, Input, 2) \
    X(GetPinkyStatus, 4067, Input, 1) \
    X(SetThumbReset, 4100, Holding, 1) \
    X(SetIndexReset, 4101, Holding, 1) \
    X(SetMiddleReset, 4102, Holding, 1) \
    X(SetRingReset, 4103, Holding, 1) \
    X(SetPinkyReset, 4104, Holding, 1) \
    X(SetThumbCalibration, 4105, Holding, 1) \
    X(SetIndexCalibration, 4106, Holding, 1) \
    X(SetMiddleCalibration, 4107, Holding, 1) \
    X(SetRingCalibration, 4108, Holding, 1) \
    X(SetPinkyCalibration, 4109, Holding, 1) \
    X(TouchEnabledThumb, 4110, Holding, 1) \
    X(TouchEnabledIndex, 4111, Holding, 1) \
    X(TouchEnabledMiddle, 4112, Holding, 1) \
    X(TouchEnabledRing, 4113, Holding, 1) \
    X(TouchEnabledPinky, 4114, Holding, 1) \
    X(GetTouchFwVersion, 4200, Input, 50) \
    X(GetTouchRawDataThumb, 4300, Input, 14) \
    X(GetTouchRawDataIndex, 4314, Input, 22) \
    X(GetTouchRawDataMiddle, 4336, Input, 22) \
    X(GetTouchRawDataRing, 4358, Input, 22) \
    X(GetTouchRawDataPinky, 4380, Input, 14)
// The row list becomes RegisterAddressV1 here, so a register is added or moved by editing its row,
// with EnterOta given as the fallback member. Maps share member names but not numbers:
// TouchEnabledThumb is 4110 here and 4000 in generation 2, while 4000 here is a thumb force
// reading, and 1002 is Force here but BaudrateCAN there. The map therefore has to match the
// hardware generation before a number is used. Spans count registers from the row's own number:
// StallDuration at 936 with 6 registers ends at 941, directly below PwmSmall at 942, so a longer
// span would run into the PWM table.
QV_REGISTER_MAP(RegisterAddressV1, QV_REGISTER_ADDRESS_V1, QV_FALLBACK(EnterOta))

// Generation 2 (hardware types 3 to 19); its system registers also serve generation-3 hands
// under the Legacy setting. Ascending register numbers; 1067 (turbo duration) has no member.
#define QV_REGISTER_ADDRESS_V2(X) \
    X(EnterOta, 900, Holding, 1) \
    X(SkuType, 901, Holding, 1) \
    X(ResetGesture, 902, Holding, 1) \
    X(ResetSettings, 903, Holding, 1) \
    X(LEDSwitch, 904, Holding, 1) \
    X(BuzzerSwitch, 905, Holding, 1) \
    X(VibrationSwitch, 906, Holding, 1) \
    X(SetFactoryKey, 910, Holding, 10) \
    X(SetSn, 920, Holding, 10) \
    X(ProtectedCurrentThumbBase, 930, Holding, 1) \
    X(ProtectedCurrentThumbAux, 931, Holding, 1) \
    X(ProtectedCurrentIndex, 932, Holding, 1) \
    X(ProtectedCurrentMiddle, 933, Holding, 1) \
    X(ProtectedCurrentRing, 934, Holding, 1) \
    X(ProtectedCurrentPinky, 935, Holding, 1) \
    X(LockCurrentThumbAux, 936, Holding, 1) \
    X(UnitMode, 937, Holding, 1) \
    X(SetFingerMinPosition, 938, Holding, 2) \
    X(SetFingerMaxPosition, 940, Holding, 2) \
    X(SetFingerMaxSpeed, 942, Holding, 2) \
    X(SetFingerMaxCurrent, 944, Holding, 2) \
    X(GetFingerMinPosition, 946, Holding, 6) \
    X(GetFingerMaxPosition, 952, Holding, 6) \
    X(GetFingerMaxSpeed, 958, Holding, 6) \
    X(GetFingerMaxCurrent, 964, Holding, 6) \
    X(TouchVendor, 970, Holding, 1) \
    X(BacklashThumbTip, 980, Holding, 1) \
    X(BacklashThumbRoot, 981, Holding, 1) \
    X(BacklashIndex, 982, Holding, 1) \
    X(BacklashMiddle, 983, Holding, 1) \
    X(BacklashRing, 984, Holding, 1) \
    X(BacklashPinky, 985, Holding, 1) \
    X(BacklashSelfCheck, 986, Holding, 1) \
    X(SlaveId, 1000, Holding, 1) \
    X(Baudrate, 1001, Holding, 1) \
    X(BaudrateCAN, 1002, Holding, 1) \
    X(CanFdAbitSamplingRate, 1003, Unspecified, 1) \
    X(SetReboot, 1009, Holding, 1) \
    X(PositionWithDuration, 1010, Holding, 12) \
    X(PositionWithSpeed, 1022, Holding, 12) \
    X(Speed, 1034, Holding, 6) \
    X(Current, 1040, Holding, 6) \
    X(Pwm, 1046, Holding, 6) \
    X(PositionWithDurationSingle, 1052, Holding, 3) \
    X(PositionWithSpeedSingle, 1055, Holding, 3) \
    X(SpeedSingle, 1058, Holding, 2) \
    X(CurrentSingle, 1060, Holding, 2) \
    X(PwmSingle, 1062, Holding, 2) \
    X(Led, 1064, Holding, 1) \
    X(Turbo, 1065, Holding, 1) \
    X(TurboInterval, 1066, Holding, 2) \
    X(AutoCalibration, 1068, Holding, 1) \
    X(ManualCalibration, 1069, Unspecified, 1) \
    X(PositionByPercent, 1070, Holding, 3) \
    X(ActionCmd, 1098, Holding, 1) \
    X(ActionNum, 1099, Holding, 1) \
    X(ActionData, 1100, Holding, 27) \
    X(GetNowPosition, 2000, Input, 6) \
    X(GetNowSpeed, 2006, Input, 6) \
    X(GetNowCurrent, 2012, Input, 6) \
    X(GetMotorState, 2018, Input, 6) \
    X(GetButtonStatus, 2025, Input, 1) \
    X(GetFwVersion, 3000, Input, 10) \
    X(GetSn, 3010, Input, 10) \
    X(TouchEnabledThumb, 4000, Holding, 1) \
    X(TouchEnabledIndex, 4001, Holding, 1) \
    X(TouchEnabledMiddle, 4002, Holding, 1) \
    X(TouchEnabledRing, 4003, Holding, 1) \
    X(TouchEnabledPinky, 4004, Holding, 1) \
    X(SetThumbReset, 4005, Holding, 1) \
    X(SetIndexReset, 4006, Holding, 1) \
    X(SetMiddleReset, 4007, Holding, 1) \
    X(SetRingReset, 4008, Holding, 1) \
    X(SetPinkyReset, 4009, Holding, 1) \
    X(SetThumbCalibration, 4010, Holding, 1) \
    X(SetIndexCalibration, 4011, Holding, 1) \
    X(SetMiddleCalibration, 4012, Holding, 1) \
    X(SetRingCalibration, 4013, Holding, 1) \
    X(SetPinkyCalibration, 4014, Holding, 1) \
    X(GetTouchFwVersion, 4100, Input, 50) \
    X(GetMultiFinger3DForce, 4200, Input, 15) \
    X(GetMultiFingerProximity, 4215, Input, 10) \
    X(GetMultiFingerTouchStatus, 4225, Input, 5) \
    X(GetSingleFinger3DForce, 4250, Input, 6) \
    X(GetTouchRawDataThumb, 4300, Input, 12) \
    X(GetTouchRawDataIndex, 4312, Input, 12) \
    X(GetTouchRawDataMiddle, 4324, Input, 12) \
    X(GetTouchRawDataRing, 4336, Input, 12) \
    X(GetTouchRawDataPinky, 4348, Input, 12) \
    X(GetModulusSensorDataType, 6000, Holding, 1) \
    X(GetModulusTouchSummaryThumb, 6001, Input, 1) \
    X(GetModulusTouchSummaryIndex, 6002, Input, 1) \
    X(GetModulusTouchSummaryMiddle, 6003, Input, 1) \
    X(GetModulusTouchSummaryRing, 6004, Input, 1) \
    X(GetModulusTouchSummaryPinky, 6005, Input, 1) \
    X(GetModulusTouchSummaryPalm, 6006, Input, 1) \
    X(GetModulusTouchDataThumb, 6010, Input, 9) \
    X(GetModulusTouchDataIndex, 6019, Input, 9) \
    X(GetModulusTouchDataMiddle, 6028, Input, 9) \
    X(GetModulusTouchDataRing, 6037, Input, 9) \
    X(GetModulusTouchDataPinky, 6046, Input, 9) \
    X(GetModulusTouchDataPalm, 6055, Input, 46) \
    X(GetModulusFirmwareThumb, 6110, Input, 10) \
    X(GetModulusFirmwareIndex, 6120, Input, 10) \
    X(GetModulusFirmwareMiddle, 6130, Input, 10) \
    X(GetModulusFirmwareRing, 6140, Input, 10) \
    X(GetModulusFirmwarePinky, 6150, Input, 10) \
    X(GetModulusFirmwarePalm, 6160, Input, 10) \
    X(ModulusSwitchThumb, 6200, Holding, 1) \
    X(ModulusSwitchIndex, 6201, Holding, 1) \
    X(ModulusSwitchMiddle, 6202, Holding, 1) \
    X(ModulusSwitchRing, 6203, Holding, 1) \
    X(ModulusSwitchPinky, 6204, Holding, 1) \
    X(ModulusSwitchPalm, 6205, Holding, 1) \
    X(GetModulusSerialThumb, 6240, Unspecified, 10) \
    X(GetModulusSerialIndex, 6250, Unspecified, 10) \
    X(GetModulusSerialMiddle, 6260, Unspecified, 10) \
    X(GetModulusSerialRing, 6270, Unspecified, 10) \
    X(GetModulusSerialPinky, 6280, Unspecified, 10) \
    X(GetModulusSerialPalm, 6290, Unspecified, 10) \
    X(SetModulusCalibrationThumb, 6310, Holding, 1) \
    X(SetModulusCalibrationIndex, 6311, Holding, 1) \
    X(SetModulusCalibrationMiddle, 6312, Holding, 1) \
    X(SetModulusCalibrationRing, 6313, Holding, 1) \
    X(SetModulusCalibrationPinky, 6314, Holding, 1) \
    X(SetModulusCalibrationPalm, 6315, Holding, 1)
QV_REGISTER_MAP(RegisterAddressV2, QV_REGISTER_ADDRESS_V2, QV_FALLBACK(EnterOta))

// Generation 3, Legacy protocol: 23 motors, motor m at base + m; fingertip blocks of 5.
// OtaData and DisplaySwitch serve no operation; their numbers are our own choice.
#define QV_REGISTER_ADDRESS_V3(X) \
    X(CtrlModeAll, 40000, Holding, 1) \
    X(CtrlModeBase, 40001, Holding, 23) \
    X(TargetVelBase, 40024, Holding, 23) \
    X(TargetPosBase, 40047, Holding, 23) \
    X(TargetCurBase, 40070, Holding, 23) \
    X(MitKpBase, 40093, Holding, 23) \
    X(MitKdBase, 40116, Holding, 23) \
    X(FingertipCtrlXBase, 40139, Holding, 5) \
    X(FingertipCtrlYBase, 40144, Holding, 5) \
    X(FingertipCtrlZBase, 40149, Holding, 5) \
    X(FingertipCtrlRxBase, 40154, Holding, 5) \
    X(FingertipCtrlRyBase, 40159, Holding, 5) \
    X(FingertipCtrlRzBase, 40164, Holding, 5) \
    X(CalibrationCurrent, 40169, Holding, 1) \
    X(ManualCalibration, 40170, Holding, 1) \
    X(AutoCalibration, 40171, Holding, 1) \
    X(MaxAcceleration, 40172, Holding, 1) \
    X(MaxContinuousCurrent, 40173, Holding, 1) \
    X(OtaMode, 40174, Holding, 1) \
    X(OtaData, 40175, Unspecified, 1) \
    X(ClearMotorError, 40207, Holding, 1) \
    X(MotorStatusBase, 30000, Input, 23) \
    X(MotorVelBase, 30023, Input, 23) \
    X(MotorPosBase, 30046, Input, 23) \
    X(MotorCurBase, 30069, Input, 23) \
    X(MotorErrorBase, 30092, Input, 23) \
    X(FingertipStatusBase, 30115, Input, 5) \
    X(FingertipPosXBase, 30120, Input, 5) \
    X(FingertipPosYBase, 30125, Input, 5) \
    X(FingertipPosZBase, 30130, Input, 5) \
    X(FingertipPosRxBase, 30135, Input, 5) \
    X(FingertipPosRyBase, 30140, Input, 5) \
    X(FingertipPosRzBase, 30145, Input, 5) \
    X(FingertipErrorBase, 30150, Input, 5) \
    X(BoardTemperature, 30155, Input, 1) \
    X(FirmwareVersion, 30156, Input, 10) \
    X(SerialNumber, 30166, Input, 10) \
    X(PhaseResistance, 30176, Input, 1) \
    X(PhaseInductance, 30177, Input, 1) \
    X(GearRatio, 30178, Input, 1) \
    X(HandType, 30179, Input, 1) \
    X(DisplaySwitch, 30180, Unspecified, 1) \
    X(V3TouchEnableBase, 20000, Holding, 11) \
    X(V3TouchClearAll, 20011, Holding, 1) \
    X(V3TouchClearBase, 20012, Holding, 11) \
    X(V3TouchDataType, 20023, Holding, 1) \
    X(V3TouchSummaryBase, 20100, Input, 16) \
    X(V3TouchPalmArray, 20200, Input, 36) \
    X(V3TouchThumbTipArray, 20250, Input, 22) \
    X(V3TouchThumbPadArray, 20290, Input, 51) \
    X(V3TouchIndexTipArray, 20350, Input, 21) \
    X(V3TouchIndexPadArray, 20400, Input, 49) \
    X(V3TouchMiddleTipArray, 20450, Input, 21) \
    X(V3TouchMiddlePadArray, 20500, Input, 49) \
    X(V3TouchRingTipArray, 20550, Input, 21) \
    X(V3TouchRingPadArray, 20600, Input, 49) \
    X(V3TouchPinkyTipArray, 20650, Input, 21) \
    X(V3TouchPinkyPadArray, 20700, Input, 49)
QV_REGISTER_MAP(RegisterAddressV3, QV_REGISTER_ADDRESS_V3, QV_NO_FALLBACK(""))

// Generation 3, New protocol: 21 joints, joint j at base + j. The New protocol has no
// maximum-acceleration register; MaxAcceleration's number is our own choice.
#define QV_REGISTER_ADDRESS_V3_NEW(X) \
    X(EnterOta, 100, Holding, 1) \
    X(HandType, 101, Input, 1) \
    X(ResetFingerDefaults, 102, Holding, 1) \
    X(FactoryReset, 103, Holding, 1) \
    X(BuzzerSwitch, 105, Holding, 1) \
    X(VibrationSwitch, 106, Holding, 1) \
    X(TouchScreenSwitch, 107, Holding, 1) \
    X(SlaveId, 108, Holding, 1) \
    X(Rs485Baudrate, 109, Holding, 1) \
    X(CanFdBaudrate, 110, Holding, 1) \
    X(SoftwareReboot, 111, Holding, 1) \
    X(AutoCalibration, 112, Holding, 1) \
    X(ManualCalibration, 113, Holding, 1) \
    X(CalibrationCurrent, 114, Holding, 1) \
    X(MaxAcceleration, 115, Unspecified, 1) \
    X(MaxContinuousCurrent, 116, Holding, 1) \
    X(ClearMotorError, 117, Holding, 1) \
    X(TeachingMode, 118, Holding, 1) \
    X(GlobalProtectCurrent, 200, Holding, 1) \
    X(JointProtectCurrentBase, 201, Holding, 21) \
    X(JointMinPositionBase, 240, Holding, 21) \
    X(JointMaxPositionBase, 270, Holding, 21) \
    X(JointMinSpeedBase, 300, Holding, 21) \
    X(JointMaxSpeedBase, 321, Holding, 21) \
    X(SingleJointId, 1000, Holding, 1) \
    X(SingleJointCtrlMode, 1001, Holding, 1) \
    X(SingleJointCtrlParam, 1002, Holding, 1) \
    X(MultiJointCtrlMode, 1010, Holding, 1) \
    X(MultiJointParamBase, 1011, Holding, 21) \
    X(MitJointId, 1050, Holding, 1) \
    X(MitKp, 1051, Holding, 1) \
    X(MitKd, 1052, Holding, 1) \
    X(MitPos, 1053, Holding, 1) \
    X(MitVel, 1054, Holding, 1) \
    X(MitTorqueFf, 1055, Holding, 1) \
    X(MultiMitBase, 1100, Holding, 105) \
    X(MitBatchKpBase, 1300, Holding, 21) \
    X(MitBatchKdBase, 1321, Holding, 21) \
    X(MitBatchPosBase, 1342, Holding, 21) \
    X(MitBatchVelBase, 1363, Holding, 21) \
    X(MitBatchTorqueBase, 1384, Holding, 21) \
    X(FingerIndex, 1500, Holding, 1) \
    X(FingerCtrlMode, 1501, Holding, 1) \
    X(FingerParamBase, 1502, Holding, 4) \
    X(ThumbCtrlMode, 1510, Holding, 1) \
    X(ThumbParamBase, 1511, Holding, 5) \
    X(FingerMitIndex, 1520, Holding, 1) \
    X(FingerMitParamBase, 1521, Holding, 20) \
    X(ThumbMitParamBase, 1550, Holding, 25) \
    X(MotorStateBase, 2000, Input, 21) \
    X(MotorSpeedBase, 2030, Input, 21) \
    X(MotorPositionBase, 2060, Input, 21) \
    X(MotorCurrentBase, 2090, Input, 21) \
    X(MotorErrorCodeBase, 2120, Input, 21) \
    X(MotorTemperatureBase, 2150, Input, 21) \
    X(MotorOnlineBase, 3020, Input, 2) \
    X(FirmwareVersion, 3030, Input, 10) \
    X(HardwareVersion, 3040, Input, 10) \
    X(SerialNumber, 3050, Input, 10) \
    X(Motor0Sn, 3060, Input, 10) \
    X(Motor1Sn, 3070, Input, 10) \
    X(Motor2Sn, 3080, Input, 10) \
    X(Motor3Sn, 3090, Input, 10) \
    X(Motor4Sn, 3100, Input, 10) \
    X(Motor5Sn, 3110, Input, 10) \
    X(Motor6Sn, 3120, Input, 10) \
    X(Motor7Sn, 3130, Input, 10) \
    X(Motor8Sn, 3140, Input, 10) \
    X(Motor9Sn, 3150, Input, 10) \
    X(Motor10Sn, 3160, Input, 10) \
    X(Motor11Sn, 3170, Input, 10) \
    X(Motor12Sn, 3180, Input, 10) \
    X(Motor13Sn, 3190, Input, 10) \
    X(Motor14Sn, 3200, Input, 10) \
    X(Motor15Sn, 3210, Input, 10) \
    X(Motor16Sn, 3220, Input, 10) \
    X(Motor17Sn, 3230, Input, 10) \
    X(Motor18Sn, 3240, Input, 10) \
    X(Motor19Sn, 3250, Input, 10) \
    X(Motor20Sn, 3260, Input, 10) \
    X(MotorFwVersionBase, 3300, Input, 21) \
    X(TouchEnableBase, 20000, Holding, 11) \
    X(TouchClearAll, 20011, Holding, 1) \
    X(TouchClearBase, 20012, Holding, 11) \
    X(TouchDataType, 20023, Holding, 1) \
    X(TouchSummaryBase, 20100, Input, 16) \
    X(TouchPalmArray, 20200, Input, 36) \
    X(TouchThumbTipArray, 20250, Input, 22) \
    X(TouchThumbPadArray, 20290, Input, 51) \
    X(TouchIndexTipArray, 20350, Input, 21) \
    X(TouchIndexPadArray, 20400, Input, 49) \
    X(TouchMiddleTipArray, 20450, Input, 21) \
    X(TouchMiddlePadArray, 20500, Input, 49) \
    X(TouchRingTipArray, 20550, Input, 21) \
    X(TouchRingPadArray, 20600, Input, 49) \
    X(TouchPinkyTipArray, 20650, Input, 21) \
    X(TouchPinkyPadArray, 20700, Input, 49)
QV_REGISTER_MAP(RegisterAddressV3New, QV_REGISTER_ADDRESS_V3_NEW, QV_NO_FALLBACK(""))

// Touch module of Zelto2TouchForce3D: index to little finger. The two All members serve no
// operation; their numbers are our own choice.
#define QV_REGISTER_ADDRESS_FORCE3D(X) \
    X(TouchSwitchAll, 7000, Unspecified, 1) \
    X(TouchSwitchIndex, 7001, Holding, 1) \
    X(TouchSwitchMiddle, 7002, Holding, 1) \
    X(TouchSwitchRing, 7003, Holding, 1) \
    X(TouchSwitchPinky, 7004, Holding, 1) \
    X(CalibrationAll, 7005, Unspecified, 1) \
    X(CalibrationIndex, 7006, Holding, 1) \
    X(CalibrationMiddle, 7007, Holding, 1) \
    X(CalibrationRing, 7008, Holding, 1) \
    X(CalibrationPinky, 7009, Holding, 1) \
    X(SummaryIndexFxFy, 7100, Input, 1) \
    X(SummaryIndexFz, 7101, Input, 1) \
    X(SummaryMiddleFxFy, 7102, Input, 1) \
    X(SummaryMiddleFz, 7103, Input, 1) \
    X(SummaryRingFxFy, 7104, Input, 1) \
    X(SummaryRingFz, 7105, Input, 1) \
    X(SummaryPinkyFxFy, 7106, Input, 1) \
    X(SummaryPinkyFz, 7107, Input, 1) \
    X(ArrayIndexBase, 7200, Input, 62) \
    X(ArrayMiddleBase, 7300, Input, 62) \
    X(ArrayRingBase, 7400, Input, 62) \
    X(ArrayPinkyBase, 7500, Input, 62)
QV_REGISTER_MAP(RegisterAddressForce3D, QV_REGISTER_ADDRESS_FORCE3D, QV_NO_FALLBACK(""))

// Touch module of Zelto2TouchArrayPressure. ZeroAll serves no operation; its number is our
// own choice.
#define QV_REGISTER_ADDRESS_ARRAY_PRESSURE(X) \
    X(TouchSwitchAll, 8000, Holding, 1) \
    X(ZeroAll, 8010, Unspecified, 1) \
    X(ZeroThumb, 8011, Holding, 1) \
    X(ZeroIndex, 8012, Holding, 1) \
    X(ZeroMiddle, 8013, Holding, 1) \
    X(ZeroRing, 8014, Holding, 1) \
    X(ZeroPinky, 8015, Holding, 1) \
    X(DeviceSleep, 8016, Holding, 1) \
    X(SensorStatus, 8020, Input, 1) \
    X(WarmupStatus, 8021, Input, 1) \
    X(TouchDataBase, 8100, Input, 25)
QV_REGISTER_MAP(RegisterAddressArrayPressure, QV_REGISTER_ADDRESS_ARRAY_PRESSURE,
                QV_NO_FALLBACK(""))

// Factory tables of a force level in the generation-1 map: six stall currents from
// 960 + 6 (level - 1), six finger PWM limits from 942 + 6 (level - 1).
RegisterAddressV1 stall_current_register(ForceLevel level);
// By the formula above, levels 1, 2 and 3 land on 942, 948 and 954, the rows PwmSmall, PwmNormal
// and PwmFull, each holding six registers, one per finger. The matching stall current table lies
// 18 registers higher, so level 2 pairs PwmNormal at 948 with StallCurrentNormal at 966. The
// formula fits only these three levels: 0 would give 936, which is StallDuration, and 4 would give
// 960, which is StallCurrentSmall. The step of 6 equals the span of the rows, so changing a span
// or moving a table in the generation-1 list means revisiting this mapping as well.
RegisterAddressV1 pwm_register(ForceLevel level);

// Pressure array of generation-3 touch module m (0 palm, 1 thumb tip ... 10 little finger
// pad), the same numbers in both maps; nullopt for m above 10.
constexpr std::optional<RegisterAddressV3> v3_touch_module_array(std::size_t module) {
    // The position in this table is the module number, so the order is part of the contract: palm
    // first, then tip before pad for each finger from thumb to little finger. Swapping two entries
    // would still compile and would deliver one module's pressures as another's. A table is used
    // because the numbers are not evenly spaced: 20200 + 50 m fits every module except 2, the
    // thumb pad, which starts at 20290 instead of 20300. Its 51 registers end at 20340; from 20300
    // they would reach 20350, the first register of the index tip.
    constexpr RegisterAddressV3 kArrays[] = {
        RegisterAddressV3::V3TouchPalmArray,      RegisterAddressV3::V3TouchThumbTipArray,
        RegisterAddressV3::V3TouchThumbPadArray,  RegisterAddressV3::V3TouchIndexTipArray,
        RegisterAddressV3::V3TouchIndexPadArray,  RegisterAddressV3::V3TouchMiddleTipArray,
        RegisterAddressV3::V3TouchMiddlePadArray, RegisterAddressV3::V3TouchRingTipArray,
        RegisterAddressV3::V3TouchRingPadArray,   RegisterAddressV3::V3TouchPinkyTipArray,
        RegisterAddressV3::V3TouchPinkyPadArray};
    // The bound comes from the table itself, currently 11 entries, so 10 is the last module
    // accepted and 11 the first refused, and adding an entry widens the range without touching
    // this line. The check has to come before the lookup, since indexing past the array is
    // undefined behaviour, or a compile error when the call is evaluated as a constant. As the
    // parameter is unsigned, a negative number converted by the caller arrives as a huge value and
    // is refused here too. Callers must test the optional before reading a register from it.
    if (module >= std::size(kArrays)) return std::nullopt;
    // Only the first register is returned, not the length, and lengths differ by module: 36 for
    // the palm, 22 and 51 for the thumb tip and pad, 21 and 49 for the tip and pad of the other
    // fingers. Module 4, for example, gives V3TouchIndexPadArray at 20400 with 49 registers,
    // ending at 20448. A caller takes the length from the same map row instead of assuming one
    // size. For the New protocol the number can be reused as it is, but the type is still
    // RegisterAddressV3, so it needs a conversion to name the RegisterAddressV3New member.
    return kArrays[module];
}
// Force array of Force3D finger i (0 index ... 3 little finger); nullopt for i above 3.
std::optional<RegisterAddressForce3D> force3d_finger_array(std::size_t finger);

}  // namespace qv
