// The record of one connection to one or more hands, and what it knows of each slave.
//
// Callers hold the record as std::shared_ptr<rt::Guarded<DeviceContext>>: every operation
// takes the context's FIFO async lock for its whole run, so the record itself has no lock.
//
// Construction:
//   DeviceContext::open(port, baud)                          Modbus RTU on a serial port
//   DeviceContext::open_protobuf_with_slave_and_baudrate(...) Protobuf link for one slave
//   DeviceContext::new_ctx(protocol, master_id)               CAN, CAN FD, EtherCAT or Auto
//   DeviceContext()                                           the empty record (Auto, no link)
// Refusals (new_ctx with Modbus or Protobuf) and slave ids 248-255 at the per-slave accessors
// throw qv::Panic (operations check the id first: see checked_hardware_type); the record is then
// unchanged and, under a Guarded lock, the lock is released by unwinding. Register access on a context is in modbus/registers.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "modbus/rtu_client.hpp"
#include "proto/halvex/enums.hpp"
#include "serial/base.hpp"
#include "serial/protobuf_ctx.hpp"
#include "utils/error.hpp"
#include "utils/runtime.hpp"

namespace qv::modbus {

// Entries cover slave ids 0-247, the Modbus address range.
inline constexpr std::size_t SLAVE_TABLE_SIZE = 248;

// Ids 248-255 are reserved by Modbus and have no entry in the table: "Slave id {} is outside
// the per-slave table (0~247)".
[[nodiscard]] Status check_slave_id(std::uint8_t slave);

// What every register request on a Modbus RTU context without a client (a closed one) fails with.
inline constexpr const char* kModbusNotInitialized = "Modbus RTU context is not initialized";

struct SlaveEntry {
    std::uint8_t finger_unit_mode = 0;  // FingerUnitMode code, Normalized
    std::uint8_t touch_vendor = 0;      // TouchVendor code, Unknown
    std::uint8_t hardware_type = 1;     // HalvexHardwareType code, Zelto1Basic
};
static_assert(sizeof(SlaveEntry) == 3);

// The Protobuf-over-serial connection: the port name and a shared handle to the open stream
// behind its own FIFO lock, taken by every exchange of the request layer that it is.
using ProtobufLink = serial::ProtobufCtx;

class RegisterTransport;

class DeviceContext {
public:
    DeviceContext();
    DeviceContext(DeviceContext&&) noexcept = default;
    DeviceContext& operator=(DeviceContext&&) noexcept = default;

    [[nodiscard]] static Result<DeviceContext> open(std::string_view port_name, std::uint32_t baudrate);
    [[nodiscard]] static Result<DeviceContext> open_protobuf_with_slave_and_baudrate(
        std::string_view port_name, std::uint8_t slave_id, std::uint32_t baudrate);
    // `DeviceContext::new`. Modbus and Protobuf are refused (a panic).
    static DeviceContext new_ctx(HalvexProtocolType protocol, std::uint8_t master_id);
    // A Modbus context over a given client, slave 1 selected; for tests and for callers
    // that build the client themselves.
    static DeviceContext from_modbus_client(std::unique_ptr<ModbusClient> client,
                                            std::string port_name, std::uint32_t baudrate);

    // The runtime worker that this context's link and operations live on.
    asio::io_context& home() const { return *home_; }
    const std::string& port_name() const { return port_name_; }
    // Present on Protobuf contexts, closed or not (a closed link refuses every request).
    const std::optional<ProtobufLink>& protobuf_link() const { return protobuf_link_; }
    std::optional<ProtobufLink>& protobuf_link_mut() { return protobuf_link_; }
    // The Modbus RTU client; null once the context has been closed.
    ModbusClient* modbus_client() const { return modbus_client_.get(); }
    // A Modbus RTU context, open or closed: its operations take the register road, where a
    // closed one fails at once (kModbusNotInitialized).
    bool is_modbus() const { return protocol_type_ == HalvexProtocolType::Modbus; }
    std::uint32_t baudrate() const { return baudrate_; }
    bool canfd() const { return canfd_; }
    std::uint8_t master_id() const { return master_id_; }
    HalvexProtocolType protocol_type() const { return protocol_type_; }
    std::uint8_t current_slave_id() const { return current_slave_id_; }

    // Addresses `slave` on the Modbus client, only when another one is selected.
    void select_slave(std::uint8_t slave);

    // Per-slave table. Slave ids 248-255 are refused (a panic) before anything is touched.
    FingerUnitMode slave_unit_mode(std::uint8_t slave) const;
    void set_slave_unit_mode(std::uint8_t slave, FingerUnitMode mode);
    TouchVendor slave_touch_vendor(std::uint8_t slave) const;
    void set_slave_touch_vendor(std::uint8_t slave, TouchVendor vendor);
    HalvexHardwareType slave_hardware_type(std::uint8_t slave) const;
    void set_slave_hardware_type(std::uint8_t slave, HalvexHardwareType type);
    // The same, with a slave id outside the table an error, not a panic. The byte is written
    // and read atomically, so a synchronous check may read it without the context lock and
    // never waits behind an operation (which may be the caller's own).
    [[nodiscard]] Result<HalvexHardwareType> checked_hardware_type(std::uint8_t slave) const;

    // Closes the Modbus or Protobuf link early. Later operations fail at once, sending nothing:
    // the Modbus client is dropped (the register layer then answers "Modbus RTU context is not
    // initialized"), the Protobuf link stays but refuses every request. Closing again succeeds
    // at once.
    [[nodiscard]] asio::awaitable<Status> close();

    // The CAN FD and callback branches of register access; null until a transport is
    // installed (see registers.hpp).
    const std::shared_ptr<RegisterTransport>& register_transport() const { return transport_; }
    void set_register_transport(std::shared_ptr<RegisterTransport> transport) { transport_ = std::move(transport); }

private:
    void adopt_modbus_client(std::unique_ptr<ModbusClient> client, std::string port_name, std::uint32_t baudrate);
    SlaveEntry& entry(std::uint8_t slave);
    const SlaveEntry& entry(std::uint8_t slave) const;

    // Declaration order is destruction order reversed: the client (and its port) goes first,
    // then the name, then the Protobuf link handle.
    std::string port_name_;
    std::optional<ProtobufLink> protobuf_link_;
    std::array<SlaveEntry, SLAVE_TABLE_SIZE> slave_entries_{};
    std::unique_ptr<ModbusClient> modbus_client_;
    std::uint32_t baudrate_ = 0;
    bool canfd_ = false;
    std::uint8_t master_id_ = 0;
    HalvexProtocolType protocol_type_ = HalvexProtocolType::Auto;
    std::uint8_t current_slave_id_ = 0;
    std::shared_ptr<RegisterTransport> transport_;
    asio::io_context* home_;
};

}  // namespace qv::modbus
