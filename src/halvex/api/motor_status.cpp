/*
 * Reads finger positions, speeds, currents and motor states over whichever link the context
 * offers, and turns each answer into one value per finger. The three single-quantity getters share
 * read_fingers, steered by a constant ReadKind; the snapshot and the raw state getter have their
 * own paths. A call picks its road first, then learns whether the device counts in tenths where
 * that matters, sends its request and converts the reply last. Any failing step ends the call with
 * its error, and nothing is kept between calls.
 */
#include "halvex/api/motor_status.hpp"

#include <type_traits>

#include <fmt/format.h>

#include "halvex/api/can_comm.hpp"
#include "halvex/api/motion.hpp"
#include "modbus/registers.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"

namespace qv::halvex::api {

namespace {

using namespace motion;
using modbus::DeviceContext;
using R1 = RegisterAddressV1;
namespace hp = halvex_proto;

constexpr const char* kTarget = "qv_halvex_sdk::halvex::api::motor_status";
// Reply bytes 0 and 1 carry no finger value.
constexpr std::size_t kReplyHead = 2;
// Positions, speeds, currents and states, one register per finger each: 4 * 6 = 24.
// get_motor_status cuts the block apart in that order.
constexpr std::uint16_t kSnapshotRegisters = 4 * kFingers;

// All that differs between the three single-quantity reads: the classic-CAN command, the first of
// the quantity's registers, and a member pointer that selects its bytes in a Protobuf finger
// status. The name goes into error texts.
struct ReadKind {
    const char* name;
    CanCmd can_cmd;
    R1 registers;
    hp::Bytes hp::FingerStatus::*field;
};
constexpr ReadKind kPositions{"get_finger_positions", CanCmd::PositionRead, R1::GetNowPosition,
                              &hp::FingerStatus::positions};
constexpr ReadKind kSpeeds{"get_finger_speeds", CanCmd::SpeedRead, R1::GetNowSpeed, &hp::FingerStatus::speeds};
constexpr ReadKind kCurrents{"get_finger_currents", CanCmd::CurrentRead, R1::GetNowCurrent,
                             &hp::FingerStatus::currents};

// Every classic-CAN finger reply is one whole frame: two head bytes and one byte per finger.
Status require_frame(std::span<const std::uint8_t> reply, const char* what) {
    // The length must match exactly. Callers then drop the two head bytes, so an accepted reply of
    // 8 bytes leaves six values, and no later step has to check the count again.
    if (reply.size() != kCanFrameLength)
        return fail("{}: invalid response length, expected {} bytes, received {}", what, kCanFrameLength,
                    reply.size());
    return {};
}

// Positions (unsigned) or speeds and currents (signed), from bytes or from registers.
template <typename T>
std::vector<T> from_bytes(std::span<const std::uint8_t> bytes, bool multiply) {
    // The element type chooses the reading: int16_t for speeds and currents, uint16_t for
    // positions. The untaken branch is not compiled, so the two may produce different vector
    // types.
    if constexpr (std::is_signed_v<T>) {
        return unify_read_bytes(bytes, multiply);
    } else {
        auto values = widen_u8_values(bytes);
        // Widening has to come before scaling: a byte of 100 becomes 1000, which eight bits cannot
        // hold.
        scale_u16_x10_if(values, multiply);
        return values;
    }
}
template <typename T>
std::vector<T> from_registers(std::span<const std::uint16_t> regs, bool multiply) {
    if constexpr (std::is_signed_v<T>) return unify_read_signed(regs, multiply);
    else return unify_read_values(regs, multiply);
}

// T has to suit the kind, since it alone decides whether the raw values are read as signed:
// unsigned goes with kPositions, signed with kSpeeds and kCurrents.
template <typename T>
asio::awaitable<Result<std::vector<T>>> read_fingers(DeviceContext& ctx, std::uint8_t slave, const ReadKind& k) {
    auto road = pick_road(ctx, kAllForms);
    if (!road) co_return fail(std::move(road.error()));
    if (*road == Road::Protobuf) {
        auto status = co_await protobuf_finger_status(ctx, slave, k.name);
        if (!status) co_return fail(std::move(status.error()));
        // The finger status always carries tenths.
        co_return from_bytes<T>((*status).*(k.field), true);
    }
    // Asked only once Protobuf is out of the way, because that road has a fixed scale. If the unit
    // cannot be determined, the call ends before the read is sent, as unscaled values would be
    // wrong by a factor of ten.
    auto multiply = device_uses_tenths(ctx, slave);
    if (!multiply) co_return fail(std::move(multiply.error()));
    if (*road == Road::ClassicCan) {
        auto data = co_await send_can_cmd(slave, k.can_cmd, CanChannel::All, {});
        if (!data) co_return fail(std::move(data.error()));
        if (auto st = require_frame(*data, k.name); !st) co_return fail(std::move(st.error()));
        co_return from_bytes<T>(skip_bytes(*data, kReplyHead), *multiply);
    }
    // The registers of one quantity lie side by side, so a single read of kFingers registers from
    // the first one covers all fingers.
    auto regs = co_await modbus::read_input_registers_once(ctx, slave, to_value(k.registers),
                                                           static_cast<std::uint16_t>(kFingers));
    if (!regs) co_return fail(std::move(regs.error()));
    const auto& values = *regs;
    co_return from_registers<T>(values, *multiply);
}

std::vector<MotorState> states_from_codes(std::span<const std::uint8_t> codes) {
    std::vector<MotorState> out;
    out.reserve(codes.size());
    for (std::uint8_t c : codes) out.push_back(motor_state_from_code(c));
    return out;
}

// The commands go out one after another, so the four quantities describe slightly different
// moments. The first failure drops the replies already collected; there is no partial snapshot.
asio::awaitable<Result<MotorStatusData>> can_snapshot(std::uint8_t slave, bool scale) {
    std::vector<std::uint8_t> replies[4];
    // This order has to match the parameter order of create_motor_status_from_can, which receives
    // the replies by index.
    const CanCmd commands[4] = {CanCmd::PositionRead, CanCmd::SpeedRead, CanCmd::CurrentRead, CanCmd::StateRead};
    for (int i = 0; i < 4; ++i) {
        auto data = co_await send_can_cmd(slave, commands[i], CanChannel::All, {});
        if (!data) co_return fail(std::move(data.error()));
        replies[i] = std::move(*data);
    }
    // The conversion only views the bytes through spans; the replies array owns them until it has
    // finished.
    co_return create_motor_status_from_can(replies[0], replies[1], replies[2], replies[3], scale);
}

}  // namespace

MotorState motor_state_from_code(std::uint8_t code) { return from_value<MotorState>(code); }

// With scale set, a position byte of 50 gives 500, and a speed byte of 0xCE, which is -50 as a
// signed byte, gives -500. States are codes and are never scaled.
Result<MotorStatusData> create_motor_status_from_can(std::span<const std::uint8_t> positions,
                                                     std::span<const std::uint8_t> speeds,
                                                     std::span<const std::uint8_t> currents,
                                                     std::span<const std::uint8_t> states, bool scale) {
    QV_DEBUG(kTarget,
             "create_motor_status_from_can, finger_positions: {}, finger_speeds: {}, finger_currents: {}, "
             "finger_states: {}",
             bracketed_list(positions), bracketed_list(speeds), bracketed_list(currents), bracketed_list(states));
    const std::pair<std::span<const std::uint8_t>, const char*> replies[] = {
        {positions, "create_motor_status_from_can, finger_positions"},
        {speeds, "create_motor_status_from_can, finger_speeds"},
        {currents, "create_motor_status_from_can, finger_currents"},
        {states, "create_motor_status_from_can, finger_states"},
    };
    // All four lengths are checked before anything is converted, so a result always has six
    // entries in each vector. The error carries the label of the first reply that fails.
    for (const auto& [reply, what] : replies)
        if (auto st = require_frame(reply, what); !st) return std::unexpected(std::move(st.error()));
    return MotorStatusData{
        from_bytes<std::uint16_t>(skip_bytes(positions, kReplyHead), scale),
        scale_i8_x10_if(skip_bytes(speeds, kReplyHead), scale),
        scale_i8_x10_if(skip_bytes(currents, kReplyHead), scale),
        states_from_codes(skip_bytes(states, kReplyHead)),
    };
}

asio::awaitable<Result<std::vector<std::uint16_t>>> get_finger_positions(DeviceContext& ctx, std::uint8_t slave) {
    co_return co_await read_fingers<std::uint16_t>(ctx, slave, kPositions);
}

asio::awaitable<Result<std::vector<std::int16_t>>> get_finger_speeds(DeviceContext& ctx, std::uint8_t slave) {
    co_return co_await read_fingers<std::int16_t>(ctx, slave, kSpeeds);
}

asio::awaitable<Result<std::vector<std::int16_t>>> get_finger_currents(DeviceContext& ctx, std::uint8_t slave) {
    co_return co_await read_fingers<std::int16_t>(ctx, slave, kCurrents);
}

// Needs no unit query, since codes are not quantities. CAN bytes are merely widened to 16 bits, so
// codes that motor_state_from_code would fold into Unknown stay distinguishable here.
asio::awaitable<Result<std::vector<std::uint16_t>>> get_motor_state(DeviceContext& ctx, std::uint8_t slave) {
    auto road = pick_road(ctx, kNoProtobuf);
    if (!road) co_return fail(std::move(road.error()));
    if (*road == Road::ClassicCan) {
        auto data = co_await send_can_cmd(slave, CanCmd::StateRead, CanChannel::All, {});
        if (!data) co_return fail(std::move(data.error()));
        if (auto st = require_frame(*data, "get_motor_state"); !st) co_return fail(std::move(st.error()));
        co_return widen_u8_values(skip_bytes(*data, kReplyHead));
    }
    auto regs = co_await modbus::read_input_registers_once(ctx, slave, to_value(R1::GetMotorState),
                                                           static_cast<std::uint16_t>(kFingers));
    if (!regs) co_return fail(std::move(regs.error()));
    const auto& values = *regs;
    QV_DEBUG(kTarget, "get_motor_state, values: {}", bracketed_list(values));
    co_return std::vector<std::uint16_t>(values.begin(), values.end());
}

asio::awaitable<Result<MotorStatusData>> get_motor_status(DeviceContext& ctx, std::uint8_t slave) {
    auto road = pick_road(ctx, kAllForms);
    if (!road) co_return fail(std::move(road.error()));
    if (*road == Road::Protobuf) {
        auto status = co_await protobuf_finger_status(ctx, slave, "get_motor_status");
        if (!status) co_return fail(std::move(status.error()));
        // The finger status has no motor states.
        co_return MotorStatusData{scale_u8_x10(status->positions), scale_i8_x10(status->speeds),
                                  scale_i8_x10(status->currents), std::vector<MotorState>(kFingers, MotorState::Idle)};
    }
    auto scale = device_uses_tenths(ctx, slave);
    if (!scale) co_return fail(std::move(scale.error()));
    if (*road == Road::ClassicCan) co_return co_await can_snapshot(slave, *scale);

    // One read from the position register onwards relies on the four blocks being adjacent and in
    // snapshot order.
    auto regs = co_await modbus::read_input_registers_once(ctx, slave, to_value(R1::GetNowPosition),
                                                           kSnapshotRegisters);
    if (!regs) co_return fail(std::move(regs.error()));
    const auto& values = *regs;
    // Taking first() of a shorter span is undefined behaviour, so a short answer is refused here.
    // Surplus registers are ignored.
    if (values.size() < kSnapshotRegisters) co_return fail("get_motor_status: invalid values length, {}", values.size());
    const auto all = std::span<const std::uint16_t>(values).first(kSnapshotRegisters);
    // With six fingers, block(0) covers registers 0 to 5 of the answer, block(1) 6 to 11, and
    // block(3) 18 to 23.
    const auto block = [&](std::size_t k) { return all.subspan(k * kFingers, kFingers); };
    // A state code is a single byte, so each state register is narrowed before mapping;
    // get_motor_state keeps the whole register instead.
    co_return MotorStatusData{unify_read_values(block(0), *scale), unify_read_signed(block(1), *scale),
                              unify_read_signed(block(2), *scale), states_from_codes(low_bytes(block(3)))};
}

}  // namespace qv::halvex::api
