// The generation-1 firmware image loader on a file of the fuzzer's bytes. An image it accepts
// fits before the trailer, has the trailer's CRC-32 and version, and has a 24-bit size; a
// well-formed file (any image, a trailer computed for it) is always accepted.
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "halvex/device_ota_image.hpp"
#include "utils/crc.hpp"

namespace {

using namespace qv;
using Bytes = std::vector<std::uint8_t>;

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void put_be32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// One in-memory file, rewritten for each input; the loader opens it by path.
class MemFile {
public:
    MemFile() : fd_(::memfd_create("qv-fuzz-image", MFD_CLOEXEC)) {
        QV_FUZZ_CHECK(fd_ >= 0);
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    const std::string& hold(std::span<const std::uint8_t> bytes) {
        QV_FUZZ_CHECK(::ftruncate(fd_, 0) == 0);
        QV_FUZZ_CHECK(::pwrite(fd_, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
        return path_;
    }

private:
    int fd_;
    std::string path_;
};

Result<halvex::LoadedImage> load(std::span<const std::uint8_t> file) {
    static MemFile mem;
    return halvex::load_dfu_file(mem.hold(file));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> file(data, size);
    if (auto image = load(file)) {
        QV_FUZZ_CHECK(size >= halvex::kDfuMinFileSize);
        const std::uint8_t* trailer = data + size - halvex::kDfuTrailerSize;
        QV_FUZZ_CHECK(image->image_size == be32(trailer) && image->image_size < halvex::kDfuMaxImageSize);
        QV_FUZZ_CHECK(image->image_size <= size - halvex::kDfuTrailerSize);
        QV_FUZZ_CHECK(image->crc32 == be32(trailer + 16) &&
                      image->crc32 == crc32_words_bitwise(file.first(image->image_size)));
        QV_FUZZ_CHECK(image->firmware_version == (trailer[10] << 8 | trailer[11]));
        QV_FUZZ_CHECK(image->file.is_open());
    } else {
        QV_FUZZ_CHECK(!image.error().message().empty());
    }

    // The same bytes as an image with a trailer made for it (and a few bytes between, which
    // are not part of the image).
    fuzz::FuzzInput in(data, size);
    const std::size_t gap = in.byte() % 8;
    const std::uint16_t version = in.u16();
    const auto body = in.rest();
    Bytes made(body.begin(), body.end());
    if (made.size() + gap + halvex::kDfuTrailerSize < halvex::kDfuMinFileSize)
        made.resize(halvex::kDfuMinFileSize - gap - halvex::kDfuTrailerSize, 0xFF);
    const auto image_size = static_cast<std::uint32_t>(made.size());
    const std::uint32_t crc = crc32_words_bitwise(made);
    made.resize(made.size() + gap, 0xEE);
    std::uint8_t trailer[halvex::kDfuTrailerSize] = {};
    put_be32(trailer, image_size);
    trailer[10] = static_cast<std::uint8_t>(version >> 8);
    trailer[11] = static_cast<std::uint8_t>(version);
    put_be32(trailer + 16, crc);
    made.insert(made.end(), std::begin(trailer), std::end(trailer));
    auto image = load(made);
    QV_FUZZ_CHECK(image.has_value());
    QV_FUZZ_CHECK(image->image_size == image_size && image->crc32 == crc && image->firmware_version == version);
    return 0;
}
