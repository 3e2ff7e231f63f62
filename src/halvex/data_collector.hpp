// The collector core: what a data collector polls (one slave on one device context), at which
// rates, into which shared buffers, and the flags and frequency cells that the Python object,
// the collector thread and the collection loop share.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "halvex/shared_buffer.hpp"
#include "modbus/device_ctx.hpp"
#include "proto/enum_model.hpp"
#include "utils/error.hpp"
#include "utils/runtime.hpp"

namespace qv {

// The touch channel a collector serves; its text form is the member name.
#define QV_TOUCH_SENSOR_TYPE(X) \
    X(None, 0)                  \
    X(Capacitive, 1)            \
    X(Pressure, 2)              \
    X(Force3D, 3)               \
    X(ArrayPressure, 4)
QV_ENUM(TouchSensorType, 8, QV_TOUCH_SENSOR_TYPE, QV_NO_FALLBACK(""))

}  // namespace qv

namespace qv::halvex {

inline constexpr const char* kCollectorTarget = "qv_halvex_sdk::halvex::data_collector";

// Queue bounds the collector passes with every push.
inline constexpr std::uint64_t kMotorQueueLimit = 1000;
inline constexpr std::uint64_t kTouchQueueLimit = 1000;
inline constexpr std::uint64_t kV3TouchQueueLimit = 200;  // collectors made by new_v3_full
static_assert(kMotorQueueLimit <= kMaxWriterLimit && kTouchQueueLimit <= kMaxWriterLimit);

using DeviceHandle = std::shared_ptr<rt::Guarded<modbus::DeviceContext>>;

// Fixed once the collector is built.
struct CollectorConfig {
    std::uint32_t motor_frequency = 0;     // Hz, never 0 in a built collector
    std::uint32_t touch_frequency = 0;     // Hz; the summary rate of a hybrid pressure collector
    std::uint32_t detailed_frequency = 0;  // Hz; hybrid pressure collectors only
    std::uint8_t slave_id = 1;
    TouchSensorType touch_sensor_type = TouchSensorType::None;
    bool enable_stats = true;
};

// The buffers one collector fills, by kind. Each member is a handle of its own to a Python
// buffer's queues, which it keeps alive.
namespace buffers {
struct Basic {
    MotorStatusBuffer motor;
};
struct V3Basic {
    V3MotorStatusBuffer motor;
};
struct V3Full {
    V3MotorStatusBuffer motor;
    V3TouchDataBuffer touch;
};
struct Capacitive {
    MotorStatusBuffer motor;
    TouchStatusBuffer touch;
};
struct Pressure {
    std::optional<PressureSummaryBuffer> summary;
    std::optional<PressureDetailedBuffer> detailed;
    MotorStatusBuffer motor;
};
struct Force3D {
    MotorStatusBuffer motor;
    Force3DTouchDataBuffer touch;
};
struct ArrayPressure {
    MotorStatusBuffer motor;
    ArrayPressureTouchDataBuffer touch;
};
}  // namespace buffers

// Alternatives in tag order.
using CollectorBuffers = std::variant<buffers::Basic, buffers::V3Basic, buffers::V3Full, buffers::Capacitive,
                                      buffers::Pressure, buffers::Force3D, buffers::ArrayPressure>;

// One run of a collector, from a start to the end of its thread: its own stop token, so that a
// later run can never be kept going by a flag meant for this one, and whether its thread has
// ended.
class CollectorRun {
public:
    // The run's stop token: the loop and the steps of this run read it; stop clears it.
    std::atomic<bool> running{true};

    // Called by the run's thread as its very last action.
    void mark_ended();
    bool ended() const;
    // Waits at most `limit` for the thread to end; true when it has.
    bool wait_ended(std::chrono::milliseconds limit);

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool ended_ = false;
};

// The record shared by the Python object and, while it runs, the collector thread.
struct DataCollector {
    DataCollector(CollectorBuffers buffers, CollectorConfig config, DeviceHandle ctx, std::uint64_t touch_queue_limit);

    CollectorBuffers buffers;
    CollectorConfig config;
    DeviceHandle ctx;  // the same lock every operation on the context takes
    std::atomic<bool> running{false};
    std::atomic<std::uint32_t> current_touch_frequency;  // Hz, live
    std::atomic<std::uint32_t> current_motor_frequency;  // Hz, live
    std::uint64_t motor_queue_limit = kMotorQueueLimit;
    std::uint64_t touch_queue_limit;

    // Sets `running` from false to true. When it was already set, logs Warn "Data collector
    // is already running" and returns false.
    bool start();
    // Clears `running` and the current run's token; logs Info "Data collector stop signal
    // sent" when `running` was set.
    void stop();
    // A new run, made the current one, its token set (after start()).
    std::shared_ptr<CollectorRun> begin_run();
    std::shared_ptr<CollectorRun> current_run() const;
    // The thread of `run` ended abnormally: the collector no longer runs, unless a newer run
    // has taken over.
    void run_failed(const std::shared_ptr<CollectorRun>& run);
    bool is_running() const { return running.load(); }

    // Store a new live rate (no range check) and log Info when it changed.
    void update_touch_frequency(std::uint32_t hz);
    void update_motor_frequency(std::uint32_t hz);
    std::uint32_t touch_frequency() const { return current_touch_frequency.load(std::memory_order_relaxed); }
    std::uint32_t motor_frequency() const { return current_motor_frequency.load(std::memory_order_relaxed); }

private:
    mutable std::mutex run_mutex_;
    std::shared_ptr<CollectorRun> run_;
};

// A collector that is not running, its live rates taken from `config`.
std::shared_ptr<DataCollector> new_data_collector(CollectorBuffers buffers, CollectorConfig config, DeviceHandle ctx,
                                                  std::uint64_t touch_queue_limit);

// The constructors' rate checks, in order: every rate in `nonzero` must not be 0 ("Frequency
// must be greater than 0"), then none in `at_most_motor` may exceed `motor` ("Motor frequency
// must be greater than or equal to touch frequency").
[[nodiscard]] Status check_frequencies(std::initializer_list<std::uint32_t> nonzero, std::uint32_t motor,
                                       std::initializer_list<std::uint32_t> at_most_motor);

// The slave must have an entry in the context's per-slave table, as for every operation.
[[nodiscard]] Status check_collector_slave(std::uint8_t slave_id);

// The handle of a started collector thread. Joining it tells whether the thread's body
// returned or ended abnormally (by throwing). Dropping a handle that was not joined detaches
// the thread.
class CollectorThread {
public:
    // Runs `body` on a new OS thread; throws std::system_error when the system refuses one.
    template <typename F>
    explicit CollectorThread(F body) : failed_(std::make_shared<std::atomic<bool>>(false)) {
        thread_ = std::thread([body = std::move(body), failed = failed_]() mutable {
            try {
                body();
            } catch (...) {
                failed->store(true);
            }
        });
    }
    CollectorThread(CollectorThread&&) noexcept = default;
    CollectorThread& operator=(CollectorThread&& other) noexcept;
    ~CollectorThread();

    // True when called on the collector thread itself, which cannot join itself.
    bool is_current_thread() const;
    // Waits for the thread to end (not from the thread itself); true when its body returned.
    bool join();

private:
    std::shared_ptr<std::atomic<bool>> failed_;
    std::thread thread_;
};

// The thread of one run of `collector`: runs `body` and marks the run ended on every path. A
// body that ends abnormally (throws) also clears the collector's running flag, unless a newer
// run has taken over, and the thread's handle then reports the abnormal end.
template <typename F>
CollectorThread start_run_thread(std::shared_ptr<DataCollector> collector, std::shared_ptr<CollectorRun> run, F body) {
    return CollectorThread([collector = std::move(collector), run = std::move(run), body = std::move(body)]() mutable {
        struct Ended {
            CollectorRun& run;
            ~Ended() { run.mark_ended(); }
        } ended{*run};
        try {
            body();
        } catch (...) {
            collector->run_failed(run);
            throw;
        }
    });
}

}  // namespace qv::halvex
