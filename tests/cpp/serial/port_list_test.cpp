/*
 * Feeds hand-built port records through a fake source into the listing functions, then compares
 * the port names that come out, the messages logged on the way and the JSON text. Names are sorted
 * before they are compared, so the order in which ports are returned is not checked. Log checks
 * read the capture shared by the whole process, so it is cleared before a listing whose messages
 * matter. Only the last test asks the real machine for its ports.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "serial/port_list.hpp"
#include "support/log_capture.hpp"

namespace qv::serial {
namespace {

using testing::LogCapture;

// Stands in for the operating system's port enumeration. It hands out a copy of its list on each
// call, so one source can be listed several times within a test with the same result.
class FakeSource final : public PortSource {
public:
    explicit FakeSource(std::vector<PortRecord> ports) : ports_(std::move(ports)) {}
    Result<std::vector<PortRecord>> enumerate() override {
        if (fail_) return qv::fail("no permission");
        return ports_;
    }
    // Checked before the list is looked at, so a source with this set reports an error whatever
    // ports it holds. Set it after construction and before listing.
    bool fail_ = false;

private:
    std::vector<PortRecord> ports_;
};

// Serial number and interface number are absent unless given. The dual-channel cases depend on
// that difference: ports without a serial number are not grouped into one chip.
PortRecord usb(std::string name, std::uint16_t vid, std::uint16_t pid, std::optional<std::string> serial = {},
               std::optional<int> intf = {}) {
    PortRecord p;
    p.port_name = std::move(name);
    p.kind = PortKind::Usb;
    p.vid = vid;
    p.pid = pid;
    p.serial_number = std::move(serial);
    p.interface_number = intf;
    return p;
}

// The sort is by character, so "/dev/ttyUSB10" comes before "/dev/ttyUSB2". Expected lists must be
// written in that order.
std::vector<std::string> names(const std::vector<PortRecord>& ports) {
    std::vector<std::string> out;
    for (const auto& p : ports) out.push_back(p.port_name);
    std::sort(out.begin(), out.end());
    return out;
}

using Names = std::vector<std::string>;

TEST(PortListTest, BridgeAndPathRules) {
    PortRecord pci;
    pci.port_name = "/dev/ttyS0";
    pci.kind = PortKind::Pci;
    FakeSource src({
        usb("/dev/cu.SLAB_USBtoUART", 0x10C4, 0xEA60),
        usb("/dev/ttyUSB3", 0x10C4, 0xEA60),
        usb("/dev/serial/by-id/x", 0x067B, 0x2303),  // known bridge, wrong path prefix
        usb("/dev/ttyACM0", 0x1234, 0x5678),         // unknown vendor
        usb("/dev/ttyUSB4", 0x067B, 0x23A3),
        pci,
    });
    EXPECT_EQ(names(list_serial_ports(src)), (Names{"/dev/ttyUSB3", "/dev/ttyUSB4"}));
    // The wider list drops the bridge requirement, so the unknown vendor and the by-id path come
    // back. The PCI port stays out for its kind, and the /dev/cu. name stays out although it is a
    // USB record.
    EXPECT_EQ(names(list_usb_serial_ports(src)),
              (Names{"/dev/serial/by-id/x", "/dev/ttyACM0", "/dev/ttyUSB3", "/dev/ttyUSB4"}));
    // Both ids have to match: /dev/ttyUSB4 shares vendor 0x067B but has product 0x23A3, so it is
    // left out.
    EXPECT_EQ(names(usb_ports_matching(0x067B, 0x2303, src)), (Names{"/dev/serial/by-id/x"}));
}

TEST(PortListTest, FtdiDualChannelKeepsOnePortPerChip) {
    struct Case {
        const char* what;
        std::vector<PortRecord> ports;
        Names expected;
        // True when a port is picked as channel A, by interface 0 or by a name ending in 0, and
        // another port of that chip is dropped. The fallback to the first name logs nothing.
        bool logs_keep;
    };
    // With two chips, A keeps ttyUSB0 by its final 0, while B has no such name and falls back to
    // ttyUSB2. One logged choice is enough for logs_keep to be true. In the interface case
    // ttyUSB10 loses despite its final 0, because interface numbers take precedence over names.
    const Case cases[] = {
        {"name ending in 0 wins",
         {usb("/dev/ttyUSB1", 0x0403, 0x6010, "FT1"), usb("/dev/ttyUSB0", 0x0403, 0x6010, "FT1")},
         {"/dev/ttyUSB0"},
         true},
        {"neither ends in 0: first by name, no log",
         {usb("/dev/ttyUSB3", 0x0403, 0x6010, "FT1"), usb("/dev/ttyUSB2", 0x0403, 0x6010, "FT1")},
         {"/dev/ttyUSB2"},
         false},
        {"no serial numbers: both kept",
         {usb("/dev/ttyUSB0", 0x0403, 0x6010), usb("/dev/ttyUSB1", 0x0403, 0x6010)},
         {"/dev/ttyUSB0", "/dev/ttyUSB1"},
         false},
        {"interface 0 is channel A whatever the name",
         {usb("/dev/ttyUSB10", 0x0403, 0x6010, "FT1", 1), usb("/dev/ttyUSB11", 0x0403, 0x6010, "FT1", 0)},
         {"/dev/ttyUSB11"},
         true},
        {"two chips, one port each",
         {usb("/dev/ttyUSB0", 0x0403, 0x6010, "A"), usb("/dev/ttyUSB1", 0x0403, 0x6010, "A"),
          usb("/dev/ttyUSB2", 0x0403, 0x6010, "B"), usb("/dev/ttyUSB3", 0x0403, 0x6010, "B")},
         {"/dev/ttyUSB0", "/dev/ttyUSB2"},
         true},
        {"single FTDI port with a serial number",
         {usb("/dev/ttyUSB7", 0x0403, 0x6001, "S")},
         {"/dev/ttyUSB7"},
         false},
    };
    for (const auto& c : cases) {
        // Without this, a message from an earlier case would count for the present one and the
        // cases that expect silence would fail.
        LogCapture::get().clear();
        FakeSource src(c.ports);
        EXPECT_EQ(names(list_serial_ports(src)), c.expected) << c.what;
        bool logged = false;
        for (const auto& m : LogCapture::get().messages(log::Level::Debug)) {
            logged |= m.starts_with("FTDI dual-channel: keeping ");
        }
        EXPECT_EQ(logged, c.logs_keep) << c.what;
    }
    // The grouping applies to the bridge list only.
    FakeSource src({usb("/dev/ttyUSB0", 0x0403, 0x6010, "FT1"), usb("/dev/ttyUSB1", 0x0403, 0x6010, "FT1")});
    EXPECT_EQ(names(usb_ports_matching(0x0403, 0x6010, src)), (Names{"/dev/ttyUSB0", "/dev/ttyUSB1"}));
    LogCapture::get().clear();
    list_serial_ports(src);
    EXPECT_TRUE(LogCapture::get().contains(log::Level::Debug,
                                           "FTDI dual-channel: keeping /dev/ttyUSB0 (channel A), skipping 1 other(s)"));
}

TEST(PortListTest, FailureAndEmptyListsAndJson) {
    LogCapture::get().clear();
    FakeSource broken({});
    broken.fail_ = true;
    EXPECT_TRUE(list_serial_ports(broken).empty());
    // A failed enumeration reaches the caller as an empty list, so this message is what tells it
    // apart from a machine with no ports.
    EXPECT_TRUE(LogCapture::get().contains(log::Level::Info, "Error getting available ports: no permission"));

    LogCapture::get().clear();
    FakeSource none({});
    EXPECT_EQ(ports_json(list_serial_ports(none)), "[]");
    // The heading is logged even when no port follows it.
    EXPECT_TRUE(LogCapture::get().contains(log::Level::Debug, "usb ports:\n"));

    // Only the name goes into the JSON; the ids 1 and 2 do not appear. The second name holds a
    // quote, a backslash and a line feed, which come out as three separate escapes.
    EXPECT_EQ(ports_json({usb("/dev/ttyUSB0", 1, 2), usb("/dev/we\"ird\\\n", 1, 2)}),
              R"([{"port_name":"/dev/ttyUSB0"},{"port_name":"/dev/we\"ird\\\n"}])");
}

TEST(PortListTest, SystemSourceNeverFails) {
    // This machine may or may not have USB serial ports; the call itself must not fail.
    auto ports = list_serial_ports();
    for (const auto& p : ports) EXPECT_TRUE(p.port_name.starts_with("/dev/tty"));
}

}  // namespace
}  // namespace qv::serial
