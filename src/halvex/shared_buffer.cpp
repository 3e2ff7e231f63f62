/*
 * Cuts the values of a detailed pressure read into one fixed-size item per hand part; the
 * single-part factories check the length at run time, while the split of a whole read has it fixed
 * by the span's type.
 */
#include "halvex/shared_buffer.hpp"

#include <algorithm>

namespace qv::halvex {

namespace {

// Copies without a bounds check, so callers must pass at most 46 values; slots beyond them keep
// their initial 0.
PressureDetailedItem item_of(std::span<const std::uint16_t> values) {
    PressureDetailedItem item;
    item.sensor_count = static_cast<std::uint8_t>(values.size());
    std::copy(values.begin(), values.end(), item.sensors.begin());
    return item;
}

}  // namespace

Result<PressureDetailedItem> PressureDetailedItem::finger(std::span<const std::uint16_t> values) {
    if (values.size() != kFingerSensors) return fail("Finger data must have exactly 9 sensors");
    return item_of(values);
}

Result<PressureDetailedItem> PressureDetailedItem::palm(std::span<const std::uint16_t> values) {
    if (values.size() != kPalmSensors) return fail("Palm data must have exactly 46 sensors");
    return item_of(values);
}

std::array<PressureDetailedItem, 6> detailed_sample(std::span<const std::uint16_t, kDetailedReadValues> values) {
    std::array<PressureDetailedItem, 6> items;
    constexpr std::size_t f = PressureDetailedItem::kFingerSensors;
    for (std::size_t i = 0; i < 5; ++i) items[i] = item_of(values.subspan(i * f, f));
    items[5] = item_of(values.subspan(5 * f));
    return items;
}

}  // namespace qv::halvex
