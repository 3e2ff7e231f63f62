/*
 * Runs the finger commands against a recording rig and compares the traffic they cause, register
 * writes or CAN frames, with literal expectations. Small builders wrap each command and its
 * arguments into an Op; a table row pairs that with a link, a hand, a unit mode and the expected
 * wire or error, and run_cases plays the rows one by one. The same command recurs over several
 * links and hands, since these select the address, the scaling and the form of the write. Two
 * further tests look below and beside the wire form: at the raw client calls and at the debug log.
 */
#include <gtest/gtest.h>

#include <functional>

#include "halvex/api/motor_control.hpp"
#include "motion/motion_rig.hpp"
#include "support/log_capture.hpp"

namespace qv::halvex::api {
namespace {

using qv::testing::Link;
using qv::testing::LogCapture;
using qv::testing::MotionRig;
using HW = HalvexHardwareType;
using Mode = FingerUnitMode;
using Ctx = modbus::DeviceContext;
using Op = std::function<asio::awaitable<Status>(Ctx&, std::uint8_t)>;
using Wire = std::vector<std::string>;
using U16 = std::vector<std::uint16_t>;
using I16 = std::vector<std::int16_t>;

// Normalized lets a write to a hand in tenths be divided by ten, Physical passes it on undivided:
// over RTU a position of 500 reaches a Zelto1Basic as 50 or as 500.
constexpr Mode N = Mode::Normalized;
constexpr Mode P = Mode::Physical;

// One command on one link and what must come of it. The last two members have defaults, so a row
// can stop at wire; one that changes the slave yet expects success must spell out nullptr for
// error.
struct Case {
    const char* what;
    Op op;
    Link link;
    HW h;
    Mode mode;
    // Compared after refusals too, so an empty list states that nothing was sent.
    Wire wire;
    const char* error = nullptr;
    // Serves both the rig's cached entry and the command itself. The rig caches nothing for an id
    // beyond the table, which lets the refusal rows reach that case.
    std::uint8_t slave = 2;
};

// The ops keep their lists alive for the run.
Op position(FingerId f, std::uint16_t p) {
    return [=](Ctx& c, std::uint8_t s) { return set_finger_position(c, s, f, p); };
}
Op millis(FingerId f, std::uint16_t p, std::uint16_t ms) {
    return [=](Ctx& c, std::uint8_t s) { return set_finger_position_with_millis(c, s, f, p, ms); };
}
Op with_speed(FingerId f, std::uint16_t p, std::uint16_t v) {
    return [=](Ctx& c, std::uint8_t s) { return set_finger_position_with_speed(c, s, f, p, v); };
}
Op positions(U16 p) {
    // The list is copied into the op, which the case table owns until the blocking run is over. A
    // reference to the builder's parameter would dangle by the time the command runs.
    return [p](Ctx& c, std::uint8_t s) { return set_finger_positions(c, s, p); };
}
Op and_durations(U16 p, U16 d) {
    return [p, d](Ctx& c, std::uint8_t s) { return set_finger_positions_and_durations(c, s, p, d); };
}
Op and_speeds(U16 p, U16 v) {
    return [p, v](Ctx& c, std::uint8_t s) { return set_finger_positions_and_speeds(c, s, p, v); };
}
Op speed(FingerId f, std::int16_t v) {
    return [=](Ctx& c, std::uint8_t s) { return set_finger_speed(c, s, f, v); };
}
Op current(FingerId f, std::int16_t v) {
    return [=](Ctx& c, std::uint8_t s) { return set_finger_current(c, s, f, v); };
}
Op pwm(FingerId f, std::int16_t v) {
    return [=](Ctx& c, std::uint8_t s) { return set_finger_pwm(c, s, f, v); };
}
Op speeds(I16 v) {
    return [v](Ctx& c, std::uint8_t s) { return set_finger_speeds(c, s, v); };
}
Op currents(I16 v) {
    return [v](Ctx& c, std::uint8_t s) { return set_finger_currents(c, s, v); };
}
Op pwms(I16 v) {
    return [v](Ctx& c, std::uint8_t s) { return set_finger_pwms(c, s, v); };
}

// In tenths this becomes 100, 0, 50, 100, 99, 0: the last two entries show that the division
// truncates.
const U16 kP = {1000, 0, 500, 1000, 999, 5};
// The 2000 tests the limit of the CAN form, whose duration byte holds milliseconds / 10 up to 100;
// registers carry 2000 as it is.
const U16 kD = {100, 2000, 300, 400, 500, 600};
const U16 kS = {100, 200, 300, 400, 500, 2000};
// Divided by ten toward zero this is -100, 100, 0, 0, 1, -1, so both fives vanish while both
// fifteens keep their sign.
const I16 kV = {-1000, 1000, -5, 5, 15, -15};

// Plays each row on a rig of its own, so the recorded traffic belongs to that command alone. The
// run blocks until the coroutine has finished, which is why the wire can be read straight
// afterwards.
void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} on {}, {}, {}", c.what, link_name(c.link), c.h, c.mode));
        MotionRig rig(c.link, c.slave, c.h, c.mode);
        const Status st = rig.run(c.op(rig.ctx, c.slave));
        if (c.error) {
            // A fatal assertion returns from this function, so an unexpected success also skips
            // the remaining rows of the table.
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().message(), c.error);
        } else {
            EXPECT_TRUE(st) << st.error().full();
        }
        EXPECT_EQ(rig.wire(), c.wire);
        // Commands never wait for the hand.
        if (rig.bus) {
            EXPECT_TRUE(rig.bus->reads().empty());
        }
    }
}

// Two register forms appear. One has a register per finger from 1010, so Index is 1012 and Pinky
// 1015, and Zelto3Pro shares it with Zelto1Basic. The other is a block at 1052 holding finger,
// position and a default 1000 milliseconds, which Zelto1Advanced takes along with the generation-2
// hands.
TEST(MotorControlTest, OneFingerPosition) {
    const Wire gen1_tenths{"W 1012 [50]"};
    const Wire gen1_unified{"W 1012 [500]"};
    const Wire gen2{"W 1052 [2,500,1000]"};
    // In the CAN rows the low three bits of the identifier name the finger (0x10A for Index, which
    // is 2) and the value sits in byte 2 of the frame.
    run_cases({
        {"position", position(FingerId::Index, 500), Link::Rtu, HW::Zelto1Basic, N, gen1_tenths},
        {"position", position(FingerId::Index, 500), Link::Rtu, HW::Zelto1Touch, P, gen1_unified},
        {"position", position(FingerId::Index, 500), Link::Callback, HW::Zelto1Basic, N, gen1_tenths},
        {"position", position(FingerId::Index, 500), Link::CanFd, HW::Zelto1Basic, N, gen1_unified},
        {"position", position(FingerId::Index, 500), Link::Rtu, HW::Zelto2Basic, N, gen2},
        {"position", position(FingerId::Index, 500), Link::CanFd, HW::Zelto1Advanced, P, gen2},
        {"position", position(FingerId::Index, 500), Link::Rtu, HW::Zelto3Pro, N, gen1_unified},
        {"position", position(FingerId::Index, 500), Link::Can, HW::Zelto1Basic, N, {"C 0x10A [0,0,50,0,0,0,0,0]"}},
        {"position", position(FingerId::Index, 500), Link::Can, HW::Zelto2Basic, N, {"C 0x10A [0,0,50,0,0,0,0,0]"}},
        // Too large for a byte: saturated, never wrapped.
        {"position", position(FingerId::Index, 500), Link::Can, HW::Zelto2Basic, P, {"C 0x10A [0,0,255,0,0,0,0,0]"}},
        {"position", position(FingerId::Index, 500), Link::Can, HW::Zelto3Pro, N, {"C 0x10A [0,0,255,0,0,0,0,0]"}},
        {"position", position(FingerId::Thumb, 1005), Link::Rtu, HW::Zelto1Basic, N, {"W 1010 [100]"}},
        {"position", position(FingerId::Thumb, 9), Link::Rtu, HW::Zelto1Basic, N, {"W 1010 [0]"}},
        {"position", position(FingerId::Pinky, 1500), Link::Rtu, HW::Zelto2Basic, N, {"W 1052 [5,1000,1000]"}},
        {"position", position(FingerId::Pinky, 1500), Link::Rtu, HW::Zelto3Pro, N, {"W 1015 [1000]"}},
    });
}

// On CAN the duration is sent in units of 10 ms, capped at 100: 30 gives 3 and 2000 gives 100.
// Registers take the raw milliseconds and clamp only the position, with no tenths even for
// Zelto1Basic. The speed variant has its own block at 1055, where position and speed both stop at
// 1000, and it has no CAN form.
TEST(MotorControlTest, OneFingerPositionWithDurationOrSpeed) {
    run_cases({
        {"millis", millis(FingerId::Middle, 500, 2000), Link::Can, HW::Zelto2Basic, N,
         {"C 0x163 [17,50,100,0,0,0,0,0]"}},
        {"millis", millis(FingerId::Middle, 500, 2000), Link::Can, HW::Zelto2Basic, P,
         {"C 0x163 [17,255,100,0,0,0,0,0]"}},
        {"millis", millis(FingerId::Middle, 500, 30), Link::Can, HW::Zelto1Basic, N, {"C 0x163 [17,50,3,0,0,0,0,0]"}},
        // The register form is the same for every hand: milliseconds as they are.
        {"millis", millis(FingerId::Middle, 500, 2000), Link::Rtu, HW::Zelto1Basic, N, {"W 1052 [3,500,2000]"}},
        {"millis", millis(FingerId::Middle, 1500, 2000), Link::CanFd, HW::Zelto2Basic, N, {"W 1052 [3,1000,2000]"}},
        {"with speed", with_speed(FingerId::Pinky, 700, 300), Link::Rtu, HW::Zelto2Basic, N, {"W 1055 [5,700,300]"}},
        {"with speed", with_speed(FingerId::Pinky, 7000, 1500), Link::Callback, HW::Zelto1Basic, N,
         {"W 1055 [5,1000,1000]"}},
        {"with speed", with_speed(FingerId::Pinky, 700, 300), Link::Can, HW::Zelto2Basic, N, {},
         "Operation requires Modbus or CAN FD protocol"},
    });
}

// Generation-2 hands get tenths packed two to a register with the earlier finger in the low byte,
// whatever the unit mode: 50 and 100 make 100 * 256 + 50 = 25650. The other hands get six
// registers from 1010, divided only when the road and the mode call for it. On CAN in Physical
// mode 500 saturates to 255 while 5 passes unchanged.
TEST(MotorControlTest, EveryFingerPositions) {
    run_cases({
        {"positions", positions(kP), Link::Rtu, HW::Zelto2Basic, N, {"W 1070 [100,25650,99]"}},
        {"positions", positions(kP), Link::Rtu, HW::Zelto2Basic, P, {"W 1070 [100,25650,99]"}},
        {"positions", positions(kP), Link::Rtu, HW::Zelto1Basic, N, {"W 1010 [100,0,50,100,99,0]"}},
        {"positions", positions(kP), Link::Rtu, HW::Zelto1Basic, P, {"W 1010 [1000,0,500,1000,999,5]"}},
        {"positions", positions(kP), Link::CanFd, HW::Zelto1Basic, N, {"W 1010 [1000,0,500,1000,999,5]"}},
        {"positions", positions(kP), Link::Callback, HW::Zelto1Basic, N, {"W 1010 [100,0,50,100,99,0]"}},
        {"positions", positions(kP), Link::Rtu, HW::Zelto3Ultra, N, {"W 1010 [1000,0,500,1000,999,5]"}},
        {"positions", positions({2000, 0, 0, 0, 0, 65535}), Link::CanFd, HW::Zelto1Basic, N,
         {"W 1010 [1000,0,0,0,0,1000]"}},
        {"positions", positions(kP), Link::Can, HW::Zelto1Basic, N, {"C 0x10E [0,0,100,0,50,100,99,0]"}},
        {"positions", positions(kP), Link::Can, HW::Zelto2Basic, P, {"C 0x10E [0,0,255,0,255,255,255,5]"}},
        // Exactly six values on every road: nothing lands on the wrong finger or spills over.
        {"positions", positions({1, 2, 3, 4, 5}), Link::Rtu, HW::Zelto2Basic, N, {}, "invalid positions length"},
        {"positions", positions({1, 2, 3, 4, 5}), Link::Rtu, HW::Zelto1Basic, N, {}, "invalid positions length"},
        {"positions", positions({1, 2, 3, 4, 5, 6, 7}), Link::CanFd, HW::Zelto1Basic, N, {},
         "invalid positions length"},
        {"positions", positions({1, 2, 3}), Link::Can, HW::Zelto1Basic, N, {}, "invalid positions length"},
        {"positions", positions({}), Link::Can, HW::Zelto1Basic, N, {}, "invalid positions length"},
    });
}

// Generation-2 registers interleave each position with its duration from 1010, or with its speed
// from 1022, where 2000 is cut to 1000. On CAN the durations follow in a second frame, and
// positions are in tenths even in Physical mode, unlike the one-finger form, which saturates. Both
// lengths are checked before the hand matters: five durations are refused on a generation-1 hand
// that would not have sent them.
TEST(MotorControlTest, EveryFingerPositionsWithDurationsOrSpeeds) {
    const Wire gen1_rtu{"W 1010 [100,0,50,100,99,0]"};
    const Wire gen1_can{"C 0x10E [0,0,100,0,50,100,99,0]"};
    run_cases({
        // Generation-1 hands move without durations or speeds.
        {"durations", and_durations(kP, kD), Link::Rtu, HW::Zelto1Basic, N, gen1_rtu},
        {"durations", and_durations(kP, kD), Link::Can, HW::Zelto1Touch, N, gen1_can},
        {"speeds", and_speeds(kP, kS), Link::Rtu, HW::Zelto1Basic, N, gen1_rtu},
        {"speeds", and_speeds(kP, kS), Link::Can, HW::Zelto1Basic, N, gen1_can},
        {"durations", and_durations(kP, kD), Link::Rtu, HW::Zelto2Basic, N,
         {"W 1010 [1000,100,0,2000,500,300,1000,400,999,500,5,600]"}},
        {"durations", and_durations({1500, 0, 0, 0, 0, 0}, kD), Link::CanFd, HW::Zelto2Basic, N,
         {"W 1010 [1000,100,0,2000,0,300,0,400,0,500,0,600]"}},
        {"durations", and_durations(kP, kD), Link::Can, HW::Zelto2Basic, P,
         {"C 0x166 [18,0,100,0,50,100,99,0]", "C 0x166 [34,0,10,100,30,40,50,60]"}},
        {"speeds", and_speeds(kP, kS), Link::Rtu, HW::Zelto2Basic, N,
         {"W 1022 [1000,100,0,200,500,300,1000,400,999,500,5,1000]"}},
        {"speeds", and_speeds(kP, kS), Link::Can, HW::Zelto2Basic, N, {},
         "Operation requires Modbus or CAN FD protocol"},
        {"durations", and_durations({1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}), Link::Rtu, HW::Zelto2Basic, N, {},
         "invalid positions length"},
        {"durations", and_durations(kP, {1, 2, 3, 4, 5}), Link::Rtu, HW::Zelto1Basic, N, {},
         "invalid durations length"},
        {"speeds", and_speeds(kP, {1, 2, 3, 4, 5, 6, 7}), Link::Rtu, HW::Zelto2Basic, N, {}, "invalid speeds length"},
    });
}

// Generation-1 registers are one per finger, speeds from 1016 and currents from 1023, so Index
// current is 1025. The other form writes finger and value as a pair, and here Zelto3Apex uses it
// although Zelto3Pro positions do not. Negative values go out as two's complement: -300 is 65536 -
// 300 = 65236, and -15 is 241 in a CAN byte. PWM is divided on CAN but not on registers, hence 156
// against 64536 for the same -2000.
TEST(MotorControlTest, OneFingerSpeedCurrentPwm) {
    run_cases({
        {"speed", speed(FingerId::Ring, -15), Link::Can, HW::Zelto2Basic, N, {"C 0x114 [0,0,255,0,0,0,0,0]"}},
        {"speed", speed(FingerId::Ring, -5), Link::Can, HW::Zelto2Basic, N, {"C 0x114 [0,0,0,0,0,0,0,0]"}},
        {"speed", speed(FingerId::Ring, -15), Link::Can, HW::Zelto2Basic, P, {"C 0x114 [0,0,241,0,0,0,0,0]"}},
        // A full close must not become 0xE8 (-24), a full open not 0x18 (+24).
        {"speed", speed(FingerId::Ring, 1000), Link::Can, HW::Zelto2Basic, P, {"C 0x114 [0,0,127,0,0,0,0,0]"}},
        {"speed", speed(FingerId::Ring, -1000), Link::Can, HW::Zelto1Basic, P, {"C 0x114 [0,0,128,0,0,0,0,0]"}},
        {"speed", speed(FingerId::Ring, -1000), Link::Can, HW::Zelto3Basic, N, {"C 0x114 [0,0,128,0,0,0,0,0]"}},
        {"speed", speed(FingerId::Thumb, 2000), Link::Rtu, HW::Zelto1Basic, N, {"W 1016 [100]"}},
        {"speed", speed(FingerId::Thumb, 2000), Link::CanFd, HW::Zelto1Basic, N, {"W 1016 [1000]"}},
        {"speed", speed(FingerId::Thumb, 2000), Link::Rtu, HW::Zelto2Basic, N, {"W 1058 [0,1000]"}},
        {"speed", speed(FingerId::Pinky, -300), Link::Rtu, HW::Zelto3Apex, N, {"W 1058 [5,65236]"}},
        {"current", current(FingerId::Index, -2000), Link::Rtu, HW::Zelto1Basic, N, {"W 1025 [65436]"}},
        {"current", current(FingerId::Index, -2000), Link::Callback, HW::Zelto1Basic, P, {"W 1025 [64536]"}},
        {"current", current(FingerId::Index, -2000), Link::Rtu, HW::Zelto2Touch, N, {"W 1060 [2,64536]"}},
        {"current", current(FingerId::Index, 500), Link::Can, HW::Zelto1Basic, N, {"C 0x11A [0,0,50,0,0,0,0,0]"}},
        // PWM takes the generation-2 registers for every hand.
        {"pwm", pwm(FingerId::Thumb, -2000), Link::Rtu, HW::Zelto1Basic, N, {"W 1062 [0,64536]"}},
        {"pwm", pwm(FingerId::ThumbAux, 300), Link::CanFd, HW::Zelto2Basic, N, {"W 1062 [1,300]"}},
        {"pwm", pwm(FingerId::Thumb, -2000), Link::Can, HW::Zelto1Basic, N, {"C 0x120 [0,0,156,0,0,0,0,0]"}},
    });
}

// Identifiers for the whole hand end in 6 where a finger number would stand, as in 0x116 and
// 0x11E. The raw kV on CAN shows saturation and sign together: -1000 becomes 128, 1000 becomes 127
// and -5 becomes 251. Nine PWM values fail on the length check, so the CAN frame limit of eight is
// not the error reported.
TEST(MotorControlTest, EveryFingerSpeedsCurrentsPwms) {
    run_cases({
        {"speeds", speeds(kV), Link::Rtu, HW::Zelto1Basic, N, {"W 1016 [65436,100,0,0,1,65535]"}},
        {"speeds", speeds(kV), Link::Rtu, HW::Zelto2Basic, N, {"W 1034 [64536,1000,65531,5,15,65521]"}},
        {"speeds", speeds(kV), Link::CanFd, HW::Zelto1Basic, N, {"W 1016 [64536,1000,65531,5,15,65521]"}},
        {"speeds", speeds(kV), Link::Can, HW::Zelto1Basic, N, {"C 0x116 [0,0,156,100,0,0,1,255]"}},
        {"speeds", speeds(kV), Link::Can, HW::Zelto2Basic, P, {"C 0x116 [0,0,128,127,251,5,15,241]"}},
        {"currents", currents(kV), Link::Rtu, HW::Zelto1Basic, N, {"W 1023 [65436,100,0,0,1,65535]"}},
        {"currents", currents({3000, -3000, 0, 0, 0, 1}), Link::Rtu, HW::Zelto2Basic, N,
         {"W 1040 [1000,64536,0,0,0,1]"}},
        {"currents", currents(kV), Link::Can, HW::Zelto1Basic, N, {"C 0x11E [0,0,156,100,0,0,1,255]"}},
        {"pwms", pwms({2000, -2000, 0, 1, -1, 999}), Link::Rtu, HW::Zelto1Basic, N,
         {"W 1046 [1000,64536,0,1,65535,999]"}},
        {"pwms", pwms(kV), Link::Can, HW::Zelto1Basic, N, {"C 0x126 [0,0,156,100,0,0,1,255]"}},
        {"speeds", speeds({1, 2, 3}), Link::Can, HW::Zelto1Basic, N, {}, "invalid speeds length"},
        {"currents", currents({1, 2, 3}), Link::Rtu, HW::Zelto2Basic, N, {}, "invalid currents length"},
        {"pwms", pwms({1, 2, 3, 4, 5, 6, 7, 8, 9}), Link::Can, HW::Zelto1Basic, N, {}, "invalid pwms length"},
    });
}

// Each refusal must come before anything reaches the wire. The two rows that succeed use ids
// outside the table on purpose: neither command scales its register values, so neither needs the
// cached entry, and a lookup added to them would break these rows.
TEST(MotorControlTest, RefusalsSendNothing) {
    const char* no_road = "Operation requires Modbus or CAN FD protocol";
    run_cases({
        {"position", position(FingerId::Thumb, 1), Link::None, HW::Zelto1Basic, N, {}, no_road},
        {"pwms", pwms(kV), Link::None, HW::Zelto1Basic, N, {}, no_road},
        // The identifier has four bits for the slave: 16 would reach slave 0.
        {"position", position(FingerId::Thumb, 1), Link::Can, HW::Zelto1Basic, N, {},
         "Invalid CAN slave id 16, classic CAN addresses slaves 0~15", 16},
        {"speeds", speeds(kV), Link::Can, HW::Zelto1Basic, N, {},
         "Invalid CAN slave id 16, classic CAN addresses slaves 0~15", 16},
        // Ids outside the per-slave table fail where the cached entry is needed...
        {"position", position(FingerId::Thumb, 1), Link::Rtu, HW::Zelto1Basic, N, {},
         "Slave id 250 is outside the per-slave table (0~247)", 250},
        {"speeds", speeds(kV), Link::CanFd, HW::Zelto1Basic, N, {},
         "Slave id 248 is outside the per-slave table (0~247)", 248},
        // ... and only there.
        {"millis", millis(FingerId::Thumb, 1, 2), Link::Rtu, HW::Zelto1Basic, N, {"W 1052 [0,1,2]"}, nullptr, 250},
        {"pwms", pwms(kV), Link::CanFd, HW::Zelto1Basic, N, {"W 1046 [64536,1000,65531,5,15,65521]"}, nullptr, 255},
        {"reset", [](Ctx& c, std::uint8_t s) { return reset_finger_positions(c, s); }, Link::Rtu, HW::Zelto1Basic, N,
         {}, "reset_finger_positions is only available for Protobuf protocol"},
    });
}

// Reads the raw client calls instead of wire(), which shows single and multiple writes alike and
// drops set_slave. A speed of 300 becomes 30 and goes to 1016 + 3 = 1019 as one single write.
TEST(MotorControlTest, GenerationOneRegisterWritesAreSingleAndMakeOneAttempt) {
    MotionRig rig(Link::Rtu, 3, HW::Zelto1Basic);
    ASSERT_TRUE(rig.run(set_finger_speed(rig.ctx, 3, FingerId::Middle, 300)));
    ASSERT_TRUE(rig.run(set_finger_positions(rig.ctx, 3, kP)));
    // Two commands to the same slave need only one set_slave, and a repeated write would show up
    // here as an extra entry.
    EXPECT_EQ(rig.client->calls,
              (std::vector<std::string>{"set_slave 3", "write_single 1019 30", "write_multiple 1010 [100,0,50,100,99,0]"}));
}

// The lines quote the caller's values before clamping or scaling, so a speed of -5 is logged as -5
// though it is sent as 0. Only reg_values shows converted numbers.
TEST(MotorControlTest, LogLines) {
    struct Case {
        Op op;
        Link link;
        HW h;
        std::vector<std::string> lines;
    };
    // The number of lines depends on the road taken. A generation-2 position is logged again by
    // the form with milliseconds, while the same command on CAN logs nothing. Speeds sent to a
    // generation-1 hand leave only the positions line, since the speeds are not used.
    const Case cases[] = {
        {position(FingerId::Thumb, 700), Link::Rtu, HW::Zelto2Basic,
         {"set_finger_position, finger: Thumb, position: 700",
          "set_finger_position, finger: Thumb, position: 700, milliseconds: 1000ms"}},
        {position(FingerId::Thumb, 700), Link::Can, HW::Zelto2Basic, {}},
        {with_speed(FingerId::Ring, 10, 20), Link::Rtu, HW::Zelto2Basic,
         {"set_finger_position, finger: Ring, position: 10, speed: 20"}},
        {positions(kP), Link::Rtu, HW::Zelto2Basic,
         {"set_finger_positions: [1000, 0, 500, 1000, 999, 5]",
          "set_finger_positions, positions: [1000, 0, 500, 1000, 999, 5], reg_values: [100, 25650, 99]"}},
        {and_durations(kP, kD), Link::Rtu, HW::Zelto2Basic,
         {"set_finger_positions: [1000, 0, 500, 1000, 999, 5], durations: [100, 2000, 300, 400, 500, 600]"}},
        {and_speeds(kP, kS), Link::Rtu, HW::Zelto1Basic, {"set_finger_positions: [1000, 0, 500, 1000, 999, 5]"}},
        {speed(FingerId::Index, -5), Link::Can, HW::Zelto2Basic, {"set_finger_speed, finger: Index, speed: -5"}},
        {current(FingerId::Index, 7), Link::Can, HW::Zelto2Basic, {"set_finger_current: Index, current: 7"}},
        {pwm(FingerId::Pinky, 7), Link::Rtu, HW::Zelto2Basic, {"set_finger_pwm: Pinky, pwm: 7"}},
        {speeds(kV), Link::Rtu, HW::Zelto2Basic,
         {"set_finger_speeds: [-1000, 1000, -5, 5, 15, -15]", "set_finger_speeds: [-1000, 1000, -5, 5, 15, -15]"}},
        {speeds(kV), Link::Can, HW::Zelto2Basic, {"set_finger_speeds: [-1000, 1000, -5, 5, 15, -15]"}},
        {currents(kV), Link::Rtu, HW::Zelto2Basic, {"set_finger_currents: [-1000, 1000, -5, 5, 15, -15]"}},
        {currents(kV), Link::Can, HW::Zelto2Basic, {}},
        {pwms(kV), Link::Can, HW::Zelto2Basic, {"set_finger_pwms: [-1000, 1000, -5, 5, 15, -15]"}},
    };
    for (const auto& c : cases) {
        // The capture is shared between iterations, so without this the lines of earlier rows
        // would be counted again.
        LogCapture::get().clear();
        MotionRig rig(c.link, 2, c.h);
        ASSERT_TRUE(rig.run(c.op(rig.ctx, 2)));
        std::vector<std::string> lines;
        // Other targets may log during the same run; the filter keeps them from upsetting the
        // comparison.
        for (const auto& r : LogCapture::get().records())
            if (r.target == "qv_halvex_sdk::halvex::api::motor_control") {
                EXPECT_EQ(r.level, log::Level::Debug);
                lines.push_back(r.message);
            }
        // Compares the whole list, so a missing, repeated or reordered line fails as well as a
        // changed text.
        EXPECT_EQ(lines, c.lines) << link_name(c.link);
    }
}

}  // namespace
}  // namespace qv::halvex::api
