// The SocketCAN transport over a socketpair that carries the kernel's can_frame and
// canfd_frame structures; the test plays the bus on the other end.
#include <gtest/gtest.h>

#include <linux/can.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "can/late_reply_hand.hpp"
#include "can/socketcan.hpp"
#include "modbus/canfd_ctx.hpp"
#include "halvex/api/can_comm.hpp"
#include "modbus/device_ctx.hpp"
#include "modbus/registers.hpp"
#include "support/log_capture.hpp"
#include "utils/crc.hpp"
#include "utils/runtime.hpp"

namespace qv::can {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Level = log::Level;
using qv::testing::LogCapture;

struct Datagram {
    std::size_t size = 0;
    canfd_frame frame{};
};

// The bus end of the socketpair.
class Bus {
public:
    Bus() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
        adapter_end = fds[0];
        fd = fds[1];
    }
    ~Bus() {
        if (fd >= 0) ::close(fd);
    }
    void close() {
        ::close(fd);
        fd = -1;
    }

    void send(std::uint32_t id, Bytes data, bool fd_frame = false) {
        canfd_frame f{};
        f.can_id = id > CAN_SFF_MASK ? (id | CAN_EFF_FLAG) : id;
        f.len = static_cast<std::uint8_t>(data.size());
        std::memcpy(f.data, data.data(), data.size());
        const std::size_t size = fd_frame ? CANFD_MTU : CAN_MTU;
        ASSERT_EQ(::send(fd, &f, size, 0), static_cast<ssize_t>(size));
    }
    std::optional<Datagram> receive(std::chrono::milliseconds wait = 2000ms) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
        Datagram d;
        const ssize_t n = ::recv(fd, &d.frame, sizeof d.frame, 0);
        if (n <= 0) return std::nullopt;
        d.size = static_cast<std::size_t>(n);
        return d;
    }

    int adapter_end = -1;  // handed to the adapter, which owns it from then on
    int fd = -1;
};

Bytes data_of(const Datagram& d) { return Bytes(d.frame.data, d.frame.data + d.frame.len); }

TEST(SocketCanTest, ClassicFramesOnTheWire) {
    Bus bus;
    SocketCanAdapter adapter;
    adapter.attach(bus.adapter_end, false, "vcan-test");
    ASSERT_TRUE(adapter.write(1, 0x156, {1, 0, 0, 0, 0, 0, 0, 0}));
    auto d = bus.receive();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->size, CAN_MTU);
    EXPECT_EQ(d->frame.can_id, 0x156u);
    EXPECT_EQ(data_of(*d), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));

    ASSERT_TRUE(adapter.write(1, 0x800, {7}));
    d = bus.receive();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->frame.can_id, 0x800u | CAN_EFF_FLAG);

    auto too_long = adapter.write(1, 0x156, Bytes(9, 0));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message(), "SocketCAN send error: frame of 9 bytes exceeds 8");
}

TEST(SocketCanTest, CanFdFramesArePaddedToTheirLength) {
    Bus bus;
    SocketCanAdapter adapter;
    adapter.attach(bus.adapter_end, true, "vcan-test");
    ASSERT_TRUE(adapter.write(1, 0x10009, {1, 3, 0, 0, 0, 10, 0xC5, 0xCD, 0x77}));
    auto d = bus.receive();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->size, CANFD_MTU);
    EXPECT_EQ(d->frame.can_id, 0x10009u | CAN_EFF_FLAG);
    EXPECT_EQ(d->frame.flags, CANFD_BRS | CANFD_FDF);
    EXPECT_EQ(data_of(*d), (Bytes{1, 3, 0, 0, 0, 10, 0xC5, 0xCD, 0x77, 0, 0, 0}));
    EXPECT_EQ(adapter.write(1, 0x10000, Bytes(65, 0)).error().message(),
              "SocketCAN CANFD send error: frame of 65 bytes exceeds 64");
}

TEST(SocketCanTest, ReadsFollowTheAdapterRules) {
    Bus bus;
    SocketCanAdapter adapter;
    adapter.attach(bus.adapter_end, true, "vcan-test");
    // CAN 2.0: the reply of the asked identifier; the other one waits in its queue.
    bus.send(0x200, {9});
    bus.send(0x156, {1, 4});
    EXPECT_EQ(adapter.can_read(1, 0x156, 1), (callback::CanFrame{0x156, {1, 4}}));
    EXPECT_EQ(adapter.can_read(1, 0x200, 1), (callback::CanFrame{0x200, {9}}));
    // A multi-frame read joins the chunks up to the last one.
    bus.send(0x15E, {2, 0x06, 'Q', 'V', 'X', 'R', '2', '4'});
    bus.send(0x15E, {2, 0x82, '0', '5', 0, 0, 0, 0});
    EXPECT_EQ(adapter.can_read(1, 0x15E, 0),
              (callback::CanFrame{0x15E, {2, 0x06, 'Q', 'V', 'X', 'R', '2', '4', 2, 0x82, '0', '5', 0, 0, 0, 0}}));
    // CAN FD: the first frame of the request's slave and master.
    bus.send(0x20007, {2, 3, 2, 0, 7, 0, 0}, true);
    bus.send(0x10007, {1, 3, 2, 0, 42, 0x39, 0x9B}, true);
    EXPECT_EQ(adapter.canfd_read(1, 0x10008), (callback::CanFrame{0x10007, {1, 3, 2, 0, 42, 0x39, 0x9B}}));
    EXPECT_EQ(adapter.canfd_read(2, 0x20008), (callback::CanFrame{0x20007, {2, 3, 2, 0, 7, 0, 0}}));
    // Nothing: identifier 0 without data.
    EXPECT_EQ(adapter.canfd_read(1, 0x10008), callback::CanFrame{});
}

TEST(SocketCanTest, ClosedOrLostSocket) {
    LogCapture::get().clear();
    Bus bus;
    SocketCanAdapter adapter;
    adapter.attach(bus.adapter_end, false, "vcan-test");
    bus.close();
    EXPECT_EQ(adapter.can_read(1, 0x156, 1), callback::CanFrame{});
    EXPECT_TRUE(LogCapture::get().contains(Level::Warn, "SocketCAN receive error: connection closed"));
    adapter.close();
    EXPECT_FALSE(adapter.is_open());
    EXPECT_TRUE(LogCapture::get().contains(Level::Info, "SocketCAN device closed"));
    EXPECT_EQ(adapter.write(1, 0x156, {1}).error().message(), "SocketCAN send error: Device not open");
    EXPECT_EQ(adapter.can_read(1, 0x156, 1), callback::CanFrame{});
    EXPECT_TRUE(LogCapture::get().contains(Level::Warn, "SocketCAN receive error: Device not open"));
}

TEST(SocketCanTest, InterfaceChoiceAndChecks) {
    ::unsetenv(kSocketCanIfaceVar);
    EXPECT_EQ(socketcan_interface(std::nullopt), "can0");
    ::setenv(kSocketCanIfaceVar, "vcan7", 1);
    EXPECT_EQ(socketcan_interface(std::nullopt), "vcan7");
    EXPECT_EQ(socketcan_interface(std::string("can1")), "can1");
    ::unsetenv(kSocketCanIfaceVar);

    // The loopback interface is up, but it is no CAN interface.
    EXPECT_FALSE(socketcan_interface_up("lo"));
    EXPECT_FALSE(socketcan_interface_up("qvnosuch0"));
    EXPECT_FALSE(socketcan_interface_up("../x"));

    EXPECT_EQ(open_can_socket("bad/name", false).error().message(), "invalid interface name \"bad/name\"");
    EXPECT_EQ(open_can_socket("", false).error().message(), "invalid interface name \"\"");
    // Without CAN support in the kernel the socket family is refused; with it, the interface
    // is missing.
    const std::string missing = open_can_socket("qvnosuch0", true).error().message();
    EXPECT_TRUE(missing.starts_with("the kernel does not support CAN sockets (") ||
                missing == "no such interface: qvnosuch0")
        << missing;
}

// A hand on the bus end: answers a classic SKU parameter read and a CAN FD holding read.
class HandOnBus {
public:
    explicit HandOnBus(Bus& bus) : bus_(bus), thread_([this] { run(); }) {}
    ~HandOnBus() {
        stop_ = true;
        thread_.join();
    }
    std::atomic<int> requests{0};

private:
    void run() {
        while (!stop_) {
            auto d = bus_.receive(20ms);
            if (!d) continue;
            ++requests;
            const std::uint32_t id = d->frame.can_id & CAN_EFF_MASK;
            const Bytes data = data_of(*d);
            if (d->size == CAN_MTU && data[0] == 1) bus_.send(id, {1, 4});  // SkuType of any slave
            if (d->size == CANFD_MTU && data[1] == 0x03) {
                Bytes reply{data[0], 0x03, 2, 0x12, 0x34};
                const std::uint16_t crc = crc16_modbus(reply);
                reply.push_back(static_cast<std::uint8_t>(crc & 0xFF));
                reply.push_back(static_cast<std::uint8_t>(crc >> 8));
                bus_.send(static_cast<std::uint32_t>(data[0] << 16 | ((id >> 8) & 0xFF) << 8 | reply.size()), reply,
                          true);
            }
        }
    }
    Bus& bus_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The hand answers a read only after the adapter gave up on it; its late answer reaches the
// socket as the SDK next listens, and is thrown away before the next request goes out.
TEST(SocketCanTest, ALateCanFdReplyIsThrownAwayBeforeTheNextRequestOfItsSlave) {
    Bus bus;
    SocketCanAdapter adapter;
    adapter.attach(bus.adapter_end, true, "vcan-test");
    testing::expect_late_canfd_read_thrown_away(
        [&](const callback::CanFrame& f) { bus.send(f.id, f.data, true); },
        [&](std::uint8_t s, std::uint32_t id, Bytes d) { return adapter.write(s, id, std::move(d)); },
        [&](std::uint8_t s, std::uint32_t id, std::uint8_t) { return adapter.canfd_read(s, id); }, 3);
}

TEST(SocketCanTest, AMultiFrameReadCancelledInItsPauseShiftsNoLaterRead) {
    Bus bus;
    SocketCanAdapter adapter;
    adapter.attach(bus.adapter_end, false, "vcan-test");
    testing::expect_read_cancelled_in_its_pause_shifts_no_later_read(
        [&](const callback::CanFrame& f) { bus.send(f.id, f.data); },
        [&](std::uint8_t s, std::uint32_t id, Bytes d) { return adapter.write(s, id, std::move(d)); },
        [&](std::uint8_t s, std::uint32_t id, std::uint8_t n) { return adapter.can_read(s, id, n); });
}

TEST(SocketCanTest, OperationsRunThroughTheInstalledTransport) {
    // The process's adapter: the registry keeps its handlers for the rest of the process.
    SocketCanAdapter& adapter = socketcan_adapter();
    {
        Bus bus;
        adapter.attach(bus.adapter_end, false, "vcan-test");
        install_socketcan_handlers(adapter, false);
        HandOnBus hand(bus);
        auto sku = rt::block_on(halvex::api::get_can_params(6, CanParamAddress::SkuType));
        ASSERT_TRUE(sku) << sku.error().message();
        EXPECT_EQ(*sku, Bytes{4});
    }
    {
        Bus bus;
        adapter.attach(bus.adapter_end, true, "vcan-test");
        install_socketcan_handlers(adapter, true);
        HandOnBus hand(bus);
        auto ctx = modbus::DeviceContext::new_ctx(HalvexProtocolType::CanFd, 5);
        auto values = rt::block_on(modbus::read_holding_registers(ctx, 1, 901, 1));
        ASSERT_TRUE(values) << values.error().message();
        EXPECT_EQ((*values)[0], 0x1234);
        // Handlers stay installed after the close; they no longer reach the bus.
        close_socketcan_device();
        EXPECT_FALSE(rt::block_on(modbus::read_holding_registers(ctx, 1, 901, 1)));
    }
}

}  // namespace
}  // namespace qv::can
