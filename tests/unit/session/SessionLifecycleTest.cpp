// Where a session stands, without a socket: which changes each phase
// allows, that exactly one caller wins a change, and that the waits on the
// stop never wait for the stop's own thread or for a stop that is telling
// the application.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "session/SessionLifecycle.h"

namespace {

using Phase = SessionLifecycle::Phase;

enum Event { kSetup, kRunning, kReconnect, kEndReconnect, kStop, kEndStop, kClose };
const char* const kEventNames[] = {"setup", "running", "reconnect", "endReconnect", "stop", "endStop", "close"};

// Brings a fresh lifecycle into the phase (from Idle, the ordinary way).
void Reach(SessionLifecycle& l, Phase p) {
    switch (p) {
        case Phase::Idle:
            return;
        case Phase::SettingUp:
            ASSERT_TRUE(l.beginSetup());
            return;
        case Phase::Running:
            ASSERT_TRUE(l.beginSetup());
            ASSERT_TRUE(l.beginRunning());
            return;
        case Phase::Reconnecting:
            Reach(l, Phase::Running);
            ASSERT_TRUE(l.beginReconnect());
            return;
        case Phase::Stopping:
            Reach(l, Phase::Running);
            ASSERT_TRUE(l.beginStop());
            return;
        case Phase::Stopped:
            Reach(l, Phase::Stopping);
            l.endStop();
            return;
    }
}

bool Apply(SessionLifecycle& l, Event e) {
    switch (e) {
        case kSetup:
            return l.beginSetup();
        case kRunning:
            return l.beginRunning();
        case kReconnect:
            return l.beginReconnect();
        case kEndReconnect:
            return l.endReconnect();
        case kStop:
            return l.beginStop();
        case kEndStop: {
            const Phase before = l.phase();
            l.endStop();
            return l.phase() != before;
        }
        case kClose: {
            const Phase before = l.phase();
            l.close();
            return l.phase() != before;
        }
    }
    return false;
}

}  // namespace

TEST(SessionLifecycle, PhaseByEvent) {
    struct {
        Phase from;
        Event event;
        bool wins;
        Phase to;
    } cases[] = {
        {Phase::Idle, kSetup, true, Phase::SettingUp},
        {Phase::Idle, kStop, false, Phase::Idle},  // never connected: nothing to stop
        {Phase::Idle, kReconnect, true, Phase::Reconnecting},  // a session driven without threads
        {Phase::SettingUp, kRunning, true, Phase::Running},
        {Phase::SettingUp, kStop, false, Phase::SettingUp},  // a cancel ends a set-up, not a stop
        {Phase::SettingUp, kReconnect, false, Phase::SettingUp},
        {Phase::Running, kSetup, false, Phase::Running},
        {Phase::Running, kReconnect, true, Phase::Reconnecting},
        {Phase::Running, kStop, true, Phase::Stopping},
        {Phase::Running, kEndStop, false, Phase::Running},
        {Phase::Reconnecting, kReconnect, false, Phase::Reconnecting},
        {Phase::Reconnecting, kEndReconnect, true, Phase::Running},
        {Phase::Reconnecting, kStop, true, Phase::Stopping},
        {Phase::Stopping, kStop, false, Phase::Stopping},  // one stop per session
        {Phase::Stopping, kReconnect, false, Phase::Stopping},
        {Phase::Stopping, kSetup, false, Phase::Stopping},
        {Phase::Stopping, kEndReconnect, false, Phase::Stopping},
        {Phase::Stopping, kEndStop, true, Phase::Stopped},
        {Phase::Stopped, kStop, false, Phase::Stopped},
        {Phase::Stopped, kSetup, false, Phase::Stopped},  // a session that ran is not connected again
        {Phase::Stopped, kReconnect, false, Phase::Stopped},
        {Phase::Stopped, kClose, false, Phase::Stopped},
        {Phase::Running, kClose, true, Phase::Stopping},
        {Phase::Idle, kClose, true, Phase::Stopping},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << SessionLifecycle::name(c.from) << " + " << kEventNames[c.event]);
        SessionLifecycle l;
        Reach(l, c.from);
        ASSERT_EQ(l.phase(), c.from);
        EXPECT_EQ(Apply(l, c.event), c.wins);
        EXPECT_EQ(l.phase(), c.to);
    }
}

// A set-up that failed may be tried again; a reconnection called off is not
// begun; the facts of a connect are those of the last one.
TEST(SessionLifecycle, FactsThatGateChanges) {
    SessionLifecycle l;
    EXPECT_FALSE(l.connectAttempted());
    ASSERT_TRUE(l.beginSetup());
    l.requestCancel();
    EXPECT_TRUE(l.connectAttempted());
    EXPECT_TRUE(l.snapshot().cancelRequested);
    ASSERT_TRUE(l.enter({Phase::SettingUp}, Phase::Stopped));
    EXPECT_FALSE(l.ran());
    // Tried again: the earlier cancel is forgotten.
    ASSERT_TRUE(l.beginSetup());
    EXPECT_FALSE(l.cancelRequested());
    ASSERT_TRUE(l.beginRunning());
    l.callOffReconnect();
    EXPECT_FALSE(l.beginReconnect());
    EXPECT_EQ(l.phase(), Phase::Running);
    EXPECT_TRUE(l.ran());
    // One outcome per reconnection.
    SessionLifecycle r;
    Reach(r, Phase::Reconnecting);
    EXPECT_TRUE(r.claimReconnectOutcome());
    EXPECT_FALSE(r.claimReconnectOutcome());
    ASSERT_TRUE(r.endReconnect());
    ASSERT_TRUE(r.beginReconnect());
    EXPECT_TRUE(r.claimReconnectOutcome());
}

TEST(SessionLifecycle, ExactlyOneStopperAmongManyCallers) {
    SessionLifecycle l;
    Reach(l, Phase::Running);
    std::atomic<int> winners{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            if (l.beginStop()) {
                winners.fetch_add(1);
                EXPECT_TRUE(l.isStopper());
            } else {
                EXPECT_FALSE(l.isStopper());
            }
        });
    go = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_EQ(l.phase(), Phase::Stopping);
}

// The waits for the stop: the stopper's own thread (a call from its
// announcement) and any thread while the stopper is telling the
// application return at once; others wait until it ends.
TEST(SessionLifecycle, WaitingForTheStop) {
    constexpr int64_t kLong = 600000;
    // On the stopper's thread.
    {
        SessionLifecycle l;
        Reach(l, Phase::Stopping);
        EXPECT_FALSE(l.waitStopped(kLong));
    }
    // Another thread, while the stopper tells the application.
    {
        SessionLifecycle l;
        Reach(l, Phase::Stopping);
        SessionLifecycle::Away away(l);
        auto other = std::async(std::launch::async, [&] { return l.waitStopped(kLong); });
        EXPECT_FALSE(other.get());
    }
    // Another thread, woken by the end of the stop.
    {
        SessionLifecycle l;
        Reach(l, Phase::Stopping);
        std::promise<void> waiting;
        auto other = std::async(std::launch::async, [&] {
            waiting.set_value();
            return l.waitStopped(kLong);
        });
        waiting.get_future().wait();
        l.endStop();
        EXPECT_TRUE(other.get());
    }
    // Nothing under way.
    {
        SessionLifecycle l;
        Reach(l, Phase::Running);
        EXPECT_TRUE(l.waitStopped(kLong));
    }
    // A wait on the facts is woken by their change.
    {
        SessionLifecycle l;
        Reach(l, Phase::Reconnecting);
        auto other = std::async(std::launch::async, [&] {
            return l.waitFor(kLong, [](const SessionLifecycle::Snapshot& s) { return s.phase != Phase::Reconnecting; });
        });
        ASSERT_TRUE(l.endReconnect());
        EXPECT_TRUE(other.get());
    }
}
