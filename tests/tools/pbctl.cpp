// Drives the Protobuf request layer from the command line, so that Python tests can run it
// against the simulated Protobuf hand:
//
//   qv_pbctl [--baud N] [--slave S] PORT OP...
//
// The port is opened as protobuf_open does (a Protobuf device context); every OP then runs on
// the context's link, under the context's lock. OP is one of
//   info  cfg  setcfg:ID:BAUD  fingers  handtype  pos:HEX (six position bytes, a command)
//   sleep:MS
//
// Output, one JSON object per line, in the order things happen:
//   {"log": "DEBUG", "target": "...", "msg": "..."}
//   {"op": "cfg", "ok": true, "values": {"id": 10, "baudrate": 115200}, "ms": 352.1}
//   {"op": "...", "ok": false, "error": "...", "ms": 350.5}
// Byte strings are written as hexadecimal text. An open failure prints
// {"op": "open", "ok": false, "error": "..."} and exits with 1.
#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "modbus/device_ctx.hpp"
#include "proto/halvex/msg_builder.hpp"
#include "tool_output.hpp"
#include "utils/runtime.hpp"

namespace {

using namespace qv;
using namespace qv::tools;

std::string hex_text(std::span<const std::uint8_t> bytes) {
    return quoted(fmt::format("{:02x}", fmt::join(bytes, "")));
}

std::vector<std::uint8_t> from_hex(const std::string& text) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(num("0x" + text.substr(i, 2))));
    return out;
}

template <typename T, typename F>
Outcome outcome(const Result<T>& r, F&& values) {
    if (!r) return Outcome{false, r.error().full(), std::nullopt};
    if constexpr (std::is_void_v<T>) {
        return Outcome{};
    } else {
        return Outcome{true, {}, values(*r)};
    }
}

Outcome done(const Status& s) {
    return outcome(s, [] {});
}

asio::awaitable<Outcome> run_op(const serial::ProtobufCtx& link, std::uint8_t slave, std::vector<std::string> f) {
    const std::string& kind = f[0];
    if (kind == "info") {
        co_return outcome(co_await link.get_device_info(slave), [](const serial::HandInfo& i) {
            return fmt::format(R"({{"board_sn": {}, "fw_version": {}, "bat_volt": {}}})", quoted(i.board_sn),
                               quoted(i.fw_version), i.bat_volt);
        });
    }
    if (kind == "cfg") {
        co_return outcome(co_await link.get_serial_port_cfg(slave), [](const serial::SerialPortCfg& c) {
            return fmt::format(R"({{"id": {}, "baudrate": {}}})", c.id, c.baudrate);
        });
    }
    if (kind == "setcfg") {
        co_return done(co_await link.set_serial_port_cfg(slave, static_cast<std::uint32_t>(num(f.at(1))),
                                                         static_cast<std::uint32_t>(num(f.at(2)))));
    }
    if (kind == "fingers") {
        co_return outcome(co_await link.get_finger_status(slave), [](const halvex_proto::FingerStatus& s) {
            return fmt::format(R"({{"positions": {}, "speeds": {}, "currents": {}, "pwms": {}}})",
                               hex_text(s.positions), hex_text(s.speeds), hex_text(s.currents), hex_text(s.pwms));
        });
    }
    if (kind == "handtype") {
        co_return outcome(co_await link.get_hand_type(slave), [](std::int32_t t) { return std::to_string(t); });
    }
    if (kind == "pos") {
        const auto bytes = from_hex(f.at(1));
        std::array<std::uint8_t, 6> positions{};
        std::copy_n(bytes.begin(), std::min(bytes.size(), positions.size()), positions.begin());
        const auto frame = proto::halvex::encode_finger_positions(slave, positions);
        co_return done(co_await link.send_command(frame));
    }
    if (kind == "sleep") co_return co_await sleep_op(f.at(1));
    co_return Outcome{false, "unknown op " + kind, std::nullopt};
}

}  // namespace

int main(int argc, char** argv) {
    install_json_logger();

    std::uint32_t baud = 115200;
    std::uint8_t slave = 10;
    int i = 1;
    for (; i + 1 < argc && std::string_view(argv[i]).starts_with("--"); i += 2) {
        if (std::string_view(argv[i]) == "--baud") baud = static_cast<std::uint32_t>(num(argv[i + 1]));
        if (std::string_view(argv[i]) == "--slave") slave = static_cast<std::uint8_t>(num(argv[i + 1]));
    }
    if (i >= argc) {
        std::fprintf(stderr, "usage: qv_pbctl [--baud N] [--slave S] PORT OP...\n");
        return 2;
    }
    const std::string port = argv[i++];

    auto opened = modbus::DeviceContext::open_protobuf_with_slave_and_baudrate(port, slave, baud);
    if (!opened) {
        emit(fmt::format(R"({{"op": "open", "ok": false, "error": {}}})", quoted(opened.error().full())));
        return 1;
    }
    auto ctx = rt::make_guarded<modbus::DeviceContext>(std::move(*opened));

    for (; i < argc; ++i) {
        const std::string op = argv[i];
        const auto t0 = std::chrono::steady_clock::now();
        Outcome o = rt::block_on([](std::shared_ptr<rt::Guarded<modbus::DeviceContext>> ctx, std::uint8_t slave,
                                    std::vector<std::string> fields) -> asio::awaitable<Outcome> {
            auto locked = co_await ctx->lock();
            co_return co_await run_op(*locked->protobuf_link(), slave, std::move(fields));
        }(ctx, slave, split(op, ':')));
        report(op, o, std::chrono::steady_clock::now() - t0);
    }
    return 0;
}
