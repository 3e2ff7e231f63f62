/*
 * Keeps one shared entry per hand for the whole process, in a map keyed by link and slave id.
 * Contexts are first reduced to a link, where an empty string stands for the CAN bus, and
 * get_or_create_device then finds or makes the entry under the registry's lock.
 */
#include "halvex/device.hpp"

#include <filesystem>
#include <functional>
#include <system_error>
#include <unordered_map>

#include "modbus/device_ctx.hpp"

namespace qv::halvex {

namespace {

struct DeviceKey {
    ConnectionKey connection;
    std::uint8_t slave_id;
    bool operator==(const DeviceKey&) const = default;
};

struct DeviceKeyHash {
    std::size_t operator()(const DeviceKey& k) const noexcept {
        // Ids fit in one byte, so the 256 possible ids on one link all hash differently.
        return std::hash<std::string>{}(k.connection.link) * 257u + k.slave_id;
    }
};

using DeviceMap = std::unordered_map<DeviceKey, SharedSlaveDevice, DeviceKeyHash>;

// Made on first use (thread-safe static), never destroyed.
rt::Guarded<DeviceMap>& registry() {
    static auto* map = new std::shared_ptr<rt::Guarded<DeviceMap>>(rt::make_guarded<DeviceMap>());
    return **map;
}

}  // namespace

ConnectionKey serial_connection(std::string_view port_name) {
    std::error_code ec;
    auto resolved = std::filesystem::weakly_canonical(std::filesystem::path(port_name), ec);
    // A name that cannot be resolved is used as given, so two spellings of it then count as two
    // links.
    if (ec || resolved.empty()) return ConnectionKey{std::string(port_name)};
    return ConnectionKey{resolved.string()};
}

ConnectionKey can_bus_connection() { return ConnectionKey{}; }

ConnectionKey connection_key(const modbus::DeviceContext& ctx) {
    if (ctx.port_name().empty()) return can_bus_connection();
    return serial_connection(ctx.port_name());
}

SlaveDevice::SlaveDevice(ConnectionKey c, std::uint8_t id)
    : parser("halvex-device"), dfu(make_dfu_session()), slave_id(id), connection(std::move(c)) {}

asio::awaitable<SharedSlaveDevice> get_or_create_device(ConnectionKey connection, std::uint8_t slave_id) {
    auto map = co_await registry().lock();
    DeviceKey key{std::move(connection), slave_id};
    auto it = map->find(key);
    if (it == map->end()) {
        // The device copies the link out of the key, so it has to be built before the key is moved
        // into the map.
        auto device = rt::make_guarded<SlaveDevice>(key.connection, slave_id);
        it = map->emplace(std::move(key), std::move(device)).first;
    }
    co_return it->second;
}

}  // namespace qv::halvex
