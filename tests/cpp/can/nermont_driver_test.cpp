/*
 * Runs the real NermontAdapter against a scripted USB device and checks both sides of it: the USB
 * calls and bytes it makes, and the frames, errors and log lines it gives back. A test usually
 * opens the adapter, queues bulk IN data or scripts errors, calls a read or write, then looks at
 * the device's record. Reads pull from USB into receive queues inside the adapter, so a frame that
 * one read passes over can answer a later one. Some tests go through the process-wide callback
 * registry and adapter instead, and must leave both usable for the tests after them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "callback/callback_rs.hpp"
#include "can/nermont.hpp"
#include "can/fake_usb.hpp"
#include "can/late_reply_hand.hpp"
#include "halvex/api/can_comm.hpp"
#include "halvex/dfu_flag.hpp"
#include "support/log_capture.hpp"

namespace qv::can {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::FakeUsbBus;
using testing::FakeUsbDevice;
using testing::LogCapture;

// Control records are runs of 32-bit words with the low byte first, so the expected ones can be
// written as numbers.
Bytes u32s(std::initializer_list<std::uint32_t> values) {
    Bytes out;
    for (auto v : values)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return out;
}

// A frame as the adapter sends it from the bus (or, with another echo id, an echo).
Bytes rx(std::uint32_t id, Bytes data, std::uint8_t channel = 0, std::uint32_t echo = kNermontRxEchoId) {
    // Standard identifiers end at 0x7FF, so 0x800 and above are sent as extended: 0x123 is
    // standard, 0x7E0105 extended.
    const auto w = encode_nermont_host_frame({echo, id, id >= 0x800, channel, 0, data});
    return Bytes(w.begin(), w.end());
}

// Joined frames given to one queue_in() call arrive in a single bulk read.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

bool logged(log::Level level, const std::string& text) { return LogCapture::get().contains(level, text); }

// The member order matters: the adapter is declared last and so destroyed first, while the bus
// that its handle and session refer to still exists.
class NermontTest : public ::testing::Test {
protected:
    // The capture is shared by the whole process; without this a line logged by an earlier test
    // could satisfy a check.
    void SetUp() override { LogCapture::get().clear(); }

    // An adapter opened on `dev` (CAN FD, 1 and 5 Mbit/s unless told otherwise).
    void open_ok(bool fd = true, std::uint32_t arb = 1'000'000, std::uint32_t data = 5'000'000) {
        auto r = adapter.open(0, fd, arb, data);
        ASSERT_TRUE(r) << r.error().display();
    }
    // Joins the pieces of partial transfers, so that the result can be compared with whole frames.
    Bytes sent_bytes() {
        Bytes out;
        for (const auto& t : dev->out_transfers) out.insert(out.end(), t.begin(), t.end());
        return out;
    }

    FakeUsbBus bus;
    std::shared_ptr<FakeUsbDevice> dev = bus.add();
    NermontAdapter adapter{bus.factory()};
};

TEST_F(NermontTest, OpenSequenceAndControlRecords) {
    open_ok(true, 500'000, 2'000'000);
    // The kernel driver is detached before the claim; reset, claim, configuration, timings, mode.
    EXPECT_EQ(bus.calls(dev), (std::vector<std::string>{"open", "auto_detach true", "reset", "claim 0",
                                                          "control C1 5", "control 41 1", "control 41 7",
                                                          "control 41 2"}));
    // In the order of the calls above: the configuration read, the arbitration timing, the data
    // timing and the mode.
    const auto& c = dev->controls;
    ASSERT_EQ(c.size(), 4u);
    // An IN request, so there is just the size of the reply buffer to check.
    EXPECT_EQ(c[0].data.size(), 12u);
    // The two timings must not change places: the prescaler of 2 with 63/16/16 belongs to 500
    // kbit/s arbitration, 15/4/4 to 2 Mbit/s data.
    EXPECT_EQ(c[1].data, u32s({0, 63, 16, 16, 2}));
    EXPECT_EQ(c[2].data, u32s({0, 15, 4, 4, 2}));
    EXPECT_EQ(c[3].data, u32s({1, 0x110}));
    for (const auto& call : c) {
        EXPECT_EQ(call.value, 0);  // channel 0
        EXPECT_EQ(call.index, 0);
        EXPECT_EQ(call.timeout_ms, 1000u);
    }
    EXPECT_TRUE(adapter.is_open());
    // Byte 3 of the default configuration reply is 1, which means two channels.
    EXPECT_EQ(adapter.channel_count(), 2);
    EXPECT_TRUE(logged(log::Level::Info,
                       "Nermont USB2CANFD opened: interface=0, ep_in=0x81, ep_out=0x02, channels=2"));
    // This line gives whole Mbit/s, so 500000 shows as 0; the exact rates are in the "initialized"
    // line.
    EXPECT_TRUE(logged(log::Level::Info, "Nermont baudrate configured: arb=0Mbps, data=2Mbps"));
    EXPECT_TRUE(logged(log::Level::Info, "Nermont channel 0 started (fd=true, hw_ts=true)"));
    EXPECT_TRUE(logged(log::Level::Info,
                       "Nermont CANFD device initialized: channel=0, arb_baud=500000, data_baud=2000000"));
    EXPECT_TRUE(logged(log::Level::Debug,
                       "Nermont set_bittiming: channel=0, timing=[00, 00, 00, 00, 3F, 00, 00, 00, 10, 00, 00, 00, "
                       "10, 00, 00, 00, 02, 00, 00, 00]"));
}

TEST_F(NermontTest, UnsupportedRatesFallBackWithWarnings) {
    // The arbitration rate is in the table and keeps its own timing; only the data rate falls
    // back.
    open_ok(false, 500'000, 500'000);
    EXPECT_EQ(dev->controls[1].data, u32s({0, 63, 16, 16, 2}));
    EXPECT_EQ(dev->controls[2].data, u32s({0, 12, 3, 3, 1}));  // the 5 Mbit/s data timing
    EXPECT_EQ(dev->controls[3].data, u32s({1, 0x10}));
    EXPECT_TRUE(logged(log::Level::Warn, "Unsupported data baudrate: 500000, using 5Mbps"));
    EXPECT_TRUE(logged(log::Level::Info, "Nermont baudrate configured: arb=0Mbps, data=0Mbps"));

    // Closing makes the next open start from the beginning, while the one after it finds the
    // device open and just sets it up again.
    adapter.close();
    LogCapture::get().clear();
    open_ok(false, 250'000, 1'000'000);
    EXPECT_TRUE(logged(log::Level::Info, "Nermont baudrate configured: arb=0Mbps, data=1Mbps"));
    open_ok(false, 123'000, 1'000'000);
    EXPECT_TRUE(logged(log::Level::Warn, "Unsupported arbitration baudrate: 123000, using 1Mbps"));
    EXPECT_EQ(dev->controls.back().data, u32s({1, 0x10}));
    // A setup ends with three requests: arbitration timing, data timing, mode. The third from the
    // end is therefore the arbitration timing, here the 1 Mbit/s one that replaces 123000.
    EXPECT_EQ(dev->controls[dev->controls.size() - 3].data, u32s({0, 63, 16, 16, 1}));
}

TEST_F(NermontTest, SecondOpenReusesTheDeviceAndOnlyReconfigures) {
    open_ok();
    open_ok(false, 1'000'000, 1'000'000);
    // The second open starts no new session. The mode and rates still have to be sent, since they
    // differ from the first open.
    EXPECT_EQ(bus.sessions_opened, 1);
    EXPECT_TRUE(logged(log::Level::Info, "Nermont device already open, reusing connection"));
    const auto calls = bus.calls(dev);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "open"), 1);
    // The configuration request, number 5, is not among them: the channel count is known from the
    // first open.
    EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
              (std::vector<std::string>{"control 41 1", "control 41 7", "control 41 2"}));
}

TEST_F(NermontTest, ChannelCountFromTheConfigurationReply) {
    dev->device_config = {0, 0, 0};  // a short reply: byte 3 stays 0
    open_ok();
    // Byte 3 holds the count less one, so a zero there still means one channel.
    EXPECT_EQ(adapter.channel_count(), 1);
}

TEST_F(NermontTest, EndpointSearchTakesTheFirstAlternateSettingWithBothBulkDirections) {
    using usb::AltSetting;
    // Both directions must come from one alternate setting: 0x82 in the first setting of interface
    // 1 has no OUT partner and is not paired with one from the next. Within the chosen setting the
    // last endpoint of each direction wins, 0x84 over 0x81 and 0x05 over 0x03. The third interface
    // would fit too, but the search has ended by then.
    dev->config.interfaces = {
        {{AltSetting{0, {{0x83, 3}, {0x01, 2}}}}},                        // interrupt IN: no pair
        {{AltSetting{1, {{0x82, 2}}}, AltSetting{1, {{0x81, 2}, {0x84, 2}, {0x03, 2}, {0x05, 2}}}}},
        {{AltSetting{2, {{0x86, 2}, {0x06, 2}}}}},
    };
    open_ok();
    EXPECT_TRUE(logged(log::Level::Info,
                       "Nermont USB2CANFD opened: interface=1, ep_in=0x84, ep_out=0x05, channels=2"));
    // Entry 3 follows open, auto_detach and reset. The number claimed is that of the interface
    // found, not a fixed 0.
    EXPECT_EQ(bus.calls(dev)[3], "claim 1");
    ASSERT_TRUE(adapter.send_host_frame({0, 1, false, 0, 0, {}}));
    // An empty frame still goes out as the full 80 bytes, with a timeout of 100 ms.
    EXPECT_EQ(bus.calls(dev).back(), "bulk_out 05 80 100");
}

TEST_F(NermontTest, OpenFailures) {
    struct Case {
        const char* name;
        // A plain function pointer, so the cases cannot capture anything and get the bus and
        // device of their own run as arguments.
        void (*arrange)(FakeUsbBus&, FakeUsbDevice&);
        std::string error;
        int handles_left;
    };
    // The cases follow the order in which opening proceeds, each failing one step later. A device
    // whose descriptor cannot be read is passed over, so its error ends as "not found" and not as
    // a USB error. The code -42 is in no table and shows as "Other error".
    const Case cases[] = {
        {"libusb cannot start", [](FakeUsbBus& b, FakeUsbDevice&) { b.session_error = usb::kErrorOther; },
         "USB error: Other error", 0},
        {"device list", [](FakeUsbBus& b, FakeUsbDevice&) { b.list_error = usb::kErrorNoMem; },
         "USB error: Insufficient memory", 0},
        {"no adapter", [](FakeUsbBus&, FakeUsbDevice& d) { d.descriptor.product_id = 0x606E; },
         "Nermont USB2CANFD device not found", 0},
        {"unreadable descriptor", [](FakeUsbBus&, FakeUsbDevice& d) { d.descriptor_error = usb::kErrorIo; },
         "Nermont USB2CANFD device not found", 0},
        {"configuration", [](FakeUsbBus&, FakeUsbDevice& d) { d.config_error = usb::kErrorNotFound; },
         "USB error: Entity not found", 0},
        {"no bulk pair", [](FakeUsbBus&, FakeUsbDevice& d) { d.config.interfaces = {{{{0, {{0x81, 2}}}}}}; },
         "USB error: No bulk endpoints found", 0},
        {"open", [](FakeUsbBus&, FakeUsbDevice& d) { d.open_error = usb::kErrorAccess; },
         "USB error: Access denied (insufficient permissions)", 0},
        {"claim", [](FakeUsbBus&, FakeUsbDevice& d) { d.claim_error = usb::kErrorBusy; }, "USB error: Resource busy",
         0},
        {"configuration request", [](FakeUsbBus&, FakeUsbDevice& d) { d.control_errors[5] = usb::kErrorPipe; },
         "USB error: Pipe error", 0},
        {"bit timing", [](FakeUsbBus&, FakeUsbDevice& d) { d.control_errors[1] = usb::kErrorTimeout; },
         "USB error: Operation timed out", 1},
        {"mode", [](FakeUsbBus&, FakeUsbDevice& d) { d.control_errors[2] = -42; }, "USB error: Other error", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new bus, device and adapter, so an error scripted for one cannot affect
        // the next.
        FakeUsbBus b;
        auto d = b.add();
        // Must come before open(), which meets the scripted error on its way.
        c.arrange(b, *d);
        NermontAdapter a{b.factory()};
        auto r = a.open(0, true, 1'000'000, 5'000'000);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.error);
        // A device opened on the way is closed again, unless the failure came after the open
        // completed (a configuration request): then it stays open.
        EXPECT_EQ(d->open_handles, c.handles_left);
        // is_open() has to agree with the handle count: after a failed timing or mode request the
        // caller still has a device to close or to set up again.
        EXPECT_EQ(a.is_open(), c.handles_left == 1);
    }
}

TEST_F(NermontTest, AFailedResetIsOnlyAWarning) {
    dev->reset_error = usb::kErrorNotFound;
    // The claim and all later steps still run, or this open would fail.
    open_ok();
    EXPECT_TRUE(logged(log::Level::Warn, "Device reset failed (may be OK): Entity not found"));
}

TEST_F(NermontTest, CloseReleasesTheInterfaceAndTheSession) {
    open_ok();
    adapter.close();
    const auto calls = bus.calls(dev);
    // The interface is released while the handle is still valid; after "close" there would be no
    // handle to release it through.
    EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
              (std::vector<std::string>{"release 0", "close"}));
    // Handles and devices share the session, so 0 also shows that the adapter kept none of them.
    EXPECT_EQ(bus.sessions_alive, 0);
    EXPECT_FALSE(adapter.is_open());
    EXPECT_TRUE(logged(log::Level::Info, "Nermont USB2CANFD closed"));
    EXPECT_TRUE(logged(log::Level::Info, "Nermont CAN device closed"));
}

TEST_F(NermontTest, CloseOnBehalfOfNoContextWaitsForTheLastLiveContext) {
    open_ok();
    // Two ints play the contexts; what counts is how long they live.
    auto first = std::make_shared<int>(1);
    auto second = std::make_shared<int>(2);
    adapter.track_context(first);
    adapter.track_context(second);
    // Returns how many tracked contexts are still alive and closes the device at 0. Here both
    // live, so nothing is closed.
    EXPECT_EQ(adapter.close_if_unused(), 2u);
    EXPECT_TRUE(adapter.is_open());
    // Dropping the test's pointer is enough to lower the count, so the adapter watches contexts
    // without keeping them alive.
    first.reset();
    EXPECT_EQ(adapter.close_if_unused(), 1u);
    EXPECT_TRUE(adapter.is_open());
    second.reset();
    EXPECT_EQ(adapter.close_if_unused(), 0u);
    EXPECT_FALSE(adapter.is_open());
    EXPECT_TRUE(logged(log::Level::Info, "Nermont CAN device closed"));
}

TEST(NermontListTest, ListsAdaptersWithTheirStrings) {
    FakeUsbBus bus;
    auto a = bus.add();
    // Indexes 1, 2 and 3 are the ones the default descriptor names for manufacturer, product and
    // serial number.
    a->strings = {{1, Bytes{'Q', 'V'}}, {2, Bytes{'U', 'S', 'B'}}, {3, Bytes{0xFF, 0xFE}}};
    FakeUsbDevice other;
    // Another vendor: this device is left out, so three of the four are listed.
    other.descriptor.vendor_id = 0x1234;
    bus.add(other);
    FakeUsbDevice closed;
    // An adapter that cannot be opened, for example because another program holds it, is still
    // listed by bus and address, just without its strings.
    closed.open_error = usb::kErrorAccess;
    closed.bus = 3;
    closed.address = 9;
    bus.add(closed);
    FakeUsbDevice no_strings;
    // In a USB descriptor the string index 0 means that there is no such string.
    no_strings.descriptor = {0x1D50, 0x606F, 0, 0, 0};
    bus.add(no_strings);

    auto r = list_nermont_can_devices(bus.factory());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[0].manufacturer, "QV");
    EXPECT_EQ((*r)[0].product, "USB");
    EXPECT_EQ((*r)[0].serial_number, std::nullopt);  // not UTF-8
    EXPECT_EQ((*r)[1].bus_number, 3);
    EXPECT_EQ((*r)[1].device_address, 9);
    EXPECT_EQ((*r)[1].manufacturer, std::nullopt);
    EXPECT_EQ((*r)[2].product, std::nullopt);
    // Reading the strings needs an open handle, which must be closed again, or a later open of the
    // adapter could find it busy.
    EXPECT_EQ(a->open_handles, 0);

    FakeUsbBus empty;
    ASSERT_TRUE(list_nermont_can_devices(empty.factory()));
    // No adapter is an empty list and no error; failing to start USB, below, is an error.
    EXPECT_TRUE(list_nermont_can_devices(empty.factory())->empty());
    empty.session_error = usb::kErrorAccess;
    EXPECT_EQ(list_nermont_can_devices(empty.factory()).error().display(),
              "USB error: Access denied (insufficient permissions)");
}

TEST(NermontErrorTest, DisplayAndDebugTexts) {
    // The three arrays run in parallel: entry i of `display` and `debug` belongs to error i.
    const NermontCanError errors[] = {
        NermontCanError::usb(-6), NermontCanError::of(NermontCanError::Kind::DeviceNotFound),
        NermontCanError::of(NermontCanError::Kind::DeviceNotOpen), NermontCanError::invalid_frame("x"),
        NermontCanError::of(NermontCanError::Kind::Timeout), NermontCanError::of(NermontCanError::Kind::ChannelNotStarted)};
    const char* display[] = {"USB error: Resource busy", "Nermont USB2CANFD device not found", "Device not open",
                             "Invalid frame: x", "Operation timeout", "Channel not started"};
    const char* debug[] = {"UsbError(\"Resource busy\")", "DeviceNotFound", "DeviceNotOpen", "InvalidFrame(\"x\")",
                           "Timeout", "ChannelNotStarted"};
    for (std::size_t i = 0; i < std::size(errors); ++i) {
        EXPECT_EQ(errors[i].display(), display[i]);
        EXPECT_EQ(errors[i].debug(), debug[i]);
    }
    // -99 and 0 are not error codes of the table and get the text of -13.
    const int codes[] = {-1, -2, -3, -4, -5, -6, -7, -8, -9, -10, -11, -12, -13, -99, 0};
    const char* texts[] = {"Input/Output Error", "Invalid parameter", "Access denied (insufficient permissions)",
                           "No such device (it may have been disconnected)", "Entity not found", "Resource busy",
                           "Operation timed out", "Overflow", "Pipe error",
                           "System call interrupted (perhaps due to signal)", "Insufficient memory",
                           "Operation not supported or unimplemented on this platform", "Other error", "Other error",
                           "Other error"};
    for (std::size_t i = 0; i < std::size(codes); ++i) EXPECT_STREQ(usb::error_text(codes[i]), texts[i]);
}

TEST_F(NermontTest, SendingWithPartialTransfers) {
    open_ok();
    const Bytes data{1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The frame has 80 bytes: 30 go out and leave 50, 20 more leave 30, 10 more leave 20, and the
    // unscripted fourth transfer moves those. A timeout or interruption that moved some bytes
    // counts as progress, so the send goes on from where it stopped.
    dev->out_script = {{0, 30}, {usb::kErrorTimeout, 20}, {usb::kErrorInterrupted, 10}};
    ASSERT_TRUE(adapter.send_host_frame({0, 0x7E0109, true, 1, kNermontFdFlags, data}));
    ASSERT_EQ(dev->out_transfers.size(), 4u);
    EXPECT_EQ(dev->out_transfers[3].size(), 20u);
    const auto want = encode_nermont_host_frame({0, 0x7E0109, true, 1, kNermontFdFlags, data});
    // No byte may be sent twice or left out where one transfer ends and the next begins.
    EXPECT_EQ(sent_bytes(), Bytes(want.begin(), want.end()));
    EXPECT_TRUE(logged(log::Level::Debug,
                       "Nermont TX: can_id=0x007E0109, channel=1, data=[01, 02, 03, 04, 05, 06, 07, 08, 09]"));
}

TEST_F(NermontTest, SendFailures) {
    open_ok();
    struct Case {
        FakeUsbDevice::OutStep step;
        const char* error;
    };
    // Without progress a timeout or an interruption ends the send. A pipe error ends it even after
    // 40 bytes, and a transfer that succeeds but moves nothing is reported as a timeout, so that
    // the send cannot loop for ever.
    const Case cases[] = {{{usb::kErrorTimeout, 0}, "USB error: Operation timed out"},
                          {{usb::kErrorInterrupted, 0}, "USB error: System call interrupted (perhaps due to signal)"},
                          {{usb::kErrorPipe, 40}, "USB error: Pipe error"},
                          {{0, 0}, "USB error: Operation timed out"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // Just one step is scripted. If the driver tried again, the next transfer would move
        // everything and the send would succeed, which the check below would catch.
        dev->out_script = {c.step};
        auto r = adapter.send_host_frame({0, 1, false, 0, 0, {}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.error);
    }
}

TEST_F(NermontTest, WriteHandlersBuildTheFrameAndRefuseLongData) {
    open_ok();
    ASSERT_TRUE(adapter.canfd_write(1, 0x7E, 0x7E0108, Bytes(8, 0x11)));
    ASSERT_TRUE(adapter.can_write(0, 5, 0x123, Bytes{1, 2}));
    ASSERT_EQ(dev->out_transfers.size(), 2u);
    const auto& fd = dev->out_transfers[0];
    // Bit 31 marks the extended identifier; then come length code 8, channel 1, the CAN FD flags
    // and a zero byte.
    EXPECT_EQ(Bytes(fd.begin(), fd.begin() + 12), cat({u32s({0, 0x807E0108}), Bytes{8, 1, 6, 0}}));
    const auto& classic = dev->out_transfers[1];
    // A classic frame differs by its zero flags, and 0x123 stays a standard identifier without bit
    // 31.
    EXPECT_EQ(Bytes(classic.begin(), classic.begin() + 14), cat({u32s({0, 0x123}), Bytes{2, 0, 0, 0, 1, 2}}));
    EXPECT_TRUE(logged(log::Level::Debug,
                       "Nermont CANFD TX: slave_id=0x7E, can_id=0x007E0108, data=[11, 11, 11, 11, 11, 11, 11, 11]"));

    auto r = adapter.canfd_write(0, 0x7E, 0x7E0141, Bytes(65, 0));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Nermont CANFD send error: Invalid frame: 65 data bytes, a frame carries at most 64");
    // The count is still 2: the long frame was refused before any of it reached USB.
    EXPECT_EQ(dev->out_transfers.size(), 2u);
    EXPECT_EQ(adapter.can_write(0, 1, 0x123, Bytes(65, 0)).error().message(),
              "Nermont send error: Invalid frame: 65 data bytes, a frame carries at most 64");
}

// The two directions report a closed device differently: a write returns the error, a read returns
// an empty frame and leaves the reason in the log.
TEST_F(NermontTest, AfterCloseWritesFailAndReadsGetNothing) {
    open_ok();
    adapter.close();
    EXPECT_EQ(adapter.can_write(0, 1, 0x123, Bytes{1}).error().message(), "Nermont send error: Device not open");
    EXPECT_EQ(adapter.canfd_write(0, 1, 0x10100, Bytes{1}).error().message(),
              "Nermont CANFD send error: Device not open");
    EXPECT_EQ(adapter.can_read(1, 0x123, 1), callback::CanFrame{});
    EXPECT_EQ(adapter.canfd_read(1, 0x10100), callback::CanFrame{});
    EXPECT_TRUE(logged(log::Level::Warn, "Nermont receive error: Device not open"));
    EXPECT_TRUE(logged(log::Level::Warn, "Nermont CANFD receive error: Device not open"));
}

TEST_F(NermontTest, BulkInIsCutIntoFramesAndEchoesAndErrorFramesAreDropped) {
    open_ok();
    Bytes error_frame = rx(0x123, {0xEE});
    // Byte 7 is the top byte of the raw identifier, and 0x20 in it is the error flag. The
    // identifier itself still reads 0x123, so the flag alone must get the frame dropped.
    error_frame[7] |= 0x20;
    const Bytes leftover(11, 0xFF);  // under a frame header: ignored
    Bytes cut = rx(0x300, Bytes(20, 4));
    cut.resize(40);
    // Everything arrives in one bulk read. The first frame has echo id 0, which makes it an echo
    // of something sent and not a frame from the bus.
    bus.queue_in(dev, cat({rx(0x123, {1}, 0, 0), error_frame, rx(0x200, {2}, 1), rx(0x123, {3}), cut, leftover}));
    auto r = adapter.read_bulk_frames(RxSelector::identifier(0x123));
    ASSERT_TRUE(r && *r);
    // Three frames carry 0x123. The echo with 1 and the error frame with EE come first, so getting
    // 3 shows that both were passed over.
    EXPECT_EQ((*r)->data.to_vector(), Bytes{3});
    EXPECT_EQ(dev->in_timeouts, std::vector<unsigned>{10});
    // The others wait in their queues and come without USB traffic; the echo and the error
    // frame are gone.
    r = adapter.read_bulk_frames(RxSelector::identifier(0x300));
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->data.to_vector(), Bytes(20, 4));  // a short frame of 40 bytes: 28 bytes room
    r = adapter.read_bulk_frames(RxSelector::identifier(0));
    ASSERT_TRUE(r && *r);
    // Identifier 0 selects any frame, and the one from channel 1 is what remains.
    EXPECT_EQ((*r)->can_id, 0x200u);
    EXPECT_EQ((*r)->channel, 1);
    // Still the one read from the start: queued frames are handed out before USB is asked again.
    EXPECT_EQ(bus.in_reads(dev), 1u);
    r = adapter.read_bulk_frames(RxSelector::identifier(0x123));
    ASSERT_TRUE(r);
    // With the queues empty the adapter reads once more, and a timeout without data is an empty
    // result, not an error.
    EXPECT_FALSE(*r);
    EXPECT_EQ(bus.in_reads(dev), 2u);
}

TEST_F(NermontTest, ShortAndFailedBulkReads) {
    open_ok();
    struct Case {
        int status;
        Bytes bytes;
        std::optional<std::uint32_t> id;  // the frame handed out
        const char* error;
    };
    // What was received decides about timeouts and interruptions: with a whole frame both count as
    // success. Without data a timeout is normal and an interruption is an error. An overflow is an
    // error even though a whole frame came with it.
    const Case cases[] = {
        {usb::kErrorTimeout, rx(0x55, {1}), 0x55, nullptr},       // timed out after a whole frame
        {usb::kErrorInterrupted, rx(0x56, {1}), 0x56, nullptr},   // interrupted after one
        {usb::kErrorTimeout, {}, std::nullopt, nullptr},          // nothing: no error
        {usb::kErrorInterrupted, {}, std::nullopt, "USB error: System call interrupted (perhaps due to signal)"},
        {usb::kErrorOverflow, rx(0x57, {1}), std::nullopt, "USB error: Overflow"},
        {usb::kErrorNoDevice, {}, std::nullopt, "USB error: No such device (it may have been disconnected)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        bus.queue_in(dev, c.bytes, c.status);
        // Identifier 0 would also hand out a frame left in the queues. The case after the overflow
        // expects an error, so the overflow's frame must not have been kept.
        auto r = adapter.read_bulk_frames(RxSelector::identifier(0));
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), c.error);
            continue;
        }
        ASSERT_TRUE(r);
        EXPECT_EQ(r->has_value(), c.id.has_value());
        if (*r) {
            EXPECT_EQ((*r)->can_id, *c.id);
        }
    }
}

TEST_F(NermontTest, ReceiveQueuesAreBoundedPerIdentifierAndInTotal) {
    open_ok();
    // 70 frames of one identifier: the oldest six make room.
    for (int i = 0; i < 70; ++i) bus.queue_in(dev, rx(0x100, {static_cast<std::uint8_t>(i)}));
    // No frame has identifier 0x999, so each call makes one bulk read and moves its frame into the
    // queues without taking it.
    for (int i = 0; i < 70; ++i) ASSERT_TRUE(adapter.read_bulk_frames(RxSelector::identifier(0x999)));
    EXPECT_TRUE(logged(log::Level::Warn, "Nermont frame buffer full, dropped the oldest frame of channel 0 CAN ID: 0x100"));
    auto first = adapter.read_bulk_frames(RxSelector::identifier(0x100));
    ASSERT_TRUE(first && *first);
    // 70 frames less the 64 that a queue holds make 6, so those numbered 0 to 5 are gone and 6 is
    // the oldest left.
    EXPECT_EQ((*first)->data.to_vector(), Bytes{6});

    // The same identifier on another channel is a queue of its own.
    bus.queue_in(dev, rx(0x100, {0xC1}, 1));
    ASSERT_TRUE(adapter.read_bulk_frames(RxSelector::identifier(0x999)));
    // Many identifiers: the total cap holds.
    LogCapture::get().clear();
    // 300 different identifiers with one frame each keep clear of the limit per identifier, so
    // only the limit on the total can drop frames here.
    for (int i = 0; i < 300; ++i) bus.queue_in(dev, rx(0x400 + i, {1}));
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(adapter.read_bulk_frames(RxSelector::identifier(0x999)));
    int taken = 0;
    while (true) {
        auto r = adapter.read_bulk_frames(RxSelector::identifier(0));
        ASSERT_TRUE(r);
        // Ends the loop: an empty result means that the queues are drained and USB had nothing
        // more.
        if (!*r) break;
        ++taken;
    }
    EXPECT_EQ(taken, 256);
    EXPECT_FALSE(LogCapture::get().messages(log::Level::Warn).empty());
}

// The read schedules, as the number of bulk reads a reply that never comes takes.
TEST_F(NermontTest, ReadSchedules) {
    open_ok();
    struct Case {
        const char* name;
        bool fd;
        std::uint32_t id;
        std::uint8_t count;
        std::size_t reads;
    };
    // The classic identifiers are a 1 at bit 7 and a command at bit 3: 128 + 5 * 8 = 168, or 0xA8,
    // the number in the log check below. Expecting more than one frame, by count or by command,
    // raises the 8 reads to 10.
    const Case cases[] = {
        {"single frame", false, (1u << 7) | (5u << 3), 1, 8},
        {"two frames expected", false, (1u << 7) | (5u << 3), 2, 10},
        {"MultiRead", false, (1u << 7) | (11u << 3), 1, 10},
        {"TouchSensorRead", false, (1u << 7) | (13u << 3), 1, 10},
        {"any identifier", false, 0, 1, 200},
        {"CAN FD", true, 0x7E0108, 1, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = bus.in_reads(dev);
        const auto got = c.fd ? adapter.canfd_read(0x7E, c.id) : adapter.can_read(1, c.id, c.count);
        EXPECT_EQ(got, callback::CanFrame{});
        // Nothing is scripted, so each read times out at once and the test counts the reads of the
        // schedule without waiting for them. The difference is used because in_timeouts keeps
        // growing over the cases.
        EXPECT_EQ(bus.in_reads(dev) - before, c.reads);
    }
    // Unlike the ZQWL adapter, a firmware update does not lengthen the CAN FD poll.
    {
        // Signals a running update for as long as it lives, so the read must stay inside this
        // block.
        halvex::DfuInProgress update;
        const auto before = bus.in_reads(dev);
        EXPECT_EQ(adapter.canfd_read(0x7E, 0x7E0108), callback::CanFrame{});
        EXPECT_EQ(bus.in_reads(dev) - before, 20u);
    }
    EXPECT_TRUE(logged(log::Level::Debug, "Nermont receive timeout for CAN ID: 0xA8"));
    EXPECT_TRUE(logged(log::Level::Debug, "Nermont receive timeout for CAN ID: 0x0"));
    EXPECT_TRUE(logged(log::Level::Debug, "Nermont CANFD RX: waiting for slave=0x7E, master=0x01, dfu=false"));
    EXPECT_TRUE(logged(log::Level::Debug, "Nermont CANFD timeout for slave_id=0x7E, expected_can_id=0x007E0108"));
}

TEST_F(NermontTest, ClassicRepliesAndMultiFrameAssembly) {
    open_ok(false);
    const std::uint32_t param = (1u << 7) | (5u << 3);
    const std::uint32_t multi = (1u << 7) | (11u << 3);
    const std::uint32_t touch = (1u << 7) | (13u << 3);
    // A frame of another identifier first: it stays queued for its reader.
    bus.queue_in(dev, cat({rx(0x300, {9}), rx(param, {1, 2})}));
    // Both frames arrive in the same bulk read. The one for 0x300 is put aside, and the read
    // further down gets it.
    EXPECT_EQ(adapter.can_read(1, param, 1), (callback::CanFrame{param, {1, 2}}));
    EXPECT_TRUE(logged(log::Level::Debug, "Nermont CAN received: ID=0xA8, Data=[01, 02]"));
    EXPECT_EQ(adapter.can_read(1, 0x300, 1), (callback::CanFrame{0x300, {9}}));

    // In the second byte bit 7 marks the last frame and the low bits give the data length: 0x02 is
    // two bytes with more to come, 0x82 is two bytes and the end.
    bus.queue_in(dev, rx(multi, {0x10, 0x02, 1, 2}));
    bus.queue_in(dev, cat({rx(multi, {0x12, 0x02, 3, 4}), rx(multi, {0x14, 0x82, 5, 6})}));
    // The parts come from two bulk reads and are joined in order with their two header bytes kept,
    // so the caller still has addresses and lengths to take apart.
    EXPECT_EQ(adapter.can_read(1, multi, 0),
              (callback::CanFrame{multi, {0x10, 0x02, 1, 2, 0x12, 0x02, 3, 4, 0x14, 0x82, 5, 6}}));
    EXPECT_TRUE(logged(log::Level::Debug, "MultiRead frame 3: addr=0x14, len=2, is_last=true"));

    // These frames have no end mark. The low digit of the first byte numbers them 1, 2, 3, and the
    // reply is complete with the third.
    bus.queue_in(dev, cat({rx(touch, {0x31, 1}), rx(touch, {0x32, 2}), rx(touch, {0x33, 3})}));
    EXPECT_EQ(adapter.can_read(1, touch, 0), (callback::CanFrame{touch, {0x31, 1, 0x32, 2, 0x33, 3}}));
    // A TouchSensorRead reply whose first byte carries no sequence is a single frame.
    bus.queue_in(dev, rx(touch, {0x30, 7}));
    EXPECT_EQ(adapter.can_read(1, touch, 0), (callback::CanFrame{touch, {0x30, 7}}));
    // One byte on a multi-frame identifier: a single-frame reply, never read past its end.
    bus.queue_in(dev, rx(multi, {0x42}));
    // The length would be in the second byte, which this frame does not have.
    EXPECT_EQ(adapter.can_read(1, multi, 0), (callback::CanFrame{multi, {0x42}}));
    // Identifier 0 takes the first frame of any identifier.
    bus.queue_in(dev, rx(0x5F1, {0xF1}));
    EXPECT_EQ(adapter.can_read(1, 0, 1), (callback::CanFrame{0x5F1, {0xF1}}));
}

TEST_F(NermontTest, CanFdReplyMatchesSlaveAndMaster) {
    open_ok();
    // Another slave's reply does not answer; ours does, whatever its length byte.
    bus.queue_in(dev, cat({rx(0x7D0105, {1}), rx(0x7E0107, {2, 3})}));
    // Only the slave and master bytes are compared: 0x7E0107 and 0x7E0108 both give 0x7E01, while
    // 0x7D0105 gives 0x7D01. The frame comes back under its real identifier, not the one asked
    // for.
    EXPECT_EQ(adapter.canfd_read(0x7E, 0x7E0108), (callback::CanFrame{0x7E0107, {2, 3}}));
    EXPECT_TRUE(logged(log::Level::Debug, "Nermont CANFD RX: got can_id=0x007E0107, slave=0x7E, master=0x01"));
    EXPECT_TRUE(logged(log::Level::Debug, "Nermont CANFD RX: matched for slave_id=0x7E"));
    // A late reply to our request is dropped before the next request goes out.
    bus.queue_in(dev, cat({rx(0x7E0105, {9}), rx(0x300, {1})}));
    // Asking for 0x300 also brings the late reply into the queues, so it is already waiting there
    // when the next request is written.
    EXPECT_EQ(adapter.can_read(1, 0x300, 1), (callback::CanFrame{0x300, {1}}));
    ASSERT_TRUE(adapter.canfd_write(0, 0x7E, 0x7E0108, Bytes(8, 0)));
    // Without the write in between, this read would have returned the 9 as the answer.
    EXPECT_EQ(adapter.canfd_read(0x7E, 0x7E0108), callback::CanFrame{});
}

TEST_F(NermontTest, ABacklogOfQueuedFramesIsLoggedBeforeACanFdRead) {
    open_ok();
    Bytes many;
    for (int i = 0; i < 12; ++i) many = cat({many, rx(0x500 + i, {1})});
    bus.queue_in(dev, many);
    // One read for an identifier that is not among them loads all twelve into the queues.
    ASSERT_TRUE(adapter.read_bulk_frames(RxSelector::identifier(0x999)));
    bus.queue_in(dev, rx(0x7E0105, {1}));
    EXPECT_EQ(adapter.canfd_read(0x7E, 0x7E0108).id, 0x7E0105u);
    // The count is taken before the read asks USB, so the reply it then gets is not part of the
    // 12.
    EXPECT_TRUE(logged(log::Level::Debug, "Nermont CANFD RX: frame_buffer has 12 frames before recv"));
}

// The adapter hands frames over in bus order, the echo of each frame sent among them: once it has
// shown that it echoes, what comes before a request's echo came in before that request. A device
// whose echo stops coming costs one read, then frames count as after every request again.
TEST_F(NermontTest, WhatComesBeforeARequestsEchoAnswersNoneOfIt) {
    open_ok(false, 1'000'000, 1'000'000);
    // Echo id 0 is the one the adapter sends its own frames with; frames from the bus carry
    // kNermontRxEchoId.
    const Bytes echo = rx(0x123, {0}, 0, 0);
    // The incoming data is queued after the write, so the time of arrival cannot tell a stray from
    // a reply. The echo's place among the frames is the only sign.
    auto exchange = [&](std::initializer_list<Bytes> in) {
        EXPECT_TRUE(adapter.can_write(0, 1, 0x123, Bytes{0}));
        bus.queue_in(dev, cat(in));
        return adapter.can_read(1, 0x123, 1);
    };
    // The first echo shows that this device echoes, and from here on the adapter relies on it.
    EXPECT_EQ(exchange({echo, rx(0x123, {1})}), (callback::CanFrame{0x123, {1}}));
    EXPECT_EQ(exchange({rx(0x123, {9}), echo, rx(0x123, {2})}), (callback::CanFrame{0x123, {2}}))
        << "a stray ahead of the echo";
    EXPECT_EQ(exchange({rx(0x123, {3})}), callback::CanFrame{}) << "no echo: the frame may have come before";
    // The missing echo cost one exchange. The adapter now accepts frames without one, and gets 4
    // and not the 3 refused before, which shows that the 3 was thrown away.
    EXPECT_EQ(exchange({rx(0x123, {4})}), (callback::CanFrame{0x123, {4}}));
    EXPECT_EQ(exchange({echo, rx(0x123, {5})}), (callback::CanFrame{0x123, {5}}));
    // The echo seen in the exchange before restored the stricter rule, so a stray ahead of it is
    // dropped again.
    EXPECT_EQ(exchange({rx(0x123, {9}), echo, rx(0x123, {6})}), (callback::CanFrame{0x123, {6}}));
}

// The process's adapter and its handlers in the callback registry, as device detection uses
// them.
TEST(NermontDeviceTest, OpeningInstallsTheHandlersOfTheMode) {
    FakeUsbBus bus;
    auto dev = bus.add();
    // The process-wide adapter is pointed at the local bus here and must be pointed back at the
    // end of the test, before that bus is destroyed.
    nermont_adapter().use_sessions(bus.factory());
    ASSERT_TRUE(open_nermont_can_device(1, true, 1'000'000, 5'000'000));
    bus.queue_in(dev, rx(0x7E0105, {1, 3, 0, 0, 0}, 1));
    // Goes through the registry, as the rest of the SDK does. Bytes 9 and 10 of the host frame
    // then show which channel and mode the installed handler uses.
    ASSERT_TRUE(callback::can_write(0x7E, 0x7E0108, Bytes(8, 0)));
    EXPECT_EQ(dev->out_transfers.at(0)[9], 1);  // the channel the handler was installed for
    EXPECT_EQ(dev->out_transfers.at(0)[10], kNermontFdFlags);
    auto got = callback::can_read(0x7E, 0x7E0108, 1);
    ASSERT_TRUE(got);
    // The read in CAN FD mode accepts 0x7E0105 for 0x7E0108, so the CAN FD read handler is the one
    // installed.
    EXPECT_EQ(*got, (callback::CanFrame{0x7E0105, {1, 3, 0, 0, 0}}));

    // The device is still open and is just set up again, but the handlers must be replaced: the
    // next frame has to go out without the CAN FD flags.
    ASSERT_TRUE(open_nermont_can_device(0, false, 1'000'000, 1'000'000));
    ASSERT_TRUE(callback::can_write(1, 0x123, Bytes{1}));
    EXPECT_EQ(dev->out_transfers.at(1)[10], 0);

    close_nermont_can_device();
    // Closing leaves the handlers installed. They answer with the adapter's own error, and a read
    // with an empty frame.
    EXPECT_EQ(callback::can_write(1, 0x123, Bytes{1}).error().message(), "Nermont send error: Device not open");
    EXPECT_EQ(*callback::can_read(1, 0x123, 1), callback::CanFrame{});
    // Later tests in this process would otherwise start sessions on a bus that no longer exists.
    nermont_adapter().use_sessions(usb::open_libusb_session);
}

// On a machine without USB (no /dev/bus/usb, no adapter) opening fails cleanly.
TEST(NermontDeviceTest, TheRealUsbStackWithoutAnAdapter) {
    // Default construction uses the real libusb sessions instead of a fake bus.
    NermontAdapter a;
    auto r = a.open(0, true, 1'000'000, 5'000'000);
    ASSERT_FALSE(r);
    // Which of the two it is depends on the machine: libusb may fail to start, or start and list
    // no adapter.
    EXPECT_TRUE(r.error().kind() == NermontCanError::Kind::DeviceNotFound ||
                r.error().kind() == NermontCanError::Kind::UsbError)
        << r.error().display();
    auto list = list_nermont_can_devices();
    // Listing may fail for the same reason, so only a list that was obtained has to be empty.
    if (list) {
        EXPECT_TRUE(list->empty());
    }
}

// The hand answers a parameter read only after the adapter gave up on it; its late answer comes
// in the next bulk read, which the SDK makes to throw it away before the next request.
TEST_F(NermontTest, ALateReplyIsThrownAwayBeforeTheNextRequestOfItsIdentifier) {
    open_ok(false, 1'000'000, 1'000'000);
    // Captured by reference and changed between the requests, so that the value in a reply tells
    // which request it answers.
    std::uint8_t value = 3;
    testing::LateReplyHand hand([&](const callback::CanFrame& f) { bus.queue_in(dev, rx(f.id, f.data)); },
                                [&](std::uint32_t id, const Bytes& request) {
                                    return testing::LateReplyHand::Frames{{id, {request[0], value}}};
                                });
    hand.install(
        [&](std::uint8_t s, std::uint32_t id, Bytes d) { return adapter.can_write(0, s, id, std::move(d)); },
        [&](std::uint8_t s, std::uint32_t id, std::uint8_t n) { return adapter.can_read(s, id, n); });
    const Bytes frame{1, 0, 0, 0, 0, 0, 0, 0};
    const std::uint32_t id = halvex::api::can_identifier(1, CanCmd::ParamRead, CanChannel::All);
    hand.hold_next();
    // The held answer never reaches the line during this request, so its reads run out and give an
    // empty frame.
    EXPECT_EQ(halvex::api::can_request(1, id, frame, 1), callback::CanFrame{});
    value = 4;
    // The old answer, with the value 3, is released by the first read of the next request, which
    // happens before that request is sent.
    hand.arrive_on_next_read();
    EXPECT_EQ(halvex::api::can_request(1, id, frame, 1), (callback::CanFrame{id, {1, 4}}));
    // One request had been seen when the late answer came, so it was read and dropped ahead of the
    // second request and not mistaken for its reply.
    EXPECT_EQ(hand.requests_when_late_arrived(), 1);
}

TEST_F(NermontTest, AMultiFrameReadCancelledInItsPauseShiftsNoLaterRead) {
    open_ok(false, 1'000'000, 1'000'000);
    // The scenario and its checks are shared between adapters; this test supplies the line, which
    // is the fake bulk IN queue, and the two handlers on channel 0.
    testing::expect_read_cancelled_in_its_pause_shifts_no_later_read(
        [&](const callback::CanFrame& f) { bus.queue_in(dev, rx(f.id, f.data)); },
        [&](std::uint8_t s, std::uint32_t id, Bytes d) { return adapter.can_write(0, s, id, std::move(d)); },
        [&](std::uint8_t s, std::uint32_t id, std::uint8_t n) { return adapter.can_read(s, id, n); });
}

}  // namespace
}  // namespace qv::can
