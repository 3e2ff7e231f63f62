// The Python class `DataCollector`: its nine static constructors, the live frequency cells,
// start, stop and wait, and what destroying it does.
#include "python/py_collector.hpp"

#include <chrono>
#include <future>
#include <thread>

#include "halvex/collection_loop.hpp"
#include "python/module_items.hpp"
#include "python/py_device.hpp"
#include "python/py_shared_buffer.hpp"
#include "utils/collector_runtime.hpp"
#include "utils/logging.hpp"

namespace qv::python {

namespace {

using namespace halvex;
using py::Omittable;

constexpr const char* kTarget = kCollectorPyTarget;
// The docstring of wait() states this limit as 500ms, so the two change together.
constexpr auto kWaitLimit = std::chrono::milliseconds(500);
// How long a start waits for the thread of the previous run: that thread only has to finish
// the step under way, whose every device wait has its own bound.
constexpr auto kPreviousRunLimit = std::chrono::milliseconds(5000);

// Another thread may hold the slot for up to the 500 ms of a wait, and takes the
// interpreter lock again before it lets go: wait for the slot without the lock.
std::unique_lock<std::mutex> lock_slot(CollectorThreadSlot& slot) {
    // A free slot is taken at once and the interpreter lock is never given up. Only a contended
    // slot goes through the release below.
    std::unique_lock lock(slot.mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        // The interpreter lock comes back at the end of this block, when the slot is already ours.
        // Taking it in that order is harmless only because threads that queue here for the slot
        // have let the interpreter lock go first.
        py::NoGil unlocked;
        lock.lock();
    }
    return lock;
}

// The steps every constructor shares once its arguments are converted: the rate checks,
// the slave check, then the record with its own handles to the context and the buffers.
py::Ref build(Status rates, CollectorConfig config, CollectorBuffers buffers, const PyDeviceContext& ctx,
              std::uint64_t touch_queue_limit) {
    // The rates are judged before the slave id, so a call with both wrong reports the rates. The
    // exception types differ too: ValueError for the rates, RuntimeError for the slave id.
    if (!rates) py::raise(PyExc_ValueError, rates.error().message());
    if (auto slave = check_collector_slave(config.slave_id); !slave) py::raise(PyExc_RuntimeError, slave.error().message());
    return py::make_instance(
        PyDataCollector(new_data_collector(std::move(buffers), config, ctx.handle, touch_queue_limit)));
}

// ---- Constructors --------------------------------------------------------------------------

#define QV_ARG_CTX "    ctx: DeviceContext (from PyDeviceContext)\n"
#define QV_ARG_SLAVE "    slave_id: Slave ID (default 1)\n"
// The # operator turns the argument into text without expanding it, so it has to be the literal
// number: QV_ARG_MOTOR(1000) yields "(default 1000)", while a constant's name would show up in the
// docstring as that name.
#define QV_ARG_MOTOR(hz) "    motor_frequency: Motor collection frequency in Hz (default " #hz ")\n"
#define QV_ARG_TOUCH(hz) "    touch_frequency: Touch collection frequency in Hz (default " #hz ")\n"
#define QV_ARG_STATS "    enable_stats: Whether to print statistics (default True)\n"
#define QV_EXAMPLES "\nExamples:\n    "

// The simplest of the nine constructors, and the pattern for the rest: fill in the defaults, check
// the rates, then pass build() the settings and the buffers. The settings are positional: motor
// rate, touch rate, detailed rate, slave id, touch kind, statistics. A call with just ctx and
// motor_buffer gives {1000, 0, 0, 1, None, true}.
py::Ref new_basic(PyDeviceContext ctx, MotorStatusBuffer motor_buffer, Omittable<std::uint8_t> slave_id,
                  Omittable<std::uint32_t> motor_frequency, Omittable<bool> enable_stats) {
    std::uint32_t motor = motor_frequency.value_or(1000);
    // The first list holds the rates to check, then comes the motor rate, then the rates that are
    // to be compared with it. With no touch data the last list is empty.
    return build(check_frequencies({motor}, motor, {}),
                 {motor, 0, 0, slave_id.value_or(1), TouchSensorType::None, enable_stats.value_or(true)},
                 buffers::Basic{std::move(motor_buffer)}, ctx, kTouchQueueLimit);
}
// The defaults in the signature text and the docstring are plain strings, not tied to the
// value_or() calls above. Changing a default means changing it in all of these places.
constexpr py::FnSpec kNewBasic{
    "new_basic", "(ctx, motor_buffer, slave_id=1, motor_frequency=1000, enable_stats=True)",
    "Create a new data collector - Basic version (motor data only)\n\nArgs:\n" QV_ARG_CTX
    "    motor_buffer: MotorStatusBuffer\n" QV_ARG_SLAVE QV_ARG_MOTOR(1000) QV_ARG_STATS QV_EXAMPLES
    "# Basic version (no touch sensor)\n    collector = PyDataCollector.new_basic(ctx, motor_buffer)",
    "DataCollector"};

// Differs from new_basic in the buffer type and in the default motor rate, 60 instead of 1000.
py::Ref new_v3_basic(PyDeviceContext ctx, V3MotorStatusBuffer motor_buffer, Omittable<std::uint8_t> slave_id,
                     Omittable<std::uint32_t> motor_frequency, Omittable<bool> enable_stats) {
    std::uint32_t motor = motor_frequency.value_or(60);
    return build(check_frequencies({motor}, motor, {}),
                 {motor, 0, 0, slave_id.value_or(1), TouchSensorType::None, enable_stats.value_or(true)},
                 buffers::V3Basic{std::move(motor_buffer)}, ctx, kTouchQueueLimit);
}
constexpr py::FnSpec kNewV3Basic{
    "new_v3_basic", "(ctx, motor_buffer, slave_id=1, motor_frequency=60, enable_stats=True)",
    "Create a new data collector - V3 Basic version (Zelto3: 23 motors, float values)\n\nArgs:\n" QV_ARG_CTX
    "    motor_buffer: V3MotorStatusBuffer\n" QV_ARG_SLAVE QV_ARG_MOTOR(60) QV_ARG_STATS QV_EXAMPLES
    "collector = DataCollector.new_v3_basic(ctx, v3_motor_buffer)",
    "DataCollector"};

// The touch rate is not checked here: the loop gives it meaning tick by tick.
py::Ref new_v3_full(PyDeviceContext ctx, V3MotorStatusBuffer motor_buffer, V3TouchDataBuffer touch_buffer,
                    Omittable<std::uint8_t> slave_id, Omittable<std::uint32_t> motor_frequency,
                    Omittable<std::uint32_t> touch_frequency, Omittable<bool> enable_stats) {
    std::uint32_t motor = motor_frequency.value_or(60);
    std::uint32_t touch = touch_frequency.value_or(5);
    // Only the motor rate goes into the check. The touch kind stays None although there is touch
    // data: what marks this mode is the V3Full buffer pair. It is also the one constructor that
    // passes kV3TouchQueueLimit instead of kTouchQueueLimit.
    return build(check_frequencies({motor}, motor, {}),
                 {motor, touch, 0, slave_id.value_or(1), TouchSensorType::None, enable_stats.value_or(true)},
                 buffers::V3Full{std::move(motor_buffer), std::move(touch_buffer)}, ctx, kV3TouchQueueLimit);
}
constexpr py::FnSpec kNewV3Full{
    "new_v3_full",
    "(ctx, motor_buffer, touch_buffer, slave_id=1, motor_frequency=60, touch_frequency=5, enable_stats=True)",
    "Create a new data collector - V3 Full version (Zelto3: 23 motors + 11 touch modules)\n\nArgs:\n" QV_ARG_CTX
    "    motor_buffer: V3MotorStatusBuffer\n    touch_buffer: V3TouchDataBuffer\n" QV_ARG_SLAVE QV_ARG_MOTOR(60)
        QV_ARG_TOUCH(5) QV_ARG_STATS QV_EXAMPLES "collector = DataCollector.new_v3_full(ctx, v3_motor_buffer, "
                                                 "v3_touch_buffer)",
    "DataCollector"};

py::Ref new_capacitive(PyDeviceContext ctx, MotorStatusBuffer motor_buffer, TouchStatusBuffer touch_buffer,
                       Omittable<std::uint8_t> slave_id, Omittable<std::uint32_t> motor_frequency,
                       Omittable<std::uint32_t> touch_frequency, Omittable<bool> enable_stats) {
    std::uint32_t motor = motor_frequency.value_or(1000);
    std::uint32_t touch = touch_frequency.value_or(100);
    // The touch rate appears twice, once as a rate to check by itself and once as a rate to
    // compare with the motor rate. The defaults give check_frequencies({1000, 100}, 1000, {100}).
    return build(check_frequencies({motor, touch}, motor, {touch}),
                 {motor, touch, 0, slave_id.value_or(1), TouchSensorType::Capacitive, enable_stats.value_or(true)},
                 buffers::Capacitive{std::move(motor_buffer), std::move(touch_buffer)}, ctx, kTouchQueueLimit);
}
constexpr py::FnSpec kNewCapacitive{
    "new_capacitive",
    "(ctx, motor_buffer, touch_buffer, slave_id=1, motor_frequency=1000, touch_frequency=100, enable_stats=True)",
    "Create a new data collector - Capacitive touch version\n\nTouch sensor type is automatically detected from "
    "device info\n\nArgs:\n" QV_ARG_CTX
    "    motor_buffer: MotorStatusBuffer\n    touch_buffer: TouchStatusBuffer\n" QV_ARG_SLAVE QV_ARG_MOTOR(1000)
        QV_ARG_TOUCH(100) QV_ARG_STATS QV_EXAMPLES
    "# Capacitive touch version\n    collector = PyDataCollector.new_capacitive(ctx, motor_buffer, touch_buffer)",
    "DataCollector"};

py::Ref new_pressure_summary(PyDeviceContext ctx, MotorStatusBuffer motor_buffer,
                             PressureSummaryBuffer pressure_summary_buffer, Omittable<std::uint8_t> slave_id,
                             Omittable<std::uint32_t> motor_frequency, Omittable<std::uint32_t> touch_frequency,
                             Omittable<bool> enable_stats) {
    std::uint32_t motor = motor_frequency.value_or(1000);
    std::uint32_t touch = touch_frequency.value_or(100);
    // The three pressure constructors share one buffer record and one touch kind. What tells the
    // modes apart is which of the two optional buffers is filled: here the summary buffer is set
    // and the detailed one is empty.
    return build(check_frequencies({motor, touch}, motor, {touch}),
                 {motor, touch, 0, slave_id.value_or(1), TouchSensorType::Pressure, enable_stats.value_or(true)},
                 buffers::Pressure{std::move(pressure_summary_buffer), std::nullopt, std::move(motor_buffer)}, ctx,
                 kTouchQueueLimit);
}
constexpr py::FnSpec kNewPressureSummary{
    "new_pressure_summary",
    "(ctx, motor_buffer, pressure_summary_buffer, slave_id=1, motor_frequency=1000, touch_frequency=100, "
    "enable_stats=True)",
    "Create a new data collector - Pressure touch version (Summary mode)\n\nArgs:\n" QV_ARG_CTX
    "    motor_buffer: MotorStatusBuffer\n    pressure_summary_buffer: PressureSummaryBuffer\n" QV_ARG_SLAVE
        QV_ARG_MOTOR(1000) QV_ARG_TOUCH(100) QV_ARG_STATS QV_EXAMPLES
    "# Pressure touch Summary mode\n    collector = PyDataCollector.new_pressure_summary(ctx, motor_buffer, "
    "pressure_summary_buffer)",
    "DataCollector"};

// Detailed-only mode carries its rate in touch_frequency; detailed_frequency stays 0.
py::Ref new_pressure_detailed(PyDeviceContext ctx, MotorStatusBuffer motor_buffer,
                              PressureDetailedBuffer pressure_detailed_buffer, Omittable<std::uint8_t> slave_id,
                              Omittable<std::uint32_t> motor_frequency, Omittable<std::uint32_t> touch_frequency,
                              Omittable<bool> enable_stats) {
    std::uint32_t motor = motor_frequency.value_or(1000);
    std::uint32_t touch = touch_frequency.value_or(10);
    // The mirror image of the summary mode: the first optional buffer is empty and the second is
    // set. The default touch rate is 10 here, against 100 for the summary.
    return build(check_frequencies({motor, touch}, motor, {touch}),
                 {motor, touch, 0, slave_id.value_or(1), TouchSensorType::Pressure, enable_stats.value_or(true)},
                 buffers::Pressure{std::nullopt, std::move(pressure_detailed_buffer), std::move(motor_buffer)}, ctx,
                 kTouchQueueLimit);
}
constexpr py::FnSpec kNewPressureDetailed{
    "new_pressure_detailed",
    "(ctx, motor_buffer, pressure_detailed_buffer, slave_id=1, motor_frequency=1000, touch_frequency=10, "
    "enable_stats=True)",
    "Create a new data collector - Pressure touch version (Detailed mode)\n\nArgs:\n" QV_ARG_CTX
    "    motor_buffer: MotorStatusBuffer\n    pressure_detailed_buffer: PressureDetailedBuffer\n" QV_ARG_SLAVE
        QV_ARG_MOTOR(1000) QV_ARG_TOUCH(10) QV_ARG_STATS QV_EXAMPLES
    "# Pressure touch Detailed mode\n    collector = PyDataCollector.new_pressure_detailed(ctx, motor_buffer, "
    "pressure_detailed_buffer, touch_frequency=10)",
    "DataCollector"};

// Summary and detailed rates are each checked against the motor rate, not against each other.
py::Ref new_pressure_hybrid(PyDeviceContext ctx, MotorStatusBuffer motor_buffer,
                            PressureSummaryBuffer pressure_summary_buffer,
                            PressureDetailedBuffer pressure_detailed_buffer, Omittable<std::uint8_t> slave_id,
                            Omittable<std::uint32_t> motor_frequency, Omittable<std::uint32_t> summary_frequency,
                            Omittable<std::uint32_t> detailed_frequency, Omittable<bool> enable_stats) {
    std::uint32_t motor = motor_frequency.value_or(1000);
    std::uint32_t summary = summary_frequency.value_or(100);
    std::uint32_t detailed = detailed_frequency.value_or(10);
    // The one mode that fills the third rate and both optional buffers. The defaults give
    // check_frequencies({1000, 100, 10}, 1000, {100, 10}), and the settings carry summary 100 as
    // the touch rate and detailed 10 as the detailed rate.
    return build(check_frequencies({motor, summary, detailed}, motor, {summary, detailed}),
                 {motor, summary, detailed, slave_id.value_or(1), TouchSensorType::Pressure,
                  enable_stats.value_or(true)},
                 buffers::Pressure{std::move(pressure_summary_buffer), std::move(pressure_detailed_buffer),
                                   std::move(motor_buffer)},
                 ctx, kTouchQueueLimit);
}
constexpr py::FnSpec kNewPressureHybrid{
    "new_pressure_hybrid",
    "(ctx, motor_buffer, pressure_summary_buffer, pressure_detailed_buffer, slave_id=1, motor_frequency=1000, "
    "summary_frequency=100, detailed_frequency=10, enable_stats=True)",
    "Create a new data collector - Pressure touch version (Hybrid mode: Summary + Detailed)\n\nArgs:\n" QV_ARG_CTX
    "    motor_buffer: MotorStatusBuffer\n    pressure_summary_buffer: PressureSummaryBuffer\n"
    "    pressure_detailed_buffer: PressureDetailedBuffer\n" QV_ARG_SLAVE QV_ARG_MOTOR(1000)
    "    summary_frequency: Summary collection frequency in Hz (default 100)\n"
    "    detailed_frequency: Detailed collection frequency in Hz (default 10)\n" QV_ARG_STATS QV_EXAMPLES
    "# Pressure touch Hybrid mode: Summary 100Hz + Detailed 10Hz\n"
    "    collector = PyDataCollector.new_pressure_hybrid(\n"
    "        ctx, motor_buffer, pressure_summary_buffer, pressure_detailed_buffer,\n"
    "        summary_frequency=100, detailed_frequency=10\n"
    "    )",
    "DataCollector"};

// Vendor touch kinds: no order between the motor and the touch rate.
py::Ref new_force3d(PyDeviceContext ctx, MotorStatusBuffer motor_buffer, Force3DTouchDataBuffer touch_buffer,
                    Omittable<std::uint8_t> slave_id, Omittable<std::uint32_t> motor_frequency,
                    Omittable<std::uint32_t> touch_frequency, Omittable<bool> enable_stats) {
    std::uint32_t motor = motor_frequency.value_or(1000);
    std::uint32_t touch = touch_frequency.value_or(10);
    // The touch rate is in the first list, so it is still checked by itself; the empty last list
    // is what leaves out the comparison with the motor rate.
    return build(check_frequencies({motor, touch}, motor, {}),
                 {motor, touch, 0, slave_id.value_or(1), TouchSensorType::Force3D, enable_stats.value_or(true)},
                 buffers::Force3D{std::move(motor_buffer), std::move(touch_buffer)}, ctx, kTouchQueueLimit);
}
constexpr py::FnSpec kNewForce3d{
    "new_force3d",
    "(ctx, motor_buffer, touch_buffer, slave_id=1, motor_frequency=1000, touch_frequency=10, enable_stats=True)",
    "Create a new data collector - Force3D touch version (4 fingers × FxFyFz)\n\nArgs:\n" QV_ARG_CTX
    "    motor_buffer: MotorStatusBuffer\n    touch_buffer: Force3DTouchDataBuffer\n" QV_ARG_SLAVE
        QV_ARG_MOTOR(1000) QV_ARG_TOUCH(10) QV_ARG_STATS QV_EXAMPLES
    "collector = DataCollector.new_force3d(ctx, motor_buffer, touch_buffer)",
    "DataCollector"};

py::Ref new_array_pressure(PyDeviceContext ctx, MotorStatusBuffer motor_buffer,
                           ArrayPressureTouchDataBuffer touch_buffer, Omittable<std::uint8_t> slave_id,
                           Omittable<std::uint32_t> motor_frequency, Omittable<std::uint32_t> touch_frequency,
                           Omittable<bool> enable_stats) {
    std::uint32_t motor = motor_frequency.value_or(1000);
    std::uint32_t touch = touch_frequency.value_or(10);
    // Same checks as new_force3d. The buffer record and the touch kind have to name the same
    // sensor, and both are fixed by the choice of constructor, not by an argument.
    return build(check_frequencies({motor, touch}, motor, {}),
                 {motor, touch, 0, slave_id.value_or(1), TouchSensorType::ArrayPressure, enable_stats.value_or(true)},
                 buffers::ArrayPressure{std::move(motor_buffer), std::move(touch_buffer)}, ctx, kTouchQueueLimit);
}
constexpr py::FnSpec kNewArrayPressure{
    "new_array_pressure",
    "(ctx, motor_buffer, touch_buffer, slave_id=1, motor_frequency=1000, touch_frequency=10, enable_stats=True)",
    "Create a new data collector - ArrayPressure touch version (5 fingers × Fx/Fy/Fz/Mx/My)\n\nArgs:\n" QV_ARG_CTX
    "    motor_buffer: MotorStatusBuffer\n    touch_buffer: ArrayPressureTouchDataBuffer\n" QV_ARG_SLAVE
        QV_ARG_MOTOR(1000) QV_ARG_TOUCH(10) QV_ARG_STATS QV_EXAMPLES
    "collector = DataCollector.new_array_pressure(ctx, motor_buffer, touch_buffer)",
    "DataCollector"};

#undef QV_ARG_CTX
#undef QV_ARG_SLAVE
#undef QV_ARG_MOTOR
#undef QV_ARG_TOUCH
#undef QV_ARG_STATS
#undef QV_EXAMPLES

// ---- Running ---------------------------------------------------------------------------------

void start(PyDataCollector& self) {
    // Held until start returns, so that two starts cannot both find the slot empty, and a wait()
    // cannot look at it before the new thread has been put in.
    auto slot = lock_slot(*self.thread_handle);
    // stop() leaves the thread in the slot, and of the Python methods only wait() takes it out. A
    // stop() followed directly by start() therefore ends here with a warning and no exception,
    // even when the loop has already finished; the sequence for a restart is stop(), wait(),
    // start().
    if (self.thread_handle->thread) {
        QV_WARN(kTarget, "Data collector is already running");
        return;
    }
    DataCollector& core = *self.collector;
    // From here on the collector counts as running, so each failure path below sets the flag back
    // to false before it raises. Otherwise a start that failed would leave a collector marked as
    // running with no thread behind it.
    if (!core.start()) return;
    // A thread of an earlier run that a timed-out wait left behind may still be finishing
    // its last step: two loops never run side by side, so it is waited for (without the
    // interpreter lock, which its last log records need).
    if (auto previous = core.current_run(); previous && !previous->ended()) {
        // Declared outside the block so that the outcome survives it: raising a Python exception
        // needs the interpreter lock, which is back only once the block has ended.
        bool ended;
        {
            py::NoGil unlocked;
            ended = previous->wait_ended(kPreviousRunLimit);
        }
        if (!ended) {
            core.running.store(false);
            py::raise(PyExc_RuntimeError,
                      "The collector thread of the previous run has not finished yet; start again later");
        }
        // stop() does not take the slot, so another Python thread can call it during the wait
        // above, which may last up to 5000 ms. The start then gives way to that stop: no thread is
        // created and no error is raised.
        if (!core.running.load()) return;  // stopped meanwhile by another thread
    }
    // The runtime is taken here, so that a refused COLLECTOR_THREADS fails the start itself.
    if (auto runtime = rt::collector_runtime(); !runtime) {
        core.running.store(false);
        py::raise(PyExc_RuntimeError, runtime.error().message());
    }
    try {
        // begin_run() comes after the look at current_run() above, which has to see the earlier
        // run and not the new one. The slot is filled only when the thread has really been
        // created: if either call throws, it stays empty and a later start can try again.
        self.thread_handle->thread.emplace(start_collector_thread(self.collector, core.begin_run()));
    } catch (...) {
        // Whatever was thrown goes on to the caller unchanged; this handler only puts the flag
        // back.
        core.running.store(false);
        throw;
    }
    QV_INFO(kTarget, "Data collector started");
}
constexpr py::FnSpec kStart{"start", "($self)",
                            "Start data collection\n\nRuns in a separate SDK thread, does not block Python",
                            "DataCollector", true};

// Takes no slot lock, so it returns at once even while another thread sits in start() or wait().
// The thread object stays in the slot for wait() or the destructor to collect.
void stop(PyDataCollector& self) { self.collector->stop(); }
constexpr py::FnSpec kStop{"stop", "($self)",
                           "Stop data collection (non-blocking)\n\nSends stop signal to the collection thread but "
                           "returns immediately.\nThe thread will finish its current operation and exit gracefully.\n"
                           "Use wait() if you need to ensure the thread has finished.",
                           "DataCollector", true};

// Joins the collector thread through a joiner thread for at most 500 ms. The interpreter lock
// is released while waiting, so that the thread can log its last records and end in time.
void wait(PyDataCollector& self) {
    // Held to the end of the function. A start() called meanwhile queues for the slot, and a
    // second wait() finds it empty afterwards and only warns.
    auto slot = lock_slot(*self.thread_handle);
    // std::exchange also resets the slot; a plain move would leave an optional that still counts
    // as holding a thread, and start() would refuse for good. The slot is emptied before the
    // outcome is known, so a timed-out thread is no longer found here. The next start() meets it
    // through current_run() instead.
    std::optional<CollectorThread> thread = std::exchange(self.thread_handle->thread, std::nullopt);
    if (!thread) {
        QV_WARN(kTarget, "Data collector thread is not running");
        return;
    }
    // Carries the result of the join back: true for a normal end, false for an abnormal one. The
    // future gives the join a time limit.
    std::promise<bool> sender;
    std::future<bool> receiver = sender.get_future();
    // Dropping the promise unsent is the joiner's way of ending without an outcome.
    std::thread joiner([collector_thread = std::move(*thread), sender = std::move(sender)]() mutable {
        // An exception that left a thread's function would end the process through std::terminate,
        // so a failing join is swallowed here. The promise is then destroyed without a value, and
        // the waiting side sees a future_error.
        try {
            sender.set_value(collector_thread.join());
        } catch (...) {
        }
    });
    std::future_status status;
    {
        py::NoGil unlocked;
        // Returns as soon as there is an outcome: a loop that ends after 20 ms costs about 20 ms,
        // not 500. A promise dropped without a value also makes the future ready, so that case
        // does not use up the limit either.
        status = receiver.wait_for(kWaitLimit);
    }
    // Running out of time is not an error for the caller: it is logged at debug level and wait()
    // returns normally. The joiner goes on and completes the join whenever the thread ends.
    if (status != std::future_status::ready) {
        QV_DEBUG(kTarget, "Data collector thread still running, detaching (will finish in background)");
    } else {
        // get() throws future_error when the joiner dropped its promise, so the call has to stand
        // inside the try.
        try {
            if (receiver.get()) QV_INFO(kTarget, "Data collector thread finished");
            else QV_WARN(kTarget, "Data collector thread ended abnormally");
        } catch (const std::future_error&) {
            QV_DEBUG(kTarget, "Data collector thread channel disconnected");
        }
    }
    // Needed on every path: destroying a std::thread that is still joinable calls std::terminate.
    // After a delivered outcome the joiner has nothing left to do and ends by itself.
    joiner.detach();
}
constexpr py::FnSpec kWait{"wait", "($self)",
                           "Wait for data collection thread to finish\n\nBlocks until the collection thread exits "
                           "(with 500ms timeout).\nShould be called after stop() if you need to ensure cleanup is "
                           "complete.",
                           "DataCollector", true};

// Asks the collector and not the slot, so it does not queue behind a start() or wait() in another
// thread. An empty slot does not mean that the loop has ended, since a wait() that timed out
// empties it as well.
bool is_running(PyDataCollector& self) { return self.collector->is_running(); }
constexpr py::FnSpec kIsRunning{"is_running", "($self)", "Check if data collection is running", "DataCollector",
                                true};

// Hands the number on as given, 0 included. The comparison with the motor rate belongs to the
// constructors and is not repeated here.
void update_touch_frequency(PyDataCollector& self, std::uint32_t frequency) {
    self.collector->update_touch_frequency(frequency);
}
constexpr py::FnSpec kUpdateTouch{"update_touch_frequency", "($self, frequency)",
                                  "Update touch frequency at runtime (thread-safe)\n\nArgs:\n    frequency: New "
                                  "touch frequency in Hz (0 to disable)",
                                  "DataCollector"};

std::uint32_t get_touch_frequency(PyDataCollector& self) { return self.collector->touch_frequency(); }
constexpr py::FnSpec kGetTouch{"get_touch_frequency", "($self)",
                               "Get current touch frequency\n\nReturns:\n    int: Current touch frequency in Hz",
                               "DataCollector", true};

// Like the touch rate, this goes straight to the collector without another run of
// check_frequencies(), and without the slot lock, so it can be called while a start() or wait() is
// in progress.
void update_motor_frequency(PyDataCollector& self, std::uint32_t frequency) {
    self.collector->update_motor_frequency(frequency);
}
constexpr py::FnSpec kUpdateMotor{"update_motor_frequency", "($self, frequency)",
                                  "Update motor frequency at runtime (thread-safe)\n\nArgs:\n    frequency: New "
                                  "motor frequency in Hz (0 to disable)",
                                  "DataCollector"};

std::uint32_t get_motor_frequency(PyDataCollector& self) { return self.collector->motor_frequency(); }
constexpr py::FnSpec kGetMotor{"get_motor_frequency", "($self)",
                               "Get current motor frequency\n\nReturns:\n    int: Current motor frequency in Hz",
                               "DataCollector", true};

}  // namespace

PyDataCollector::~PyDataCollector() {
    // build() moves a temporary into the Python instance, and that temporary is destroyed as well.
    // Without this test its destructor would go on to use a collector it no longer has.
    if (!collector) return;  // moved from
    // Comes before the join, which has no time limit: the loop has to be told to end first, or the
    // join could wait forever.
    collector->stop();
    // A start or wait in progress keeps its thread; otherwise the thread is ours to join.
    std::optional<halvex::CollectorThread> thread;
    {
        // Only tried, never waited for, because a start() or wait() that holds the slot may need
        // the interpreter lock to finish. The mutex is let go at the end of this block, before the
        // join begins.
        std::unique_lock lock(thread_handle->mutex, std::try_to_lock);
        if (lock.owns_lock()) thread = std::exchange(thread_handle->thread, std::nullopt);
    }
    // The second case arises when the last reference to the object is dropped on the collector
    // thread itself.
    if (!thread || thread->is_current_thread()) return;  // a thread cannot join itself: it is detached
    // The collector thread may need the interpreter lock for its last log records, so joining with
    // the lock held could block both threads for good. Being declared after the thread object,
    // this is destroyed first, and the interpreter lock is back before that object goes.
    py::NoGil unlocked;
    thread->join();
}

py::ModuleItem data_collector_item() { return py::class_item<PyDataCollector>(); }

// The type-stub method record, from the same constructors and methods.
namespace {

using stubs::kStatic;
using stubs::MethodRecord;

// Supplies what the nine constructors have in common, the owning class name and the static kind.
// The name has to be given because these functions have no self parameter to take a class from.
template <auto Impl, const py::FnSpec& Spec>
constexpr const stubs::MethodStub* kCollectorConstructor =
    &stubs::MethodRecordAs<Impl, Spec, stubs::named<"DataCollector">, kStatic>::record;

// Lists the same nine constructors and eight methods as spec() at the end, in the same order.
// Nothing ties the two lists together: a method added only there works from Python but is missing
// from this stub record, and one added only here is described without existing.
constexpr const stubs::MethodStub* kStubMethods[] = {
    kCollectorConstructor<&new_basic, kNewBasic>,
    kCollectorConstructor<&new_v3_basic, kNewV3Basic>,
    kCollectorConstructor<&new_v3_full, kNewV3Full>,
    kCollectorConstructor<&new_capacitive, kNewCapacitive>,
    kCollectorConstructor<&new_pressure_summary, kNewPressureSummary>,
    kCollectorConstructor<&new_pressure_detailed, kNewPressureDetailed>,
    kCollectorConstructor<&new_pressure_hybrid, kNewPressureHybrid>,
    kCollectorConstructor<&new_force3d, kNewForce3d>,
    kCollectorConstructor<&new_array_pressure, kNewArrayPressure>,
    &MethodRecord<&start, kStart>::record,
    &MethodRecord<&stop, kStop>::record,
    &MethodRecord<&wait, kWait>::record,
    &MethodRecord<&is_running, kIsRunning>::record,
    &MethodRecord<&update_touch_frequency, kUpdateTouch>::record,
    &MethodRecord<&get_touch_frequency, kGetTouch>::record,
    &MethodRecord<&update_motor_frequency, kUpdateMotor>::record,
    &MethodRecord<&get_motor_frequency, kGetMotor>::record,
};
// The key has to be the same "DataCollector" that spec() and each FnSpec above use, as they are
// separate string literals that nothing compares.
constexpr stubs::MethodsStub kStubRecord{stubs::type_key("DataCollector"), {}, kStubMethods};
// A namespace-scope object whose constructor does the registering during static initialization, so
// no function here has to be called for it.
stubs::Registration<stubs::MethodsStub> g_stub_registration{stubs::STUB_METHODS, kStubRecord};

}  // namespace

}  // namespace qv::python

namespace qv::py {

// Defined in qv::py, where PyClass lives. The using-directive also reaches the unnamed namespace
// inside qv::python, which is how the functions and their FnSpec constants are visible here.
ClassSpec PyClass<python::PyDataCollector>::spec() {
    using namespace python;
    using Self = PyDataCollector;
    // The constructors go in through static_method, as they take no self and return a new
    // instance; the other eight go through method, which is given Self for their first parameter.
    // Each function is paired with its own FnSpec by hand, so a mismatched pair would give a
    // method the wrong name and docstring.
    return ClassSpec{
        "DataCollector",
        nullptr,
        "Python data collector wrapper",
        nullptr,
        {
            static_method<&new_basic, kNewBasic>(),
            static_method<&new_v3_basic, kNewV3Basic>(),
            static_method<&new_v3_full, kNewV3Full>(),
            static_method<&new_capacitive, kNewCapacitive>(),
            static_method<&new_pressure_summary, kNewPressureSummary>(),
            static_method<&new_pressure_detailed, kNewPressureDetailed>(),
            static_method<&new_pressure_hybrid, kNewPressureHybrid>(),
            static_method<&new_force3d, kNewForce3d>(),
            static_method<&new_array_pressure, kNewArrayPressure>(),
            method<Self, &start, kStart>(),
            method<Self, &stop, kStop>(),
            method<Self, &wait, kWait>(),
            method<Self, &is_running, kIsRunning>(),
            method<Self, &update_touch_frequency, kUpdateTouch>(),
            method<Self, &get_touch_frequency, kGetTouch>(),
            method<Self, &update_motor_frequency, kUpdateMotor>(),
            method<Self, &get_motor_frequency, kGetMotor>(),
        },
        {},
        {},
    };
}

}  // namespace qv::py
