/*
 * Keeps the lifecycle of a collector in two levels: one flag for the collector as a whole and one
 * token per run. `start` claims the flag, `begin_run` then makes the token that the loop and steps
 * watch, and `stop` clears both. A run that fails clears its own token, and the flag only while it
 * is still the current run. The live rates are atomics, so they can change while the loop reads
 * them, and the thread handle reports how its body ended.
 */
#include "halvex/data_collector.hpp"

#include "utils/logging.hpp"

namespace qv::halvex {

DataCollector::DataCollector(CollectorBuffers buffers_, CollectorConfig config_, DeviceHandle ctx_,
                             std::uint64_t touch_queue_limit_)
    : buffers(std::move(buffers_)),
      config(config_),
      ctx(std::move(ctx_)),
      current_touch_frequency(config_.touch_frequency),
      current_motor_frequency(config_.motor_frequency),
      touch_queue_limit(touch_queue_limit_) {}

bool DataCollector::start() {
    bool expected = false;
    // Test and set are one atomic step, so of two simultaneous starts exactly one gets true and
    // goes on to begin a run.
    if (!running.compare_exchange_strong(expected, true)) {
        QV_WARN(kCollectorTarget, "Data collector is already running");
        return false;
    }
    return true;
}

void DataCollector::stop() {
    const bool was = running.exchange(false);
    {
        std::lock_guard lock(run_mutex_);
        // The token is cleared even when the flag was already false. The mutex keeps `begin_run`
        // from replacing `run_` during the access.
        if (run_) run_->running.store(false);
    }
    if (was) QV_INFO(kCollectorTarget, "Data collector stop signal sent");
}

std::shared_ptr<CollectorRun> DataCollector::begin_run() {
    auto run = std::make_shared<CollectorRun>();
    std::lock_guard lock(run_mutex_);
    run_ = run;
    return run;
}

std::shared_ptr<CollectorRun> DataCollector::current_run() const {
    std::lock_guard lock(run_mutex_);
    return run_;
}

void DataCollector::run_failed(const std::shared_ptr<CollectorRun>& run) {
    run->running.store(false);
    std::lock_guard lock(run_mutex_);
    // If `begin_run` has installed a newer run, the flag now speaks for that one, and clearing it
    // would report a live collector as stopped.
    if (run_ == run) running.store(false);
}

void CollectorRun::mark_ended() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    cv_.notify_all();
}

bool CollectorRun::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

bool CollectorRun::wait_ended(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate absorbs spurious wakeups and returns at once when the thread ended before the
    // wait began; on timeout its last value is the result.
    return cv_.wait_for(lock, limit, [this] { return ended_; });
}

void DataCollector::update_touch_frequency(std::uint32_t hz) {
    std::uint32_t old = current_touch_frequency.exchange(hz);
    if (old != hz) QV_INFO(kCollectorTarget, "Touch frequency updated: {}Hz -> {}Hz", old, hz);
}

void DataCollector::update_motor_frequency(std::uint32_t hz) {
    std::uint32_t old = current_motor_frequency.exchange(hz);
    if (old != hz) QV_INFO(kCollectorTarget, "Motor frequency updated: {}Hz -> {}Hz", old, hz);
}

std::shared_ptr<DataCollector> new_data_collector(CollectorBuffers buffers, CollectorConfig config, DeviceHandle ctx,
                                                  std::uint64_t touch_queue_limit) {
    return std::make_shared<DataCollector>(std::move(buffers), config, std::move(ctx), touch_queue_limit);
}

Status check_frequencies(std::initializer_list<std::uint32_t> nonzero, std::uint32_t motor,
                         std::initializer_list<std::uint32_t> at_most_motor) {
    for (std::uint32_t hz : nonzero) {
        if (hz == 0) return fail("Frequency must be greater than 0");
    }
    for (std::uint32_t hz : at_most_motor) {
        // Equal rates pass: with a motor rate of 100, a touch rate of 100 is accepted and 101
        // fails.
        if (hz > motor) return fail("Motor frequency must be greater than or equal to touch frequency");
    }
    return {};
}

Status check_collector_slave(std::uint8_t slave_id) { return modbus::check_slave_id(slave_id); }

CollectorThread& CollectorThread::operator=(CollectorThread&& other) noexcept {
    if (this != &other) {
        // Assigning to a `std::thread` that is still joinable terminates the program, so the old
        // thread is detached first. It holds its own reference to its failure flag, so replacing
        // `failed_` here leaves it a valid flag to write.
        if (thread_.joinable()) thread_.detach();
        failed_ = std::move(other.failed_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

CollectorThread::~CollectorThread() {
    if (thread_.joinable()) thread_.detach();
}

bool CollectorThread::is_current_thread() const { return thread_.get_id() == std::this_thread::get_id(); }

bool CollectorThread::join() {
    if (thread_.joinable()) thread_.join();
    // Joining first makes the flag final. Calling again skips the join and gives the same answer;
    // a moved-from handle has no flag and reports true.
    return !(failed_ && failed_->load());
}

}  // namespace qv::halvex
