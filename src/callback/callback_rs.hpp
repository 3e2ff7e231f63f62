// The transport callback registry: the one road by which CAN and CAN FD frames leave and
// enter the SDK, and an optional road for Modbus register access.
//
// Seven process-wide slots, each behind its own read-write lock: five hold objects of the
// Python program (set through the module's setters), two hold the TX and RX handlers that an
// adapter driver installs. `can_write` and `can_read` use the adapter handler when one is
// installed, else the Python object.
//
// Locking: a slot's lock is held only to copy its value in or out, never while calling it.
// A caller copies the handler or object (a new reference), releases the lock, then calls, so
// a Python callable may replace its own slot, and a setter that holds the interpreter lock
// never waits for a thread that waits for the interpreter lock. A replaced value is released
// after the lock is dropped, once the last running call of it has returned.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "callback/can_late_replies.hpp"
#include "utils/error.hpp"

namespace qv::callback {

// A frame as a receiver gives it. Identifier 0 with no data means that nothing arrived.
struct CanFrame {
    using Clock = std::chrono::steady_clock;

    CanFrame() = default;
    CanFrame(std::uint32_t can_id, std::vector<std::uint8_t> bytes) : id(can_id), data(std::move(bytes)) {}

    std::uint32_t id = 0;
    std::vector<std::uint8_t> data;
    // When it came in, where the receiver tells (for a joined multi-frame reply, its first
    // frame): a frame that came in before its request went out answers no request. The adapters
    // keep such frames from their readers themselves and tell nothing here.
    std::optional<Clock::time_point> arrival;
    // Where the receiver tells no arrival (a Python callable without one): how long it took to
    // hand the frame over. Whether it waited for the frame tells whether the frame may have been
    // on the line before the request went out (reply_pace.hpp).
    std::optional<Clock::duration> handover;
    // Taken as a reply, it may have been on the line before its request (AwaitedReply::received).
    bool in_doubt = false;
    // Nothing came (identifier 0, no data) after this many frames were passed over as having
    // come in before the request went out.
    std::uint32_t stale = 0;

    // Whether it came in before a request that went out at `sent`.
    bool came_before(Clock::time_point sent) const { return arrival && *arrival < sent; }
    // What a frame is: its identifier and data.
    bool operator==(const CanFrame& o) const { return id == o.id && data == o.data; }
};

// Adapter handlers, called without the interpreter lock.
// TX: slave id, CAN identifier, frame data (handed over).
using CanTxHandler = std::function<Status(std::uint8_t, std::uint32_t, std::vector<std::uint8_t>)>;
// RX: slave id, expected identifier, expected frame count (1 for one frame, 0 for a
// multi-frame sequence whose end the handler recognises).
using CanRxHandler = std::function<Result<CanFrame>(std::uint8_t, std::uint32_t, std::uint8_t)>;

// An object of the Python program held by a slot. Implemented by the Python layer, which
// takes the interpreter lock inside each call and turns a Python exception, or a returned
// value of the wrong shape, into an error "TypeName: text". Calls may come from any thread.
class ForeignCallable {
public:
    virtual ~ForeignCallable() = default;
    // Called with (slave, can_id, data as bytes); the return value is dropped.
    virtual Status call_can_tx(std::uint8_t slave, std::uint32_t can_id, std::span<const std::uint8_t> data) const = 0;
    // Called with (slave, can_id, frame_count); returns a tuple (identifier, byte sequence).
    virtual Result<CanFrame> call_can_rx(std::uint8_t slave, std::uint32_t can_id, std::uint8_t frame_count) const = 0;
    // Called with (slave, address, list of values); the return value is dropped.
    virtual Status call_modbus_write(std::uint8_t slave, std::uint16_t address,
                                     std::span<const std::uint16_t> values) const = 0;
    // Called with (slave, address, count); returns a sequence of 16-bit values.
    virtual Result<std::vector<std::uint16_t>> call_modbus_read(std::uint8_t slave, std::uint16_t address,
                                                                std::uint16_t count) const = 0;
};

// The five slots that hold Python objects.
enum class CallableSlot : std::uint8_t { CanTx, CanRx, ModbusWrite, ModbusReadInput, ModbusReadHolding };

// One value behind a read-write lock; see the file comment for why calls happen outside it.
template <typename T>
class CallbackSlot {
public:
    std::shared_ptr<const T> get() const {
        std::shared_lock lock(mutex_);
        return value_;
    }
    bool has_value() const {
        std::shared_lock lock(mutex_);
        return value_ != nullptr;
    }
    void set(std::shared_ptr<const T> value) {
        std::shared_ptr<const T> previous;
        {
            std::unique_lock lock(mutex_);
            previous = std::exchange(value_, std::move(value));
        }
        // `previous` goes here, outside the lock: its destructor may run arbitrary code.
    }

private:
    mutable std::shared_mutex mutex_;
    std::shared_ptr<const T> value_;
};

class CallbackRegistry {
public:
    // Stores the object of a Python slot (a null pointer is never stored by the setters:
    // Python's None is an object like any other).
    void set_callable(CallableSlot slot, std::shared_ptr<const ForeignCallable> callable);
    void register_can_tx_handler(CanTxHandler handler);
    void register_can_rx_handler(CanRxHandler handler);

    [[nodiscard]] Status can_write(std::uint8_t slave, std::uint32_t can_id, std::span<const std::uint8_t> data) const;
    // A read of one frame (`frame_count` 1) whose reply holds more than 64 bytes fails.
    [[nodiscard]] Result<CanFrame> can_read(std::uint8_t slave, std::uint32_t can_id, std::uint8_t frame_count) const;

    [[nodiscard]] Status call_modbus_write_callback(std::uint8_t slave, std::uint16_t address,
                                                    std::span<const std::uint16_t> values) const;
    // The reads give exactly `count` values, or fail naming the count asked and the count given.
    [[nodiscard]] Result<std::vector<std::uint16_t>> call_modbus_read_input_callback(std::uint8_t slave,
                                                                                     std::uint16_t address,
                                                                                     std::uint16_t count) const;
    [[nodiscard]] Result<std::vector<std::uint16_t>> call_modbus_read_holding_callback(std::uint8_t slave,
                                                                                       std::uint16_t address,
                                                                                       std::uint16_t count) const;
    // Late replies (can_late_replies.hpp): before a request whose replies `match` describes goes
    // out, the late replies it could take for its own are read through can_read and thrown
    // away. A new receiver (an RX callable or handler) forgets them: they cannot come through it.
    void settle_late_replies(const ReplyMatch& match) const;
    void note_late_reply(const ReplyRead& read, CanLateReplies::Clock::time_point read_from = {}) const {
        late_.note(read, read_from);
    }
    bool judge_reply(const ReplyRead& read, CanLateReplies::Clock::duration took, bool paused) const {
        return late_.judge(read, took, paused);
    }

    // True once an adapter has installed a handler: its calls block on the adapter's I/O.
    bool has_can_adapter() const { return tx_handler_.has_value() || rx_handler_.has_value(); }
    bool has_modbus_write_callback() const { return slot(CallableSlot::ModbusWrite).has_value(); }
    bool has_modbus_read_input_callback() const { return slot(CallableSlot::ModbusReadInput).has_value(); }
    bool has_modbus_read_holding_callback() const { return slot(CallableSlot::ModbusReadHolding).has_value(); }

private:
    Result<std::vector<std::uint16_t>> call_modbus_read(CallableSlot s, const char* name, std::uint8_t slave,
                                                        std::uint16_t address, std::uint16_t count) const;
    const CallbackSlot<ForeignCallable>& slot(CallableSlot s) const { return callables_[static_cast<std::size_t>(s)]; }

    std::array<CallbackSlot<ForeignCallable>, 5> callables_;
    CallbackSlot<CanTxHandler> tx_handler_;
    CallbackSlot<CanRxHandler> rx_handler_;
    mutable CanLateReplies late_;
};

// The process-wide registry: created on first use, never destroyed.
CallbackRegistry& registry();

// The operations on the process-wide registry.
void set_python_callable(CallableSlot slot, std::shared_ptr<const ForeignCallable> callable);
void register_can_tx_handler(CanTxHandler handler);
void register_can_rx_handler(CanRxHandler handler);
[[nodiscard]] Status can_write(std::uint8_t slave, std::uint32_t can_id, std::span<const std::uint8_t> data);
[[nodiscard]] Result<CanFrame> can_read(std::uint8_t slave, std::uint32_t can_id, std::uint8_t frame_count);
[[nodiscard]] Status call_modbus_write_callback(std::uint8_t slave, std::uint16_t address,
                                                std::span<const std::uint16_t> values);
[[nodiscard]] Result<std::vector<std::uint16_t>> call_modbus_read_input_callback(std::uint8_t slave,
                                                                                 std::uint16_t address,
                                                                                 std::uint16_t count);
[[nodiscard]] Result<std::vector<std::uint16_t>> call_modbus_read_holding_callback(std::uint8_t slave,
                                                                                   std::uint16_t address,
                                                                                   std::uint16_t count);
// Before a request goes out: see CallbackRegistry::settle_late_replies. Blocks (on the line's
// receiver) only after a request was given up on.
void settle_late_replies(const ReplyMatch& match);
void note_late_reply(const ReplyRead& read, CanLateReplies::Clock::time_point read_from = {});
// A reply to `read` was taken. Gives whether its receiver may have held it before the request
// went out: it tells no arrival time, and handed it over as quickly as a frame that waited, by
// its own pace, or `paused` (read only after a pause of the request's own, when every reply
// waits). Such a reply leaves the line in doubt: the next request it could answer may look first.
bool took_reply(const CanFrame& reply, const ReplyRead& read, bool paused = false);

// The error of a read that got no reply (`silence`): `message`, and, where frames were passed over
// as having come in before the request, how many and what the receiver should give.
[[nodiscard]] Error no_reply_error(std::string message, const CanFrame& silence);

// Before a request goes out: settles the late replies that its reply (`match`) could be taken
// for, then writes its frame. Gives when it went out: a frame that came in before that time
// answers no request of it.
[[nodiscard]] Result<CanFrame::Clock::time_point> send_request(const ReplyMatch& match, std::uint8_t slave,
                                                               std::uint32_t can_id, std::span<const std::uint8_t> data);

// The wait for the reply of a request that went out at `sent`. Unless received() was called, its
// reply counts as late when this goes (a timeout, a reply that fits no reply of it, a failure, a
// cancelled operation unwinding), and the next request it could answer waits for it.
class AwaitedReply {
public:
    using Clock = CanFrame::Clock;
    // `expected`: false for a request that no one answers (a broadcast).
    AwaitedReply(const ReplyRead& read, Clock::time_point sent, bool expected = true)
        : read_(read), sent_(sent), pending_(expected) {}
    // A request that begins to read its reply only at `read_from` (after a pause): given up before
    // then, its reply stays expected until one read after it.
    AwaitedReply(const ReplyRead& read, Clock::time_point sent, Clock::time_point read_from)
        : read_(read), sent_(sent), read_from_(read_from), pending_(true) {}
    AwaitedReply(const AwaitedReply&) = delete;
    AwaitedReply& operator=(const AwaitedReply&) = delete;
    ~AwaitedReply() {
        if (pending_) note_late_reply(read_, read_from_);
    }
    // Frames of other nodes read past before the reply counts as missing; each read is bounded by
    // the receiver's own timeout, so this bounds the whole wait.
    static constexpr int kMaxForeignFrames = 8;
    // Frames that came in before the request, read past likewise: they wait on the line, so
    // reading them costs no wait.
    static constexpr int kMaxStaleFrames = 64;

    // Whether `frame` came in before the request went out: no reply of it (logged).
    [[nodiscard]] bool stale(const CanFrame& frame) const;
    // The first frame read with (slave, can_id, frame_count) that came in after the request and
    // that `ours(frame)` takes for the request's reply, past frames of other nodes; nothing
    // (identifier 0, no data) when none comes.
    template <typename Ours>
    [[nodiscard]] Result<CanFrame> read(std::uint8_t slave, std::uint32_t can_id, std::uint8_t frame_count,
                                        Ours&& ours) const {
        std::uint32_t old = 0;
        for (int foreign = 0; foreign < kMaxForeignFrames && old < kMaxStaleFrames;) {
            auto frame = can_read(slave, can_id, frame_count);
            if (!frame) return frame;
            if (frame->id == 0 && frame->data.empty()) {
                frame->stale = old;
                return frame;
            }
            if (stale(*frame)) {
                ++old;
            } else if (ours(*frame)) {
                return frame;
            } else {
                ++foreign;
            }
        }
        CanFrame none;
        none.stale = old;
        return none;
    }
    // `reply` answers the request: whether it may have been on the line before it is noted in it.
    void received(CanFrame& reply) {
        pending_ = false;
        reply.in_doubt = took_reply(reply, read_, read_from_ != Clock::time_point{});
    }

private:
    ReplyRead read_;
    Clock::time_point sent_;
    Clock::time_point read_from_{};
    bool pending_;
};

bool has_can_adapter();
bool has_modbus_write_callback();
bool has_modbus_read_input_callback();
bool has_modbus_read_holding_callback();

}  // namespace qv::callback
