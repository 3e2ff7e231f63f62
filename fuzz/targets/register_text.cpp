// Text that hands keep in registers and byte fields (serial numbers, versions, names):
// register words to text, lossy UTF-8 decoding and the UTF-8 checks. Every result is valid
// UTF-8; nothing is lost but trailing NULs (registers) or invalid parts (lossy decoding);
// the SDK's two UTF-8 checks agree.
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "generated/halvex_proto/unicode.hpp"
#include "utils/crc.hpp"
#include "utils/utf8.hpp"

namespace {

using namespace qv;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Code points of valid UTF-8 text.
std::vector<char32_t> code_points(const std::string& s) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) out.push_back(halvex_proto::next_code_point(s, i));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);

    const bool valid = utf8_valid(input);
    QV_FUZZ_CHECK(valid == halvex_proto::utf8_valid(input));
    const std::string lossy = utf8_lossy(input);
    QV_FUZZ_CHECK(utf8_valid(bytes_of(lossy)));
    if (valid) QV_FUZZ_CHECK(std::ranges::equal(bytes_of(lossy), input));

    // Registers: each byte one character, high byte first, trailing NULs dropped.
    std::vector<std::uint16_t> regs;
    for (std::size_t i = 0; i + 1 < size; i += 2) regs.push_back(static_cast<std::uint16_t>(data[i] << 8 | data[i + 1]));
    const std::string text = registers_to_string(regs);
    QV_FUZZ_CHECK(utf8_valid(bytes_of(text)));
    std::vector<char32_t> expected(input.begin(), input.begin() + static_cast<long>(regs.size() * 2));
    while (!expected.empty() && expected.back() == 0) expected.pop_back();
    QV_FUZZ_CHECK(code_points(text) == expected);
    if (!regs.empty()) {
        const std::string two = register_to_chars(regs[0]);
        QV_FUZZ_CHECK(code_points(two) == (std::vector<char32_t>{data[0], data[1]}));
    }

    // Text packed into ten words and read back.
    const auto words = bytes_to_be_words(input);
    for (std::size_t i = 0; i < 20; ++i) {
        const std::uint8_t b = static_cast<std::uint8_t>(i % 2 == 0 ? words[i / 2] >> 8 : words[i / 2] & 0xFF);
        QV_FUZZ_CHECK(b == (i < size ? data[i] : 0));
    }
    return 0;
}
