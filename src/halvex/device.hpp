// The process-wide device registry of the firmware update: one entry per hand, made the first
// time an update operation names it and kept until the process ends, holding the hand's
// update session.
//
// A hand is its slave id on one link: two hands with the same id on two serial ports have
// two entries, while every context on one port (or on the process's one CAN bus) reaches the
// same hands and shares their entries.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "halvex/device_ota.hpp"
#include "proto/msg_parser.hpp"
#include "utils/runtime.hpp"

namespace qv::modbus {
class DeviceContext;
}

namespace qv::halvex {

// The link a hand is reached over: a serial port by its resolved path (so that two names of
// one port are one link), or, when empty, the process's CAN bus (the adapters and the
// transport callbacks serve one bus per process).
struct ConnectionKey {
    std::string link;
    bool operator==(const ConnectionKey&) const = default;
};

ConnectionKey serial_connection(std::string_view port_name);
ConnectionKey can_bus_connection();
// The link of a context: its serial port, or the CAN bus for a context without one.
ConnectionKey connection_key(const modbus::DeviceContext& ctx);

struct SlaveDevice {
    SlaveDevice(ConnectionKey connection, std::uint8_t slave_id);

    proto::MsgParser parser;  // tagged "halvex-device"; nothing feeds it
    SharedDfuSession dfu;
    std::uint8_t slave_id;
    ConnectionKey connection;
};

// An entry behind its own FIFO async mutex.
using SharedSlaveDevice = std::shared_ptr<rt::Guarded<SlaveDevice>>;

// The entry of `slave_id` on `connection`, made on the first request for it. Concurrent first
// requests make one entry. The registry's lock is held only for the lookup.
asio::awaitable<SharedSlaveDevice> get_or_create_device(ConnectionKey connection, std::uint8_t slave_id);

}  // namespace qv::halvex
