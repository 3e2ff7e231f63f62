#include "proto/msg_parser.hpp"

#include "utils/logging.hpp"

namespace qv::proto {

namespace hp = halvex_proto;

namespace {

constexpr const char* kDecodeTarget = "qv_halvex_sdk::proto::enums";

constexpr const char* kVariantNames[] = {"App2Mtr",    "App2McuStd",  "App2McuPrem", "Mtr2App",
                                         "Mcu2AppStd", "Mcu2AppPrem", "Mcu2Mtr",     "Mtr2Mcu"};
static_assert(std::size(kVariantNames) == std::variant_size_v<HalvexMessage>);

template <typename M>
constexpr const char* type_path();
#define QV_TYPE_PATH(M) \
    template <>         \
    constexpr const char* type_path<hp::M>() { return "qv_halvex_sdk::generated::halvex_proto::" #M; }
QV_TYPE_PATH(UMainToMtr)
QV_TYPE_PATH(UMainToAppStd)
QV_TYPE_PATH(UAppToMainStd)
QV_TYPE_PATH(UAppToMtr)
QV_TYPE_PATH(UMtrToMain)
QV_TYPE_PATH(UMtrToApp)
#undef QV_TYPE_PATH

template <typename M>
std::expected<HalvexMessage, ProtoError> decode_payload(std::span<const std::uint8_t> payload) {
    auto msg = hp::decode_message<M>(payload);
    if (!msg) {
        QV_ERROR(kDecodeTarget, "Decoding error for type {}: {}", type_path<M>(), byte_list_dec(payload));
        return std::unexpected(ProtoError::decoding(std::move(msg.error())));
    }
    return HalvexMessage(std::in_place_type<M>, std::move(*msg));
}

}  // namespace

const char* halvex_variant_name(const HalvexMessage& m) { return kVariantNames[m.index()]; }

ProtoError ProtoError::invalid_module(std::uint8_t source, std::uint8_t destination) {
    ProtoError e;
    e.kind = Kind::InvalidModule;
    e.first = source;
    e.second = destination;
    return e;
}

ProtoError ProtoError::decoding(hp::DecodeError d) {
    ProtoError e;
    e.kind = Kind::DecodingError;
    e.decode_error = std::move(d);
    return e;
}

ProtoError ProtoError::json(std::string message) {
    ProtoError e;
    e.kind = Kind::JsonError;
    e.json_error = std::move(message);
    return e;
}

std::expected<HalvexMessage, ProtoError> decode_halvex_message(std::uint8_t source,
                                                               std::uint8_t destination,
                                                               std::span<const std::uint8_t> payload) {
    using M = HalvexModuleId;
    const auto src = module_id_from_byte(source);
    const auto dst = module_id_from_byte(destination);
    if (src && dst) {
        const bool from_motor = *src == M::MTR || *src == M::SERIAL;
        if (*src == M::MCU && *dst == M::MTR) return decode_payload<hp::UMainToMtr>(payload);
        if (*src == M::MCU && *dst == M::APP) return decode_payload<hp::UMainToAppStd>(payload);
        if (*src == M::APP && *dst == M::MCU) return decode_payload<hp::UAppToMainStd>(payload);
        if (*src == M::APP && *dst == M::MTR) return decode_payload<hp::UAppToMtr>(payload);
        if (from_motor && *dst == M::MCU) return decode_payload<hp::UMtrToMain>(payload);
        if (from_motor && *dst == M::APP) return decode_payload<hp::UMtrToApp>(payload);
    }
    return std::unexpected(ProtoError::invalid_module(source, destination));
}

}  // namespace qv::proto
