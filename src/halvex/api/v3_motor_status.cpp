/*
 * Reads five per-motor quantities (status, velocity, position, current and error) and turns their
 * words into engineering values under whichever register map is active. A table indexed by
 * V3MotorQuantity gives each quantity its registers and its encoding, and both the requests and
 * the decoder consult it. A full snapshot takes one request under the Legacy map and five under
 * the New map. The enumerator order therefore carries meaning: it selects the table row and also
 * the position of a block inside the Legacy snapshot.
 */
#include "halvex/api/v3_motor_status.hpp"

#include "halvex/api/v3_motor_codec.hpp"
#include "modbus/registers.hpp"

namespace qv::halvex::api {

namespace {

using L = RegisterAddressV3;
using N = RegisterAddressV3New;
using modbus::DeviceContext;

// The encoding depends on the map: the Legacy map uses a per-quantity range, the New map signed
// hundredths or signed whole units.
struct QuantitySpec {
    L legacy_base;
    N new_base;
    const QuantRange* legacy_range;  // none: the words pass unchanged
    bool new_hundredths;             // New map: hundredths, else whole units
};

// Indexed by V3MotorQuantity.
constexpr QuantitySpec kQuantities[] = {
    {L::MotorStatusBase, N::MotorStateBase, nullptr, false},
    {L::MotorVelBase, N::MotorSpeedBase, &V3_VELOCITY_RANGE, true},
    {L::MotorPosBase, N::MotorPositionBase, &V3_POSITION_RANGE, true},
    {L::MotorCurBase, N::MotorCurrentBase, &V3_CURRENT_RANGE, false},
    {L::MotorErrorBase, N::MotorErrorCodeBase, nullptr, false},
};

// No bounds check; `q` must be an enumerator with a row in kQuantities.
constexpr const QuantitySpec& spec(V3MotorQuantity q) { return kQuantities[static_cast<std::size_t>(q)]; }

constexpr std::size_t motors_of(V3ProtocolVersion map) {
    return map == V3ProtocolVersion::New ? kV3NewJoints : kV3LegacyMotors;
}

constexpr std::uint16_t block_of(V3ProtocolVersion map, V3MotorQuantity q) {
    return map == V3ProtocolVersion::New ? to_value(spec(q).new_base) : to_value(spec(q).legacy_base);
}

// The words of one quantity, as many as the reply carries.
asio::awaitable<Result<std::vector<std::uint16_t>>> read_quantity(DeviceContext& ctx, std::uint8_t slave,
                                                                  V3ProtocolVersion map, V3MotorQuantity q) {
    co_return co_await modbus::read_input_registers_once(ctx, slave, block_of(map, q),
                                                         static_cast<std::uint16_t>(motors_of(map)));
}

asio::awaitable<Result<std::vector<float>>> read_values(DeviceContext& ctx, std::uint8_t slave, V3MotorQuantity q) {
    // Taken once and used for both the request and the decoding, so a protocol change during the
    // await cannot decode words of one map with the rules of the other.
    const auto map = v3_protocol();
    auto words = co_await read_quantity(ctx, slave, map, q);
    if (!words) co_return std::unexpected(std::move(words.error()));
    co_return decode_motor_values(map, q, *words);
}

asio::awaitable<Result<std::vector<std::uint16_t>>> read_words(DeviceContext& ctx, std::uint8_t slave,
                                                               V3MotorQuantity q) {
    // This is no coroutine, so the protocol is read at the call; read_values reads it only once it
    // is awaited.
    return read_quantity(ctx, slave, v3_protocol(), q);
}

std::vector<std::uint16_t> copy_words(std::span<const std::uint16_t> words) { return {words.begin(), words.end()}; }

}  // namespace

// Gives one float per word, whatever their number. The same word differs by map: velocity word 0
// is -32767.0 under Legacy and 0.0 under New, and New velocity word 0xFFF6 is -10 hundredths, or
// -0.1.
std::vector<float> decode_motor_values(V3ProtocolVersion map, V3MotorQuantity quantity,
                                       std::span<const std::uint16_t> words) {
    const auto& s = spec(quantity);
    std::vector<float> out;
    out.reserve(words.size());
    for (std::uint16_t w : words) {
        // Without a range the Legacy word is taken as unsigned, so 0xFFFF gives 65535.0. The New
        // branch reads each word as signed, and there it gives -1.0. Status and error words are
        // therefore copied by the callers here, not decoded.
        if (map != V3ProtocolVersion::New)
            out.push_back(s.legacy_range ? dequantize_u16_value(*s.legacy_range, w) : static_cast<float>(w));
        else
            out.push_back(s.new_hundredths ? centi_i16_to_f32(word_i16(w)) : i16_to_f32(word_i16(w)));
    }
    return out;
}

Result<V3MotorStatusData> decode_legacy_motor_status(std::span<const std::uint16_t> words) {
    // Has to come first: the subspan calls below do not check their bounds, and a short reply
    // would be read past its end.
    if (words.size() != kV3LegacyStatusWords)
        return fail("Expected {} registers, got {}", kV3LegacyStatusWords, words.size());
    auto block = [&](V3MotorQuantity q) {
        // Each quantity fills 23 consecutive words, so Position, with index 2, covers words 46 to
        // 68.
        return words.subspan(static_cast<std::size_t>(q) * kV3LegacyMotors, kV3LegacyMotors);
    };
    constexpr auto map = V3ProtocolVersion::Legacy;
    return V3MotorStatusData{
        copy_words(block(V3MotorQuantity::Status)),
        decode_motor_values(map, V3MotorQuantity::Velocity, block(V3MotorQuantity::Velocity)),
        decode_motor_values(map, V3MotorQuantity::Position, block(V3MotorQuantity::Position)),
        decode_motor_values(map, V3MotorQuantity::Current, block(V3MotorQuantity::Current)),
        copy_words(block(V3MotorQuantity::Error)),
    };
}

asio::awaitable<Result<std::vector<std::uint16_t>>> v3_get_all_motor_status(DeviceContext& ctx, std::uint8_t slave) {
    return read_words(ctx, slave, V3MotorQuantity::Status);
}

asio::awaitable<Result<std::vector<float>>> v3_get_all_motor_velocities(DeviceContext& ctx, std::uint8_t slave) {
    return read_values(ctx, slave, V3MotorQuantity::Velocity);
}

asio::awaitable<Result<std::vector<float>>> v3_get_all_motor_positions(DeviceContext& ctx, std::uint8_t slave) {
    return read_values(ctx, slave, V3MotorQuantity::Position);
}

asio::awaitable<Result<std::vector<float>>> v3_get_all_motor_currents(DeviceContext& ctx, std::uint8_t slave) {
    return read_values(ctx, slave, V3MotorQuantity::Current);
}

asio::awaitable<Result<std::vector<std::uint16_t>>> v3_get_all_motor_errors(DeviceContext& ctx, std::uint8_t slave) {
    return read_words(ctx, slave, V3MotorQuantity::Error);
}

asio::awaitable<Result<V3MotorStatusData>> v3_get_motor_status_data(DeviceContext& ctx, std::uint8_t slave) {
    const auto map = v3_protocol();
    if (map != V3ProtocolVersion::New) {
        // A single read starting at the status block covers all five quantities, so this path
        // relies on the Legacy blocks being adjacent and in enumerator order.
        auto words = co_await modbus::read_input_registers_once(ctx, slave, to_value(L::MotorStatusBase),
                                                                kV3LegacyStatusWords);
        if (!words) co_return std::unexpected(std::move(words.error()));
        co_return decode_legacy_motor_status(*words);
    }
    // Five requests in block order; the first failure ends the read.
    std::vector<std::uint16_t> blocks[std::size(kQuantities)];
    // The quantities come from separate replies and may reflect slightly different moments. The
    // loop index doubles as the enumerator, which keeps blocks[k] matched to row k of the table.
    for (std::size_t k = 0; k < std::size(kQuantities); ++k) {
        auto words = co_await read_quantity(ctx, slave, map, static_cast<V3MotorQuantity>(k));
        if (!words) co_return std::unexpected(std::move(words.error()));
        blocks[k] = std::move(*words);
    }
    // Decodes from `blocks` by reference. Moving the status and error entries out below is
    // harmless to it, since it is called only for the other three.
    auto values = [&](V3MotorQuantity q) { return decode_motor_values(map, q, blocks[static_cast<std::size_t>(q)]); };
    co_return V3MotorStatusData{
        std::move(blocks[static_cast<std::size_t>(V3MotorQuantity::Status)]),
        values(V3MotorQuantity::Velocity),
        values(V3MotorQuantity::Position),
        values(V3MotorQuantity::Current),
        std::move(blocks[static_cast<std::size_t>(V3MotorQuantity::Error)]),
    };
}

// Writes 1 to the clear register of the active map. It takes no motor id, and it does not read the
// error words back, so a caller who needs confirmation has to call v3_get_all_motor_errors
// afterwards.
asio::awaitable<Status> v3_clear_motor_errors(DeviceContext& ctx, std::uint8_t slave) {
    const std::uint16_t reg =
        v3_protocol() == V3ProtocolVersion::New ? to_value(N::ClearMotorError) : to_value(L::ClearMotorError);
    co_return co_await modbus::write_single_register_once(ctx, slave, reg, 1);
}

}  // namespace qv::halvex::api
