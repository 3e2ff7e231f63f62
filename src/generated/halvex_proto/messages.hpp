// The messages of the serial protocol's schema. Each message is one field list
// X(number, name, kind, type) in declaration order; the list declares the struct here and its
// descriptor table in schema.cpp. Kinds: BOOL U32 I32 U64 F32 STR SECRET BYTES (scalars),
// ENUM (int32 number of the enumeration `type`), MSG (optional sub-message `type`), REP_U32,
// REP_I32, REP_ENUM, REP_MSG (lists). SECRET is a string that the printed forms redact.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "generated/halvex_proto/descriptor.hpp"
#include "generated/halvex_proto/enums.hpp"

// These macros map a field's kind to its C++ member type; QV_PB_MEMBER reaches them by pasting the
// kind onto QV_PB_CTYPE_, so X(1, req, BOOL, _) becomes bool req{}. A new kind needs a macro here
// with exactly that suffix, or the member declaration will not compile. The argument t is used by
// MSG and REP_MSG alone; the others drop it, which is why scalars can pass a bare underscore.
#define QV_PB_CTYPE_BOOL(t) bool
// The width is part of a contract with the JSON writer, which reads the member through a void
// pointer as std::uint32_t. Zero doubles as "not set": the struct has no flag that tells a field
// sent as 0 from one left out.
#define QV_PB_CTYPE_U32(t) std::uint32_t
// The same C++ type as ENUM, so the struct alone cannot tell a signed number from an enumeration;
// the kind in the descriptor does. Negative values are legal and print with their minus sign.
#define QV_PB_CTYPE_I32(t) std::int32_t
// Used by the timestamp of BuildInfo. ButtonEvent also has a timestamp, but a 32-bit one, so
// copying from the first to the second can drop the high bits. The writer puts this kind in
// quotes, so a JSON reader gets a string where U32 gives a number.
#define QV_PB_CTYPE_U64(t) std::uint64_t
// Message equality compares floats by the usual IEEE rules: a message that holds a NaN is not
// equal even to its own copy, while 0.0 and -0.0 count as equal. Take care when operator== is used
// to detect a changed configuration.
#define QV_PB_CTYPE_F32(t) float
// An empty string is the default, and the struct does not record whether an empty text was set on
// purpose or never set. The member owns its text, so it stays valid after the buffer it was filled
// from is gone.
#define QV_PB_CTYPE_STR(t) std::string
// In memory this is an ordinary std::string: reading, copying and comparing it use the real key.
// Redaction hangs on the redact flag in the field's descriptor, so it covers the printed forms of
// the message and is lost once the value is copied into a STR field or a plain string. Changing
// operation_key to STR in either factory request would put the key into log records.
#define QV_PB_CTYPE_SECRET(t) std::string
// Spelled from the global namespace because the macro is expanded wherever a message is declared,
// including nested namespaces, and must name the same type in each. The JSON writer emits the
// content as base64: the three bytes 1, 2, 3 become "AQID". The struct sets no length, so code
// that expects one byte per finger or channel has to check the size itself.
#define QV_PB_CTYPE_BYTES(t) ::qv::halvex_proto::Bytes
// Kept as a number and not as a C++ enum, so a value that names no member can still be stored,
// compared and passed on. The price is that t is dropped here: the compiler does not object when a
// number of one enumeration is assigned to a field of another. Printing is stricter, since
// write_json looks the number up and fails when it finds no member.
#define QV_PB_CTYPE_ENUM(t) std::int32_t
// The optional keeps "absent" apart from "present with all fields at default", which scalar
// members cannot do. A GenericReq that is set with req false prints as {}, while an unset one
// leaves out its key. std::optional needs a complete type, so a sub-message must be declared above
// every message that holds it, and no message can contain itself this way.
#define QV_PB_CTYPE_MSG(t) std::optional<t>
// The JSON writer selects this vector type by Kind::U32 and treats the other scalar lists as
// vectors of std::int32_t. The element type here and the cast in write_repeated_scalar must
// therefore change together. An empty list counts as unset and is not printed.
#define QV_PB_CTYPE_REP_U32(t) std::vector<std::uint32_t>
// Shares its storage type with REP_ENUM, and the descriptor's kind decides whether elements print
// as numbers or names. The struct ties no list to another: the six lists of ForceControl may have
// different lengths, so code that walks several of them by one index must check each size.
#define QV_PB_CTYPE_REP_I32(t) std::vector<std::int32_t>
// Numbers are stored unchecked, as for ENUM, but one bad element costs the whole JSON text: if 99
// names no member, a list of 0, 1, 99 fails with "Invalid variant 99" before its key is written.
// Zero elements are not dropped as a single field at zero is, so the printed array is as long as
// the list.
#define QV_PB_CTYPE_REP_ENUM(t) std::vector<std::int32_t>
// Elements have no presence of their own: one with all fields at default still counts and keeps
// its place. They are stored by value in one block, so growing the list can move them, and
// pointers or references to earlier elements must not be kept across a push_back.
#define QV_PB_CTYPE_REP_MSG(t) std::vector<t>

// Turns one list entry into one member: X(2, baudrate, U32, _) yields std::uint32_t baudrate{};
// with its semicolon, so the entries need no separators. The braces make a fresh message all
// default: zero, false, empty or without a value. The number has no effect on the struct, but the
// order has: it fixes the member layout and the meaning of positional initialisers, so moving an
// entry can silently change what Rs485Config{1, 2} sets.
#define QV_PB_MEMBER(number, name, kind, type) QV_PB_CTYPE_##kind(type) name{};

// Declares the struct of one message; extra members may follow the field list.
#define QV_PB_MESSAGE(Name, FIELDS, ...)                              \
    struct Name {                                                     \
        FIELDS(QV_PB_MEMBER)                                          \
        __VA_ARGS__                                                   \
        static const ::qv::halvex_proto::MessageDesc& descriptor();   \
        bool operator==(const Name&) const = default;                 \
    };

namespace qv::halvex_proto {

// The forward declaration is enough to name the type in the declarations below. Code that calls a
// decode function and holds or inspects the result needs the full definition, because
// std::expected stores the error by value.
struct DecodeError;
// M cannot be deduced from the argument, so callers name it, as in
// decode_message<UMtrToMain>(payload). The result is either a whole message or an error, and the
// return value has no place for a half-filled message beside the error. The span does not own its
// bytes: they must stay alive and unchanged during the call.
template <typename M>
std::expected<M, DecodeError> decode_message(std::span<const std::uint8_t> payload);

// ---- Leaf and shared sub-messages ----

#define QV_PB_GenericReq(X) X(1, req, BOOL, _)
// The field list is passed by name, and QV_PB_MESSAGE applies it to QV_PB_MEMBER, which gives a
// struct with the member bool req{}, the descriptor function and a defaulted comparison. Leaving
// out the third argument adds no extra members. This message serves as a bare request in many
// places: UMainToMtr has eight fields of this type, and the field that is set tells which request
// is meant. Sender code has to fill the optional first, since writing through an empty one is
// undefined.
QV_PB_MESSAGE(GenericReq, QV_PB_GenericReq)

#define QV_PB_FingerStatus(X) \
    X(1, positions, BYTES, _) \
    X(2, speeds, BYTES, _)    \
    X(3, currents, BYTES, _)  \
    X(4, pwms, BYTES, _)
QV_PB_MESSAGE(FingerStatus, QV_PB_FingerStatus)

#define QV_PB_Rs485Config(X) \
    X(1, id, U32, _)         \
    X(2, baudrate, U32, _)
QV_PB_MESSAGE(Rs485Config, QV_PB_Rs485Config)

#define QV_PB_TotalStillCurrentLimit(X) X(1, limit_m_a, U32, _)
QV_PB_MESSAGE(TotalStillCurrentLimit, QV_PB_TotalStillCurrentLimit)

#define QV_PB_PidParam(X) \
    X(1, kp, F32, _)      \
    X(2, ki, F32, _)      \
    X(3, kd, F32, _)
QV_PB_MESSAGE(PidParam, QV_PB_PidParam)

#define QV_PB_SetPidCmd(X)                \
    X(1, type, ENUM, PidType)             \
    X(2, finger_id, ENUM, PidFingerId)    \
    X(3, pid_param, MSG, PidParam)
QV_PB_MESSAGE(SetPidCmd, QV_PB_SetPidCmd)

#define QV_PB_ForceControl(X)                         \
    X(1, force_level, ENUM, ForceControlLevel)        \
    X(2, pwm_limit_force_small, REP_I32, _)           \
    X(3, pwm_limit_force_normal, REP_I32, _)          \
    X(4, pwm_limit_force_full, REP_I32, _)            \
    X(5, stall_current_force_small, REP_I32, _)       \
    X(6, stall_current_force_normal, REP_I32, _)      \
    X(7, stall_current_force_full, REP_I32, _)
QV_PB_MESSAGE(ForceControl, QV_PB_ForceControl)

#define QV_PB_BuildInfo(X)             \
    X(1, timestamp, U64, _)            \
    X(2, project_name, STR, _)         \
    X(3, git_branch_name, STR, _)      \
    X(4, git_commit_hash, STR, _)      \
    X(5, is_debug, BOOL, _)            \
    X(6, build_dirty, BOOL, _)
QV_PB_MESSAGE(BuildInfo, QV_PB_BuildInfo)

#define QV_PB_AccData(X)                      \
    X(1, seq_num, U32, _)                     \
    X(2, sample_rate, ENUM, AccSampleRate)    \
    X(3, acc_raw, BYTES, _)
QV_PB_MESSAGE(AccData, QV_PB_AccData)

#define QV_PB_GyroData(X)                     \
    X(1, seq_num, U32, _)                     \
    X(2, sample_rate, ENUM, GyroSampleRate)   \
    X(3, gyro_raw, BYTES, _)
QV_PB_MESSAGE(GyroData, QV_PB_GyroData)

#define QV_PB_EulerAngle(X)                   \
    X(1, seq_num, U32, _)                     \
    X(2, sample_rate, ENUM, GyroSampleRate)   \
    X(3, euler_raw, BYTES, _)
QV_PB_MESSAGE(EulerAngle, QV_PB_EulerAngle)

#define QV_PB_ImuData(X)                  \
    X(1, acc_data, MSG, AccData)          \
    X(2, gyro_data, MSG, GyroData)        \
    X(3, euler_angle, MSG, EulerAngle)    \
    X(4, d6d, U32, _)                     \
    X(5, temperature, U32, _)
QV_PB_MESSAGE(ImuData, QV_PB_ImuData)

#define QV_PB_ImuCmd(X)                           \
    X(1, set_acc_sr, ENUM, AccSampleRate)         \
    X(2, set_gyro_sr, ENUM, GyroSampleRate)       \
    X(3, subscribe_data, ENUM, ImuSubscribe)
QV_PB_MESSAGE(ImuCmd, QV_PB_ImuCmd)

#define QV_PB_ModeConfig(X)             \
    X(1, copy_msg_to_app, BOOL, _)      \
    X(2, app_takeover_control, BOOL, _)
QV_PB_MESSAGE(ModeConfig, QV_PB_ModeConfig)

#define QV_PB_HandConfig(X)                 \
    X(3, gesture_to_locked, I32, _)         \
    X(4, locked_to_status_before, I32, _)
QV_PB_MESSAGE(HandConfig, QV_PB_HandConfig)

#define QV_PB_VibrationItem(X)        \
    X(1, pwm_period_usec, U32, _)     \
    X(2, pwm_pulse_usec, U32, _)      \
    X(3, duration_msec, U32, _)
QV_PB_MESSAGE(VibrationItem, QV_PB_VibrationItem)

#define QV_PB_VibrationConfig(X)                      \
    X(1, ctrl, ENUM, EnableCtrl)                      \
    X(2, low_strength_short, MSG, VibrationItem)      \
    X(3, low_strength_long, MSG, VibrationItem)       \
    X(4, high_strength_short, MSG, VibrationItem)     \
    X(5, high_strength_long, MSG, VibrationItem)
QV_PB_MESSAGE(VibrationConfig, QV_PB_VibrationConfig)

#define QV_PB_ClassifierParamStd(X)       \
    X(1, trigger_threshold, F32, _)       \
    X(2, pulse_time, F32, _)              \
    X(3, normalize_threshold, F32, _)     \
    X(4, confirm_time, F32, _)
QV_PB_MESSAGE(ClassifierParamStd, QV_PB_ClassifierParamStd)

#define QV_PB_TriggerArrayStd(X) \
    X(1, num, U32, _)            \
    X(2, array, BYTES, _)
QV_PB_MESSAGE(TriggerArrayStd, QV_PB_TriggerArrayStd)

#define QV_PB_Grip(X)                      \
    X(1, start_position, BYTES, _)         \
    X(2, speed_direction, BYTES, _)        \
    X(3, forward_priority, BYTES, _)       \
    X(4, end_position, BYTES, _)           \
    X(5, backward_priority, BYTES, _)
QV_PB_MESSAGE(Grip, QV_PB_Grip)

#define QV_PB_GripConfigStd(X)                \
    X(1, index, U32, _)                       \
    X(2, grip, MSG, Grip)                     \
    X(3, led_color, ENUM, LedCmdColor)
QV_PB_MESSAGE(GripConfigStd, QV_PB_GripConfigStd)

#define QV_PB_FilterConfigStd(X) \
    X(1, bp_low, F32, _)         \
    X(2, bp_high, F32, _)        \
    X(3, notch_freq, F32, _)
QV_PB_MESSAGE(FilterConfigStd, QV_PB_FilterConfigStd)

#define QV_PB_LrParamStd(X)            \
    X(1, class_1_intercept, F32, _)    \
    X(2, class_1_coef_ch1, F32, _)     \
    X(3, class_1_coef_ch2, F32, _)     \
    X(4, class_2_intercept, F32, _)    \
    X(5, class_2_coef_ch1, F32, _)     \
    X(6, class_2_coef_ch2, F32, _)     \
    X(7, class_3_intercept, F32, _)    \
    X(8, class_3_coef_ch1, F32, _)     \
    X(9, class_3_coef_ch2, F32, _)     \
    X(10, class_4_intercept, F32, _)   \
    X(11, class_4_coef_ch1, F32, _)    \
    X(12, class_4_coef_ch2, F32, _)
QV_PB_MESSAGE(LrParamStd, QV_PB_LrParamStd)

#define QV_PB_TrainingParamStd(X)                         \
    X(1, classifier_param, MSG, ClassifierParamStd)       \
    X(2, trigger_array, MSG, TriggerArrayStd)             \
    X(3, grip_config, MSG, GripConfigStd)                 \
    X(4, electrode_mode, ENUM, ElectrodeMode)             \
    X(5, filter_config, MSG, FilterConfigStd)             \
    X(6, lr_param, MSG, LrParamStd)
QV_PB_MESSAGE(TrainingParamStd, QV_PB_TrainingParamStd)

#define QV_PB_BatProfile(X)            \
    X(1, nominal_volt_mv, U32, _)      \
    X(2, critical_volt_mv, U32, _)     \
    X(3, max_current_m_a, U32, _)
QV_PB_MESSAGE(BatProfile, QV_PB_BatProfile)

#define QV_PB_FingerAttributesDef(X)              \
    X(1, mtr_rotate_speed_max, REP_U32, _)        \
    X(2, phy_mvmnt_deg_max, BYTES, _)             \
    X(3, spr_add_deg, BYTES, _)                   \
    X(4, fin_2_mtr_map, BYTES, _)                 \
    X(5, worm_gear_ratio, U32, _)
QV_PB_MESSAGE(FingerAttributesDef, QV_PB_FingerAttributesDef)

#define QV_PB_MotorGearsDef(X)                    \
    X(1, encoder_line, U32, _)                    \
    X(2, encoder_prsc, U32, _)                    \
    X(3, gearbox_ratio, U32, _)                   \
    X(4, nominal_cur_frac, U32, _)                \
    X(5, no_load_m_a_min, I32, _)                 \
    X(6, no_load_m_a_max, I32, _)                 \
    X(7, moving_cur_m_a_min, I32, _)              \
    X(8, stall_trig_cur_m_a, I32, _)              \
    X(9, mtr_heat_bal_cur_m_a2, U32, _)           \
    X(10, heat_acc_max_m_a2, U32, _)              \
    X(11, motor_stall_cur_vs_pwms, REP_U32, _)
QV_PB_MESSAGE(MotorGearsDef, QV_PB_MotorGearsDef)

#define QV_PB_PwmLitmits(X)                \
    X(1, limit_zone_pwm_max, BYTES, _)     \
    X(2, homing_forward_pwm, BYTES, _)     \
    X(3, all_time_pwm_max, BYTES, _)
QV_PB_MESSAGE(PwmLitmits, QV_PB_PwmLitmits)

#define QV_PB_HandDefsVars(X)                         \
    X(1, finger_attr, MSG, FingerAttributesDef)       \
    X(2, motor_gears, MSG, MotorGearsDef)             \
    X(3, pwm_limits, MSG, PwmLitmits)                 \
    X(4, hand_type, ENUM, MtrHandType)                \
    X(5, battery_profile, MSG, BatProfile)
QV_PB_MESSAGE(HandDefsVars, QV_PB_HandDefsVars)

// ---- Messages from the motor board ----

#define QV_PB_MtrFeedback(X)                              \
    X(1, current_finger_status, REP_MSG, FingerStatus)    \
    X(2, seq_num, U32, _)                                 \
    X(3, sample_rate, ENUM, SampleRate)                   \
    X(4, expected_finger_status, MSG, FingerStatus)       \
    X(5, fingers_locked, BOOL, _)
QV_PB_MESSAGE(MtrFeedback, QV_PB_MtrFeedback)

#define QV_PB_ButtonEvent(X)                  \
    X(1, press_status, ENUM, PressStatus)     \
    X(2, timestamp, U32, _)
QV_PB_MESSAGE(ButtonEvent, QV_PB_ButtonEvent)

#define QV_PB_BatVoltResp(X) X(1, bat_volt, F32, _)
QV_PB_MESSAGE(BatVoltResp, QV_PB_BatVoltResp)

#define QV_PB_HandTypeResp(X) X(1, hand_type, ENUM, MtrHandType)
QV_PB_MESSAGE(HandTypeResp, QV_PB_HandTypeResp)

#define QV_PB_MtrMovementResp(X) X(6, motor_movement, REP_ENUM, MotorMovement)
QV_PB_MESSAGE(MtrMovementResp, QV_PB_MtrMovementResp)

#define QV_PB_UMtrToMain(X)                                   \
    X(1, imu_data, MSG, ImuData)                              \
    X(2, motor_feedback, MSG, MtrFeedback)                    \
    X(3, button_event, MSG, ButtonEvent)                      \
    X(4, bat_volt_resp, MSG, BatVoltResp)                     \
    X(5, hand_type_resp, MSG, HandTypeResp)                   \
    X(8, movement_resp, MSG, MtrMovementResp)                 \
    X(10, rs485_cfg_resp, MSG, Rs485Config)                   \
    X(12, still_current_limit, MSG, TotalStillCurrentLimit)
QV_PB_MESSAGE(UMtrToMain, QV_PB_UMtrToMain,
              // Decodes a whole reply payload; logs nothing.
              static std::expected<UMtrToMain, DecodeError> decode(
                  std::span<const std::uint8_t> payload);)

// The oneof `extra` of ExtraInfo: at most one member, the last one received.
struct ExtraInfo {
    // A struct of its own for each alternative lets callers select by meaning, with
    // std::get_if<NextOffsetExpected>, and not by an integer type or index. Zero is a real value
    // here: the variant records that this member was chosen, so an offset of 0 is kept apart from
    // no answer and is still printed.
    struct NextOffsetExpected {
        std::uint32_t value{};
        // Comparing two variants compares their alternatives, so each alternative needs its own
        // equality. Without this line the defaulted comparison of ExtraInfo could not be used, nor
        // could those of MtrOtaResp and UMtrToApp, which contain it.
        bool operator==(const NextOffsetExpected&) const = default;
    };
    // Holds the raw number in the same way as an ENUM field, so an unknown code can be stored,
    // though write_json then fails on it. Signed 32 bits is what the writer reads for Kind::Enum;
    // another width would break that cast.
    struct FirmwareInfoErrcode {
        std::int32_t value{};  // a FirmwareInfoErr number
        bool operator==(const FirmwareInfoErrcode&) const = default;
    };
    using Extra = std::variant<NextOffsetExpected, FirmwareInfoErrcode>;

    // The optional is needed because a variant has no empty state: a default-built Extra would
    // hold NextOffsetExpected with 0 and look like a real answer. Assigning one alternative
    // destroys the other, so after NextOffsetExpected{4096} and then FirmwareInfoErrcode{1} just
    // the error code remains. Test the optional before looking into the variant.
    std::optional<Extra> extra;

    // Written out because the field list has no kind for a oneof. The signature must match the one
    // QV_PB_MESSAGE generates, since to_json calls M::descriptor() on any message type.
    static const MessageDesc& descriptor();
    // Compares presence first, then the chosen alternative, then its value. An unset extra differs
    // from NextOffsetExpected{0}, and NextOffsetExpected{1} differs from FirmwareInfoErrcode{1}
    // although both hold a 1.
    bool operator==(const ExtraInfo&) const = default;
};

// The third field gives two levels of absence: cmd_extra_info may be missing, or it may be present
// with no member chosen. The first prints no key and the second prints {}. The two ENUM fields
// have no such state and read as 0 when nothing was received for them.
#define QV_PB_MtrOtaResp(X)                   \
    X(1, cmd_code, ENUM, OtaCmd)              \
    X(2, cmd_status, ENUM, OtaStatus)         \
    X(3, cmd_extra_info, MSG, ExtraInfo)
// ExtraInfo has to be complete at this point, so it must stay above this message. To read an
// offset, check cmd_extra_info, then its extra, then use
// std::get_if<ExtraInfo::NextOffsetExpected> on the variant; a plain std::get throws
// std::bad_variant_access when the other alternative is held.
QV_PB_MESSAGE(MtrOtaResp, QV_PB_MtrOtaResp)

#define QV_PB_SysLog(X)          \
    X(1, time_stamp, U32, _)     \
    X(2, line_num, U32, _)       \
    X(3, file_name, STR, _)      \
    X(4, message, STR, _)
QV_PB_MESSAGE(SysLog, QV_PB_SysLog)

#define QV_PB_FactoryResp(X)                                  \
    X(1, set_sn, ENUM, FactoryOpResult)                       \
    X(2, set_bat_profile, ENUM, FactoryOpResult)              \
    X(3, set_hand_defs_vars, ENUM, FactoryOpResult)           \
    X(4, set_pid_param_perm, ENUM, FactoryOpResult)           \
    X(5, set_force_control_paras, ENUM, FactoryOpResult)      \
    X(126, build_info, MSG, BuildInfo)                        \
    X(127, change_debug_level, ENUM, FactoryOpResult)
QV_PB_MESSAGE(FactoryResp, QV_PB_FactoryResp)

#define QV_PB_FingerFault(X) X(1, finger_fault_status, REP_ENUM, FingerFaultStatus)
QV_PB_MESSAGE(FingerFault, QV_PB_FingerFault)

#define QV_PB_HandInfoResp(X)                         \
    X(1, board_sn, STR, _)                            \
    X(2, fw_version, STR, _)                          \
    X(3, bat_volt, F32, _)                            \
    X(4, finger_fault, MSG, FingerFault)              \
    X(5, hand_defs_vars, MSG, HandDefsVars)           \
    X(6, force_control_paras, MSG, ForceControl)
QV_PB_MESSAGE(HandInfoResp, QV_PB_HandInfoResp)

namespace deprecated_dev_info_feedback {

// The list needs a name of its own because macros ignore namespaces: QV_PB_BuildInfo is already
// taken, and defining it again with other fields is an error. The two layouts do not match on the
// wire either. Number 1 is a text here and a 64-bit timestamp there, and number 5 is the commit
// hash here and a bool there, so neither message can stand in for the other.
#define QV_PB_DdifBuildInfo(X)            \
    X(1, build_date, STR, _)              \
    X(2, build_time, STR, _)              \
    X(3, build_project, STR, _)           \
    X(4, git_branch, STR, _)              \
    X(5, git_commit_hash, STR, _)         \
    X(6, build_tag, ENUM, BuildTag)
// Declares a second struct called BuildInfo, distinct from the shared one in the outer namespace.
// Inside this namespace the plain name finds this struct, and outside it the plain name finds the
// shared one. The macro names MessageDesc from the global namespace, so the descriptor has the
// same return type here as elsewhere.
QV_PB_MESSAGE(BuildInfo, QV_PB_DdifBuildInfo)

#define QV_PB_DdifFingerFault(X) X(1, finger_fault_status, REP_ENUM, FingerFaultStatus)
QV_PB_MESSAGE(FingerFault, QV_PB_DdifFingerFault)

}  // namespace deprecated_dev_info_feedback

// The sub-message types are qualified because the struct lives in the outer namespace, where a
// plain BuildInfo or FingerFault would pick the shared message. For BuildInfo that would mean
// other fields under the same numbers. The qualified HandType does not affect the struct, since
// ENUM drops its type and stores a number.
#define QV_PB_DeprecatedDevInfoFeedback(X)                                    \
    X(1, build_info, MSG, deprecated_dev_info_feedback::BuildInfo)            \
    X(2, fw_version, STR, _)                                                  \
    X(3, bat_volt, F32, _)                                                    \
    X(4, finger_fault, MSG, deprecated_dev_info_feedback::FingerFault)        \
    X(5, hand_type, ENUM, deprecated_dev_info_feedback::HandType)
// The extra argument is pasted after the members, so it must bring its own semicolons. The aliases
// let callers write DeprecatedDevInfoFeedback::BuildInfo; they add no storage and play no part in
// comparison. They also reuse names that exist in the outer namespace, which is a further reason
// for qualified types in the field list: a class may not use a plain name for one type and then
// declare that name as another.
QV_PB_MESSAGE(DeprecatedDevInfoFeedback, QV_PB_DeprecatedDevInfoFeedback,
              using BuildInfo = deprecated_dev_info_feedback::BuildInfo;
              using FingerFault = deprecated_dev_info_feedback::FingerFault;
              using HandType = deprecated_dev_info_feedback::HandType;
              using FingerFaultStatus = deprecated_dev_info_feedback::FingerFaultStatus;)

#define QV_PB_UMtrToApp(X)                                            \
    X(1, ota_resp, MSG, MtrOtaResp)                                   \
    X(2, sys_log, MSG, SysLog)                                        \
    X(3, device_info_feedback, MSG, DeprecatedDevInfoFeedback)        \
    X(4, factory_resp, MSG, FactoryResp)                              \
    X(5, hand_info_resp, MSG, HandInfoResp)
QV_PB_MESSAGE(UMtrToApp, QV_PB_UMtrToApp,
              // Decodes a whole reply payload; logs nothing.
              static std::expected<UMtrToApp, DecodeError> decode(
                  std::span<const std::uint8_t> payload);)

// ---- Messages to the motor board ----

#define QV_PB_MtrCmd(X)                           \
    X(1, ctrl_mode, ENUM, CtrlMode)               \
    X(2, expect_status, MSG, FingerStatus)        \
    X(3, sample_rate, ENUM, SampleRate)           \
    X(4, lock_fingers, BOOL, _)
QV_PB_MESSAGE(MtrCmd, QV_PB_MtrCmd)

#define QV_PB_LedCmd(X)                       \
    X(1, set_mode, ENUM, LedCmdMode)          \
    X(2, set_color, ENUM, LedCmdColor)
QV_PB_MESSAGE(LedCmd, QV_PB_LedCmd)

#define QV_PB_UMainToMtr(X)                                           \
    X(1, imu_cmd, MSG, ImuCmd)                                        \
    X(2, mtr_cmd, MSG, MtrCmd)                                        \
    X(3, led_cmd, MSG, LedCmd)                                        \
    X(4, bat_volt_req, MSG, GenericReq)                               \
    X(5, go_hibernation, MSG, GenericReq)                             \
    X(6, hand_type_req, MSG, GenericReq)                              \
    X(7, button_req, MSG, GenericReq)                                 \
    X(8, motor_movement_req, MSG, GenericReq)                         \
    X(9, finger_status_req, MSG, GenericReq)                          \
    X(10, rs485_cfg_req, MSG, GenericReq)                             \
    X(11, rs485_cfg, MSG, Rs485Config)                                \
    X(12, still_current_limit_req, MSG, GenericReq)                   \
    X(13, still_current_limit, MSG, TotalStillCurrentLimit)
QV_PB_MESSAGE(UMainToMtr, QV_PB_UMainToMtr)

#define QV_PB_FirmwareData(X) \
    X(1, offset, U32, _)      \
    X(2, data, BYTES, _)
QV_PB_MESSAGE(FirmwareData, QV_PB_FirmwareData)

#define QV_PB_FirmwareInfo(X)      \
    X(1, ota_version, U32, _)      \
    X(2, image_size, U32, _)       \
    X(3, crc32, U32, _)
QV_PB_MESSAGE(FirmwareInfo, QV_PB_FirmwareInfo)

#define QV_PB_OtaOpReq(X)                         \
    X(1, cmd_code, ENUM, OtaCmd)                  \
    X(2, firmware_data, MSG, FirmwareData)        \
    X(3, firmware_info, MSG, FirmwareInfo)
QV_PB_MESSAGE(OtaOpReq, QV_PB_OtaOpReq)

#define QV_PB_DeprecatedDevinfoReq(X)         \
    X(1, req_fw_version, BOOL, _)             \
    X(2, req_fw_detail, BOOL, _)              \
    X(3, req_battery_level, BOOL, _)          \
    X(4, req_finger_fault_status, BOOL, _)
QV_PB_MESSAGE(DeprecatedDevinfoReq, QV_PB_DeprecatedDevinfoReq)

#define QV_PB_MtrFactoryOpReq(X)                              \
    X(1, operation_key, SECRET, _)                            \
    X(2, set_sn, STR, _)                                      \
    X(3, set_bat_profile, MSG, BatProfile)                    \
    X(4, set_hand_defs_vars, MSG, HandDefsVars)               \
    X(5, set_pid_param_perm, REP_MSG, SetPidCmd)              \
    X(6, set_force_control_paras, MSG, ForceControl)          \
    X(126, get_build_info, BOOL, _)                           \
    X(127, set_debug_level, U32, _)
QV_PB_MESSAGE(MtrFactoryOpReq, QV_PB_MtrFactoryOpReq)

#define QV_PB_UAppToMtr(X)                                                \
    X(1, ota_operation_request, MSG, OtaOpReq)                            \
    X(2, deprecated_device_info_request, MSG, DeprecatedDevinfoReq)       \
    X(3, hand_info_req, MSG, GenericReq)                                  \
    X(4, factory_req, MSG, MtrFactoryOpReq)                               \
    X(5, set_pid_param_temp, MSG, SetPidCmd)
QV_PB_MESSAGE(UAppToMtr, QV_PB_UAppToMtr)

// ---- Messages between the application and the main board ----

#define QV_PB_EmgCmd(X)                               \
    X(1, channels, U32, _)                            \
    X(2, sample_rate, ENUM, EmgSampleRate)            \
    X(3, subscribe_data, ENUM, EmgSubscribe)
QV_PB_MESSAGE(EmgCmd, QV_PB_EmgCmd)

#define QV_PB_MainFactoryOpReq(X)     \
    X(1, operation_key, SECRET, _)    \
    X(2, mac_address, BYTES, _)       \
    X(3, board_sn, STR, _)            \
    X(4, burn_in_test, BOOL, _)       \
    X(5, req_build_info, BOOL, _)
QV_PB_MESSAGE(MainFactoryOpReq, QV_PB_MainFactoryOpReq)

#define QV_PB_VibrationDebugReq(X)                    \
    X(1, ctrl, ENUM, EnableCtrl)                      \
    X(2, motor_cfg0, REP_MSG, VibrationItem)          \
    X(3, motor_cfg1, REP_MSG, VibrationItem)
QV_PB_MESSAGE(VibrationDebugReq, QV_PB_VibrationDebugReq)

#define QV_PB_UAppToMainStd(X)                                    \
    X(1, dev_info_req, MSG, GenericReq)                           \
    X(2, mainboard_status, MSG, GenericReq)                       \
    X(3, training_param_req, MSG, GenericReq)                     \
    X(4, training_param_write, MSG, TrainingParamStd)             \
    X(5, imu_config, MSG, ImuCmd)                                 \
    X(6, emg_config, MSG, EmgCmd)                                 \
    X(7, mode_config, MSG, ModeConfig)                            \
    X(8, factory_req, MSG, MainFactoryOpReq)                      \
    X(9, hand_config_req, MSG, GenericReq)                        \
    X(10, hand_config, MSG, HandConfig)                           \
    X(11, message_id, U32, _)                                     \
    X(12, vibration_config_req, MSG, GenericReq)                  \
    X(13, vibration_config, MSG, VibrationConfig)                 \
    X(14, vibration_debug_req, MSG, VibrationDebugReq)
QV_PB_MESSAGE(UAppToMainStd, QV_PB_UAppToMainStd)

#define QV_PB_MainFactoryResp(X)                      \
    X(1, sn_write, ENUM, FactoryOpResult)             \
    X(2, mac_write, ENUM, FactoryOpResult)            \
    X(3, burn_in_test, ENUM, FactoryOpResult)         \
    X(4, build_info, MSG, BuildInfo)
QV_PB_MESSAGE(MainFactoryResp, QV_PB_MainFactoryResp)

#define QV_PB_ChannelData(X) X(1, data, BYTES, _)
QV_PB_MESSAGE(ChannelData, QV_PB_ChannelData)

#define QV_PB_EmgData(X)                              \
    X(1, seq_num, U32, _)                             \
    X(2, sample_rate, ENUM, EmgSampleRate)            \
    X(3, data_type, ENUM, EmgDataType)                \
    X(4, channels, U32, _)                            \
    X(5, channel_data, REP_MSG, ChannelData)
QV_PB_MESSAGE(EmgData, QV_PB_EmgData)

#define QV_PB_MainStatus(X) X(1, mode_config_resp, MSG, ModeConfig)
QV_PB_MESSAGE(MainStatus, QV_PB_MainStatus)

#define QV_PB_MainInfoResp(X)             \
    X(1, device_name, STR, _)             \
    X(2, board_sn, STR, _)                \
    X(3, mac, STR, _)                     \
    X(4, firmware_version, STR, _)        \
    X(5, platform, ENUM, Platform)
QV_PB_MESSAGE(MainInfoResp, QV_PB_MainInfoResp)

// Declared order puts hand_config (9) before message_id (7): the printed forms follow the
// declaration, the wire follows the numbers.
#define QV_PB_UMainToAppStd(X)                                    \
    X(1, factory_resp, MSG, MainFactoryResp)                      \
    X(2, emg_data, MSG, EmgData)                                  \
    X(3, imu_data, MSG, ImuData)                                  \
    X(4, training_param_resp, MSG, TrainingParamStd)              \
    X(5, mainboard_status, MSG, MainStatus)                       \
    X(6, mainboard_info, MSG, MainInfoResp)                       \
    X(9, hand_config, MSG, HandConfig)                            \
    X(7, message_id, U32, _)                                      \
    X(10, vibration_config, MSG, VibrationConfig)
QV_PB_MESSAGE(UMainToAppStd, QV_PB_UMainToAppStd)

// ---- The premium pair: printed only, never encoded or decoded; numbered in order ----

#define QV_PB_GestureConfig(X) X(1, cmd, ENUM, GestureCmd)
QV_PB_MESSAGE(GestureConfig, QV_PB_GestureConfig)

#define QV_PB_Gesture(X) X(1, gesture, REP_I32, _)
QV_PB_MESSAGE(Gesture, QV_PB_Gesture)

#define QV_PB_Data(X)        \
    X(1, offset, I32, _)     \
    X(2, data, BYTES, _)
QV_PB_MESSAGE(Data, QV_PB_Data)

#define QV_PB_DataInfo(X)    \
    X(1, size, I32, _)       \
    X(2, md5, STR, _)        \
    X(3, info, STR, _)
QV_PB_MESSAGE(DataInfo, QV_PB_DataInfo)

#define QV_PB_DataTransfer(X)     \
    X(1, info, MSG, DataInfo)     \
    X(2, data, MSG, Data)
QV_PB_MESSAGE(DataTransfer, QV_PB_DataTransfer)

#define QV_PB_TransferResp(X)                         \
    X(1, transfer_completed, BOOL, _)                 \
    X(2, expected_offset, I32, _)                     \
    X(3, error_code, ENUM, TransferErrorCode)
QV_PB_MESSAGE(TransferResp, QV_PB_TransferResp)

#define QV_PB_DataTransferResp(X)                 \
    X(1, info_resp, ENUM, ResultCode)             \
    X(2, transfer_resp, MSG, TransferResp)
QV_PB_MESSAGE(DataTransferResp, QV_PB_DataTransferResp)

#define QV_PB_ModelParam(X)                               \
    X(1, classify_to_gesture, I32, _)                     \
    X(2, gesture_to_classify, I32, _)                     \
    X(3, gesture_to_locked, I32, _)                       \
    X(4, locked_to_status_before, I32, _)                 \
    X(5, intuitive_run_n_times, I32, _)                   \
    X(6, intuitive_result_queue_size, I32, _)             \
    X(7, intuitive_result_threshold, I32, _)              \
    X(8, intuitive_max_speed, I32, _)                     \
    X(9, intuitive_quantize_threshold, F32, _)            \
    X(10, intuitive_poll_period_ms, I32, _)               \
    X(11, gesture_poll_period_ms, I32, _)
QV_PB_MESSAGE(ModelParam, QV_PB_ModelParam)

#define QV_PB_ModelInfo(X)       \
    X(1, id, STR, _)             \
    X(2, description, STR, _)
QV_PB_MESSAGE(ModelInfo, QV_PB_ModelInfo)

#define QV_PB_ModelConfig(X)                          \
    X(1, model_command, ENUM, ModelCommand)           \
    X(2, model_id, STR, _)                            \
    X(3, model_transfer, MSG, DataTransfer)           \
    X(4, model_param, MSG, ModelParam)                \
    X(5, model_description, STR, _)
QV_PB_MESSAGE(ModelConfig, QV_PB_ModelConfig)

#define QV_PB_ModelConfigResp(X)                          \
    X(1, model_command, ENUM, ModelCommand)               \
    X(2, config_resp, ENUM, ResultCode)                   \
    X(3, model_info, REP_MSG, ModelInfo)                  \
    X(4, model_transfer_resp, MSG, DataTransferResp)      \
    X(5, model_param, MSG, ModelParam)
QV_PB_MESSAGE(ModelConfigResp, QV_PB_ModelConfigResp)

#define QV_PB_GestureConfigResp(X)                            \
    X(1, gestures, REP_MSG, Gesture)                          \
    X(2, motor_control_state, ENUM, MotorControlState)
QV_PB_MESSAGE(GestureConfigResp, QV_PB_GestureConfigResp)

#define QV_PB_OtaResetMain(X)             \
    X(1, type, ENUM, OtaResetType)        \
    X(2, delay_ms, U32, _)
QV_PB_MESSAGE(OtaResetMain, QV_PB_OtaResetMain)

#define QV_PB_UAppToMainPrem(X)                           \
    X(1, dev_info_req, MSG, GenericReq)                   \
    X(2, factory_req, MSG, MainFactoryOpReq)              \
    X(3, mainboard_status, MSG, GenericReq)               \
    X(4, mode_config, MSG, ModeConfig)                    \
    X(5, imu_config, MSG, ImuCmd)                         \
    X(6, emg_config, MSG, EmgCmd)                         \
    X(7, gesture_config, MSG, GestureConfig)              \
    X(8, model_config, MSG, ModelConfig)                  \
    X(9, pi_ota, MSG, DataTransfer)                       \
    X(10, message_id, U32, _)                             \
    X(11, ota_reset_main, MSG, OtaResetMain)
QV_PB_MESSAGE(UAppToMainPrem, QV_PB_UAppToMainPrem)

#define QV_PB_UMainToAppPrem(X)                           \
    X(1, mainboard_info, MSG, MainInfoResp)               \
    X(2, factory_resp, MSG, MainFactoryResp)              \
    X(3, mainboard_status, MSG, MainStatus)               \
    X(4, imu_data, MSG, ImuData)                          \
    X(5, emg_data, MSG, EmgData)                          \
    X(6, gesture_cfg_resp, MSG, GestureConfigResp)        \
    X(7, model_cfg_resp, MSG, ModelConfigResp)            \
    X(8, pi_ota_resp, MSG, DataTransferResp)              \
    X(9, message_id, U32, _)
QV_PB_MESSAGE(UMainToAppPrem, QV_PB_UMainToAppPrem)

}  // namespace qv::halvex_proto
