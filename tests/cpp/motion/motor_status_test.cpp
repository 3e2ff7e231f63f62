/*
 * The tests run the motor status reads against a scripted MotionRig: each one queues replies, runs
 * an awaitable through rig.run, then compares the decoded values, the error text and the requests
 * recorded by rig.wire(). Register links return 16-bit words, with a whole snapshot in one
 * 24-register read. Classic CAN returns 8-byte frames, one exchange per quantity, which the
 * snapshot then combines. Link and hardware type together decide whether positions, speeds and
 * currents are multiplied by ten; motor states are not scaled. Replies have to be queued before
 * the read that consumes them.
 */
#include <gtest/gtest.h>

#include "halvex/api/motor_status.hpp"
#include "motion/motion_rig.hpp"
#include "support/log_capture.hpp"

namespace qv::halvex::api {
namespace {

using qv::testing::Link;
using qv::testing::LogCapture;
using qv::testing::MotionRig;
using HW = HalvexHardwareType;
using U16 = std::vector<std::uint16_t>;
using I16 = std::vector<std::int16_t>;
using Bytes = std::vector<std::uint8_t>;
using States = std::vector<MotorState>;

// The rigs and the CAN ids below share this slave; changing it alone would leave the scripted ids
// pointing at another slave.
constexpr std::uint8_t kSlave = 2;
// Slave 2, channel All: PositionRead 0x12E, SpeedRead 0x136, CurrentRead 0x13E, StateRead 0x146.
constexpr std::uint32_t kPositionRead = 0x12E, kSpeedRead = 0x136, kCurrentRead = 0x13E, kStateRead = 0x146;

// The 24 status registers: positions, speeds, currents, states.
U16 snapshot(U16 p, U16 s, U16 c, U16 st) {
    // Block order matters: the decoder splits the reply by position, six words per block, matching
    // the single reads at 2000, 2006, 2012 and 2018.
    U16 all = p;
    for (const auto* block : {&s, &c, &st}) all.insert(all.end(), block->begin(), block->end());
    return all;
}

// Scaling depends on link and hardware together. Zelto1 values are multiplied by ten on Rtu and
// Callback but not on CanFd, while the Zelto2 and Zelto3 cases stay unscaled on both register
// links tried.
TEST(MotorStatusTest, SingleReadsOnTheRegisterRoad) {
    struct Case {
        Link link;
        HW h;
        FingerUnitMode mode;
        bool x10;
    };
    // The unit mode never plays a part in reads.
    const Case cases[] = {
        {Link::Rtu, HW::Zelto1Basic, FingerUnitMode::Normalized, true},
        {Link::Rtu, HW::Zelto1Touch, FingerUnitMode::Physical, true},
        {Link::Callback, HW::Zelto1Basic, FingerUnitMode::Normalized, true},
        {Link::Rtu, HW::Zelto2Basic, FingerUnitMode::Normalized, false},
        {Link::CanFd, HW::Zelto1Basic, FingerUnitMode::Normalized, false},
        {Link::CanFd, HW::Zelto2Touch, FingerUnitMode::Physical, false},
        {Link::Rtu, HW::Zelto3Pro, FingerUnitMode::Normalized, false},
    };
    // 0xFFF6 is -10 as a signed word. 7000 and 4000 are large enough that ten times the value
    // leaves the 16-bit range or the signed range.
    const U16 regs{0, 50, 100, 0xFFF6, 7000, 4000};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} {}", link_name(c.link), c.h, c.mode));
        MotionRig rig(c.link, kSlave, c.h, c.mode);
        // One reply serves all three reads, so the same words are decoded once as unsigned
        // positions and twice as signed values.
        rig.reply(regs);
        const auto positions = *rig.run(get_finger_positions(rig.ctx, kSlave));
        const auto speeds = *rig.run(get_finger_speeds(rig.ctx, kSlave));
        const auto currents = *rig.run(get_finger_currents(rig.ctx, kSlave));
        if (c.x10) {
            // Every x10 wraps in 16 bits.
            EXPECT_EQ(positions, (U16{0, 500, 1000, 0xFF9C, 4464, 40000}));
            // 7000 x 10 = 70000, less 65536 is 4464. 4000 x 10 = 40000 fits an unsigned word but
            // reads as -25536 when signed.
            EXPECT_EQ(speeds, (I16{0, 500, 1000, -100, 4464, -25536}));
        } else {
            EXPECT_EQ(positions, regs);
            EXPECT_EQ(speeds, (I16{0, 50, 100, -10, 7000, 4000}));
        }
        EXPECT_EQ(currents, speeds);
        EXPECT_EQ(rig.wire(), (std::vector<std::string>{"R 2000 6", "R 2006 6", "R 2012 6"}));
    }
}

// A single register read does not check the count: three words come back as three values. The
// classic CAN reads and the register snapshot do reject a short reply.
TEST(MotorStatusTest, SingleReadsTakeWhatTheRegisterLayerGives) {
    MotionRig rig(Link::CanFd, kSlave, HW::Zelto2Basic);
    rig.reply({1, 2, 3});
    EXPECT_EQ(*rig.run(get_finger_positions(rig.ctx, kSlave)), (U16{1, 2, 3}));
}

// Here Zelto2TouchPressure is scaled too, unlike the Zelto2 types on the register links, so the
// hardware type alone cannot tell whether to multiply.
TEST(MotorStatusTest, SingleReadsOnClassicCan) {
    struct Case {
        HW h;
        bool x10;
    };
    for (const auto& c : {Case{HW::Zelto1Basic, true}, Case{HW::Zelto2TouchPressure, true}, Case{HW::Zelto3Ultra, false}}) {
        SCOPED_TRACE(fmt::format("{}", c.h));
        MotionRig rig(Link::Can, kSlave, c.h, FingerUnitMode::Physical);
        // The first two bytes of a frame are skipped and the other six are the fingers. Replies
        // queued for one id are used in order: the full position frame goes to the first read, the
        // two-byte one to the last.
        rig.bus->reply(kPositionRead, {9, 9, 0, 10, 50, 100, 200, 255});
        rig.bus->reply(kSpeedRead, {9, 9, 0, 10, 0xF6, 0x80, 0x7F, 0xFF});
        rig.bus->reply(kCurrentRead, {9, 9, 1});
        rig.bus->reply(kPositionRead, {9, 9});
        const int k = c.x10 ? 10 : 1;
        EXPECT_EQ(*rig.run(get_finger_positions(rig.ctx, kSlave)),
                  (U16{0, static_cast<std::uint16_t>(10 * k), static_cast<std::uint16_t>(50 * k),
                       static_cast<std::uint16_t>(100 * k), static_cast<std::uint16_t>(200 * k),
                       static_cast<std::uint16_t>(255 * k)}));
        // Each byte is sign-extended before scaling: 0xF6 is -10 and becomes -100 with k = 10. The
        // positions above stay unsigned, so 255 becomes 2550 rather than -10.
        EXPECT_EQ(*rig.run(get_finger_speeds(rig.ctx, kSlave)),
                  (I16{0, static_cast<std::int16_t>(10 * k), static_cast<std::int16_t>(-10 * k),
                       static_cast<std::int16_t>(-128 * k), static_cast<std::int16_t>(127 * k),
                       static_cast<std::int16_t>(-1 * k)}));
        // A reply is one whole frame, or it gives no values at all.
        EXPECT_EQ(rig.run(get_finger_currents(rig.ctx, kSlave)).error().message(),
                  "get_finger_currents: invalid response length, expected 8 bytes, received 3");
        EXPECT_EQ(rig.run(get_finger_positions(rig.ctx, kSlave)).error().message(),
                  "get_finger_positions: invalid response length, expected 8 bytes, received 2");
        // Each read is one frame without data of its own, and one reply.
        EXPECT_EQ(rig.wire(), (std::vector<std::string>{"C 0x12E [0]", "C 0x136 [0]", "C 0x13E [0]", "C 0x12E [0]"}));
    }
}

// Raw means the words are neither scaled nor mapped to MotorState: 0x0102 stays 258, and 200 is
// passed through although the snapshot reports it as Unknown.
TEST(MotorStatusTest, MotorStateIsRaw) {
    MotionRig rtu(Link::Rtu, kSlave, HW::Zelto2Basic);
    rtu.reply({0, 3, 4, 200, 0x0102, 255});
    // Cleared first, so that a line left by an earlier test cannot satisfy the log check.
    LogCapture::get().clear();
    EXPECT_EQ(*rtu.run(get_motor_state(rtu.ctx, kSlave)), (U16{0, 3, 4, 200, 258, 255}));
    EXPECT_TRUE(LogCapture::get().contains(log::Level::Debug, "get_motor_state, values: [0, 3, 4, 200, 258, 255]"));
    EXPECT_EQ(rtu.wire(), (std::vector<std::string>{"R 2018 6"}));

    // Zelto1Basic has its other values scaled on this link, which makes it the type that would
    // show a state being multiplied by mistake.
    MotionRig can(Link::Can, kSlave, HW::Zelto1Basic);
    can.bus->reply(kStateRead, {7, 7, 0, 1, 2, 3, 4, 200});
    can.bus->reply(kStateRead, {7, 7, 0, 1, 2, 3, 4});
    EXPECT_EQ(*can.run(get_motor_state(can.ctx, kSlave)), (U16{0, 1, 2, 3, 4, 200}));
    EXPECT_EQ(can.run(get_motor_state(can.ctx, kSlave)).error().message(), "get_motor_state: invalid response length, expected 8 bytes, received 7");
}

TEST(MotorStatusTest, RegisterSnapshotIsOneRead) {
    // The state words cover the mapping: 0, 1 and 3 are Idle, Running and Turbo, 4 and 200 have no
    // state and give Unknown, and 0x0102 gives Stall because only its low byte, 2, counts.
    const U16 regs = snapshot({0, 50, 100, 10, 20, 30}, {0xFFF6, 1, 0, 0, 0, 0}, {5, 0xFFFB, 0, 0, 0, 0},
                              {0, 3, 4, 200, 0x0102, 1});
    const States states{MotorState::Idle,    MotorState::Turbo, MotorState::Unknown,
                        MotorState::Unknown, MotorState::Stall, MotorState::Running};
    // Zelto1Basic appears on both Rtu and CanFd, so a difference between those two results can
    // come only from the link.
    for (auto [link, h, x10] : {std::tuple{Link::Rtu, HW::Zelto1Basic, true}, std::tuple{Link::Rtu, HW::Zelto2Basic, false},
                                std::tuple{Link::CanFd, HW::Zelto1Basic, false},
                                std::tuple{Link::Callback, HW::Zelto1Touch, true}}) {
        SCOPED_TRACE(fmt::format("{} {}", link_name(link), h));
        MotionRig rig(link, kSlave, h);
        U16 longer = regs;
        longer.push_back(77);  // beyond the 24th: ignored
        rig.reply(longer);
        const auto s = *rig.run(get_motor_status(rig.ctx, kSlave));
        EXPECT_EQ(s.positions, x10 ? U16({0, 500, 1000, 100, 200, 300}) : U16({0, 50, 100, 10, 20, 30}));
        EXPECT_EQ(s.speeds, x10 ? I16({-100, 10, 0, 0, 0, 0}) : I16({-10, 1, 0, 0, 0, 0}));
        EXPECT_EQ(s.currents, x10 ? I16({50, -50, 0, 0, 0, 0}) : I16({5, -5, 0, 0, 0, 0}));
        EXPECT_EQ(s.states, states);
        // Still a single request for 24 registers, although the reply held 25. One read also means
        // the four blocks are not gathered by separate requests.
        EXPECT_EQ(rig.wire(), (std::vector<std::string>{"R 2000 24"}));
    }
    MotionRig rig(Link::Rtu, kSlave, HW::Zelto2Basic);
    // One word short is an error, not a partly filled status.
    rig.reply(U16(23, 0));
    EXPECT_EQ(rig.run(get_motor_status(rig.ctx, kSlave)).error().message(), "get_motor_status: invalid values length, 23");
}

// The four frames are requested in a fixed order: position, speed, current, state. Each carries
// its own two leading bytes, which the log shows but the decoded values leave out.
TEST(MotorStatusTest, ClassicCanSnapshotIsFourExchanges) {
    MotionRig rig(Link::Can, kSlave, HW::Zelto2Basic);
    rig.bus->reply(kPositionRead, {1, 1, 0, 10, 50, 100, 0, 0});
    rig.bus->reply(kSpeedRead, {1, 1, 0xF6, 1, 0, 0, 0, 0});
    rig.bus->reply(kCurrentRead, {1, 1, 5, 0xFB, 0, 0, 0, 0});
    rig.bus->reply(kStateRead, {1, 1, 0, 1, 2, 3, 4, 200});
    LogCapture::get().clear();
    const auto s = *rig.run(get_motor_status(rig.ctx, kSlave));
    // Zelto2Basic is scaled on this link, so byte 10 gives 100. The same type in the register
    // snapshot keeps 10 as it is.
    EXPECT_EQ(s.positions, (U16{0, 100, 500, 1000, 0, 0}));
    EXPECT_EQ(s.speeds, (I16{-100, 10, 0, 0, 0, 0}));
    EXPECT_EQ(s.currents, (I16{50, -50, 0, 0, 0, 0}));
    // State bytes use the same mapping as the register words: 4 and 200 both end as Unknown.
    EXPECT_EQ(s.states, (States{MotorState::Idle, MotorState::Running, MotorState::Stall, MotorState::Turbo,
                                MotorState::Unknown, MotorState::Unknown}));
    EXPECT_EQ(rig.wire(), (std::vector<std::string>{"C 0x12E [0]", "C 0x136 [0]", "C 0x13E [0]", "C 0x146 [0]"}));
    EXPECT_TRUE(LogCapture::get().contains(
        log::Level::Debug,
        "create_motor_status_from_can, finger_positions: [1, 1, 0, 10, 50, 100, 0, 0], finger_speeds: [1, 1, 246, 1, "
        "0, 0, 0, 0], finger_currents: [1, 1, 5, 251, 0, 0, 0, 0], finger_states: [1, 1, 0, 1, 2, 3, 4, 200]"));

    // A generation-3 hand reports unscaled values.
    EXPECT_EQ(create_motor_status_from_can(Bytes{0, 0, 1, 2, 3, 4, 5, 6}, Bytes(8, 0xFF), Bytes(8, 0), Bytes(8, 0),
                                           false)
                  ->speeds,
              (I16(6, -1)));
}

TEST(MotorStatusTest, ClassicCanSnapshotFailures) {
    // A short reply fails the snapshot; nothing is returned.
    {
        // All four replies are queued and only the speed frame is short. The error comes from the
        // step that combines the frames and names the field at fault, unlike the single reads,
        // whose message names the read itself.
        MotionRig rig(Link::Can, kSlave, HW::Zelto1Basic);
        rig.bus->reply(kPositionRead, Bytes(8, 0));
        rig.bus->reply(kSpeedRead, Bytes(7, 0));
        rig.bus->reply(kCurrentRead, Bytes(8, 0));
        rig.bus->reply(kStateRead, Bytes(8, 0));
        EXPECT_EQ(rig.run(get_motor_status(rig.ctx, kSlave)).error().message(),
                  "create_motor_status_from_can, finger_speeds: invalid response length, expected 8 bytes, received 7");
    }
    // A missing reply ends it at that command.
    {
        MotionRig rig(Link::Can, kSlave, HW::Zelto1Basic);
        rig.bus->reply(kPositionRead, Bytes(8, 0));
        EXPECT_EQ(rig.run(get_motor_status(rig.ctx, kSlave)).error().message(),
                  "send_can_cmd, no response data\uFF0Ccan_id: 0, cmd: SpeedRead");
        // Two requests went out: the answered position read and the speed read that got nothing.
        // Current and state are not requested after a failure.
        EXPECT_EQ(rig.wire().size(), 2u);
    }
}

// The error depends on where a call stops: with no link both calls fail, while a slave id above
// 247 fails only the calls that look up its hardware type.
TEST(MotorStatusTest, RoadsAndTheSlaveTable) {
    MotionRig none(Link::None, kSlave, HW::Zelto1Basic);
    EXPECT_EQ(none.run(get_motor_status(none.ctx, kSlave)).error().message(),
              "Operation requires Modbus or CAN FD protocol");
    EXPECT_EQ(none.run(get_motor_state(none.ctx, kSlave)).error().message(),
              "Operation requires Modbus or CAN FD protocol");
    // Reads that scale need the cached hardware type: nothing is sent without it.
    MotionRig rtu(Link::Rtu, 248, HW::Zelto1Basic);
    EXPECT_EQ(rtu.run(get_finger_positions(rtu.ctx, 248)).error().message(),
              "Slave id 248 is outside the per-slave table (0~247)");
    EXPECT_EQ(rtu.run(get_motor_status(rtu.ctx, 250)).error().message(),
              "Slave id 250 is outside the per-slave table (0~247)");
    // The lookup comes before the request, so a bad id leaves no traffic behind.
    EXPECT_TRUE(rtu.wire().empty());
    // The raw states need nothing of it.
    rtu.reply({1, 1, 1, 1, 1, 1});
    // Slave 250 is accepted here because raw states need no scaling and so no table entry.
    EXPECT_EQ(*rtu.run(get_motor_state(rtu.ctx, 250)), U16(6, 1));
}

}  // namespace
}  // namespace qv::halvex::api
