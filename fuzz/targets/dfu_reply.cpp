// Replies of the generation-2 bootloader: the body parser and the frame check of the serial
// link (A5 | slave | N | body | sum8). A body framed by the command builder's framing parses
// to what the body alone parses to, with the frame's slave id.
#include <vector>

#include "fuzz_input.hpp"
#include "halvex/device_ota_scan.hpp"
#include "proto/halvex/dfu_cmd_builder.hpp"
#include "proto/halvex/dfu_cmd_parser.hpp"

namespace {

using namespace qv;
namespace ph = qv::proto::halvex;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kSerial = static_cast<std::uint8_t>(HalvexProtocolType::Modbus);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput in(data, size);
    const std::uint8_t slave = in.byte();
    const auto body = in.take(1 + in.byte() % 64);

    // The body alone.
    auto response = ph::parse_dfu_response(slave, body);
    if (response) {
        QV_FUZZ_CHECK(!body.empty() && body[0] >= 0xF0 && body[0] <= 0xF4);
        if (const auto* info = std::get_if<ph::DfuDeviceInfo>(&*response))
            QV_FUZZ_CHECK(info->firmware_version.size() <= 11 && info->hardware_version.size() <= 11);
    }

    // The body framed; the frame's slave id is what the reply carries.
    if (!body.empty()) {
        const auto type = static_cast<DfuCommandType>(body[0]);
        auto frame = ph::build_dfu_command(ph::DfuCommand(type, Bytes(body.begin() + 1, body.end()), kSerial), slave);
        QV_FUZZ_CHECK(frame.has_value());
        auto parsed = halvex::parse_dfu_reply_frame(*frame);
        QV_FUZZ_CHECK(parsed.has_value() == response.has_value());
        if (parsed) {
            QV_FUZZ_CHECK(parsed->length == frame->size());
            QV_FUZZ_CHECK(parsed->response == *response);
        }
    }

    // Any bytes behind a frame start.
    const auto rest = in.rest();
    Bytes raw{0xA5};
    raw.insert(raw.end(), rest.begin(), rest.end());
    if (raw.size() >= 4) {
        auto parsed = halvex::parse_dfu_reply_frame(raw);
        if (parsed) {
            QV_FUZZ_CHECK(parsed->length == raw[2] + 4u && parsed->length <= raw.size());
            QV_FUZZ_CHECK(ph::dfu_checksum(std::span(raw).first(parsed->length - 1)) == raw[parsed->length - 1]);
        }
    }
    return 0;
}
