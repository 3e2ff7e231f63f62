// The USB-port detection sequences over a listed set of ports, with simulated hands on ptys.
#include <gtest/gtest.h>

#include <algorithm>

#include "../../tools/listed_ports.hpp"
#include "links/sim_process.hpp"
#include "modbus/device_ctx_detect.hpp"
#include "support/log_capture.hpp"
#include "utils/runtime.hpp"

namespace qv::modbus {
namespace {

using testing::ListedPorts;
using testing::LogCapture;
using testing::SimProcess;

// Links whose names start with /dev/tty, as the port list asks, to the simulators' ptys.
class TtyLinks {
public:
    // Symlinks outlive the process unless removed, so the names made by link() are deleted here.
    ~TtyLinks() {
        for (const auto& l : links_) ::unlink(l.c_str());
    }
    // The process ID and the running index keep names apart between processes and within one
    // object. A leftover link of the same name is removed first, since symlink fails on an
    // existing path. An empty result means that the link could not be made, and the callers then
    // skip the test.
    std::string link(const std::string& target) {
        std::string name = "/dev/ttyQVDETECT" + std::to_string(::getpid()) + "_" + std::to_string(links_.size());
        ::unlink(name.c_str());
        if (::symlink(target.c_str(), name.c_str()) != 0) return {};
        links_.push_back(name);
        return name;
    }

private:
    std::vector<std::string> links_;
};

// Packs text into ten registers of two characters each, high byte first, padded with zeros and cut
// after 20 characters. "V2" becomes 0x56 << 8 | 0x32, which is 22066. The casts to unsigned char
// stop bytes above 127 from turning negative.
std::vector<std::string> text_registers(const std::string& text) {
    std::vector<std::string> regs;
    for (std::size_t i = 0; i < 20; i += 2) {
        const int hi = i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
        const int lo = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        regs.push_back(std::to_string(hi << 8 | lo));
    }
    return regs;
}

// Gives the simulator's command line: the word input, slave ID, first address, then the ten
// register values in decimal.
std::string input_command(int slave, int address, const std::string& text) {
    std::string cmd = "input " + std::to_string(slave) + " " + std::to_string(address);
    for (const auto& r : text_registers(text)) cmd += " " + r;
    return cmd;
}

// Gives -1 for a line that is absent, so an order check with "less than" also needs a check that
// the first position is not negative.
std::ptrdiff_t position(const std::vector<std::string>& lines, const std::string& line) {
    auto it = std::find(lines.begin(), lines.end(), line);
    return it == lines.end() ? -1 : it - lines.begin();
}

TEST(UsbDetectionTest, ListedPortsAreTriedInOrderUntilOneAnswers) {
    // This simulator speaks Protobuf, so the Modbus probes on the first port get no usable answer
    // and detection has to move on.
    SimProcess silent("sim.protobuf_hand", {"--slave", "10"});
    SimProcess hand({0x7E});
    // The hand holds a serial number at 3010 and a version text at 3000. Detection reads ten
    // registers from each, in this order, as the request list at the end shows.
    hand.command(input_command(0x7E, 3010, "QVXR24050004"));
    hand.command(input_command(0x7E, 3000, "V2.1.0"));
    TtyLinks links;
    const std::string first = links.link(silent.port());
    const std::string second = links.link(hand.port());
    if (first.empty() || second.empty()) GTEST_SKIP() << "cannot create links under /dev";
    ListedPorts ports({first, second});

    // The log capture is shared by the tests in the process, so older messages must go before
    // detection runs, or the count of warnings below could be wrong.
    LogCapture::get().clear();
    auto found = rt::block_on(auto_detect_usb(UsbDetection::ModbusZelto2, std::nullopt, true, ports));
    ASSERT_TRUE(found) << found.error().full();
    EXPECT_EQ(*found, (PortProbeResult{second, HalvexProtocolType::Modbus, Baudrate::Baud460800, 0x7E}));

    auto& log = LogCapture::get();
    const auto warns = log.messages(log::Level::Warn);
    EXPECT_EQ(std::count(warns.begin(), warns.end(), "Found multiple USB ports, will try each one"), 1);
    const auto infos = log.messages(log::Level::Info);
    const auto debugs = log.messages(log::Level::Debug);
    // Both ports must be announced, in list order. The next check rules out a missing first line,
    // whose -1 would pass here.
    EXPECT_LT(position(infos, "Trying port: " + first), position(infos, "Trying port: " + second));
    EXPECT_GE(position(infos, "Trying port: " + first), 0);
    EXPECT_GE(position(debugs, "Failed to detect device on port " + first + ": Failed to detect Zelto2 device on port: " +
                                   first),
              0);
    EXPECT_GE(position(infos, "Successfully detected device on port: " + second), 0);
    // The hand answered at the first rate and id: nothing else reached it.
    EXPECT_EQ(hand.requests(), (std::vector<std::string>{"126:4:3010:10", "126:4:3000:10"}));
}

TEST(UsbDetectionTest, ExhaustedAndEmptyListsFailWithTheirTexts) {
    SimProcess silent("sim.protobuf_hand", {"--slave", "10"});
    TtyLinks links;
    const std::string port = links.link(silent.port());
    if (port.empty()) GTEST_SKIP() << "cannot create links under /dev";
    ListedPorts one({port});
    ListedPorts none({});

    LogCapture::get().clear();
    auto r = rt::block_on(auto_detect_usb(UsbDetection::ModbusZelto3, std::nullopt, true, one));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "Failed to detect Modbus Zelto3 device on any available port");
    EXPECT_TRUE(LogCapture::get().contains(log::Level::Debug, "Failed to detect Zelto3 device on port " + port +
                                                                  ": Failed to detect Zelto3 device on port: " + port));
    // With one listed port the warning about multiple ports must not appear.
    EXPECT_TRUE(LogCapture::get().messages(log::Level::Warn).empty());

    // An empty list gives the same text for these four kinds of detection, unlike a list whose
    // ports were tried without success.
    for (auto which : {UsbDetection::Device, UsbDetection::ModbusZelto1, UsbDetection::ModbusZelto2,
                       UsbDetection::ModbusZelto3}) {
        auto empty = rt::block_on(auto_detect_usb(which, std::nullopt, true, none));
        ASSERT_FALSE(empty);
        EXPECT_EQ(empty.error().full(), "No available port found");
    }
}

}  // namespace
}  // namespace qv::modbus
