/*
 * Builds device records through the two constructors, converts them to the Python-facing form and
 * back, and prints that form as text. The two forms differ in how they hold the bit rate: a plain
 * number on one side, a rate code on the other. A round trip is therefore exact only for rates
 * that have a code, and the tests cover both outcomes.
 */
#include <gtest/gtest.h>

#include "halvex/device_scanner.hpp"

namespace qv::halvex {
namespace {

// Fixes the SKU, hardware type and firmware text, so that callers vary the serial number alone.
DeviceInfo info(std::string sn) {
    return DeviceInfo{SkuType::SmallLeft, HalvexHardwareType::Zelto2TouchPressure, std::move(sn), "V2.3.0"};
}

TEST(DetectedDeviceTest, ConstructorsTakeTheIdentityAndTheirRates) {
    const DetectedDevice modbus = new_detected_device("/dev/ttyUSB0", HalvexProtocolType::Modbus, 0x7E, 460800,
                                                      info("QVXTR2406006"));
    // The 0 after the bit rate is data_baudrate, which this constructor takes no argument for.
    EXPECT_EQ(modbus, (DetectedDevice{HalvexProtocolType::Modbus, "/dev/ttyUSB0", 0x7E, 460800, 0,
                                      HalvexHardwareType::Zelto2TouchPressure, SkuType::SmallLeft, "QVXTR2406006",
                                      "V2.3.0"}));

    const DetectedDevice canfd = new_detected_canfd_device("nermont:0", 0x7F, 2000000, info("QVXR1"));
    EXPECT_EQ(canfd.protocol_type, HalvexProtocolType::CanFd);
    // The rate passed in goes to data_baudrate, while baudrate is 1000000 without being given.
    EXPECT_EQ(canfd.baudrate, 1000000u);
    EXPECT_EQ(canfd.data_baudrate, 2000000u);
    EXPECT_EQ(canfd.serial_number, "QVXR1");
    // An empty identity text is still a value the hand reported.
    EXPECT_EQ(new_detected_device("p", HalvexProtocolType::Can, 1, 1000000, info("")).serial_number, "");
}

// A rate without a code becomes Baud115200, so the way back loses it: 9600 goes out and 115200
// returns. The back column therefore differs from bits in the last three rows.
TEST(DetectedDeviceTest, BitRatesMapToRateCodesAndBack) {
    using B = Baudrate;
    struct Case {
        std::uint32_t bits;
        B code;
        std::uint32_t back;
    };
    const Case cases[] = {
        {19200, B::Baud19200, 19200},     {57600, B::Baud57600, 57600},     {115200, B::Baud115200, 115200},
        {460800, B::Baud460800, 460800},  {1000000, B::Baud1Mbps, 1000000}, {2000000, B::Baud2Mbps, 2000000},
        {5000000, B::Baud5Mbps, 5000000}, {9600, B::Baud115200, 115200},    {0, B::Baud115200, 115200},
        {4000000, B::Baud115200, 115200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        DetectedDevice d;
        d.baudrate = c.bits;
        d.port_name = "/dev/ttyUSB1";
        const PyDetectedDevice py = detected_device_to_python(d);
        EXPECT_EQ(py.baudrate, c.code);
        EXPECT_EQ(py.port_name, "/dev/ttyUSB1");
        const DetectedDevice again = detected_device_from_python(py);
        EXPECT_EQ(again.baudrate, c.back);
        EXPECT_EQ(again.port_name, d.port_name);
    }
}

// The base rate here is 1000000, which has a code, so the device survives the round trip
// unchanged. The data rate stays a plain number on both sides and needs no code.
TEST(DetectedDeviceTest, EveryOtherFieldCrossesUnchanged) {
    const DetectedDevice d = new_detected_canfd_device("/dev/ttyACM3", 0x7F, 5000000, info("QVXTR2406006"));
    const PyDetectedDevice py = detected_device_to_python(d);
    EXPECT_EQ(py, (PyDetectedDevice{HalvexProtocolType::CanFd, "/dev/ttyACM3", 0x7F, Baudrate::Baud1Mbps, 5000000,
                                    HalvexHardwareType::Zelto2TouchPressure, SkuType::SmallLeft, "QVXTR2406006",
                                    "V2.3.0"}));
    EXPECT_EQ(detected_device_from_python(py), d);
}

// The slave ID prints as two upper-case hex digits, so 10 gives 0x0A. A missing serial number
// prints None, while an empty one prints Some("").
TEST(DetectedDeviceTest, Repr) {
    struct Case {
        PyDetectedDevice d;
        const char* repr;
    };
    PyDetectedDevice quoted{HalvexProtocolType::Protobuf, "/dev/it's", 10, Baudrate::Baud115200, 0, {}, {},
                            "A\"B\\C\nD\x01", {}};
    const Case cases[] = {
        {{HalvexProtocolType::Modbus, "/dev/ttyUSB0", 1, Baudrate::Baud460800, 0, {}, {}, {}, {}},
         "DetectedDevice(protocol=Modbus, port='/dev/ttyUSB0', slave_id=0x01, baudrate=Baud460800, sn=None)"},
        {{HalvexProtocolType::CanFd, "nermont:0", 126, Baudrate::Baud1Mbps, 2000000, {}, {}, "QVXR2405", "V2"},
         "DetectedDevice(protocol=CanFd, port='nermont:0', slave_id=0x7E, baudrate=Baud1Mbps, sn=Some(\"QVXR2405\"))"},
        {quoted,
         "DetectedDevice(protocol=Protobuf, port='/dev/it's', slave_id=0x0A, baudrate=Baud115200, "
         "sn=Some(\"A\\\"B\\\\C\\nD\\u0001\"))"},
        {{HalvexProtocolType::EtherCAT, "", 255, Baudrate::Baud5Mbps, 0, {}, {}, "", {}},
         "DetectedDevice(protocol=EtherCAT, port='', slave_id=0xFF, baudrate=Baud5Mbps, sn=Some(\"\"))"},
    };
    for (const auto& c : cases) EXPECT_EQ(detected_device_repr(c.d), c.repr);
}

}  // namespace
}  // namespace qv::halvex
