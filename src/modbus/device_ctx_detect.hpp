// Detection on one serial port: the single-port Modbus probe of one hand generation, the
// Protobuf probe, and the USB-port detection sequences that run them over the ports. Every
// probe opens the port itself and closes it again before it resolves; the caller opens its
// own connection from the result.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "modbus/device_ctx.hpp"
#include "proto/halvex/enums.hpp"
#include "serial/port_list.hpp"
#include "utils/error.hpp"

namespace qv::modbus {

// Where a single-port probe found a hand.
struct PortProbeResult {
    std::string port_name;
    HalvexProtocolType protocol_type = HalvexProtocolType::Modbus;
    Baudrate baudrate = Baudrate::Baud115200;
    std::uint8_t slave_id = 0;

    bool operator==(const PortProbeResult&) const = default;
};

// Bounds of the Modbus probe: each identity read of a generation-1/2 hand, and the whole
// generation-3 presence test of one id.
inline constexpr std::chrono::milliseconds kProbeReadTimeout{50};
inline constexpr std::chrono::milliseconds kProbeV3Timeout{200};

// The Protobuf probe: one device-information request to slave 10 at 115200 Bd, a pause, and
// one read of whatever arrived.
inline constexpr std::uint8_t kProtobufProbeSlave = 10;
inline constexpr std::uint32_t kProtobufProbeBaud = 115200;
inline constexpr std::chrono::milliseconds kProtobufProbePause{200};
inline constexpr std::chrono::milliseconds kProtobufProbeReadTimeout{100};
inline constexpr std::size_t kProtobufProbeBufferSize = 1024;

// A Modbus context on `port_name` that detection owns alone. Its register reads go to the
// port only: a Python Modbus callback the program registered never answers for a port that
// is being probed.
[[nodiscard]] Result<DeviceContext> open_probe_context(std::string_view port_name, std::uint32_t baudrate);

// Tries every candidate rate and slave id of `generation` on the port and gives the first
// rate and id that answer; fails with "Failed to detect {} device on port: {}".
[[nodiscard]] asio::awaitable<Result<PortProbeResult>> detect_modbus_device_on_port(std::string port_name,
                                                                                   HandGeneration generation,
                                                                                   bool quick);

// Sends one device-information request and accepts any reply that opens with the frame
// magic; fails with "No Protobuf protocol detected on port: {}" or the port's error.
[[nodiscard]] asio::awaitable<Result<PortProbeResult>> detect_protobuf_on_port(std::string port_name);

// The USB-port detection functions: one hand on the given port, or on every port that
// list_serial_ports gives, in its order.
enum class UsbDetection : std::uint8_t {
    Device,        // all three generations, then the Protobuf probe
    ModbusZelto1,  // generation 1, then the Protobuf probe
    ModbusZelto2,
    ModbusZelto3,
};

// `quick` limits the slave ids to the short lists (ModbusZelto3 ignores it).
[[nodiscard]] asio::awaitable<Result<PortProbeResult>> auto_detect_usb(
    UsbDetection which, std::optional<std::string> port_name, bool quick,
    serial::PortSource& ports = serial::system_port_source());

}  // namespace qv::modbus
