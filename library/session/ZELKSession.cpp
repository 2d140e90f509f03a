#include "session/ZELKSession.h"

#include <cstdio>
#include <cstring>

#include <openssl/x509.h>

#include "api/VMCertificateInfo.h"
#include "api/VMConnectionInfo.h"
#include "api/VMConstants.h"
#include "api/VMSessionStatus.h"
#include "base/SessionError.h"
#include "base/ByteStream.h"
#include "base/DebugLog.h"
#include "device/VMDriveList.h"
#include "device/VMIO.h"
#include "device/VMLocalDrive.h"
#include "platform/Clock.h"
#include "protocol/Connection.h"
#include "protocol/LoginCertificateMessage.h"
#include "protocol/LoginMessage.h"
#include "protocol/PacketReceiver.h"
#include "protocol/PreemptResponse.h"
#include "protocol/ProtocolTUVO.h"
#include "protocol/RandomLoginMessage.h"
#include "protocol/SessionClose.h"
#include "protocol/ZELKPacket.h"
#include "session/CancelConnectThread.h"
#include "session/EventContext.h"
#include "session/FindDrivesThread.h"
#include "session/HeartBeatThread.h"
#include "session/ReceiveThread.h"
#include "session/ReconnectThread.h"
#include "session/RequestProcessor.h"
#include "session/SendThread.h"
#include "session/ServerImageManager.h"
#include "session/SessionHost.h"
#include "session/WatchDriveThread.h"
#include "tls/ASocket.h"
#include "tls/CertHandler.h"
#include "tls/CertificatePrompt.h"
#include "tls/UnverifiedCertificateNotice.h"

namespace {

// The certificate answer that means "nobody has answered yet".
constexpr int NO_CERT_RESPONSE = -1;

}  // namespace

ZELKSession::ZELKSession(SessionHost* vmAPI, VMDriveList* driveList, VMServerImageList* serverImageList)
    : m_vmAPI(vmAPI), m_driveList(driveList), m_serverImageList(serverImageList) {
    m_serverImageManager = std::make_unique<ServerImageManager>(this);
    m_requestProcessor = std::make_unique<RequestProcessor>(vmAPI, this, driveList);
    m_certSem = std::make_unique<ASemaphore>();
    m_connectTimeout.store(30);
    m_sendThread = std::make_unique<SendThread>(this);
    m_receiveThread = std::make_unique<ReceiveThread>(this);
    adopt(m_sendThread.get());
    adopt(m_receiveThread.get());
    // No status record until the server answers a login: an empty one would
    // read as a successful login.
    LogMessage("%s Created %p.\n", "ZELKSession::ZELKSession:", static_cast<void*>(this));
}

ZELKSession::ZELKSession(SessionHost* vmAPI, std::shared_ptr<VMDriveList> driveList,
                         VMServerImageList* serverImageList)
    : ZELKSession(vmAPI, driveList.get(), serverImageList) {
    m_ownedDriveList = std::move(driveList);
}

ZELKSession::~ZELKSession() {
    const char* who = "ZELKSession::~ZELKSession:";
    LogMessage("%s Entered.\n", who);
    m_lifecycle.close();
    m_reconnectAvailable.store(0);
    {
        // A thread that creates another checks the stop under this lock:
        // after it, none is created any more and the pointers stay.
        std::lock_guard<std::mutex> fence(m_threadMutex);
    }
    try {
        m_OTPSem.release();
        m_SessIDSem.release();
        m_CTRSem.release();
        // The close below is ours: the receive thread must not report it as
        // the peer's.
        if (m_receiveThread) m_receiveThread->stopThread();
        std::shared_ptr<ASocket> socket = getSocket();
        if (socket && socket->isOpen()) {
            closeSocket();
            tw::Clock::sleepMs(5000);
        } else {
            closeSocket();
        }
        socket.reset();
        // Stop in this order; a blocked read already ended with the shutdown.
        AThread* stopOrder[] = {m_findDrivesThread.get(), m_watchDriveThread.get(), m_heartBeatThread.get(),
                                m_reconnectThread.get(), m_receiveThread.get(), m_sendThread.get(),
                                m_cancelConnectThread.get()};
        // Ended ones too: a stopped thread is never started again.
        for (AThread* t : stopOrder)
            if (t != nullptr) t->stopThread();
        // Every created thread is joined exactly once before its object goes;
        // the reconnect thread before the receive and send threads it may
        // still resume or start again.
        AThread* joinOrder[] = {m_heartBeatThread.get(), m_reconnectThread.get(), m_receiveThread.get(),
                                m_sendThread.get(), m_findDrivesThread.get(), m_watchDriveThread.get(),
                                m_cancelConnectThread.get()};
        for (AThread* t : joinOrder)
            if (t != nullptr) t->join();
        m_heartBeatThread.reset();
        m_receiveThread.reset();
        m_sendThread.reset();
        m_reconnectThread.reset();
        m_findDrivesThread.reset();
        m_watchDriveThread.reset();
        m_cancelConnectThread.reset();
        m_serverImageManager.reset();
        m_certSem->release();
        m_certSem->close();
        {
            std::lock_guard<std::mutex> lock(m_stateMutex);
            m_sessionStatus.reset();
            m_otpUser.reset();
            m_otpPassword.reset();
        }
        m_requestProcessor.reset();
        std::lock_guard<std::mutex> lock(m_tuvoMutex);
        m_connection.reset();
        m_tuvo.reset();
        m_testStream.reset();
    } catch (...) {
        LogMessage("%s failure occured\n", who);
    }
    m_CTRSem.close();
    m_OTPSem.close();
    m_SessIDSem.close();
}

// ---- Callbacks and small state ---------------------------------------------

void ZELKSession::registerSessionCallback(Callback cb) {
    m_vmSessionCallback.store(cb);
    LogMessage("%s callback registered\n", "ZELKSession::registerSessionCallback:");
}

void ZELKSession::registerDriveCallback(Callback cb) {
    m_driveCallback.store(cb);
    LogMessage("%s callback registered\n", "ZELKSession::registerDriveCallback:");
}

void ZELKSession::registerServerImageCallback(Callback cb) {
    m_serverImageCallback.store(cb);
    LogMessage("%s callback registered\n", "ZELKSession::registerServerImageCallback:");
}

void ZELKSession::registerCertificateCallback(Callback cb) {
    m_certificateCallback.store(cb);
    LogMessage("%s callback registered\n", "ZELKSession::registerCertificateCallback:");
}

void ZELKSession::registerPlainConnectionCallback(Callback cb) {
    m_plainConnectionCallback.store(cb);
    LogMessage("%s callback registered\n", "ZELKSession::registerPlainConnectionCallback:");
}

void ZELKSession::callSessionCallback(int code) {
    EventContext::SessionScope scope(this);
    if (Callback cb = m_vmSessionCallback.load()) cb(code);
}

void ZELKSession::callDriveCallback(int code) {
    EventContext::SessionScope scope(this);
    if (Callback cb = m_driveCallback.load()) cb(code);
}

void ZELKSession::callServerImageCallback(int code) {
    EventContext::SessionScope scope(this);
    if (Callback cb = m_serverImageCallback.load()) cb(code);
}

void ZELKSession::adopt(AThread* thread) {
    if (thread != nullptr) thread->setOwner(this);
}

bool ZELKSession::isConsoleStyle() const {
    const int s = m_vmStyle.load();
    return s == VMConnectionInfo::VM_STYLE_MOSKA || s == VMConnectionInfo::VM_STYLE_MOSKA_RDOC1 ||
           s == VMConnectionInfo::VM_STYLE_MOSKA_RDOC2;
}

void ZELKSession::print(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

int64_t ZELKSession::nowSeconds() { return tw::Clock::nowMs() / 1000; }

void ZELKSession::setOTPCredentials(const char* user, const char* password) {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_otpUser = user ? std::optional<std::string>(user) : std::nullopt;
    m_otpPassword = password ? std::optional<std::string>(password) : std::nullopt;
}

std::optional<std::string> ZELKSession::getOTPUser() {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_otpUser;
}

std::optional<std::string> ZELKSession::getOTPPassword() {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_otpPassword;
}

HeartBeatThread* ZELKSession::getHeartBeatThread() {
    std::lock_guard<std::mutex> lock(m_threadMutex);
    return m_heartBeatThread.get();
}

ReconnectThread* ZELKSession::getReconnectThread() {
    std::lock_guard<std::mutex> lock(m_threadMutex);
    return m_reconnectThread.get();
}

FindDrivesThread* ZELKSession::getFindDrivesThread() {
    std::lock_guard<std::mutex> lock(m_threadMutex);
    return m_findDrivesThread.get();
}

WatchDriveThread* ZELKSession::getWatchDriveThread() {
    std::lock_guard<std::mutex> lock(m_threadMutex);
    return m_watchDriveThread.get();
}

CancelConnectThread* ZELKSession::getCancelConnectThread() {
    std::lock_guard<std::mutex> lock(m_threadMutex);
    return m_cancelConnectThread.get();
}

bool ZELKSession::hasRun() const { return m_receiveThread && m_receiveThread->wasStarted(); }

bool ZELKSession::ended() const { return isStopping() || (isStopped() && hasRun()); }

// ---- Socket ----------------------------------------------------------------

std::shared_ptr<ASocket> ZELKSession::getSocket() {
    std::lock_guard<std::mutex> lock(m_tuvoMutex);
    if (!m_connection) return nullptr;
    return std::shared_ptr<ASocket>(m_connection, m_connection->socket());
}

std::shared_ptr<ByteStream> ZELKSession::getStream() {
    std::lock_guard<std::mutex> lock(m_tuvoMutex);
    if (m_testStream) return m_testStream;
    if (!m_connection) return nullptr;
    return std::shared_ptr<ByteStream>(m_connection, m_connection->socket());
}

std::optional<SetupResult> ZELKSession::setupResult() {
    std::lock_guard<std::mutex> lock(m_tuvoMutex);
    return m_setup;
}

void ZELKSession::adoptConnection(ProtocolTUVO& setup) {
    std::shared_ptr<Connection> connection = setup.takeConnection();
    if (!connection) return;
    m_clearTextReconnect.store(connection->result().clearTextReconnect);
    std::lock_guard<std::mutex> lock(m_tuvoMutex);
    m_setup = connection->result();
    m_connection = std::move(connection);
}

std::shared_ptr<ProtocolTUVO> ZELKSession::getTuvo() {
    std::lock_guard<std::mutex> lock(m_tuvoMutex);
    return m_tuvo;
}

void ZELKSession::setStreamForTesting(std::shared_ptr<ByteStream> stream, std::function<void()> onClose) {
    std::lock_guard<std::mutex> lock(m_tuvoMutex);
    m_testStream = std::move(stream);
    m_testStreamClose = std::move(onClose);
}

void ZELKSession::startForTesting() {
    m_lifecycle.beginRunning();
    m_receiveThread->start();
    m_sendThread->start();
}

void ZELKSession::closeSocket() {
    std::shared_ptr<Connection> connection;
    std::function<void()> closeTest;
    {
        std::lock_guard<std::mutex> lock(m_tuvoMutex);
        connection = std::move(m_connection);
        m_connection.reset();
        closeTest = std::move(m_testStreamClose);
        m_testStreamClose = nullptr;
        m_testStream.reset();
    }
    // A thread inside a read or write on it returns; the object goes with
    // its last holder.
    if (connection) connection->close();
    if (closeTest) closeTest();
}

void ZELKSession::closeMedia() {
    if (m_driveList == nullptr) return;
    // Nothing is mapped any more once stopping is set (a map request checks
    // it under this lock before it keeps the medium it opened). The
    // mappings themselves are left as they are: only the media close.
    std::lock_guard<std::recursive_mutex> lock(m_mappingMutex);
    const int n = m_driveList->getNumberOfLocalDrives();
    for (int i = 0; i < n; ++i) {
        VMLocalDrive* ld = m_driveList->getLocalDriveAt(i);
        if (ld == nullptr) break;
        if (ld->getFileHandle() != VMIO::INVALID_HANDLE) {
            if (ld->isDrive()) VMIO::UnlockCD(ld->getFileHandle());
            VMIO::CloseDrive(ld->getFileHandle(), ld->isLocked() != 0);
            ld->setFileHandle(VMIO::INVALID_HANDLE);
            ld->setLocked(0);
        }
        m_driveList->releaseLocalDrive(ld);
    }
}

int ZELKSession::getPeerTuvoVersion() {
    const std::optional<SetupResult> setup = setupResult();
    return setup ? setup->peerTuvoVersion : 0;
}

// ---- Connect and login -----------------------------------------------------

int ZELKSession::connect(const VMConnectionInfo* settings) {
    LogMessage("%s Entered.\n", "ZELKSession::connect:");
    if (isStopping()) return VMConstants::API_ERROR;
    if (getSocket()) return VMConstants::API_ERROR;
    if (settings == nullptr) return VMConstants::API_INVALID_ARGUMENT;
    // Marks the connect as tried and forgets a cancel of an earlier one.
    if (!m_lifecycle.beginSetup()) return VMConstants::API_ERROR;
    VMConnectionInfo* info = adoptSettings(settings);
    std::shared_ptr<ProtocolTUVO> setup = makeSetup(info, true);
    {
        std::lock_guard<std::mutex> lock(m_tuvoMutex);
        m_tuvo = setup;
        m_setup = SetupResult{};
    }
    m_clearTextReconnect.store(info->getSecureVMedia() != 0);
    if (info->getWaitOnCancel() != 0) startCancelWatch(*setup);
    const int outcome = runFirstSetup(*info, *setup);
    if (outcome != VMConstants::API_SUCCESS) {
        m_lifecycle.enter({SessionLifecycle::Phase::SettingUp}, SessionLifecycle::Phase::Stopped);
        return outcome;
    }
    return startSessionThreads();
}

VMConnectionInfo* ZELKSession::adoptSettings(const VMConnectionInfo* settings) {
    // Only this thread touches the copies until the threads start.
    m_settingsCopies.push_back(std::make_unique<VMConnectionInfo>(settings));
    VMConnectionInfo* info = m_settingsCopies.back().get();

    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_sessionStatus.reset();
    }
    // Left set by an earlier connect of this session (its login, or a prompt
    // answered): the cancel-connect watch of this one must not end at once.
    m_connectDone.store(0);
    m_promptState.store(0);
    m_connectionInfo.store(info);

    m_reconnectAttemptTimeout.store(info->getReconnectTimeout());
    m_reconnectCheckTimeout.store(30);
    m_reconnectAvailable.store(m_reconnectAttemptTimeout.load() > 0 ? 1 : 0);
    m_reconnectMethod.store(info->getReconnectMethod());
    m_floppyReversed.store(info->isFloppyReversed() != 0 ? 1 : 0);
    m_heartbeatTimeout.store(info->getHeartbeatTimeout());
    m_connectTimeout.store(info->getConnectTimeout());

    m_quiet.store(1);
    if (isConsoleStyle()) {
        m_quiet.store(0);
        std::printf(" Connecting to: %s at port %i\n", info->getIpAddress() ? info->getIpAddress() : "",
                    info->getPort());
        std::fflush(stdout);
    }
    return info;
}

// The first connection asks the application about plain text; a
// reconnection does not. The same settings otherwise.
std::shared_ptr<ProtocolTUVO> ZELKSession::makeSetup(const VMConnectionInfo* info, bool firstConnection) {
    ProtocolTUVO::PlainTextCallback plain;
    if (Callback cb = m_plainConnectionCallback.load(); cb != nullptr && firstConnection) plain = cb;
    const char* address = info != nullptr && info->getIpAddress() != nullptr ? info->getIpAddress() : "";
    auto setup = std::make_shared<ProtocolTUVO>(address, m_quiet.load(), this, info != nullptr ? info->getPort() : 0,
                                                info != nullptr && info->forceEncryption() != 0, plain,
                                                firstConnection && info != nullptr ? info->getCallbackTimeout() : 0);
    if (info == nullptr) return setup;
    setup->setConnectionInfo(info);
    setup->setClearTextReconnect(info->getSecureVMedia() != 0);
    setup->setCipherList(info->getCipherList());
    setup->setClientCertificate(static_cast<X509*>(info->getPrivateCert()),
                                static_cast<EVP_PKEY*>(info->getCertKey()));
    if (info->getCredentialType() == VMConnectionInfo::CREDENTIALTYPE_CERTIFICATE &&
        (info->getPrivateCert() != nullptr || info->getCertKey() != nullptr))
        setup->setCapabilities(8);
    if (!firstConnection) {
        std::lock_guard<std::mutex> lock(m_acceptedCertMutex);
        setup->setSessionCertificate(m_acceptedCert.get());
    }
    return setup;
}

void ZELKSession::startCancelWatch(ProtocolTUVO& setup) {
    std::unique_ptr<CancelConnectThread> old;
    {
        std::lock_guard<std::mutex> lock(m_threadMutex);
        old = std::move(m_cancelConnectThread);
    }
    if (old) {
        old->stopThread();
        old->join();
        // An old watch stopped after its connect had finished cancels
        // "the" connect: that must not be this one.
        m_lifecycle.clearCancel();
        setup.setCancelConnect(false);
    }
    auto thread = std::make_unique<CancelConnectThread>();
    thread->setSession(this);
    adopt(thread.get());
    std::lock_guard<std::mutex> lock(m_threadMutex);
    m_cancelConnectThread = std::move(thread);
    m_cancelConnectThread->start();
}

int ZELKSession::runFirstSetup(VMConnectionInfo& info, ProtocolTUVO& setup) {
    const char* who = "ZELKSession::connect:";
    // Set-up runs on this thread; only the connecting thread touches the
    // object's socket until it is published below.
    ASocket* socket = nullptr;
    bool threw = false;
    try {
        socket = setup.getSocket(m_reconnectMethod.load() == 1 ? 1 : 2);
    } catch (const SessionError& error) {
        LogMessage("%s failed to setup ASocket! %s\n", who, error.what());
        threw = true;
    } catch (...) {
        LogMessage("%s failed to setup ASocket!\n", who);
        threw = true;
    }
    if (!threw) {
        if (isConnectCancelled()) {
            // The connection set-up made must not stay open behind a cancel.
            if (socket != nullptr) setup.closeSocket();
            return VMConstants::API_CANCELLED;
        }
        if (socket == nullptr) return VMConstants::API_ERROR;
        if (!adoptFirstConnection(info, setup)) {
            setup.closeSocket();
            return VMConstants::API_ERROR;
        }
    }
    if (!getSocket()) {
        LogMessage("%s Connection Failed.\n", who);
        if (CertHandler::getState() == CertHandler::STATE_CANCEL || isConnectCancelled())
            return VMConstants::API_CANCELLED;
        return VMConstants::API_ERROR;
    }
    if (isConnectCancelled()) {
        closeSocket();
        return VMConstants::API_CANCELLED;
    }
    return VMConstants::API_SUCCESS;
}

bool ZELKSession::adoptFirstConnection(VMConnectionInfo& info, ProtocolTUVO& setup) {
    const char* who = "ZELKSession::connect:";
    const bool secure = setup.isSecure();
    // In clear text the clear-text-reconnect bit moves the session to a new
    // connection, which must be encrypted, before anything else is done:
    // the one-time pair is the only credential that session ever needs.
    const bool moveToTls = !secure && setup.getClearTextReconnect() && setup.isReconnectOffered();
    m_secure.store(secure ? 1 : 0);
    m_serverHeartbeat.store(setup.getFirstTimeout());
    // Reconnection needs the server's offer, TLS and a positive attempt timeout.
    const bool offered = setup.isReconnectCapable();
    m_reconnectAvailable.store((offered && secure && m_reconnectAttemptTimeout.load() > 0) || moveToTls ? 1 : 0);
    if (!secure && !moveToTls) LogMessage("%s DISABLE RECONNECT - Not Secure\n", who);
    // The clear-text-reconnect bit asks for a reconnection at once; when
    // none can happen the bit would only hold back the drive list and the
    // drive events for good.
    if (setup.getClearTextReconnect() && !m_reconnectAvailable.load()) {
        // Secure media asked for and agreed to, but no way to encryption:
        // nothing may be served over this connection.
        if (!secure && info.getSecureVMedia() != 0) {
            LogMessage("%s secure virtual media agreed, but no reconnection to move it to TLS.\n", who);
            return false;
        }
        LogMessage("%s clear-text reconnect not available, carrying on without it.\n", who);
        setup.setClearTextReconnect(false);
    }
    if (info.getCredentialType() == VMConnectionInfo::CREDENTIALTYPE_CERTIFICATE && !secure)
        info.setCredentialType(VMConnectionInfo::CREDENTIALTYPE_RANDOMNUM);
    keepAcceptedCertificate(setup, true);
    adoptConnection(setup);
    return true;
}

void ZELKSession::keepAcceptedCertificate(ProtocolTUVO& setup, bool firstConnection) {
    X509* accepted = setup.takeAcceptedCertificate();
    if (accepted == nullptr && !firstConnection) return;
    std::lock_guard<std::mutex> lock(m_acceptedCertMutex);
    m_acceptedCert.reset(accepted, X509_free);
}

int ZELKSession::startSessionThreads() {
    // Running before the threads start: they leave their loops once it is over.
    m_lifecycle.beginRunning();
    m_receiveThread->start();
    m_sendThread->start();
    if (!m_receiveThread->wasStarted() || !m_sendThread->wasStarted()) {
        LogMessage("%s thread start failed.\n", "ZELKSession::connect:");
        m_lifecycle.enter({SessionLifecycle::Phase::Running}, SessionLifecycle::Phase::Stopped);
        return VMConstants::API_ERROR;
    }
    return VMConstants::API_SUCCESS;
}

bool ZELKSession::sendLoginUser(const char* password, const char* userId, uint8_t preempt, int clientRandom,
                                int applianceRandom, const char* applianceId, int appliancePort,
                                int applianceChannel) {
    const char* who = "ZELKSession::sendLoginUser:";
    // Not sent for want of a connection: the wait for the answer ends with
    // the session, as for a login lost on the way.
    if (isStopping()) return true;
    if (!getStream()) {
        LogMessage("%s no socket.\n", who);
        return true;
    }
    VMConnectionInfo* info = m_connectionInfo.load();
    const int credentials = info != nullptr ? info->getCredentialType() : VMConnectionInfo::CREDENTIALTYPE_LOGIN;
    std::unique_ptr<ZELKPacket> packet;
    if (credentials == VMConnectionInfo::CREDENTIALTYPE_RANDOMNUM) {
        packet = std::make_unique<RandomLoginMessage>(uint32_t(clientRandom), uint32_t(applianceRandom), preempt != 0);
    } else if (credentials == VMConnectionInfo::CREDENTIALTYPE_CERTIFICATE) {
        packet = std::make_unique<LoginCertificateMessage>();
    } else {
        const std::optional<SetupResult> setup = setupResult();
        const int version = setup ? setup->zelkMajor * 100 + setup->zelkMinor : 114;
        auto login = std::make_unique<LoginMessage>(version);
        try {
            login->setCredentials(userId, password);
            if (applianceId != nullptr && applianceId[0] != '\0') {
                login->setRipId(applianceId);
                login->setAppliance(appliancePort, applianceChannel);
            }
        } catch (const SessionError& error) {
            LogMessage("%s login not sent: %s\n", who, error.what());
            return false;
        }
        login->setPreempt(preempt != 0);
        packet = std::move(login);
    }
    m_receiveThread->getReceiver().setExpectingLogin(true);
    m_sendThread->send(packet.release());
    if (preempt != 0 || isConnectCancelled()) return true;
    if (m_reconnectAvailable.load() && m_reconnectMethod.load() == 1) m_heartbeatTimeout.store(0);
    if (m_heartbeatTimeout.load() > 0) startHeartBeatThread();
    return true;
}

void ZELKSession::startHeartBeatThread() {
    std::lock_guard<std::mutex> lock(m_threadMutex);
    if (m_heartBeatThread || ended()) return;
    m_heartBeatThread = std::make_unique<HeartBeatThread>(this);
    adopt(m_heartBeatThread.get());
    m_heartBeatThread->start();
}

void ZELKSession::StartLoginSuccessfulThreads() {
    const char* who = "ZELKSession::StartLoginSuccessfulThreads:";
    m_connectDone.store(1);
    if (ended() || isConnectCancelled()) return;
    if (m_waitingForVDiskInfoResponse.load()) {
        LogMessage("%s Waiting for m_waitingForVDiskInfoResponse before starting threads\n", who);
        m_startThreadsPending.store(1);
        return;
    }
    VMConnectionInfo* info = m_connectionInfo.load();
    const int method = info != nullptr ? info->getRunFindDrivesMethod() : VMConnectionInfo::RUN_FINDDRIVES_NEVER;
    {
        std::lock_guard<std::mutex> lock(m_threadMutex);
        if (ended()) return;
        if (!m_findDrivesThread && method == VMConnectionInfo::RUN_FINDDRIVES_ALWAYS) {
            m_findDrivesThread = std::make_unique<FindDrivesThread>(this);
            adopt(m_findDrivesThread.get());
            m_findDrivesThread->start();
        }
        if (!m_watchDriveThread) {
            m_watchDriveThread = std::make_unique<WatchDriveThread>(m_vmAPI, this);
            adopt(m_watchDriveThread.get());
            m_watchDriveThread->start();
        }
    }
    if (isConnectCancelled()) return;
    if (method == VMConnectionInfo::RUN_FINDDRIVES_ONCE) runFindDrives(m_driveList);
    if (isConnectCancelled()) return;
    {
        std::lock_guard<std::mutex> lock(m_threadMutex);
        if (ended()) return;
        if ((m_reconnectAvailable.load() || isVersionWordAbove0101()) && !m_reconnectThread) {
            LogMessage("%s Instaciating ReconnectThread: m_reconnectCheckTimeout=%i\n", who,
                       m_reconnectCheckTimeout.load());
            m_reconnectThread = std::make_unique<ReconnectThread>(m_reconnectCheckTimeout.load(),
                                                                  uint8_t(m_reconnectAvailable.load() ? 1 : 0), this);
            adopt(m_reconnectThread.get());
            m_reconnectThread->start();
        }
    }
    m_CTRSem.release();
}

void ZELKSession::receivedVDiskInfoResponse() {
    LogMessage("%s Received VDisk Info reponse.\n", "ZELKSession::receivedVDiskInfoResponse:");
    m_waitingForVDiskInfoResponse.store(0);
    m_vdiskInfoRequestTime.store(0);
    if (m_startThreadsPending.exchange(0)) StartLoginSuccessfulThreads();
}

// ---- Status record ---------------------------------------------------------

void ZELKSession::setSessionStatus(VMSessionStatus* status) {
    std::unique_ptr<VMSessionStatus> record(status);
    std::string cipher, protocol;
    bool tls = false;
    if (record) {
        std::shared_ptr<ASocket> socket = getSocket();
        if (socket && socket->isSslHandshakeOk()) {
            tls = true;
            cipher = socket->getCipherName();
            protocol = socket->getProtocolName();
        }
        if (isConnectCancelled()) record->setStatus(VMSessionStatus::VM_SESSION_CLOSED);
        record->setSecureCipher(tls ? cipher.c_str() : nullptr);
        record->setSecureProtocol(tls ? protocol.c_str() : nullptr);
    }
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_sessionStatus = std::move(record);
    m_statusGeneration.fetch_add(1);
}

std::unique_ptr<VMSessionStatus> ZELKSession::copySessionStatus() {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    if (!m_sessionStatus) return nullptr;
    m_sessionStatus->setReconnecting(isReconnecting());
    m_sessionStatus->setEncrypted(m_secure.load());
    return std::make_unique<VMSessionStatus>(*m_sessionStatus);
}

bool ZELKSession::hasSessionStatus() {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_sessionStatus != nullptr;
}

int ZELKSession::getSessionStatusCode(int fallback) {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_sessionStatus ? m_sessionStatus->getStatus() : fallback;
}

bool ZELKSession::setSessionStatusCode(int status) {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    if (!m_sessionStatus) return false;
    m_sessionStatus->setStatus(status);
    return true;
}

void ZELKSession::sendPreemptResponse(int answer) {
    if (isStopping() || !m_sendThread) return;
    sendPacket(new PreemptResponse(answer == VMConstants::PREEMPT_DENY));
}

int ZELKSession::isVersionAbove1_1() {
    const std::optional<SetupResult> setup = setupResult();
    if (!setup) return 0;
    const int major = setup->zelkMajor;
    const int minor = setup->zelkMinor;
    return ((major == 1 && minor > 1) || major > 2) ? 1 : 0;
}

int ZELKSession::isVersionWordAbove0101() {
    const std::optional<SetupResult> setup = setupResult();
    return setup && setup->peerTuvoVersion >= 0x0102 ? 1 : 0;
}

void ZELKSession::sendPacket(ZELKPacket* packet) {
    std::unique_ptr<ZELKPacket> owned(packet);
    if (!owned || isStopping() || !m_sendThread) return;
    m_sendThread->send(owned.release());
}

void ZELKSession::sendPacketWhileStopping(ZELKPacket* packet) {
    std::unique_ptr<ZELKPacket> owned(packet);
    if (!owned || !m_sendThread) return;
    m_sendThread->send(owned.release());
}

int ZELKSession::countMappedDrives() {
    if (m_driveList == nullptr) return 0;
    std::lock_guard<std::recursive_mutex> lock(m_mappingMutex);
    int mapped = 0;
    const int n = m_driveList->getNumberOfLocalDrives();
    for (int i = 0; i < n; ++i) {
        VMLocalDrive* ld = m_driveList->getLocalDriveAt(i);
        if (ld == nullptr) break;
        if (ld->getMappedTo() != -1) ++mapped;
        m_driveList->releaseLocalDrive(ld);
    }
    return mapped;
}

// ---- Stop and teardown -----------------------------------------------------

int ZELKSession::cancelConnect() {
    LogMessage("%s Entered.\n", "ZELKSession::cancelConnect:");
    m_OTPSem.release();
    m_SessIDSem.release();
    m_CTRSem.release();
    m_lifecycle.requestCancel();
    if (std::shared_ptr<ProtocolTUVO> tuvo = getTuvo()) {
        tuvo->setCancelConnect(true);
        // A plain-text question still open is answered with a refusal.
        tuvo->setPlainTextResponse(0);
    }
    cancelAttempt();
    // A certificate question still open ends as CANCEL (the flag is set first).
    m_certSem->release();
    return VMConstants::API_SUCCESS;
}

void ZELKSession::cancelAttempt() {
    std::shared_ptr<ProtocolTUVO> attempt;
    {
        std::lock_guard<std::mutex> lock(m_tuvoMutex);
        attempt = m_attemptTuvo;
    }
    if (attempt) attempt->setCancelConnect(true);
}

bool ZELKSession::promptAbandoned() const {
    return isConnectCancelled() || isStopping() ||
           (isReconnecting() && getCancelReconnect());
}

void ZELKSession::sendCloseConnection() {
    if (!m_reconnectAvailable.load() || !m_sendThread) return;
    sendPacketWhileStopping(new SessionClose(uint32_t(m_sessionId.load())));
}

void ZELKSession::waitEnded(AThread* thread, const char* name) {
    // Never for the calling thread itself (it ends once the stop returns).
    if (thread == nullptr || thread->isCurrentThread()) return;
    // A thread inside the application's callback is not waited for: the
    // callback may be waiting for the caller. The destructor joins it.
    if (!thread->waitEndedOrAway(THREAD_STOP_WAIT_MS) && thread->isRunning() && !thread->isAway())
        LogMessage("%s %s still running after %lld ms.\n", "ZELKSession::stopSession:", name,
                   static_cast<long long>(THREAD_STOP_WAIT_MS));
}

void ZELKSession::stopSession() {
    const char* who = "ZELKSession::stopSession:";
    // One teardown per session, whoever asks first; a later call returns at
    // once (the facade's disconnect waits for the stop itself, see
    // waitStopped). What the stop was stopping from decides the close.
    const bool wasReconnecting = isReconnecting();
    if (!m_lifecycle.beginStop()) return;
    LogMessage("%s Entered.\n", who);
    // What the stop asks of the facade it asks for this session, on whatever
    // thread it runs: once detached, the session no longer speaks for it.
    EventContext::SessionScope scope(this);

    // The receive thread first, so no new request is served while drives go.
    // When this runs on it (a handler stopped the session), it ends after
    // the handler returns; one inside the application's callback is not
    // waited for.
    ReceiveThread* receive = m_receiveThread.get();
    if (receive != nullptr) {
        receive->stopThread();
        if (!receive->isCurrentThread())
            receive->waitUntil(THREAD_STOP_WAIT_MS, [receive] { return !receive->isProcessing() || receive->isAway(); });
    }

    m_lifecycle.callOffReconnect();
    m_OTPSem.release();
    m_SessIDSem.release();
    m_CTRSem.release();
    // A reconnection may be inside its set-up or its certificate question.
    cancelAttempt();
    m_certSem->release();

    ReconnectThread* reconnectThread = getReconnectThread();
    if (reconnectThread != nullptr) {
        reconnectThread->stopThread();
        cancelReconnect();
    }

    // Announced before the semaphore is taken: no callback runs under it. A
    // disconnect from that callback does not wait for this stop (the facade
    // marks the stopper away while the application has it).
    if (m_vmAPI != nullptr) m_vmAPI->setConnectionStatus(VMConstants::VMAPI_DISCONNECTING);
    // Given back below only when taken here: a semaphore is released by
    // its taker alone.
    const int64_t connectWait = int64_t(m_connectTimeout.load() > 0 ? m_connectTimeout.load() : 30) * 1000;
    const bool haveSemaphore =
        m_vmAPI != nullptr && m_vmAPI->acquireConnectSemaphore(connectWait) == ASemaphore::WAIT_OBTAINED;
    if (m_vmAPI != nullptr && !haveSemaphore) LogMessage("%s connect semaphore not obtained, going on.\n", who);

    try {
        if (m_serverImageManager) m_serverImageManager->cancel();
        if (FindDrivesThread* t = getFindDrivesThread()) t->stopThread();
        waitEnded(reconnectThread, "reconnect thread");
        if (HeartBeatThread* t = getHeartBeatThread()) {
            t->stopThread();
            waitEnded(t, "heartbeat thread");
        }
        // The releases (or the drive-list request) and the close. Answers
        // no write has started are not waited for: the releases go right
        // after the one being written.
        int released = 0;
        bool closing = false;
        if (!isConnectCancelled()) {
            if (m_sendThread) m_sendThread->dropUnstarted();
            released = unmapAllDrives();
            if (m_sendThread && m_reconnectAvailable.load() && !wasReconnecting) {
                sendCloseConnection();
                closing = true;
                m_reconnectAvailable.store(0);
            }
        }
        closeMedia();
        deliverReleases(released, closing);
        tw::Clock::sleepMs(100);
        closeSocket();
        if (receive != nullptr) receive->stopThread();
        if (m_sendThread) {
            m_sendThread->stopThread();
            waitEnded(m_sendThread.get(), "send thread");
        }
        // The descriptor closes once neither thread holds the connection any
        // more (a read the close woke ends the receive thread).
        waitEnded(receive, "receive thread");
    } catch (const SessionError& error) {
        LogMessage("%s exception caught: %s\n", who, error.what());
    }

    // A refused login or a failed reconnection stays the status: it tells
    // why the session ended.
    const int ending = getSessionStatusCode(VMSessionStatus::VM_SESSION_CLOSED);
    if (!m_lifecycle.loginRefused() && ending != VMSessionStatus::RECONNECT_FAILED)
        setSessionStatusCode(VMSessionStatus::VM_SESSION_CLOSED);
    if (haveSemaphore) m_vmAPI->releaseConnectSemaphore();
    tw::Clock::sleepMs(500);
    // Stopped before it is announced: a callback that disconnects (on
    // whatever thread this stop runs) finds nothing left to stop or wait for.
    // The facade says "disconnected" by the time the session reads as
    // stopped (a waiter woken by the stop reads both); told after both.
    const bool told = m_vmAPI != nullptr && m_vmAPI->storeConnectionStatus(VMConstants::VMAPI_DISCONNECTED);
    m_lifecycle.endStop();
    if (told) m_vmAPI->announceConnectionStatus();
    LogMessage("%s Stopped.\n", who);
    // Last, with nothing held and the session stopped: the application may
    // disconnect or connect again from its callback. The session's last
    // reference is let go where no callback waits (see the facade).
    if (m_vmSessionCallback.load() != nullptr) callSessionCallback(VMConstants::SESSION_CLOSED);
}

// ---- Prompts ---------------------------------------------------------------

void ZELKSession::CallbackCertificateSave(CertificatePrompt* prompt) {
    if (prompt == nullptr) return;
    // The record exists only during this call.
    struct Forget {
        std::atomic<CertificatePrompt*>& p;
        std::atomic<int>& state;
        ~Forget() {
            p.store(nullptr);
            state.store(0);
        }
    } forget{m_certPrompt, m_promptState};
    m_certPrompt.store(prompt);
    Callback cb = m_certificateCallback.load();
    if (cb == nullptr) {
        // Nobody is asked: the console user at least sees what is trusted.
        if (isConsoleStyle()) print(UnverifiedCertificateNotice(*prompt).c_str());
        prompt->answer = CertHandler::ANSWER_RUN_ONCE;
        return;
    }
    // An answer left from an earlier prompt must not answer this one.
    while (m_certSem->timedWaitMs(0) == ASemaphore::WAIT_OBTAINED) {
    }
    m_certResponse.store(NO_CERT_RESPONSE);
    m_promptState.store(1);
    cb(VMConstants::CERTIFICATE_RETURNED);
    // The certificate accepted for this session never comes here again (its
    // handshakes know it): whatever does is a question to answer.
    // A cancel or a stop sets its flag before it releases the semaphore:
    // one that came before the drain above is seen here, a later one ends
    // the wait.
    if (promptAbandoned()) {
        prompt->answer = CertHandler::ANSWER_CANCEL;
        return;
    }
    const int timeout = m_connectTimeout.load() > 0 ? m_connectTimeout.load() : 30;
    const int r = m_certSem->timedWait(4 * timeout);
    if (r == ASemaphore::WAIT_TIMEOUT) {
        prompt->answer = CertHandler::ANSWER_TIMEOUT;
        return;
    }
    if (r != ASemaphore::WAIT_OBTAINED || promptAbandoned()) {
        // Nobody answered: never an acceptance.
        prompt->answer = CertHandler::ANSWER_CANCEL;
        return;
    }
    switch (m_certResponse.load()) {
        case 2:
            prompt->answer = CertHandler::ANSWER_CANCEL;
            break;
        case 1:
            prompt->answer = CertHandler::ANSWER_RUN;
            break;
        case 0:
            prompt->answer = CertHandler::ANSWER_RUN_ONCE;
            break;
        default:
            prompt->answer = CertHandler::ANSWER_CANCEL;
            break;
    }
}

void ZELKSession::setCertificateResponse(int answer) {
    m_certResponse.store(answer);
    m_connectDone.store(1);
    if (answer == 2) cancelConnect();
    m_certSem->release();
}

void ZELKSession::setPlainConnectionResponse(int answer) {
    std::shared_ptr<ProtocolTUVO> tuvo = getTuvo();
    if (!tuvo) return;
    tuvo->setPlainTextResponse(answer);
    m_connectDone.store(1);
    setSessionStatusCode(0);
}

void ZELKSession::getCertificateInfo(VMCertificateInfo* info) {
    if (info == nullptr) return;
    CertificatePrompt* prompt = m_certPrompt.load();
    std::unique_ptr<CertificatePrompt> temporary;
    if (prompt == nullptr) {
        temporary = std::make_unique<CertificatePrompt>();
        *temporary = CertificatePrompt{};
        temporary->answer = CertificatePrompt::NO_ERROR_MARKER;
        CertHandler::fillCertificatePrompt(temporary.get());
        prompt = temporary.get();
    }
    info->setReason(prompt->reason);
    info->setCommonName(prompt->commonName);
    info->setOrganization(prompt->organization);
    info->setOrganizationUnit(prompt->organizationUnit);
    info->setLocality(prompt->locality);
    info->setEmail(prompt->emailAddress);
    info->setVersion(prompt->version);
    info->setSerial(prompt->serialNumber);
    info->setIssuer(prompt->issuer);
    info->setSubject(prompt->subject);
    info->setValidity(prompt->validity);
    info->setSignature(prompt->signature);
    info->setSigAlgo(prompt->signatureAlgo);
    info->setThumbSHA(prompt->shaFingerprint);
    info->setThumbMD5(prompt->md5Fingerprint);
    info->setPublicKey(prompt->keyPublic1);
    info->setErrorCode(prompt->errorCode);
    info->setHash(prompt->hash);
}
