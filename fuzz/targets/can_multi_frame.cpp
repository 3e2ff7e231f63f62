// Classic-CAN multi-frame reads (firmware version, serial number): the receive path that
// gathers the chunks of a MultiRead reply, and the check that joins their payloads. Raw input:
// the address asked for, then the frames as received. Built input: a value cut into chunks the
// way a hand sends it, which must come back whole when it fits the field, and not at all when
// it does not.
#include <vector>

#include "fake_poller.hpp"
#include "fuzz_input.hpp"
#include "halvex/api/can_comm.hpp"

namespace {

using namespace qv;
using Bytes = std::vector<std::uint8_t>;

// Chunks of a multi-frame reply: address, last-chunk bit | length, payload, zero fill.
std::vector<Bytes> chunk_value(std::uint8_t address, std::span<const std::uint8_t> value) {
    std::vector<Bytes> out;
    std::size_t at = 0;
    do {
        const std::size_t n = std::min<std::size_t>(6, value.size() - at);
        const bool last = at + n == value.size();
        Bytes c{address, static_cast<std::uint8_t>((last ? 0x80 : 0) | n)};
        c.insert(c.end(), value.begin() + static_cast<long>(at), value.begin() + static_cast<long>(at + n));
        c.resize(8, 0);
        out.push_back(std::move(c));
        at += n;
    } while (at < value.size());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput in(data, size);
    const bool built = in.flag();
    const auto slave = static_cast<std::uint8_t>(in.byte() & 0xF);
    const std::uint32_t id = halvex::api::can_identifier(slave, CanCmd::MultiRead, CanChannel::All);
    const std::uint8_t address = in.byte();

    // The joining check alone, on any bytes.
    if (!built) {
        const auto raw = in.rest();
        if (auto joined = halvex::api::join_multi_frame_chunks(raw, address)) {
            // Whole chunks of the address asked for, up to one that is the last, and no more
            // than the field holds.
            QV_FUZZ_CHECK(raw.size() % 8 == 0);
            QV_FUZZ_CHECK(joined->size() <= halvex::api::CAN_MULTI_FRAME_MAX_BYTES);
            bool ended = false;
            for (std::size_t at = 0; at < raw.size() && !ended; at += 8) {
                QV_FUZZ_CHECK(raw[at] == address);
                ended = (raw[at + 1] & 0x80) != 0;
            }
            QV_FUZZ_CHECK(ended);
        }
        // And the same bytes as received frames of up to 8 bytes.
        fuzz::FakePoller link;
        fuzz::FuzzInput frames(raw.data(), raw.size());
        while (!frames.empty()) link.add(id, frames.take(frames.byte() % 9));
        const auto reply = can::classic_read(link, fuzz::kFakeNames, id, 0);
        QV_FUZZ_CHECK(reply.has_value());  // this link never damages a frame
        QV_FUZZ_CHECK(reply->data.empty() || reply->id == id);
        if (!reply->data.empty()) (void)halvex::api::join_multi_frame_chunks(reply->data, address);
        return 0;
    }

    // A value of up to five chunks (the reads a multi-frame reply gets), sent and joined.
    const auto value = in.take(30);
    fuzz::FakePoller link;
    for (const auto& c : chunk_value(address, value)) link.add(id, c);
    const auto reply = can::classic_read(link, fuzz::kFakeNames, id, 0);
    QV_FUZZ_CHECK(reply.has_value() && reply->id == id);
    auto joined = halvex::api::join_multi_frame_chunks(reply->data, address);
    if (value.size() > halvex::api::CAN_MULTI_FRAME_MAX_BYTES) {
        QV_FUZZ_CHECK(!joined.has_value());
        return 0;
    }
    QV_FUZZ_CHECK(joined.has_value());
    QV_FUZZ_CHECK(std::equal(joined->begin(), joined->end(), value.begin(), value.end()));
    // Any other address asked for gets nothing of it.
    QV_FUZZ_CHECK(!halvex::api::join_multi_frame_chunks(reply->data, static_cast<std::uint8_t>(address + 1)));
    return 0;
}
