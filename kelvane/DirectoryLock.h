#pragma once
// One kelvane run per directory: every run writes the same fixed names
// there, so a run holds an exclusive lock from its start to its end. The
// lock is on the file ".kelvane.lock" in the directory, not on the directory
// itself: locking the directory would need the right to list it, which the
// run does not otherwise need. The lock goes with the process, also when it
// is killed; the file is removed when the lock is let go (a killed run
// leaves it behind, and the next run takes it over).
#include <chrono>

namespace kv {

class DirectoryLock {
public:
    // UNWRITABLE: the lock file is not there and cannot be created because
    // nothing can be created here (read-only file system, no write
    // permission); this run cannot write its outputs, and a run that holds
    // the lock would have the file. FAILED: any other reason the lock cannot
    // be had.
    enum Result { TAKEN, BUSY, UNWRITABLE, FAILED };

    static constexpr const char* FILE_NAME = ".kelvane.lock";

    DirectoryLock() = default;
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

    // Locks the current directory, waiting at most `wait` while another
    // process holds it: BUSY when it still does then.
    Result take(std::chrono::milliseconds wait);
    // errno of an UNWRITABLE or FAILED take.
    int error() const { return m_error; }

private:
    int m_fd = -1;
    int m_error = 0;
};

}  // namespace kv
