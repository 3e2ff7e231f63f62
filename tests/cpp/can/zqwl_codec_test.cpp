/*
 * Pins down the byte format of ZQWL CAN and configuration frames and how a receive buffer is cut
 * into them. The codec tests encode and decode single frames and compare them with literal bytes.
 * The parser tests pass a growing byte buffer and a set of receive queues to parse_zqwl_buffer,
 * which takes finished input off the front, queues what it decoded and leaves an unfinished tail
 * for the next call. Queues and buffer have to outlive the calls when a stream comes in pieces.
 * The log capture is shared between tests, so tests that look for messages clear it first.
 */
#include <gtest/gtest.h>

#include <random>

#include "can/zqwl_codec.hpp"
#include "proto/hex.hpp"
#include "support/log_capture.hpp"

namespace qv::can {
namespace {

using Bytes = std::vector<std::uint8_t>;
using qv::testing::hex;
using qv::testing::LogCapture;
using Level = log::Level;

// Fields that are not set here keep their defaults. The extended flag is not derived from the
// identifier, so frame(0x10008, ...) is encoded without it.
ZqwlCanFrame frame(std::uint32_t id, Bytes data) {
    ZqwlCanFrame f;
    f.id = id;
    f.data.assign(data);
    return f;
}

// The encoded object is kept in a variable because begin and end of the range must come from the
// same one.
Bytes wire(const ZqwlCanFrame& f) {
    auto w = encode_zqwl_can_frame(f);
    return Bytes(w.span().begin(), w.span().end());
}

Bytes config_bytes(const ZqwlConfigFrame& f) {
    const auto b = encode_zqwl_config_frame(f);
    return Bytes(b.begin(), b.end());
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Everything the parser queued, frames in arrival order.
struct Parsed {
    std::vector<ZqwlCanFrame> frames;
    std::vector<ZqwlConfigFrame> configs;
};

// Empties both queues, so a second call on the same queues yields nothing. Frames and
// configuration frames end up in separate lists, and the order between the two kinds is lost.
Parsed drain(ZqwlRxQueues& q) {
    Parsed p;
    while (auto f = q.frames.take_any()) p.frames.push_back(*f);
    while (auto c = q.configs.pop()) p.configs.push_back(*c);
    return p;
}

// Parses the whole input in a single call on fresh queues, so nothing carries over from an earlier
// call. The buffer is taken by value because the parser shortens it; rest, when given, receives
// the bytes it left there.
Parsed parse_all(Bytes buffer, Bytes* rest = nullptr) {
    ZqwlRxQueues q;
    parse_zqwl_buffer(buffer, q);
    if (rest) *rest = buffer;
    return drain(q);
}

// The example shows the layout: 0x5A, the length 2, a flag byte, the identifier in four bytes with
// the high byte first (00 00 01 23), the data and the footer 0xA5. That makes eight bytes around
// the data, ten in all here.
TEST(ZqwlCodecTest, FrameOfTheProtocolExample) {
    Bytes rest;
    auto p = parse_all(hex("5A 02 00 00 00 01 23 AA BB A5"), &rest);
    ASSERT_EQ(p.frames.size(), 1u);
    EXPECT_EQ(p.frames[0], frame(0x123, {0xAA, 0xBB}));  // channel 0, every flag clear
    EXPECT_TRUE(rest.empty());
    EXPECT_EQ(wire(frame(0x123, {0xAA, 0xBB})), hex("5A 02 00 00 00 01 23 AA BB A5"));
}

// The channel is split over two bytes: its lowest bit is bit 7 of byte 1, the next two are bits 3
// and 4 of byte 2. Channel 7 with one data byte thus gives 0x81 and 0x18, channel 2 gives 0x01 and
// bit 3 of byte 2. The extended flag is bit 2 of byte 2. The identifier fills the low 29 bits of
// bytes 3 to 6, which leaves bit 7 of byte 3 free for a flag: 0x10008 goes out as 80 01 00 08.
TEST(ZqwlCodecTest, FlagsChannelAndIdentifierBits) {
    struct Case {
        ZqwlCanFrame f;
        Bytes header;  // bytes 0-6
    };
    // Each case has one data byte, so the low seven bits of byte 1 are 1 throughout and only the
    // channel changes that byte.
    auto with = [](std::uint32_t id, std::uint8_t ch, bool ext, bool a, bool b, bool c, bool d) {
        ZqwlCanFrame f = frame(id, {1});
        f.channel = ch;
        f.extended = ext;
        f.flag_a = a;
        f.flag_b = b;
        f.flag_c = c;
        f.flag_d = d;
        return f;
    };
    const Case cases[] = {
        {with(0x1FFFFFFF, 0, true, false, false, false, false), hex("5A 01 04 1F FF FF FF")},
        {with(0x10008, 0, true, false, true, false, true), hex("5A 01 05 80 01 00 08")},  // a CAN FD frame
        {with(0x7FF, 7, false, false, false, false, false), hex("5A 81 18 00 00 07 FF")},
        {with(0x100, 2, false, true, false, true, false), hex("5A 01 4A 00 00 01 00")},
        {with(0x5, 1, false, false, false, false, false), hex("5A 81 00 00 00 00 05")},
    };
    for (const auto& c : cases) {
        const Bytes w = wire(c.f);
        EXPECT_EQ(Bytes(w.begin(), w.begin() + 7), c.header) << testing::to_hex(w);
        EXPECT_EQ(w.back(), 0xA5);
        EXPECT_EQ(decode_zqwl_can_frame(w), c.f) << testing::to_hex(w);
    }
    // Received bits 7 and 5 of byte 2 carry nothing.
    EXPECT_EQ(decode_zqwl_can_frame(hex("5A 81 B8 00 00 07 FF 01 A5")).channel, 7);
}

// 127 is the most that the seven length bits can hold, and with the eight bytes around it the
// frame has 135. Channel 0 keeps bit 7 clear; were it set, byte 1 would be 0xFF, the value that
// marks a heartbeat in the parser tests.
TEST(ZqwlCodecTest, LongestFrames) {
    const Bytes data(127, 0x33);
    const Bytes w = wire(frame(0x1, data));
    ASSERT_EQ(w.size(), 135u);
    EXPECT_EQ(w[1], 0x7F);
    auto p = parse_all(w);
    ASSERT_EQ(p.frames.size(), 1u);
    EXPECT_EQ(p.frames[0].data.to_vector(), data);
}

// A configuration frame has 22 bytes: "I;", the function code, 'W' or 'R' for write or read, 16
// payload bytes and "E.". Payload byte 2 is therefore byte 6 of the frame.
TEST(ZqwlCodecTest, ConfigFrames) {
    EXPECT_EQ(config_bytes(zqwl_bitrate_frame(0x00)), hex("49 3B 42 57 00 00 00 00000000000000000000000000 45 2E"));
    EXPECT_EQ(config_bytes(zqwl_start_frame()), hex("49 3B 44 57 01 00 01 00000000000000000000000000 45 2E"));

    ZqwlConfigFrame read_frame;
    read_frame.write = false;
    read_frame.func_code = 0x40;
    // The last payload byte is set so that a payload cut short or shifted by one would fail the
    // comparison.
    read_frame.payload[15] = 9;
    const auto bytes = encode_zqwl_config_frame(read_frame);
    EXPECT_EQ(bytes[3], 'R');
    EXPECT_EQ(decode_zqwl_config_frame(bytes), read_frame);

    // Only the function code is changed, so header and footer still match and the error can come
    // from the code alone. 0x45 is 69, which the debug form prints in decimal and the display form
    // in hex.
    auto bad = encode_zqwl_config_frame(zqwl_start_frame());
    bad[2] = 0x45;
    auto decoded = decode_zqwl_config_frame(bad);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().debug(), "InvalidFuncCode(69)");
    EXPECT_EQ(decoded.error().display(), "Invalid function code: 0x45");
}

// A slower arbitration rate raises the high hex digit of the code and a slower data rate the low
// one: 250000 with 4000000 gives 0x41, 125000 for both gives 0x69. The two rates have separate
// lists, since 50000 passes as arbitration rate and is refused as data rate.
TEST(ZqwlCodecTest, RateCodes) {
    struct Case {
        std::uint32_t arb, data;
        // The code 0x00 is valid, so a refused pair needs a value below zero.
        int code;  // -1: refused
        const char* error;
    };
    const Case cases[] = {
        {1000000, 5000000, 0x00, nullptr},
        {500000, 2000000, 0x22, nullptr},
        {125000, 125000, 0x69, nullptr},
        {100000, 100000, 0x7A, nullptr},
        {5000, 800000, 0xE4, nullptr},
        {250000, 4000000, 0x41, nullptr},
        {1000000, 3000000, -1, "IO error: Unsupported data baudrate: 3000000"},
        {50000, 50000, -1, "IO error: Unsupported data baudrate: 50000"},
        // The arbitration rate is looked at first.
        {3000000, 3000000, -1, "IO error: Unsupported arbitration baudrate: 3000000"},
        {0, 5000000, -1, "IO error: Unsupported arbitration baudrate: 0"},
    };
    for (const auto& c : cases) {
        auto r = zqwl_rate_code(c.arb, c.data);
        if (c.code >= 0) {
            ASSERT_TRUE(r) << c.arb << "/" << c.data;
            EXPECT_EQ(*r, c.code) << c.arb << "/" << c.data;
            // The code travels in payload byte 2 of the bit rate frame, unchanged.
            EXPECT_EQ(zqwl_bitrate_frame(*r).payload[2], c.code);
        } else {
            ASSERT_FALSE(r) << c.arb << "/" << c.data;
            EXPECT_EQ(r.error().display(), c.error);
            EXPECT_EQ(r.error().kind(), ZqwlError::Kind::IoError);
        }
    }
}

// The display form is what callers see inside longer messages, the debug form is what the parser
// logs. Header, footer and function code are shown as two hex digits, while a length is decimal
// and can exceed a byte, as 300 does.
TEST(ZqwlCodecTest, ErrorForms) {
    using K = ZqwlError::Kind;
    struct Case {
        ZqwlError e;
        const char* display;
        const char* debug;
    };
    const Case cases[] = {
        {ZqwlError::of(K::InvalidFrameLength, 300), "Invalid frame length: 300", "InvalidFrameLength(300)"},
        {ZqwlError::of(K::InvalidFrameHeader, 0x0B), "Invalid frame header: 0x0B", "InvalidFrameHeader(11)"},
        {ZqwlError::of(K::InvalidFrameFooter, 0xA4), "Invalid frame footer: 0xA4", "InvalidFrameFooter(164)"},
        {ZqwlError::of(K::InvalidFuncCode, 0x45), "Invalid function code: 0x45", "InvalidFuncCode(69)"},
        {ZqwlError::io("No such file or directory"), "IO error: No such file or directory",
         "IoError(\"No such file or directory\")"},
        {ZqwlError::of(K::Timeout), "Operation timeout", "Timeout"},
        {ZqwlError::of(K::DeviceNotOpen), "Device not open", "DeviceNotOpen"},
        {ZqwlError::of(K::ChannelNotStarted), "Channel not started", "ChannelNotStarted"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.e.display(), c.display);
        EXPECT_EQ(c.e.debug(), c.debug);
    }
}

TEST(ZqwlParserTest, IncompleteTailsWaitForTheirRest) {
    const Bytes f = wire(frame(0x456, {1, 2, 3}));
    // A heartbeat is 17 bytes after 0xFF and 32 after 0xFE. Neither carries anything for the
    // queues, but the parser has to wait for its full size, or its filler would be taken for
    // noise.
    const Bytes heartbeat = cat({hex("5A FF"), Bytes(15, 0x11)});
    const Bytes config = config_bytes(zqwl_start_frame());
    struct Case {
        const char* name;
        Bytes whole;
        std::size_t frames, configs;
    };
    const Case cases[] = {
        {"can frame", f, 1, 0},
        {"heartbeat", heartbeat, 0, 0},
        {"quad heartbeat", cat({hex("5A FE"), Bytes(30, 0)}), 0, 0},
        {"config frame", config, 0, 1},
    };
    for (const auto& c : cases) {
        // Each cut from one byte up to one byte short of the whole is tried, so the input stops
        // once inside each field. The first parse must leave the buffer as it was; the second must
        // use it up.
        for (std::size_t cut = 1; cut < c.whole.size(); ++cut) {
            ZqwlRxQueues q;
            Bytes buffer(c.whole.begin(), c.whole.begin() + static_cast<std::ptrdiff_t>(cut));
            parse_zqwl_buffer(buffer, q);
            // A lone "I" may be the start of a configuration frame: it waits like any other.
            ASSERT_EQ(buffer.size(), cut) << c.name << " cut at " << cut;
            EXPECT_EQ(q.frames.size() + q.configs.size(), 0u) << c.name;
            buffer.insert(buffer.end(), c.whole.begin() + static_cast<std::ptrdiff_t>(cut), c.whole.end());
            parse_zqwl_buffer(buffer, q);
            EXPECT_TRUE(buffer.empty()) << c.name << " cut at " << cut;
            EXPECT_EQ(q.frames.size(), c.frames) << c.name;
            EXPECT_EQ(q.configs.size(), c.configs) << c.name;
        }
    }
}

// The four inputs share one log that is cleared only here, so each expected message has to be told
// apart by its own text.
TEST(ZqwlParserTest, JunkAndResynchronisation) {
    LogCapture::get().clear();
    const Bytes good = wire(frame(0x123, {0xAA, 0xBB}));
    // Noise before a frame is skipped.
    auto p = parse_all(cat({hex("00 11"), good}));
    ASSERT_EQ(p.frames.size(), 1u);
    EXPECT_TRUE(LogCapture::get().contains(Level::Debug, "Skipping 2 bytes before frame header: [00, 11]"));

    // A wrong footer costs the 0x5A only; parsing resumes at the next header.
    Bytes broken = good;
    // The footer of this ten-byte frame is at position 9. After the 0x5A is dropped, the other
    // nine bytes hold no header and are skipped as noise, which leads to the good frame behind
    // them.
    broken.back() = 0x00;
    p = parse_all(cat({broken, good}));
    ASSERT_EQ(p.frames.size(), 1u);
    EXPECT_EQ(p.frames[0].id, 0x123u);
    EXPECT_TRUE(LogCapture::get().contains(Level::Warn, "Invalid frame footer at position 9: 0x00, expected 0xA5"));

    // No header at all: the buffer is emptied.
    Bytes rest;
    p = parse_all(hex("01 02 03"), &rest);
    EXPECT_TRUE(rest.empty());
    EXPECT_TRUE(p.frames.empty());
    EXPECT_TRUE(
        LogCapture::get().contains(Level::Warn, "No frame header (0x5A) found in buffer, clearing 3 bytes: [01, 02, 03]"));

    // An 'I' that ends the buffer may begin a configuration frame: only the noise before it goes.
    p = parse_all(hex("01 49 02 49"), &rest);
    EXPECT_EQ(rest, hex("49"));
    EXPECT_TRUE(LogCapture::get().contains(Level::Debug, "Skipping 3 bytes before frame header: [01, 49, 02]"));
}

// Input that frames nothing may be what is left of a frame: the receive side counts it.
TEST(ZqwlParserTest, InputThatFramesNothingCountsAsDamage) {
    const Bytes good = wire(frame(0x123, {0xAA, 0xBB}));
    Bytes broken = good;
    broken.back() = 0x00;
    const Bytes heartbeat = cat({hex("5A FF"), Bytes(15, 0x11)});
    struct Case {
        const char* name;
        Bytes stream;
        bool damaged;
    };
    const Case cases[] = {
        {"frames, heartbeats, configuration frames", cat({good, heartbeat, config_bytes(zqwl_start_frame()), good}),
         false},
        {"a frame with a bad footer", cat({broken, good}), true},
        {"noise before a frame", cat({hex("00 11"), good}), true},
        {"no header at all", hex("01 02 03"), true},
    };
    for (const auto& c : cases) {
        ZqwlRxQueues q;
        Bytes buffer = c.stream;
        parse_zqwl_buffer(buffer, q);
        // Only zero or not zero is compared. Heartbeats and configuration frames must leave the
        // counter alone, since a receive that finds it raised may reject a reply.
        EXPECT_EQ(q.damaged != 0, c.damaged) << c.name;
    }
}

TEST(ZqwlParserTest, ConfigurationFrameAfterNoise) {
    // Noise, then a configuration frame that holds no 0x5A: it is found wherever the reads end.
    const Bytes config = config_bytes(zqwl_start_frame());
    const Bytes stream = cat({hex("26"), config, hex("00 11 22"), config, wire(frame(0x156, {1}))});
    // The first and last cut leave one of the two parses without new bytes, so an empty buffer is
    // covered too. A search for 0x5A alone would pass over both configuration frames as noise and
    // stop at the CAN frame behind them.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        ZqwlRxQueues q;
        Bytes buffer(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
        parse_zqwl_buffer(buffer, q);
        buffer.insert(buffer.end(), stream.begin() + static_cast<std::ptrdiff_t>(cut), stream.end());
        parse_zqwl_buffer(buffer, q);
        EXPECT_TRUE(buffer.empty()) << "cut at " << cut;
        const Parsed got = drain(q);
        ASSERT_EQ(got.configs.size(), 2u) << "cut at " << cut;
        EXPECT_EQ(got.configs[0], zqwl_start_frame());
        ASSERT_EQ(got.frames.size(), 1u) << "cut at " << cut;
        EXPECT_EQ(got.frames[0].id, 0x156u);
    }
}

TEST(ZqwlParserTest, ConfigurationReplies) {
    LogCapture::get().clear();
    auto reply = encode_zqwl_config_frame(zqwl_bitrate_frame(0x22));
    auto p = parse_all(Bytes(reply.begin(), reply.end()));
    ASSERT_EQ(p.configs.size(), 1u);
    EXPECT_TRUE(p.configs[0].write);
    EXPECT_EQ(p.configs[0].func_code, 0x42);
    EXPECT_EQ(p.configs[0].payload[2], 0x22);
    EXPECT_TRUE(LogCapture::get().contains(Level::Info, "✅ Received config frame - func_code: 0x42, is_write: true"));

    reply[2] = 0x45;
    // The frame is complete and only its code is unknown. It yields a warning and no entry, and
    // the CAN frame after it still comes through.
    p = parse_all(cat({Bytes(reply.begin(), reply.end()), wire(frame(7, {}))}));
    EXPECT_TRUE(p.configs.empty());
    EXPECT_EQ(p.frames.size(), 1u);
    EXPECT_TRUE(LogCapture::get().contains(Level::Warn, "Failed to decode config frame: InvalidFuncCode(69)"));

    // "I;" without "E." at its end: one byte goes, and the rest up to the next header.
    Bytes no_footer(reply.begin(), reply.end());
    no_footer[20] = 'X';
    p = parse_all(cat({no_footer, wire(frame(8, {5}))}));
    EXPECT_TRUE(p.configs.empty());
    ASSERT_EQ(p.frames.size(), 1u);
    EXPECT_EQ(p.frames[0].id, 8u);
    EXPECT_TRUE(LogCapture::get().contains(Level::Warn, "Invalid config frame footer, skipping first byte"));
}

TEST(ZqwlParserTest, AnySplitOfAStreamParsesTheSame) {
    const Bytes head = cat({wire(frame(0x10008, Bytes(12, 0x42))), hex("5A FF"), Bytes(15, 0x01)});
    const Bytes stream = cat({
        head,
        config_bytes(zqwl_start_frame()),
        wire(frame(0x156, {1, 4})),
        hex("5A FE"), Bytes(30, 0x02),
        wire(frame(0x7DE, {1, 0x83, 'v', '1', '2', 0, 0, 0})),
        wire(frame(0x20, {})),
    });
    const Parsed whole = parse_all(stream);
    ASSERT_EQ(whole.frames.size(), 4u);
    ASSERT_EQ(whole.configs.size(), 1u);

    // The fixed seed gives the same cuts on each run, so a failing round can be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        ZqwlRxQueues q;
        Bytes buffer;
        std::size_t at = 0;
        while (at < stream.size()) {
            // A read brings 1 to 24 bytes, so the 32-byte heartbeat is split in each round, while
            // shorter frames may come whole or several at once. The type of min is spelled out
            // because the generator's result need not be size_t.
            const std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + rng() % 24);
            buffer.insert(buffer.end(), stream.begin() + static_cast<std::ptrdiff_t>(at),
                          stream.begin() + static_cast<std::ptrdiff_t>(at + n));
            at += n;
            parse_zqwl_buffer(buffer, q);
        }
        EXPECT_TRUE(buffer.empty());
        const Parsed got = drain(q);
        ASSERT_EQ(got.frames, whole.frames) << "round " << round;
        ASSERT_EQ(got.configs, whole.configs) << "round " << round;
    }
}

// The limit holds per identifier, so all 100 frames share 0x300. With 64 kept, 36 are dropped and
// the oldest one left has data 36. The parser sees them in one call and reports the total once.
TEST(ZqwlParserTest, FullQueuesDropTheOldestWithAWarning) {
    LogCapture::get().clear();
    ZqwlRxQueues q;
    Bytes buffer;
    for (int i = 0; i < 100; ++i) {
        const Bytes w = wire(frame(0x300, {static_cast<std::uint8_t>(i)}));
        buffer.insert(buffer.end(), w.begin(), w.end());
    }
    parse_zqwl_buffer(buffer, q);
    EXPECT_EQ(q.frames.size(), FrameQueues<ZqwlCanFrame>::kDefaultPerId);
    EXPECT_EQ(q.frames.take(0x300)->data[0], 100 - FrameQueues<ZqwlCanFrame>::kDefaultPerId);
    EXPECT_TRUE(LogCapture::get().contains(Level::Warn, "ZQWL receive queue full, dropped 36 oldest frame(s)"));
}

}  // namespace
}  // namespace qv::can
