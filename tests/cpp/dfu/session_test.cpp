// The update session's state changes and their side effects, and the delivery of an update's
// events to the program's callables.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "halvex/device_ota.hpp"
#include "halvex/device_ota_events.hpp"
#include "halvex/device_ota_update.hpp"
#include "halvex/device_ota_watch.hpp"
#include "links/async_helpers.hpp"
#include "links/pty.hpp"
#include "support/log_capture.hpp"
#include "utils/runtime.hpp"

namespace qv::halvex {
namespace {

using namespace std::chrono_literals;
using qv::testing::eventually;
using qv::testing::LogCapture;

// Drives a DfuSession through its states and checks what each change sets off: callbacks,
// cancelled tokens, the closing of the adapter. begin_dfu_update installs the callbacks and moves
// to Starting, set_dfu_state moves on from there, and Completed or Aborted holds until the next
// begin. While the update's own connection is open its end is held back, until the connection
// closes, a new update begins or the reply watch reaches its limit. The last tests push events
// into a DfuEventQueue, which hands them to a sink on the runtime one at a time and ends with the
// terminal state.
constexpr const char* kCompletedLine = "DFU completed, closing ZQWL device for reconnection";

// Callbacks that record what they are called with.
struct Recorder {
    std::vector<DfuState> states;
    std::vector<float> progress;
    // The callables hold this, so a Recorder must stay where it is for as long as a session may
    // call them. The lists have no lock: these tests change state on their own thread.
    DfuCallbacks callbacks() {
        return {[this](DfuState s) { states.push_back(s); }, [this](float p) { progress.push_back(p); }};
    }
};

bool logged(log::Level level, const char* message) { return LogCapture::get().contains(level, message); }

// The session here is a plain object without a lock, which suffices because one thread uses it.
class DfuSessionTest : public ::testing::Test {
protected:
    void SetUp() override { LogCapture::get().clear(); }
    DfuSession session;
    Recorder rec;
};

TEST_F(DfuSessionTest, NewSessionIsIdleWithNothingInstalled) {
    auto shared = make_dfu_session();
    auto s = shared->lock();
    EXPECT_EQ(s->state, DfuState::Idle);
    EXPECT_EQ(s->inflight_offset, 0xFFFFFFFFu);
    EXPECT_FALSE(s->state_callback);
    EXPECT_FALSE(s->progress_callback);
    EXPECT_FALSE(s->state_machine_token);
    EXPECT_FALSE(s->reader_token);
}

TEST_F(DfuSessionTest, OnlyChangesReachTheStateCallback) {
    // Starting is reported by the begin itself, so the first state of the loop is already a
    // repeat. Five calls add two reports, Started and Transfer.
    ASSERT_TRUE(begin_dfu_update(session, rec.callbacks(), 1));
    for (DfuState s : {DfuState::Starting, DfuState::Started, DfuState::Started, DfuState::Transfer,
                       DfuState::Transfer})
        set_dfu_state(session, s);
    EXPECT_EQ(rec.states, (std::vector<DfuState>{DfuState::Starting, DfuState::Started, DfuState::Transfer}));
    EXPECT_EQ(session.state, DfuState::Transfer);
}

TEST_F(DfuSessionTest, EndStatesCancelTheTasksAndCompletedClosesTheAdapter) {
    // Both ends cancel the tasks; closes_adapter says whether the two log lines of the closing are
    // expected as well.
    struct Case {
        DfuState end;
        bool closes_adapter;
    } cases[] = {{DfuState::Completed, true}, {DfuState::Aborted, false}};
    for (const auto& c : cases) {
        LogCapture::get().clear();
        DfuSession s;
        Recorder r;
        ASSERT_TRUE(begin_dfu_update(s, r.callbacks(), 1));
        // The session gets copies of these tokens, and cancelling a copy shows on the original.
        rt::CancellationToken machine, reader;
        s.state_machine_token = machine;
        s.reader_token = reader;
        set_dfu_state(s, DfuState::Transfer);
        // Transfer is not an end, so the tasks must still be running here.
        EXPECT_FALSE(machine.is_cancelled());

        set_dfu_state(s, c.end);
        EXPECT_TRUE(machine.is_cancelled());
        EXPECT_TRUE(reader.is_cancelled());
        EXPECT_TRUE(s.state_machine_token && s.reader_token);  // the tokens stay in their slots
        EXPECT_EQ(r.states.back(), c.end);
        EXPECT_EQ(logged(log::Level::Info, kCompletedLine), c.closes_adapter);
        EXPECT_EQ(logged(log::Level::Info, "ZQWL CAN device closed"), c.closes_adapter);

        // The same end state again: no callback, no second close.
        LogCapture::get().clear();
        // Remembers the number of reports so far, to show that repeating the end adds none.
        const auto calls = r.states.size();
        set_dfu_state(s, c.end);
        EXPECT_EQ(r.states.size(), calls);
        EXPECT_FALSE(logged(log::Level::Info, kCompletedLine));
    }
}

TEST_F(DfuSessionTest, AnEndStaysUntilANewUpdateOrAReset) {
    for (const DfuState end : {DfuState::Completed, DfuState::Aborted}) {
        LogCapture::get().clear();
        DfuSession s;
        Recorder r;
        ASSERT_TRUE(begin_dfu_update(s, r.callbacks(), 1));
        set_dfu_state(s, DfuState::Transfer);
        set_dfu_state(s, end);
        // What comes after the end (a late reply, a deadline) moves nothing and reports nothing.
        for (const DfuState later : {DfuState::Idle, DfuState::Starting, DfuState::Started, DfuState::Transfer,
                                     DfuState::Completed, DfuState::Aborted}) {
            set_dfu_state(s, later);
            EXPECT_EQ(s.state, end);
        }
        EXPECT_EQ(r.states, (std::vector<DfuState>{DfuState::Starting, DfuState::Transfer, end}));
        // Picks the end that was not reached. With Completed as the end, a later Aborted must
        // leave the state alone and leave a debug line saying so.
        const DfuState other = end == DfuState::Completed ? DfuState::Aborted : DfuState::Completed;
        EXPECT_TRUE(logged(log::Level::Debug, fmt::format("DFU state stays {} after the end: {} ignored", end, other).c_str()));

        // A new update takes the session from there.
        Recorder next;
        ASSERT_TRUE(begin_dfu_update(s, next.callbacks(), 1));
        EXPECT_EQ(next.states, std::vector<DfuState>{DfuState::Starting});
        // The three reports of the first update are unchanged: its callbacks hear nothing of the
        // second one.
        EXPECT_EQ(r.states.size(), 3u);
    }
}

TEST_F(DfuSessionTest, AnEndHeldForItsConnectionReachesItsOwnUpdateBeforeTheNextStarts) {
    ASSERT_TRUE(begin_dfu_update(session, rec.callbacks(), 1));
    // Marks a connection as open and returns the number by which its closing is reported later.
    // From here on an end is kept back instead of being reported at once.
    const std::uint64_t link = dfu_link_opened(session);
    set_dfu_state(session, DfuState::Aborted);
    EXPECT_EQ(rec.states, std::vector<DfuState>{DfuState::Starting});  // held while the connection is open

    Recorder next;
    // The begin has to deliver the held Aborted through the old callbacks before it replaces them;
    // otherwise the first update would never hear of its end.
    ASSERT_TRUE(begin_dfu_update(session, next.callbacks(), 1));
    EXPECT_EQ(rec.states, (std::vector<DfuState>{DfuState::Starting, DfuState::Aborted}));
    EXPECT_EQ(next.states, std::vector<DfuState>{DfuState::Starting});
    // The old connection closing later reports nothing to either.
    dfu_link_closed(session, link);
    EXPECT_EQ(rec.states.size(), 2u);
    EXPECT_EQ(next.states.size(), 1u);
}

TEST_F(DfuSessionTest, ProgressGoesToTheInstalledCallbackOnly) {
    // The function takes the callback slot and not the session, and an empty slot is allowed.
    report_dfu_progress(session.progress_callback, 0.5f);  // empty slot: nothing
    ASSERT_TRUE(begin_dfu_update(session, rec.callbacks(), 1));
    report_dfu_progress(session.progress_callback, 0.625f);
    report_dfu_progress(session.progress_callback, 1.0f);
    EXPECT_EQ(rec.progress, (std::vector<float>{0.625f, 1.0f}));
}

TEST_F(DfuSessionTest, UpdateStartsOnlyFromIdleCompletedOrAborted) {
    for (DfuState from : {DfuState::Idle, DfuState::Starting, DfuState::Started, DfuState::Transfer,
                          DfuState::Completed, DfuState::Aborted}) {
        DfuSession s;
        Recorder earlier, later;
        // The state and the callback are put in place directly, since going through
        // begin_dfu_update would itself report Starting and could not leave the session Idle.
        s.state = from;
        s.state_callback = std::make_shared<Mutexed<DfuStateCallback>>(
            std::in_place, [&](DfuState st) { earlier.states.push_back(st); });
        auto st = begin_dfu_update(s, later.callbacks(), 1);
        // The expected outcome comes from dfu_available, so the begin and that function are held
        // to the same answer for all six states.
        if (dfu_available(from)) {
            ASSERT_TRUE(st) << fmt_variant_name(from);
            EXPECT_EQ(s.state, DfuState::Starting);
            // The new callback is installed first, so it sees Starting; the old one is gone.
            EXPECT_EQ(later.states, std::vector<DfuState>{DfuState::Starting});
            EXPECT_TRUE(earlier.states.empty());
        } else {
            ASSERT_FALSE(st) << fmt_variant_name(from);
            EXPECT_EQ(st.error().message(), "dfu is not available");
            EXPECT_EQ(s.state, from);
            // A refused begin must leave the slots untouched. The abort proves it: it arrives at
            // the earlier callback and not at the one that was turned away.
            set_dfu_state(s, DfuState::Aborted);  // the running update keeps its callbacks
            EXPECT_EQ(earlier.states, std::vector<DfuState>{DfuState::Aborted});
            EXPECT_TRUE(later.states.empty());
        }
    }
}

// The end of an update whose own connection is open: the reply watch reports it once that
// connection has closed, or kDfuEndReportLimit after the end while a half of it is still held
// (a reader stuck, a handle kept), and never twice.
class DfuEndReportTest : public ::testing::Test {
protected:
    // Called on runtime threads.
    struct States {
        // Guards the list, which runtime threads fill while the test's thread reads it.
        std::mutex m;
        std::vector<DfuState> seen;
        DfuCallbacks callbacks() {
            return {[this](DfuState s) {
                        std::lock_guard lock(m);
                        seen.push_back(s);
                    },
                    {}};
        }
        // Returns a copy, so the caller can compare it without holding the lock.
        std::vector<DfuState> get() {
            std::lock_guard lock(m);
            return seen;
        }
    };

    // Builds a running update by hand: callbacks first, then the connection, then the token and
    // the watch. The order matters, because the watch needs the writer and the link number that
    // opening the connection yields.
    void SetUp() override {
        LogCapture::get().clear();
        ASSERT_TRUE(begin_dfu_update(*session->lock(), states.callbacks(), 7));
        auto opened = open_update_connection(session, pty.path(), 115200);
        ASSERT_TRUE(opened) << opened.error().full();
        link = std::move(*opened);
        // Session and watch share this token, so the end of the update also cancels the one the
        // watch was given.
        session->lock()->reader_token = live;
        // No replies are read in these tests, so the clock given to the watch returns a default
        // stamp.
        auto w = std::make_shared<ReplyWatch>(session, link.writer, DfuTiming{}, 7, live, link.own_link,
                                              [] { return ArrivalStamp{}; });
        // A weak pointer lets a test see when the watch has gone without keeping it alive.
        watch = w;
        w->start(rt::async_runtime());
        link.writer.reset();  // the watch holds it while the update runs
    }

    // The guard is released on return. The tests must not hold the session while they wait, as the
    // report needs it from another thread.
    void end_update() {
        auto s = session->lock();
        set_dfu_state(*s, DfuState::Aborted);
    }

    qv::testing::Pty pty;
    SharedDfuSession session = make_dfu_session();
    States states;
    rt::CancellationToken live;
    SerialLink link;
    std::weak_ptr<ReplyWatch> watch;
};

// The text contains the limit as 2 s, so it has to change together with kDfuEndReportLimit.
const std::string kStillOpen = "[7] The update's connection is still open 2 s after the update ended: Aborted reported without it";

TEST_F(DfuEndReportTest, AHalfThatIsNeverLetGoDelaysTheEndByTheLimitOnly) {
    // Moving the reader out keeps one half of the connection open past the end, as a stuck reader
    // would.
    serial::SerialReader kept = std::move(link.reader);
    end_update();
    // Reported while the half is still held, with a warning.
    ASSERT_TRUE(eventually([&] { return states.get().size() == 2; }, 20000ms));
    EXPECT_EQ(states.get(), (std::vector<DfuState>{DfuState::Starting, DfuState::Aborted}));
    EXPECT_TRUE(LogCapture::get().contains(log::Level::Warn, kStillOpen));
    // Letting it go later reports nothing again.
    kept.reset();
    // With the last half gone the session drops its open link. That is the moment at which a
    // second report would come if the end were still held.
    ASSERT_TRUE(eventually([&] { return !session->lock()->open_link; }, 20000ms));
    EXPECT_EQ(states.get(), (std::vector<DfuState>{DfuState::Starting, DfuState::Aborted}));
}

TEST_F(DfuEndReportTest, AConnectionThatClosesInTimeIsWaitedForAndTheLimitAddsNothing) {
    // The end comes while the reader is still held, so it is kept back at first; letting the
    // reader go closes the connection well within the limit.
    end_update();
    link.reader.reset();
    ASSERT_TRUE(eventually([&] { return !session->lock()->open_link; }, 20000ms));
    EXPECT_EQ(states.get(), (std::vector<DfuState>{DfuState::Starting, DfuState::Aborted}));
    // The watch is gone once its limit is past: it reported nothing more.
    ASSERT_TRUE(eventually([&] { return watch.expired(); }, 20000ms));
    // Checked after the watch has gone, when its limit can no longer add a report.
    EXPECT_EQ(states.get().size(), 2u);
    EXPECT_FALSE(LogCapture::get().contains(log::Level::Warn, kStillOpen));
}

// A sink on the real runtime that records every delivery and how many ran at once.
struct Sink {
    std::mutex m;
    std::vector<DfuEvent> got;
    std::atomic<int> running{0};
    std::atomic<int> max_running{0};
    std::function<void()> on_call;

    DfuEventQueue::Sink fn() {
        return [this](const DfuEvent& e) {
            // The count includes this call, so a value above 1 means that two deliveries overlap.
            const int now = ++running;
            int seen = max_running.load();
            // Raises the maximum without a lock. A failed exchange loads the current maximum into
            // seen, and the loop ends once this call's count is stored or a value at least as high
            // is there.
            while (now > seen && !max_running.compare_exchange_weak(seen, now)) {
            }
            // Runs before the lock is taken, so a test can block here and still read the events.
            // It must be set before the first push, as nothing guards it.
            if (on_call) on_call();
            {
                std::lock_guard lock(m);
                got.push_back(e);
            }
            --running;
        };
    }
    std::vector<DfuEvent> events() {
        std::lock_guard lock(m);
        return got;
    }
    // Looks at the last event alone: an event delivered after the end would turn this false again.
    bool saw_end() {
        auto e = events();
        return !e.empty() && e.back().terminal();
    }
};

TEST(DfuEventQueueTest, BurstArrivesInOrderAndNothingAfterTheEnd) {
    Sink sink;
    auto queue = DfuEventQueue::create(rt::async_runtime().get_executor(), sink.fn());
    constexpr int kReports = 50000;
    // Pushing from another thread lets deliveries run while the burst is still coming in. The last
    // two pushes come after the end and must be dropped.
    std::thread producer([&] {
        queue->push(DfuEvent::state_change(DfuState::Transfer));
        for (int i = 1; i <= kReports; ++i) queue->push(DfuEvent::progress_report(static_cast<float>(i) / kReports));
        queue->push(DfuEvent::state_change(DfuState::Completed));
        queue->push(DfuEvent::progress_report(0.25f));
        queue->push(DfuEvent::state_change(DfuState::Transfer));
    });
    producer.join();
    ASSERT_TRUE(eventually([&] { return sink.saw_end(); }, 20000ms));
    ASSERT_TRUE(eventually([&] { return queue->pending() == 0; }, 20000ms));

    const auto got = sink.events();
    // Progress reports may be folded together when the queue is full, so the number delivered is
    // not fixed: at least the first state, one progress report and the end.
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got.front().state, DfuState::Transfer);
    EXPECT_EQ(got.back().state, DfuState::Completed);
    float last = 0.0f;
    for (std::size_t i = 1; i + 1 < got.size(); ++i) {
        ASSERT_EQ(got[i].kind, DfuEvent::Kind::Progress);
        // Strictly rising values show that folding neither reorders nor repeats reports, as all
        // the values pushed differ.
        EXPECT_GT(got[i].progress, last);
        last = got[i].progress;
    }
    // The final report, 50000 / 50000, must survive the folding whatever became of those before
    // it.
    EXPECT_EQ(last, 1.0f);
    EXPECT_EQ(sink.max_running.load(), 1);
}

TEST(DfuEventQueueTest, SlowReceiverKeepsTheQueueBoundedAndGetsTheNewestProgress) {
    Sink sink;
    std::mutex gate;
    // The test holds the gate from the start, so the sink stops in its first delivery until the
    // gate is opened.
    std::unique_lock hold(gate);
    sink.on_call = [&] { std::lock_guard pass(gate); };
    constexpr std::size_t kCapacity = 8;
    auto queue = DfuEventQueue::create(rt::async_runtime().get_executor(), sink.fn(), kCapacity);
    queue->push(DfuEvent::state_change(DfuState::Transfer));
    ASSERT_TRUE(eventually([&] { return sink.running.load() == 1; }, 20000ms));  // the receiver is stuck in its first call
    for (int i = 1; i <= 10000; ++i) {
        queue->push(DfuEvent::progress_report(static_cast<float>(i) / 10000));
        // Checked after each push, as a check at the end could miss a queue that grew in between.
        // Ten thousand reports have to fit into 8 places.
        ASSERT_LE(queue->pending(), kCapacity);
    }
    queue->push(DfuEvent::state_change(DfuState::Aborted));
    EXPECT_LE(queue->pending(), kCapacity + 1);  // end states are never folded away
    // Must come before the wait below, which needs the sink to go on.
    hold.unlock();
    ASSERT_TRUE(eventually([&] { return sink.saw_end(); }, 20000ms));

    const auto got = sink.events();
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got.back().state, DfuState::Aborted);
    // The report just before the end is the newest one, 10000 / 10000, not an old one that
    // happened to be queued first.
    EXPECT_EQ(got[got.size() - 2].progress, 1.0f);
    // Starts at 2 because the first event is the Transfer state, which leaves the second without
    // an earlier progress report to compare with.
    for (std::size_t i = 2; i + 1 < got.size(); ++i) EXPECT_GT(got[i].progress, got[i - 1].progress);
}

TEST(DfuEventQueueTest, ConcurrentProducersNeverOverlapDeliveries) {
    Sink sink;
    // Stretches each delivery, so that two running at the same time would very likely be seen.
    sink.on_call = [] { std::this_thread::sleep_for(50us); };
    auto queue = DfuEventQueue::create(rt::async_runtime().get_executor(), sink.fn());
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t)
        producers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) queue->push(DfuEvent::progress_report(0.5f));
        });
    for (auto& p : producers) p.join();
    // Four threads with 200 reports each make 800. Equal values are still separate events here and
    // all of them must arrive.
    ASSERT_TRUE(eventually([&] { return sink.events().size() == 800; }, 20000ms));
    EXPECT_EQ(sink.max_running.load(), 1);
}

TEST(DfuEventQueueTest, TheSinkGoesOnceTheEndHasBeenDelivered) {
    for (const DfuState end : {DfuState::Completed, DfuState::Aborted}) {
        auto held = std::make_shared<int>(0);  // what the program's callables hold
        std::weak_ptr<int> watch = held;
        std::atomic<int> calls{0};
        // The pointer is moved into the callable, which leaves the sink as its one owner: watch
        // expires exactly when the sink is destroyed.
        auto queue = DfuEventQueue::create(rt::async_runtime().get_executor(),
                                           [held = std::move(held), &calls](const DfuEvent&) { ++calls; });
        queue->push(DfuEvent::state_change(DfuState::Transfer));
        queue->push(DfuEvent::progress_report(0.5f));
        // Before the end is pushed the queue must keep the sink, even if both events have been
        // delivered already.
        EXPECT_FALSE(watch.expired());
        queue->push(DfuEvent::state_change(end));
        // The queue itself lives on (the session's adapters hold it); the sink does not.
        ASSERT_TRUE(eventually([&] { return watch.expired(); }, 20000ms));
        // The Transfer state, the progress report and the end: the sink may go only after the last
        // of them has run.
        EXPECT_EQ(calls.load(), 3);
        queue->push(DfuEvent::progress_report(1.0f));
        // A push after the end is dropped and not stored, since there is no sink left to take it.
        EXPECT_EQ(queue->pending(), 0u);
    }
}

TEST(DfuEventQueueTest, FailingReceiverIsLoggedAndDeliveryGoesOn) {
    LogCapture::get().clear();
    std::atomic<int> calls{0};
    auto queue = DfuEventQueue::create(rt::async_runtime().get_executor(), [&](const DfuEvent&) {
        ++calls;
        throw std::runtime_error("receiver broke");
    });
    queue->push(DfuEvent::state_change(DfuState::Starting));
    queue->push(DfuEvent::state_change(DfuState::Aborted));
    // The second call shows that the exception from the first one did not stop the queue.
    ASSERT_TRUE(eventually([&] { return calls.load() == 2; }, 20000ms));
    // A separate wait is needed: the counter goes up before the throw and the error is logged
    // after it, so two calls do not yet mean two records.
    ASSERT_TRUE(eventually([] {
        return LogCapture::get().messages(log::Level::Error).size() == 2;
    }, 20000ms));
    EXPECT_EQ(LogCapture::get().messages(log::Level::Error)[0], "DFU callback delivery failed: receiver broke");
}

}  // namespace
}  // namespace qv::halvex
