// The "ZuLM" frame parser on one buffer. A frame it accepts is rebuilt by the frame builder
// from its payload and addresses; with zero padding (what every sender writes) the rebuilt
// frame is the accepted one, byte for byte. A frame the builder wrote, with bytes around it,
// is always found again.
#include <vector>

#include "fuzz_input.hpp"
#include "proto/msg_builder.hpp"

namespace {

using namespace qv::proto;
using Bytes = std::vector<std::uint8_t>;

const MsgBuilder& builder() {
    static const MsgBuilder b;
    return b;
}

void check_accepted(const ParsedFrame& p) {
    QV_FUZZ_CHECK(p.payload.size() == p.payload_len);
    QV_FUZZ_CHECK(p.frame.size() == kFrameHeaderLength + p.payload_len + frame_padding(p.payload_len) + kFrameCrcLength);
    QV_FUZZ_CHECK(std::equal(kHeaderPrefix.begin(), kHeaderPrefix.end(), p.frame.begin()));
    const auto destination = static_cast<std::uint8_t>(p.header_word & 0xFF);
    const auto source = static_cast<std::uint8_t>(p.header_word >> 8);
    const Bytes rebuilt = builder().build(p.payload, source, destination);
    const auto padding = std::span(p.frame).subspan(kFrameHeaderLength + p.payload_len, frame_padding(p.payload_len));
    if (std::all_of(padding.begin(), padding.end(), [](std::uint8_t b) { return b == 0; }))
        QV_FUZZ_CHECK(rebuilt == p.frame);
    else
        QV_FUZZ_CHECK(std::equal(rebuilt.begin(), rebuilt.begin() + static_cast<long>(kFrameHeaderLength + p.payload_len),
                                 p.frame.begin()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    if (auto parsed = parse_protobuf_frame(input)) check_accepted(*parsed);

    // Built frame in the middle: bytes before it without a magic, anything after it.
    qv::fuzz::FuzzInput in(data, size);
    const std::uint8_t source = in.byte();
    const std::uint8_t destination = in.byte();
    const auto lead = in.take(in.byte() % 16);
    const auto payload = in.take(in.u16() % 2048);
    const auto tail = in.rest();
    const Bytes frame = builder().build(payload, source, destination);
    Bytes stream;
    for (std::uint8_t b : lead) stream.push_back(b == 'Z' ? 0 : b);
    stream.insert(stream.end(), frame.begin(), frame.end());
    stream.insert(stream.end(), tail.begin(), tail.end());
    auto found = parse_protobuf_frame(stream);
    QV_FUZZ_CHECK(found.has_value());
    QV_FUZZ_CHECK(found->frame == frame);
    QV_FUZZ_CHECK(std::equal(found->payload.begin(), found->payload.end(), payload.begin(), payload.end()));
    QV_FUZZ_CHECK(found->header_word == (destination | source << 8));
    QV_FUZZ_CHECK(find_header(stream) == lead.size());
    return 0;
}
