// Result records the device operations fill and the Python data classes wrap: plain values
// with their queries and text forms, no Python.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proto/halvex/action_item.hpp"
#include "proto/halvex/enums.hpp"

namespace qv {

// ---- Identity and settings ---------------------------------------------------------------

struct DeviceInfo {
    SkuType sku_type = SkuType::MediumRight;
    HalvexHardwareType hardware_type = HalvexHardwareType::Zelto1Basic;
    std::string serial_number;
    std::string firmware_version;
};

struct LedInfo {
    LedColor color = LedColor::Unchanged;
    LedMode mode = LedMode::Unknown;
};

struct SerialPortCfg {
    std::uint8_t slave_id = 0;
    Baudrate baudrate = Baudrate::Baud115200;
};

struct ButtonPressEvent {
    std::uint32_t timestamp = 0;  // as the hand sent it
    std::int32_t button_id = 0;
    PressState press_state = PressState::Unknown;
};

struct TurboConfig {
    std::uint16_t interval = 0;
    std::uint16_t duration = 0;
};

struct MotorSettings {
    std::uint16_t min_position = 0;
    std::uint16_t max_position = 0;
    std::uint16_t max_speed = 0;
    std::uint16_t max_current = 0;
};

// ---- Motion ------------------------------------------------------------------------------

// One entry per finger motor, in the producer's order (six from every producer).
struct MotorStatusData {
    std::vector<std::uint16_t> positions;
    std::vector<std::int16_t> speeds;
    std::vector<std::int16_t> currents;
    std::vector<MotorState> states;

    // Every one of the first six positions is 0.
    bool is_opened() const;
    // Exactly six currents, all 0, and exactly six states, all Idle.
    bool is_idle() const;
    // Every one of the first six positions reaches its finger's closing threshold.
    bool is_closed(bool uses_zelto1_motor_api) const;
};

struct ActionSequence {
    ActionSequenceId action_id = ActionSequenceId::DefaultGestureOpen;
    std::vector<ActionSequenceItem> data;
};

// One entry per motor (Legacy map, 23) or joint (New map, 21). A status code holds fault
// flags in its low byte and the motor's state number in its high byte.
struct V3MotorStatusData {
    std::vector<std::uint16_t> statuses;
    std::vector<float> velocities;
    std::vector<float> positions;
    std::vector<float> currents;
    std::vector<std::uint16_t> errors;
};

struct FingertipPose {
    float x = 0, y = 0, z = 0;
    float rx = 0, ry = 0, rz = 0;
};

// ---- Touch -------------------------------------------------------------------------------

struct TouchFingerItem {
    std::uint16_t normal_force1 = 0;
    std::uint16_t normal_force2 = 0;
    std::uint16_t normal_force3 = 0;
    std::uint16_t tangential_force1 = 0;
    std::uint16_t tangential_force2 = 0;
    std::uint16_t tangential_force3 = 0;
    std::uint16_t tangential_direction1 = 0;
    std::uint16_t tangential_direction2 = 0;
    std::uint16_t tangential_direction3 = 0;
    std::uint32_t self_proximity1 = 0;
    std::uint32_t self_proximity2 = 0;
    std::uint32_t mutual_proximity = 0;
    std::uint16_t status = 0;  // 0 normal, 1 abnormal, 2 sensor communication error

    bool is_normal() const { return status == 0; }
    bool is_abnormal() const { return status == 1; }
};

struct TouchRawData {
    std::vector<std::uint32_t> thumb;
    std::vector<std::uint32_t> index;
    std::vector<std::uint32_t> middle;
    std::vector<std::uint32_t> ring;
    std::vector<std::uint32_t> pinky;
};

struct TouchSensorItem {
    ContactState state = ContactState::NoContact;
    float force = 0;
    float sliding_mag = 0;
};

// The touch modules of generation-3 hands in index order: the palm, then tip and pad of
// thumb, index, middle, ring and pinky.
inline constexpr std::array<std::string_view, 11> V3_TOUCH_MODULE_NAMES = {
    "Palm", "ThumbTip", "ThumbPad", "IndexTip", "IndexPad", "MiddleTip",
    "MiddlePad", "RingTip", "RingPad", "PinkyTip", "PinkyPad"};

struct V3TouchData {
    std::vector<std::uint16_t> summary;
    std::vector<std::vector<std::uint16_t>> modules;
};

struct Force3DPoint {
    std::int8_t fx = 0;
    std::int8_t fy = 0;
    std::uint16_t fz = 0;
};

struct Force3DFingerData {
    Force3DPoint summary;
    std::vector<Force3DPoint> points;
};

// Four fingers, no thumb.
struct Force3DTouchData {
    Force3DFingerData index;
    Force3DFingerData middle;
    Force3DFingerData ring;
    Force3DFingerData pinky;
};

// Array-pressure touch module: status word and warm-up flag, then the raw pressure
// registers in register order (normally 25: five fingers × Fx, Fy, Fz, Mx, My).
struct ArrayPressureStatus {
    std::uint16_t sensor_status = 0;  // one bit per finger, 1 = abnormal
    bool warmup_complete = false;
};

struct ArrayPressureTouchData {
    ArrayPressureStatus status;
    std::vector<std::uint16_t> data;
};

// ---- Text forms (the `desc` of the Python classes) ---------------------------------------

std::string describe(const DeviceInfo& v);
std::string describe(const LedInfo& v);
std::string describe(const SerialPortCfg& v);
std::string describe(const ButtonPressEvent& v);
std::string describe(const TurboConfig& v);
std::string describe(const MotorSettings& v);
std::string describe(const MotorStatusData& v);
std::string describe(const ActionSequenceItem& v);
std::string describe(const ActionSequence& v);
std::string describe(const V3MotorStatusData& v);
std::string describe(const FingertipPose& v);
std::string describe(const TouchFingerItem& v);
std::string describe(const TouchRawData& v);
std::string describe(const V3TouchData& v);

}  // namespace qv
