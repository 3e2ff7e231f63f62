/*
 * Builds the record of one connection and keeps its per-slave table. The Modbus factories end in
 * adopt_modbus_client, while the Protobuf and CAN-side ones fill the fields themselves. Table
 * accessors go through entry(), which panics on an id past the table; check_slave_id reports the
 * same limit as an error for paths that must not panic. current_slave_id_ mirrors the address the
 * Modbus client was last given, so select_slave can skip repeated calls. close() ends whichever
 * link is present.
 */
#include "modbus/device_ctx.hpp"

#include <atomic>

#include "modbus/registers.hpp"

namespace qv::modbus {

namespace {

// The hardware-type byte is also read without the context lock (hardware_type_now).
std::atomic_ref<std::uint8_t> shared_byte(const std::uint8_t& b) {
    // atomic_ref needs a non-const byte even for a load, hence the cast. Going through it for both
    // load and store is what lets a reader without the context lock run beside a writer.
    return std::atomic_ref<std::uint8_t>(const_cast<std::uint8_t&>(b));
}

}  // namespace

Status check_slave_id(std::uint8_t slave) {
    // Id 247 passes; 248 fails with the range shown as 0~247.
    if (slave >= SLAVE_TABLE_SIZE)
        return fail("Slave id {} is outside the per-slave table (0~{})", slave, SLAVE_TABLE_SIZE - 1);
    return {};
}

DeviceContext::DeviceContext() : transport_(installed_register_transport()), home_(&rt::async_runtime()) {}

Result<DeviceContext> DeviceContext::open(std::string_view port_name, std::uint32_t baudrate) {
    DeviceContext ctx;
    auto stream = serial::open_serial_port(port_name, baudrate, ctx.home().get_executor());
    if (!stream) return std::unexpected(std::move(stream.error()));
    // The client starts on slave 1, the id adopt_modbus_client records; if the two differed,
    // select_slave would skip a switch that is needed.
    ctx.adopt_modbus_client(std::make_unique<RtuClient>(std::move(*stream), 1), std::string(port_name), baudrate);
    return ctx;
}

// The client handed in must already address slave 1: that id is only recorded here, set_slave is
// not called.
DeviceContext DeviceContext::from_modbus_client(std::unique_ptr<ModbusClient> client, std::string port_name,
                                                std::uint32_t baudrate) {
    DeviceContext ctx;
    ctx.adopt_modbus_client(std::move(client), std::move(port_name), baudrate);
    return ctx;
}

void DeviceContext::adopt_modbus_client(std::unique_ptr<ModbusClient> client, std::string port_name,
                                        std::uint32_t baudrate) {
    DeviceContext& ctx = *this;
    ctx.port_name_ = std::move(port_name);
    ctx.modbus_client_ = std::move(client);
    ctx.baudrate_ = baudrate;
    ctx.protocol_type_ = HalvexProtocolType::Modbus;
    ctx.current_slave_id_ = 1;
}

Result<DeviceContext> DeviceContext::open_protobuf_with_slave_and_baudrate(std::string_view port_name,
                                                                          std::uint8_t slave_id,
                                                                          std::uint32_t baudrate) {
    // Checked before the port is opened, so a bad id costs no I/O and cannot reach the panic in
    // entry() through set_slave_hardware_type below.
    if (auto ok = check_slave_id(slave_id); !ok) return std::unexpected(std::move(ok.error()));
    DeviceContext ctx;
    auto stream = serial::open_serial_port(port_name, baudrate, ctx.home().get_executor());
    if (!stream) return std::unexpected(std::move(stream.error()));
    ctx.port_name_ = std::string(port_name);
    ctx.protobuf_link_ = ProtobufLink{std::string(port_name), rt::make_guarded<serial::SerialStream>(std::move(*stream))};
    ctx.baudrate_ = baudrate;
    ctx.protocol_type_ = HalvexProtocolType::Protobuf;
    ctx.current_slave_id_ = slave_id;
    // Only this slave's entry changes; the others keep the default hardware type.
    ctx.set_slave_hardware_type(slave_id, HalvexHardwareType::Zelto1Protobuf);
    return ctx;
}

DeviceContext DeviceContext::new_ctx(HalvexProtocolType protocol, std::uint8_t master_id) {
    if (protocol == HalvexProtocolType::Modbus)
        panic("DeviceContext::new() cannot be used with Modbus protocol. Use DeviceContext::open() instead.");
    if (protocol == HalvexProtocolType::Protobuf)
        panic(
            "DeviceContext::new() cannot be used with Protobuf protocol. Use "
            "DeviceContext::open_protobuf_with_slave_and_baudrate() instead.");
    DeviceContext ctx;
    ctx.canfd_ = protocol == HalvexProtocolType::CanFd;
    ctx.master_id_ = master_id;
    ctx.protocol_type_ = protocol;
    return ctx;
}

void DeviceContext::select_slave(std::uint8_t slave) {
    // Without a client the recorded id stays as it was, so it never names a slave that no client
    // was switched to.
    if (current_slave_id_ == slave || !modbus_client_) return;
    modbus_client_->set_slave(slave);
    current_slave_id_ = slave;
}

SlaveEntry& DeviceContext::entry(std::uint8_t slave) {
    if (slave >= SLAVE_TABLE_SIZE)
        panic("index out of bounds: the len is {} but the index is {}", SLAVE_TABLE_SIZE, slave);
    return slave_entries_[slave];
}

const SlaveEntry& DeviceContext::entry(std::uint8_t slave) const {
    // The cast is harmless because the non-const overload only checks the index and returns a
    // reference.
    return const_cast<DeviceContext*>(this)->entry(slave);
}

FingerUnitMode DeviceContext::slave_unit_mode(std::uint8_t slave) const {
    return from_value<FingerUnitMode>(entry(slave).finger_unit_mode);
}
void DeviceContext::set_slave_unit_mode(std::uint8_t slave, FingerUnitMode mode) {
    // A plain one-byte store, unlike the hardware type, so this field needs the context lock for
    // reads and writes alike.
    entry(slave).finger_unit_mode = static_cast<std::uint8_t>(to_value(mode));
}
TouchVendor DeviceContext::slave_touch_vendor(std::uint8_t slave) const {
    return from_value<TouchVendor>(entry(slave).touch_vendor);
}
void DeviceContext::set_slave_touch_vendor(std::uint8_t slave, TouchVendor vendor) {
    entry(slave).touch_vendor = static_cast<std::uint8_t>(to_value(vendor));
}
HalvexHardwareType DeviceContext::slave_hardware_type(std::uint8_t slave) const {
    // Acquire pairs with the release store in set_slave_hardware_type.
    const std::uint8_t code = shared_byte(entry(slave).hardware_type).load(std::memory_order_acquire);
    return from_value<HalvexHardwareType>(code);
}
Result<HalvexHardwareType> DeviceContext::checked_hardware_type(std::uint8_t slave) const {
    // Checking first keeps the panic in entry() out of reach.
    if (auto ok = check_slave_id(slave); !ok) return std::unexpected(std::move(ok.error()));
    return slave_hardware_type(slave);
}
void DeviceContext::set_slave_hardware_type(std::uint8_t slave, HalvexHardwareType type) {
    const auto code = static_cast<std::uint8_t>(to_value(type));
    shared_byte(entry(slave).hardware_type).store(code, std::memory_order_release);
}

asio::awaitable<Status> DeviceContext::close() {
    if (modbus_client_) {
        auto s = co_await modbus_client_->disconnect();
        // A failed disconnect leaves the client and transport in place, so close() can be called
        // again.
        if (!s) co_return s;
        modbus_client_.reset();
        // Nor do the register callbacks answer for a closed context.
        transport_.reset();
    }
    if (protobuf_link_) co_await protobuf_link_->close();
    co_return Status{};
}

}  // namespace qv::modbus
