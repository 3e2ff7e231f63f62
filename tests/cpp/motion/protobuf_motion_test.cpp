// Motion commands on the Protobuf link, against the simulated Protobuf hand: the command carries
// tenths whatever the unit mode and the hardware type, and a one-finger position keeps the
// other fingers where the hand says they are.
#include <gtest/gtest.h>

#include "halvex/api/motor_control.hpp"
#include "links/async_helpers.hpp"
#include "links/sim_process.hpp"
#include "utils/runtime.hpp"

namespace qv::halvex::api {
namespace {

using qv::testing::eventually;
using qv::testing::SimProcess;
using Strings = std::vector<std::string>;

TEST(ProtobufMotionTest, CommandsCarryTenthsWhateverTheUnitModeAndTheHand) {
    SimProcess sim{"sim.protobuf_hand", {"--slave", "10"}};
    auto opened = modbus::DeviceContext::open_protobuf_with_slave_and_baudrate(sim.port(), 10, 115200);
    ASSERT_TRUE(opened) << opened.error().full();
    auto& ctx = *opened;
    ctx.set_slave_unit_mode(10, FingerUnitMode::Physical);
    ctx.set_slave_hardware_type(10, HalvexHardwareType::Zelto2Basic);
    // The hand's fingers stand at 10, 20, 30, 40, 50, 60 tenths.
    const std::uint16_t positions[] = {1000, 0, 500, 1000, 999, 5};
    const std::int16_t speeds[] = {-1000, 1000, -5, 5, 15, -15};
    ASSERT_TRUE(rt::block_on(set_finger_positions(ctx, 10, positions)));
    ASSERT_TRUE(rt::block_on(set_finger_position(ctx, 10, FingerId::Index, 700)));
    ASSERT_TRUE(rt::block_on(reset_finger_positions(ctx, 10)));
    ASSERT_TRUE(rt::block_on(set_finger_speeds(ctx, 10, speeds)));
    ASSERT_TRUE(rt::block_on(set_finger_current(ctx, 10, FingerId::Pinky, 300)));
    ASSERT_TRUE(eventually([&] { return sim.requests().size() >= 6; }));
    // The other fingers of the one-finger command are where the first command sent them.
    EXPECT_EQ(sim.requests(), (Strings{"mtr_cmd:1:640032646300", "finger_status_req", "mtr_cmd:1:640046646300",
                                       "mtr_cmd:1:3c3202020202", "mtr_cmd:2::9c64000001ff:",
                                       "mtr_cmd:3:::00000000001e"}));
}

}  // namespace
}  // namespace qv::halvex::api
