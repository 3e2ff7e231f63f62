#include <gtest/gtest.h>

#include <random>

#include "can/frame_queues.hpp"
#include "can/polled_rx.hpp"

namespace qv::can {
namespace {

struct F {
    std::uint32_t id = 0;
    int seq = 0;
};

std::vector<int> seqs(FrameQueues<F>& q) {
    std::vector<int> out;
    while (auto f = q.take_any()) out.push_back(f->seq);
    return out;
}

TEST(FrameQueuesTest, TakesByIdentifierAndInArrivalOrder) {
    FrameQueues<F> q(8, 16);
    q.push({0x10, 1});
    q.push({0x20, 2});
    q.push({0x10, 3});
    q.push({0x10208, 4});
    EXPECT_EQ(q.take(0x10)->seq, 1);
    EXPECT_EQ(q.take(0x10)->seq, 3);
    EXPECT_FALSE(q.take(0x10));
    EXPECT_EQ(q.count(0x20), 1u);
    // Slave and master bytes of a CAN FD reply, whatever its length byte.
    EXPECT_EQ(q.take(0x00FFFF00, 0x10200)->seq, 4);
    EXPECT_EQ(q.take_any()->seq, 2);
    EXPECT_EQ(q.size(), 0u);
    EXPECT_FALSE(q.take_any());
}

TEST(FrameQueuesTest, CapsDropTheOldest) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> ids;  // pushed with seq 0, 1, 2, ...
        std::vector<std::optional<std::uint32_t>> dropped;
        std::vector<int> left;
    };
    const Case cases[] = {
        // Per identifier (cap 2): the oldest of that identifier goes, others stay.
        {"per id", {1, 2, 1, 1, 1}, {std::nullopt, std::nullopt, std::nullopt, 1, 1}, {1, 3, 4}},
        // In total (cap 4): the oldest of all goes.
        {"total", {1, 2, 3, 4, 5, 6}, {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1, 2}, {2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        FrameQueues<F> q(2, 4);
        for (std::size_t i = 0; i < c.ids.size(); ++i)
            EXPECT_EQ(q.push({c.ids[i], static_cast<int>(i)}), c.dropped[i]) << c.name << " push " << i;
        EXPECT_EQ(seqs(q), c.left) << c.name;
    }
}

TEST(FrameQueuesTest, BusyBusStaysWithinTheCapsWhateverTheReaders) {
    FrameQueues<F> q(4, 32);
    std::mt19937 rng(3);
    std::vector<int> last_seen(64, -1);
    for (int i = 0; i < 20000; ++i) {
        q.push({static_cast<std::uint32_t>(rng() % 64), i});
        ASSERT_LE(q.size(), 32u);
        if (i % 7 == 0) {
            auto f = q.take(static_cast<std::uint32_t>(rng() % 64));
            if (f) {
                // Frames of one identifier come out in their order.
                EXPECT_GT(f->seq, last_seen[f->id]);
                last_seen[f->id] = f->seq;
            }
        }
    }
    for (std::uint32_t id = 0; id < 64; ++id) EXPECT_LE(q.count(id), 4u);
    q.drop(0, 0);
    EXPECT_EQ(q.size(), 0u);
}

TEST(FrameQueuesTest, DropTakesOnlyTheSelectedFrames) {
    FrameQueues<F> q;
    q.push({0x10108, 1});
    q.push({0x20108, 2});
    q.push({0x1010C, 3});
    q.drop(0x00FFFF00, 0x10100);
    EXPECT_EQ(seqs(q), (std::vector<int>{2}));
}

TEST(FrameQueuesTest, BoundedQueueKeepsTheNewest) {
    BoundedQueue<int> q(2);
    EXPECT_FALSE(q.push(1));
    EXPECT_FALSE(q.push(2));
    EXPECT_TRUE(q.push(3));
    EXPECT_EQ(q.pop(), 2);
    EXPECT_EQ(q.pop(), 3);
    EXPECT_FALSE(q.pop());
}

TEST(FrameDataTest, HoldsUpToItsCapacity) {
    std::vector<std::uint8_t> bytes(200, 7);
    FrameData d(bytes);
    EXPECT_EQ(d.size(), FrameData::kCapacity);
    d.assign(std::vector<std::uint8_t>{1, 2});
    EXPECT_EQ(d.to_vector(), (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(d, FrameData(std::vector<std::uint8_t>{1, 2}));
}

// A reader takes only what came in since its request went out: the frames of one identifier from
// before are dropped on the way, those of others stay for their readers.
TEST(FrameQueuesTest, FramesFromBeforeARequestAreNoReplyOfIt) {
    FrameQueues<F> q(8, 16);
    q.push({0x10, 1});  // a reply that came twice
    q.push({0x20, 2});  // another node's, for its own reader
    const std::uint64_t sent = q.advance();
    q.push({0x10, 3});
    EXPECT_EQ(q.take(~0u, 0x10, sent)->seq, 3);
    EXPECT_FALSE(q.take(~0u, 0x10, sent));
    EXPECT_EQ(q.count(0x10), 0u) << "the older one is gone";
    EXPECT_EQ(q.take(~0u, 0x20, 0)->seq, 2);
    // Any identifier from an epoch on.
    q.push({0x30, 4});
    const std::uint64_t again = q.advance();
    EXPECT_FALSE(q.take(0, 0, again));
    q.push({0x40, 5});
    EXPECT_EQ(q.take(0, 0, again)->seq, 5);
}

TEST(SendMarksTest, AReadTakesFramesFromTheLastRequestWhoseRepliesItReads) {
    SendMarks marks;
    EXPECT_EQ(marks.since(RxSelector::identifier(0x10)), 0u) << "nothing sent: nothing is stale";
    marks.mark(RxSelector::identifier(0x10), 3);
    marks.mark(RxSelector::slave_master(0x7E0108), 5);
    EXPECT_EQ(marks.since(RxSelector::identifier(0x10)), 3u);
    // A CAN FD reply of another length names the same slave and master.
    EXPECT_EQ(marks.since(RxSelector::slave_master(0x7E0119)), 5u);
    EXPECT_EQ(marks.since(RxSelector::identifier(0)), 5u) << "a read of any identifier: the last request";
    marks.mark(RxSelector::identifier(0x10), 7);
    EXPECT_EQ(marks.since(RxSelector::identifier(0x10)), 7u);
    // Many kinds of reply later, the oldest kinds are forgotten, not mixed up.
    for (std::uint32_t id = 0x100; id < 0x100 + 40; ++id) marks.mark(RxSelector::identifier(id), id);
    EXPECT_EQ(marks.since(RxSelector::identifier(0x10)), 0u);
    EXPECT_EQ(marks.since(RxSelector::identifier(0x100 + 39)), 0x100u + 39);
}

}  // namespace
}  // namespace qv::can
