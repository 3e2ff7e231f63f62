// Received CAN frames waiting for their readers, per identifier, bounded per identifier and
// in total. A busy bus fills the queues whatever the readers do: when a cap is reached the
// oldest frame (of that identifier, or of all) makes room, so memory stays flat.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace qv::can {

// Payload bytes of one frame, held inline so that a received frame costs no allocation.
class FrameData {
public:
    static constexpr std::size_t kCapacity = 127;

    FrameData() = default;
    // Bytes beyond kCapacity are not kept; callers check lengths first.
    explicit FrameData(std::span<const std::uint8_t> bytes) { assign(bytes); }

    void assign(std::span<const std::uint8_t> bytes) {
        size_ = static_cast<std::uint8_t>(std::min(bytes.size(), kCapacity));
        std::copy_n(bytes.begin(), size_, bytes_.begin());
    }
    std::span<const std::uint8_t> bytes() const { return {bytes_.data(), size_}; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
    std::vector<std::uint8_t> to_vector() const { return {bytes_.begin(), bytes_.begin() + size_}; }

    bool operator==(const FrameData& o) const { return std::ranges::equal(bytes(), o.bytes()); }

private:
    std::array<std::uint8_t, kCapacity> bytes_{};
    std::uint8_t size_ = 0;
};

// `Frame` has a member `id`, the key of its queue (a CAN identifier, or an identifier together
// with a channel). One ring of frames in arrival order, allocated once at the first push:
// queueing and taking frames allocates nothing.
//
// Each frame carries the epoch in which it came in. The owner moves the epoch on as its
// requests go out, so that a reader can tell the frames that came in since its request from
// those that were on the line before it: only the former can be its reply.
template <typename Frame>
class FrameQueues {
public:
    using Key = decltype(Frame::id);

    static constexpr std::size_t kDefaultPerId = 64;
    static constexpr std::size_t kDefaultTotal = 256;

    explicit FrameQueues(std::size_t per_id = kDefaultPerId, std::size_t total = kDefaultTotal)
        : per_id_(std::max<std::size_t>(per_id, 1)), total_(std::max<std::size_t>(total, 1)) {}

    // Queues `f` in the current epoch; gives the identifier of the frame dropped to make room,
    // if one was.
    std::optional<Key> push(Frame f) {
        if (ring_.empty()) ring_.resize(total_);
        std::optional<Key> dropped;
        if (count(f.id) >= per_id_) {
            erase_at(find(kAll, f.id));
            dropped = f.id;
        } else if (size_ == total_) {
            dropped = at(0).frame.id;
            erase_at(0);
        }
        at(size_++) = Slot{std::move(f), epoch_};
        return dropped;
    }

    // Frames queued from now on come in a new epoch; gives it.
    std::uint64_t advance() { return ++epoch_; }
    std::uint64_t epoch() const { return epoch_; }

    // The oldest frame whose identifier has `value` in the bits of `mask` (mask of all ones takes
    // the frames of one identifier, mask 0 any frame) that came in at epoch `since` or later.
    // Such frames from before it are dropped on the way: nothing will take them any more.
    std::optional<Frame> take(Key mask, Key value, std::uint64_t since = 0) {
        for (;;) {
            const std::size_t i = find(mask, value);
            if (i == size_) return std::nullopt;
            const bool current = at(i).epoch >= since;
            Frame f = std::move(at(i).frame);
            erase_at(i);
            if (current) return f;
        }
    }
    std::optional<Frame> take(Key id) { return take(kAll, id); }
    std::optional<Frame> take_any() { return take(0, 0); }

    // Drops the frames that take(mask, value) would give; gives their number.
    std::size_t drop(Key mask, Key value) {
        std::size_t n = 0;
        while (take(mask, value)) ++n;
        return n;
    }

    void clear() {
        head_ = 0;
        size_ = 0;
    }
    std::size_t size() const { return size_; }
    std::size_t count(Key id) const {
        std::size_t n = 0;
        for (std::size_t i = 0; i < size_; ++i) n += at(i).frame.id == id;
        return n;
    }

private:
    struct Slot {
        Frame frame;
        std::uint64_t epoch = 0;
    };

    Slot& at(std::size_t i) { return ring_[(head_ + i) % total_]; }
    const Slot& at(std::size_t i) const { return ring_[(head_ + i) % total_]; }
    std::size_t find(Key mask, Key value) const {
        std::size_t i = 0;
        while (i < size_ && (at(i).frame.id & mask) != value) ++i;
        return i;
    }
    void erase_at(std::size_t i) {
        if (i == 0) {
            head_ = (head_ + 1) % total_;
        } else {
            for (; i + 1 < size_; ++i) at(i) = std::move(at(i + 1));
        }
        --size_;
    }

    static constexpr Key kAll = static_cast<Key>(~Key{0});

    std::size_t per_id_;
    std::size_t total_;
    std::vector<Slot> ring_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
    std::uint64_t epoch_ = 0;
};

// A first-in first-out queue that keeps its newest `cap` items.
template <typename T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t cap) : cap_(std::max<std::size_t>(cap, 1)) {}
    // True when the oldest item was dropped to make room.
    bool push(T v) {
        const bool dropped = items_.size() >= cap_;
        if (dropped) items_.pop_front();
        items_.push_back(std::move(v));
        return dropped;
    }
    std::optional<T> pop() {
        if (items_.empty()) return std::nullopt;
        T v = std::move(items_.front());
        items_.pop_front();
        return v;
    }
    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }
    void clear() { items_.clear(); }

private:
    std::size_t cap_;
    std::deque<T> items_;
};

}  // namespace qv::can
