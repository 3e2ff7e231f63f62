// Touch sensors of generation-1 and generation-2 hands: the sensor kind of a slave, the checks
// every touch operation makes before any I/O, the switches (setup, reset, calibration, enabled
// state), the capacitive status and raw data, the classic-CAN touch-data transfer, and the
// pressure ("modulus") sensors.
//
// No operation asks the hand which sensor it has: the hardware-type code cached for the slave
// decides the register blocks and the classic-CAN road. Every call expects the caller to hold
// the context exclusively.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "halvex/api/system_roads.hpp"
#include "halvex/records.hpp"
#include "modbus/device_ctx.hpp"
#include "proto/halvex/enums.hpp"
#include "utils/error.hpp"

namespace qv::halvex::api {

inline constexpr const char* kTouchTarget = "qv_halvex_sdk::halvex::api::touch_sensor";

inline constexpr const char* kNeedsTouchDevice = "Operation requires Tactile sensor device";
inline constexpr const char* kNeedsPressureDevice = "Operation requires Pressure Tactile sensor device";

// ---- Sensor kinds ----------------------------------------------------------------------------

enum class TouchKind : std::uint8_t {
    None,
    CapacitiveGen1,  // Zelto1Touch, Zelto1AdvancedTouch
    CapacitiveGen2,  // Zelto2Touch
    Pressure,        // Zelto2TouchPressure: five fingers and the palm
    Force3D,         // Zelto2TouchForce3D: index to pinky, no thumb
    ArrayPressure,   // Zelto2TouchArrayPressure
    Gen3,            // Zelto3*: eleven touch modules
};

constexpr TouchKind touch_kind(HalvexHardwareType h) {
    switch (to_value(h)) {
        case 2:
        case 4: return TouchKind::CapacitiveGen1;
        case 11: return TouchKind::CapacitiveGen2;
        case 12: return TouchKind::Pressure;
        case 13: return TouchKind::Force3D;
        case 14: return TouchKind::ArrayPressure;
        case 20:
        case 21:
        case 22:
        case 23: return TouchKind::Gen3;
        default: return TouchKind::None;
    }
}

// Hardware-type codes with touch sensors, bit n for code n.
inline constexpr std::uint32_t TOUCH_SET_MASK = 0xF07814;

constexpr bool in_touch_set(HalvexHardwareType h) { return touch_kind(h) != TouchKind::None; }

// The capacitive operations know two layouts: generation 1 for codes 2 and 4, generation 2
// for every other code of the touch set.
constexpr bool uses_gen1_capacitive_layout(HalvexHardwareType h) {
    return touch_kind(h) == TouchKind::CapacitiveGen1;
}

// The fingers in mask order (thumb first) by their classic-CAN channels.
inline constexpr CanChannel TOUCH_FINGER_CHANNELS[] = {CanChannel::Thumb, CanChannel::Index, CanChannel::Middle,
                                                       CanChannel::Ring, CanChannel::Pinky};

// ---- Checks made after the context lock is taken and before any I/O ----------------------------

// The slave's cached hardware type. Slave ids 248-255 lie outside the per-slave table and fail
// with an error naming the id.
[[nodiscard]] Result<HalvexHardwareType> cached_hardware_type(const modbus::DeviceContext& ctx, std::uint8_t slave);
// The cached type when it is in the touch set; else "Operation requires Tactile sensor device".
[[nodiscard]] Result<HalvexHardwareType> touch_check(const modbus::DeviceContext& ctx, std::uint8_t slave);
// The cached type when it is Zelto2TouchPressure; else "Operation requires Pressure Tactile
// sensor device".
[[nodiscard]] Result<HalvexHardwareType> pressure_check(const modbus::DeviceContext& ctx, std::uint8_t slave);
// The register-road check is require_register_road (system_roads.hpp): a Modbus RTU context,
// open or closed (the register layer refuses a closed one), or the CAN FD flag; else
// "Operation requires Modbus or CAN FD protocol".

// ---- Switches ----------------------------------------------------------------------------------

// Finger mask: bit i is part i (0 thumb, 1 index, 2 middle, 3 ring, 4 pinky, 5 palm) on every
// kind. A register block covers consecutive parts from `first_part` on.
struct TouchBlock {
    std::uint16_t address;
    std::uint16_t count;
    std::uint8_t first_part;
};

enum class TouchCommand : std::uint8_t { Enable, Reset, Calibrate };

// The block a command writes, or `get_touch_sensor_enabled` reads (Enable), for a code of the
// touch set. Array-pressure setup is the one global register, handled apart.
TouchBlock touch_switch_block(HalvexHardwareType h, TouchCommand command);

inline constexpr std::size_t MAX_TOUCH_BLOCK = 6;

struct TouchBlockValues {
    std::array<std::uint16_t, MAX_TOUCH_BLOCK> data{};
    std::size_t count = 0;
    std::span<const std::uint16_t> values() const { return {data.data(), count}; }
};

// The values of a block for a mask: value i is bit (first_part + i).
TouchBlockValues touch_block_values(const TouchBlock& block, std::uint8_t bits);
// The mask that the values read from a block stand for (bit 0 of each value counts).
std::uint8_t touch_block_mask(const TouchBlock& block, std::span<const std::uint16_t> values);

// One multiple-register write of a block's values for `bits`; `word` names the command in the
// log ("enable", "reset", "calibrate").
[[nodiscard]] asio::awaitable<Status> write_touch_sensor_bits(modbus::DeviceContext& ctx, std::string_view word,
                                                              std::uint8_t slave, const TouchBlock& block,
                                                              std::uint8_t bits);

[[nodiscard]] asio::awaitable<Status> touch_sensor_setup(modbus::DeviceContext& ctx, std::uint8_t slave,
                                                         std::uint8_t bits);
[[nodiscard]] asio::awaitable<Status> touch_sensor_reset(modbus::DeviceContext& ctx, std::uint8_t slave,
                                                         std::uint8_t bits);
[[nodiscard]] asio::awaitable<Status> touch_sensor_calibrate(modbus::DeviceContext& ctx, std::uint8_t slave,
                                                             std::uint8_t bits);
// The mask of enabled parts.
[[nodiscard]] asio::awaitable<Result<std::uint8_t>> get_touch_sensor_enabled(modbus::DeviceContext& ctx,
                                                                             std::uint8_t slave);

// ---- Capacitive status and raw data --------------------------------------------------------------

inline constexpr std::size_t TOUCH_FINGERS = 5;
using TouchFingerItems = std::array<TouchFingerItem, TOUCH_FINGERS>;

// Register layouts (input registers).
inline constexpr std::uint16_t GEN1_STATUS_ADDRESS = 4000, GEN1_STATUS_COUNT = 68;
inline constexpr std::uint16_t GEN2_STATUS_ADDRESS = 4200, GEN2_STATUS_COUNT = 30;
inline constexpr std::uint16_t GEN2_SINGLE_ADDRESS = 4250, GEN2_SINGLE_COUNT = 6;
inline constexpr std::uint16_t RAW_ADDRESS = 4300, GEN1_RAW_COUNT = 94, GEN2_RAW_COUNT = 60;

// Generation-1 single-finger block of finger 0-4: first register and count.
struct RegisterSpan {
    std::uint16_t address;
    std::uint16_t count;
};
RegisterSpan gen1_finger_block(std::size_t finger);

// Decoders. Each takes at least the registers of its layout (callers check the length).
TouchFingerItem decode_gen1_finger(std::size_t finger, std::span<const std::uint16_t> block);
TouchFingerItems decode_gen1_status(std::span<const std::uint16_t> regs);
TouchFingerItems decode_gen2_status(std::span<const std::uint16_t> regs);
TouchFingerItem decode_gen2_single(std::span<const std::uint16_t> regs);
TouchRawData decode_raw_channels(bool gen1, std::span<const std::uint16_t> regs);

[[nodiscard]] asio::awaitable<Result<std::vector<TouchFingerItem>>> get_touch_sensor_status(
    modbus::DeviceContext& ctx, std::uint8_t slave);
[[nodiscard]] asio::awaitable<Result<TouchFingerItem>> get_single_touch_sensor_status(modbus::DeviceContext& ctx,
                                                                                     std::uint8_t slave,
                                                                                     std::uint8_t index);
[[nodiscard]] asio::awaitable<Result<TouchRawData>> get_touch_sensor_raw_data(modbus::DeviceContext& ctx,
                                                                             std::uint8_t slave);

// ---- Classic-CAN touch data ----------------------------------------------------------------------

// Data types of a touch-data request.
enum class TouchDataType : std::uint8_t { Force = 1, Proximity = 2, Status = 3 };

// One request for one finger and the joined payload of the reply's frame train.
[[nodiscard]] asio::awaitable<Result<std::vector<std::uint8_t>>> can_receive_touch_data(TouchDataType data_type,
                                                                                       std::uint8_t slave,
                                                                                       CanChannel channel);
// Checks the frame headers of a reply (8 bytes per frame) and joins the payloads of its one
// complete train.
[[nodiscard]] Result<std::vector<std::uint8_t>> parse_touch_frames(std::span<const std::uint8_t> reply);
// A finger's item from its force, proximity and status payloads.
[[nodiscard]] Result<TouchFingerItem> parse_touch_channel_data(CanChannel channel, std::span<const std::uint8_t> force,
                                                               std::span<const std::uint8_t> proximity,
                                                               std::span<const std::uint8_t> status);

// ---- Pressure ("modulus") sensors ------------------------------------------------------------------

// Parts everywhere in this order: thumb, index, middle, ring, pinky, palm.
inline constexpr std::size_t PRESSURE_PARTS = 6;
// Detailed data of the whole hand: 5 fingers of 9 points, then 46 palm points.
inline constexpr std::uint16_t MODULUS_DETAIL_COUNT = 91;

// The pressure check, then the register-link check: the preamble of the whole-hand reads.
[[nodiscard]] Status pressure_gate(const modbus::DeviceContext& ctx, std::uint8_t slave);

// The data mode in holding register 6000 (its low byte; unknown codes read as Raw).
[[nodiscard]] asio::awaitable<Result<ModulusTouchDataType>> get_modulus_touch_data_type(modbus::DeviceContext& ctx,
                                                                                       std::uint8_t slave);
// Writes the mode for any slave on any link, then keeps the context 500 ms while the hand
// switches over.
[[nodiscard]] asio::awaitable<Status> set_modulus_touch_data_type(modbus::DeviceContext& ctx, std::uint8_t slave,
                                                                  ModulusTouchDataType data_type);

// Reads shared with the data collector: no checks of the hardware type or the link, their own
// Debug and Warn lines, errors returned unlogged.
// The six summary values, thumb to palm (a longer reply is kept whole).
[[nodiscard]] asio::awaitable<Result<std::vector<std::uint16_t>>> get_modulus_touch_summary(
    modbus::DeviceContext& ctx, std::uint8_t slave);
// Exactly the 91 detailed values.
[[nodiscard]] asio::awaitable<Result<std::vector<std::uint16_t>>> get_modulus_touch_data(modbus::DeviceContext& ctx,
                                                                                        std::uint8_t slave);

// One part (0-5, 5 the palm), with the whole preamble.
[[nodiscard]] asio::awaitable<Result<std::uint16_t>> get_single_modulus_touch_summary(modbus::DeviceContext& ctx,
                                                                                     std::uint8_t slave,
                                                                                     std::uint8_t index);
[[nodiscard]] asio::awaitable<Result<std::vector<std::uint16_t>>> get_single_modulus_touch_data(
    modbus::DeviceContext& ctx, std::uint8_t slave, std::uint8_t index);

}  // namespace qv::halvex::api
