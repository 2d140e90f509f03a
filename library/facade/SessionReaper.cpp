/*
 * Releases handed-over sessions on one worker thread, so that a session's destructor never runs on
 * the thread that dropped it. The thread is started by the first hand() call. hand() queues under
 * m_mutex, and run() pops each session and resets it outside the lock. drain() waits on the same
 * condition variable until the queue is empty and nothing is being destroyed. m_busy covers the
 * window where a session has left the queue but is still being destroyed.
 */
#include "facade/SessionReaper.h"

#include <signal.h>

#include <system_error>

#include "base/DebugLog.h"
#include "session/ZELKSession.h"

SessionReaper::~SessionReaper() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // run still empties the queue before it returns, so the join below waits for every queued
        // session to be released.
        m_ending = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

void SessionReaper::hand(std::shared_ptr<ZELKSession> session) {
    if (!session) return;
    // Without a thread it goes here, as it would have without a reaper.
    std::shared_ptr<ZELKSession> here;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(std::move(session));
        if (!m_thread.joinable() && !m_ending) {
            // Like the session's threads, it leaves SIGINT and SIGTERM to
            // the application's signal handling.
            sigset_t blocked, previous;
            sigemptyset(&blocked);
            sigaddset(&blocked, SIGINT);
            sigaddset(&blocked, SIGTERM);
            pthread_sigmask(SIG_BLOCK, &blocked, &previous);
            try {
                m_thread = std::thread(&SessionReaper::run, this);
            } catch (const std::system_error&) {
                LogMessage("%s no thread, letting the session go here.\n", "SessionReaper::hand:");
            }
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        }
        // The newest entry is this session; it is released below only after m_mutex is dropped, so
        // its destructor never runs under the reaper's lock.
        if (!m_thread.joinable()) {
            here = std::move(m_queue.back());
            m_queue.pop_back();
        }
    }
    m_changed.notify_all();
    here.reset();
}

void SessionReaper::drain() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_thread.joinable()) return;
    m_changed.wait(lock, [this] { return m_queue.empty() && !m_busy; });
}

void SessionReaper::run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_ending || !m_queue.empty(); });
        // The queue is empty on wake-up only when ending was set.
        if (m_queue.empty()) return;
        std::shared_ptr<ZELKSession> session = std::move(m_queue.front());
        m_queue.pop_front();
        m_busy = true;
        lock.unlock();
        // The last reference, if it is: the destructor stops and joins.
        session.reset();
        lock.lock();
        m_busy = false;
        m_changed.notify_all();
    }
}
