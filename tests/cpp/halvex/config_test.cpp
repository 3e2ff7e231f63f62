/*
 * Maps serial numbers to hardware type codes by running one table of strings through
 * hardware_type_from_sn, then compares the returned code and the log output. The log capture is
 * shared between rows, so it is cleared before a call and read after it.
 */
#include <gtest/gtest.h>

#include <string>

#include "halvex/config.hpp"
#include "support/log_capture.hpp"

namespace qv::halvex {
namespace {

using testing::LogCapture;

struct SnCase {
    std::string sn;
    int code;
    // Kept apart from the code because 10 alone is ambiguous: "QVX" gives 10 silently, while
    // "QVV3Z" gives 10 with a warning.
    bool warns;
};

TEST(HardwareTypeFromSnTest, PrefixRulesInOrder) {
    // The last row passes its length, 6, explicitly; built from the bare literal, the string would
    // end at the NUL and repeat the "QVMR" row.
    const SnCase cases[] = {
        // Zelto1: side letter after the prefix
        {"QVMRL", 1, false},
        {"QVMRR0001", 1, false},
        {"QVMRl", 10, true},  // case-sensitive
        {"QVMR", 10, true},   // marker missing
        {"QVMEL123", 3, false},
        {"QVMER", 3, false},
        {"QVMEX", 10, true},
        // Touch variants: side and generation digit
        {"QVMTR1xyz", 2, false},
        {"QVMTL1", 2, false},
        {"QVMTR2xyz", 4, false},
        {"QVMTL2", 4, false},
        {"QVMTR3", 10, true},
        {"QVMTR", 10, true},  // five bytes: neither touch rule
        // Zelto2: "QVXT" + side before the bare "QVX"
        {"QVXTL", 11, false},
        {"QVXTR0042", 11, false},
        {"QVXTX", 10, false},
        {"QVXT", 10, false},
        {"QVX", 10, false},
        {"QVX2025", 10, false},
        // Zelto3
        {"QVV3B01", 20, false},
        {"QVV3P", 21, false},
        {"QVV3U9", 22, false},
        {"QVV3A", 23, false},
        {"QVV3Z", 10, true},
        {"QVV3", 10, true},
        // Nothing recognisable
        {"QV", 10, true},
        {"", 10, true},
        {"ABCDEFG", 10, true},
        {"qvmrl", 10, true},
        {std::string("QVMR\0L", 6), 10, true},
    };
    for (const auto& c : cases) {
        LogCapture::get().clear();
        EXPECT_EQ(to_value(hardware_type_from_sn(c.sn)), c.code) << '"' << c.sn << '"';
        const auto records = LogCapture::get().records();
        if (c.warns) {
            // ASSERT rather than EXPECT, because records[0] is read next and must exist.
            ASSERT_EQ(records.size(), 1u) << c.sn;
            EXPECT_EQ(records[0].level, log::Level::Warn);
            EXPECT_EQ(records[0].target, "qv_halvex_sdk::halvex::config");
            EXPECT_EQ(records[0].message, "Unknown SN format: " + c.sn);
        } else {
            EXPECT_TRUE(records.empty()) << c.sn;
        }
    }
}

}  // namespace
}  // namespace qv::halvex
