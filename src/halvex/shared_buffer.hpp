// Bounded queues that a collector thread fills and Python drains by polling, so that no
// sample needs a call into the interpreter. A buffer is a shared handle to one mutex around a
// fixed number of queues (one, or one per hand part); copies of the handle share the queues.
// The writer bounds each queue with the limit it passes to `push`; the size given at
// construction only reserves room.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "halvex/records.hpp"
#include "utils/error.hpp"

namespace qv::halvex {

// The largest limit any writer passes with its pushes (the collector's motor limit). A queue
// never needs more room than this, so a reservation is capped here: a huge `max_size` then
// cannot exhaust memory or abort the process.
inline constexpr std::uint64_t kMaxWriterLimit = 1000;

// A double-ended queue over a ring of slots that reallocates only when every slot is taken,
// so that a queue kept at or below its reserved size never allocates again.
template <typename T>
class RingQueue {
public:
    explicit RingQueue(std::size_t capacity = 0) : slots_(capacity) {}

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t capacity() const { return slots_.size(); }
    // Position 0 is the oldest record.
    const T& operator[](std::size_t i) const { return *slots_[index(i)]; }
    const T& back() const { return (*this)[size_ - 1]; }

    void push_back(T value) {
        if (size_ == slots_.size()) grow();
        slots_[index(size_)].emplace(std::move(value));
        ++size_;
    }
    void pop_front() {
        slots_[head_].reset();
        head_ = head_ + 1 == slots_.size() ? 0 : head_ + 1;
        --size_;
    }
    T take_last() {
        auto& slot = slots_[index(size_ - 1)];
        T value = std::move(*slot);
        slot.reset();
        --size_;
        return value;
    }
    // Moves the newest `n` records out, oldest of them first (n <= size()).
    std::vector<T> take_back(std::size_t n) {
        std::vector<T> out;
        out.reserve(n);
        for (std::size_t i = size_ - n; i < size_; ++i) {
            auto& slot = slots_[index(i)];
            out.push_back(std::move(*slot));
            slot.reset();
        }
        size_ -= n;
        return out;
    }
    // Discards every record; the slots stay.
    void clear() {
        while (size_ > 0) pop_front();
        head_ = 0;
    }

private:
    std::size_t index(std::size_t i) const {
        std::size_t j = head_ + i;
        return j >= slots_.size() ? j - slots_.size() : j;
    }
    void grow() {
        std::vector<std::optional<T>> bigger(std::max<std::size_t>(1, slots_.size() * 2));
        for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move(slots_[index(i)]);
        slots_ = std::move(bigger);
        head_ = 0;
    }

    std::vector<std::optional<T>> slots_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

// N queues of T under one blocking mutex, shared by every copy. Every method takes the mutex
// once; nothing here touches Python or logs, so a writer holding the mutex never waits for
// the interpreter.
template <typename T, std::size_t N = 1>
class SharedRingBuffer {
public:
    using Record = T;
    static constexpr std::size_t kQueues = N;

    // Each queue reserves room for `max_size` records, at most kMaxWriterLimit.
    explicit SharedRingBuffer(std::uint64_t max_size)
        : inner_(std::make_shared<Inner>(static_cast<std::size_t>(std::min(max_size, kMaxWriterLimit)))) {}

    // Writer side: appends records[i] to queue i, first dropping that queue's oldest record
    // when it already holds `limit` or more. One acquisition of the mutex for all queues.
    void push(std::array<T, N> records, std::uint64_t limit) const {
        std::lock_guard lock(inner_->mutex);
        for (std::size_t i = 0; i < N; ++i) {
            RingQueue<T>& q = inner_->queues[i];
            if (!q.empty() && q.size() >= limit) q.pop_front();
            q.push_back(std::move(records[i]));
        }
    }
    void push(T record, std::uint64_t limit) const
        requires(N == 1)
    {
        push(std::array<T, 1>{std::move(record)}, limit);
    }

    // Reader side.
    // Every record of every queue, moved out oldest first.
    std::array<std::vector<T>, N> pop_all() const {
        std::lock_guard lock(inner_->mutex);
        std::array<std::vector<T>, N> out;
        for (std::size_t i = 0; i < N; ++i) out[i] = take_all(inner_->queues[i]);
        return out;
    }
    // Every record of queue `q` (q < N), moved out oldest first.
    std::vector<T> pop_queue(std::size_t q) const {
        std::lock_guard lock(inner_->mutex);
        return take_all(inner_->queues[q]);
    }
    // The newest min(count, length) records of queue `q`, moved out oldest first.
    std::vector<T> pop_latest(std::uint64_t count, std::size_t q = 0) const {
        std::lock_guard lock(inner_->mutex);
        RingQueue<T>& queue = inner_->queues[q];
        return queue.take_back(static_cast<std::size_t>(std::min<std::uint64_t>(count, queue.size())));
    }
    // The newest record of each queue, moved out; empty where a queue is empty.
    std::array<std::optional<T>, N> pop_latest_all() const {
        std::lock_guard lock(inner_->mutex);
        std::array<std::optional<T>, N> out;
        for (std::size_t i = 0; i < N; ++i) {
            RingQueue<T>& queue = inner_->queues[i];
            if (!queue.empty()) out[i] = queue.take_last();
        }
        return out;
    }
    std::optional<T> peek_latest(std::size_t q = 0) const {
        std::lock_guard lock(inner_->mutex);
        const RingQueue<T>& queue = inner_->queues[q];
        if (queue.empty()) return std::nullopt;
        return queue.back();
    }
    std::vector<T> peek_all(std::size_t q = 0) const {
        std::lock_guard lock(inner_->mutex);
        const RingQueue<T>& queue = inner_->queues[q];
        std::vector<T> out;
        out.reserve(queue.size());
        for (std::size_t i = 0; i < queue.size(); ++i) out.push_back(queue[i]);
        return out;
    }
    std::array<std::size_t, N> len_all() const {
        std::lock_guard lock(inner_->mutex);
        std::array<std::size_t, N> out;
        for (std::size_t i = 0; i < N; ++i) out[i] = inner_->queues[i].size();
        return out;
    }
    std::size_t len(std::size_t q = 0) const { return len_all()[q]; }
    // True when every queue is empty.
    bool is_empty() const {
        std::lock_guard lock(inner_->mutex);
        return std::all_of(inner_->queues.begin(), inner_->queues.end(), [](const auto& q) { return q.empty(); });
    }
    // Empties every queue; the reserved room stays.
    void clear() const {
        std::lock_guard lock(inner_->mutex);
        for (auto& q : inner_->queues) q.clear();
    }
    // Room of each queue before it must grow (for tests of the reservation).
    std::array<std::size_t, N> capacities() const {
        std::lock_guard lock(inner_->mutex);
        std::array<std::size_t, N> out;
        for (std::size_t i = 0; i < N; ++i) out[i] = inner_->queues[i].capacity();
        return out;
    }

private:
    struct Inner {
        explicit Inner(std::size_t reserve) {
            for (auto& q : queues) q = RingQueue<T>(reserve);
        }
        std::mutex mutex;
        std::array<RingQueue<T>, N> queues;
    };

    static std::vector<T> take_all(RingQueue<T>& q) { return q.take_back(q.size()); }

    std::shared_ptr<Inner> inner_;
};

// One hand part's detailed pressure sample: 9 sensor points for a finger, 46 for the palm.
// Slots from `sensor_count` on hold 0.
struct PressureDetailedItem {
    static constexpr std::size_t kSlots = 46;
    static constexpr std::size_t kFingerSensors = 9;
    static constexpr std::size_t kPalmSensors = 46;

    std::uint8_t sensor_count = 0;
    std::array<std::uint16_t, kSlots> sensors{};

    std::span<const std::uint16_t> valid_sensors() const { return {sensors.data(), sensor_count}; }

    // Exactly 9 values; else "Finger data must have exactly 9 sensors".
    [[nodiscard]] static Result<PressureDetailedItem> finger(std::span<const std::uint16_t> values);
    // Exactly 46 values; else "Palm data must have exactly 46 sensors".
    [[nodiscard]] static Result<PressureDetailedItem> palm(std::span<const std::uint16_t> values);
};

// Values of one detailed pressure read: five fingers of 9, then the palm's 46.
inline constexpr std::size_t kDetailedReadValues =
    5 * PressureDetailedItem::kFingerSensors + PressureDetailedItem::kPalmSensors;

// The six items of one detailed read (thumb, index, middle, ring, pinky, palm): finger i
// takes values 9i to 9i + 8, the palm values 45 to 90.
std::array<PressureDetailedItem, 6> detailed_sample(std::span<const std::uint16_t, kDetailedReadValues> values);

// The eight buffer kinds, by the record each queue holds.
using MotorStatusBuffer = SharedRingBuffer<MotorStatusData>;
using V3MotorStatusBuffer = SharedRingBuffer<V3MotorStatusData>;
using V3TouchDataBuffer = SharedRingBuffer<V3TouchData>;
using Force3DTouchDataBuffer = SharedRingBuffer<Force3DTouchData>;
using ArrayPressureTouchDataBuffer = SharedRingBuffer<ArrayPressureTouchData>;
using TouchStatusBuffer = SharedRingBuffer<TouchFingerItem, 5>;        // thumb to pinky
using PressureSummaryBuffer = SharedRingBuffer<std::uint16_t, 6>;      // thumb to pinky, palm
using PressureDetailedBuffer = SharedRingBuffer<PressureDetailedItem, 6>;

}  // namespace qv::halvex
