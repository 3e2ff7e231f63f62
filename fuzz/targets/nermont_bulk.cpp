// The USB CAN FD adapter's bulk IN cutter and frame parser. Raw input: any bulk transfer cuts
// into frames that carry at most 64 data bytes, never more than their slot holds. Built input:
// frames as the host frame encoder writes them, back to back: each comes out with the same
// identifier, channel, flags and data.
#include <vector>

#include "can/nermont_codec.hpp"
#include "fuzz_input.hpp"

namespace {

using namespace qv;
using namespace qv::can;
using Bytes = std::vector<std::uint8_t>;

struct Sent {
    std::uint32_t can_id;
    bool extended;
    std::uint8_t channel;
    std::uint8_t flags;
    Bytes data;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput in(data, size);
    if (!in.flag()) {
        const auto bulk = in.rest();
        std::size_t frames = 0;
        for_each_nermont_frame(bulk, [&](NermontRxFrame&& f) {
            const std::size_t slot = std::min(kNermontFrameSize, bulk.size() - frames * kNermontFrameSize);
            QV_FUZZ_CHECK(f.data.size() <= 64);
            QV_FUZZ_CHECK(f.data.size() + kNermontHeaderSize <= slot);
            QV_FUZZ_CHECK(f.can_id <= (f.extended ? 0x1FFFFFFFu : 0x7FFu));
            ++frames;
        });
        QV_FUZZ_CHECK(frames == (bulk.size() + kNermontFrameSize - kNermontHeaderSize) / kNermontFrameSize);
        return 0;
    }
    std::vector<Sent> sent;
    Bytes bulk;
    while (!in.empty() && sent.size() < 16) {
        Sent s;
        s.extended = in.flag();
        const std::uint32_t id = static_cast<std::uint32_t>(in.u16()) << 16 | in.u16();
        s.can_id = s.extended ? id & 0x1FFFFFFF : id & 0x7FF;
        s.channel = in.byte();
        s.flags = in.byte();
        // Only lengths a DLC can name travel unchanged.
        const std::size_t want = in.byte() % 65;
        const std::size_t len = nermont_len_from_dlc(nermont_dlc_from_len(want));
        const auto bytes = in.take(len);
        s.data.assign(bytes.begin(), bytes.end());
        s.data.resize(len, 0);
        const auto wire = encode_nermont_host_frame(
            NermontTxFrame{kNermontRxEchoId, s.can_id, s.extended, s.channel, s.flags, s.data});
        bulk.insert(bulk.end(), wire.begin(), wire.end());
        sent.push_back(std::move(s));
    }
    std::size_t i = 0;
    for_each_nermont_frame(bulk, [&](NermontRxFrame&& f) {
        QV_FUZZ_CHECK(i < sent.size());
        const Sent& s = sent[i++];
        QV_FUZZ_CHECK(f.echo_id == kNermontRxEchoId && !f.error_frame);
        QV_FUZZ_CHECK(f.can_id == s.can_id && f.extended == s.extended);
        QV_FUZZ_CHECK(f.channel == s.channel && f.flags == s.flags);
        QV_FUZZ_CHECK(f.data.to_vector() == s.data);
    });
    QV_FUZZ_CHECK(i == sent.size());
    return 0;
}
