// The protobuf payload decoder, every message type by direction. A payload that decodes
// re-encodes to the standard encoding, which decodes to the same message and encodes to the
// same bytes again; the encoder's size prediction is exact.
#include "fuzz_input.hpp"
#include "generated/halvex_proto/codec.hpp"
#include "proto/msg_parser.hpp"
#include "proto_directions.hpp"

namespace {

using namespace qv;
namespace hp = qv::halvex_proto;

template <typename M>
void round_trip(const M& msg) {
    const hp::Bytes once = hp::encode_message(msg);
    QV_FUZZ_CHECK(hp::encoded_len(msg) == once.size());
    auto again = hp::decode_message<M>(once);
    QV_FUZZ_CHECK(again.has_value());
    // Bytes, not values: a NaN in a float field is not equal to itself.
    QV_FUZZ_CHECK(hp::encode_message(*again) == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput in(data, size);
    const auto [source, destination] = fuzz::direction(in);
    const auto payload = in.rest();
    auto decoded = proto::decode_halvex_message(source, destination, payload);
    if (!decoded) {
        const auto& e = decoded.error();
        QV_FUZZ_CHECK(e.kind == proto::ProtoError::Kind::InvalidModule || e.kind == proto::ProtoError::Kind::DecodingError);
        if (e.kind == proto::ProtoError::Kind::DecodingError) {
            QV_FUZZ_CHECK(!e.decode_error.description.empty());
            QV_FUZZ_CHECK(e.decode_error.stack.size() <= static_cast<std::size_t>(hp::kRecursionLimit) + 1);
        }
        return 0;
    }
    std::visit([](const auto& msg) { round_trip(msg); }, *decoded);
    return 0;
}
