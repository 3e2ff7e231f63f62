// Automatic detection of hands: the detected-device record in its two forms, the stages of
// auto-detection (the Modbus scan plan, the Protobuf stage, the CAN FD and CAN 2.0 stages of
// both adapters), the CAN-id scans, and the opening of a detected device. Stages never fail:
// whatever goes wrong is logged or dropped, and they give the records they made.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "can/usb.hpp"
#include "halvex/records.hpp"
#include "modbus/device_ctx.hpp"
#include "proto/halvex/enums.hpp"
#include "serial/port_list.hpp"
#include "utils/error.hpp"

namespace qv::halvex {

// One hand that detection found, as detection builds and passes it: `baudrate` is a bit
// rate (serial rate, or CAN arbitration rate). Built complete, never changed afterwards.
struct DetectedDevice {
    HalvexProtocolType protocol_type = HalvexProtocolType::Auto;
    std::string port_name;  // serial port, or "nermont:" and the adapter channel
    std::uint8_t slave_id = 0;
    std::uint32_t baudrate = 0;
    std::uint32_t data_baudrate = 0;  // CAN FD data rate, 0 for every other protocol
    std::optional<HalvexHardwareType> hardware_type;
    std::optional<SkuType> sku_type;
    std::optional<std::string> serial_number;
    std::optional<std::string> firmware_version;

    bool operator==(const DetectedDevice&) const = default;
};

// The same record as the Python class `DetectedDevice` holds it: `baudrate` is a rate code.
struct PyDetectedDevice {
    HalvexProtocolType protocol_type = HalvexProtocolType::Auto;
    std::string port_name;
    std::uint8_t slave_id = 0;
    Baudrate baudrate = Baudrate::Baud115200;
    std::uint32_t data_baudrate = 0;
    std::optional<HalvexHardwareType> hardware_type;
    std::optional<SkuType> sku_type;
    std::optional<std::string> serial_number;
    std::optional<std::string> firmware_version;

    bool operator==(const PyDetectedDevice&) const = default;
};

// A record with the hand's identity; data baud rate 0.
DetectedDevice new_detected_device(std::string port_name, HalvexProtocolType protocol, std::uint8_t slave_id,
                                   std::uint32_t baudrate, const DeviceInfo& info);
// A CAN FD record: arbitration rate 1000000 and the given data rate.
DetectedDevice new_detected_canfd_device(std::string port_name, std::uint8_t slave_id, std::uint32_t data_baudrate,
                                         const DeviceInfo& info);

// The rate code of a bit rate; a rate without a code of its own (115200 included) reads
// Baud115200.
Baudrate baudrate_code(std::uint32_t bit_rate);
PyDetectedDevice detected_device_to_python(DetectedDevice device);
DetectedDevice detected_device_from_python(const PyDetectedDevice& device);
// "DetectedDevice(protocol=Modbus, port='/dev/ttyUSB0', slave_id=0x7E, baudrate=Baud460800, sn=None)"
std::string detected_device_repr(const PyDetectedDevice& device);

// ---- Modbus stage ----------------------------------------------------------------------------

struct ModbusScanEntry {
    Baudrate baudrate;
    std::span<const std::uint8_t> slave_ids;
};

namespace scan_ids {
inline constexpr std::array<std::uint8_t, 2> kHigh{0x7E, 0x7F};
inline constexpr std::array<std::uint8_t, 3> kV3{0x01, 0x7E, 0x7F};
inline constexpr std::array<std::uint8_t, 2> kLow{0x01, 0x02};
}  // namespace scan_ids

// Walked in this order on every port. The 5 Mbit/s entry holds generation-3 hands, which are
// found by their presence test; every other id by the silent SKU test.
inline constexpr std::array<ModbusScanEntry, 6> MODBUS_SCAN_PLAN{{
    {Baudrate::Baud460800, scan_ids::kHigh},
    {Baudrate::Baud5Mbps, scan_ids::kV3},
    {Baudrate::Baud115200, scan_ids::kLow},
    {Baudrate::Baud460800, scan_ids::kLow},
    {Baudrate::Baud1Mbps, scan_ids::kHigh},
    {Baudrate::Baud2Mbps, scan_ids::kHigh},
}};

// Pause after each opening of a port, and the bound on each per-id step of the plan.
inline constexpr std::chrono::milliseconds kScanSettle{150};
inline constexpr std::chrono::milliseconds kScanStepTimeout{500};
// The one request of the silent SKU test.
inline constexpr std::chrono::milliseconds kSilentSkuTimeout{100};

// One read of the SKU register on the context's RTU client, nothing logged on failure:
// "Read failed (silent mode for scanning)" for any failure, "No SKU type returned" for an
// empty reply.
[[nodiscard]] asio::awaitable<Status> get_sku_type_silent(modbus::DeviceContext& ctx, std::uint8_t slave);

// The Modbus stage: the scan plan on `port`, or on every port that list_serial_ports gives.
// Stops at the first hand unless `scan_all`.
[[nodiscard]] asio::awaitable<std::vector<DetectedDevice>> detect_modbus(
    std::optional<std::string> port, bool scan_all, serial::PortSource& ports = serial::system_port_source());

// The Protobuf stage: the Protobuf probe on `port`, or on every listed port until one
// answers. At most one record.
[[nodiscard]] asio::awaitable<std::vector<DetectedDevice>> detect_protobuf(
    std::optional<std::string> port, serial::PortSource& ports = serial::system_port_source());

// Port names to scan: the given one, or those of list_serial_ports in its order.
std::vector<std::string> ports_to_scan(const std::optional<std::string>& port, serial::PortSource& ports);

// ---- CAN-id scans ----------------------------------------------------------------------------

inline constexpr std::chrono::milliseconds SCAN_DEFAULT_TIMEOUT_MS{300};
inline constexpr std::array<std::uint8_t, 2> kCanFdScanIds{0x7E, 0x7F};
inline constexpr std::array<std::uint8_t, 2> kCanScanIds{1, 2};
// A classic-CAN identifier carries four bits of the slave id.
inline constexpr std::uint8_t kMaxClassicCanId = 15;

// Refuses candidate ids that a classic-CAN identifier cannot carry: the probe would reach
// another slave and report the wrong id as found.
[[nodiscard]] Status check_can_candidates(std::span<const std::uint8_t> ids);

// The first candidate (default 0x7E, 0x7F) whose SKU type the context reads within the
// timeout (default 300 ms, fresh for every id); none when no id answers.
[[nodiscard]] asio::awaitable<std::optional<std::uint8_t>> scan_canfd_devices(
    modbus::DeviceContext& ctx, std::optional<std::vector<std::uint8_t>> candidate_ids,
    std::optional<std::chrono::milliseconds> timeout);
// The same over classic CAN through the transport callback registry (default ids 1, 2): the
// SKU-type parameter read. Fails only for ids above 15, before any frame is sent.
[[nodiscard]] asio::awaitable<Result<std::optional<std::uint8_t>>> scan_can_devices(
    std::optional<std::vector<std::uint8_t>> candidate_ids, std::optional<std::chrono::milliseconds> timeout);

// ---- CAN stages and auto-detection -------------------------------------------------------------

inline constexpr std::chrono::milliseconds DETECT_PROBE_TIMEOUT_MS{150};

// Where auto-detection finds ports and USB adapters: the system's, unless a test installed its
// own. The USB CAN FD adapter itself opens through the sessions of can::nermont_adapter().
struct DetectLinks {
    serial::PortSource* ports;
    can::usb::SessionFactory usb_sessions;
};
DetectLinks detect_links();
void set_detect_links(DetectLinks links);

[[nodiscard]] asio::awaitable<std::vector<DetectedDevice>> detect_canfd_nermont(bool scan_all);
[[nodiscard]] asio::awaitable<std::vector<DetectedDevice>> detect_can_nermont(bool scan_all);
[[nodiscard]] asio::awaitable<std::vector<DetectedDevice>> detect_canfd_zqwl(std::optional<std::string> port,
                                                                            bool scan_all);
[[nodiscard]] asio::awaitable<std::vector<DetectedDevice>> detect_can_zqwl(std::optional<std::string> port,
                                                                          bool scan_all);

// The protocol filter of a protocol word ("canfd", "CAN", "rs485", ...); none for any other
// word, which searches every link.
std::optional<HalvexProtocolType> protocol_filter(std::string_view word);

// Hands on the chosen link, or on every link the machine offers, in discovery order. A named
// `port` is searched by the serial stages whatever kind of port it is.
[[nodiscard]] asio::awaitable<std::vector<DetectedDevice>> auto_detect(bool scan_all, std::optional<std::string> port,
                                                                      std::optional<HalvexProtocolType> protocol);

// ---- Opening a detected device -----------------------------------------------------------------

// The adapter a context opened from a record works through.
enum class DetectedAdapter { None, Zqwl, Nermont };

struct OpenedDevice {
    modbus::DeviceContext ctx;
    DetectedAdapter adapter = DetectedAdapter::None;
};

// "nermont" or "nermont:<channel>" name the USB CAN FD adapter; the channel, 0 unless the
// rest is a decimal 0-255.
bool is_nermont_port(std::string_view port_name);
std::uint8_t nermont_channel(std::string_view port_name);

// Opens the link the record names and stores its hardware type for its slave.
[[nodiscard]] asio::awaitable<Result<OpenedDevice>> open_detected_device(DetectedDevice device);

}  // namespace qv::halvex
