// Capacitive touch status and raw channels: the generation-1 and generation-2 register layouts.
#include <fmt/format.h>

#include "halvex/api/touch_sensor.hpp"
#include "modbus/registers.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"

namespace qv::halvex::api {

namespace {

using modbus::DeviceContext;
using Regs = std::span<const std::uint16_t>;

// Low word first.
std::uint32_t u32_low_first(Regs r, std::size_t at) { return r[at] | static_cast<std::uint32_t>(r[at + 1]) << 16; }

// Reverses all four bytes: 0x11223344 becomes 0x44332211. The masks keep the two middle bytes
// apart from their neighbours after the 8-bit shifts.
std::uint32_t byte_reversed(std::uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
}

// Generation-1 finger blocks: where each field lies within the finger's own registers.
// Fingers with two measuring points (thumb, pinky) have no third force triple; the thumb has
// no second self proximity and no mutual proximity.
struct Gen1Row {
    // Absolute address of the finger's first register; the fields below are offsets from it.
    std::uint16_t address;
    std::uint16_t count;
    std::uint8_t points;             // force triples from offset 0
    // Signed because -1 marks an absent value; test for it before using the offset as an index.
    std::int8_t self1, self2, mutual;  // offsets of 32-bit values, -1: none
    std::uint8_t status;
};
// Rows follow the finger order thumb to pinky, and each block begins where the previous one ends:
// 4009 + 16 = 4025. Within the index row, triples take offsets 0 to 8, the 32-bit values 9, 11 and
// 13 with two registers each, and the status 15, the last of 16.
constexpr Gen1Row kGen1Rows[TOUCH_FINGERS] = {
    {4000, 9, 2, 6, -1, -1, 8},
    {4009, 16, 3, 9, 11, 13, 15},
    {4025, 16, 3, 9, 11, 13, 15},
    {4041, 16, 3, 9, 11, 13, 15},
    {4057, 11, 2, 6, -1, 8, 10},
};
// The pinky block ends at 4057 + 11 = 4068, which must also be the end of the range read for all
// fingers. Otherwise its subspan in decode_gen1_status would not match the reply.
static_assert(kGen1Rows[4].address + kGen1Rows[4].count == GEN1_STATUS_ADDRESS + GEN1_STATUS_COUNT);

// Channels per finger of the raw blocks (two registers per channel).
constexpr std::size_t kGen1RawChannels[TOUCH_FINGERS] = {7, 11, 11, 11, 7};
// Five fingers of 6 channels take 60 registers. The generation-1 counts add up to 47 channels, or
// 94 registers.
constexpr std::size_t kGen2RawChannels = 6;

// Stores one triple in the fields numbered point + 1. The member pointer tables have three
// entries, so point must be 0, 1 or 2.
void set_force_point(TouchFingerItem& item, std::size_t point, std::uint16_t normal, std::uint16_t tangential,
                     std::uint16_t direction) {
    std::uint16_t TouchFingerItem::*const normals[] = {&TouchFingerItem::normal_force1, &TouchFingerItem::normal_force2,
                                                       &TouchFingerItem::normal_force3};
    std::uint16_t TouchFingerItem::*const tangentials[] = {
        &TouchFingerItem::tangential_force1, &TouchFingerItem::tangential_force2, &TouchFingerItem::tangential_force3};
    std::uint16_t TouchFingerItem::*const directions[] = {&TouchFingerItem::tangential_direction1,
                                                          &TouchFingerItem::tangential_direction2,
                                                          &TouchFingerItem::tangential_direction3};
    item.*normals[point] = normal;
    item.*tangentials[point] = tangential;
    item.*directions[point] = direction;
}

// Collects one finger over CAN with three exchanges, strictly one after another. The first failure
// ends the sequence, so the parser sees data only if all three succeeded.
asio::awaitable<Result<TouchFingerItem>> can_finger_status(std::uint8_t slave, CanChannel channel) {
    auto force = co_await can_receive_touch_data(TouchDataType::Force, slave, channel);
    if (!force) co_return fail(std::move(force.error()));
    auto proximity = co_await can_receive_touch_data(TouchDataType::Proximity, slave, channel);
    if (!proximity) co_return fail(std::move(proximity.error()));
    auto status = co_await can_receive_touch_data(TouchDataType::Status, slave, channel);
    if (!status) co_return fail(std::move(status.error()));
    co_return parse_touch_channel_data(channel, *force, *proximity, *status);
}

}  // namespace

// ---- Decoders ----------------------------------------------------------------------------------

RegisterSpan gen1_finger_block(std::size_t finger) { return {kGen1Rows[finger].address, kGen1Rows[finger].count}; }

// Decodes one finger from a span that starts at its own block. The span must hold the row's full
// count, since the offsets are used without bounds checks.
TouchFingerItem decode_gen1_finger(std::size_t finger, Regs block) {
    const Gen1Row& row = kGen1Rows[finger];
    TouchFingerItem item;
    for (std::size_t p = 0; p < row.points; ++p)
        set_force_point(item, p, block[3 * p], block[3 * p + 1], block[3 * p + 2]);
    // Needs no test for -1: all five rows have a first self proximity.
    item.self_proximity1 = u32_low_first(block, static_cast<std::size_t>(row.self1));
    // An absent value leaves its field as initialized. Without the test, -1 would turn into a huge
    // index.
    if (row.self2 >= 0) item.self_proximity2 = u32_low_first(block, static_cast<std::size_t>(row.self2));
    if (row.mutual >= 0) item.mutual_proximity = u32_low_first(block, static_cast<std::size_t>(row.mutual));
    item.status = block[row.status];
    return item;
}

// Splits the block of all fingers into finger blocks and hands them to the decoder that also
// serves single-finger reads. Table addresses are absolute, so the start of the block is
// subtracted to get an index into regs.
TouchFingerItems decode_gen1_status(Regs regs) {
    TouchFingerItems items;
    for (std::size_t f = 0; f < TOUCH_FINGERS; ++f)
        items[f] = decode_gen1_finger(f, regs.subspan(kGen1Rows[f].address - GEN1_STATUS_ADDRESS, kGen1Rows[f].count));
    return items;
}

// Here fields are grouped by kind and not by finger: registers 0 to 14 hold five triples, 15 to 24
// five proximities of two registers, 25 to 29 the statuses. The pinky (i = 4) uses 12 to 14, 23
// and 24, and 29. At least 30 registers must be present.
TouchFingerItems decode_gen2_status(Regs regs) {
    TouchFingerItems items;
    for (std::size_t i = 0; i < TOUCH_FINGERS; ++i) {
        TouchFingerItem& item = items[i];
        set_force_point(item, 0, regs[3 * i], regs[3 * i + 1], regs[3 * i + 2]);
        // High word first, unlike the generation-1 values.
        item.self_proximity1 = static_cast<std::uint32_t>(regs[15 + 2 * i]) << 16 | regs[16 + 2 * i];
        item.status = regs[25 + i];
    }
    return items;
}

// A single-finger reply keeps the finger's six registers together: the triple, two proximity
// registers, the status.
TouchFingerItem decode_gen2_single(Regs regs) {
    TouchFingerItem item;
    set_force_point(item, 0, regs[0], regs[1], regs[2]);
    // Unlike in the block of all fingers, the bytes are reversed after joining: registers 0x1122
    // and 0x3344 form 0x11223344 and yield 0x44332211.
    item.self_proximity1 = byte_reversed(static_cast<std::uint32_t>(regs[3]) << 16 | regs[4]);
    item.status = regs[5];
    return item;
}

// Turns register pairs into channel values, finger by finger. Registers 0x3456 and 0xAB12 give
// 0x123456. The span must hold two registers for each channel of the chosen layout.
TouchRawData decode_raw_channels(bool gen1, Regs regs) {
    std::vector<std::uint32_t> TouchRawData::*const fingers[] = {&TouchRawData::thumb, &TouchRawData::index,
                                                                 &TouchRawData::middle, &TouchRawData::ring,
                                                                 &TouchRawData::pinky};
    TouchRawData raw;
    // Runs on across the fingers and is not reset: after the generation-1 thumb's 7 channels, the
    // index finger starts at register 14.
    std::size_t at = 0;
    for (std::size_t f = 0; f < TOUCH_FINGERS; ++f) {
        const std::size_t channels = gen1 ? kGen1RawChannels[f] : kGen2RawChannels;
        auto& out = raw.*fingers[f];
        out.reserve(channels);
        // 24 bits: only the low byte of the second register counts.
        for (std::size_t k = 0; k < channels; ++k, at += 2)
            out.push_back(regs[at] | static_cast<std::uint32_t>(regs[at + 1] & 0xFF) << 16);
    }
    return raw;
}

// ---- Operations --------------------------------------------------------------------------------

asio::awaitable<Result<std::vector<TouchFingerItem>>> get_touch_sensor_status(DeviceContext& ctx, std::uint8_t slave) {
    auto h = touch_check(ctx, slave);
    if (!h) co_return fail(std::move(h.error()));
    std::vector<TouchFingerItem> out;
    // Both conditions are needed for the frame protocol; otherwise the status is read from
    // registers below.
    if (on_classic_can(ctx) && *h == HalvexHardwareType::Zelto1AdvancedTouch) {
        out.reserve(TOUCH_FINGERS);
        for (CanChannel channel : TOUCH_FINGER_CHANNELS) {
            auto item = co_await can_finger_status(slave, channel);
            // One failing finger fails the whole call, and the items gathered so far are dropped.
            if (!item) co_return fail(std::move(item.error()));
            out.push_back(*item);
        }
        co_return out;
    }
    // The layout chosen here fixes address, count and decoder together; mixing them would decode
    // the wrong registers.
    const bool gen1 = uses_gen1_capacitive_layout(*h);
    const std::uint16_t count = gen1 ? GEN1_STATUS_COUNT : GEN2_STATUS_COUNT;
    const std::uint16_t address = gen1 ? GEN1_STATUS_ADDRESS : GEN2_STATUS_ADDRESS;
    auto r = co_await modbus::read_input_registers_once(ctx, slave, address, count);
    if (!r) co_return fail(std::move(r.error()));
    const auto& regs = *r;
    QV_DEBUG(kTouchTarget, "get_touch_sensor_status: values length: {}, values: {}", regs.size(), bracketed_list(regs));
    // The decoders index without checks, so a short reply must stop here. A longer one passes, and
    // its surplus registers are not looked at.
    if (regs.size() < count) co_return fail("get_touch_sensor_status: invalid values length");
    const TouchFingerItems items = gen1 ? decode_gen1_status(regs) : decode_gen2_status(regs);
    out.assign(items.begin(), items.end());
    co_return out;
}

asio::awaitable<Result<TouchFingerItem>> get_single_touch_sensor_status(DeviceContext& ctx, std::uint8_t slave,
                                                                       std::uint8_t index) {
    auto h = touch_check(ctx, slave);
    if (!h) co_return fail(std::move(h.error()));
    // Both layouts have five fingers: nothing beyond them is read.
    if (index >= TOUCH_FINGERS) co_return fail("get_single_touch_sensor_status: invalid index");
    if (uses_gen1_capacitive_layout(*h)) {
        // Address and count come from the same table row that the decoder uses, so offsets start
        // at the finger's first register.
        const RegisterSpan block = gen1_finger_block(index);
        auto r = co_await modbus::read_input_registers_once(ctx, slave, block.address, block.count);
        if (!r) co_return fail(std::move(r.error()));
        const auto& regs = *r;
        if (regs.size() < block.count)
            co_return fail("get_single_touch_sensor_status: invalid values length, {}", regs.size());
        co_return decode_gen1_finger(index, regs);
    }
    // Single-finger blocks follow each other at a distance of GEN2_SINGLE_COUNT registers; index 0
    // is the thumb's.
    const auto address = static_cast<std::uint16_t>(GEN2_SINGLE_ADDRESS + GEN2_SINGLE_COUNT * index);
    auto r = co_await modbus::read_input_registers_once(ctx, slave, address, GEN2_SINGLE_COUNT);
    if (!r) co_return fail(std::move(r.error()));
    const auto& regs = *r;
    QV_DEBUG(kTouchTarget, "get_single_touch_sensor_status: values: {}", bracketed_list(regs));
    if (regs.size() < GEN2_SINGLE_COUNT)
        co_return fail("get_single_touch_sensor_status: invalid values length, {}", regs.size());
    co_return decode_gen2_single(regs);
}

// Reads the raw channels of all fingers in one request. Both generations start at the same address
// and differ in the count and in how many channels a finger has.
asio::awaitable<Result<TouchRawData>> get_touch_sensor_raw_data(DeviceContext& ctx, std::uint8_t slave) {
    auto h = touch_check(ctx, slave);
    if (!h) co_return fail(std::move(h.error()));
    const bool gen1 = uses_gen1_capacitive_layout(*h);
    const std::uint16_t count = gen1 ? GEN1_RAW_COUNT : GEN2_RAW_COUNT;
    auto r = co_await modbus::read_input_registers_once(ctx, slave, RAW_ADDRESS, count);
    if (!r) co_return fail(std::move(r.error()));
    const auto& regs = *r;
    // decode_raw_channels walks the whole count without testing the size, so this check has to
    // come first.
    if (regs.size() < count) {
        QV_WARN(kTouchTarget, "halvex_get_touch_sensor_raw_data: invalid values length, {}", regs.size());
        co_return fail("invalid values length");
    }
    co_return decode_raw_channels(gen1, regs);
}

}  // namespace qv::halvex::api
