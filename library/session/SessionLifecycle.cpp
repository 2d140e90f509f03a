/*
 * Implements the session's phase machine. Each transition takes the one mutex, checks the current
 * phase (and, for a reconnection, the phase it was entered from), stores the new phase and the
 * facts that go with it, then drops the lock and notifies every waiter on the one condition
 * variable. waitStopped and waitFor loop on that variable against a deadline in library
 * milliseconds and check again after each wake. The stopper's thread id and its away flag are set
 * by beginStop or close and cleared by endStop; they let waitStopped return early, and Away sets
 * the flag for as long as it lives.
 */
#include "session/SessionLifecycle.h"

#include "platform/Clock.h"

const char* SessionLifecycle::name(Phase phase) {
    switch (phase) {
        case Phase::Idle:
            return "idle";
        case Phase::SettingUp:
            return "setting up";
        case Phase::Running:
            return "running";
        case Phase::Reconnecting:
            return "reconnecting";
        case Phase::Stopping:
            return "stopping";
        case Phase::Stopped:
            return "stopped";
    }
    return "?";
}

// The atomics are read one by one, which gives a consistent view only because every writer changes
// them under m_mutex, and the caller holds it.
SessionLifecycle::Snapshot SessionLifecycle::snapshotLocked() const {
    Snapshot s;
    s.phase = m_phase.load();
    s.connectAttempted = m_connectAttempted.load();
    s.cancelRequested = m_cancelRequested.load();
    s.reconnectCalledOff = m_reconnectCalledOff.load();
    s.loginRefused = m_loginRefused.load();
    s.ran = m_ran.load();
    return s;
}

SessionLifecycle::Snapshot SessionLifecycle::snapshot() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return snapshotLocked();
}

// For example, Reconnecting entered from Idle (a test) is not live, but Reconnecting entered from
// Running is.
bool SessionLifecycle::isLive() const {
    const Phase p = m_phase.load();
    return p == Phase::Running || p == Phase::Stopping ||
           (p == Phase::Reconnecting && m_beforeReconnect.load() == Phase::Running);
}

bool SessionLifecycle::enter(std::initializer_list<Phase> from, Phase to) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const Phase now = m_phase.load();
        bool allowed = false;
        for (Phase p : from) allowed = allowed || p == now;
        if (!allowed) return false;
        m_phase.store(to);
        if (to == Phase::Running) m_ran.store(true);
        // Entering Reconnecting this way also records the phase left and reopens the outcome
        // claim, just as beginReconnect does.
        if (to == Phase::Reconnecting) {
            m_outcomeClaimed.store(false);
            m_beforeReconnect.store(now);
        }
    }
    // The notify comes after the lock is released, so woken waiters do not block at once on it.
    m_changed.notify_all();
    return true;
}

bool SessionLifecycle::beginSetup() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const Phase now = m_phase.load();
        // A session that ran is not set up again.
        if (now != Phase::Idle && now != Phase::SettingUp && !(now == Phase::Stopped && !m_ran.load())) return false;
        m_phase.store(Phase::SettingUp);
        m_connectAttempted.store(true);
        m_cancelRequested.store(false);
    }
    m_changed.notify_all();
    return true;
}

bool SessionLifecycle::beginRunning() { return enter({Phase::Idle, Phase::SettingUp, Phase::Stopped}, Phase::Running); }

bool SessionLifecycle::beginReconnect() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Idle: a session driven without threads of its own (tests).
        const Phase now = m_phase.load();
        // A reconnection that was called off is refused even from Running, and Stopping never
        // qualifies.
        if ((now != Phase::Running && now != Phase::Idle) || m_reconnectCalledOff.load()) return false;
        m_phase.store(Phase::Reconnecting);
        m_outcomeClaimed.store(false);
        m_beforeReconnect.store(now);
    }
    m_changed.notify_all();
    return true;
}

bool SessionLifecycle::endReconnect() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_phase.load() != Phase::Reconnecting) return false;
        // Restores Running, or Idle when a test marked an idle session reconnecting.
        m_phase.store(m_beforeReconnect.load());
    }
    m_changed.notify_all();
    return true;
}

bool SessionLifecycle::beginStop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const Phase now = m_phase.load();
        // Reconnecting counts only when it was entered from Running, matching isLive.
        if (now != Phase::Running && !(now == Phase::Reconnecting && m_beforeReconnect.load() == Phase::Running))
            return false;
        m_phase.store(Phase::Stopping);
        m_stopper = std::this_thread::get_id();
        m_stopperAway = false;
    }
    m_changed.notify_all();
    return true;
}

void SessionLifecycle::close() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Unlike beginStop, close accepts any other phase, Idle and SettingUp included, and leaves
        // a stop already under way to its own stopper.
        if (m_phase.load() == Phase::Stopped || m_phase.load() == Phase::Stopping) return;
        m_phase.store(Phase::Stopping);
        m_stopper = std::this_thread::get_id();
    }
    m_changed.notify_all();
}

void SessionLifecycle::endStop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_phase.load() != Phase::Stopping) return;
        m_phase.store(Phase::Stopped);
        // The default id matches no thread, so neither isStopper nor waitStopped's own-thread
        // check can hold after the stop.
        m_stopper = std::thread::id();
        m_stopperAway = false;
    }
    m_changed.notify_all();
}

bool SessionLifecycle::isStopper() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_phase.load() == Phase::Stopping && m_stopper == std::this_thread::get_id();
}

bool SessionLifecycle::waitStopped(int64_t timeoutMs) {
    // The deadline is fixed once, so repeated or spurious wakes never stretch the total wait.
    const int64_t deadline = tw::Clock::nowMs() + timeoutMs;
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (m_phase.load() != Phase::Stopping) return true;
        // The stop cannot go on before this caller returns, or it is
        // telling the application, which may be waiting for this caller.
        if (m_stopper == self || m_stopperAway) return false;
        const int64_t left = deadline - tw::Clock::nowMs();
        if (left <= 0) return false;
        m_changed.wait_for(lock, tw::Clock::toReal(left));
    }
}

bool SessionLifecycle::waitFor(int64_t timeoutMs, const std::function<bool(const Snapshot&)>& pred) {
    const int64_t deadline = tw::Clock::nowMs() + timeoutMs;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        // The predicate runs with m_mutex held, so it must not call a locking method of this
        // object; std::mutex is not recursive.
        if (pred(snapshotLocked())) return true;
        const int64_t left = deadline - tw::Clock::nowMs();
        if (left <= 0) return false;
        m_changed.wait_for(lock, tw::Clock::toReal(left));
    }
}

void SessionLifecycle::setFact(std::atomic<bool>& fact, bool value) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Storing under the lock means a waitFor caller cannot miss the change between testing its
        // predicate and starting to wait.
        fact.store(value);
    }
    m_changed.notify_all();
}

SessionLifecycle::Away::Away(SessionLifecycle& lifecycle) : m_lifecycle(lifecycle), m_marked(false) {
    {
        std::lock_guard<std::mutex> lock(m_lifecycle.m_mutex);
        // Marks only the stopper of a stop under way that is not already away. A nested Away on
        // the same thread therefore leaves m_marked false, and only the outer one clears the flag.
        if (m_lifecycle.m_phase.load() != Phase::Stopping || m_lifecycle.m_stopper != std::this_thread::get_id() ||
            m_lifecycle.m_stopperAway)
            return;
        m_lifecycle.m_stopperAway = true;
        m_marked = true;
    }
    m_lifecycle.m_changed.notify_all();
}

SessionLifecycle::Away::~Away() {
    if (!m_marked) return;
    std::lock_guard<std::mutex> lock(m_lifecycle.m_mutex);
    // If endStop already ran, m_stopper is the default id and the flag was cleared there, so
    // nothing changes here.
    if (m_lifecycle.m_stopper == std::this_thread::get_id()) m_lifecycle.m_stopperAway = false;
}
