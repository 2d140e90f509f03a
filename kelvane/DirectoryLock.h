#pragma once
// One kelvane run per directory: every run writes the same fixed names
// there, so a run holds an exclusive lock on the directory itself from its
// start to its end. The lock goes with the process, also when it is killed.
#include <chrono>

namespace kv {

class DirectoryLock {
public:
    enum Result { TAKEN, BUSY, FAILED };

    DirectoryLock() = default;
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

    // Locks the current directory, waiting at most `wait` while another
    // process holds it: BUSY when it still does then, FAILED (see error())
    // when the directory cannot be opened or locked at all.
    Result take(std::chrono::milliseconds wait);
    // errno of a FAILED take.
    int error() const { return m_error; }

private:
    int m_fd = -1;
    int m_error = 0;
};

}  // namespace kv
