#include "facade/RP_VMAPI_LIB.h"

#include <openssl/crypto.h>

#include <csignal>
#include <cstdio>
#include <optional>

#include "api/VMCertificateInfo.h"
#include "api/VMServerImageList.h"
#include "base/AThread.h"
#include "base/DebugLog.h"
#include "device/VMDriveList.h"
#include "platform/Clock.h"
#include "session/EventContext.h"
#include "session/ZELKSession.h"

std::atomic<RP_VMAPI_LIB*> g_lib{nullptr};
std::atomic<int> RP_VMAPI_LIB::m_skipDriveCallback{0};

namespace {

bool isPreemptStatus(int s) {
    return s == VMSessionStatus::LOGIN_FAILED_SERVER_NOT_AVAILABLE_CAN_PREEMPT ||
           s == VMSessionStatus::LOGIN_FAILED_CHANNEL_IN_USE_BY_LOCAL_USER_CAN_PREEMPT ||
           s == VMSessionStatus::LOGIN_FAILED_PEM_BLOCKAGE_USER_CAN_PREEMPT ||
           s == VMSessionStatus::LOGIN_FAILED_PEM_BLOCKAGE_BY_LOCAL_USER_CAN_PREEMPT;
}

}  // namespace

RP_VMAPI_LIB::RP_VMAPI_LIB() {
    InitLogging();
    LogMessage("%s Virtual Media Library Version: %s, %s\n", "RP_VMAPI_LIB::RP_VMAPI_LIB:", VERSION,
               OpenSSL_version(OPENSSL_VERSION));
    // A write to a peer that has gone away must fail, not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    m_connectionStatus.store(VMConstants::VMAPI_DISCONNECTED);
    m_cancel.store(0);
    m_serverImageList = std::make_unique<VMServerImageList>();
    m_lastMessageCode.store(0);
    m_current = makeSession();
    // One facade per process: the first keeps the event routing (and with it
    // the process-wide certificate state) for its life; a later one may
    // take over only once the pointer is free again (see connect).
    RP_VMAPI_LIB* none = nullptr;
    if (!g_lib.compare_exchange_strong(none, this))
        LogMessage("%s another facade serves this process; this one cannot connect while it lives.\n",
                   "RP_VMAPI_LIB::RP_VMAPI_LIB:");
}

RP_VMAPI_LIB::~RP_VMAPI_LIB() {
    const char* who = "RP_VMAPI_LIB::~RP_VMAPI_LIB:";
    try {
        m_shutdownSem.timedWait(DEFAULT_WAIT_SECONDS);
        switch (m_connectionStatus.load()) {
            case VMConstants::VMAPI_DISCONNECTING:
                tw::Clock::sleepMs(100);
                break;
            case VMConstants::VMAPI_RECONNECTING:
                // The whole stop: a reconnection must not outlive its session.
                if (Pinned s = attached()) s->cancelReconnect();
                disconnect();
                break;
            case VMConstants::VMAPI_CONNECTED:
                disconnect();
                break;
            case VMConstants::VMAPI_CONNECTING:
                cancelConnect();
                break;
            default:
                break;
        }
        // No session outlives the facade its threads call.
        if (isSessionRunning()) disconnect();
        {
            // A disconnect still running on another thread finishes first.
            std::lock_guard<std::recursive_mutex> wait(m_disconnectMutex);
        }
        RP_VMAPI_LIB* self = this;
        g_lib.compare_exchange_strong(self, nullptr);
        std::shared_ptr<ZELKSession> session;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            session = std::move(m_current);
        }
        release(std::move(session));
        // Every session goes before the facade its threads call.
        m_reaper.drain();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_certificateInfo.reset();
        }
        m_serverImageList.reset();
        m_messageSem.release();
        m_connectSem.release();
    } catch (...) {
        LogMessage("%s exception swallowed.\n", who);
    }
    m_messageSem.close();
    m_connectSem.close();
    m_shutdownSem.close();
}

std::shared_ptr<ZELKSession> RP_VMAPI_LIB::makeSession() {
    return std::make_shared<ZELKSession>(this, std::make_shared<VMDriveList>(), m_serverImageList.get());
}

VMDriveList* RP_VMAPI_LIB::Pinned::list() const { return session != nullptr ? session->getDriveListRef() : nullptr; }

RP_VMAPI_LIB::Pinned::~Pinned() {
    if (owner != nullptr && ref) owner->release(std::move(ref));
}

RP_VMAPI_LIB::Pinned RP_VMAPI_LIB::attached() {
    ZELKSession* own = EventContext::callingSession();
    Pinned p;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_current) return p;
    if (own != nullptr) {
        // A session's thread works on its own session alone, and never
        // holds it: it lives as long as the thread.
        if (own == m_current.get()) p.session = own;
        return p;
    }
    p.ref = m_current;
    p.session = p.ref.get();
    p.owner = this;
    return p;
}

RP_VMAPI_LIB::Pinned RP_VMAPI_LIB::eventSource() {
    Pinned p;
    if (ZELKSession* from = EventContext::callingSession()) {
        // A detached session's events reach nobody: the application has
        // done with it (or connected another).
        if (isAttached(from))
            p.session = from;
        else
            p.stale = true;
        return p;
    }
    // An application thread outside a session's event (a drive operation,
    // the connect itself): the attached session.
    std::lock_guard<std::mutex> lock(m_mutex);
    p.ref = m_current;
    p.session = p.ref.get();
    p.owner = this;
    return p;
}

void RP_VMAPI_LIB::release(std::shared_ptr<ZELKSession> session) {
    if (!session) return;
    {
        // While it is the attached one the facade holds it too: this
        // reference is not the last (only a detach, under this lock, lets
        // the facade's go).
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_current == session) {
            session.reset();
            return;
        }
    }
    // Maybe the last: its destructor joins the session's threads, and one of
    // them may be inside a callback waiting for the caller. The reaper lets
    // it go where nobody waits for it.
    m_reaper.hand(std::move(session));
}

bool RP_VMAPI_LIB::isAttached(const ZELKSession* session) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return session != nullptr && m_current.get() == session;
}

std::shared_ptr<ZELKSession> RP_VMAPI_LIB::sessionRef() {
    Pinned s = attached();
    if (!s) return nullptr;
    // Not held when it is the caller's own session.
    return std::shared_ptr<ZELKSession>(s.ref, s.session);
}

std::shared_ptr<VMDriveList> RP_VMAPI_LIB::driveListRef() {
    Pinned s = attached();
    if (!s || s.list() == nullptr) return nullptr;
    return std::shared_ptr<VMDriveList>(s.ref, s.list());
}

ZELKSession* RP_VMAPI_LIB::getSession() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_current.get();
}

VMCertificateInfo* RP_VMAPI_LIB::getCertificateInfo() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_certificateInfo.get();
}

void RP_VMAPI_LIB::signalMessage(int code) {
    m_lastMessageCode.store(code);
    m_messageSem.release();
}

// ---- Connection status -----------------------------------------------------

int RP_VMAPI_LIB::getConnectionStatus() {
    Pinned session = attached();
    if (session && session->isClearTextReconnectPending()) {
        session->setReconnectAttemptTimeout(30000);
        return VMConstants::VMAPI_CONNECTING;
    }
    return m_connectionStatus.load();
}

void RP_VMAPI_LIB::setConnectionStatus(int status) {
    if (storeConnectionStatus(status)) announceConnectionStatus();
}

bool RP_VMAPI_LIB::storeConnectionStatus(int status) {
    // A detached session's stop or reconnection no longer speaks for the
    // facade; checked and stored under the lock that attaches sessions, so
    // it never overwrites the state of the session that replaced it.
    ZELKSession* from = EventContext::callingSession();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (from != nullptr && m_current.get() != from) return false;
    m_connectionStatus.store(status);
    return true;
}

void RP_VMAPI_LIB::announceConnectionStatus() {
    if (g_lib.load() != this) return;
    tell(VMConstants::VMAPI_INFO_CONNECTION_STATUS_UPDATE);
}

void RP_VMAPI_LIB::tell(int code) {
    Callback cb = m_callback.load();
    if (cb == nullptr) return;
    // What the callback calls is the application's own call, and the thread
    // is the application's until it returns: nothing waits for it meanwhile
    // (nor for the stop it may be running: see SessionLifecycle::waitStopped).
    std::optional<SessionLifecycle::Away> stopperAway;
    if (ZELKSession* from = EventContext::callingSession()) stopperAway.emplace(from->lifecycle());
    EventContext::ApplicationScope application;
    AThread::AwayScope away;
    cb(code);
}

int RP_VMAPI_LIB::acquireConnectSemaphore(int64_t timeoutMs) {
    // Nor does it hold up the connect of the session that replaced it.
    if (ZELKSession* from = EventContext::callingSession())
        if (!isAttached(from)) return ASemaphore::WAIT_FAILED;
    return m_connectSem.timedWaitMs(timeoutMs);
}

void RP_VMAPI_LIB::releaseConnectSemaphore() { m_connectSem.release(); }

int RP_VMAPI_LIB::connectionStatusFor(int s) {
    switch (s) {
        case VMSessionStatus::LOGIN_SUCCEEDED:
        case VMSessionStatus::DISCONNECT_REQUESTED:
        case VMSessionStatus::RECONNECT_COMPLETED:
            return VMConstants::VMAPI_CONNECTED;
        case VMSessionStatus::LOGIN_FAILED_SERVER_NOT_AVAILABLE_CAN_PREEMPT:
        case VMSessionStatus::LOGIN_FAILED_CHANNEL_IN_USE_BY_LOCAL_USER_CAN_PREEMPT:
        case VMSessionStatus::LOGIN_FAILED_PEM_BLOCKAGE_USER_CAN_PREEMPT:
        case VMSessionStatus::LOGIN_FAILED_PEM_BLOCKAGE_BY_LOCAL_USER_CAN_PREEMPT:
            return VMConstants::VMAPI_CONNECTING;
        case VMSessionStatus::RECONNECTING:
            return VMConstants::VMAPI_RECONNECTING;
        default:
            return VMConstants::VMAPI_DISCONNECTED;
    }
}

VMSessionStatus* RP_VMAPI_LIB::getSessionStatus() {
    Pinned session = attached();
    if (!session) return nullptr;
    return session->copySessionStatus().release();
}

// ---- Connect ---------------------------------------------------------------

int RP_VMAPI_LIB::connect(VMConnectionInfo* settings, Callback callback) {
    const char* who = "RP_VMAPI_LIB::connect:";
    LogMessage("%s Entered.\n", who);
    RP_VMAPI_LIB* none = nullptr;
    if (g_lib.load() != this && !g_lib.compare_exchange_strong(none, this)) {
        LogMessage("%s another facade serves this process: one facade per process.\n", who);
        return VMConstants::API_INVALID_STATE;
    }
    uint64_t disconnectsBefore = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_disconnecting || m_connectionStatus.load() == VMConstants::VMAPI_DISCONNECTING)
            return VMConstants::API_ERROR;
        // One connect at a time; a running session is left exactly as it is.
        if (m_connecting || (m_current && !m_current->isStopped())) return VMConstants::API_INVALID_STATE;
        m_connecting = true;
        disconnectsBefore = m_disconnects;
    }
    struct Done {
        RP_VMAPI_LIB* lib;
        ~Done() {
            std::lock_guard<std::mutex> lock(lib->m_mutex);
            lib->m_connecting = false;
        }
    } done{this};

    m_skipDriveCallback.store(1);
    if (m_connectionStatus.load() != VMConstants::VMAPI_DISCONNECTED) {
        setConnectionStatus(VMConstants::VMAPI_DISCONNECTED);
        tw::Clock::sleepMs(1000);
    }
    const int waitSeconds =
        settings != nullptr && settings->getConnectTimeout() > 0 ? settings->getConnectTimeout() : DEFAULT_WAIT_SECONDS;
    // This connect's events, "connecting" first, go to its own callback (or
    // none), and a cancel from that very announcement counts.
    m_callback.store(callback);
    m_cancel.store(0);
    // Announced before the semaphore is taken: no callback runs under it.
    setConnectionStatus(VMConstants::VMAPI_CONNECTING);
    if (m_connectSem.timedWait(waitSeconds) != ASemaphore::WAIT_OBTAINED) {
        LogMessage("%s connect semaphore busy.\n", who);
        m_skipDriveCallback.store(0);
        setConnectionStatus(VMConstants::VMAPI_DISCONNECTED);
        return VMConstants::API_ERROR;
    }

    int result = VMConstants::API_SUCCESS;
    std::shared_ptr<ZELKSession> session;
    // The session's threads run (its connect succeeded).
    bool started = false;
    // A reconnection was asked for: its end is waited for even when it has
    // already replaced the connection (and with it the pending bit).
    bool forced = false;
    // The session could not be set up: told once the semaphore is given back.
    bool closed = false;
    if (settings == nullptr || settings->getIpAddress() == nullptr) {
        result = VMConstants::API_INVALID_ARGUMENT;
    } else {
        m_driveErrorStop.store(false);
        m_releasesNotDelivered.store(false);
        std::shared_ptr<ZELKSession> used;
        bool restated = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // A disconnect begun since this connect began (also one from the
            // callback of its own announcement) calls it off: a session
            // attached now would run with the state "disconnected", its login
            // answer ignored.
            if (!m_disconnecting && m_disconnects == disconnectsBefore) {
                // A session is connected once: one a connect was tried on
                // gives way to a fresh one (its drive list goes with it).
                if (!m_current || m_current->wasConnectAttempted()) {
                    used = std::move(m_current);
                    m_current = makeSession();
                }
                session = m_current;
                // A disconnect that ended since the state was set to
                // "connecting" left "disconnected": this session's login
                // answer must find "connecting".
                restated = m_connectionStatus.exchange(VMConstants::VMAPI_CONNECTING) != VMConstants::VMAPI_CONNECTING;
            }
        }
        if (restated) announceConnectionStatus();
        release(std::move(used));
        result = session ? connectSession(session, settings, callback, started, forced, closed)
                         : VMConstants::API_CANCELLED;
        // A disconnect took it away meanwhile, or a cancel was accepted: it
        // is not the connection asked for.
        if (result == VMConstants::API_SUCCESS && (!isAttached(session.get()) || m_cancel.load()))
            result = VMConstants::API_CANCELLED;
    }

    // Given back before the state is announced: no callback runs under it.
    m_connectSem.release();
    // "Connecting" was told at the start, to this connect's callback.
    if (result != VMConstants::API_SUCCESS) {
        m_skipDriveCallback.store(0);
        if (closed) {
            // The state change is announced before the event it causes.
            setConnectionStatus(VMConstants::VMAPI_DISCONNECTED);
            m_lastMessageCode.store(VMConstants::SESSION_CLOSED);
            tell(VMConstants::SESSION_CLOSED);
        } else if (m_connectionStatus.load() != VMConstants::VMAPI_DISCONNECTED) {
            setConnectionStatus(VMConstants::VMAPI_DISCONNECTED);
        }
    }

    // A connect that fails after the session started (login refused or not
    // answered, cancelled, detached) leaves nothing running: the session
    // stops (its stop takes the connect semaphore, hence after the release
    // above; a stop already under way is waited for), and the next connect
    // gets a fresh one.
    if (started && result != VMConstants::API_SUCCESS) {
        session->stopSession();
        session->waitStopped(int64_t(DEFAULT_WAIT_SECONDS) * 1000);
    }

    if (session && (forced || session->isClearTextReconnectPending())) {
        session->setReconnectAttemptTimeout(30000);
        session->waitForClearTextReconnect();
        if (session->getCancelReconnect())
            result = VMConstants::API_ERROR;
        else
            session->callSessionCallback(VMConstants::SESSION_STATUS);
        tw::Clock::sleepMs(1000);
    }
    LogMessage("%s result %d.\n", who, result);
    release(std::move(session));
    return result;
}

int RP_VMAPI_LIB::connectSession(const std::shared_ptr<ZELKSession>& session, VMConnectionInfo* settings,
                                 Callback callback, bool& started, bool& forced, bool& closed) {
    VMDriveList* list = session->getDriveListRef();
    // Cancelled from the "connecting" announcement: nothing is set up.
    if (m_cancel.load()) return VMConstants::API_CANCELLED;
    session->registerSessionCallback(&RP_VMAPI_LIB::loginCallback);
    session->registerDriveCallback(&RP_VMAPI_LIB::driveCallback);
    session->registerServerImageCallback(&RP_VMAPI_LIB::serverImageCallback);
    if (settings->getAskWhenPlain() != 0)
        session->registerPlainConnectionCallback(&RP_VMAPI_LIB::plainConnectionCallback);
    const int style = settings->getVMStyle();
    if (style == VMConnectionInfo::VM_STYLE_DEFAULT || style == VMConnectionInfo::VM_STYLE_LEGACY ||
        style == VMConnectionInfo::VM_STYLE_RDOC)
        session->registerCertificateCallback(&RP_VMAPI_LIB::certificateCallback);
    if (list != nullptr) list->registerCallback(&RP_VMAPI_LIB::driveCallback);
    m_serverImageList->registerCallback(&RP_VMAPI_LIB::serverImageCallback);
    session->setVMStyle(style);

    int result = session->connect(settings);
    started = result == VMConstants::API_SUCCESS;
    if (m_cancel.load()) return VMConstants::API_CANCELLED;
    if (result != VMConstants::API_SUCCESS) {
        closed = callback != nullptr;
        return result;
    }
    // Signals left by the set-up's events are not answers to the login.
    if (callback == nullptr) m_messageSem.timedWaitMs(0);
    if (m_cancel.load()) return VMConstants::API_CANCELLED;

    // The session's own copy: set-up may have changed the credential type.
    const VMConnectionInfo* info = session->getConnectionInfo();
    const int credentials = info->getCredentialType();
    // False when no login could be sent (settings it cannot carry).
    auto sendLogin = [&](uint8_t preempt) {
        if (credentials == VMConnectionInfo::CREDENTIALTYPE_RANDOMNUM)
            return session->sendLoginUser(nullptr, nullptr, preempt, info->getRandomClientNumber(),
                                          info->getRandomApplianceNumber(), nullptr, 0, 0);
        if (credentials == VMConnectionInfo::CREDENTIALTYPE_CERTIFICATE)
            return session->sendLoginUser(nullptr, nullptr, preempt, 0, 0, nullptr, 0, 0);
        return session->sendLoginUser(info->getPassword(), info->getUserId(), preempt, 0, 0, info->getApplianceID(),
                                      info->getAppliancePort(), info->getApplianceChannel());
    };
    // The wait also ends when the session is detached or cancelled.
    auto abandoned = [&] { return m_cancel.load() != 0 || !isAttached(session.get()) || session->isStopping(); };
    // A login answer counts once loginCallback has handled it (and set the
    // connection state from it): the status record is stored first.
    const uint64_t before = session->getSessionStatusGeneration();
    const uint64_t eventsBefore = m_loginEvents.load();
    auto answeredSince = [&](uint64_t generation, uint64_t events) {
        return session->getSessionStatusGeneration() != generation && m_loginEvents.load() != events;
    };
    if (!sendLogin(0)) {
        // Nothing was sent, so nothing will answer: no wait for the timeout.
        LogMessage("%s the login could not be built from the settings.\n", "RP_VMAPI_LIB::connect:");
        m_lastMessageCode.store(VMConstants::API_ERROR);
        return VMConstants::API_ERROR;
    }
    const int timeoutSeconds = info->getConnectTimeout() > 0 ? info->getConnectTimeout()
                                                              : VMConnectionInfo::DEFAULT_TIMEOUT_CONNECT;
    const int64_t timeoutMs = int64_t(timeoutSeconds) * 1000;

    if (session->isClearTextReconnectPending()) {
        const int64_t deadline = tw::Clock::nowMs() + timeoutMs;
        bool cancelled = false;
        while (!session->hasSessionStatus()) {
            if (m_cancel.load() || m_connectionStatus.load() == VMConstants::VMAPI_DISCONNECTING) {
                cancelled = true;
                break;
            }
            if (tw::Clock::nowMs() >= deadline) break;
            tw::Clock::sleepMs(500);
            if (m_cancel.load() || m_connectionStatus.load() == VMConstants::VMAPI_DISCONNECTING) {
                cancelled = true;
                break;
            }
        }
        if (cancelled) return VMConstants::API_CANCELLED;
        if (!session->hasSessionStatus()) return VMConstants::API_TIMEOUT;
        if (session->getSessionStatusCode(-1) == VMSessionStatus::LOGIN_SUCCEEDED) {
            session->waitForOTPResponse();
            session->forceReconnect();
            forced = true;
            return result;
        }
        return callback == nullptr ? VMConstants::API_ERROR : result;
    }
    if (callback != nullptr) return result;

    const int64_t deadline = tw::Clock::nowMs() + timeoutMs;
    const bool answered = waitForMessage(deadline, [&] { return abandoned() || answeredSince(before, eventsBefore); });
    if (m_cancel.load()) return VMConstants::API_CANCELLED;
    if (!answered || !answeredSince(before, eventsBefore)) {
        result = abandoned() ? VMConstants::API_ERROR : VMConstants::API_TIMEOUT;
        m_lastMessageCode.store(result);
        return result;
    }
    int status = session->getSessionStatusCode(-1);
    if (status == VMSessionStatus::LOGIN_FAILED_SERVER_NOT_AVAILABLE_CAN_PREEMPT && !abandoned()) {
        m_messageSem.timedWaitMs(1000);
        m_messageSem.timedWaitMs(3000);
        const uint64_t again = session->getSessionStatusGeneration();
        const uint64_t eventsAgain = m_loginEvents.load();
        if (!sendLogin(1)) return VMConstants::API_ERROR;
        const bool second = waitForMessage(tw::Clock::nowMs() + timeoutMs,
                                           [&] { return abandoned() || answeredSince(again, eventsAgain); });
        status = second && answeredSince(again, eventsAgain) ? session->getSessionStatusCode(-1) : -1;
    }
    result = status == VMSessionStatus::LOGIN_SUCCEEDED ? VMConstants::API_SUCCESS : VMConstants::API_ERROR;
    m_lastMessageCode.store(result);
    return result;
}

int RP_VMAPI_LIB::cancelConnect() {
    if (m_connectionStatus.load() != VMConstants::VMAPI_CONNECTING) return VMConstants::API_INVALID_STATE;
    m_cancel.store(1);
    Pinned session = attached();
    if (!session) return VMConstants::API_INVALID_STATE;
    session->cancelConnect();
    return VMConstants::API_SUCCESS;
}

// ---- Disconnect ------------------------------------------------------------

int RP_VMAPI_LIB::disconnect() {
    // Another facade's session is none of this one's business.
    if (g_lib.load() != this) return VMConstants::API_SUCCESS;
    {
        Pinned session = attached();
        if (session && session->isClearTextReconnectPending()) {
            session->setReconnectAttemptTimeout(30000);
            tw::Clock::sleepMs(1000);
        }
        if (session) {
            std::unique_ptr<VMSessionStatus> status = session->copySessionStatus();
            if (!(status && isPreemptStatus(status->getStatus())) &&
                m_connectionStatus.load() == VMConstants::VMAPI_CONNECTING)
                tw::Clock::sleepMs(100);
        }
    }
    // Announced before the lock below is taken: no callback runs under it.
    setConnectionStatus(VMConstants::VMAPI_DISCONNECTING);
    std::shared_ptr<ZELKSession> old;
    const bool stopped = disconnectSession(old);
    // Let go with no lock held: the last reference joins the session's
    // threads, and one of them may be inside a callback that calls here.
    release(std::move(old));
    announceConnectionStatus();
    if (stopped) {
        // The end of the session the application stopped, told once the stop
        // is over and nothing is held: the callback may connect again.
        m_lastMessageCode.store(VMConstants::SESSION_CLOSED);
        tell(VMConstants::SESSION_CLOSED);
    }
    return VMConstants::API_SUCCESS;
}

bool RP_VMAPI_LIB::disconnectSession(std::shared_ptr<ZELKSession>& old) {
    const char* who = "RP_VMAPI_LIB::disconnect:";
    // A second caller returns only once the first has finished. No callback
    // runs under it (the stop's events are the detached session's).
    std::lock_guard<std::recursive_mutex> serial(m_disconnectMutex);
    LogMessage("%s Entered.\n", who);
    bool stopped = false;
    m_skipDriveCallback.store(1);
    std::shared_ptr<ZELKSession> session;
    bool connecting = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_disconnecting = true;
        ++m_disconnects;
        session = m_current;
        connecting = m_connecting;
    }
    m_connectionStatus.store(VMConstants::VMAPI_DISCONNECTING);

    auto detach = [&] {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_current == session) m_current.reset();
    };
    if (session && !session->isStopped()) {
        detach();
        stopped = true;
        if (session->isReconnecting()) session->cancelReconnect();
        session->stopSession();
        // A connect still inside its wait gives the semaphore back once it
        // sees the session detached.
        const int connectSeconds = session->getConnectTimeout() > 0 ? session->getConnectTimeout() : DEFAULT_WAIT_SECONDS;
        const bool gotSemaphore = m_connectSem.timedWaitMs(int64_t(connectSeconds) * 2000 + 10000) ==
                                  ASemaphore::WAIT_OBTAINED;
        if (!gotSemaphore) LogMessage("%s connect semaphore not obtained, going on.\n", who);
        // A stop under way elsewhere is waited for, unless it runs on this
        // very thread (its announcement's callback disconnects) or is
        // telling the application, whose callback may wait for this call.
        if (!session->waitStopped(int64_t(DEFAULT_WAIT_SECONDS) * 1000))
            LogMessage("%s the stop goes on without this call.\n", who);
        signalMessage(VMConstants::SESSION_CLOSED);
        if (gotSemaphore) m_connectSem.release();
    } else if (session) {
        session->cancelConnect();
        // A session a connect was tried on (or is being tried on) is not
        // connected again: it goes now, with its cancel watch.
        if (connecting || session->wasConnectAttempted()) detach();
    }
    // Announced by disconnect once this lock is let go.
    m_connectionStatus.store(VMConstants::VMAPI_DISCONNECTED);
    m_skipDriveCallback.store(0);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_current) m_current = makeSession();
        m_disconnecting = false;
    }
    if (session && session->releaseOutcome() == ZELKSession::ReleaseOutcome::NotDelivered)
        m_releasesNotDelivered.store(true);
    old = std::move(session);
    return stopped;
}

// ---- Event handlers --------------------------------------------------------

void RP_VMAPI_LIB::loginCallback(int status) {
    RP_VMAPI_LIB* lib = g_lib.load();
    if (lib == nullptr) return;
    Pinned from = lib->eventSource();
    if (from.stale) return;
    std::unique_ptr<VMSessionStatus> copy = from ? from->copySessionStatus() : nullptr;
    m_skipDriveCallback.store(0);
    // The end of the session is "disconnected" whatever code the record
    // keeps to tell why (a refusal that may be preempted, a failed remap).
    if (copy) {
        int state = status == VMConstants::SESSION_CLOSED ? VMConstants::VMAPI_DISCONNECTED
                                                          : connectionStatusFor(copy->getStatus());
        // A reconnection is reconnecting until it is connected or over: its
        // refused one-time login is no new "connecting".
        if (state == VMConstants::VMAPI_CONNECTING && from && from->isReconnecting())
            state = VMConstants::VMAPI_RECONNECTING;
        // Told when it changes: the stop has already told "disconnected".
        if (state != lib->m_connectionStatus.load()) lib->setConnectionStatus(state);
    }
    lib->m_loginEvents.fetch_add(1);
    if (lib->m_callback.load() != nullptr) {
        lib->tell(status);
    } else {
        lib->signalMessage(VMConstants::SESSION_STATUS);
    }
}

void RP_VMAPI_LIB::driveCallback(int code) {
    RP_VMAPI_LIB* lib = g_lib.load();
    if (lib == nullptr) return;
    Pinned from = lib->eventSource();
    if (from.stale) return;
    if (m_skipDriveCallback.load() && from && from->isClearTextReconnectPending()) {
        from->setReconnectAttemptTimeout(30000);
        return;
    }
    const int state = lib->m_connectionStatus.load();
    if (state == VMConstants::VMAPI_DISCONNECTING || state == VMConstants::VMAPI_DISCONNECTED) return;
    LogMessage("%s code %d.\n", "RP_VMAPI_LIB::driveCallback:", code);
    lib->m_lastMessageCode.store(VMConstants::DRIVE_LIST_UPDATE);
    if (lib->m_callback.load() != nullptr) {
        lib->tell(VMConstants::DRIVE_LIST_UPDATE);
        return;
    }
    VMDriveList* list = from.list();
    if (list != nullptr && (list->getLastRemoteAction() == VMDriveList::DRIVE_ERROR ||
                            list->getLastRemoteAction() == VMDriveList::DRIVE_READ_ERROR)) {
        std::fputs("Exiting due to drive error\n", stdout);
        std::fflush(stdout);
        lib->m_driveErrorStop.store(true);
        from->stopSession();
    }
    lib->m_messageSem.release();
}

// Hands one event to the application's callback, or wakes a callback-less waiter.
void RP_VMAPI_LIB::forwardEvent(int code) {
    RP_VMAPI_LIB* lib = g_lib.load();
    if (lib == nullptr) return;
    if (lib->eventSource().stale) return;
    lib->m_lastMessageCode.store(code);
    if (lib->m_callback.load() != nullptr)
        lib->tell(code);
    else
        lib->m_messageSem.release();
}

void RP_VMAPI_LIB::plainConnectionCallback(int) { forwardEvent(VMConstants::PLAIN_CONNECTION); }

void RP_VMAPI_LIB::serverImageCallback(int) { forwardEvent(VMConstants::SERVER_IMAGE_LIST_UPDATED); }

void RP_VMAPI_LIB::certificateCallback(int) {
    RP_VMAPI_LIB* lib = g_lib.load();
    if (lib == nullptr) return;
    Pinned from = lib->eventSource();
    if (from.stale) return;
    lib->m_lastMessageCode.store(VMConstants::CERTIFICATE_RETURNED);
    auto info = std::make_unique<VMCertificateInfo>();
    if (from) from->getCertificateInfo(info.get());
    {
        std::lock_guard<std::mutex> lock(lib->m_mutex);
        lib->m_certificateInfo = std::move(info);
    }
    if (lib->m_callback.load() != nullptr)
        lib->tell(VMConstants::CERTIFICATE_RETURNED);
    else
        lib->m_messageSem.release();
}
