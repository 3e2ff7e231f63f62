// Fingertip poses: target poses out, reported poses, status and error codes back. The New map
// has no fingertip registers, so these always use the Legacy map's, whatever the setting.
#include <cmath>
#include <optional>

#include "halvex/api/v3_motor.hpp"
#include "halvex/api/v3_registers.hpp"

namespace qv::halvex::api {

namespace {

using L = RegisterAddressV3;

// The blocks of the six coordinates, five fingers each, in coordinate order.
constexpr L kTargetBlocks[kPoseCoordinates] = {L::FingertipCtrlXBase,  L::FingertipCtrlYBase,  L::FingertipCtrlZBase,
                                               L::FingertipCtrlRxBase, L::FingertipCtrlRyBase, L::FingertipCtrlRzBase};
// Must stay in the same coordinate order as the target blocks, since one index k selects the
// block, the array element and the name.
constexpr L kReportedBlocks[kPoseCoordinates] = {L::FingertipPosXBase,  L::FingertipPosYBase,  L::FingertipPosZBase,
                                                 L::FingertipPosRxBase, L::FingertipPosRyBase, L::FingertipPosRzBase};
constexpr const char* kCoordinateNames[kPoseCoordinates] = {"x", "y", "z", "rx", "ry", "rz"};

// Six coordinates for five fingers make 30 words, the size of one transfer of all poses.
constexpr std::size_t kPoseWords = kFingertips * kPoseCoordinates;

using Coordinates = std::array<float, kPoseCoordinates>;

// Fixes the order x, y, z, rx, ry, rz that the block tables and pose_of depend on. Changing it in
// one place would send values to another coordinate's registers.
Coordinates coordinates(const FingertipPose& p) { return {p.x, p.y, p.z, p.rx, p.ry, p.rz}; }

FingertipPose pose_of(const Coordinates& c) { return {c[0], c[1], c[2], c[3], c[4], c[5]}; }

// One range serves all six coordinates, the rotations included. A 16-bit word has 65536 steps, so
// a pose that is read back need not equal the floats sent.
std::uint16_t encode(float v) { return quantize_f32_value(FINGERTIP_POSE_RANGE, v); }
float decode(std::uint16_t w) { return dequantize_u16_value(FINGERTIP_POSE_RANGE, w); }

// A finger past the pinky would address the next coordinate's block (and, for rz, the settings
// after the target block).
Status check_finger(std::uint16_t finger_id) { return require_index("finger_id", finger_id, kFingertips - 1); }

// A target pose never comes from NaN or infinity: "{name}.{coordinate} must be a finite number".
Status check_pose(const FingertipPose& pose, const char* name, std::optional<std::size_t> index = std::nullopt) {
    const auto c = coordinates(pose);
    for (std::size_t k = 0; k < kPoseCoordinates; ++k) {
        // Stops at the first coordinate that is not finite, in coordinate order. With an index the
        // message names the element too, as in "poses[2].rx must be a finite number".
        if (std::isfinite(c[k])) continue;
        if (index) return fail("{}[{}].{} must be a finite number, got {}", name, *index, kCoordinateNames[k], c[k]);
        return fail("{}.{} must be a finite number, got {}", name, kCoordinateNames[k], c[k]);
    }
    return {};
}

// Reads one register per finger from the given block and returns the codes undecoded, in finger
// order.
asio::awaitable<Result<std::vector<std::uint16_t>>> read_codes(DeviceContext& ctx, std::uint8_t slave, L block) {
    co_return co_await modbus::read_input_registers_once(ctx, slave, to_value(block), kFingertips);
}

}  // namespace

// For callers whose list has a run-time length. The functions below take spans of fixed extent,
// and building one from a list of another length is undefined behaviour.
Status check_fingertip_pose_count(std::size_t count) {
    if (count != kFingertips) return fail("poses must have exactly {} elements", kFingertips);
    return {};
}

// Orders the words by coordinate first and finger second, as the registers lie: rx (k = 3) of
// finger 2 goes to word 3 * 5 + 2 = 17.
std::array<std::uint16_t, kPoseWords> encode_fingertip_poses(std::span<const FingertipPose, kFingertips> poses) {
    // Left uninitialized on purpose of the loops: the two of them together fill every word once.
    std::array<std::uint16_t, kPoseWords> words;
    for (std::size_t f = 0; f < kFingertips; ++f) {
        const auto c = coordinates(poses[f]);
        for (std::size_t k = 0; k < kPoseCoordinates; ++k) words[k * kFingertips + f] = encode(c[k]);
    }
    return words;
}

// The inverse of encode_fingertip_poses, with the same index formula; the two must change
// together.
FingertipPoses decode_fingertip_poses(std::span<const std::uint16_t, kPoseWords> words) {
    FingertipPoses poses;
    for (std::size_t f = 0; f < kFingertips; ++f) {
        Coordinates c;
        for (std::size_t k = 0; k < kPoseCoordinates; ++k) c[k] = decode(words[k * kFingertips + f]);
        poses[f] = pose_of(c);
    }
    return poses;
}

asio::awaitable<Status> v3_set_fingertip_pose(DeviceContext& ctx, std::uint8_t slave, std::uint16_t finger_id,
                                              const FingertipPose& pose) {
    // Both checks come before the first write, so a bad finger or coordinate leaves the registers
    // as they were.
    if (auto s = check_finger(finger_id); !s) co_return s;
    if (auto s = check_pose(pose, "pose"); !s) co_return s;
    const auto c = coordinates(pose);
    // Six writes in coordinate order; the first failure ends them, the earlier ones stay.
    for (std::size_t k = 0; k < kPoseCoordinates; ++k) {
        // If the write of z fails, for example, x and y have already been written while rx, ry and
        // rz have not been sent.
        if (auto s = co_await modbus::write_single_register_once(ctx, slave, block_at(kTargetBlocks[k], finger_id),
                                                                 encode(c[k]));
            !s)
            co_return s;
    }
    co_return Status{};
}

asio::awaitable<Status> v3_set_all_fingertip_poses(DeviceContext& ctx, std::uint8_t slave,
                                                   std::span<const FingertipPose, kFingertips> poses) {
    // All poses are checked before anything is encoded, so one bad value keeps the whole set from
    // being sent.
    for (std::size_t f = 0; f < kFingertips; ++f) {
        if (auto s = check_pose(poses[f], "poses", f); !s) co_return s;
    }
    const auto words = encode_fingertip_poses(poses);
    // A single write starts at the x block and runs on through rz, which relies on the six target
    // blocks being adjacent. words lives in the coroutine frame until the awaited write is done.
    co_return co_await modbus::write_multiple_registers_once(ctx, slave, to_value(L::FingertipCtrlXBase), words);
}

// Takes six separate reads, so the coordinates of a moving finger may stem from slightly different
// moments. The first failed read ends the call without a partial pose.
asio::awaitable<Result<FingertipPose>> v3_get_fingertip_pose(DeviceContext& ctx, std::uint8_t slave,
                                                             std::uint16_t finger_id) {
    if (auto s = check_finger(finger_id); !s) co_return std::unexpected(std::move(s.error()));
    Coordinates c;
    for (std::size_t k = 0; k < kPoseCoordinates; ++k) {
        auto w = co_await read_input_word(ctx, slave, block_at(kReportedBlocks[k], finger_id));
        if (!w) co_return std::unexpected(std::move(w.error()));
        c[k] = decode(*w);
    }
    co_return pose_of(c);
}

// Fetches all poses with one read from the x block, which relies on the reported blocks being
// adjacent in coordinate order.
asio::awaitable<Result<FingertipPoses>> v3_get_all_fingertip_poses(DeviceContext& ctx, std::uint8_t slave) {
    auto r = co_await read_inputs_exactly(ctx, slave, to_value(L::FingertipPosXBase), kPoseWords);
    if (!r) co_return std::unexpected(std::move(r.error()));
    const auto& words = *r;
    // first<kPoseWords>() requires at least that many words; read_inputs_exactly is relied on for
    // this.
    co_return decode_fingertip_poses(std::span(words).first<kPoseWords>());
}

asio::awaitable<Result<std::vector<std::uint16_t>>> v3_get_all_fingertip_status(DeviceContext& ctx,
                                                                               std::uint8_t slave) {
    // A plain function that passes on the awaitable of read_codes. The read starts when the caller
    // awaits it, so ctx must still be alive then.
    return read_codes(ctx, slave, L::FingertipStatusBase);
}

asio::awaitable<Result<std::vector<std::uint16_t>>> v3_get_all_fingertip_errors(DeviceContext& ctx,
                                                                               std::uint8_t slave) {
    // Works like the status query, on the error block: element i is the code of finger i.
    return read_codes(ctx, slave, L::FingertipErrorBase);
}

}  // namespace qv::halvex::api
