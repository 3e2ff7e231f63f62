// Auto-detection across links (the protocol filter, the port check, the stage order) and the
// opening of a detected device.
#include <algorithm>
#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "can/nermont.hpp"
#include "can/zqwl.hpp"
#include "halvex/device_scanner.hpp"
#include "utils/json.hpp"
#include "utils/logging.hpp"
#include "utils/runtime.hpp"

namespace qv::halvex {

namespace {

constexpr const char* kTarget = "qv_halvex_sdk::halvex::device_scanner";

// Fallbacks that open_detected_device uses when a record carries a rate of 0. A CAN FD record with
// both rates at 0 therefore opens at 1000000 for arbitration and 5000000 for data.
constexpr std::uint32_t kDefaultArbitrationRate = 1000000;
constexpr std::uint32_t kDefaultDataRate = 5000000;
constexpr std::uint32_t kDefaultProtobufRate = 115200;

struct ProtocolWord {
    std::string_view word;
    HalvexProtocolType protocol;
};

// The words must be stored in lower case, because protocol_filter lower-cases its input and then
// compares for equality. An upper-case letter here would make the entry unreachable.
constexpr std::array<ProtocolWord, 8> kProtocolWords{{
    {"canfd", HalvexProtocolType::CanFd},
    {"can_fd", HalvexProtocolType::CanFd},
    {"can", HalvexProtocolType::Can},
    {"can20", HalvexProtocolType::Can},
    {"can2.0", HalvexProtocolType::Can},
    {"modbus", HalvexProtocolType::Modbus},
    {"rs485", HalvexProtocolType::Modbus},
    {"protobuf", HalvexProtocolType::Protobuf},
}};

// Gives the port as Some("/dev/ttyUSB0") or None, so the log line of auto_detect tells an absent
// port from an empty one.
std::string optional_text(const std::optional<std::string>& port) {
    return port ? fmt::format("Some({})", json::quote(*port)) : "None";
}

std::string optional_text(const std::optional<HalvexProtocolType>& protocol) {
    return protocol ? fmt::format("Some({})", *protocol) : "None";
}

// Says which kinds of link check_ports saw; detect_everywhere picks its stages from these flags. A
// ZQWL adapter also shows up as a USB serial port, so it sets `zqwl` instead of `serial`.
struct LinkFlags {
    bool zqwl = false;
    bool serial = false;
    bool socketcan = false;  // no SocketCAN stage exists
    bool nermont = false;
};

// Lists the serial ports first and the USB CAN FD adapters second. If the ports cannot be
// enumerated it returns with every flag false, and detect_everywhere then searches only a port
// that the caller named.
asio::awaitable<LinkFlags> check_ports() {
    const DetectLinks links = detect_links();
    LinkFlags flags;
    auto ports = links.ports->enumerate();
    if (!ports) co_return flags;
    for (const auto& p : *ports) {
        // Only USB ports count. The dot in the prefix matters: it drops the macOS dial-in names,
        // which have /dev/cu.* twins, but keeps a Linux name such as /dev/ttyUSB0.
        if (p.kind != serial::PortKind::Usb || p.port_name.starts_with("/dev/tty.")) continue;
        (p.vid == can::kZqwlVid ? flags.zqwl : flags.serial) = true;
    }
    // The listing runs through rt::offload, so the callable owns a copy of the session factory and
    // refers to nothing in this frame.
    can::usb::SessionFactory sessions = links.usb_sessions;
    auto list = [sessions] { return can::list_nermont_can_devices(sessions); };
    auto adapters = co_await rt::offload(std::move(list));
    // A failed listing counts the same as an empty one: no adapter, and detection goes on with the
    // other links.
    flags.nermont = adapters && !adapters->empty();
    QV_DEBUG(kTarget, "Port check: has_zqwl={}, has_serial={}, has_socketcan={}, has_nermont={}", flags.zqwl,
             flags.serial, flags.socketcan, flags.nermont);
    co_return flags;
}

// Runs the one stage that belongs to the protocol, without a port check first. The CAN and CAN FD
// filters lead to the ZQWL stages; the Nermont stages are reached from detect_everywhere.
asio::awaitable<std::vector<DetectedDevice>> detect_filtered(HalvexProtocolType protocol,
                                                             std::optional<std::string> port, bool scan_all) {
    serial::PortSource* ports = detect_links().ports;
    switch (protocol) {
        case HalvexProtocolType::CanFd:
            co_return co_await detect_canfd_zqwl(std::move(port), scan_all);
        case HalvexProtocolType::Can:
            co_return co_await detect_can_zqwl(std::move(port), scan_all);
        case HalvexProtocolType::Modbus:
            co_return co_await detect_modbus(std::move(port), scan_all, *ports);
        case HalvexProtocolType::Protobuf:
            co_return co_await detect_protobuf(std::move(port), *ports);
        default:
            // Auto ends up here as well: passed as an explicit filter it searches nothing and
            // gives an empty list. Searching every link takes an absent filter.
            QV_WARN(kTarget, "Unsupported protocol for auto-detect: {}",
                    optional_text(std::optional<HalvexProtocolType>(protocol)));
            co_return std::vector<DetectedDevice>{};
    }
}

// Tries the links in a fixed order: Nermont CAN FD, Nermont CAN, ZQWL CAN FD, ZQWL CAN, Modbus,
// Protobuf. A CAN stage that finds a hand ends the search even with `scan_all`, which there only
// widens the search inside the stage.
asio::awaitable<std::vector<DetectedDevice>> detect_everywhere(std::optional<std::string> port, bool scan_all) {
    serial::PortSource* ports = detect_links().ports;
    const LinkFlags flags = co_await check_ports();
    if (flags.socketcan) QV_INFO(kTarget, "SocketCAN is available");
    if (flags.nermont) QV_INFO(kTarget, "Nermont is available");
    if (flags.serial) QV_INFO(kTarget, "Serial is available");
    if (flags.zqwl) QV_INFO(kTarget, "ZQWL is available");

    std::vector<DetectedDevice> found;
    if (flags.nermont) {
        found = co_await detect_canfd_nermont(scan_all);
        if (!found.empty()) co_return found;
        found = co_await detect_can_nermont(scan_all);
        if (!found.empty()) co_return found;
    }
    // `port` is copied into each stage, not moved, because the later stages still need it.
    if (flags.zqwl) {
        found = co_await detect_canfd_zqwl(port, scan_all);
        if (!found.empty()) co_return found;
        found = co_await detect_can_zqwl(port, scan_all);
        if (!found.empty()) co_return found;
    }
    // A port the caller names is searched whatever its kind: an on-board UART or a pty is no
    // USB serial adapter, so the port check alone would never reach it.
    if (flags.serial || port) {
        found = co_await detect_modbus(port, scan_all, *ports);
        // With `scan_all` the Modbus records are kept and the Protobuf ones appended after them:
        // two Modbus hands and one Protobuf hand give three records in that order. Without it,
        // Protobuf is tried only when Modbus found nothing.
        if (!found.empty() && !scan_all) co_return found;
        auto protobuf = co_await detect_protobuf(port, *ports);
        std::move(protobuf.begin(), protobuf.end(), std::back_inserter(found));
    }
    co_return found;
}

// ---- opening ----

void store_hardware_type(modbus::DeviceContext& ctx, const DetectedDevice& d) {
    if (d.hardware_type) ctx.set_slave_hardware_type(d.slave_id, *d.hardware_type);
}

// The serial links and the ZQWL adapter: the hardware type and the touch vendor it implies.
void store_identity(modbus::DeviceContext& ctx, const DetectedDevice& d) {
    // A record from a hand whose information could not be read has no hardware type; the context
    // is then left as it was opened, with nothing stored for the slave.
    if (!d.hardware_type) return;
    store_hardware_type(ctx, d);
    if (*d.hardware_type == HalvexHardwareType::Zelto2Touch)
        ctx.set_slave_touch_vendor(d.slave_id, TouchVendor::Capacitive);
    else if (*d.hardware_type == HalvexHardwareType::Zelto2TouchPressure)
        ctx.set_slave_touch_vendor(d.slave_id, TouchVendor::Pressure);
    QV_INFO(kTarget, "Initialized context for {} device (slave 0x{:02X})", *d.hardware_type, d.slave_id);
}

// Opens a CAN adapter off the runtime (blocking I/O); the adapter error's text on failure.
asio::awaitable<Status> open_can_adapter(const DetectedDevice& d, bool fd, std::uint32_t arb, std::uint32_t data) {
    // g++ 12 miscompiles closures that capture a coroutine's parameters: capture locals only.
    std::string port = d.port_name;
    // These locals, and the copy of the port name, are what the closure captures. Inside it they
    // get the short names back.
    const bool canfd = fd;
    const std::uint32_t arb_rate = arb;
    const std::uint32_t data_rate = data;
    auto open = [port, canfd, arb_rate, data_rate]() -> Status {
        const bool fd = canfd;
        const std::uint32_t arb = arb_rate;
        const std::uint32_t data = data_rate;
        // The port name alone decides the adapter: "nermont:2" opens channel 2 of the USB adapter,
        // and a name without that prefix is taken as the serial port of a ZQWL adapter.
        if (is_nermont_port(port)) {
            auto r = can::open_nermont_can_device(nermont_channel(port), fd, arb, data);
            if (!r) return fail("{}", r.error().display());
        } else {
            auto r = can::open_zqwl_device(port, arb, data, fd);
            if (!r) return fail("{}", r.error().display());
        }
        return {};
    };
    // The closure is a named local moved into the call, so that it is not a temporary of the
    // co_await.
    co_return co_await rt::offload(std::move(open));
}

}  // namespace

namespace {

// Guards `*g_links` for detect_links and set_detect_links. It is held only for the copy or the
// assignment, never across a stage.
std::mutex g_links_mutex;
// None: the system's. Never destroyed: a test's links may hold Python objects.
auto* g_links = new std::optional<DetectLinks>();

}  // namespace

// Gives a copy, so a stage already running keeps the links it fetched when set_detect_links
// installs others. The port source is copied as a bare pointer: whoever installs one must keep it
// alive until detection has ended.
DetectLinks detect_links() {
    std::lock_guard lock(g_links_mutex);
    if (*g_links) return **g_links;
    return DetectLinks{&serial::system_port_source(), can::usb::open_libusb_session};
}

void set_detect_links(DetectLinks links) {
    std::lock_guard lock(g_links_mutex);
    *g_links = std::move(links);
}

// Matches the whole word without regard to ASCII case: "CAN" and "Can2.0" both give Can, while
// "can " with a trailing space gives none.
std::optional<HalvexProtocolType> protocol_filter(std::string_view word) {
    // ASCII lower-casing matches what full Unicode lower-casing would: no other character
    // lower-cases into the letters of these words.
    std::string lower(word);
    // The range test limits the change to A to Z, so digits, '.', '_' and the bytes of multi-byte
    // characters pass through untouched and the result does not depend on the locale.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    for (const auto& w : kProtocolWords)
        if (w.word == lower) return w.protocol;
    return std::nullopt;
}

asio::awaitable<std::vector<DetectedDevice>> auto_detect(bool scan_all, std::optional<std::string> port,
                                                         std::optional<HalvexProtocolType> protocol) {
    QV_INFO(kTarget, "🔍 Auto-detect: scan_all={}, port={}, protocol={}", scan_all, optional_text(port),
            optional_text(protocol));
    // No co_await inside a conditional expression: g++ 12 miscompiles it.
    std::vector<DetectedDevice> found;
    // `port` is moved in both branches, which is fine as only one runs and the log line above has
    // already used it.
    if (protocol)
        found = co_await detect_filtered(*protocol, std::move(port), scan_all);
    else
        found = co_await detect_everywhere(std::move(port), scan_all);
    if (found.empty())
        QV_WARN(kTarget, "❌ Auto-detect: No devices found");
    else
        QV_INFO(kTarget, "✅ Auto-detect: Found {} device(s)", found.size());
    co_return found;
}

// The colon is part of the test, so a name such as "nermont2" is not taken for the USB adapter.
bool is_nermont_port(std::string_view port_name) {
    return port_name == "nermont" || port_name.starts_with("nermont:");
}

// Reads the channel strictly and falls back to 0 for anything malformed: "nermont:3" and
// "nermont:+3" give 3, while "nermont", "nermont:", "nermont:3x", "nermont:-1" and "nermont:256"
// give 0.
std::uint8_t nermont_channel(std::string_view port_name) {
    constexpr std::string_view kPrefix = "nermont:";
    if (!port_name.starts_with(kPrefix)) return 0;
    std::string_view rest = port_name.substr(kPrefix.size());
    // std::from_chars accepts no plus sign, so one is removed here. A second one, as in "++3",
    // still makes the parse fail.
    if (rest.starts_with('+')) rest.remove_prefix(1);
    std::uint8_t channel = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), channel);
    // `ec` catches text that is no number and values above 255, which do not fit the 8-bit
    // channel; the `end` test catches trailing characters after a valid number.
    if (rest.empty() || ec != std::errc{} || end != rest.data() + rest.size()) return 0;
    return channel;
}

// Takes the record by value, so it lives in this coroutine's frame and the reference that
// open_can_adapter receives stays valid while the adapter is being opened.
asio::awaitable<Result<OpenedDevice>> open_detected_device(DetectedDevice d) {
    const bool nermont = is_nermont_port(d.port_name);
    const DetectedAdapter adapter = nermont ? DetectedAdapter::Nermont : DetectedAdapter::Zqwl;
    switch (d.protocol_type) {
        case HalvexProtocolType::Modbus:
        case HalvexProtocolType::Protobuf: {
            // Protobuf needs the slave id at opening and has a default rate. Modbus gets the
            // record's rate as it stands, with no fallback for 0.
            auto opened = d.protocol_type == HalvexProtocolType::Modbus
                              ? modbus::DeviceContext::open(d.port_name, d.baudrate)
                              : modbus::DeviceContext::open_protobuf_with_slave_and_baudrate(
                                    d.port_name, d.slave_id, d.baudrate ? d.baudrate : kDefaultProtobufRate);
            if (!opened) co_return std::unexpected(std::move(opened.error()));
            store_identity(*opened, d);
            co_return OpenedDevice{std::move(*opened), DetectedAdapter::None};
        }
        case HalvexProtocolType::Can: {
            // Classic CAN has a single bit rate, so the same value is passed below as both the
            // arbitration and the data rate.
            const std::uint32_t rate = d.baudrate ? d.baudrate : kDefaultArbitrationRate;
            if (auto ok = co_await open_can_adapter(d, false, rate, rate); !ok)
                co_return std::unexpected(std::move(ok.error()));
            // The context is made only after the adapter has opened, so a failed opening returns
            // the adapter's error and leaves no context behind.
            auto ctx = modbus::DeviceContext::new_ctx(HalvexProtocolType::Can, 0);
            if (nermont) {
                QV_INFO(kTarget, "Nermont CAN initialized: channel={}, baudrate={}", nermont_channel(d.port_name), rate);
                store_hardware_type(ctx, d);
            } else {
                QV_INFO(kTarget, "ZQWL CAN initialized: port={}, baudrate={}", d.port_name, rate);
                store_identity(ctx, d);
            }
            co_return OpenedDevice{std::move(ctx), adapter};
        }
        case HalvexProtocolType::CanFd: {
            const std::uint32_t arb = d.baudrate ? d.baudrate : kDefaultArbitrationRate;
            const std::uint32_t data = d.data_baudrate ? d.data_baudrate : kDefaultDataRate;
            if (auto ok = co_await open_can_adapter(d, true, arb, data); !ok)
                co_return std::unexpected(std::move(ok.error()));
            auto ctx = modbus::DeviceContext::new_ctx(HalvexProtocolType::CanFd, 1);
            if (nermont) {
                QV_INFO(kTarget, "Nermont CANFD initialized: channel={}, arb_baud={}, data_baud={}",
                        nermont_channel(d.port_name), arb, data);
                // For this adapter only the hardware type is stored; the touch vendor is set on
                // the ZQWL and serial paths, through store_identity.
                store_hardware_type(ctx, d);
            } else {
                QV_INFO(kTarget, "ZQWL CANFD initialized: port={}, arb_baud={}, data_baud={}", d.port_name, arb, data);
                store_identity(ctx, d);
            }
            co_return OpenedDevice{std::move(ctx), adapter};
        }
        // A record still at the default protocol Auto lands here: opening needs a definite
        // protocol and never guesses one.
        default:
            co_return std::unexpected(Error(fmt::format("Unsupported protocol: {}", d.protocol_type)));
    }
}

}  // namespace qv::halvex
