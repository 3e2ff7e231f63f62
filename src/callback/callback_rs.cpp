#include "callback/callback_rs.hpp"

#include <fmt/format.h>

#include "proto/redaction.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"

namespace qv::callback {

namespace {

constexpr const char* kTarget = "qv_halvex_sdk::callback::callback_rs";
// The most data one frame carries (CAN FD).
constexpr std::size_t kMaxFrameData = 64;
// Bytes of a discarded frame shown in its log line.
constexpr std::size_t kShownBytes = 64;

// A read of one frame gets one frame's data at most: anything longer is not a reply.
Result<CanFrame> one_frame(Result<CanFrame> reply, std::uint8_t frame_count) {
    if (reply && frame_count == 1 && reply->data.size() > kMaxFrameData)
        return fail("invalid CAN reply length, expected at most {} bytes, received {}", kMaxFrameData,
                    reply->data.size());
    return reply;
}

}  // namespace


void CallbackRegistry::set_callable(CallableSlot s, std::shared_ptr<const ForeignCallable> callable) {
    callables_[static_cast<std::size_t>(s)].set(std::move(callable));
    if (s == CallableSlot::CanRx) late_.clear();
}

void CallbackRegistry::register_can_tx_handler(CanTxHandler handler) {
    tx_handler_.set(std::make_shared<const CanTxHandler>(std::move(handler)));
}

void CallbackRegistry::register_can_rx_handler(CanRxHandler handler) {
    rx_handler_.set(std::make_shared<const CanRxHandler>(std::move(handler)));
    late_.clear();
}

void CallbackRegistry::settle_late_replies(const ReplyMatch& match) const {
    if (!late_.pending()) return;
    late_.settle(match, [this](std::uint8_t slave, std::uint32_t can_id, std::uint8_t frame_count) {
        return can_read(slave, can_id, frame_count);
    });
}

Status CallbackRegistry::can_write(std::uint8_t slave, std::uint32_t can_id, std::span<const std::uint8_t> data) const {
    // An empty frame goes out as the single byte 0x00.
    std::vector<std::uint8_t> copy = data.empty() ? std::vector<std::uint8_t>{0x00}
                                                  : std::vector<std::uint8_t>(data.begin(), data.end());
    // A frame that carries a secret (a key or serial-number write, StartUpgrade) never shows.
    QV_DEBUG(kTarget, "CAN write: slave_id=0x{:X}, can_id=0x{:X}, data={}", slave, can_id,
             proto::loggable_frame(copy));
    if (auto handler = tx_handler_.get()) return (*handler)(slave, can_id, std::move(copy));
    auto callable = slot(CallableSlot::CanTx).get();
    if (!callable) return fail("CAN TX callback not set");
    return callable->call_can_tx(slave, can_id, copy);
}

Result<CanFrame> CallbackRegistry::can_read(std::uint8_t slave, std::uint32_t can_id, std::uint8_t frame_count) const {
    if (auto handler = rx_handler_.get()) return one_frame((*handler)(slave, can_id, frame_count), frame_count);
    auto callable = slot(CallableSlot::CanRx).get();
    if (!callable) return fail("CAN FD read callback not set");
    return one_frame(callable->call_can_rx(slave, can_id, frame_count), frame_count);
}

Status CallbackRegistry::call_modbus_write_callback(std::uint8_t slave, std::uint16_t address,
                                                    std::span<const std::uint16_t> values) const {
    auto callable = slot(CallableSlot::ModbusWrite).get();
    if (!callable) return fail("Modbus write callback not set");
    return callable->call_modbus_write(slave, address, values);
}

Result<std::vector<std::uint16_t>> CallbackRegistry::call_modbus_read(CallableSlot s, const char* name,
                                                                      std::uint8_t slave, std::uint16_t address,
                                                                      std::uint16_t count) const {
    auto callable = slot(s).get();
    if (!callable) return fail("{} not set", name);
    auto values = callable->call_modbus_read(slave, address, count);
    // Another number of values than asked is a fault of the callback: none of them is used.
    if (values && values->size() != count)
        return fail("{}: expected {} registers, received {}", name, count, values->size());
    return values;
}

Result<std::vector<std::uint16_t>> CallbackRegistry::call_modbus_read_input_callback(std::uint8_t slave,
                                                                                     std::uint16_t address,
                                                                                     std::uint16_t count) const {
    return call_modbus_read(CallableSlot::ModbusReadInput, "Modbus read input callback", slave, address, count);
}

Result<std::vector<std::uint16_t>> CallbackRegistry::call_modbus_read_holding_callback(std::uint8_t slave,
                                                                                       std::uint16_t address,
                                                                                       std::uint16_t count) const {
    return call_modbus_read(CallableSlot::ModbusReadHolding, "Modbus read holding callback", slave, address, count);
}

CallbackRegistry& registry() {
    // Never destroyed: its objects may hold Python references that must not be dropped
    // after the interpreter has gone.
    static auto* instance = new CallbackRegistry();
    return *instance;
}

void set_python_callable(CallableSlot slot, std::shared_ptr<const ForeignCallable> callable) {
    registry().set_callable(slot, std::move(callable));
}
void register_can_tx_handler(CanTxHandler handler) { registry().register_can_tx_handler(std::move(handler)); }
void register_can_rx_handler(CanRxHandler handler) { registry().register_can_rx_handler(std::move(handler)); }

Status can_write(std::uint8_t slave, std::uint32_t can_id, std::span<const std::uint8_t> data) {
    return registry().can_write(slave, can_id, data);
}
Result<CanFrame> can_read(std::uint8_t slave, std::uint32_t can_id, std::uint8_t frame_count) {
    return registry().can_read(slave, can_id, frame_count);
}
Status call_modbus_write_callback(std::uint8_t slave, std::uint16_t address, std::span<const std::uint16_t> values) {
    return registry().call_modbus_write_callback(slave, address, values);
}
Result<std::vector<std::uint16_t>> call_modbus_read_input_callback(std::uint8_t slave, std::uint16_t address,
                                                                   std::uint16_t count) {
    return registry().call_modbus_read_input_callback(slave, address, count);
}
Result<std::vector<std::uint16_t>> call_modbus_read_holding_callback(std::uint8_t slave, std::uint16_t address,
                                                                     std::uint16_t count) {
    return registry().call_modbus_read_holding_callback(slave, address, count);
}
void settle_late_replies(const ReplyMatch& match) { registry().settle_late_replies(match); }
void note_late_reply(const ReplyRead& read, CanLateReplies::Clock::time_point read_from) {
    registry().note_late_reply(read, read_from);
}
Result<CanFrame::Clock::time_point> send_request(const ReplyMatch& match, std::uint8_t slave, std::uint32_t can_id,
                                                 std::span<const std::uint8_t> data) {
    registry().settle_late_replies(match);
    const auto sent = CanFrame::Clock::now();
    if (auto ok = registry().can_write(slave, can_id, data); !ok) return std::unexpected(std::move(ok.error()));
    return sent;
}

bool AwaitedReply::stale(const CanFrame& frame) const {
    if (!frame.came_before(sent_)) return false;
    QV_DEBUG(kTarget, "frame discarded: it came in before the request to CAN ID: 0x{:X} went out: can_id=0x{:X}, "
             "data={}", read_.can_id, frame.id, shown_bytes(frame.data, kShownBytes, hex_list));
    return true;
}

bool took_reply(const CanFrame& reply, const ReplyRead& read, bool paused) {
    // A receiver that tells arrivals, or an adapter, keeps frames from before the request out.
    if (!reply.handover) return false;
    return registry().judge_reply(read, *reply.handover, paused);
}

Error no_reply_error(std::string message, const CanFrame& silence) {
    if (silence.stale == 0) return Error(std::move(message));
    return Error(fmt::format("{} frame{} passed over as having come in before the request went out, by the arrival "
                             "times the receive callable gave: give the time.monotonic() at which each frame came in",
                             silence.stale, silence.stale == 1 ? " was" : "s were"))
        .context(std::move(message));
}
bool has_can_adapter() { return registry().has_can_adapter(); }
bool has_modbus_write_callback() { return registry().has_modbus_write_callback(); }
bool has_modbus_read_input_callback() { return registry().has_modbus_read_input_callback(); }
bool has_modbus_read_holding_callback() { return registry().has_modbus_read_holding_callback(); }

}  // namespace qv::callback
