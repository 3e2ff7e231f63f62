/*
 * Pins the checksum functions to known values and checks how text is packed into 16-bit registers
 * and read back. The table-driven and bitwise 32-bit forms are compared with each other, since
 * they agree on whole words and differ on leftover bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/crc.hpp"

namespace qv {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(CrcTest, KnownCheckValues) {
    const std::vector<std::uint8_t> zero_word{0, 0, 0, 0};
    EXPECT_EQ(crc32_words(zero_word), 0xC704DD7Bu);
    EXPECT_EQ(crc32_words({}), 0xFFFFFFFFu);
    // Three bytes do not fill a word, so nothing is processed and the starting value comes back,
    // as for empty input.
    EXPECT_EQ(crc32_words(bytes("abc")), 0xFFFFFFFFu);
    EXPECT_EQ(crc32_words_bitwise({}), 0xFFFFFFFFu);
    // "123456789" is the customary check string for CRC algorithms.
    EXPECT_EQ(crc16_modbus(bytes("123456789")), 0x4B37);
    EXPECT_EQ(crc16_modbus({}), 0xFFFF);
    const std::vector<std::uint8_t> req{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
    EXPECT_EQ(crc16_modbus(req), 0xCDC5);
}

TEST(CrcTest, WordCrcIgnoresTailButBitwiseZeroExtendsIt) {
    const std::vector<std::uint8_t> five{1, 2, 3, 4, 5};
    const std::vector<std::uint8_t> four{1, 2, 3, 4};
    const std::vector<std::uint8_t> padded{1, 2, 3, 4, 5, 0, 0, 0};
    EXPECT_EQ(crc32_words(five), crc32_words(four));
    EXPECT_NE(crc32_words_bitwise(five), crc32_words(five));
    EXPECT_EQ(crc32_words_bitwise(five), crc32_words(padded));
    // Table-driven and bitwise forms agree on whole words of varied content.
    std::vector<std::uint8_t> data(256);
    // 37 is odd, so the 256 steps modulo 256 produce each byte value exactly once.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 11);
    EXPECT_EQ(crc32_words(data), crc32_words_bitwise(data));
}

TEST(RegisterTextTest, WordsAndStrings) {
    auto ab = bytes_to_be_words(bytes("AB"));
    EXPECT_EQ(ab[0], 0x4142);
    for (std::size_t i = 1; i < 10; ++i) EXPECT_EQ(ab[i], 0);
    auto abc = bytes_to_be_words(bytes("ABC"));
    EXPECT_EQ(abc[0], 0x4142);
    EXPECT_EQ(abc[1], 0x4300);
    auto long_text = bytes_to_be_words(bytes("ABCDEFGHIJKLMNOPQRSTUVWXY"));
    // Word 9 holds letters 19 and 20, S and T, with the earlier letter in the high byte.
    EXPECT_EQ(long_text[9], 0x5354);

    const std::vector<std::uint16_t> abc_regs{0x4142, 0x4300, 0x0000};
    // Trailing zero bytes are trimmed, both the low half of 0x4300 and the whole last register. A
    // leading zero is kept, as the next case shows.
    EXPECT_EQ(registers_to_string(abc_regs), "ABC");
    const std::vector<std::uint16_t> leading_nul{0x0041};
    EXPECT_EQ(registers_to_string(leading_nul), std::string("\0A", 2));
    const std::vector<std::uint16_t> latin{0xC3A9};
    // Each byte becomes a character of its own, so C3 A9 gives two characters and is not read as
    // UTF-8 for one.
    EXPECT_EQ(registers_to_string(latin), "\u00C3\u00A9");
    EXPECT_EQ(registers_to_string({}), "");
    // Unlike registers_to_string, this keeps the trailing zero; the explicit length 2 lets the
    // expected string contain it.
    EXPECT_EQ(register_to_chars(0x4100), std::string("A\0", 2));
    const std::vector<std::uint8_t> hex_in{0x0a, 0xff};
    EXPECT_EQ(format_hex_bytes(hex_in), (std::vector<std::string>{"0x0a", "0xff"}));
}

}  // namespace
}  // namespace qv
