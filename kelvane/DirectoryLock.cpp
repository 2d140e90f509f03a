#include "DirectoryLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace kv {

DirectoryLock::~DirectoryLock() {
    if (m_fd >= 0) close(m_fd);  // releases the lock
}

DirectoryLock::Result DirectoryLock::take(std::chrono::milliseconds wait) {
    if (m_fd < 0) m_fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_fd < 0) {
        m_error = errno;
        return FAILED;
    }
    // flock has no timed form: asked again in short steps until the bound.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (flock(m_fd, LOCK_EX | LOCK_NB) == 0) return TAKEN;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            m_error = errno;
            return FAILED;
        }
        if (std::chrono::steady_clock::now() >= deadline) return BUSY;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace kv
