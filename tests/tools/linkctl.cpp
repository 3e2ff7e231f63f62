// Drives the register layer from the command line, so that Python tests can run it against
// simulated and third-party Modbus slaves:
//
//   qv_linkctl [--baud N] PORT OP...
//
// OP is one of (S slave, A address, C count, V value; ":once" makes one attempt instead of two)
//   rh:S:A:C  ri:S:A:C[:once]  ws:S:A:V[:once]  wm:S:A:V,V,...[:once]
//   rh1:S:A  ri1:S:A  ris:S:A:C  close  sleep:MS
//
// Output, one JSON object per line, in the order things happen:
//   {"log": "WARN", "target": "...", "msg": "..."}
//   {"op": "rh:1:0:2", "ok": true, "values": [1, 2], "ms": 1.234}
//   {"op": "...", "ok": false, "error": "...", "ms": 100.5}
// An open failure prints {"op": "open", "ok": false, "error": "..."} and exits with 1.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "modbus/device_ctx.hpp"
#include "modbus/registers.hpp"
#include "tool_output.hpp"
#include "utils/runtime.hpp"

namespace {

using namespace qv;
using namespace qv::modbus;
using namespace qv::tools;

template <typename T>
Outcome outcome(const Result<T>& r) {
    Outcome o;
    if (!r) {
        o.ok = false;
        o.error = r.error().full();
        return o;
    }
    if constexpr (std::is_same_v<T, std::vector<std::uint16_t>>) {
        o.values = fmt::format("[{}]", fmt::join(*r, ", "));
    } else if constexpr (std::is_same_v<T, std::string>) {
        o.values = quoted(*r);
    } else if constexpr (std::is_same_v<T, bool>) {
        o.values = *r ? "true" : "false";
    } else if constexpr (!std::is_void_v<T>) {
        o.values = std::to_string(*r);
    }
    return o;
}

asio::awaitable<Outcome> run_op(DeviceContext& ctx, std::vector<std::string> f) {
    const std::string& kind = f[0];
    const bool once = f.back() == "once";
    auto u8 = [&](std::size_t i) { return static_cast<std::uint8_t>(num(f.at(i))); };
    auto u16 = [&](std::size_t i) { return static_cast<std::uint16_t>(num(f.at(i))); };
    if (kind == "rh") co_return outcome(co_await read_holding_registers(ctx, u8(1), u16(2), u16(3)));
    if (kind == "ri") co_return outcome(co_await read_input_registers(ctx, u8(1), u16(2), u16(3), !once));
    if (kind == "ws") co_return outcome(co_await write_single_register(ctx, u8(1), u16(2), u16(3), !once));
    if (kind == "wm") {
        std::vector<std::uint16_t> values;
        for (const auto& v : split(f.at(3), ',')) values.push_back(static_cast<std::uint16_t>(num(v)));
        co_return outcome(co_await write_multiple_registers(ctx, u8(1), u16(2), values, !once));
    }
    if (kind == "rh1") co_return outcome(co_await read_holding_register(ctx, u8(1), u16(2)));
    if (kind == "ri1") co_return outcome(co_await read_input_register(ctx, u8(1), u16(2)));
    if (kind == "ris") co_return outcome(co_await read_input_registers_string(ctx, u8(1), u16(2), u16(3)));
    if (kind == "close") co_return outcome(co_await ctx.close());
    if (kind == "sleep") co_return co_await sleep_op(f.at(1));
    co_return Outcome{false, "unknown op " + kind, std::nullopt};
}

}  // namespace

int main(int argc, char** argv) {
    install_json_logger();

    std::uint32_t baud = 115200;
    int i = 1;
    if (i + 1 < argc && std::string_view(argv[i]) == "--baud") {
        baud = static_cast<std::uint32_t>(num(argv[i + 1]));
        i += 2;
    }
    if (i >= argc) {
        std::fprintf(stderr, "usage: qv_linkctl [--baud N] PORT OP...\n");
        return 2;
    }
    const std::string port = argv[i++];

    auto opened = DeviceContext::open(port, baud);
    if (!opened) {
        emit(fmt::format(R"({{"op": "open", "ok": false, "error": {}}})", quoted(opened.error().full())));
        return 1;
    }
    auto ctx = rt::make_guarded<DeviceContext>(std::move(*opened));

    for (; i < argc; ++i) {
        const std::string op = argv[i];
        const auto t0 = std::chrono::steady_clock::now();
        Outcome o = rt::block_on([](std::shared_ptr<rt::Guarded<DeviceContext>> ctx,
                                    std::vector<std::string> fields) -> asio::awaitable<Outcome> {
            auto locked = co_await ctx->lock();
            co_return co_await run_op(*locked, std::move(fields));
        }(ctx, split(op, ':')));
        report(op, o, std::chrono::steady_clock::now() - t0);
    }
    return 0;
}
