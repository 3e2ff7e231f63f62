// The "ZuLM" stream parser of the serial link, fed the way reads deliver bytes. Raw input: the
// parser publishes the same messages however the stream is cut into reads. Built input:
// frames of the builder with noise between them (no byte of a magic): every frame whose
// payload decodes is published, in order.
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "proto/msg_builder.hpp"
#include "proto/msg_parser.hpp"

namespace {

using namespace qv::proto;
using Bytes = std::vector<std::uint8_t>;
using Cuts = std::vector<std::span<const std::uint8_t>>;

constexpr std::uint8_t kSlave = 10;

// Feeds the reads in order; gives the text of every published message.
std::vector<std::string> run(const Cuts& reads) {
    MsgParser parser("fuzz");
    auto rx = parser.subscribe();
    for (const auto& r : reads) parser.feed(r, kSlave);
    QV_FUZZ_CHECK(parser.buffered().size() <= BUFFER_MAX_SIZE);
    std::vector<std::string> out;
    for (;;) {
        auto m = rx.try_receive();
        if (!m) {
            QV_FUZZ_CHECK(m.error().kind == qv::RecvError::Kind::Empty);
            break;
        }
        QV_FUZZ_CHECK(m->first == std::to_string(kSlave));
        out.push_back(to_text(m->second));
    }
    return out;
}

// The (source, destination) pairs that have a message type.
constexpr std::uint8_t kDirections[][2] = {{1, 2}, {1, 3}, {3, 1}, {3, 2}, {2, 1}, {2, 3}, {10, 1}, {10, 3}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qv::fuzz::FuzzInput in(data, size);
    const auto head = qv::fuzz::stream_head(in);
    const bool built = head.built;
    Bytes stream;
    std::vector<std::string> expected;
    if (!built) {
        const auto rest = in.rest();
        stream.assign(rest.begin(), rest.end());
    } else {
        static const MsgBuilder builder;
        while (!in.empty()) {
            for (std::uint8_t b : in.take(in.byte() % 8)) stream.push_back(b == 'Z' ? 0 : b);
            const auto& dir = kDirections[in.byte() % std::size(kDirections)];
            Bytes payload;
            for (std::uint8_t b : in.take(in.byte() % 64)) payload.push_back(b == 'Z' ? 0 : b);
            const Bytes frame = builder.build(payload, dir[0], dir[1]);
            stream.insert(stream.end(), frame.begin(), frame.end());
            if (auto m = decode_halvex_message(dir[0], dir[1], payload))
                expected.push_back(to_text(ProtoMessage{std::move(*m)}));
        }
    }
    const Cuts cut = qv::fuzz::cut_reads(stream, head);
    const auto whole = run(stream.empty() ? Cuts{} : Cuts{std::span<const std::uint8_t>(stream)});
    const auto pieces = run(cut);
    QV_FUZZ_CHECK(whole == pieces);
    if (built) QV_FUZZ_CHECK(whole == expected);
    return 0;
}
