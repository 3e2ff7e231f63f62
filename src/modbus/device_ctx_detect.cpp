/*
 * Finds the serial port, baud rate and slave id a hand answers on, by opening ports and asking for
 * identity data. auto_detect_usb picks a fixed table of probe steps and walks it, on the given
 * port through one_port or on the listed ports in turn through per_port. Both pass their steps to
 * run_step, which chooses between the Modbus probe of one generation and the Protobuf probe. The
 * Modbus probe opens a context per baud rate and closes it before the next rate needs the same
 * port. The first hit ends the search, so the order of ports, steps, rates and ids decides which
 * hand is reported.
 */
#include "modbus/device_ctx_detect.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "halvex/api/device_info.hpp"
#include "halvex/config.hpp"
#include "proto/halvex/msg_builder.hpp"
#include "proto/msg_builder.hpp"
#include "proto/redaction.hpp"
#include "serial/base.hpp"
#include "utils/crc.hpp"
#include "utils/logging.hpp"
#include "utils/runtime.hpp"

namespace qv::modbus {

namespace {

// Same text as in registers.cpp, so probe lines and register lines fall under one log target.
constexpr const char* kTarget = "qv_halvex_sdk::modbus::device_ctx";

using RA = RegisterAddressV1;

// ---- Modbus probe ----------------------------------------------------------------------------

// One identity text straight from the RTU client: one request, no retry, bounded by the
// client's own deadline.
asio::awaitable<Result<std::string>> identity_text(DeviceContext& ctx, std::uint8_t slave, RA reg,
                                                   const char* timeout_text) {
    // The read call below carries no slave id, so the id has to be selected on the context first.
    ctx.select_slave(slave);
    ModbusClient* client = ctx.modbus_client();
    if (!client) co_return fail("Modbus context not available");
    // Asks the client directly because read_input_registers in registers.cpp would wait
    // REGISTER_TIMEOUT. With the 50 ms bound, ten silent ids cost about half a second per baud
    // rate.
    auto regs = co_await client->read_input_registers(to_value(reg), register_count(reg), kProbeReadTimeout);
    if (!regs) {
        // Only a timeout gets the caller's text, which names the value that was asked for; other
        // errors keep the client's own diagnostic.
        if (regs.error().kind == ModbusError::Kind::Timeout) co_return fail(timeout_text);
        co_return fail(regs.error().diagnostic());
    }
    co_return registers_to_string(*regs);
}

// Generation 1 and 2: a hand is there when it answers its serial number.
asio::awaitable<bool> identity_answers(DeviceContext& ctx, Baudrate rate, std::uint8_t slave) {
    auto sn = co_await identity_text(ctx, slave, RA::GetSn, "Timeout while reading SN");
    // Any error counts as no hand, a Modbus exception reply as well as silence, and the scan moves
    // on to the next id.
    if (!sn) {
        QV_DEBUG(kTarget, "No response from slave_id: 0x{:X} @ {}: {}", slave, rate, sn.error().message());
        co_return false;
    }
    QV_INFO(kTarget, "Found device at baudrate {}, slave_id: 0x{:X}", rate, slave);
    ctx.set_slave_hardware_type(slave, halvex::hardware_type_from_sn(*sn));
    QV_INFO(kTarget, "Device SN: {}, hw_type: {}", *sn, ctx.slave_hardware_type(slave));
    // The serial number has already decided the outcome. A failed firmware read costs one more
    // timeout and a warning, but the function still returns true.
    auto fw = co_await identity_text(ctx, slave, RA::GetFwVersion, "Timeout while reading FW version");
    if (fw)
        QV_INFO(kTarget, "Device FW Version: {}", *fw);
    else
        QV_WARN(kTarget, "Failed to get firmware version: {}", fw.error().message());
    co_return true;
}

// Generation 3: a hand is there when it answers a hand-type register in time; its identity
// is read for the log only.
asio::awaitable<bool> v3_answers(DeviceContext& ctx, Baudrate rate, std::uint8_t slave) {
    // Two layers to test, in this order: the outer value is missing when the 200 ms ran out, and
    // only when it is there can the inner one be looked at.
    auto present = co_await rt::with_timeout(halvex::api::detect_v3_hand_type(ctx, slave), kProbeV3Timeout);
    if (!present || !*present) co_return false;
    QV_INFO(kTarget, "Found Zelto3 (V3) device at {}, slave_id={}", rate, slave);
    // Runs outside the kProbeV3Timeout bound, and a failure is dropped without a log line because
    // the hand already counts as present.
    auto info = co_await halvex::api::get_device_info_v3(ctx, slave);
    if (info) QV_INFO(kTarget, "V3 Device SN: {}, hw_type: {}", info->serial_number, info->hardware_type);
    co_return true;
}

// ---- Protobuf probe --------------------------------------------------------------------------

std::string hex_bytes(std::span<const std::uint8_t> bytes, const char* separator) {
    // The width of 4 includes the 0x prefix, so bytes 5 and 255 joined with "," give 0x05,0xff.
    return fmt::format("{:#04x}", fmt::join(bytes, separator));
}

// Encoded for kProtobufProbeSlave, the same id that detect_protobuf_on_port reports on success.
std::vector<std::uint8_t> hand_info_request() {
    halvex_proto::UAppToMtr msg;
    msg.hand_info_req = halvex_proto::GenericReq{true};
    return proto::halvex::encode_app_to_mtr(std::move(msg), kProtobufProbeSlave);
}

asio::awaitable<Status> send_request(serial::SerialStream& stream, std::span<const std::uint8_t> frame) {
    if (auto s = co_await serial::within_write_deadline(stream.write_all(frame)); !s) co_return s;
    // write_all can finish while bytes still wait in the system's output buffer. Draining makes
    // the caller's pause count from the moment the request has left.
    if (!co_await serial::drain_within_deadline(stream.native_handle()))
        co_return fail("failed to drain the serial port");
    co_return Status{};
}

// ---- USB-port sequences ----------------------------------------------------------------------

enum class Quick : std::uint8_t { On, Caller, Off };

// One probe of a sequence.
struct Step {
    std::optional<HandGeneration> generation;  // none: the Protobuf probe
    Quick quick;
    // Both texts are runtime format strings that the compiler does not check: found receives the
    // port, missed receives the port and then the error message.
    const char* found;   // Info line of the per-port road
    const char* missed;  // Debug line of the per-port road, or none
};

// steps only views one of the tables below; their static storage keeps the span valid.
struct Sequence {
    std::span<const Step> steps;
    // The one-port road's failure when its last probe was not a full scan; none: the last
    // probe's own error.
    const char* one_port_failure;
    // Affects logging only: with several ports listed, they are tried in turn either way.
    bool warn_multiple;
    const char* exhausted;
};

// The short id lists and the Protobuf probe come first, so the long scans are paid for only after
// the quick probes have failed. With quick on four of the six steps run, with quick off all six.
constexpr Step kDeviceSteps[] = {
    {HandGeneration::Zelto3, Quick::On, "Successfully detected Zelto3 device on port: {}", nullptr},
    {HandGeneration::Zelto2, Quick::On, "Successfully detected Zelto2 device on port: {}", nullptr},
    {HandGeneration::Zelto1, Quick::On, "Successfully detected Zelto1 device on port: {}", nullptr},
    {std::nullopt, Quick::On, "Successfully detected Protobuf device on port: {}", nullptr},
    {HandGeneration::Zelto2, Quick::Off, "Successfully detected Zelto2 device (full scan) on port: {}", nullptr},
    {HandGeneration::Zelto1, Quick::Off, "Successfully detected Zelto1 device (full scan) on port: {}", nullptr},
};
// The Protobuf probe has no id list, but its Quick value still matters: Off would make runs() skip
// it when quick is on, and would change which error one_port returns.
constexpr Step kZelto1Steps[] = {
    {HandGeneration::Zelto1, Quick::Caller, "Successfully detected Zelto1 device on port: {}", nullptr},
    {std::nullopt, Quick::On, "Successfully detected Protobuf device on port: {}", nullptr},
};
constexpr Step kZelto2Steps[] = {
    {HandGeneration::Zelto2, Quick::Caller, "Successfully detected device on port: {}",
     "Failed to detect device on port {}: {}"},
};
// Quick::On is fixed here, so the caller's flag never reaches the generation-3 probe.
constexpr Step kZelto3Steps[] = {
    {HandGeneration::Zelto3, Quick::On, "Successfully detected Zelto3 device on port: {}",
     "Failed to detect Zelto3 device on port {}: {}"},
};

// The tables are static because the callers are coroutines that hold the returned reference across
// suspensions.
const Sequence& sequence_of(UsbDetection which) {
    static constexpr Sequence kDevice{kDeviceSteps, "Failed to detect Modbus slaves on port: {}", true,
                                      "Failed to detect device on any available port"};
    static constexpr Sequence kZelto1{kZelto1Steps, "Failed to detect device on port: {}", true,
                                      "Failed to detect Modbus Zelto1 slaves on any available port"};
    static constexpr Sequence kZelto2{kZelto2Steps, nullptr, true,
                                      "Failed to detect Modbus Zelto2 slaves on any available port"};
    static constexpr Sequence kZelto3{kZelto3Steps, nullptr, false,
                                      "Failed to detect Modbus Zelto3 device on any available port"};
    switch (which) {
        case UsbDetection::Device: return kDevice;
        case UsbDetection::ModbusZelto1: return kZelto1;
        case UsbDetection::ModbusZelto2: return kZelto2;
        case UsbDetection::ModbusZelto3: break;
    }
    return kZelto3;
}

// Full scans (Quick::Off) follow only when the caller turned quick off.
bool runs(const Step& step, bool quick) { return step.quick != Quick::Off || !quick; }

asio::awaitable<Result<PortProbeResult>> run_step(const Step& step, const std::string& port, bool quick) {
    if (!step.generation) co_return co_await detect_protobuf_on_port(port);
    // Caller passes the flag through; On and Off override it. A kDeviceSteps row marked On scans
    // the short list even when the caller turned quick off.
    co_return co_await detect_modbus_device_on_port(port, *step.generation,
                                                   step.quick == Quick::Caller ? quick : step.quick == Quick::On);
}

// The given port: the first probe that finds a hand is the outcome, else the sequence's
// failure text or the last probe's error.
asio::awaitable<Result<PortProbeResult>> one_port(const Sequence& seq, const std::string& port, bool quick) {
    // Gives last an error to return should no step of the sequence run.
    Result<PortProbeResult> last = fail("No probe ran on port: {}", port);
    const Step* last_step = nullptr;
    for (const Step& step : seq.steps) {
        if (!runs(step, quick)) continue;
        last = co_await run_step(step, port, quick);
        if (last) co_return last;
        // The next step overwrites last, so a Protobuf failure is logged in full before it is
        // lost.
        if (!step.generation) QV_DEBUG(kTarget, "{}", last.error().full());
        last_step = &step;
    }
    // For kDevice with quick on, the last probe is the Protobuf one, so the caller gets "Failed to
    // detect Modbus slaves on port". With quick off the last probe is the Zelto1 full scan, and
    // its own error is returned.
    if (seq.one_port_failure && (!last_step || last_step->quick != Quick::Off))
        co_return fail(fmt::runtime(seq.one_port_failure), port);
    co_return last;
}

// One port of the list: failures only move on.
asio::awaitable<std::optional<PortProbeResult>> per_port(const Sequence& seq, const std::string& port, bool quick) {
    for (const Step& step : seq.steps) {
        if (!runs(step, quick)) continue;
        auto r = co_await run_step(step, port, quick);
        if (r) {
            QV_INFO(kTarget, fmt::runtime(step.found), port);
            co_return std::move(*r);
        }
        // The return type has no room for the error, so this line is its only trace here, and only
        // sequences that set missed write it.
        if (step.missed) QV_DEBUG(kTarget, fmt::runtime(step.missed), port, r.error().message());
    }
    co_return std::nullopt;
}

}  // namespace

Result<DeviceContext> open_probe_context(std::string_view port_name, std::uint32_t baudrate) {
    auto ctx = DeviceContext::open(port_name, baudrate);
    // With a null transport, read_registers and write_registers in registers.cpp skip the
    // callbacks and go straight to the client.
    if (ctx) ctx->set_register_transport(nullptr);
    return ctx;
}

asio::awaitable<Result<PortProbeResult>> detect_modbus_device_on_port(std::string port_name, HandGeneration generation,
                                                                     bool quick) {
    // Computed once because the ids do not depend on the rate. All ids are tried at one rate
    // before the next: three rates and four ids mean at most three opens and twelve probes.
    const std::vector<std::uint8_t> ids = detection_slave_ids(generation, quick);
    for (Baudrate rate : detection_baudrates(generation)) {
        QV_DEBUG(kTarget, "Trying {} baudrate: {}", generation, rate);
        auto ctx = open_probe_context(port_name, bit_rate(rate));
        // A failed open skips only this rate. If no rate opens, the caller gets the general
        // detection failure and the reason stays in the debug log.
        if (!ctx) {
            QV_DEBUG(kTarget, "Failed to open port {} with {}: {}", port_name, rate, ctx.error().message());
            continue;
        }
        // Remembered instead of returned at once, because the context has to be closed before the
        // result goes out.
        std::optional<std::uint8_t> found;
        for (std::uint8_t slave : ids) {
            QV_DEBUG(kTarget, "Trying slave_id: 0x{:X}", slave);
            // (Not a conditional expression over the two awaitables: GCC 12 destroys the
            // temporary of the branch it did not take.)
            bool answered = false;
            if (generation == HandGeneration::Zelto3)
                answered = co_await v3_answers(*ctx, rate, slave);
            else
                answered = co_await identity_answers(*ctx, rate, slave);
            if (answered) {
                found = slave;
                break;
            }
        }
        // The port is released with the context once the client has let go of it.
        if (auto closed = co_await ctx->close(); !closed) co_return fail(std::move(closed.error()));
        // Reached only after a successful close; a failed one ends the probe with its error even
        // when a hand had answered.
        if (found) co_return PortProbeResult{port_name, HalvexProtocolType::Modbus, rate, *found};
    }
    co_return fail("Failed to detect {} device on port: {}", generation, port_name);
}

asio::awaitable<Result<PortProbeResult>> detect_protobuf_on_port(std::string port_name) {
    // Dropping the stream closes the port, on every road out.
    auto stream = serial::open_serial_port(port_name, kProtobufProbeBaud);
    if (!stream) co_return fail(std::move(stream.error()));

    // send_request takes a view, so the frame is kept in a local that outlives the await.
    const std::vector<std::uint8_t> request = hand_info_request();
    if (log::enabled(log::Level::Debug, kTarget))
        QV_DEBUG(kTarget, "Sending get_motorboard_info command, {}",
                 proto::loggable(request, [](auto bytes) { return hex_bytes(bytes, ","); }));
    if (auto sent = co_await send_request(*stream, request); !sent) co_return fail(std::move(sent.error()));
    QV_DEBUG(kTarget, "Sent get_motorboard_info command to {}", port_name);

    // read_some returns as soon as some bytes are there. The pause lets the reply gather, so that
    // the single read does not catch just its first bytes.
    asio::steady_timer pause(co_await asio::this_coro::executor, kProtobufProbePause);
    co_await pause.async_wait(asio::use_awaitable);

    std::array<std::uint8_t, kProtobufProbeBufferSize> buf{};
    auto read = co_await rt::with_timeout(stream->read_some(buf), kProtobufProbeReadTimeout);
    // The outer value is missing when the read ran out of time, the inner one holds the port's own
    // error.
    if (!read) co_return fail("deadline has elapsed");
    if (!*read) co_return fail(std::move(read->error()));
    const std::size_t n = **read;
    (void)stream->close();

    const std::span<const std::uint8_t> reply(buf.data(), n);
    if (log::enabled(log::Level::Debug, kTarget))
        QV_DEBUG(kTarget, "Received {} bytes from {}: {}", n, port_name, hex_bytes(reply, ", "));
    // The length test must come first: std::equal reads as many bytes as the prefix has, whatever
    // the reply's length. The prefix must stand at the very start, and what follows it is not
    // decoded.
    if (n < proto::kHeaderPrefix.size() || !std::equal(proto::kHeaderPrefix.begin(), proto::kHeaderPrefix.end(), reply.begin()))
        co_return fail("No Protobuf protocol detected on port: {}", port_name);
    QV_INFO(kTarget, "Detected Protobuf protocol on port: {}, Baudrate: 115200, slave_id: 10", port_name);
    // Rate and id are the constants the probe was sent with, not values read from the reply.
    co_return PortProbeResult{port_name, HalvexProtocolType::Protobuf, Baudrate::Baud115200, kProtobufProbeSlave};
}

asio::awaitable<Result<PortProbeResult>> auto_detect_usb(UsbDetection which, std::optional<std::string> port_name,
                                                         bool quick, serial::PortSource& ports) {
    const Sequence& seq = sequence_of(which);
    // A given port is probed without listing the ports first, so a name missing from the list
    // still gets its chance.
    if (port_name) co_return co_await one_port(seq, *port_name, quick);

    const std::vector<serial::PortRecord> listed = serial::list_serial_ports(ports);
    if (listed.empty()) co_return fail("No available port found");
    if (listed.size() > 1 && seq.warn_multiple) QV_WARN(kTarget, "Found multiple USB ports, will try each one");
    for (const auto& port : listed) {
        QV_INFO(kTarget, "Trying port: {}", port.port_name);
        // All steps run on one port before the next port is touched, and ports after the first hit
        // are not opened.
        if (auto found = co_await per_port(seq, port.port_name, quick)) co_return std::move(*found);
    }
    co_return fail(seq.exhausted);
}

}  // namespace qv::modbus
