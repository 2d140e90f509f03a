/*
 * A helper thread waits up to limitMs for the destructor's finished flag, waiting again while
 * busy() returns true, then sets m_expired and closes the connection. A null connection starts no
 * thread; the destructor signals under the mutex, then joins.
 */
#include "protocol/SetupWatchdog.h"

#include "platform/Clock.h"
#include "protocol/Connection.h"

SetupWatchdog::SetupWatchdog(Connection* connection, int64_t limitMs, std::function<bool()> busy) {
    if (connection == nullptr) return;
    m_thread = std::thread([this, connection, limitMs, busy = std::move(busy)] {
        std::unique_lock<std::mutex> lock(m_mutex);
        do {
            if (m_done.wait_for(lock, tw::Clock::toReal(limitMs), [this] { return m_finished; })) return;
        } while (busy && busy());
        m_expired = true;
        connection->close();
    });
}

SetupWatchdog::~SetupWatchdog() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_finished = true;
    }
    m_done.notify_all();
    if (m_thread.joinable()) m_thread.join();
}
