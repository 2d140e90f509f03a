/*
 * A background thread that keeps checking mapped floppy and removable drives, and unmaps any whose
 * medium is gone. run repeats checkDrives until stopped, waiting WAIT_MS between passes on a
 * semaphore that stopThread releases to wake it early. Each pass works on a copy of the host's
 * drive list. With a session, checkDrive finds the live drive again under the session's mapping
 * mutex and acts only if its mapping, generation and handle still match the copy.
 */
#include "session/WatchDriveThread.h"

#include <memory>
#include <mutex>
#include <string>

#include "api/VMConstants.h"
#include "base/DebugLog.h"
#include "device/VMDriveList.h"
#include "device/VMIO.h"
#include "device/VMLocalDrive.h"
#include "platform/Clock.h"
#include "platform/WideText.h"
#include "session/SessionHost.h"
#include "session/ZELKSession.h"

namespace {
const char* const kRun = "WatchDriveThread::run:";
}

WatchDriveThread::WatchDriveThread(SessionHost* vmAPI, ZELKSession* session)
    : m_vmAPI(vmAPI), m_session(session), m_wakeSem(std::make_unique<ASemaphore>()) {
    LogMessage("%s Created\n", "WatchDriveThread::WatchDriveThread:");
}

WatchDriveThread::~WatchDriveThread() {
    LogMessage("%s Entered\n", "WatchDriveThread::~WatchDriveThread:");
    try {
        m_wakeSem->close();
    } catch (...) {
    }
}

void WatchDriveThread::stopThread() {
    // Once the stop flag is set, later calls return without stopping or releasing again.
    if (m_stop.load()) return;
    LogMessage("%s Stopping\n", "WatchDriveThread::stopThread:");
    AThread::stopThread();
    // Released after the flag is set, so a run loop blocked in timedWaitMs wakes and sees the stop
    // instead of waiting out WAIT_MS.
    m_wakeSem->release();
}

bool WatchDriveThread::isWatched(const VMLocalDrive& drive) {
    const int type = drive.getLocalDriveType();
    // Unmapped drives (-1) and every other drive type are never checked.
    return drive.getMappedTo() != -1 &&
           (type == VMLocalDrive::LOCAL_DRIVE_IS_FLOPPY || type == VMLocalDrive::LOCAL_DRIVE_IS_REMOVABLE);
}

void WatchDriveThread::checkDrive(const VMLocalDrive& copy) {
    const int remoteId = copy.getMappedTo();
    const std::string path = copy.getPath() != nullptr ? tw::toUtf8(copy.getPath()) : std::string();
    if (m_session == nullptr) {
        // Without a session there is no live list to compare against, so the copy's handle is
        // checked directly.
        if (VMIO::CheckDrive(copy.getFileHandle())) return;
        LogMessage("%s Drive %s has been ejected.\n", kRun, path.c_str());
        m_vmAPI->unmapDrive(remoteId);
        return;
    }
    // The copy may be stale: the drive may have been unmapped or mapped
    // again since (and its descriptor number reused). Only the live drive,
    // still in the same mapping, is checked and unmapped.
    VMDriveList* live = m_session->getDriveListRef();
    if (live == nullptr) return;
    std::lock_guard<std::recursive_mutex> lock(m_session->getMappingMutex());
    VMLocalDrive* ld = live->getLocalDriveByID(copy.getDriveId());
    if (ld == nullptr) return;
    const bool same = ld->getMappedTo() == remoteId && ld->getMapGeneration() == copy.getMapGeneration() &&
                      ld->getFileHandle() == copy.getFileHandle() && isWatched(*ld);
    // A live drive that no longer matches counts as present, so it is neither unmapped nor treated
    // as a changed medium.
    const bool present = !same || VMIO::CheckDrive(ld->getFileHandle());
    // A medium put in since the map is not the one mapped either.
    const bool changed = same && present && ZELKSession::hasMediumChanged(*ld);
    // Read before the release, since ld is not touched after releaseLocalDrive.
    const uint64_t generation = ld->getMapGeneration();
    live->releaseLocalDrive(ld);
    if (changed) {
        m_session->endMappingOfChangedMedium(remoteId, generation);
        return;
    }
    if (present) return;
    LogMessage("%s Drive %s has been ejected.\n", kRun, path.c_str());
    m_vmAPI->unmapDrive(remoteId);
}

void WatchDriveThread::checkDrives() {
    if (m_vmAPI == nullptr) return;
    // With a session, no pass runs while it reconnects or stops, or while the host is not
    // connected.
    if (m_session != nullptr &&
        (m_session->isReconnecting() || m_session->isStopping() ||
         m_vmAPI->getConnectionStatus() != VMConstants::VMAPI_CONNECTED))
        return;
    std::unique_ptr<VMDriveList> copy(m_vmAPI->getDriveList());
    if (!copy) return;
    const int count = copy->getNumberOfLocalDrives();
    // A stop request ends the pass between drives rather than after the whole list.
    for (int i = 0; i < count && !m_stop.load(); ++i) {
        VMLocalDrive* ld = copy->getLocalDriveAt(i);
        if (ld == nullptr) continue;
        if (isWatched(*ld)) checkDrive(*ld);
        copy->releaseLocalDrive(ld);
    }
}

void WatchDriveThread::run() {
    if (m_vmAPI == nullptr) {
        LogMessage("%s VMAPI is empty, Stopped\n", kRun);
        m_running.store(false);
        return;
    }
    while (!m_stop.load()) {
        checkDrives();
        if (m_stop.load()) break;
        // A failed wait, unlike a timeout, returns at once, so the sleep keeps the loop from
        // spinning.
        if (m_wakeSem->timedWaitMs(WAIT_MS) == ASemaphore::WAIT_FAILED && !m_stop.load()) tw::Clock::sleepMs(WAIT_MS);
    }
    m_running.store(false);
    LogMessage("%s Stopped\n", kRun);
}
