// The receive parser of the ZQWL adapters' serial stream. Raw input: the same frames come out
// however the stream is cut into reads. Built input: CAN frames, configuration frames and
// heartbeats as the adapter writes them, back to back: every frame comes out as it went in.
#include <vector>

#include "can/zqwl_codec.hpp"
#include "fuzz_input.hpp"

namespace {

using namespace qv;
using namespace qv::can;
using Bytes = std::vector<std::uint8_t>;

struct Parsed {
    std::vector<ZqwlCanFrame> frames;
    std::vector<ZqwlConfigFrame> configs;
    bool operator==(const Parsed&) const = default;
};

// Room for every frame an input can hold, so that no cap drops one.
constexpr std::size_t kRoom = 1024;

void drain(ZqwlRxQueues& q, Parsed& out) {
    while (auto f = q.frames.take_any()) out.frames.push_back(std::move(*f));
    while (auto c = q.configs.pop()) out.configs.push_back(*c);
}

Parsed run(std::span<const std::span<const std::uint8_t>> reads) {
    ZqwlRxQueues q{FrameQueues<ZqwlCanFrame>(kRoom, kRoom), BoundedQueue<ZqwlConfigFrame>(kRoom)};
    Parsed out;
    Bytes buffer;
    for (std::size_t i = 0; i < reads.size(); ++i) {
        buffer.insert(buffer.end(), reads[i].begin(), reads[i].end());
        parse_zqwl_buffer(buffer, q);
        // What stays is the start of a frame still arriving.
        QV_FUZZ_CHECK(buffer.size() < kZqwlMaxWireFrame + 32);
        drain(q, out);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput in(data, size);
    const auto head = fuzz::stream_head(in);
    const bool built = head.built;
    Bytes stream;
    Parsed sent;
    if (!built) {
        const auto rest = in.rest();
        stream.assign(rest.begin(), rest.end());
        // Every CAN frame that comes out re-encodes to a frame of the same fields.
        const auto once = run(std::array{std::span<const std::uint8_t>(stream)});
        for (const auto& f : once.frames) {
            const auto w = encode_zqwl_can_frame(f);
            QV_FUZZ_CHECK(decode_zqwl_can_frame(w.span()) == f);
        }
    } else {
        while (!in.empty()) {
            switch (in.byte() % 4) {
                case 0:
                case 1: {
                    ZqwlCanFrame f;
                    const std::uint32_t high = in.u16();
                    f.id = (high << 16 | in.u16()) & 0x1FFFFFFF;
                    const std::uint8_t flags = in.byte();
                    f.extended = flags & 1;
                    f.flag_a = flags & 2;
                    f.flag_b = flags & 4;
                    f.flag_c = flags & 8;
                    f.flag_d = flags & 16;
                    f.channel = flags >> 5;
                    // CAN FD carries at most 64 data bytes.
                    f.data.assign(in.take(in.byte() % 65));
                    const auto w = encode_zqwl_can_frame(f);
                    stream.insert(stream.end(), w.span().begin(), w.span().end());
                    sent.frames.push_back(f);
                    break;
                }
                case 2: {
                    ZqwlConfigFrame c;
                    c.func_code = static_cast<std::uint8_t>(0x40 + in.byte() % 5);
                    c.write = in.flag();
                    const auto p = in.take(16);
                    std::copy(p.begin(), p.end(), c.payload.begin());
                    const auto w = encode_zqwl_config_frame(c);
                    stream.insert(stream.end(), w.begin(), w.end());
                    sent.configs.push_back(c);
                    break;
                }
                case 3: {
                    // A heartbeat: 17 bytes (one channel) or 32 (four), contents unread.
                    const bool quad = in.flag();
                    stream.push_back(0x5A);
                    stream.push_back(quad ? 0xFE : 0xFF);
                    stream.resize(stream.size() + (quad ? 30 : 15), 0x11);
                    break;
                }
            }
        }
    }
    const auto cut = fuzz::cut_reads(stream, head);
    const auto whole = run(std::array{std::span<const std::uint8_t>(stream)});
    QV_FUZZ_CHECK(run(cut) == whole);
    if (built) QV_FUZZ_CHECK(whole == sent);
    return 0;
}
