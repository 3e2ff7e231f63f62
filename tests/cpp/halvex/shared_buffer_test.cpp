/*
 * Tests the ring buffer that carries samples from a collector to its readers, and the pressure
 * records stored in it. A push takes the writer's limit and drops the oldest record once that
 * limit is reached; pops move records out, while peeks copy and leave them. Copied handles share
 * the same queues, and a buffer may have several part queues that one push fills together but
 * readers can empty separately. The final tests cover splitting one detailed pressure read into
 * finger and palm records.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <numeric>
#include <thread>
#include <vector>

#include "halvex/shared_buffer.hpp"

namespace qv::halvex {
namespace {

using Ints = std::vector<int>;

// Peeks instead of popping, so a test can look at the queue midway and go on using it.
Ints contents(const SharedRingBuffer<int>& b) { return b.peek_all(); }

// Pushes both ends of the range. A const handle is enough, because the queues are shared state
// behind it.
void push_range(const SharedRingBuffer<int>& b, int first, int last, std::uint64_t limit) {
    for (int v = first; v <= last; ++v) b.push(v, limit);
}

TEST(SharedRingBufferTest, PushPastTheLimitDropsTheOldest) {
    struct Case {
        // Only a reservation, not a bound: the row with max_size 2 and limit 4 ends up with four
        // records.
        std::uint64_t max_size;
        std::uint64_t limit;
        Ints expected;
    };
    // With limit 3, pushes 1 to 3 fill the queue, 4 drops 1, and 5 drops 2, leaving 3, 4, 5.
    const Case cases[] = {
        {10, 3, {3, 4, 5}},
        {10, 1, {5}},
        {10, 0, {5}},  // a limit of 0 still keeps the newest record
        {10, 5, {1, 2, 3, 4, 5}},
        {10, 1000, {1, 2, 3, 4, 5}},
        {0, 3, {3, 4, 5}},  // nothing reserved: the queue grows
        {2, 4, {2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "max_size " << c.max_size << " limit " << c.limit);
        SharedRingBuffer<int> b(c.max_size);
        push_range(b, 1, 5, c.limit);
        EXPECT_EQ(contents(b), c.expected);
        EXPECT_EQ(b.len(), c.expected.size());
    }
}

TEST(SharedRingBufferTest, AQueueAboveTheLimitShrinksByOnePerPush) {
    // Two writers with different limits share one buffer: the smaller limit trims one record
    // per push, as the bound rule says, not all at once.
    SharedRingBuffer<int> b(10);
    push_range(b, 1, 6, 1000);
    // Six records are held and the limit is 3: record 1 leaves and 7 enters, so the length stays
    // at 6.
    b.push(7, 3);
    EXPECT_EQ(contents(b), (Ints{2, 3, 4, 5, 6, 7}));
    b.push(8, 3);
    EXPECT_EQ(contents(b), (Ints{3, 4, 5, 6, 7, 8}));
}

TEST(SharedRingBufferTest, ReservationIsCappedAtTheWritersLimitAndNeverRegrows) {
    EXPECT_EQ(SharedRingBuffer<int>(0).capacities()[0], 0u);
    EXPECT_EQ(SharedRingBuffer<int>(10).capacities()[0], 10u);
    EXPECT_EQ(SharedRingBuffer<int>(kMaxWriterLimit).capacities()[0], kMaxWriterLimit);
    // A reservation no machine could grant is capped instead of aborting.
    SharedRingBuffer<MotorStatusData, 6> huge(std::numeric_limits<std::uint64_t>::max());
    // The cap applies to each of the six queues, not to their sum.
    for (auto c : huge.capacities()) EXPECT_EQ(c, kMaxWriterLimit);

    SharedRingBuffer<int> b(kMaxWriterLimit);
    // Pushes three times the limit plus one more record. The capacity can stay unchanged only if
    // the oldest record is dropped before the new one is added; the other order would need room
    // for one extra.
    push_range(b, 0, 3 * static_cast<int>(kMaxWriterLimit), kMaxWriterLimit);
    EXPECT_EQ(b.capacities()[0], kMaxWriterLimit);
    EXPECT_EQ(b.len(), kMaxWriterLimit);
    EXPECT_EQ(b.peek_latest(), 3 * static_cast<int>(kMaxWriterLimit));
}

// The newest records are taken but returned oldest first, so a count of 2 gives 4, 5 and not 5, 4.
// A count above the length takes what is there; the largest 64-bit value checks that the
// arithmetic on it does not wrap.
TEST(SharedRingBufferTest, PopLatestTakesTheNewestInQueueOrder) {
    struct Case {
        std::uint64_t count;
        Ints taken;
        Ints left;
    };
    const Case cases[] = {
        {0, {}, {1, 2, 3, 4, 5}},
        {1, {5}, {1, 2, 3, 4}},
        {2, {4, 5}, {1, 2, 3}},
        {5, {1, 2, 3, 4, 5}, {}},
        {6, {1, 2, 3, 4, 5}, {}},
        {std::numeric_limits<std::uint64_t>::max(), {1, 2, 3, 4, 5}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "count " << c.count);
        SharedRingBuffer<int> b(3);  // the records wrap around and regrow on the way
        push_range(b, 1, 5, 1000);
        EXPECT_EQ(b.pop_latest(c.count), c.taken);
        // pop_all returns one vector per queue, hence the index 0. It also empties the buffer,
        // which the next check relies on.
        EXPECT_EQ(b.pop_all()[0], c.left);
        EXPECT_TRUE(b.is_empty());
    }
}

// Growth has to copy in queue order, not in storage order. In a ring of four slots, ten pushes
// leave 9 and 10 stored ahead of 7 and 8, and a plain copy of the slots would put them in front.
TEST(SharedRingBufferTest, OrderSurvivesWrapAroundAndGrowth) {
    SharedRingBuffer<int> b(4);
    push_range(b, 1, 10, 4);  // head has wrapped: 7 8 9 10
    EXPECT_EQ(contents(b), (Ints{7, 8, 9, 10}));
    push_range(b, 11, 13, 1000);  // grows while wrapped
    EXPECT_EQ(contents(b), (Ints{7, 8, 9, 10, 11, 12, 13}));
    // Taking from the newest end moves the place where the next push goes, so 14 must follow 11
    // directly.
    EXPECT_EQ(b.pop_latest(2), (Ints{12, 13}));
    push_range(b, 14, 15, 1000);
    EXPECT_EQ(contents(b), (Ints{7, 8, 9, 10, 11, 14, 15}));
}

// An empty buffer is a normal state for a reader: the calls that return lists give empty ones, and
// peek_latest gives nullopt.
TEST(SharedRingBufferTest, EmptyBufferReadsNothing) {
    SharedRingBuffer<int> b(10);
    EXPECT_TRUE(b.pop_all()[0].empty());
    EXPECT_TRUE(b.peek_all().empty());
    EXPECT_EQ(b.peek_latest(), std::nullopt);
    EXPECT_TRUE(b.pop_latest(5).empty());
    EXPECT_EQ(b.len(), 0u);
    EXPECT_TRUE(b.is_empty());
}

TEST(SharedRingBufferTest, ClearKeepsTheReservationAndCopiesShareTheQueues) {
    SharedRingBuffer<int> b(8);
    SharedRingBuffer<int> writer = b;  // the collector's own handle
    push_range(writer, 1, 20, 1000);
    EXPECT_EQ(b.len(), 20u);
    b.clear();
    EXPECT_TRUE(writer.is_empty());
    // The room doubled from 8 to 16 and then to 32 to hold twenty records.
    EXPECT_EQ(b.capacities()[0], 32u);  // grown room stays after clear

    // The queues outlive the reader's handle.
    SharedRingBuffer<int> survivor = writer;
    { SharedRingBuffer<int> gone = std::move(b); }
    // The handle b was moved into gone and destroyed, yet writer and survivor still share the same
    // queues.
    writer.push(42, 1000);
    EXPECT_EQ(survivor.peek_all(), Ints{42});
}

// A record that counts its copies.
struct Counted {
    // One count for all instances, so a test must reset it just before the step it measures.
    static inline std::atomic<int> copies{0};
    int value = 0;
    Counted() = default;
    explicit Counted(int v) : value(v) {}
    Counted(const Counted& o) : value(o.value) { ++copies; }
    // noexcept matters here: a std::vector that reallocates copies its elements when their move
    // might throw, and those copies would be counted.
    Counted(Counted&&) noexcept = default;
    Counted& operator=(const Counted& o) {
        value = o.value;
        ++copies;
        return *this;
    }
    Counted& operator=(Counted&&) noexcept = default;
};

TEST(SharedRingBufferTest, PopsMoveAndPeeksCopy) {
    SharedRingBuffer<Counted> b(2);
    for (int i = 0; i < 6; ++i) b.push(Counted(i), 1000);  // includes two regrowths
    Counted::copies = 0;
    auto peeked = b.peek_all();
    // One copy for each of the six records; the single copy from peek_latest then brings the count
    // to 7.
    EXPECT_EQ(Counted::copies, 6);
    ASSERT_TRUE(b.peek_latest());
    EXPECT_EQ(Counted::copies, 7);
    Counted::copies = 0;
    auto latest = b.pop_latest(2);
    // Without the move, taking one element out of the returned array would copy its whole vector
    // and spoil the count.
    auto rest = std::move(b.pop_all()[0]);
    EXPECT_EQ(Counted::copies, 0);
    ASSERT_EQ(rest.size(), 4u);
    EXPECT_EQ(rest[3].value, 3);
    EXPECT_EQ(latest[1].value, 5);
}

TEST(SharedRingBufferTest, PartQueuesArePushedTogetherAndReadApart) {
    PressureSummaryBuffer b(4);
    // The tens digit names the sample and the units digit the queue: sample 2 pushes 20 to 25, so
    // queue 5 receives 15, 25, 35.
    for (std::uint16_t s = 1; s <= 3; ++s) {
        b.push({std::uint16_t(s * 10), std::uint16_t(s * 10 + 1), std::uint16_t(s * 10 + 2),
                std::uint16_t(s * 10 + 3), std::uint16_t(s * 10 + 4), std::uint16_t(s * 10 + 5)},
               1000);
    }
    EXPECT_EQ(b.len_all(), (std::array<std::size_t, 6>{3, 3, 3, 3, 3, 3}));
    EXPECT_EQ(b.pop_queue(5), (std::vector<std::uint16_t>{15, 25, 35}));
    // Emptying one queue leaves the others alone. From here on, equal positions in different
    // queues need not belong to the same sample.
    EXPECT_EQ(b.len_all(), (std::array<std::size_t, 6>{3, 3, 3, 3, 3, 0}));
    EXPECT_FALSE(b.is_empty());

    auto latest = b.pop_latest_all();
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(latest[i], std::uint16_t(30 + i));
    // An empty queue yields nullopt in its own place and does not hold back the other five.
    EXPECT_EQ(latest[5], std::nullopt);
    EXPECT_EQ(b.len_all(), (std::array<std::size_t, 6>{2, 2, 2, 2, 2, 0}));

    auto all = b.pop_all();
    EXPECT_EQ(all[0], (std::vector<std::uint16_t>{10, 20}));
    EXPECT_TRUE(all[5].empty());
    EXPECT_TRUE(b.is_empty());
}

TEST(SharedRingBufferTest, ReaderNeverSeesHalfAPushAndLosesNothing) {
    constexpr int kSamples = 20000;
    // Far smaller than the number of samples, so the queues can have to grow while the reader is
    // at work.
    TouchStatusBuffer b(16);
    std::thread writer([w = b] {
        for (int s = 0; s < kSamples; ++s) {
            std::array<TouchFingerItem, 5> sample{};
            for (std::size_t f = 0; f < 5; ++f) {
                // The same sample number goes into all five records, so parts from different
                // pushes can be told apart; 19999 still fits in 16 bits. The status names the
                // queue.
                sample[f].normal_force1 = static_cast<std::uint16_t>(s);
                sample[f].status = static_cast<std::uint16_t>(f);
            }
            // The limit equals the total number of samples, so nothing is dropped however far the
            // reader falls behind.
            w.push(std::move(sample), kSamples);
        }
    });
    std::vector<int> seen;
    while (seen.size() < static_cast<std::size_t>(kSamples)) {
        auto parts = b.pop_all();
        // Equal lengths show that pop_all took the five queues in one step. Emptying them one
        // after another could let a push slip in between.
        for (std::size_t f = 1; f < 5; ++f) ASSERT_EQ(parts[f].size(), parts[0].size());
        for (std::size_t i = 0; i < parts[0].size(); ++i) {
            for (std::size_t f = 0; f < 5; ++f) {
                ASSERT_EQ(parts[f][i].normal_force1, parts[0][i].normal_force1);
                ASSERT_EQ(parts[f][i].status, f);
            }
            seen.push_back(parts[0][i].normal_force1);
        }
    }
    writer.join();
    std::vector<int> expected(kSamples);
    std::iota(expected.begin(), expected.end(), 0);
    // Comparing with 0 to 19999 in sequence catches lost, repeated and reordered samples together.
    EXPECT_EQ(seen, expected);
}

TEST(PressureDetailedItemTest, FingerAndPalmTakeExactlyTheirSensorCount) {
    std::vector<std::uint16_t> nine(9), forty_six(46);
    std::iota(nine.begin(), nine.end(), 100);
    std::iota(forty_six.begin(), forty_six.end(), 1000);

    auto finger = PressureDetailedItem::finger(nine);
    ASSERT_TRUE(finger);
    EXPECT_EQ(finger->sensor_count, 9);
    EXPECT_TRUE(std::equal(nine.begin(), nine.end(), finger->valid_sensors().begin(), finger->valid_sensors().end()));
    // Unused slots are zero, which is also a possible reading, so sensor_count and valid_sensors
    // mark where the real values end.
    for (std::size_t i = 9; i < PressureDetailedItem::kSlots; ++i) EXPECT_EQ(finger->sensors[i], 0);

    auto palm = PressureDetailedItem::palm(forty_six);
    ASSERT_TRUE(palm);
    EXPECT_EQ(palm->valid_sensors().size(), 46u);
    EXPECT_EQ(palm->sensors[45], 1045);

    struct Case {
        bool palm;
        std::size_t n;
        const char* error;
    };
    // The count must match exactly. Longer input is refused rather than cut, and a palm-sized list
    // does not pass as a finger.
    const Case refused[] = {
        {false, 0, "Finger data must have exactly 9 sensors"},
        {false, 8, "Finger data must have exactly 9 sensors"},
        {false, 10, "Finger data must have exactly 9 sensors"},
        {false, 46, "Finger data must have exactly 9 sensors"},
        {true, 9, "Palm data must have exactly 46 sensors"},
        {true, 47, "Palm data must have exactly 46 sensors"},
    };
    for (const auto& c : refused) {
        std::vector<std::uint16_t> values(c.n, 7);
        auto r = c.palm ? PressureDetailedItem::palm(values) : PressureDetailedItem::finger(values);
        ASSERT_FALSE(r) << c.n;
        EXPECT_EQ(r.error().message(), c.error);
    }
}

TEST(PressureDetailedItemTest, DetailedReadSplitsIntoFiveFingersAndThePalm) {
    std::array<std::uint16_t, kDetailedReadValues> values;
    // Each value equals its own index, so the checks below read as offsets. Five fingers of 9 take
    // 0 to 44, and the palm's 46 take 45 to 90, 91 values in total; finger 2, for instance, holds
    // 18 to 26.
    std::iota(values.begin(), values.end(), 0);
    auto items = detailed_sample(values);
    for (std::size_t f = 0; f < 5; ++f) {
        ASSERT_EQ(items[f].sensor_count, 9);
        EXPECT_EQ(items[f].sensors[0], 9 * f);
        EXPECT_EQ(items[f].sensors[8], 9 * f + 8);
        // Slot 9 must be zero and not the first value of the next finger.
        EXPECT_EQ(items[f].sensors[9], 0);
    }
    ASSERT_EQ(items[5].sensor_count, 46);
    EXPECT_EQ(items[5].sensors[0], 45);
    EXPECT_EQ(items[5].sensors[45], 90);
}

}  // namespace
}  // namespace qv::halvex
