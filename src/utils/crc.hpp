// CRC and register-text routines shared by the links and the protocols.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qv {

// CRC-32/MPEG-2 over little-endian 32-bit words; bytes after the last whole word are ignored.
std::uint32_t crc32_words(std::span<const std::uint8_t> data);
// The same CRC bit by bit; a trailing partial word is zero-extended instead of ignored.
std::uint32_t crc32_words_bitwise(std::span<const std::uint8_t> data);
// crc32_words_bitwise in pieces: start from 0xFFFFFFFF and feed consecutive pieces, each but
// the last a multiple of 4 bytes long.
std::uint32_t crc32_words_update(std::uint32_t crc, std::span<const std::uint8_t> data);
// CRC-16/MODBUS; the low byte goes first on the wire.
std::uint16_t crc16_modbus(std::span<const std::uint8_t> data);

// Text bytes packed two per big-endian word, zero padded or cut to exactly ten words.
std::array<std::uint16_t, 10> bytes_to_be_words(std::span<const std::uint8_t> data);
// One register as two characters (high byte first), each byte taken as a code point 0-255,
// returned as UTF-8.
std::string register_to_chars(std::uint16_t reg);
// Registers as text with the trailing NUL characters removed.
std::string registers_to_string(std::span<const std::uint16_t> regs);
// "0x0a"-style text per byte.
std::vector<std::string> format_hex_bytes(std::span<const std::uint8_t> data);

}  // namespace qv
