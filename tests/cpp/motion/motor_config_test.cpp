/*
 * Checks how rows of 16-bit words become action items, and how turbo settings and the unit mode
 * are decoded, all without a device. The hand type fixes the width of an action row, but the
 * parser sees only the row, so its length has to select the wide or the narrow layout.
 */
#include <gtest/gtest.h>

#include <vector>

#include "halvex/api/action.hpp"
#include "halvex/api/motor_config.hpp"

namespace qv::halvex::api {
namespace {

using U16 = std::vector<std::uint16_t>;
using I16 = std::vector<std::int16_t>;

// 27 words are three header words and four lists of six; 20 are two header words and three lists.
// The cases cover both edges of the wide range, 2/3 and 19/20.
TEST(ActionRows, WidthFollowsTheGeneration) {
    struct Case {
        std::uint8_t h;
        std::size_t width;
    };
    for (const Case& c : {Case{0, 20}, Case{1, 20}, Case{2, 20}, Case{3, 27}, Case{4, 27}, Case{10, 27}, Case{19, 27},
                          Case{20, 20}, Case{23, 20}, Case{255, 20}})
        EXPECT_EQ(action_row_width(c.h), c.width) << int(c.h);
}

TEST(ActionRows, WideRowCarriesModeAndDurations) {
    // Only the low byte counts in the index and mode words: 0x0105 gives 5 and 0x0203 gives 3.
    U16 row = {0x0105, 700, 0x0203};
    for (std::uint16_t v : {10, 20, 30, 40, 50, 60}) row.push_back(v);           // positions
    for (std::uint16_t v : {1, 2, 3, 4, 5, 6}) row.push_back(v);                 // durations
    for (std::uint16_t v : {0xFFF6, 1, 0x8000, 0x7FFF, 0, 2}) row.push_back(v);  // speeds
    for (std::uint16_t v : {9, 8, 7, 6, 5, 0xFFFF}) row.push_back(v);            // currents
    const auto item = action_item_from_row(row);
    EXPECT_EQ(item.index, 5);
    EXPECT_EQ(item.duration, 700);
    EXPECT_EQ(item.mode, 3);
    EXPECT_EQ(item.positions, (U16{10, 20, 30, 40, 50, 60}));
    EXPECT_EQ(item.durations, (U16{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(item.speeds, (I16{-10, 1, -32768, 32767, 0, 2}));
    EXPECT_EQ(item.currents, (I16{9, 8, 7, 6, 5, -1}));
}

// With no words to read them from, the mode becomes 0 and the durations six zeros, so the item
// keeps the shape of a wide one.
TEST(ActionRows, NarrowRowHasNoModeNorDurations) {
    U16 row = {0x0302, 65535};
    for (std::uint16_t v : {100, 0, 100, 0, 100, 0}) row.push_back(v);
    for (std::uint16_t v : {0xFFFF, 0, 0, 0, 0, 1}) row.push_back(v);
    for (std::uint16_t v : {4, 4, 4, 4, 4, 0xFFFE}) row.push_back(v);
    const auto item = action_item_from_row(row);
    EXPECT_EQ(item.index, 2);
    EXPECT_EQ(item.duration, 65535);
    EXPECT_EQ(item.mode, 0);
    EXPECT_EQ(item.positions, (U16{100, 0, 100, 0, 100, 0}));
    EXPECT_EQ(item.durations, U16(6, 0));
    EXPECT_EQ(item.speeds, (I16{-1, 0, 0, 0, 0, 1}));
    EXPECT_EQ(item.currents, (I16{4, 4, 4, 4, 4, -2}));
}

// 19 is one word short of the narrow layout, and it throws instead of returning an error.
TEST(ActionRows, ShorterRowIsAProgrammingError) {
    const U16 row(19, 0);
    EXPECT_THROW((void)action_item_from_row(row), Panic);
}

// 258 is 0x0102 and 772 is 0x0304, so the duration goes out as 4, 3 and the interval as 2, 1.
// Decoding needs four bytes and ignores the rest.
TEST(TurboConfigBytes, DurationFirstEachLittleEndian) {
    EXPECT_EQ(turbo_config_bytes({258, 772}), (std::vector<std::uint8_t>{4, 3, 2, 1}));
    EXPECT_EQ(turbo_config_bytes({65535, 0}), (std::vector<std::uint8_t>{0, 0, 255, 255}));
    const std::vector<std::uint8_t> back{4, 3, 2, 1, 0, 0, 0};
    auto cfg = turbo_config_from_bytes(back);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->interval, 258);
    EXPECT_EQ(cfg->duration, 772);
    const std::vector<std::uint8_t> three{4, 3, 2};
    auto short_reply = turbo_config_from_bytes(three);
    ASSERT_FALSE(short_reply);
    EXPECT_EQ(short_reply.error().message(), "Invalid TurboConfig length: 3");
}

// 257 is 0x0101 and so counts as 1, while 256 has a low byte of 0.
TEST(UnitMode, OnlyTheLowByteOneIsPhysical) {
    EXPECT_EQ(unit_mode_from(1), FingerUnitMode::Physical);
    EXPECT_EQ(unit_mode_from(257), FingerUnitMode::Physical);
    EXPECT_EQ(unit_mode_from(0), FingerUnitMode::Normalized);
    EXPECT_EQ(unit_mode_from(2), FingerUnitMode::Normalized);
    EXPECT_EQ(unit_mode_from(256), FingerUnitMode::Normalized);
}

}  // namespace
}  // namespace qv::halvex::api
