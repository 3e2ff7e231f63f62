// The CAN-id scans and the CAN FD and CAN 2.0 stages of auto-detection, through the USB CAN
// FD adapter and the ZQWL adapter.
#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "can/nermont.hpp"
#include "can/zqwl.hpp"
#include "halvex/api/can_comm.hpp"
#include "halvex/api/device_info.hpp"
#include "halvex/device_scanner.hpp"
#include "utils/logging.hpp"
#include "utils/runtime.hpp"
#include "utils/text.hpp"

namespace qv::halvex {

namespace {

using std::chrono::milliseconds;

constexpr const char* kTarget = "qv_halvex_sdk::halvex::device_scanner";

constexpr std::uint32_t kArbitrationRate = 1000000;
// Tried from left to right, fastest first; the first rate at which a hand answers ends the search,
// so the order also decides which rate a record carries.
constexpr std::array<std::uint32_t, 3> kNermontDataRates{5000000, 2000000, 1000000};
constexpr std::array<std::uint32_t, 4> kZqwlDataRates{5000000, 4000000, 2000000, 1000000};
// USB product ids that canfd_capable accepts. An adapter with another id is still usable by the
// CAN 2.0 stage.
constexpr std::array<std::uint16_t, 3> kZqwlCanFdPids{0x100, 0x101, 0x105};
// The stages open this channel and build the port name "nermont:0" from it, which nermont_channel
// turns back into 0 when the record is opened.
constexpr std::uint8_t kNermontChannel = 0;

// An empty list that was given is not replaced by the fallback: the scan then probes nothing and
// finds nothing. The span only refers to `given`, which must outlive it; the scans pass their own
// parameter, which lives in their coroutine frame.
std::span<const std::uint8_t> ids_or(const std::optional<std::vector<std::uint8_t>>& given,
                                     std::span<const std::uint8_t> fallback) {
    return given ? std::span<const std::uint8_t>(*given) : fallback;
}

// ---- adapters ----

enum class Adapter { Zqwl, Nermont };

// Opens the adapter (blocking); the adapter error's text on failure.
std::optional<std::string> open_adapter(Adapter adapter, const std::string& port, bool fd, std::uint32_t data_rate) {
    // Both adapters follow the same convention here: text means failure, nullopt means the adapter
    // is open.
    if (adapter == Adapter::Nermont) {
        auto r = can::open_nermont_can_device(kNermontChannel, fd, kArbitrationRate, data_rate);
        if (!r) return r.error().display();
    } else {
        auto r = can::open_zqwl_device(port, kArbitrationRate, data_rate, fd);
        if (!r) return r.error().display();
    }
    return std::nullopt;
}

// Closes the adapter unless a live context works through it (blocking).
void close_adapter(Adapter adapter) {
    // Counts the contexts that kept the adapter from being closed. Detection can run while the
    // application already works through the same adapter, and closing it then would cut that link.
    std::size_t users = 0;
    if (adapter == Adapter::Nermont) {
        users = can::nermont_adapter().close_if_unused();
    } else {
        users = can::zqwl_adapter().close_if_unused().others;
    }
    if (users > 0)
        QV_INFO(kTarget, "{} adapter left open: {} context(s) still use it",
                adapter == Adapter::Nermont ? "Nermont" : "ZQWL", users);
}

// The adapter a stage opened is closed whichever way the stage ends: also when the awaitable
// is cancelled or a panic unwinds it.
class AdapterLease {
public:
    // Taking the lease opens nothing. The stage calls opened() after a successful opening, and
    // until then the destructor leaves the adapter alone.
    explicit AdapterLease(Adapter adapter) : adapter_(adapter) {}
    // A copy would close the same adapter a second time from its own destructor.
    AdapterLease(const AdapterLease&) = delete;
    AdapterLease& operator=(const AdapterLease&) = delete;
    ~AdapterLease() {
        if (open_) close_adapter(adapter_);
    }
    void opened() { open_ = true; }
    // Clears the flag before closing, so the destructor does not close again. The lease can be
    // reused: canfd_stage closes it after a rate without an answer and calls opened() again at the
    // next one.
    void close() {
        open_ = false;
        close_adapter(adapter_);
    }

private:
    Adapter adapter_;
    bool open_ = false;
};

// The references stay valid because the callers await this at once with arguments held in their
// own frames; the callable that is offloaded works on copies.
asio::awaitable<std::optional<std::string>> open_offloaded(Adapter adapter, const std::string& port, bool fd,
                                                           std::uint32_t data_rate) {
    // A named callable that captures locals only: g++ 12 mishandles closures that are
    // temporaries of a co_await, and closures that capture a coroutine's parameters.
    const Adapter which = adapter;
    std::string name = port;
    const bool canfd = fd;
    const std::uint32_t rate = data_rate;
    auto open = [which, name, canfd, rate] { return open_adapter(which, name, canfd, rate); };
    co_return co_await rt::offload(std::move(open));
}

// A record of a hand that answered the probe but not the device-information read.
DetectedDevice bare_record(HalvexProtocolType protocol, const std::string& port, std::uint8_t slave,
                           std::uint32_t data_rate) {
    // Leaves the hardware type, SKU type, serial number and firmware version empty, which later
    // tells open_detected_device that it has no identity to store.
    DetectedDevice d;
    d.protocol_type = protocol;
    d.port_name = port;
    d.slave_id = slave;
    d.baudrate = kArbitrationRate;
    d.data_baudrate = data_rate;
    return d;
}

// ---- the stages, shared by both adapters ----

struct CanFdTexts {
    // These texts are used through fmt::runtime, so the compiler does not check their
    // placeholders. Each must fit its call: the rate; the rate and error text; the id and rate;
    // the rate; and no argument for the last.
    const char* trying_rate;
    const char* init_failed;
    const char* found;
    const char* connected;
    const char* none_found;
};

constexpr CanFdTexts kNermontCanFd{
    "🔍 Trying Nermont CANFD data baudrate: {} bps...", "Failed to initialize Nermont CANFD at {} bps: {}",
    "✅ Found Nermont CANFD device: ID=0x{:02X} at data_baud={} bps",
    "✅ Nermont CANFD connected at data baudrate: {} bps", "No Nermont CANFD device found at any data baudrate"};
constexpr CanFdTexts kZqwlCanFd{"🔍 Trying CANFD data baudrate: {} bps...", "Failed to initialize CANFD at {} bps: {}",
                                "✅ Found CANFD device: ID=0x{:02X} at data_baud={} bps",
                                "✅ CANFD connected at data baudrate: {} bps",
                                "No CANFD device found at any data baudrate"};

struct CanTexts {
    // The same rule holds here: one placeholder for the error text, one for the id.
    const char* init_failed;
    const char* found;
};

constexpr CanTexts kNermontCan{"Failed to initialize Nermont CAN: {}", "✅ Found Nermont CAN device: ID={}"};
constexpr const char* kTryingNermontCanFd = "🔍 Trying Nermont CANFD on Bus {} Device {}...";
constexpr const char* kTryingNermontCan = "🔍 Trying Nermont CAN 2.0 on Bus {} Device {}...";
constexpr CanTexts kZqwlCan{"Failed to initialize CAN: {}", "✅ Found CAN device: ID={}"};

// `port`: the ZQWL adapter's serial port, and the records' port name.
asio::awaitable<std::vector<DetectedDevice>> canfd_stage(Adapter adapter, std::string port,
                                                         std::span<const std::uint32_t> rates, const CanFdTexts& t,
                                                         bool scan_all) {
    // Opens the adapter once per data rate and probes every id at that rate. With no answer at
    // all, the probes alone take up to 3 rates x 2 ids x 150 ms = 900 ms on Nermont and 4 x 2 x
    // 150 ms = 1200 ms on ZQWL.
    std::vector<DetectedDevice> found;
    AdapterLease lease(adapter);
    for (std::uint32_t rate : rates) {
        QV_INFO(kTarget, fmt::runtime(t.trying_rate), rate);
        // A rate the adapter refuses does not end the stage; the next one is tried. The lease is
        // not marked open for it.
        if (auto error = co_await open_offloaded(adapter, port, true, rate)) {
            QV_WARN(kTarget, fmt::runtime(t.init_failed), rate, *error);
            continue;
        }
        lease.opened();
        auto ctx = modbus::DeviceContext::new_ctx(HalvexProtocolType::CanFd, 1);
        bool hit = false;
        for (std::uint8_t id : kCanFdScanIds) {
            // Not a braced temporary of the co_await: g++ 12 cannot keep its array in the frame.
            std::vector<std::uint8_t> only(1, id);
            // The list holds a single id, so an answer can only come from `id`. Scanning both ids
            // in one call would stop at the first and hide a second hand from `scan_all`.
            if (!co_await scan_canfd_devices(ctx, std::move(only), DETECT_PROBE_TIMEOUT_MS)) continue;
            hit = true;
            // This read has no part in the 150 ms probe limit. If it fails the hand is still
            // reported, as a bare record, because it has already answered the probe.
            auto info = co_await api::get_device_info(ctx, id);
            found.push_back(info ? new_detected_canfd_device(port, id, rate, *info)
                                 : bare_record(HalvexProtocolType::CanFd, port, id, rate));
            QV_INFO(kTarget, fmt::runtime(t.found), id, rate);
            if (!scan_all) break;
        }
        // One rate with an answer is enough, even with `scan_all`: the flag covers further ids at
        // this rate, not further rates.
        if (hit) {
            QV_INFO(kTarget, fmt::runtime(t.connected), rate);
            break;
        }
        // Gives the adapter up before the next pass opens it with another data rate.
        lease.close();
    }
    if (found.empty()) QV_DEBUG(kTarget, fmt::runtime(t.none_found));
    // Reached after a hit too: detection hands back records, not open links, and
    // open_detected_device opens the adapter anew.
    lease.close();
    co_return found;
}

asio::awaitable<std::vector<DetectedDevice>> can_stage(Adapter adapter, std::string port, const CanTexts& t,
                                                       bool scan_all) {
    std::vector<DetectedDevice> found;
    AdapterLease lease(adapter);
    // There is one fixed rate, so a failed opening ends the stage with an empty list. The lease
    // was never marked open, and its destructor does nothing.
    if (auto error = co_await open_offloaded(adapter, port, false, kArbitrationRate)) {
        QV_WARN(kTarget, fmt::runtime(t.init_failed), *error);
        co_return found;
    }
    lease.opened();
    for (std::uint8_t id : kCanScanIds) {
        std::vector<std::uint8_t> only(1, id);
        auto answered = co_await scan_can_devices(std::move(only), DETECT_PROBE_TIMEOUT_MS);
        // `answered` has two levels: the outer one is an error for ids that classic CAN cannot
        // carry, the inner one is empty when the id stayed silent. Both just move on to the next
        // id.
        if (!answered || !*answered) continue;
        // The probe works without a context; one is needed only for the information read, so it is
        // made after an answer.
        auto ctx = modbus::DeviceContext::new_ctx(HalvexProtocolType::Can, 0);
        auto info = co_await api::get_device_info(ctx, id);
        // The data rate is 0 in both forms of the record, as it is for every protocol but CAN FD.
        found.push_back(info ? new_detected_device(port, HalvexProtocolType::Can, id, kArbitrationRate, *info)
                             : bare_record(HalvexProtocolType::Can, port, id, 0));
        QV_INFO(kTarget, fmt::runtime(t.found), id);
        if (!scan_all) break;
    }
    lease.close();
    co_return found;
}

// ---- choosing an adapter ----

// The first USB CAN FD adapter; false when there is none (logged).
asio::awaitable<bool> find_nermont(const char* trying) {
    // The factory is copied into a local and from there into the callable, which runs through
    // rt::offload because listing USB devices can block.
    can::usb::SessionFactory sessions = detect_links().usb_sessions;
    auto list = [sessions] { return can::list_nermont_can_devices(sessions); };
    auto devices = co_await rt::offload(std::move(list));
    if (!devices) {
        QV_DEBUG(kTarget, "Failed to list Nermont devices: {}", devices.error().display());
        co_return false;
    }
    if (devices->empty()) {
        QV_DEBUG(kTarget, "No Nermont USB2CANFD device found");
        co_return false;
    }
    // The first device serves only the log line. What gets opened is decided by kNermontChannel,
    // not by this bus number and address.
    const auto& first = devices->front();
    // Zero-padded to three digits in advance, since the texts have plain placeholders: bus 1,
    // device 4 reads "Bus 001 Device 004".
    QV_INFO(kTarget, fmt::runtime(trying), fmt::format("{:03}", first.bus_number),
            fmt::format("{:03}", first.device_address));
    co_return true;
}

bool canfd_capable(const can::ZqwlPortInfo& p) {
    return std::find(kZqwlCanFdPids.begin(), kZqwlCanFdPids.end(), p.pid) != kZqwlCanFdPids.end();
}

// Separates a failed listing, which find_zqwl has already logged, from a listing without a match,
// which the caller logs in its own words.
struct ZqwlChoice {
    bool listed = false;  // false: listing failed (logged)
    std::optional<can::ZqwlPortInfo> adapter;
};

// The ZQWL adapter named `port`, or else the first listed one that `fits`.
ZqwlChoice find_zqwl(const std::optional<std::string>& port, bool (*fits)(const can::ZqwlPortInfo&)) {
    auto listed = can::list_zqwl_ports(*detect_links().ports);
    if (!listed) {
        QV_DEBUG(kTarget, "Failed to list ZQWL devices: {}", listed.error().display());
        return {};
    }
    auto it = std::find_if(listed->begin(), listed->end(),
                           [&](const can::ZqwlPortInfo& p) { return port ? p.port_name == *port : fits(p); });
    if (it == listed->end()) return {true, std::nullopt};
    // The entry is copied into the result, because the list it came from ends with this function.
    return {true, *it};
}

}  // namespace

// ---- scans ----

Status check_can_candidates(std::span<const std::uint8_t> ids) {
    // Stops at the first id out of range and names it: for 1, 16, 20 the error speaks of 16. An
    // empty list passes.
    for (std::uint8_t id : ids)
        if (id > kMaxClassicCanId)
            return fail("Invalid candidate ID {}: classic CAN carries slave IDs 0 to {} only", id, kMaxClassicCanId);
    return {};
}

asio::awaitable<std::optional<std::uint8_t>> scan_canfd_devices(modbus::DeviceContext& ctx,
                                                               std::optional<std::vector<std::uint8_t>> candidate_ids,
                                                               std::optional<milliseconds> timeout) {
    // `candidate_ids` is a by-value parameter and so part of the coroutine frame, which keeps this
    // span valid across the awaits below.
    const auto ids = ids_or(candidate_ids, kCanFdScanIds);
    const milliseconds limit = timeout.value_or(SCAN_DEFAULT_TIMEOUT_MS);
    QV_INFO(kTarget, "扫描 CANFD 设备，候选 ID: {}", bracketed_list(ids));
    for (std::uint8_t id : ids) {
        QV_DEBUG(kTarget, "尝试设备 ID 0x{:02X}...", id);
        // The result has two levels: the outer one is empty on a timeout, the inner one holds the
        // SKU type or the read error. Neither failure ends the scan. The limit applies to each id,
        // so two silent ids at the default take about 2 x 300 = 600 ms.
        auto sku = co_await rt::with_timeout(api::get_sku_type(ctx, id), limit);
        if (!sku) {
            QV_DEBUG(kTarget, "设备 ID 0x{:02X} 超时", id);
        } else if (!*sku) {
            QV_DEBUG(kTarget, "设备 ID 0x{:02X} 错误: {}", id, sku->error().full());
        } else {
            QV_INFO(kTarget, "✅ 找到 CANFD 设备 ID 0x{:02X}, SkuType: {}", id, **sku);
            co_return id;
        }
    }
    QV_DEBUG(kTarget, "未找到任何 CANFD 设备");
    co_return std::nullopt;
}

asio::awaitable<Result<std::optional<std::uint8_t>>> scan_can_devices(
    std::optional<std::vector<std::uint8_t>> candidate_ids, std::optional<milliseconds> timeout) {
    const auto ids = ids_or(candidate_ids, kCanScanIds);
    // Checks the whole list before the first request, so one bad id refuses the scan even when a
    // valid id stands before it.
    if (auto ok = check_can_candidates(ids); !ok) co_return std::unexpected(std::move(ok.error()));
    const milliseconds limit = timeout.value_or(SCAN_DEFAULT_TIMEOUT_MS);
    QV_INFO(kTarget, "扫描 CAN 设备，候选 ID: {}", bracketed_list(ids));
    for (std::uint8_t id : ids) {
        QV_DEBUG(kTarget, "尝试设备 ID {}...", id);
        // Any successful reply counts as a hand; its bytes are only logged, not checked against
        // the known SKU types.
        auto reply = co_await rt::with_timeout(api::get_can_params(id, CanParamAddress::SkuType), limit);
        if (!reply) {
            QV_DEBUG(kTarget, "设备 ID {} 超时", id);
        } else if (!*reply) {
            QV_DEBUG(kTarget, "设备 ID {} 错误: {}", id, reply->error().full());
        } else {
            QV_INFO(kTarget, "✅ 找到设备 ID {}, SkuType: {}", id, hex_list(**reply));
            co_return std::optional<std::uint8_t>(id);
        }
    }
    QV_DEBUG(kTarget, "未找到任何 CAN 设备");
    // A successful result holding no id: silence on the bus is an ordinary outcome here, not an
    // error.
    co_return std::optional<std::uint8_t>();
}

// ---- stages ----

// No await inside a condition and no temporaries in an awaited call: g++ 12 mishandles both.
asio::awaitable<std::vector<DetectedDevice>> detect_canfd_nermont(bool scan_all) {
    const bool listed = co_await find_nermont(kTryingNermontCanFd);
    if (!listed) co_return std::vector<DetectedDevice>{};
    std::string port = fmt::format("nermont:{}", kNermontChannel);
    auto found = co_await canfd_stage(Adapter::Nermont, std::move(port), kNermontDataRates, kNermontCanFd, scan_all);
    co_return found;
}

asio::awaitable<std::vector<DetectedDevice>> detect_can_nermont(bool scan_all) {
    const bool listed = co_await find_nermont(kTryingNermontCan);
    if (!listed) co_return std::vector<DetectedDevice>{};
    std::string port = fmt::format("nermont:{}", kNermontChannel);
    auto found = co_await can_stage(Adapter::Nermont, std::move(port), kNermontCan, scan_all);
    co_return found;
}

asio::awaitable<std::vector<DetectedDevice>> detect_canfd_zqwl(std::optional<std::string> port, bool scan_all) {
    // Without a named port, adapters that lack CAN FD are passed over until one fits, so a
    // CAN-only adapter listed first does not hide a capable one behind it.
    auto chosen = find_zqwl(port, &canfd_capable);
    if (!chosen.listed) co_return std::vector<DetectedDevice>{};
    // The second test matters for a named port, which find_zqwl returns whatever its product id.
    // The stage then ends here instead of opening an adapter in a mode it is not listed for.
    if (!chosen.adapter || !canfd_capable(*chosen.adapter)) {
        QV_DEBUG(kTarget, "No CANFD-capable ZQWL device found");
        co_return std::vector<DetectedDevice>{};
    }
    QV_INFO(kTarget, "🔍 Trying CANFD on {}...", chosen.adapter->port_name);
    // Results are named before co_return: g++ 12 mishandles temporaries around these awaits.
    auto found = co_await canfd_stage(Adapter::Zqwl, chosen.adapter->port_name, kZqwlDataRates, kZqwlCanFd, scan_all);
    co_return found;
}

asio::awaitable<std::vector<DetectedDevice>> detect_can_zqwl(std::optional<std::string> port, bool scan_all) {
    // Every ZQWL adapter will do for CAN 2.0, those with CAN FD included, so without a named port
    // the first one listed is taken.
    auto chosen = find_zqwl(port, [](const can::ZqwlPortInfo&) { return true; });
    if (!chosen.listed) co_return std::vector<DetectedDevice>{};
    if (!chosen.adapter) {
        QV_DEBUG(kTarget, "No ZQWL device found");
        co_return std::vector<DetectedDevice>{};
    }
    QV_INFO(kTarget, "🔍 Trying CAN 2.0 on {}...", chosen.adapter->port_name);
    auto found = co_await can_stage(Adapter::Zqwl, chosen.adapter->port_name, kZqwlCan, scan_all);
    co_return found;
}

}  // namespace qv::halvex
