/*
 * Opens a firmware file, reads the trailer in its last kDfuTrailerSize bytes and checks the image
 * at its start against the size and CRC-32 given there. load_dfu_file runs the checks in order,
 * each relying on the ones before it, and returns the open file instead of the image bytes, so
 * that they can be read piece by piece through ImageFile::read_at.
 */
#include "halvex/device_ota_image.hpp"

#include <cerrno>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "halvex/device_ota.hpp"
#include "utils/crc.hpp"
#include "utils/logging.hpp"

namespace qv::halvex {

namespace {

std::string errno_text(int err) { return std::system_category().message(err); }

// Big-endian: the bytes 00 01 02 03 give 0x00010203, which is 66051.
std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Reads exactly out.size() bytes at `offset`.
Status read_exact(const ImageFile& f, std::uint64_t offset, std::span<std::uint8_t> out) {
    auto n = f.read_at(offset, out);
    if (!n) return fail(std::move(n.error()));
    // read_at reports the end of the file as a short count; here that is an error, so callers
    // never use a partly filled buffer.
    if (*n != out.size()) return fail("failed to fill whole buffer");
    return {};
}

Result<std::uint32_t> image_crc(const ImageFile& f, std::uint32_t size) {
    // A multiple of 4, so every piece but the last is made of whole words.
    std::vector<std::uint8_t> chunk(64 * 1024);
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint64_t offset = 0; offset < size; offset += chunk.size()) {
        // An image of 150000 bytes is read as 65536, 65536 and 18928. A size of 0 reads nothing
        // and leaves the starting value as the result.
        const auto piece = std::span(chunk).first(std::min<std::uint64_t>(chunk.size(), size - offset));
        if (auto st = read_exact(f, offset, piece); !st) return fail(std::move(st.error()));
        crc = crc32_words_update(crc, piece);
    }
    // Returned as accumulated, with no final inversion; the trailer's value is compared in this
    // form.
    return crc;
}

}  // namespace

ImageFile& ImageFile::operator=(ImageFile&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        // Leaves -1 behind, so that the moved-from object does not close the descriptor too.
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

Result<std::uint64_t> ImageFile::size() const {
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return fail(errno_text(errno));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    return static_cast<std::uint64_t>(st.st_size);
}

ImageFile::~ImageFile() {
    if (fd_ >= 0) ::close(fd_);
}

// Loops because pread may return fewer bytes than asked or be interrupted by a signal. Its
// explicit offset leaves the descriptor's file position untouched, so reads do not depend on their
// order.
Result<std::size_t> ImageFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

Result<LoadedImage> load_dfu_file(const std::string& path) {
    // Non-blocking, so that a FIFO cannot stall the open; it is refused below.
    ImageFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.is_open()) {
        // Turned into text first, since logging may change errno.
        const std::string err = errno_text(errno);
        QV_ERROR(kOtaTarget, "Error opening ota file: {}", err);
        return fail(err);
    }
    auto size = file.size();
    if (!size) return fail(std::move(size.error()));
    QV_DEBUG(kOtaTarget, "load_dfu_file, file_size: {}", *size);
    if (*size < kDfuMinFileSize) {
        QV_ERROR(kOtaTarget, "Error reading ota file, file_size: {}", *size);
        return fail("File size is too small");
    }
    std::uint8_t trailer[kDfuTrailerSize];
    if (auto st = read_exact(file, *size - kDfuTrailerSize, trailer); !st) return fail(std::move(st.error()));

    LoadedImage image;
    // The trailer's fields are big-endian: image size at byte 0, version at 10 and CRC at 16.
    // Version bytes 01 02 give 0x0102, or 258.
    image.image_size = be32(trailer);
    image.firmware_version = static_cast<std::uint16_t>(trailer[10] << 8 | trailer[11]);
    image.crc32 = be32(trailer + 16);
    if (image.image_size >= kDfuMaxImageSize)
        return fail("Image size {} is too large: images are sent with 24-bit sizes (at most {} bytes)",
                    image.image_size, kDfuMaxImageSize - 1);
    // Keeps the CRC pass from running into the trailer. A smaller image is accepted, and the bytes
    // between it and the trailer are not looked at.
    if (image.image_size > *size - kDfuTrailerSize)
        return fail("Image size {} does not fit the file: {} bytes precede the trailer", image.image_size,
                    *size - kDfuTrailerSize);
    auto crc = image_crc(file, image.image_size);
    if (!crc) return fail(std::move(crc.error()));
    if (*crc != image.crc32)
        return fail("Image CRC-32 mismatch: the trailer says 0x{:08X}, the image gives 0x{:08X}", image.crc32, *crc);
    // Reached only once every check has passed; on the earlier returns the destructor closes the
    // file. The caller gets the same descriptor that was checked, so replacing the path afterwards
    // does not change what it reads.
    image.file = std::move(file);
    return image;
}

}  // namespace qv::halvex
