/*
 * Computes CRC-32 and CRC-16 checksums and turns bytes and 16-bit registers into words or text.
 * The three CRC-32 functions mix in one little-endian word at a time, by table or bit by bit; from
 * the same start value they agree whenever the length is a multiple of 4, and differ only over a
 * shorter tail. Both tables are built at compile time. The register functions pass each byte
 * through append_code_point, so their output is valid UTF-8 for any input.
 */
#include "utils/crc.hpp"

#include <fmt/core.h>

namespace qv {

namespace {

constexpr std::uint32_t kCrc32Poly = 0x04C11DB7;

constexpr std::array<std::uint32_t, 256> make_crc32_table() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        // The byte sits at the top because this CRC shifts left. Entry 1 reaches the top bit after
        // seven shifts, and the eighth yields the polynomial itself, 0x04C11DB7.
        std::uint32_t c = i << 24;
        for (int b = 0; b < 8; ++b) c = (c & 0x80000000u) ? (c << 1) ^ kCrc32Poly : c << 1;
        t[i] = c;
    }
    return t;
}

constexpr std::array<std::uint16_t, 256> make_crc16_table() {
    std::array<std::uint16_t, 256> t{};
    for (std::uint16_t i = 0; i < 256; ++i) {
        std::uint16_t c = i;
        // This CRC shifts right, so the polynomial 0x8005 appears bit-reversed as 0xA001. Entry
        // 128 becomes 1 after seven shifts and 0xA001 after the eighth.
        for (int b = 0; b < 8; ++b) c = (c & 1) ? static_cast<std::uint16_t>((c >> 1) ^ 0xA001) : c >> 1;
        t[i] = c;
    }
    return t;
}

constexpr auto kCrc32Table = make_crc32_table();
constexpr auto kCrc16Table = make_crc16_table();

// The caller must keep i + n within the data and n at most 4. Bytes not read stay zero: 01 02 with
// n = 2 gives 0x00000201.
std::uint32_t le_word(std::span<const std::uint8_t> d, std::size_t i, std::size_t n) {
    std::uint32_t w = 0;
    for (std::size_t k = 0; k < n; ++k) w |= static_cast<std::uint32_t>(d[i + k]) << (8 * k);
    return w;
}

void append_code_point(std::string& out, std::uint8_t b) {
    if (b < 0x80) {
        out.push_back(static_cast<char>(b));
    } else {
        // Values from 0x80 up need two bytes: 0xE9 becomes C3 A9.
        out.push_back(static_cast<char>(0xC0 | (b >> 6)));
        out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
}

}  // namespace

std::uint32_t crc32_words(std::span<const std::uint8_t> data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i + 4 <= data.size(); i += 4) {
        crc ^= le_word(data, i, 4);
        // The table step consumes the top byte first, so within each word data[i + 3] enters the
        // CRC before data[i].
        for (int k = 0; k < 4; ++k) crc = (crc << 8) ^ kCrc32Table[crc >> 24];
    }
    return crc;
}

std::uint32_t crc32_words_bitwise(std::span<const std::uint8_t> data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < data.size(); i += 4) {
        crc ^= le_word(data, i, std::min<std::size_t>(4, data.size() - i));
        for (int b = 0; b < 32; ++b) crc = (crc & 0x80000000u) ? (crc << 1) ^ kCrc32Poly : crc << 1;
    }
    return crc;
}

std::uint32_t crc32_words_update(std::uint32_t crc, std::span<const std::uint8_t> data) {
    for (std::size_t i = 0; i < data.size(); i += 4) {
        // A short piece is padded with zeros to a full word, which is why only the last one may
        // have a length that isn't a multiple of 4.
        crc ^= le_word(data, i, std::min<std::size_t>(4, data.size() - i));
        for (int k = 0; k < 4; ++k) crc = (crc << 8) ^ kCrc32Table[crc >> 24];
    }
    return crc;
}

std::uint16_t crc16_modbus(std::span<const std::uint8_t> data) {
    std::uint16_t crc = 0xFFFF;
    // The low byte of the CRC picks the entry, matching the right shift. Empty data returns
    // 0xFFFF.
    for (std::uint8_t b : data) crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrc16Table[(crc ^ b) & 0xFF]);
    return crc;
}

std::array<std::uint16_t, 10> bytes_to_be_words(std::span<const std::uint8_t> data) {
    std::array<std::uint16_t, 10> words{};
    for (std::size_t w = 0; w < words.size() && 2 * w < data.size(); ++w) {
        std::uint16_t hi = data[2 * w];
        // An odd last byte becomes the high half of its word: 41 42 43 gives 0x4142, 0x4300 and
        // eight zero words.
        std::uint16_t lo = 2 * w + 1 < data.size() ? data[2 * w + 1] : 0;
        words[w] = static_cast<std::uint16_t>(hi << 8 | lo);
    }
    return words;
}

std::string register_to_chars(std::uint16_t reg) {
    std::string out;
    append_code_point(out, static_cast<std::uint8_t>(reg >> 8));
    append_code_point(out, static_cast<std::uint8_t>(reg & 0xFF));
    return out;
}

std::string registers_to_string(std::span<const std::uint16_t> regs) {
    std::string out;
    // A starting size only: bytes from 0x80 up take two each, so the string may still grow.
    out.reserve(regs.size() * 2);
    for (std::uint16_t r : regs) {
        append_code_point(out, static_cast<std::uint8_t>(r >> 8));
        append_code_point(out, static_cast<std::uint8_t>(r & 0xFF));
    }
    // NUL is one byte in UTF-8 and never part of a multi-byte sequence.
    while (!out.empty() && out.back() == '\0') out.pop_back();
    return out;
}

std::vector<std::string> format_hex_bytes(std::span<const std::uint8_t> data) {
    std::vector<std::string> out;
    out.reserve(data.size());
    for (std::uint8_t b : data) out.push_back(fmt::format("0x{:02x}", b));
    return out;
}

}  // namespace qv
