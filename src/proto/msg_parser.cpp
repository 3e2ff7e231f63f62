/*
 * Cuts a byte stream into CRC-checked frames, picks a payload type from the source and destination
 * bytes, publishes the decoded message, and renders messages and errors as JSON or text. feed
 * appends to one buffer and runs process, which finds the magic, works out the frame length and
 * hands a whole frame to step_frame. That publishes and erases the frame, or calls resynchronise
 * to look for another magic. A nonzero expected_length_ means buffer_ starts with a magic whose
 * length field has been read, so code that removes that frame or its magic must reset it together
 * with padding_length_.
 */
#include "proto/msg_parser.hpp"

#include <algorithm>

#include "generated/halvex_proto/json_form.hpp"
#include "generated/halvex_proto/text_form.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"

namespace qv::proto {

namespace hp = halvex_proto;

namespace {

constexpr const char* kDecodeTarget = "qv_halvex_sdk::proto::enums";
constexpr const char* kTarget = "qv_halvex_sdk::proto::msg_parser";

// Indexed by the alternative's position in HalvexMessage, so both lists must be reordered
// together. The assert below catches a differing count, not a differing order.
constexpr const char* kVariantNames[] = {"App2Mtr",    "App2McuStd",  "App2McuPrem", "Mtr2App",
                                         "Mcu2AppStd", "Mcu2AppPrem", "Mcu2Mtr",     "Mtr2Mcu"};
static_assert(std::size(kVariantNames) == std::variant_size_v<HalvexMessage>);

// Declared without a body: a payload type passed to decode_payload needs its own QV_TYPE_PATH
// line, or the program does not build.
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
        QV_ERROR(kDecodeTarget, "Decoding error for type {}: {}", type_path<M>(), bracketed_list(payload));
        return std::unexpected(ProtoError::decoding(std::move(msg.error())));
    }
    // Selecting the alternative by type works because each payload type occurs once in the
    // variant. The index, and with it the printed name, follows from M.
    return HalvexMessage(std::in_place_type<M>, std::move(*msg));
}

}  // namespace

// The message must hold a value, since the index goes into the table unchecked.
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
    // An unknown byte gives an empty result here and ends as InvalidModule, with the raw bytes
    // kept for the error text.
    const auto src = module_id_from_byte(source);
    const auto dst = module_id_from_byte(destination);
    if (src && dst) {
        // SERIAL counts as the motor only as a source; a frame addressed to SERIAL matches no
        // branch and is rejected.
        const bool from_motor = *src == M::MTR || *src == M::SERIAL;
        if (*src == M::MCU && *dst == M::MTR) return decode_payload<hp::UMainToMtr>(payload);
        // The pair of modules alone selects the type, and for traffic between MCU and APP that is
        // the Std form; the Prem alternatives are not produced here.
        if (*src == M::MCU && *dst == M::APP) return decode_payload<hp::UMainToAppStd>(payload);
        if (*src == M::APP && *dst == M::MCU) return decode_payload<hp::UAppToMainStd>(payload);
        if (*src == M::APP && *dst == M::MTR) return decode_payload<hp::UAppToMtr>(payload);
        if (from_motor && *dst == M::MCU) return decode_payload<hp::UMtrToMain>(payload);
        if (from_motor && *dst == M::APP) return decode_payload<hp::UMtrToApp>(payload);
    }
    return std::unexpected(ProtoError::invalid_module(source, destination));
}

namespace {

// Indexed by ProtoError::Kind, so a new kind needs its name at the same position.
constexpr const char* kProtoErrorNames[] = {"UnknownProtoType",         "UnsupportedHeaderVersion",
                                            "UnsupportedPayloadVersion", "InvalidSourceModule",
                                            "InvalidDestinationModule", "InvalidModule",
                                            "DecodingError",            "JsonError"};

// Writes at the given indent so that the same code serves the bare form and the one nested inside
// Halvex(..).
void write_halvex(hp::TextWriter& w, const HalvexMessage& m, int indent) {
    w.tuple(halvex_variant_name(m), 1, indent, [&](std::size_t, int in) {
        std::visit([&](const auto& msg) { w.message(msg.descriptor(), &msg, in); }, m);
    });
}

}  // namespace

// Appends to out without clearing it. On failure the text written so far stays there with its
// braces open, so the caller must discard it.
Status serialize_halvex_message(const HalvexMessage& m, std::string& out) {
    out += "{\"";
    out += halvex_variant_name(m);
    out += "\":";
    auto s = std::visit([&](const auto& msg) { return hp::write_json(msg.descriptor(), &msg, out); }, m);
    if (!s) return s;
    out.push_back('}');
    return {};
}

Status serialize_proto_message(const ProtoMessage& m, std::string& out) {
    out += "{\"Halvex\":";
    if (auto s = serialize_halvex_message(m.halvex, out); !s) return s;
    out.push_back('}');
    return {};
}

std::string fmt_halvex_message(const HalvexMessage& m, bool multi_line) {
    std::string out;
    hp::TextWriter w(out, multi_line);
    write_halvex(w, m, 0);
    return out;
}

// The callback receives the nested indent from the writer and passes it on, which keeps multi-line
// output aligned below the outer name.
std::string to_text(const ProtoMessage& m, bool multi_line) {
    std::string out;
    hp::TextWriter w(out, multi_line);
    w.tuple("Halvex", 1, 0, [&](std::size_t, int in) { write_halvex(w, m.halvex, in); });
    return out;
}

std::string to_text(const ProtoError& e, bool multi_line) {
    using K = ProtoError::Kind;
    std::string out;
    hp::TextWriter w(out, multi_line);
    const char* name = kProtoErrorNames[static_cast<std::size_t>(e.kind)];
    switch (e.kind) {
        case K::DecodingError:
            w.tuple(name, 1, 0, [&](std::size_t, int in) { w.decode_error(e.decode_error, in); });
            break;
        case K::JsonError: w.tuple(name, 1, 0, [&](std::size_t, int) { w.text(e.json_error); }); break;
        default: {
            // The product family, then the bytes the variant carries.
            const std::size_t n = e.kind == K::UnknownProtoType ? 1 : e.kind == K::InvalidModule ? 3 : 2;
            w.tuple(name, n, 0, [&](std::size_t i, int) {
                if (i == 0) w.raw(fmt_variant_name(e.msg_type));
                else w.raw(std::to_string(i == 1 ? e.first : e.second));
            });
        }
    }
    return out;
}

// The tag given here lasts until the first accepted feed replaces it with the slave id.
MsgParser::MsgParser(std::string tag)
    : tag_(std::move(tag)),
      header_prefix_(kHeaderPrefix.begin(), kHeaderPrefix.end()),
      message_sender_(MESSAGE_CHANNEL_CAPACITY) {
    // feed never lets the buffer grow past this size, so appending does not reallocate.
    buffer_.reserve(BUFFER_MAX_SIZE);
    QV_DEBUG(kTarget, "ParserType: {}, Project ID: 0x{:x}, Header version: {}, header_prefix: {}",
             fmt_variant_name(parser_type_), static_cast<unsigned>(MsgType::Halvex), header_version_,
             bracketed_list(header_prefix_));
}

void MsgParser::feed(std::span<const std::uint8_t> data, std::uint8_t slave_id) {
    if (data.empty()) {
        QV_ERROR(kTarget, "Data should not be empty");
        return;
    }
    // On overflow both the buffered bytes and the new chunk are lost. With 81900 bytes held, 20
    // more still fit and 21 empty the buffer. The lengths are reset because the frame they
    // described is gone.
    if (buffer_.size() + data.size() > BUFFER_MAX_SIZE) {
        QV_ERROR(kTarget, "Buffer is out of space. (BUFFER_MAX_SIZE = {}), buffer length: {}, data len: {}",
                 BUFFER_MAX_SIZE, buffer_.size(), data.size());
        buffer_.clear();
        expected_length_ = 0;
        padding_length_ = 0;
        return;
    }
    // Set before process so that frames completed by this chunk carry its slave id, even when
    // their first bytes came with an earlier feed.
    tag_ = std::to_string(slave_id);
    buffer_.insert(buffer_.end(), data.begin(), data.end());
    process();
}

// Tries the longest candidate first, so no possible start is cut short. For a buffer ending in
// "Zu", the last three bytes do not match "ZuL", then the last two match and the result is 2.
std::size_t MsgParser::partial_magic_length() const {
    std::size_t keep = std::min<std::size_t>(header_prefix_.size() - 1, buffer_.size());
    while (keep > 0 && !std::equal(buffer_.end() - static_cast<long>(keep), buffer_.end(), header_prefix_.begin()))
        --keep;
    return keep;
}

// Meant for a buffer without a whole magic: it keeps at most three bytes, and a complete frame
// further forward would be lost.
void MsgParser::drop_keeping_partial_magic() {
    const std::size_t keep = partial_magic_length();
    buffer_.erase(buffer_.begin(), buffer_.end() - static_cast<long>(keep));
    expected_length_ = 0;
    padding_length_ = 0;
}

// Skips just the magic, not the whole frame, because the length field of a rejected frame may
// itself be damaged and skipping by it could swallow good frames behind it.
bool MsgParser::resynchronise() {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(std::min<std::size_t>(4, buffer_.size())));
    // The search runs after the erase, so k counts from the new front and the rejected magic
    // cannot be found again.
    const std::size_t k = buffer_.size() < 4 ? std::string::npos : find_header(buffer_);
    if (k == std::string::npos) {
        drop_keeping_partial_magic();
        return false;
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(k));
    expected_length_ = 0;
    padding_length_ = 0;
    QV_TRACE(kTarget, "parsing next message");
    return true;
}

void MsgParser::process() {
    for (;;) {
        // Eight bytes or fewer cannot hold a whole frame, because the CRC follows the header.
        if (buffer_.size() <= header_length_) {
            QV_TRACE(kTarget, "Buffer length: {}", buffer_.size());
            return;
        }
        // Zero means no header has been read yet. Otherwise the length from an earlier pass still
        // holds and the search is skipped while the frame fills up.
        if (expected_length_ == 0) {
            const std::size_t k = find_header(buffer_);
            if (k == std::string::npos) {
                // Measured before the drop so that the warning lists just the bytes about to be
                // discarded, not the tail that is kept.
                const std::size_t keep = partial_magic_length();
                QV_WARN(kTarget, "Proto header is mismatch, drop the message, buffer: {}",
                        hex_list_lower(std::span(buffer_).first(buffer_.size() - keep)));
                QV_WARN(kTarget, "header_prefix: {}", bracketed_list(header_prefix_));
                drop_keeping_partial_magic();
                return;
            }
            if (k > 0) {
                QV_WARN(kTarget, "Found header at index: {}, unexpected_data: {}", k,
                        bracketed_list(std::span(buffer_).first(k)));
                buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(k));
            }
            // Removing the leading bytes may leave too little to read the length field.
            // expected_length_ is still zero, so the next feed searches again.
            if (buffer_.size() < header_length_) {
                // The rest of this header is still on its way.
                QV_TRACE(kTarget, "Buffer length: {}", buffer_.size());
                return;
            }
            // The payload length is big-endian: bytes 0x01 and 0x2C give 256 + 44 = 300. Padding
            // and CRC are not included and are added below.
            const std::size_t n = (static_cast<std::size_t>(buffer_[6]) << 8) | buffer_[7];
            padding_length_ = frame_padding(n);
            expected_length_ = header_length_ + n + padding_length_ + kFrameCrcLength;
        }
        if (buffer_.size() < expected_length_) {
            QV_TRACE(kTarget, "Expected length: {}, buffer length: {}", expected_length_, buffer_.size());
            return;
        }
        // True means another magic is at hand and the loop goes on; false leaves the remaining
        // bytes for the next feed.
        if (!step_frame()) return;
    }
}

bool MsgParser::step_frame() {
    const std::size_t frame_len = expected_length_;
    // A view into buffer_, as is the payload cut from it below. Both are invalid once the buffer
    // is erased from, so decoding must come first.
    const std::span<const std::uint8_t> frame(buffer_.data(), frame_len);
    if (const FrameCrc crc = frame_crc(frame, frame_len); !crc.ok()) {
        QV_ERROR(kTarget, "CRC32 verification failed, expected: {:08X}, calculated: {:08X}", crc.stored,
                 crc.computed);
        QV_ERROR(kTarget, "CRC verification failed");
        return resynchronise();
    }
    QV_TRACE(kTarget, "CRC verification passed, buffer: {}", hex_list_lower(frame));
    // Taking header, padding and CRC off the frame length gives back the length field's value, so
    // padding never reaches the decoder.
    const auto payload = frame.subspan(header_length_, frame_len - header_length_ - padding_length_ - kFrameCrcLength);
    // The destination byte comes before the source byte in the header, the reverse of the argument
    // order of decode_halvex_message.
    const std::uint8_t source = frame[5];
    const std::uint8_t destination = frame[4];
    QV_DEBUG(kTarget, "Source module: {}, Destination module: {}, payload: {}, payload_len={}", source,
             destination, bracketed_list(payload), payload.size());

    // The CRC has passed here, yet an unknown direction or an undecodable payload is still
    // rejected, and the scan resumes just behind the magic, inside this frame.
    auto decoded = decode_halvex_message(source, destination, payload);
    if (!decoded) {
        QV_ERROR(kTarget, "Failed to parse message, error: {}", to_text(decoded.error()));
        return resynchronise();
    }
    ProtoMessage message{std::move(*decoded)};
    std::string json;
    if (auto s = serialize_proto_message(message, json); s) {
        QV_DEBUG(kTarget, "Decoded message: {}", json);
    } else {
        // Published all the same: a reply the firmware update waits for must not be lost to
        // a value our tables do not name yet.
        QV_WARN(kTarget, "Decoded message has no JSON form, publishing it anyway, error: {}",
                to_text(ProtoError::json(s.error().message())));
    }
    message_sender_.send(TaggedMessage(tag_, std::move(message)));

    // The whole frame goes, unlike after a rejection, so magic bytes inside an accepted payload
    // are not taken for a new frame.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(frame_len));
    expected_length_ = 0;
    padding_length_ = 0;
    // Without a whole magic the leftover stays in the buffer untouched: it may be the start of the
    // next frame, and process sorts it out on a later feed.
    if (buffer_.size() >= kHeaderPrefix.size() && find_header(buffer_) != std::string::npos) {
        QV_TRACE(kTarget, "parsing next message");
        return true;
    }
    return false;
}

}  // namespace qv::proto
