/*
 * Keeps the local drives, added by the application, and the remote drives, listed by the server;
 * each side is guarded by its own binary semaphore, created unlocked. Short operations lock a side
 * for their span through SideLock. The getters go through lookup, which for a non-negative timeout
 * leaves the side locked and records the found drive as held until releaseLocalDrive or
 * releaseRemoteDrive gives it back, so a side holds at most one drive at a time.
 * updateRemoteDriveList merges a server list into the remote side, retiring drives that vanished
 * and closing the local drives mapped to them; where both sides are locked, remote is taken before
 * local.
 */
#include "device/VMDriveList.h"

#include <cstdint>
#include <cwchar>

#include "api/VMConstants.h"
#include "base/DebugLog.h"
#include "platform/NativePath.h"

namespace {

// Waits for an optional lock and lets it go at scope end.
class SideLock {
public:
    // A null semaphore makes the scope do nothing, which is how lists without semaphores pass
    // through the same code.
    explicit SideLock(ASemaphore* s) : m_s(s) {
        if (m_s) m_s->wait();
    }
    ~SideLock() {
        if (m_s) m_s->release();
    }
    SideLock(const SideLock&) = delete;
    SideLock& operator=(const SideLock&) = delete;

private:
    ASemaphore* m_s;
};

// Used only to print a pointer with %lx in log lines.
unsigned long ptrBits(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

bool samePath(const wchar_t* a, const wchar_t* b) { return a && b && std::wcscmp(a, b) == 0; }

// Remote types a local type may be mapped to.
bool suits(int localType, int remoteType) {
    // Example: a floppy image suits a remote floppy or a remote removable drive, while a CD image
    // suits only a remote CD. Any local type not listed suits nothing.
    switch (localType) {
        case VMLocalDrive::LOCAL_DRIVE_IS_REMOVABLE:
        case VMLocalDrive::LOCAL_DRIVE_IS_REMOVABLE_IMAGE:
            return remoteType == VMRemoteDrive::REMOTE_DRIVE_IS_REMOVABLE;
        case VMLocalDrive::LOCAL_DRIVE_IS_CD:
        case VMLocalDrive::LOCAL_DRIVE_IS_CD_IMAGE:
            return remoteType == VMRemoteDrive::REMOTE_DRIVE_IS_CD;
        case VMLocalDrive::LOCAL_DRIVE_IS_FLOPPY:
        case VMLocalDrive::LOCAL_DRIVE_IS_FLOPPY_IMAGE:
            return remoteType == VMRemoteDrive::REMOTE_DRIVE_IS_FLOPPY ||
                   remoteType == VMRemoteDrive::REMOTE_DRIVE_IS_REMOVABLE;
        default:
            return false;
    }
}

}  // namespace

VMDriveList::VMDriveList() : m_localSem(std::make_unique<ASemaphore>(true)), m_remoteSem(std::make_unique<ASemaphore>(true)) {}

// A copy never owns the handles of its drives, so closeDrive on it leaves the devices open. A null
// source gives an empty list.
VMDriveList::VMDriveList(const VMDriveList* other) : m_ownsHandles(false) {
    if (other) copyFrom(*other);
}

VMDriveList::VMDriveList(const VMDriveList& other) : m_ownsHandles(false) { copyFrom(other); }

// The source is copied first, under the source's own locks, and the copied drives are then swapped
// in under this list's locks. The old drives leave with `copy` at return, after both locks are let
// go. The held pointers are cleared because no swapped-in drive is held by anyone.
VMDriveList& VMDriveList::operator=(const VMDriveList& other) {
    if (this == &other) return *this;
    VMDriveList copy(&other);
    {
        SideLock remote(m_remoteSem.get());
        SideLock local(m_localSem.get());
        m_lastLocalAction.store(copy.m_lastLocalAction.load());
        m_lastRemoteAction.store(copy.m_lastRemoteAction.load());
        m_localIdCounter = copy.m_localIdCounter;
        m_remoteDrives.swap(copy.m_remoteDrives);
        m_localDrives.swap(copy.m_localDrives);
        m_retiredRemoteDrives.swap(copy.m_retiredRemoteDrives);
        m_driveCounts = copy.m_driveCounts;
        m_callback.store(copy.m_callback.load());
        m_remoteListReceived.store(copy.m_remoteListReceived.load());
        m_heldLocal.store(nullptr);
        m_heldRemote.store(nullptr);
        m_ownsHandles = false;
    }
    return *this;  // the old drives go with `copy`
}

// Locks remote then local, the same order as every other two-side path, and builds each drive anew
// from the source drive's pointer. Held pointers and retired remote drives are not carried over.
void VMDriveList::copyFrom(const VMDriveList& src) {
    {
        SideLock remote(src.m_remoteSem.get());
        SideLock local(src.m_localSem.get());
        m_lastLocalAction.store(src.m_lastLocalAction.load());
        m_lastRemoteAction.store(src.m_lastRemoteAction.load());
        m_localIdCounter = src.m_localIdCounter;
        m_driveCounts = src.m_driveCounts;
        m_callback.store(src.m_callback.load());
        m_remoteListReceived.store(src.m_remoteListReceived.load());
        for (const auto& r : src.m_remoteDrives) m_remoteDrives.push_back(std::make_unique<VMRemoteDrive>(r.get()));
        for (const auto& l : src.m_localDrives) m_localDrives.push_back(std::make_unique<VMLocalDrive>(l.get()));
    }
    LogMessage("%s Copy completed from %p to %p\n", "VMDriveList::VMDriveList:", static_cast<const void*>(&src),
               static_cast<void*>(this));
}

VMDriveList::~VMDriveList() {
    // A side whose drive is still held is not waited for: the hold ends
    // here with the drive. Other waits are bounded so teardown cannot hang.
    const bool remote = m_remoteSem && !m_heldRemote.load() && m_remoteSem->timedWait(5) == ASemaphore::WAIT_OBTAINED;
    // timedWait counts seconds, so each side is waited for at most 5 seconds. A side is released
    // below only if it was obtained here.
    const bool local = m_localSem && !m_heldLocal.load() && m_localSem->timedWait(5) == ASemaphore::WAIT_OBTAINED;
    // The drives go while the obtained sides are locked, so no thread using those sides meets a
    // half-destroyed list.
    m_remoteDrives.clear();
    m_retiredRemoteDrives.clear();
    m_localDrives.clear();
    if (local) m_localSem->release();
    if (remote) m_remoteSem->release();
    LogMessage("%s destruct completed %p\n", "VMDriveList::~VMDriveList:", static_cast<void*>(this));
}

// A null callback means the change is not announced.
void VMDriveList::notify() const {
    if (Callback cb = m_callback.load()) cb(VMConstants::DRIVE_LIST_UPDATE);
}

// Only a list that owns handles unlocks and closes the drive's device, passing along whether it
// was locked. Every list resets the mapping, handle and lock flag, so the drive reads as unmapped
// and closed either way.
void VMDriveList::closeDrive(VMLocalDrive& d) const {
    const VMIO::Handle h = d.getFileHandle();
    if (m_ownsHandles && h != VMIO::INVALID_HANDLE) {
        VMIO::UnlockCD(h);
        VMIO::CloseDrive(h, d.isLocked() != 0);
    }
    d.setMappedTo(-1);
    d.setFileHandle(VMIO::INVALID_HANDLE);
    d.setLocked(0);
}

// With no semaphore or a negative timeout, the side is locked only for the search and the pointer
// comes back unheld. Otherwise, a side already holding a drive gives null at once instead of
// blocking. A positive timeout goes to timedWait in seconds, and a timeout gives null; zero waits
// without limit. A found drive becomes the held one and the side stays locked, while a miss
// releases the side at once.
template <typename T, typename Search>
T* VMDriveList::lookup(ASemaphore* sem, std::atomic<T*>& held, int timeout, Search search, const char* who,
                       const char* alreadyFmt, const char* deadlockFmt, long key, bool keyed) {
    if (!sem || timeout < 0) {
        SideLock lock(sem);
        return search();
    }
    if (held.load()) {
        if (keyed) LogMessage(alreadyFmt, who, key);
        else LogMessage(alreadyFmt, who);
        return nullptr;
    }
    if (timeout > 0) {
        const int rc = sem->timedWait(timeout);
        if (rc == ASemaphore::WAIT_TIMEOUT) {
            if (keyed) LogMessage(deadlockFmt, who, key);
            else LogMessage(deadlockFmt, who);
            return nullptr;
        }
        // A wait that neither obtained the side nor timed out falls back to an unbounded wait, and
        // gives null if that fails as well.
        if (rc != ASemaphore::WAIT_OBTAINED && sem->wait() != ASemaphore::WAIT_OBTAINED) return nullptr;
    } else if (sem->wait() != ASemaphore::WAIT_OBTAINED) {
        return nullptr;
    }
    LogMessage("%s drive successfully locked \n", who);
    T* found = search();
    if (found) {
        held.store(found);  // the side stays locked until the release
        return found;
    }
    sem->release();
    return nullptr;
}

// The already-held and timed-out formats for lookups keyed by a number, expanding to two
// arguments.
#define TW_KEYED_FORMATS "%s already locked %ld !!\n\n", "%s deadlocked for drive %ld !!\n\n"

int VMDriveList::getNumberOfLocalDrives() {
    SideLock lock(m_localSem.get());
    return static_cast<int>(m_localDrives.size());
}

int VMDriveList::getNumberOfRemoteDrives() {
    SideLock lock(m_remoteSem.get());
    return static_cast<int>(m_remoteDrives.size());
}

// A null drive gives -1. The list takes ownership of drive only when its path is new. For a path
// already listed, the passed drive gets the existing id, stays the caller's, and no change is
// announced. New ids come from a counter that only grows, so an id freed by a removal is not
// handed out again by this list.
int VMDriveList::addLocalDrive(VMLocalDrive* drive) {
    LogMessage("%s sem: %p\n", "VMDriveList::addLocalDrive:", static_cast<void*>(m_localSem.get()));
    if (!drive) return -1;
    int id;
    {
        // Search and append under one hold, so a path is never listed twice.
        SideLock lock(m_localSem.get());
        for (const auto& d : m_localDrives) {
            if (samePath(d->getPath(), drive->getPath())) {
                id = d->getDriveId();
                drive->setDriveId(id);
                return id;
            }
        }
        id = ++m_localIdCounter;
        drive->setDriveId(id);
        m_localDrives.emplace_back(drive);
    }
    notify();
    return id;
}

// A negative or too-large index gives null; in the holding mode the side is then released again.
VMLocalDrive* VMDriveList::getLocalDriveAt(int index, int timeout) {
    return lookup<VMLocalDrive>(
        m_localSem.get(), m_heldLocal, timeout,
        [&]() -> VMLocalDrive* {
            if (index < 0 || index >= static_cast<int>(m_localDrives.size())) return nullptr;
            return m_localDrives[index].get();
        },
        "VMDriveList::getLocalDriveAt:", TW_KEYED_FORMATS, index, true);
}

// A missing id is logged from inside the search, while the side is still locked.
VMLocalDrive* VMDriveList::getLocalDriveByID(int id, int timeout) {
    static const char* who = "VMDriveList::getLocalDriveByID:";
    return lookup<VMLocalDrive>(
        m_localSem.get(), m_heldLocal, timeout,
        [&]() -> VMLocalDrive* {
            for (const auto& d : m_localDrives)
                if (d->getDriveId() == id) return d.get();
            LogMessage("%s %i NOT FOUND!\n", who, id);
            return nullptr;
        },
        who, TW_KEYED_FORMATS, id, true);
}

// A null path matches nothing, because samePath needs both strings. Its log formats carry no key,
// so keyed is false.
VMLocalDrive* VMDriveList::getLocalDriveByPath(const wchar_t* path, int timeout) {
    static const char* who = "VMDriveList::getLocalDriveByPath:";
    LogMessage("%s Entered path [%s]\n", who, path ? tw::toNativePath(path).c_str() : "(null)");
    return lookup<VMLocalDrive>(
        m_localSem.get(), m_heldLocal, timeout,
        [&]() -> VMLocalDrive* {
            for (const auto& d : m_localDrives)
                if (samePath(d->getPath(), path)) return d.get();
            LogMessage("%s path NOT FOUND!\n", who);
            return nullptr;
        },
        who, "%s already locked !!\n\n", "%s deadlocked for drive !!\n\n", 0, false);
}

void VMDriveList::removeLocalDrive(VMLocalDrive* drive) {
    LogMessage("%s\n", "VMDriveList::removeLocalDrive:");
    // The listed drive is found by id, not by address, so a copy of a listed drive removes the
    // listed one. A change is announced even when nothing was removed.
    if (drive) {
        const int id = drive->getDriveId();  // `drive` may be the listed object itself
        SideLock lock(m_localSem.get());
        for (auto it = m_localDrives.begin(); it != m_localDrives.end(); ++it) {
            if ((*it)->getDriveId() == id) {
                closeDrive(**it);
                m_localDrives.erase(it);
                break;
            }
        }
    }
    notify();
}

// An out-of-range index returns before notify, so nothing is announced.
void VMDriveList::removeLocalDriveAtIndex(int index) {
    {
        SideLock lock(m_localSem.get());
        if (index < 0 || index >= static_cast<int>(m_localDrives.size())) return;
        closeDrive(*m_localDrives[index]);
        m_localDrives.erase(m_localDrives.begin() + index);
    }
    notify();
}

// The same contract as getLocalDriveAt, on the remote side and its hold.
VMRemoteDrive* VMDriveList::getRemoteDriveAt(int index, int timeout) {
    return lookup<VMRemoteDrive>(
        m_remoteSem.get(), m_heldRemote, timeout,
        [&]() -> VMRemoteDrive* {
            if (index < 0 || index >= static_cast<int>(m_remoteDrives.size())) return nullptr;
            return m_remoteDrives[index].get();
        },
        "VMDriveList::getRemoteDriveAt:", TW_KEYED_FORMATS, index, true);
}

VMRemoteDrive* VMDriveList::getRemoteDriveByID(int id, int timeout) {
    return lookup<VMRemoteDrive>(
        m_remoteSem.get(), m_heldRemote, timeout,
        [&]() -> VMRemoteDrive* {
            for (const auto& d : m_remoteDrives)
                if (d->getDriveId() == id) return d.get();
            return nullptr;
        },
        "VMDriveList::getRemoteDriveByID:", TW_KEYED_FORMATS, id, true);
}

// Example: for a floppy image with remote drives [removable idle unmapped, floppy idle unmapped],
// the first pass returns the floppy at index 1, where the general pass alone would take the
// removable drive at index 0. The general pass takes the first drive of a suitable type that is
// idle and mapped to -1.
VMRemoteDrive* VMDriveList::getMatchingRemoteDrive(int localType, int timeout) {
    static const char* who = "VMDriveList::getMatchingRemoteDrive:";
    LogMessage("%s Entered drive type=%i.\n", who, localType);
    auto search = [&]() -> VMRemoteDrive* {
        const int n = static_cast<int>(m_remoteDrives.size());
        // A floppy goes to a floppy drive first, a removable one after.
        if (localType == VMLocalDrive::LOCAL_DRIVE_IS_FLOPPY || localType == VMLocalDrive::LOCAL_DRIVE_IS_FLOPPY_IMAGE) {
            for (int i = 0; i < n; ++i) {
                VMRemoteDrive* r = m_remoteDrives[i].get();
                if (r->getRemoteDriveType() != VMRemoteDrive::REMOTE_DRIVE_IS_FLOPPY ||
                    r->getStatus() != VMRemoteDrive::REMOTE_DRIVE_IDLE)
                    continue;
                if (r->getMappedTo() == -1) return r;
                LogMessage("%s Drive %i is  idle  but has already been mapped to %i\n", who, i, r->getMappedTo());
            }
        }
        for (int i = 0; i < n; ++i) {
            VMRemoteDrive* r = m_remoteDrives[i].get();
            const int type = r->getRemoteDriveType();
            if (!suits(localType, type)) continue;
            LogMessage("%s Found remote drive: [%i] type=%i\n", who, i, type);
            if (r->getStatus() != VMRemoteDrive::REMOTE_DRIVE_IDLE) {
                LogMessage("%s Drive not idle: [%i] %i\n", who, i, type);
                continue;
            }
            if (r->getMappedTo() == -1) return r;
            LogMessage("%s Drive %i is  idle  but has already been mapped to %i\n", who, i, r->getMappedTo());
        }
        return nullptr;
    };
    return lookup<VMRemoteDrive>(m_remoteSem.get(), m_heldRemote, timeout, search, who,
                                 "%s already locked type %ld !!\n\n", "%s deadlocked for drive type %ld !!\n\n",
                                 localType, true);
}

// The side is given back only when drive is the very pointer held. The compare-exchange makes a
// second release of the same pointer, or one racing with updateRemoteDriveList, fail instead of
// releasing the semaphore twice. On success, the caller's pointer is cleared.
bool VMDriveList::releaseLocalDrive(VMLocalDrive*& drive) {
    static const char* who = "VMDriveList::releaseLocalDrive:";
    VMLocalDrive* expected = drive;
    if (expected && m_localSem && m_heldLocal.compare_exchange_strong(expected, nullptr)) {
        m_localSem->release();
        LogMessage("%s drive unlocked \n", who);
        drive = nullptr;
        return true;
    }
    LogMessage("%s drive not released (ptr = 0x%08lx) !!\n\n", who, ptrBits(drive));
    return false;
}

// The same rule as releaseLocalDrive, for the remote side.
bool VMDriveList::releaseRemoteDrive(VMRemoteDrive*& drive) {
    static const char* who = "VMDriveList::releaseRemoteDrive:";
    VMRemoteDrive* expected = drive;
    if (expected && m_remoteSem && m_heldRemote.compare_exchange_strong(expected, nullptr)) {
        m_remoteSem->release();
        LogMessage("%s drive unlocked \n", who);
        drive = nullptr;
        return true;
    }
    LogMessage("%s drive not released (ptr = 0x%08lx) !!\n\n", who, ptrBits(drive));
    return false;
}

// Server entries are matched to listed drives by id. Matched drives take the server's status and
// type in place, so pointers to them stay valid. Unknown ids get new drives built from the entry,
// appended only after removals, so existing drives keep their relative order. Whatever remains in
// old is no longer listed and is retired; the entries of serverList are not stored.
void VMDriveList::updateRemoteDriveList(std::vector<VMRemoteDrive*>& serverList, bool announce) {
    static const char* who = "VMDriveList::updateRemoteDriveList:";
    LogMessage("%s Entered.", who);
    {
        SideLock remote(m_remoteSem.get());
        std::vector<VMRemoteDrive*> old;
        for (const auto& r : m_remoteDrives) old.push_back(r.get());
        std::vector<std::unique_ptr<VMRemoteDrive>> additions;

        for (VMRemoteDrive* s : serverList) {
            // Null entries of the server list are skipped.
            if (!s) continue;
            const int id = s->getDriveId();
            auto it = old.begin();
            while (it != old.end() && (*it)->getDriveId() != id) ++it;
            if (it == old.end()) {
                LogMessage("%s Add new deviceId=%d to new dev list type=%d\n", who, id, s->getRemoteDriveType());
                additions.push_back(std::make_unique<VMRemoteDrive>(s));
                continue;
            }
            VMRemoteDrive* live = *it;
            if (live->getStatus() == VMRemoteDrive::REMOTE_DRIVE_ATTACHED && live->getMappedTo() != -1)
                LogMessage("%s Existing deviceId=%d mapped drive found type=%d\n", who, id, live->getRemoteDriveType());
            else
                LogMessage("%s Existing deviceId=%d unmapped drive found type=%d\n", who, id, live->getRemoteDriveType());
            // The position is looked up only for the log line. live is sure to be found, because
            // old was taken from m_remoteDrives under the same hold.
            int location = 0;
            while (m_remoteDrives[location].get() != live) ++location;
            LogMessage("%s Remove existing deviceId=%d device location %i\n", who, id, location);
            old.erase(it);
            // A list the server built before it saw our map request says
            // "idle" for a drive we have just mapped; taking that would refuse
            // every later read of the drive. The server ends a mapping with a
            // release, never through the list.
            const bool staleIdle = live->getStatus() == VMRemoteDrive::REMOTE_DRIVE_ATTACHED &&
                                   live->getMappedTo() >= 0 && s->getStatus() == VMRemoteDrive::REMOTE_DRIVE_IDLE;
            if (staleIdle) {
                LogMessage("%s deviceId=%d listed idle but mapped here: kept attached\n", who, id);
            } else if (live->getStatus() != s->getStatus()) {
                LogMessage("%s deviceId=%d status change from %d to %d \n", who, id, live->getStatus(), s->getStatus());
                live->setStatus(s->getStatus());
            }
            if (live->getRemoteDriveType() != s->getRemoteDriveType()) {
                LogMessage("%s deviceId=%d type change from %d to %d \n", who, id, live->getRemoteDriveType(),
                           s->getRemoteDriveType());
                live->setRemoteDriveType(s->getRemoteDriveType());
            }
        }

        // Drives the server no longer lists.
        for (VMRemoteDrive* gone : old) {
            const int mapped = gone->getMappedTo();
            if (mapped >= 0) {
                // If the local drive mapped to the vanished remote drive is the held one, the hold
                // is taken over here. The compare-exchange keeps a concurrent releaseLocalDrive
                // and this path from both releasing the local side.
                VMLocalDrive* held = m_heldLocal.load();
                if (held && held->getDriveId() == mapped && m_heldLocal.compare_exchange_strong(held, nullptr)) {
                    // The hold ends with the mapping: the side is unlocked for its holder.
                    closeDrive(*held);
                    m_localSem->release();
                    LogMessage("%s drive unlocked \n", who);
                } else {
                    // Otherwise the local side is locked normally, with remote already held,
                    // keeping the remote-then-local order. The mapped local drive, if still
                    // listed, is closed.
                    SideLock local(m_localSem.get());
                    VMLocalDrive* found = nullptr;
                    for (const auto& d : m_localDrives)
                        if (d->getDriveId() == mapped) found = d.get();
                    if (found) closeDrive(*found);
                    LogMessage("%s drive not released (ptr = 0x%08lx) !!\n\n", who, ptrBits(found));
                }
            }
            for (auto it = m_remoteDrives.begin(); it != m_remoteDrives.end(); ++it) {
                if ((*it)->getDriveId() == gone->getDriveId()) {
                    LogMessage("%s Removing vdisk: driveId=%i type=%i\n", who, (*it)->getDriveId(),
                               (*it)->getRemoteDriveType());
                    // Someone may still point at it (a mapping, a held pointer).
                    m_retiredRemoteDrives.push_back(std::move(*it));
                    m_remoteDrives.erase(it);
                    break;
                }
            }
        }

        for (auto& a : additions) {
            LogMessage("%s Adding vdisk: driveId=%i of type=%i\n", who, a->getDriveId(), a->getRemoteDriveType());
            m_remoteDrives.push_back(std::move(a));
        }
        for (const auto& r : m_remoteDrives)
            LogMessage("%s Final remote drive: driveId=%i of type=%i\n", who, r->getDriveId(), r->getRemoteDriveType());
        LogMessage("%s TOTAL Remote Drives: %i\n", who, static_cast<int>(m_remoteDrives.size()));
        // Marks that at least one server list has arrived.
        m_remoteListReceived.store(1);
        m_lastRemoteAction.store(VMConstants::DRIVE_LIST_UPDATE);
    }
    // The announcement is left to the caller through announce and is made only after the remote
    // side is let go.
    if (announce) notify();
}
