// Classic-CAN multi-frame reads (firmware version, serial number): the receive path that
// gathers the chunks of a MultiRead reply, and the check that joins their payloads. Raw input:
// the frames as received. Built input: a value cut into chunks the way a hand sends it, which
// must come back whole.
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

    // The joining check alone, on any bytes.
    if (!built) {
        const auto raw = in.rest();
        if (auto joined = halvex::api::join_multi_frame_chunks(raw)) {
            QV_FUZZ_CHECK(raw.size() % 8 == 0);
            QV_FUZZ_CHECK(joined->size() <= raw.size() / 8 * 6);
        }
        // And the same bytes as received frames of up to 8 bytes.
        fuzz::FakePoller link;
        fuzz::FuzzInput frames(raw.data(), raw.size());
        while (!frames.empty()) link.add(id, frames.take(frames.byte() % 9));
        const auto reply = can::classic_read(link, fuzz::kFakeNames, id, 0);
        QV_FUZZ_CHECK(reply.data.empty() || reply.id == id);
        if (!reply.data.empty()) (void)halvex::api::join_multi_frame_chunks(reply.data);
        return 0;
    }

    // A value of up to five chunks (the reads a multi-frame reply gets), sent and joined.
    const std::uint8_t address = in.byte();
    const auto value = in.take(30);
    fuzz::FakePoller link;
    for (const auto& c : chunk_value(address, value)) link.add(id, c);
    const auto reply = can::classic_read(link, fuzz::kFakeNames, id, 0);
    QV_FUZZ_CHECK(reply.id == id);
    auto joined = halvex::api::join_multi_frame_chunks(reply.data);
    QV_FUZZ_CHECK(joined.has_value());
    QV_FUZZ_CHECK(std::equal(joined->begin(), joined->end(), value.begin(), value.end()));
    return 0;
}
