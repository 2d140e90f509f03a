#pragma once
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

class ZELKSession;

// Lets sessions go on a thread of its own. A session's destructor joins its
// threads, and one of them may be inside the application's callback, waiting
// for the very application thread that dropped the reference: here nobody
// waits for that join. The thread starts with the first session handed over
// and ends with the reaper.
class SessionReaper {
public:
    SessionReaper() = default;
    ~SessionReaper();
    SessionReaper(const SessionReaper&) = delete;
    SessionReaper& operator=(const SessionReaper&) = delete;

    // Takes the reference; the session goes once no one else holds it.
    void hand(std::shared_ptr<ZELKSession> session);
    // Waits until every session handed over so far has been let go (the
    // caller must not be one that a session's callback waits for).
    void drain();

private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::shared_ptr<ZELKSession>> m_queue;
    bool m_busy = false;
    bool m_ending = false;
    std::thread m_thread;
};
