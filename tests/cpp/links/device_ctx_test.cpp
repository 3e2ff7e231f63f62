/*
 * Checks how a device context is built, how it guards its per-slave table and how it gives up its
 * serial port. Contexts without a link come from new_ctx, while the two open functions need a
 * port, which a pseudo-terminal supplies. Whether a port is taken or free is tested by trying to
 * open it a second time. The table tests use slave ids on both sides of the limit and compare the
 * panic or error text, then check that the other entries kept their defaults.
 */
#include <gtest/gtest.h>

#include "links/async_helpers.hpp"
#include "links/fakes.hpp"
#include "links/pty.hpp"
#include "modbus/device_ctx.hpp"

namespace qv::modbus {
namespace {

using namespace std::chrono_literals;
using qv::testing::Pty;

// Turns a panic into its text so that it can be compared like any other value. A call that returns
// normally yields "no panic", which makes a missing panic show up as a readable mismatch.
// Exceptions of other types pass through to the test.
std::string panic_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const Panic& p) {
        return p.what();
    }
    return "no panic";
}

// Reads the three per-slave settings of the whole table through the public accessors. `except`
// names one slave that a test has changed on purpose, so the rest can still be checked for stray
// writes.
bool all_entries_default(const DeviceContext& ctx, std::optional<std::uint8_t> except = std::nullopt) {
    for (unsigned s = 0; s < SLAVE_TABLE_SIZE; ++s) {
        if (except && s == *except) continue;
        const auto id = static_cast<std::uint8_t>(s);
        if (ctx.slave_hardware_type(id) != HalvexHardwareType::Zelto1Basic ||
            ctx.slave_unit_mode(id) != FingerUnitMode::Normalized || ctx.slave_touch_vendor(id) != TouchVendor::Unknown)
            return false;
    }
    return true;
}

TEST(DeviceContextTest, NewBuildsLinklessContextsAndRefusesSerialProtocols) {
    struct Case {
        HalvexProtocolType protocol;
        std::uint8_t master;
        bool canfd;
    } cases[] = {
        {HalvexProtocolType::CanFd, 5, true},
        {HalvexProtocolType::Can, 5, false},
        {HalvexProtocolType::Auto, 0, false},
        {HalvexProtocolType::EtherCAT, 9, false},
    };
    for (const auto& c : cases) {
        auto ctx = DeviceContext::new_ctx(c.protocol, c.master);
        // Of these protocols, CanFd alone sets the CAN FD flag; plain Can leaves it false.
        EXPECT_EQ(ctx.canfd(), c.canfd);
        EXPECT_EQ(ctx.master_id(), c.master);
        EXPECT_EQ(ctx.protocol_type(), c.protocol);
        EXPECT_EQ(ctx.port_name(), "");
        EXPECT_EQ(ctx.baudrate(), 0u);
        EXPECT_EQ(ctx.current_slave_id(), 0);
        EXPECT_EQ(ctx.modbus_client(), nullptr);
        EXPECT_FALSE(ctx.protobuf_link());
        EXPECT_TRUE(all_entries_default(ctx));
        // Nothing to close.
        EXPECT_TRUE(rt::block_on(ctx.close()));
        EXPECT_EQ(ctx.protocol_type(), c.protocol);
    }
    // Serial protocols need a port, which new_ctx has no argument for, so it panics here instead
    // of returning an error.
    EXPECT_EQ(panic_text([] { DeviceContext::new_ctx(HalvexProtocolType::Modbus, 0); }),
              "DeviceContext::new() cannot be used with Modbus protocol. Use DeviceContext::open() instead.");
    EXPECT_EQ(panic_text([] { DeviceContext::new_ctx(HalvexProtocolType::Protobuf, 0); }),
              "DeviceContext::new() cannot be used with Protobuf protocol. Use "
              "DeviceContext::open_protobuf_with_slave_and_baudrate() instead.");
}

TEST(DeviceContextTest, SlaveTableBoundsAndAccessors) {
    DeviceContext ctx;
    EXPECT_EQ(ctx.protocol_type(), HalvexProtocolType::Auto);
    EXPECT_TRUE(all_entries_default(ctx));

    // The table has 248 entries, so 247 is the last valid id. All three settings are changed to
    // non-default values, which shows that they are stored separately.
    ctx.set_slave_hardware_type(247, HalvexHardwareType::Zelto3Apex);
    ctx.set_slave_unit_mode(247, FingerUnitMode::Physical);
    ctx.set_slave_touch_vendor(247, TouchVendor::Force3D);
    EXPECT_EQ(ctx.slave_hardware_type(247), HalvexHardwareType::Zelto3Apex);
    EXPECT_EQ(ctx.slave_unit_mode(247), FingerUnitMode::Physical);
    EXPECT_EQ(ctx.slave_touch_vendor(247), TouchVendor::Force3D);
    EXPECT_TRUE(all_entries_default(ctx, 247));

    // 248 is the first id past the end and 255 the largest that fits the 8-bit type. Setters and
    // getters must both refuse them with the same text.
    for (int id : {248, 250, 255}) {
        const auto slave = static_cast<std::uint8_t>(id);
        const std::string text = fmt::format("index out of bounds: the len is 248 but the index is {}", id);
        EXPECT_EQ(panic_text([&] { ctx.set_slave_hardware_type(slave, HalvexHardwareType::Zelto2Touch); }), text);
        EXPECT_EQ(panic_text([&] { ctx.set_slave_unit_mode(slave, FingerUnitMode::Physical); }), text);
        EXPECT_EQ(panic_text([&] { ctx.set_slave_touch_vendor(slave, TouchVendor::Unknown); }), text);
        EXPECT_EQ(panic_text([&] { (void)ctx.slave_hardware_type(slave); }), text);
        EXPECT_EQ(panic_text([&] { (void)ctx.slave_unit_mode(slave); }), text);
        EXPECT_EQ(panic_text([&] { (void)ctx.slave_touch_vendor(slave); }), text);
    }
    // The refused writes must not have landed in a neighbouring entry, so slave 247 is still the
    // one changed.
    EXPECT_TRUE(all_entries_default(ctx, 247));
    // The lock-free read of the hardware type, and its bound.
    EXPECT_EQ(ctx.checked_hardware_type(247), HalvexHardwareType::Zelto3Apex);
    EXPECT_EQ(ctx.checked_hardware_type(0), HalvexHardwareType::Zelto1Basic);
    // Unlike the accessors above, this read reports a bad id as an error value and doesn't panic.
    for (int id : {248, 255})
        EXPECT_EQ(ctx.checked_hardware_type(static_cast<std::uint8_t>(id)).error().message(),
                  fmt::format("Slave id {} is outside the per-slave table (0~247)", id));
}

// A refused slave id inside an operation that holds the context lock leaves the lock free
// and the context usable.
TEST(DeviceContextTest, PanicUnderTheContextLockReleasesIt) {
    auto ctx = rt::make_guarded<DeviceContext>(DeviceContext::new_ctx(HalvexProtocolType::Can, 0));
    // The context is passed as a parameter, not captured: the coroutine keeps its own copy of a
    // parameter, while the temporary lambda and its captures are gone once this statement ends.
    qv::testing::Task op([](std::shared_ptr<rt::Guarded<DeviceContext>> ctx) -> asio::awaitable<void> {
        auto locked = co_await ctx->lock();
        // Id 250 is past the table, so this throws while `locked` is alive. Unwinding the
        // coroutine destroys the guard, and that is what must free the lock.
        locked->set_slave_hardware_type(250, HalvexHardwareType::Zelto2Touch);
    }(ctx));
    ASSERT_TRUE(op.finished_within(2s));
    EXPECT_THROW(op.get(), Panic);
    // try_lock doesn't wait, so a lock that was left held fails the next assertion and doesn't
    // hang the test.
    auto locked = ctx->try_lock();
    ASSERT_TRUE(locked);
    (*locked)->set_slave_hardware_type(1, HalvexHardwareType::Zelto2Touch);
    EXPECT_EQ((*locked)->slave_hardware_type(1), HalvexHardwareType::Zelto2Touch);
    EXPECT_TRUE(all_entries_default(**locked, 1));
}

TEST(DeviceContextTest, OpenBuildsAModbusContextAndCloseFreesThePort) {
    Pty pty;
    auto missing = DeviceContext::open("/dev/does-not-exist-qv", 115200);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory");

    auto ctx = DeviceContext::open(pty.path(), 460800);
    ASSERT_TRUE(ctx) << ctx.error().message();
    EXPECT_EQ(ctx->protocol_type(), HalvexProtocolType::Modbus);
    EXPECT_EQ(ctx->port_name(), pty.path());
    EXPECT_EQ(ctx->baudrate(), 460800u);
    // An opened Modbus context starts with slave 1, whereas new_ctx starts with 0.
    EXPECT_EQ(ctx->current_slave_id(), 1);
    EXPECT_FALSE(ctx->canfd());
    EXPECT_NE(ctx->modbus_client(), nullptr);
    EXPECT_FALSE(ctx->protobuf_link());
    EXPECT_TRUE(all_entries_default(*ctx));

    // While open, the port is ours.
    EXPECT_FALSE(serial::open_serial_port(pty.path(), 115200));
    ASSERT_TRUE(rt::block_on(ctx->close()));
    EXPECT_TRUE(serial::open_serial_port(pty.path(), 115200));
    // Closing a second time must succeed too.
    EXPECT_TRUE(rt::block_on(ctx->close()));
    // Closed: no client is left to send anything, but it is still a Modbus context.
    EXPECT_EQ(ctx->modbus_client(), nullptr);
    EXPECT_TRUE(ctx->is_modbus());
}

TEST(DeviceContextTest, ProtobufContextOwnsOneHandleOfTheStream) {
    Pty pty;
    auto ctx = DeviceContext::open_protobuf_with_slave_and_baudrate(pty.path(), 10, 115200);
    ASSERT_TRUE(ctx) << ctx.error().message();
    EXPECT_EQ(ctx->protocol_type(), HalvexProtocolType::Protobuf);
    EXPECT_EQ(ctx->current_slave_id(), 10);
    EXPECT_EQ(ctx->modbus_client(), nullptr);
    ASSERT_TRUE(ctx->protobuf_link());
    EXPECT_EQ(ctx->protobuf_link()->port_name, pty.path());
    // Opening over Protobuf also records the hardware type for the given slave, here 10, and
    // leaves the other entries at their defaults.
    EXPECT_EQ(ctx->slave_hardware_type(10), HalvexHardwareType::Zelto1Protobuf);
    EXPECT_TRUE(all_entries_default(*ctx, 10));

    // Another holder of the stream keeps the port open after close.
    auto stream = ctx->protobuf_link()->stream;
    ASSERT_TRUE(rt::block_on(ctx->close()));
    // The link object outlives close and reports itself closed; what close gives up is the
    // context's own handle of the stream.
    ASSERT_TRUE(ctx->protobuf_link());
    EXPECT_TRUE(ctx->protobuf_link()->closed());
    EXPECT_FALSE(serial::open_serial_port(pty.path(), 115200));
    // Dropping the last handle is what finally frees the port, so the same open that failed one
    // line earlier now has to work.
    stream.reset();
    EXPECT_TRUE(serial::open_serial_port(pty.path(), 115200));
}

TEST(DeviceContextTest, ProtobufSlaveOutsideTheTableIsRefusedBeforeThePortOpens) {
    Pty pty;
    for (int id : {248, 254}) {
        auto ctx = DeviceContext::open_protobuf_with_slave_and_baudrate(pty.path(), static_cast<std::uint8_t>(id), 115200);
        ASSERT_FALSE(ctx);
        EXPECT_EQ(ctx.error().message(), fmt::format("Slave id {} is outside the per-slave table (0~247)", id));
    }
    // The port must still be free after both refusals, so a refused call may not leave a handle
    // open.
    EXPECT_TRUE(serial::open_serial_port(pty.path(), 115200));
}

}  // namespace
}  // namespace qv::modbus
