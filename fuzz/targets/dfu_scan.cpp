// The scanner that cuts bootloader replies out of the serial stream. Raw input: the same
// replies come out however the stream is cut into reads, and the buffer never holds more than
// a frame still arriving. Built input: reply frames with noise between them (no frame start
// byte in it): every frame whose body parses comes out, in order.
#include <vector>

#include "fuzz_input.hpp"
#include "halvex/device_ota_scan.hpp"
#include "proto/halvex/dfu_cmd_builder.hpp"

namespace {

using namespace qv;
namespace ph = qv::proto::halvex;
using Bytes = std::vector<std::uint8_t>;
using Cuts = std::vector<std::span<const std::uint8_t>>;

constexpr std::uint8_t kFrameStart = 0xA5;

std::vector<ph::DfuResponse> run(const Cuts& reads) {
    std::vector<ph::DfuResponse> out;
    Bytes buffer;
    for (const auto& r : reads) {
        buffer.insert(buffer.end(), r.begin(), r.end());
        halvex::scan_dfu_reply_frames(buffer, 7, [&](ph::DfuResponse resp) { out.push_back(std::move(resp)); });
        QV_FUZZ_CHECK(buffer.size() < halvex::kDfuReplyBodyMax + 4);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput in(data, size);
    const auto head = fuzz::stream_head(in);
    const bool built = head.built;
    Bytes stream;
    std::vector<ph::DfuResponse> expected;
    if (!built) {
        const auto rest = in.rest();
        stream.assign(rest.begin(), rest.end());
    } else {
        while (!in.empty()) {
            for (std::uint8_t b : in.take(in.byte() % 8)) stream.push_back(b == kFrameStart ? 0 : b);
            const std::uint8_t byte = in.byte();
            const std::uint8_t slave = byte == kFrameStart ? 0 : byte;
            const auto body = in.take(1 + in.byte() % 64);
            if (body.empty()) break;
            // Bodies with no frame start byte in them, so that no frame hides in another.
            Bytes payload;
            for (std::uint8_t b : body.subspan(1)) payload.push_back(b == kFrameStart ? 0 : b);
            auto frame = ph::build_dfu_command(
                ph::DfuCommand(static_cast<DfuCommandType>(body[0]), payload,
                               static_cast<std::uint8_t>(HalvexProtocolType::Modbus)),
                slave);
            QV_FUZZ_CHECK(frame.has_value());
            // The length and checksum bytes may be A5 too: keep only frames free of it.
            if (std::find(frame->begin() + 1, frame->end(), kFrameStart) != frame->end()) continue;
            stream.insert(stream.end(), frame->begin(), frame->end());
            if (auto r = ph::parse_dfu_response(slave, std::span(*frame).subspan(3, frame->size() - 4)))
                expected.push_back(std::move(*r));
        }
    }
    const auto whole = run(Cuts{std::span<const std::uint8_t>(stream)});
    QV_FUZZ_CHECK(run(fuzz::cut_reads(stream, head)) == whole);
    if (built) QV_FUZZ_CHECK(whole == expected);
    return 0;
}
