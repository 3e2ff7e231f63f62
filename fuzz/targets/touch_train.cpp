// Classic-CAN touch data: the receive path that gathers a TouchSensorRead frame train, the
// train check that joins its payloads, and the per-finger decoding. Raw input: frames as
// received. Built input: a payload cut into a train the way a hand sends it, which must come
// back whole.
#include <vector>

#include "fake_poller.hpp"
#include "fuzz_input.hpp"
#include "halvex/api/can_comm.hpp"
#include "halvex/api/touch_sensor.hpp"

namespace {

using namespace qv;
using Bytes = std::vector<std::uint8_t>;

constexpr CanChannel kChannels[] = {CanChannel::Thumb, CanChannel::ThumbAux, CanChannel::Index, CanChannel::Middle,
                                    CanChannel::Ring,  CanChannel::Pinky,    CanChannel::All,   CanChannel::Reserved};

void decode_fingers(std::span<const std::uint8_t> joined, CanChannel channel) {
    // Force, proximity and status payloads of various lengths.
    const std::size_t a = joined.size() / 3, b = joined.size() / 2;
    auto item = halvex::api::parse_touch_channel_data(channel, joined.first(a), joined.subspan(a, b - a),
                                                      joined.subspan(b));
    QV_FUZZ_CHECK(item.has_value() == (channel != CanChannel::ThumbAux && channel != CanChannel::All &&
                                       channel != CanChannel::Reserved));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput in(data, size);
    const bool built = in.flag();
    const auto slave = static_cast<std::uint8_t>(in.byte() & 0xF);
    const CanChannel channel = kChannels[in.byte() % 8];
    const std::uint32_t id = halvex::api::can_identifier(slave, CanCmd::TouchSensorRead, channel);

    if (!built) {
        const auto raw = in.rest();
        if (auto joined = halvex::api::parse_touch_frames(raw)) {
            QV_FUZZ_CHECK(joined->size() % 6 == 0 && joined->size() <= raw.size() / 8 * 6);
            decode_fingers(*joined, channel);
        }
        fuzz::FakePoller link;
        fuzz::FuzzInput frames(raw.data(), raw.size());
        while (!frames.empty()) link.add(id, frames.take(frames.byte() % 9));
        const auto reply = can::classic_read(link, fuzz::kFakeNames, id, 0);
        QV_FUZZ_CHECK(reply.has_value());  // this link never damages a frame
        QV_FUZZ_CHECK(reply->data.empty() || reply->id == id);
        if (auto joined = halvex::api::parse_touch_frames(reply->data)) decode_fingers(*joined, channel);
        return 0;
    }

    // A train of one to five frames (the reads a multi-frame reply gets), sent and joined.
    const std::size_t total = 1 + in.byte() % 5;
    const std::uint8_t type = in.byte();
    Bytes payload;
    fuzz::FakePoller link;
    for (std::size_t k = 0; k < total; ++k) {
        Bytes frame{static_cast<std::uint8_t>(total << 4 | (k + 1)), type};
        const auto part = in.take(6);
        frame.insert(frame.end(), part.begin(), part.end());
        frame.resize(8, 0);
        payload.insert(payload.end(), frame.begin() + 2, frame.end());
        link.add(id, frame);
    }
    const auto reply = can::classic_read(link, fuzz::kFakeNames, id, 0);
    QV_FUZZ_CHECK(reply.has_value() && reply->id == id);
    auto joined = halvex::api::parse_touch_frames(reply->data);
    QV_FUZZ_CHECK(joined.has_value());
    QV_FUZZ_CHECK(*joined == payload);
    decode_fingers(*joined, channel);
    return 0;
}
