// Which bytes the request layer takes as the reply: only a whole frame with a good CRC, from
// the hand that was asked, to the side that asked; everything else is skipped while the
// deadline lasts, and what was seen decides the error when it passes.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/hex.hpp"
#include "proto/msg_builder.hpp"
#include "serial/protobuf_ctx.hpp"

namespace qv::serial {
namespace {

using Bytes = std::vector<std::uint8_t>;
using qv::testing::hex;

// These share one address space with the slave ids: the cases use them as source or destination of
// a frame just as they use 10, 11 or 12.
constexpr std::uint8_t kMcu = 1, kMtr = 2, kApp = 3;

// Mind the argument order: this helper takes the destination first, while build takes the source
// before the destination. Swapping them would turn a reply into a request.
Bytes frame(std::uint8_t destination, std::uint8_t source, const Bytes& payload) {
    return proto::MsgBuilder().build(payload, source, destination);
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes kPayload = hex("2A 02 08 01");  // UMtrToMain { hand_type_resp { hand_type: 1 } }
// Differs from kPayload, so a scanner that accepts the wrong frame returns visibly wrong bytes.
const Bytes kOther = hex("52 04 08 0B 10 05");

// An absent reply means the scanner must go on waiting; it is not the same as a present but empty
// payload, which the last case expects.
struct Case {
    const char* name;
    Bytes request;  // the frame that was sent
    Bytes input;    // everything that arrives
    std::optional<Bytes> reply;
};

TEST(ReplyScannerTest, TakesOnlyAWholeCheckedReplyFromTheHandAsked) {
    // The scanner learns whom to believe from the request frame: a reply has to come from its
    // destination and go to its source, hence the swapped addresses in the next line.
    const Bytes to10 = frame(10, kMcu, hex("4A 02 08 01"));
    const Bytes reply = frame(kMcu, 10, kPayload);
    Bytes bad_crc = frame(kMcu, 10, kOther);
    // The CRC closes the frame, so flipping one bit of the last byte spoils the check while the
    // addresses still match.
    bad_crc.back() ^= 0x01;
    const Case cases[] = {
        {"the reply", to10, reply, kPayload},
        {"stray bytes and a partial magic first", to10, cat({hex("00 FF 5A 75 4C"), reply}), kPayload},
        {"bad CRC, then the reply", to10, cat({bad_crc, reply}), kPayload},
        {"bad CRC alone", to10, bad_crc, std::nullopt},
        {"another slave, then the reply", to10, cat({frame(kMcu, 11, kOther), reply}), kPayload},
        {"another slave alone", to10, frame(kMcu, 11, kOther), std::nullopt},
        {"the request echoed, then the reply", to10, cat({to10, reply}), kPayload},
        {"for the application side", to10, frame(kApp, 10, kOther), std::nullopt},
        {"from the motor board module", to10, frame(kMcu, kMtr, kPayload), kPayload},
        {"application request, application reply", frame(10, kApp, hex("1A 02 08 01")), frame(kApp, 10, kPayload),
         kPayload},
        {"slave 5 is the motor board: reply from it", frame(kMtr, kMcu, hex("4A 02 08 01")), frame(kMcu, kMtr, kPayload),
         kPayload},
        {"slave 5 is the motor board: slave 12 is another", frame(kMtr, kMcu, hex("4A 02 08 01")),
         frame(kMcu, 12, kPayload), std::nullopt},
        {"broadcast: any hand answers", frame(254, kMcu, hex("4A 02 08 01")), frame(kMcu, 12, kPayload), kPayload},
        {"empty payload", to10, frame(kMcu, 10, {}), Bytes{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplyScanner scanner(c.request);
        EXPECT_EQ(scanner.push(c.input), c.reply);
    }
}

TEST(ReplyScannerTest, ReassemblesAReplyCutAnywhere) {
    const Bytes request = frame(10, kMcu, hex("4A 02 08 01"));
    // The input is 37 bytes: 3 of noise, 18 for the other slave's frame and 16 for the reply.
    // Piece sizes from 1 to 37 put a cut at every offset, including inside the magic, the length
    // and the CRC.
    const Bytes input = cat({hex("01 02 03"), frame(kMcu, 11, kOther), frame(kMcu, 10, kPayload)});
    for (std::size_t piece = 1; piece <= input.size(); ++piece) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        ReplyScanner scanner(request);
        std::optional<Bytes> got;
        std::size_t pos = 0;
        for (; pos < input.size() && !got; pos += piece) {
            got = scanner.push(std::span(input).subspan(pos, std::min(piece, input.size() - pos)));
        }
        EXPECT_EQ(got, kPayload);
        // The loop adds piece before it tests got, so pos counts the bytes offered. With pieces of
        // 10 the fourth push completes the reply and pos is 40; a reply found one push earlier
        // would leave 30.
        EXPECT_GE(pos, input.size());  // not before the last byte had come
    }
}

TEST(ReplyScannerTest, AFalseMagicDoesNotHideTheReplyBehindIt) {
    // Noise that looks like the header of a frame of the largest size.
    const Bytes false_header = hex("5A 75 4C 4D 01 0A FF FF");
    // The false header announces 65535 payload bytes. A scanner that waited for them would swallow
    // the real reply, so later bytes must be searched while that frame is still incomplete.
    const Bytes request = frame(10, kMcu, hex("4A 02 08 01"));
    ReplyScanner scanner(request);
    EXPECT_EQ(scanner.push(false_header), std::nullopt);
    EXPECT_EQ(scanner.push(frame(kMcu, 10, kPayload)), kPayload);
}

TEST(ReplyScannerTest, HoldsNoMoreThanOneLargestFrame) {
    const Bytes request = frame(10, kMcu, hex("4A 02 08 01"));
    ReplyScanner noise(request);
    // 0x5A is the first byte of the magic, so every byte looks like a possible start. An
    // unfinished four-byte magic can keep at most three bytes.
    const Bytes chunk(1024, 0x5A);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(noise.push(chunk), std::nullopt);
    EXPECT_LE(noise.held(), 3u);

    // A header announcing the largest frame is held until that frame is complete; then its
    // CRC fails and it goes, with the noise after it.
    ReplyScanner long_frame(request);
    (void)long_frame.push(hex("5A 75 4C 4D 01 0A FF FF"));
    for (int i = 0; i < 63; ++i) EXPECT_EQ(long_frame.push(Bytes(1024, 0)), std::nullopt);
    EXPECT_EQ(long_frame.held(), 8u + 63 * 1024);
    // A largest frame takes 8 + 65535 + 4 = 65547 bytes. The second of these pushes passes that
    // total, the CRC fails, and the zeros left over hold no magic, so nothing is kept.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(long_frame.push(Bytes(1024, 0)), std::nullopt);
    EXPECT_EQ(long_frame.held(), 0u);
    EXPECT_EQ(long_frame.failure()->message(), "CRC32 validation failed");
}

TEST(ReplyScannerTest, FailureSaysWhyNoReplyWasFound) {
    const Bytes request = frame(10, kMcu, hex("4A 02 08 01"));
    Bytes bad_crc = frame(kMcu, 10, kPayload);
    // Index 9 lies in the payload, just behind the 8-byte header, so here the content is damaged
    // and the stored CRC is intact.
    bad_crc[9] ^= 0x40;
    const Bytes reply = frame(kMcu, 10, kPayload);
    struct FailCase {
        const char* name;
        Bytes input;
        std::optional<std::string> failure;
    };
    // Silence and intact frames from another slave give no failure, and a bad CRC outweighs the
    // noise around it. For a cut reply the size is known from the header: 8 + 4 payload + 4 CRC =
    // 16 bytes, of which 14 came.
    const FailCase cases[] = {
        {"nothing", {}, std::nullopt},
        {"only another slave's frame", frame(kMcu, 11, kOther), std::nullopt},
        {"noise", hex("01 02 03 04 05"), "Protobuf header not found"},
        {"a partial magic", hex("5A 75 4C"), "Protobuf header not found"},
        {"a bad CRC", bad_crc, "CRC32 validation failed"},
        {"a bad CRC and noise", cat({hex("01 02"), bad_crc, hex("03")}), "CRC32 validation failed"},
        {"half a reply", Bytes(reply.begin(), reply.begin() + 14), "Incomplete message: need 16 bytes, have 14"},
        {"a header alone", Bytes(reply.begin(), reply.begin() + 8), "Buffer too small: 8 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplyScanner scanner(request);
        EXPECT_EQ(scanner.push(c.input), std::nullopt);
        const auto failure = scanner.failure();
        // Presence is compared first and stops the test on a mismatch, so the expected text is
        // read only when there is one.
        ASSERT_EQ(failure.has_value(), c.failure.has_value());
        if (failure) {
            EXPECT_EQ(failure->message(), *c.failure);
        }
    }
}

}  // namespace
}  // namespace qv::serial
