/*
 * Checks how touch registers are decoded, where the V3 touch modules lie, and what the touch reads
 * and switch writes put on the link. The decoding tests call plain functions on register words.
 * The others build a MotionRig, give it a reply, run an API call on it and compare the result, the
 * request text from wire() and in places the log. One reply can answer several reads of the same
 * call, so those reads all see the same words. The log capture is shared between tests, and
 * SharedReadTest empties it before each of its tests.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "halvex/api/array_pressure_touch.hpp"
#include "halvex/api/force3d_touch.hpp"
#include "halvex/api/touch_sensor.hpp"
#include "halvex/api/v3_touch.hpp"
#include "motion/motion_rig.hpp"
#include "support/log_capture.hpp"

namespace qv::halvex::api {
namespace {

using Words = std::vector<std::uint16_t>;
using H = HalvexHardwareType;
using qv::testing::Link;
using qv::testing::LogCapture;
using qv::testing::MotionRig;

// Flattens a point to plain ints, so that one comparison covers all three components and a failure
// prints them as numbers.
std::tuple<int, int, int> xyz(const Force3DPoint& p) { return {p.fx, p.fy, p.fz}; }

TEST(Force3DDecodingTest, HighByteIsFxLowByteIsFyBothSigned) {
    struct Case {
        std::uint16_t fxfy, fz;
        std::tuple<int, int, int> point;
    };
    // Each byte of the first word is a two's complement number: 0x80FF splits into 0x80, which is
    // -128, and 0xFF, which is -1. The second word stays unsigned, so 0x0123 is 291 and 0xFFFF is
    // 65535 rather than -1.
    const Case cases[] = {
        {0x80FF, 0x0123, {-128, -1, 291}},
        {0x7F80, 0x0000, {127, -128, 0}},
        {0x0102, 0xFFFF, {1, 2, 65535}},
        {0x0000, 0x00FF, {0, 0, 255}},
    };
    for (const auto& c : cases) EXPECT_EQ(xyz(decode_force3d_point(c.fxfy, c.fz)), c.point) << c.fxfy;
}

TEST(Force3DDecodingTest, SummaryPairsGoToIndexMiddleRingPinkyInOrder) {
    // Finger i owns words 2i and 2i+1: ring, the third finger, takes 0x0506 and 30 and becomes (5,
    // 6, 30). All values differ, so a swapped finger or byte shows up.
    const Words regs = {0x0102, 10, 0x0304, 20, 0x0506, 30, 0x0708, 40};
    // The decoder takes a span whose length of eight is part of its type. The span is built from a
    // bare pointer, so the vector must really hold eight words.
    const Force3DTouchData d = decode_force3d_summary(std::span<const std::uint16_t, 8>(regs.data(), 8));
    EXPECT_EQ(xyz(d.index.summary), std::make_tuple(1, 2, 10));
    EXPECT_EQ(xyz(d.middle.summary), std::make_tuple(3, 4, 20));
    EXPECT_EQ(xyz(d.ring.summary), std::make_tuple(5, 6, 30));
    EXPECT_EQ(xyz(d.pinky.summary), std::make_tuple(7, 8, 40));
    // Decoding a summary fills only the summary point of a finger and leaves its list of points
    // empty.
    EXPECT_TRUE(d.index.points.empty() && d.pinky.points.empty());
}

TEST(Force3DDecodingTest, PointsArePairsInOrder) {
    Words regs(62);
    // Each register holds its own index, so a decoded point tells which registers it came from.
    for (std::size_t i = 0; i < regs.size(); ++i) regs[i] = static_cast<std::uint16_t>(i);
    const auto points = decode_force3d_points(regs);
    // An ASSERT, because the lines below index up to point 30. The 62 registers make 31 pairs.
    ASSERT_EQ(points.size(), FORCE3D_POINTS);
    EXPECT_EQ(xyz(points[0]), std::make_tuple(0, 0, 1));
    // Point 30 is registers 60 and 61.
    EXPECT_EQ(xyz(points[30]), std::make_tuple(0, 60, 61));
    // A lone last register makes no point.
    EXPECT_EQ(decode_force3d_points(Words{0x0101, 5, 0x0202}).size(), 1u);
}

TEST(V3TouchLayoutTest, ModulesStartCountAndEndAsTheHandPublishesThem) {
    struct Row {
        const char* name;
        std::uint16_t first, points, last;
    };
    // The blocks do not follow each other without gaps: Palm ends at 20200 + 36 - 1 = 20235 and
    // ThumbTip starts at 20250. An address therefore cannot be worked out by adding up the point
    // counts before it.
    const Row rows[] = {
        {"Palm", 20200, 36, 20235},     {"ThumbTip", 20250, 22, 20271},  {"ThumbPad", 20290, 51, 20340},
        {"IndexTip", 20350, 21, 20370}, {"IndexPad", 20400, 49, 20448},  {"MiddleTip", 20450, 21, 20470},
        {"MiddlePad", 20500, 49, 20548}, {"RingTip", 20550, 21, 20570},  {"RingPad", 20600, 49, 20648},
        {"PinkyTip", 20650, 21, 20670}, {"PinkyPad", 20700, 49, 20748},
    };
    // The loop indexes both tables with the same m, so a differing length has to end the test
    // here.
    ASSERT_EQ(std::size(rows), V3_TOUCH_MODULES);
    for (std::size_t m = 0; m < V3_TOUCH_MODULES; ++m) {
        EXPECT_EQ(V3_TOUCH_MODULE_NAMES[m], rows[m].name);
        EXPECT_EQ(V3_TOUCH_MODULE_LAYOUT[m].address, rows[m].first) << m;
        EXPECT_EQ(V3_TOUCH_MODULE_LAYOUT[m].points, rows[m].points) << m;
        EXPECT_EQ(V3_TOUCH_MODULE_LAYOUT[m].address + V3_TOUCH_MODULE_LAYOUT[m].points - 1, rows[m].last) << m;
    }
    EXPECT_EQ(V3_TOUCH_SUMMARY_COUNT, 16);
}

// ---- The reads shared with the data collector, on the register-callback road ---------------

struct SharedReadTest : ::testing::Test {
    // Records left by an earlier test would otherwise be counted in the exact log comparisons.
    void SetUp() override { LogCapture::get().clear(); }

    // Returns the messages of one level and one target in the order they were logged, so tests can
    // index them by position.
    std::vector<std::string> lines(log::Level level, const char* target) {
        std::vector<std::string> out;
        for (const auto& r : LogCapture::get().records())
            if (r.level == level && r.target == target) out.push_back(r.message);
        return out;
    }
    // No log line above Debug, except the ones listed.
    void expect_nothing_else_logged(std::vector<std::string> warnings = {}) {
        std::vector<std::string> above;
        for (const auto& r : LogCapture::get().records())
            if (r.level != log::Level::Debug && r.level != log::Level::Trace) above.push_back(r.message);
        // Compares the whole list, whatever the target, so an extra warning, a missing one or a
        // different order fails. With the default argument no such line may exist.
        EXPECT_EQ(above, warnings);
    }
};

// Word i is 100 + i, so a value in a result or a log line tells its position in the reply: 191 is
// word 91, the first one past a block of 91.
Words counting(std::size_t n) {
    Words w(n);
    for (std::size_t i = 0; i < n; ++i) w[i] = static_cast<std::uint16_t>(100 + i);
    return w;
}

TEST_F(SharedReadTest, ModulusDetailKeepsExactly91) {
    MotionRig rig(Link::Callback, 1, H::Zelto2TouchPressure);
    // Two words more than the read asks for. The result keeps words 100 to 190, and the surplus
    // 191 and 192 appear only in the debug line.
    rig.reply(counting(93));
    auto r = rig.run(get_modulus_touch_data(rig.ctx, 1));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, counting(91));
    EXPECT_EQ(rig.wire(), (std::vector<std::string>{"R 6010 91"}));
    const auto debug = lines(log::Level::Debug, kTouchTarget);
    // The truncation is logged before the values, and the values line shows the list after the
    // cut.
    ASSERT_EQ(debug.size(), 2u);
    EXPECT_EQ(debug[0], "get_modulus_touch_data: truncating 93 -> 91, extra data: [191, 192]");
    EXPECT_EQ(debug[1], fmt::format("get_modulus_touch_data, values: [{}]", fmt::join(counting(91), ", ")));
    expect_nothing_else_logged();
}

TEST_F(SharedReadTest, ModulusDetailShortReplyWarnsAndFails) {
    MotionRig rig(Link::Callback, 1, H::Zelto2TouchPressure);
    // One word short. The read fails instead of returning a partial block, and the two counts go
    // to the warning while the error text stays general.
    rig.reply(counting(90));
    auto r = rig.run(get_modulus_touch_data(rig.ctx, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "insufficient values length");
    expect_nothing_else_logged({"get_modulus_touch_data: insufficient values, expected 91, got: 90"});
}

TEST_F(SharedReadTest, SummariesRefuseShortReplies) {
    // The read's error, none when it succeeded.
    using Read = std::function<std::optional<Error>(MotionRig&)>;
    // Turns results with different value types into one optional error, so that the three reads
    // fit in one table.
    auto failure = [](const auto& r) { return r ? std::nullopt : std::optional<Error>(r.error()); };
    struct Case {
        std::size_t reply;
        Read read;
        const char* wire;
        const char* error;
    };
    // Each reply is one word shorter than the count in the request, the nearest case that must be
    // refused.
    const Case cases[] = {
        {5, [&](MotionRig& rig) { return failure(rig.run(get_modulus_touch_summary(rig.ctx, 1))); }, "R 6001 6",
         "expected 6 values, received 5"},
        {7, [&](MotionRig& rig) { return failure(rig.run(get_force3d_touch_summary(rig.ctx, 1))); }, "R 7100 8",
         "Force3D summary: invalid values length 7"},
        {15, [&](MotionRig& rig) { return failure(rig.run(v3_get_touch_summary(rig.ctx, 1))); }, "R 20100 16",
         "expected 16 values, received 15"},
    };
    for (const auto& c : cases) {
        // All three rows use the same hardware type, and the Force3D and V3 reads still send their
        // request on it.
        MotionRig rig(Link::Callback, 1, H::Zelto2TouchPressure);
        rig.reply(counting(c.reply));
        const auto error = c.read(rig);
        ASSERT_TRUE(error) << c.wire;
        EXPECT_EQ(error->message(), c.error);
        EXPECT_EQ(rig.wire(), (std::vector<std::string>{c.wire}));
    }
    // Unlike the detail read above, a short summary reports through its error alone and logs no
    // warning.
    expect_nothing_else_logged();
}

TEST_F(SharedReadTest, LongerSummariesKeepTheirUse) {
    MotionRig rig(Link::Callback, 1, H::Zelto2TouchForce3D);
    // More words than the eight of a Force3D summary. The trailing 0x7F80 lies past them, so pinky
    // stays (0, 0, 0).
    rig.reply(Words{0x80FF, 0x0123, 0, 0, 0, 0, 0, 0, 0x7F80});
    auto force = rig.run(get_force3d_touch_summary(rig.ctx, 1));
    ASSERT_TRUE(force);
    EXPECT_EQ(xyz(force->index.summary), std::make_tuple(-128, -1, 291));
    EXPECT_EQ(xyz(force->pinky.summary), std::make_tuple(0, 0, 0));
    // Replaces the earlier reply. The pressure summary asks for six words and hands back all
    // seven, without the cut that the detail read makes.
    rig.reply(counting(7));
    auto pressure = rig.run(get_modulus_touch_summary(rig.ctx, 1));
    ASSERT_TRUE(pressure);
    EXPECT_EQ(*pressure, counting(7));
    // The list must match exactly, so the Force3D summary before it may log no debug line under
    // this target.
    EXPECT_EQ(lines(log::Level::Debug, kTouchTarget),
              (std::vector<std::string>{"get_modulus_touch_summary, values: [100, 101, 102, 103, 104, 105, 106]"}));
}

TEST_F(SharedReadTest, ArrayPressureReadsStatusBeforeDataAndStopsOnAShortStatus) {
    MotionRig rig(Link::Callback, 1, H::Zelto2TouchArrayPressure);
    // Both reads get these three words. The status uses the first two, 0x0012 and 1, and ignores
    // 99, while the data keeps all three although 25 were requested.
    rig.reply(Words{0x0012, 1, 99});
    auto r = rig.run(get_array_pressure_touch_data(rig.ctx, 1));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status.sensor_status, 0x12);
    EXPECT_TRUE(r->status.warmup_complete);
    EXPECT_EQ(r->data, (Words{0x0012, 1, 99}));  // data taken as it came
    EXPECT_EQ(rig.wire(), (std::vector<std::string>{"R 8020 2", "R 8100 25"}));

    // With one status word the call fails before the data read, so only the request to 8020 is on
    // the wire.
    MotionRig shorter(Link::Callback, 1, H::Zelto2TouchArrayPressure);
    shorter.reply(Words{7});
    auto failed = shorter.run(get_array_pressure_touch_data(shorter.ctx, 1));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "ArrayPressure status: invalid values length 1");
    EXPECT_EQ(shorter.wire(), (std::vector<std::string>{"R 8020 2"}));

    // A hand without touch sensors is refused by its type before anything is sent, which is why
    // this rig needs no reply.
    MotionRig capacitive_free(Link::Callback, 1, H::Zelto2Basic);
    auto refused = capacitive_free.run(get_array_pressure_touch_data(capacitive_free.ctx, 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), kNeedsTouchDevice);
    EXPECT_TRUE(capacitive_free.wire().empty());
    expect_nothing_else_logged();
}

TEST_F(SharedReadTest, WarmupCountsOnlyWhenItIsOne) {
    // Neither "not zero" nor "low byte is one" would pass: 2 is not zero and 0x0101 has a low byte
    // of 1, yet both mean not complete.
    for (std::uint16_t warm : {0, 1, 2, 0x0101}) {
        MotionRig rig(Link::Callback, 1, H::Zelto2TouchArrayPressure);
        rig.reply(Words{0, warm});
        auto r = rig.run(get_array_pressure_touch_data(rig.ctx, 1));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status.warmup_complete, warm == 1) << warm;
    }
}

TEST_F(SharedReadTest, AllV3TouchDataIsTwelveReadsInModuleOrder) {
    MotionRig rig(Link::Callback, 1, H::Zelto3Pro);
    // The same 16 words answer the summary and all eleven modules. Palm asks for 36 and still
    // succeeds, so a module read does not refuse a short reply.
    rig.reply(counting(16));
    auto r = rig.run(v3_get_all_touch_data(rig.ctx, 1));
    ASSERT_TRUE(r);
    std::vector<std::string> expected = {"R 20100 16"};
    for (const auto& m : V3_TOUCH_MODULE_LAYOUT) expected.push_back(fmt::format("R {} {}", m.address, m.points));
    EXPECT_EQ(rig.wire(), expected);
    EXPECT_EQ(r->summary, counting(16));
    EXPECT_EQ(r->modules.size(), V3_TOUCH_MODULES);
    const auto debug = lines(log::Level::Debug, kV3TouchTarget);
    ASSERT_EQ(debug.size(), 12u);
    EXPECT_EQ(debug[4], fmt::format("v3_get_touch_module_data[3=IndexTip]: [{}]", fmt::join(counting(16), ", ")));
    expect_nothing_else_logged();
}

TEST_F(SharedReadTest, V3ModuleIdsBeyondTheLastModuleAreRefusedBeforeAnyRead) {
    MotionRig rig(Link::Callback, 1, H::Zelto3Pro);
    // The first id past the last module, and the largest value the type can hold.
    for (std::uint8_t id : {11, 255}) {
        auto data = rig.run(v3_get_touch_module_data(rig.ctx, 1, id));
        ASSERT_FALSE(data);
        EXPECT_EQ(data.error().message(), fmt::format("module_id must be 0..10, got {}", id));
        auto reset = rig.run(v3_reset_touch_pressure(rig.ctx, 1, id));
        ASSERT_FALSE(reset);
        EXPECT_EQ(reset.error().message(), data.error().message());
    }
    EXPECT_TRUE(rig.wire().empty());
}

TEST(V3TouchSettingsTest, MaskBitsBecomeElevenSwitchWords) {
    struct Case {
        std::uint16_t bits;
        const char* words;
    };
    // Bit i becomes word i: 0x0405 has bits 0, 2 and 10 set and switches on words 0, 2 and 10.
    // Bits 11 to 15 have no module, so 0xF800 writes eleven zeros instead of failing.
    const Case cases[] = {
        {0x0405, "W 20000 [1,0,1,0,0,0,0,0,0,0,1]"},
        {0xFFFF, "W 20000 [1,1,1,1,1,1,1,1,1,1,1]"},
        {0xF800, "W 20000 [0,0,0,0,0,0,0,0,0,0,0]"},
    };
    for (const auto& c : cases) {
        MotionRig rig(Link::CanFd, 1, H::Zelto3Basic);
        ASSERT_TRUE(rig.run(v3_set_all_touch_modules_enabled(rig.ctx, 1, c.bits)));
        EXPECT_EQ(rig.wire(), (std::vector<std::string>{c.words})) << c.bits;
    }
}

TEST(V3TouchSettingsTest, SwitchMaskFromWordsIgnoresWordsPastTheEleventh) {
    struct Case {
        Words words;
        std::uint16_t mask;
    };
    // Round brackets matter here: Words(11, 2) is eleven words of value 2. They count as on, so
    // the check is not on bit 0. An empty reply gives mask 0 and no error.
    const Case cases[] = {
        {Words(11, 2), 0x07FF},
        {Words(11, 0), 0},
        {Words{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0x0401},
        {Words{}, 0},
        {Words(20, 1), 0x07FF},
    };
    for (const auto& c : cases) {
        MotionRig rig(Link::CanFd, 1, H::Zelto3Basic);
        rig.reply(c.words);
        auto r = rig.run(v3_get_all_touch_modules_enabled(rig.ctx, 1));
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, c.mask) << c.words.size();
    }
}

}  // namespace
}  // namespace qv::halvex::api
