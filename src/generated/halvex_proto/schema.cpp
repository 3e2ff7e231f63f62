// Descriptor tables of the schema, built from the field lists of messages.hpp.
#include "generated/halvex_proto/messages.hpp"

// Self is not a parameter: the macro works where Self names the message being described, as
// QV_PB_DESCRIBE arranges. The member pointer and the spelled-out name are template arguments
// taken from the same token, so renaming a member also renames it in the table.
#define QV_PB_SCALAR(n, name, kind, label) \
    ::qv::halvex_proto::make_field<&Self::name, #name>(n, Kind::kind, Label::label)
#define QV_PB_FIELD_BOOL(n, name, t) QV_PB_SCALAR(n, name, Bool, Singular)
#define QV_PB_FIELD_U32(n, name, t) QV_PB_SCALAR(n, name, U32, Singular)
#define QV_PB_FIELD_I32(n, name, t) QV_PB_SCALAR(n, name, I32, Singular)
#define QV_PB_FIELD_U64(n, name, t) QV_PB_SCALAR(n, name, U64, Singular)
#define QV_PB_FIELD_F32(n, name, t) QV_PB_SCALAR(n, name, F32, Singular)
#define QV_PB_FIELD_STR(n, name, t) QV_PB_SCALAR(n, name, Str, Singular)
#define QV_PB_FIELD_BYTES(n, name, t) QV_PB_SCALAR(n, name, Bytes, Singular)
#define QV_PB_FIELD_REP_U32(n, name, t) QV_PB_SCALAR(n, name, U32, Repeated)
#define QV_PB_FIELD_REP_I32(n, name, t) QV_PB_SCALAR(n, name, I32, Repeated)
// A singular Str like the plain one, but with the last argument set. The two nulls fill the
// enumeration and sub-message slots, which have to be passed to reach it.
#define QV_PB_FIELD_SECRET(n, name, t) \
    ::qv::halvex_proto::make_field<&Self::name, #name>(n, Kind::Str, Label::Singular, nullptr, nullptr, true)
// t{} picks the overload of enum_descriptor by its type; the value itself carries no information.
#define QV_PB_FIELD_ENUM(n, name, t) \
    ::qv::halvex_proto::make_field<&Self::name, #name>(n, Kind::Enum, Label::Singular, enum_descriptor(t{}))
#define QV_PB_FIELD_REP_ENUM(n, name, t) \
    ::qv::halvex_proto::make_field<&Self::name, #name>(n, Kind::Enum, Label::Repeated, enum_descriptor(t{}))
// Passes the address of the sub-message's descriptor function instead of calling it. The address
// is a constant, so the field table can stay constexpr, and messages can refer to each other
// whatever order they are described in. A single sub-message is Optional, so absence stays
// distinct from a message full of defaults.
#define QV_PB_FIELD_MSG(n, name, t) \
    ::qv::halvex_proto::make_field<&Self::name, #name>(n, Kind::Msg, Label::Optional, nullptr, &t::descriptor)
#define QV_PB_FIELD_REP_MSG(n, name, t) \
    ::qv::halvex_proto::make_field<&Self::name, #name>(n, Kind::Msg, Label::Repeated, nullptr, &t::descriptor)

// Adapter handed to each field list. It pastes the kind onto QV_PB_FIELD_, so an entry (3, foo,
// U32, t) becomes QV_PB_FIELD_U32(3, foo, t) and a kind without such a macro fails to compile. The
// comma at the end separates the array elements; the one after the last entry is legal in a braced
// list.
#define QV_PB_FIELD(n, name, kind, t) QV_PB_FIELD_##kind(n, name, t),

// Defines descriptor() for one message by running its field list through QV_PB_FIELD. Both tables
// are static constexpr, so they are built at compile time, need no start-up order and outlive each
// reference handed out. A duplicate or invalid field number stops the build. The list needs at
// least one entry, as the array takes its size from it.
#define QV_PB_DESCRIBE(Name, FIELDS)                                                  \
    const MessageDesc& Name::descriptor() {                                           \
        using Self = Name;                                                            \
        static constexpr FieldDesc fields[] = {FIELDS(QV_PB_FIELD)};                  \
        static_assert(numbers_valid(fields), "field numbers must be unique and valid"); \
        static constexpr MessageDesc desc = make_message<Self>(#Name, fields);        \
        return desc;                                                                  \
    }

namespace qv::halvex_proto {

// The first argument is both the type and the text stored as the message name; the second is the
// field list from messages.hpp. The two are paired by hand, and a wrong pair still compiles if the
// members happen to match. The order of these lines carries no meaning.
QV_PB_DESCRIBE(GenericReq, QV_PB_GenericReq)
QV_PB_DESCRIBE(FingerStatus, QV_PB_FingerStatus)
QV_PB_DESCRIBE(Rs485Config, QV_PB_Rs485Config)
QV_PB_DESCRIBE(TotalStillCurrentLimit, QV_PB_TotalStillCurrentLimit)
QV_PB_DESCRIBE(PidParam, QV_PB_PidParam)
QV_PB_DESCRIBE(SetPidCmd, QV_PB_SetPidCmd)
QV_PB_DESCRIBE(ForceControl, QV_PB_ForceControl)
QV_PB_DESCRIBE(BuildInfo, QV_PB_BuildInfo)
QV_PB_DESCRIBE(AccData, QV_PB_AccData)
QV_PB_DESCRIBE(GyroData, QV_PB_GyroData)
QV_PB_DESCRIBE(EulerAngle, QV_PB_EulerAngle)
QV_PB_DESCRIBE(ImuData, QV_PB_ImuData)
QV_PB_DESCRIBE(ImuCmd, QV_PB_ImuCmd)
QV_PB_DESCRIBE(ModeConfig, QV_PB_ModeConfig)
QV_PB_DESCRIBE(HandConfig, QV_PB_HandConfig)
QV_PB_DESCRIBE(VibrationItem, QV_PB_VibrationItem)
QV_PB_DESCRIBE(VibrationConfig, QV_PB_VibrationConfig)
QV_PB_DESCRIBE(ClassifierParamStd, QV_PB_ClassifierParamStd)
QV_PB_DESCRIBE(TriggerArrayStd, QV_PB_TriggerArrayStd)
QV_PB_DESCRIBE(Grip, QV_PB_Grip)
QV_PB_DESCRIBE(GripConfigStd, QV_PB_GripConfigStd)
QV_PB_DESCRIBE(FilterConfigStd, QV_PB_FilterConfigStd)
QV_PB_DESCRIBE(LrParamStd, QV_PB_LrParamStd)
QV_PB_DESCRIBE(TrainingParamStd, QV_PB_TrainingParamStd)
QV_PB_DESCRIBE(BatProfile, QV_PB_BatProfile)
QV_PB_DESCRIBE(FingerAttributesDef, QV_PB_FingerAttributesDef)
QV_PB_DESCRIBE(MotorGearsDef, QV_PB_MotorGearsDef)
QV_PB_DESCRIBE(PwmLitmits, QV_PB_PwmLitmits)
QV_PB_DESCRIBE(HandDefsVars, QV_PB_HandDefsVars)
QV_PB_DESCRIBE(MtrFeedback, QV_PB_MtrFeedback)
QV_PB_DESCRIBE(ButtonEvent, QV_PB_ButtonEvent)
QV_PB_DESCRIBE(BatVoltResp, QV_PB_BatVoltResp)
QV_PB_DESCRIBE(HandTypeResp, QV_PB_HandTypeResp)
QV_PB_DESCRIBE(MtrMovementResp, QV_PB_MtrMovementResp)
QV_PB_DESCRIBE(UMtrToMain, QV_PB_UMtrToMain)
QV_PB_DESCRIBE(MtrOtaResp, QV_PB_MtrOtaResp)
QV_PB_DESCRIBE(SysLog, QV_PB_SysLog)
QV_PB_DESCRIBE(FactoryResp, QV_PB_FactoryResp)
QV_PB_DESCRIBE(FingerFault, QV_PB_FingerFault)
QV_PB_DESCRIBE(HandInfoResp, QV_PB_HandInfoResp)
QV_PB_DESCRIBE(DeprecatedDevInfoFeedback, QV_PB_DeprecatedDevInfoFeedback)
QV_PB_DESCRIBE(UMtrToApp, QV_PB_UMtrToApp)
QV_PB_DESCRIBE(MtrCmd, QV_PB_MtrCmd)
QV_PB_DESCRIBE(LedCmd, QV_PB_LedCmd)
QV_PB_DESCRIBE(UMainToMtr, QV_PB_UMainToMtr)
QV_PB_DESCRIBE(FirmwareData, QV_PB_FirmwareData)
QV_PB_DESCRIBE(FirmwareInfo, QV_PB_FirmwareInfo)
QV_PB_DESCRIBE(OtaOpReq, QV_PB_OtaOpReq)
QV_PB_DESCRIBE(DeprecatedDevinfoReq, QV_PB_DeprecatedDevinfoReq)
QV_PB_DESCRIBE(MtrFactoryOpReq, QV_PB_MtrFactoryOpReq)
QV_PB_DESCRIBE(UAppToMtr, QV_PB_UAppToMtr)
QV_PB_DESCRIBE(EmgCmd, QV_PB_EmgCmd)
QV_PB_DESCRIBE(MainFactoryOpReq, QV_PB_MainFactoryOpReq)
QV_PB_DESCRIBE(VibrationDebugReq, QV_PB_VibrationDebugReq)
QV_PB_DESCRIBE(UAppToMainStd, QV_PB_UAppToMainStd)
QV_PB_DESCRIBE(MainFactoryResp, QV_PB_MainFactoryResp)
QV_PB_DESCRIBE(ChannelData, QV_PB_ChannelData)
QV_PB_DESCRIBE(EmgData, QV_PB_EmgData)
QV_PB_DESCRIBE(MainStatus, QV_PB_MainStatus)
QV_PB_DESCRIBE(MainInfoResp, QV_PB_MainInfoResp)
QV_PB_DESCRIBE(UMainToAppStd, QV_PB_UMainToAppStd)
QV_PB_DESCRIBE(GestureConfig, QV_PB_GestureConfig)
QV_PB_DESCRIBE(Gesture, QV_PB_Gesture)
QV_PB_DESCRIBE(Data, QV_PB_Data)
QV_PB_DESCRIBE(DataInfo, QV_PB_DataInfo)
QV_PB_DESCRIBE(DataTransfer, QV_PB_DataTransfer)
QV_PB_DESCRIBE(TransferResp, QV_PB_TransferResp)
QV_PB_DESCRIBE(DataTransferResp, QV_PB_DataTransferResp)
QV_PB_DESCRIBE(ModelParam, QV_PB_ModelParam)
QV_PB_DESCRIBE(ModelInfo, QV_PB_ModelInfo)
QV_PB_DESCRIBE(ModelConfig, QV_PB_ModelConfig)
QV_PB_DESCRIBE(ModelConfigResp, QV_PB_ModelConfigResp)
QV_PB_DESCRIBE(GestureConfigResp, QV_PB_GestureConfigResp)
QV_PB_DESCRIBE(OtaResetMain, QV_PB_OtaResetMain)
QV_PB_DESCRIBE(UAppToMainPrem, QV_PB_UAppToMainPrem)
QV_PB_DESCRIBE(UMainToAppPrem, QV_PB_UMainToAppPrem)

namespace deprecated_dev_info_feedback {
// Inside this namespace BuildInfo and FingerFault are types of their own, apart from the outer
// ones. Macros ignore namespaces, hence the differently named lists. The stored names carry no
// namespace, so both BuildInfo descriptors are called "BuildInfo".
QV_PB_DESCRIBE(BuildInfo, QV_PB_DdifBuildInfo)
QV_PB_DESCRIBE(FingerFault, QV_PB_DdifFingerFault)
}  // namespace deprecated_dev_info_feedback

namespace {

// Reads one alternative of the oneof through an untyped pointer. Null means either that nothing is
// set or that another alternative is, and TextWriter::oneof relies on that to find the active
// member.
template <typename Member>
const void* extra_get(const void* msg) {
    // The cast is unchecked, so msg must point to an ExtraInfo.
    const auto& extra = static_cast<const ExtraInfo*>(msg)->extra;
    if (!extra) return nullptr;
    const auto* m = std::get_if<Member>(&*extra);
    return m ? &m->value : nullptr;
}

// Makes Member the active alternative and returns the place to write its value. The pointer goes
// stale once the oneof switches to another alternative.
template <typename Member>
void* extra_set(void* msg) {
    auto& extra = static_cast<ExtraInfo*>(msg)->extra;
    // The empty test has to come first, as *extra may not be read without a value. An alternative
    // that is already active keeps its value; a different one is dropped and replaced by a default
    // Member.
    if (!extra || !std::holds_alternative<Member>(*extra)) extra.emplace(Member{});
    return &std::get<Member>(*extra).value;
}

}  // namespace

// Written out by hand because the alternatives live inside one variant and have no member pointer
// of their own for the field macros. Both entries share the oneof name "extra", which makes the
// text form show them as one field. The kind given here must match the type of the alternative's
// value, as readers cast the untyped pointer by kind.
const MessageDesc& ExtraInfo::descriptor() {
    static constexpr FieldDesc fields[] = {
        make_oneof_member<"next_offset_expected">(1, Kind::U32, nullptr, "extra", "NextOffsetExpected",
                                                  &extra_get<NextOffsetExpected>,
                                                  &extra_set<NextOffsetExpected>),
        make_oneof_member<"firmware_info_errcode">(
            2, Kind::Enum, enum_descriptor(FirmwareInfoErr{}), "extra", "FirmwareInfoErrcode",
            &extra_get<FirmwareInfoErrcode>, &extra_set<FirmwareInfoErrcode>),
    };
    static_assert(numbers_valid(fields));
    static constexpr MessageDesc desc = make_message<ExtraInfo>("ExtraInfo", fields);
    return desc;
}

}  // namespace qv::halvex_proto
