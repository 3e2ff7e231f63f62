// The generation-1 firmware image file: the image, then a 20-byte trailer (big-endian fields)
//   0..3 image size | 4..9 - | 10..11 firmware version | 12..15 - | 16..19 CRC-32 of the image
// The image is the first `image size` bytes of the file. Loading checks what the hand would
// otherwise find out only at the end of a transfer: that the image fits before the trailer,
// that its CRC-32 (crc32_words_bitwise) is the trailer's, and that its size fits 24 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "utils/error.hpp"

namespace qv::halvex {

inline constexpr std::size_t kDfuTrailerSize = 20;
inline constexpr std::uint64_t kDfuMinFileSize = 513;
inline constexpr std::uint64_t kDfuMaxImageSize = std::uint64_t{1} << 24;

// An open, read-only file, closed when dropped.
class ImageFile {
public:
    ImageFile() = default;
    explicit ImageFile(int fd) : fd_(fd) {}
    ImageFile(ImageFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    ImageFile& operator=(ImageFile&& o) noexcept;
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;
    ~ImageFile();

    bool is_open() const { return fd_ >= 0; }
    // The size of the file; fails for anything but a regular file.
    [[nodiscard]] Result<std::uint64_t> size() const;
    // Reads up to out.size() bytes at `offset`; fewer only at the end of the file.
    [[nodiscard]] Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;

private:
    int fd_ = -1;
};

struct LoadedImage {
    ImageFile file;
    std::uint32_t image_size = 0;
    std::uint16_t firmware_version = 0;
    std::uint32_t crc32 = 0;
};

// Opens and checks an image file. Fails with the I/O error, "File size is too small" (512
// bytes or less), or the error of a failed check; the file is closed on every failure.
[[nodiscard]] Result<LoadedImage> load_dfu_file(const std::string& path);

}  // namespace qv::halvex
