// Loading a generation-1 image: the trailer's fields, the checks of size and CRC, and the
// files that must be refused without leaving anything open.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "halvex/device_ota_image.hpp"
#include "support/log_capture.hpp"
#include "utils/crc.hpp"

namespace qv::halvex {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using qv::testing::LogCapture;

// The CRC-32 generator polynomial, needed here to run the register backwards in forge_crc.
constexpr std::uint32_t kPoly = 0x04C11DB7;

// The seed fixes the sequence, so a given size and seed yield the same bytes in each run.
Bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(gen());
    return b;
}

// Rewrites the last word of `image` (a multiple of 4 long) so that its CRC becomes `target`:
// one word step of the CRC is an invertible map of the register.
void forge_crc(Bytes& image, std::uint32_t target) {
    // The register as it stands just before the last word is taken in.
    const std::uint32_t before = crc32_words(std::span(image).first(image.size() - 4));
    std::uint32_t reg = target;
    // Undoes 32 forward shifts. The polynomial is odd, so a low bit of 1 shows that the forward
    // step shifted out a 1 and applied the polynomial. That step is undone by the XOR, the right
    // shift and the return of the top bit.
    for (int i = 0; i < 32; ++i) reg = (reg & 1) ? ((reg ^ kPoly) >> 1) | 0x80000000u : reg >> 1;
    // The forward step XORs the word into the register before shifting, so the XOR of the two
    // states is the word needed.
    const std::uint32_t word = reg ^ before;
    // The CRC reads words low byte first, so the word is stored that way round, unlike the
    // big-endian trailer fields.
    for (int k = 0; k < 4; ++k) image[image.size() - 4 + k] = static_cast<std::uint8_t>(word >> (8 * k));
    ASSERT_EQ(crc32_words(image), target);
}

// Lays out 20 bytes: size at 0 to 3, version at 10 and 11, CRC at 16 to 19, each high byte first.
// The other bytes keep the filler 0xCC, so a field read from the wrong offset shows up.
Bytes trailer(std::uint32_t size, std::uint16_t version, std::uint32_t crc) {
    Bytes t(20, 0xCC);
    for (int k = 0; k < 4; ++k) t[k] = static_cast<std::uint8_t>(size >> (24 - 8 * k));
    t[10] = static_cast<std::uint8_t>(version >> 8);
    t[11] = static_cast<std::uint8_t>(version);
    for (int k = 0; k < 4; ++k) t[16 + k] = static_cast<std::uint8_t>(crc >> (24 - 8 * k));
    return t;
}

// Listing the directory opens a descriptor of its own, which is counted too. The number is
// therefore useful for comparing two calls, not as an exact total.
std::size_t open_fds() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

// Gives each test an empty log and a directory named after the process, which is removed with its
// content afterwards.
class DfuImage : public ::testing::Test {
protected:
    void SetUp() override {
        LogCapture::get().clear();
        dir_ = fs::temp_directory_path() / ("qv_dfu_image_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write(const std::string& name, const Bytes& content) {
        const auto p = dir_ / name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a caller opens the path.
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                                  static_cast<std::streamsize>(content.size()));
        return p.string();
    }
    // An image followed by its trailer (gap bytes may sit between them).
    std::string image_file(const Bytes& image, std::uint16_t version, std::size_t gap = 0) {
        Bytes file = image;
        file.resize(image.size() + gap, 0x5A);
        // Size and CRC describe the image alone. Gap bytes are in neither, so a loader must not
        // derive the image size from the file size.
        const Bytes t = trailer(static_cast<std::uint32_t>(image.size()), version, crc32_words_bitwise(image));
        file.insert(file.end(), t.begin(), t.end());
        return write("image.bin", file);
    }

    fs::path dir_;
};

TEST_F(DfuImage, LoadsTheTrailerAndKeepsTheFileOpen) {
    const Bytes image = random_bytes(1001, 1);  // a last partial word counts, zero-extended
    // Version 0x0102 is 258, and the file has 1001 + 7 + 20 = 1028 bytes.
    auto loaded = load_dfu_file(image_file(image, 0x0102, 7));
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->image_size, 1001u);
    EXPECT_EQ(loaded->firmware_version, 258);
    EXPECT_EQ(loaded->crc32, crc32_words_bitwise(image));
    Bytes back(1001);
    auto n = loaded->file.read_at(0, back);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 1001u);
    EXPECT_EQ(back, image);
    Bytes tail(8);
    // The read starts at 1024 and asks for 8 bytes, but 4 remain, so a short count is returned
    // rather than an error.
    EXPECT_EQ(*loaded->file.read_at(1001 + 7 + 20 - 4, tail), 4u);  // short only at the end
    EXPECT_TRUE(LogCapture::get().contains(log::Level::Debug, "load_dfu_file, file_size: 1028"));
}

TEST_F(DfuImage, TrailerFieldsAreBigEndian) {
    Bytes image = random_bytes(65536, 2);
    // Sets a CRC with four different bytes, so a swapped byte order cannot go unseen. The image
    // length is a multiple of 4, as forge_crc needs.
    forge_crc(image, 0x12345678);
    const Bytes t = trailer(65536, 0x0102, 0x12345678);
    // Checks the trailer helper against literal bytes first, so that it and the loader cannot
    // agree on the same wrong order.
    ASSERT_EQ(Bytes(t.begin(), t.begin() + 4), (Bytes{0x00, 0x01, 0x00, 0x00}));
    ASSERT_EQ(Bytes(t.begin() + 10, t.begin() + 12), (Bytes{0x01, 0x02}));
    ASSERT_EQ(Bytes(t.begin() + 16, t.end()), (Bytes{0x12, 0x34, 0x56, 0x78}));
    Bytes file = image;
    file.insert(file.end(), t.begin(), t.end());
    auto loaded = load_dfu_file(write("example.bin", file));
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->image_size, 65536u);
    EXPECT_EQ(loaded->firmware_version, 258);
    EXPECT_EQ(loaded->crc32, 0x12345678u);
}

TEST_F(DfuImage, SmallestFileIs513Bytes) {
    for (std::size_t len : {512u, 513u}) {
        LogCapture::get().clear();
        // The trailer takes 20 bytes, so the images are 492 and 493 bytes long.
        const Bytes image = random_bytes(len - 20, 3);
        auto loaded = load_dfu_file(image_file(image, 1));
        if (len == 512) {
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error().message(), "File size is too small");
            EXPECT_TRUE(LogCapture::get().contains(log::Level::Error, "Error reading ota file, file_size: 512"));
        } else {
            ASSERT_TRUE(loaded) << loaded.error().message();
            EXPECT_EQ(loaded->image_size, 493u);
        }
    }
}

TEST_F(DfuImage, ImagesThatDoNotMatchTheirTrailerAreRefused) {
    const Bytes image = random_bytes(4000, 4);
    const std::uint32_t crc = crc32_words_bitwise(image);
    auto with_trailer = [&](Bytes body, Bytes t) {
        body.insert(body.end(), t.begin(), t.end());
        return body;
    };
    Bytes corrupted = image;
    // Flips one bit after the CRC was computed, leaving the size valid so that the CRC check has
    // to catch it.
    corrupted[1234] ^= 0x10;
    struct Case {
        const char* name;
        Bytes file;
        // A null text stands for a CRC mismatch, whose message goes on with CRC values, so its
        // fixed beginning alone is compared.
        const char* error;
    } cases[] = {
        {"size past the trailer", with_trailer(image, trailer(4001, 1, crc)),
         "Image size 4001 does not fit the file: 4000 bytes precede the trailer"},
        {"truncated file", with_trailer(Bytes(image.begin(), image.begin() + 3000), trailer(4000, 1, crc)),
         "Image size 4000 does not fit the file: 3000 bytes precede the trailer"},
        {"corrupted byte", with_trailer(corrupted, trailer(4000, 1, crc)), nullptr},
        {"wrong trailer CRC", with_trailer(image, trailer(4000, 1, crc ^ 1)), nullptr},
    };
    for (const auto& c : cases) {
        auto loaded = load_dfu_file(write("bad.bin", c.file));
        ASSERT_FALSE(loaded) << c.name;
        if (c.error)
            EXPECT_EQ(loaded.error().message(), c.error) << c.name;
        else
            EXPECT_EQ(loaded.error().message().rfind("Image CRC-32 mismatch: the trailer says 0x", 0), 0u)
                << c.name << ": " << loaded.error().message();
    }
}

TEST_F(DfuImage, SixteenMebibyteImageIsRefused) {
    // Sparse: the size check comes before any image byte is read.
    const std::string path = (dir_ / "huge.bin").string();
    {
        std::ofstream f(path, std::ios::binary);
        // Seeking past the end leaves a hole before the trailer. The file then holds 100 bytes
        // more than the stated image size, so the image fits and the refusal comes from the 24-bit
        // limit: 1 << 24 is 16777216, one too many.
        f.seekp((1 << 24) + 100);
        const Bytes t = trailer(1u << 24, 1, 0);
        f.write(reinterpret_cast<const char*>(t.data()), static_cast<std::streamsize>(t.size()));
    }
    auto loaded = load_dfu_file(path);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(),
              "Image size 16777216 is too large: images are sent with 24-bit sizes (at most 16777215 bytes)");
}

TEST_F(DfuImage, UnreadablePathsFailWithoutBlockingOrLeaking) {
    const std::string fifo = (dir_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Taken before the failing loads and compared at the end, after paths that fail on opening and
    // a file that fails later.
    const std::size_t fds_before = open_fds();
    struct Case {
        std::string path;
        const char* error;
    } cases[] = {
        {(dir_ / "missing.bin").string(), "No such file or directory"},
        {dir_.string(), "not a regular file"},
        {fifo, "not a regular file"},  // a FIFO without a writer would block a plain open
    };
    for (const auto& c : cases) {
        LogCapture::get().clear();
        auto loaded = load_dfu_file(c.path);
        ASSERT_FALSE(loaded) << c.path;
        EXPECT_EQ(loaded.error().message(), c.error) << c.path;
    }
    LogCapture::get().clear();
    ASSERT_FALSE(load_dfu_file((dir_ / "missing.bin").string()));
    EXPECT_TRUE(LogCapture::get().contains(log::Level::Error, "Error opening ota file: No such file or directory"));

    const Bytes image = random_bytes(1000, 5);
    Bytes bad = image;
    // A wrong CRC is found after the file has been opened and read, so this covers the release of
    // the descriptor on a late failure.
    const Bytes t = trailer(1000, 1, crc32_words_bitwise(image) ^ 1);
    bad.insert(bad.end(), t.begin(), t.end());
    ASSERT_FALSE(load_dfu_file(write("bad.bin", bad)));
    EXPECT_EQ(open_fds(), fds_before);
}

TEST(Crc32WordsUpdate, PiecesGiveTheWholeCrc) {
    const Bytes data = random_bytes(1027, 6);
    std::uint32_t crc = 0xFFFFFFFFu;
    // Pieces of 256 bytes end on word boundaries, which keeps a word from being split between
    // calls. Since 1027 is 4 * 256 + 3, the last piece is a partial word.
    for (std::size_t at = 0; at < data.size(); at += 256)
        crc = crc32_words_update(crc, std::span(data).subspan(at, std::min<std::size_t>(256, data.size() - at)));
    EXPECT_EQ(crc, crc32_words_bitwise(data));
    // An empty piece leaves the register as it was.
    EXPECT_EQ(crc32_words_update(0xFFFFFFFFu, {}), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace qv::halvex
