#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <thread>

// Where one session stands: one phase, changed under one lock, with waits on
// it. Every change is stored before anyone is told of it (the caller
// announces after the call returns, with nothing held), and every wait is a
// bounded condition wait.
//
//   Idle --connect--> SettingUp --threads started--> Running <--> Reconnecting
//   SettingUp --set-up failed--> Stopped (not run: it may connect again)
//   Running | Reconnecting --stop--> Stopping --stop done--> Stopped
//
// Beside the phase it keeps the facts that belong to it: a connect was tried,
// its cancel was asked for, a reconnection was called off, the server refused
// the login, and which thread runs the stop.
class SessionLifecycle {
public:
    enum class Phase { Idle, SettingUp, Running, Reconnecting, Stopping, Stopped };

    // One consistent view, for predicates that look at several facts.
    struct Snapshot {
        Phase phase = Phase::Idle;
        bool connectAttempted = false;
        bool cancelRequested = false;
        bool reconnectCalledOff = false;
        bool loginRefused = false;
        bool ran = false;
    };

    static const char* name(Phase phase);

    Phase phase() const { return m_phase.load(); }
    // The session runs (its threads were started and no stop has ended):
    // running, reconnecting from running, or stopping.
    bool isLive() const;
    Snapshot snapshot() const;

    // From one of the phases in from to to; exactly one caller wins a given
    // change, the others learn at once that they did not.
    bool enter(std::initializer_list<Phase> from, Phase to);

    // Connect: Idle or a set-up that failed before -> SettingUp; records that
    // a connect was tried and forgets a cancel of an earlier connect.
    bool beginSetup();
    // SettingUp -> Running (the threads run); the session has run from now on.
    bool beginRunning();
    // Running (or Idle, a session driven without threads) -> Reconnecting;
    // a reconnection called off or a stop under way loses.
    bool beginReconnect();
    // Reconnecting -> the phase it was entered from (Running in a session
    // that runs; a test may mark an idle one reconnecting).
    bool endReconnect();

    // Running or Reconnecting -> Stopping; the calling thread becomes the
    // stopper. False when there is nothing to stop or a stop is under way.
    bool beginStop();
    // The destructor's: any phase but Stopped -> Stopping, so that no thread
    // is started any more.
    void close();
    // Stopping -> Stopped; wakes every waiter.
    void endStop();
    // The calling thread runs the stop now.
    bool isStopper() const;
    // Waits (bounded, library ms) until no stop is under way. Returns at once
    // on the stopper's own thread (a call from its own announcement) and as
    // soon as the stopper is away telling the application (a callback may be
    // waiting for the caller). True when not stopping.
    bool waitStopped(int64_t timeoutMs);
    // Waits (bounded) until pred holds for a snapshot; looked at again on
    // every change. True when it held.
    bool waitFor(int64_t timeoutMs, const std::function<bool(const Snapshot&)>& pred);

    // While it lives on the stopper's thread, the stopper is away telling
    // the application: waiters for the stop return.
    class Away {
    public:
        explicit Away(SessionLifecycle& lifecycle);
        ~Away();
        Away(const Away&) = delete;
        Away& operator=(const Away&) = delete;

    private:
        SessionLifecycle& m_lifecycle;
        bool m_marked;
    };

    // Facts.
    void requestCancel() { setFact(m_cancelRequested, true); }
    void clearCancel() { setFact(m_cancelRequested, false); }
    bool cancelRequested() const { return m_cancelRequested.load(); }
    void callOffReconnect() { setFact(m_reconnectCalledOff, true); }
    bool reconnectCalledOff() const { return m_reconnectCalledOff.load(); }
    void setLoginRefused(bool refused) { setFact(m_loginRefused, refused); }
    bool loginRefused() const { return m_loginRefused.load(); }
    bool connectAttempted() const { return m_connectAttempted.load(); }
    bool ran() const { return m_ran.load(); }
    // The drive-list handler and the reconnect thread's deadline both may end
    // a reconnection: true for the first to ask, once per reconnection.
    bool claimReconnectOutcome() { return !m_outcomeClaimed.exchange(true); }

private:
    void setFact(std::atomic<bool>& fact, bool value);
    // m_mutex held.
    Snapshot snapshotLocked() const;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    // Written under m_mutex; read without it by the one-line views.
    std::atomic<Phase> m_phase{Phase::Idle};
    std::atomic<bool> m_connectAttempted{false};
    std::atomic<bool> m_cancelRequested{false};
    std::atomic<bool> m_reconnectCalledOff{false};
    std::atomic<bool> m_loginRefused{false};
    std::atomic<bool> m_ran{false};
    std::atomic<bool> m_outcomeClaimed{false};
    std::atomic<Phase> m_beforeReconnect{Phase::Running};
    std::thread::id m_stopper;
    bool m_stopperAway = false;
};
