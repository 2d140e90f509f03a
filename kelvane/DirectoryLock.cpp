#include "DirectoryLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace kv {

DirectoryLock::~DirectoryLock() {
    if (m_fd < 0) return;
    // Removed while still held: a run waiting on this file finds, once it
    // has the lock, that the name is gone, and takes a fresh file.
    unlink(FILE_NAME);
    close(m_fd);  // releases the lock
}

DirectoryLock::Result DirectoryLock::take(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // Read-only: a lock file left by another user's run needs only to be
        // readable; flock needs no write access.
        int fd = open(FILE_NAME, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            m_error = errno;
            if (m_error == EROFS) return UNWRITABLE;
            // Refused while the file is there: another user's run may hold it,
            // so this run must not go on as if nobody could.
            struct stat st;
            if ((m_error == EACCES || m_error == EPERM) && lstat(FILE_NAME, &st) != 0 && errno == ENOENT)
                return UNWRITABLE;
            return FAILED;
        }
        // Readable by every user whatever the umask, so that a run of another
        // user waits for this one instead of failing (only the owner can).
        fchmod(fd, 0644);
        // flock has no timed form: asked again in short steps until the bound.
        for (;;) {
            if (flock(fd, LOCK_EX | LOCK_NB) == 0) break;
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) {
                m_error = errno;
                close(fd);
                return FAILED;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                close(fd);
                return BUSY;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The run before may have removed the file between our open and our
        // lock: then this lock guards a name nobody else sees any more.
        struct stat held, named;
        if (fstat(fd, &held) == 0 && lstat(FILE_NAME, &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            m_fd = fd;
            return TAKEN;
        }
        close(fd);
        if (std::chrono::steady_clock::now() >= deadline) return BUSY;
    }
}

}  // namespace kv
