// Received frames turned into messages: the direction decoder, the types it produces, and
// the stream parser that cuts a byte stream into frames and publishes what they carry.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "generated/halvex_proto/codec.hpp"
#include "generated/halvex_proto/messages.hpp"
#include "proto/msg_builder.hpp"
#include "utils/broadcast.hpp"
#include "utils/error.hpp"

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

// JSON forms: {"Mtr2Mcu":{..}} and {"Halvex":{"Mtr2Mcu":{..}}}. Fail with "Invalid variant {}".
[[nodiscard]] Status serialize_halvex_message(const HalvexMessage& m, std::string& out);
[[nodiscard]] Status serialize_proto_message(const ProtoMessage& m, std::string& out);

// Text forms: Mtr2Mcu(UMtrToMain { .. }), Halvex(Mtr2Mcu(..)), InvalidModule(Halvex, 3, 10).
std::string fmt_halvex_message(const HalvexMessage& m, bool multi_line = false);
std::string to_text(const ProtoMessage& m, bool multi_line = false);
std::string to_text(const ProtoError& e, bool multi_line = false);

inline constexpr std::size_t BUFFER_MAX_SIZE = 81920;
inline constexpr std::size_t HEADER_LENGTH = 8;
inline constexpr std::size_t MESSAGE_CHANNEL_CAPACITY = 16384;

// One published item: the parser's tag (the slave id in decimal) and the message.
using TaggedMessage = std::pair<std::string, ProtoMessage>;
using MessageReceiver = BroadcastReceiver<TaggedMessage>;

// Stream parser of "ZuLM" frames. The reader task of a serial link feeds it every chunk it
// reads; each frame that checks and decodes is published on the parser's channel. Bytes that
// cannot start a frame are dropped with a log record; a frame split across reads anywhere is
// kept until it is whole. Dropping the parser closes the channel after what is in it. Owned by
// one task: feed is not thread-safe, subscribing and receiving are.
class MsgParser {
public:
    explicit MsgParser(std::string tag);

    // Appends the bytes of one read (of the link to `slave_id`) and consumes every complete
    // frame.
    void feed(std::span<const std::uint8_t> data, std::uint8_t slave_id);

    // Sees the items published after this call.
    MessageReceiver subscribe() const { return message_sender_.subscribe(); }

    const std::string& tag() const { return tag_; }
    std::span<const std::uint8_t> buffered() const { return buffer_; }
    std::size_t expected_length() const { return expected_length_; }

private:
    void process();
    // Checks, decodes and publishes the complete frame at the front; false when processing
    // should wait for the next feed.
    bool step_frame();
    // Drops the rejected frame's magic and moves to the next magic; false when none is left.
    bool resynchronise();
    // Drops the buffer except a tail that may be the start of a magic split across reads.
    void drop_keeping_partial_magic();
    // Length of that tail: the longest end of the buffer that begins the magic (0 to 3).
    std::size_t partial_magic_length() const;

    std::string tag_;
    std::vector<std::uint8_t> header_prefix_;
    std::vector<std::uint8_t> buffer_;
    BroadcastSender<TaggedMessage> message_sender_;
    std::size_t header_length_ = HEADER_LENGTH;
    std::size_t expected_length_ = 0;
    std::size_t padding_length_ = 0;
    MsgType parser_type_ = MsgType::Halvex;
    std::uint8_t header_version_ = 0;
};

}  // namespace qv::proto
