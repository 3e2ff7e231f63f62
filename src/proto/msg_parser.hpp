// Received frames turned into messages: the direction decoder and the types it produces.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "generated/halvex_proto/codec.hpp"
#include "generated/halvex_proto/messages.hpp"
#include "proto/msg_builder.hpp"

namespace qv::proto {

// A decoded payload tagged by its direction; the index is the variant's code.
using HalvexMessage =
    std::variant<halvex_proto::UAppToMtr, halvex_proto::UAppToMainStd, halvex_proto::UAppToMainPrem,
                 halvex_proto::UMtrToApp, halvex_proto::UMainToAppStd, halvex_proto::UMainToAppPrem,
                 halvex_proto::UMainToMtr, halvex_proto::UMtrToMain>;

// "App2Mtr", "App2McuStd", ... by variant index.
const char* halvex_variant_name(const HalvexMessage& m);

// A message as published: the one variant `Halvex`.
struct ProtoMessage {
    HalvexMessage halvex;
};

// Why a received frame's payload did not become a published message.
struct ProtoError {
    enum class Kind : std::uint8_t {
        UnknownProtoType,
        UnsupportedHeaderVersion,
        UnsupportedPayloadVersion,
        InvalidSourceModule,
        InvalidDestinationModule,
        InvalidModule,
        DecodingError,
        JsonError,
    };
    Kind kind{};
    MsgType msg_type = MsgType::Halvex;
    // Header or payload version; module byte; InvalidModule: source then destination.
    std::uint8_t first = 0;
    std::uint8_t second = 0;
    halvex_proto::DecodeError decode_error;  // DecodingError
    std::string json_error;                  // JsonError

    static ProtoError invalid_module(std::uint8_t source, std::uint8_t destination);
    static ProtoError decoding(halvex_proto::DecodeError e);
    static ProtoError json(std::string message);
};

// Decodes a payload by its (source, destination) pair. A pair outside the direction table is
// InvalidModule (nothing logged); a payload that fails to decode logs "Decoding error for
// type {}: {}" at Error and is DecodingError.
[[nodiscard]] std::expected<HalvexMessage, ProtoError> decode_halvex_message(
    std::uint8_t source, std::uint8_t destination, std::span<const std::uint8_t> payload);

}  // namespace qv::proto
