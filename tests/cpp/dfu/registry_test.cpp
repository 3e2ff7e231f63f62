// The registry of update sessions: one entry per hand, a hand being a slave id on one link.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "halvex/device.hpp"
#include "modbus/device_ctx.hpp"
#include "support/log_capture.hpp"
#include "utils/runtime.hpp"

namespace qv::halvex {
namespace {

namespace fs = std::filesystem;
using qv::testing::LogCapture;

// A connection no other test uses, so that entries start fresh.
ConnectionKey fresh_port(const std::string& name) {
    // The process id keeps test processes running side by side apart, and the name keeps the tests
    // of one process apart, since entries outlive the test that made them.
    return serial_connection("/dev/qv-registry-test-" + std::to_string(::getpid()) + "-" + name);
}

// Blocks the test's thread until the coroutine has the entry, so the tests can compare the
// returned pointers directly.
SharedSlaveDevice get(ConnectionKey c, std::uint8_t slave) {
    return rt::block_on(get_or_create_device(std::move(c), slave));
}

// Takes the entry's lock first and the session's second, the same order as set_state, and hands
// back a copy of the state after both are released.
DfuState state_of(const SharedSlaveDevice& d) {
    auto entry = d->lock_blocking();
    return entry->dfu->lock()->state;
}

void set_state(const SharedSlaveDevice& d, DfuState s) {
    auto entry = d->lock_blocking();
    auto session = entry->dfu->lock();
    set_dfu_state(*session, s);
}

// Equal pointers mean a shared entry: the state set through one handle shows through the other,
// while slave 11 on the same port stays Idle.
TEST(DeviceRegistry, OneEntryPerSlaveOnOneLink) {
    const auto port = fresh_port("a");
    auto first = get(port, 10);
    auto again = get(port, 10);
    auto other = get(port, 11);
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    EXPECT_EQ(first->lock_blocking()->slave_id, 10);
    set_state(first, DfuState::Transfer);
    EXPECT_EQ(state_of(again), DfuState::Transfer);
    EXPECT_EQ(state_of(other), DfuState::Idle);
}

TEST(DeviceRegistry, SameSlaveIdOnTwoLinksHasTwoSessions) {
    auto on_a = get(fresh_port("two-a"), 10);
    auto on_b = get(fresh_port("two-b"), 10);
    auto on_bus = get(can_bus_connection(), 10);
    ASSERT_NE(on_a, on_b);
    ASSERT_NE(on_a, on_bus);

    // The tokens are copied into the sessions, and the copies share one cancellation state, so the
    // test can watch its own copy.
    rt::CancellationToken a_reader, b_reader;
    for (auto [device, token] : {std::pair{on_a, a_reader}, std::pair{on_b, b_reader}}) {
        // Both guards end with the loop's round. The locks must be free again before set_state
        // takes them below.
        auto entry = device->lock_blocking();
        auto session = entry->dfu->lock();
        ASSERT_TRUE(begin_dfu_update(*session, {}, 10));
        session->reader_token = token;
    }
    // Ending one hand's update leaves the other's running.
    set_state(on_a, DfuState::Aborted);
    EXPECT_TRUE(a_reader.is_cancelled());
    EXPECT_FALSE(b_reader.is_cancelled());
    EXPECT_EQ(state_of(on_b), DfuState::Starting);
    auto entry = on_b->lock_blocking();
    // The other hand is still Starting, so its own session refuses a second update.
    EXPECT_FALSE(begin_dfu_update(*entry->dfu->lock(), {}, 10));
}

// The key has to come from the file a path leads to, not from its spelling. The port is therefore
// a real file and the alias a symbolic link to it; slave 3 asked for through either name is one
// entry.
TEST(DeviceRegistry, TwoNamesOfOnePortAreOneLink) {
    const fs::path dir = fs::temp_directory_path() / ("qv_registry_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path port = dir / "ttyFAKE0";
    const fs::path alias = dir / "by-id-hand";
    { std::ofstream(port.string()) << ""; }
    fs::create_symlink(port, alias);
    EXPECT_EQ(serial_connection(alias.string()), serial_connection(port.string()));
    EXPECT_EQ(get(serial_connection(alias.string()), 3), get(serial_connection(port.string()), 3));
    fs::remove_all(dir);
}

TEST(DeviceRegistry, ContextsNameTheirLink) {
    auto can = modbus::DeviceContext::new_ctx(HalvexProtocolType::Can, 0);
    auto canfd = modbus::DeviceContext::new_ctx(HalvexProtocolType::CanFd, 1);
    // Neither a client nor an existing device file is needed here: the key is made from the port
    // name alone.
    auto on_port = modbus::DeviceContext::from_modbus_client(nullptr, "/dev/qv-none-ttyUSB7", 115200);
    // Can with 0 and CanFd with 1 give the same key, so both kinds of context share one entry per
    // slave id.
    EXPECT_EQ(connection_key(can), can_bus_connection());
    EXPECT_EQ(connection_key(canfd), can_bus_connection());
    EXPECT_EQ(connection_key(on_port), serial_connection("/dev/qv-none-ttyUSB7"));
    EXPECT_NE(connection_key(on_port), can_bus_connection());
}

TEST(DeviceRegistry, EverySlaveIdIsAccepted) {
    const auto port = fresh_port("all");
    // Modbus gives single devices the addresses 1 to 247; the registry does not apply that range,
    // so 0, 248 and 255 get entries as well.
    for (int id : {0, 247, 248, 255}) {
        auto d = get(port, static_cast<std::uint8_t>(id));
        EXPECT_EQ(d->lock_blocking()->slave_id, id);
        EXPECT_EQ(state_of(d), DfuState::Idle);
    }
}

TEST(DeviceRegistry, ConcurrentFirstUseMakesOneEntry) {
    const auto port = fresh_port("race");
    // Drops what earlier tests logged, or the parsers made there would be counted below.
    LogCapture::get().clear();
    constexpr int kCallers = 32;
    std::vector<std::future<SharedSlaveDevice>> calls;
    // A launch policy of async gives every call its own thread, so the 32 first uses can really
    // meet in the registry.
    for (int i = 0; i < kCallers; ++i)
        calls.push_back(std::async(std::launch::async, [&] { return get(port, 42); }));
    std::vector<SharedSlaveDevice> got;
    for (auto& c : calls) got.push_back(c.get());
    for (const auto& d : got) EXPECT_EQ(d, got.front());

    // The entry's parser announces itself once, when the entry is made.
    auto creations = [] {
        // Counts the debug records that begin with the parser's announcement; rfind from position
        // 0 matches at the start only.
        int n = 0;
        for (const auto& r : LogCapture::get().records())
            if (r.level == log::Level::Debug && r.message.rfind("ParserType:", 0) == 0) ++n;
        return n;
    };
    EXPECT_EQ(creations(), 1);
    get(port, 42);
    // Asking once more finds the entry made before, so no second parser is announced.
    EXPECT_EQ(creations(), 1);
    EXPECT_EQ(got.front()->lock_blocking()->parser.tag(), "halvex-device");
}

}  // namespace
}  // namespace qv::halvex
