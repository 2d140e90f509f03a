/*
 * Drives the client side of a session set-up over one connection at a time. getSocket or
 * getSocketReconnect opens a connection and writes a session request in clear. receiveSessionSetup
 * then reads the server's reply and takes it through mode choice, an optional plain-text question
 * to the application, a port move and the TLS handshake. Every step works on m_connection, which
 * connectTo replaces and closeSocket drops, and closingOnFailure closes it before any exception
 * propagates. What the reply taught is kept in members and handed to the Connection by
 * takeConnection, and a refused handshake gets one retry, counted in m_retryCount.
 */
#include "protocol/ProtocolTUVO.h"

#include <openssl/rand.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "api/VMConnectionInfo.h"
#include "base/SessionError.h"
#include "base/DebugLog.h"
#include "platform/Clock.h"
#include "protocol/Connection.h"
#include "protocol/PacketBytes.h"
#include "protocol/SessionRequest.h"
#include "protocol/SessionRequestEx.h"
#include "protocol/SessionSetupReply.h"
#include "protocol/SetupWatchdog.h"
#include "tls/ASocket.h"
#include "tls/CertHandler.h"

namespace {
// These are log prefixes; kReceive is the same text SessionSetupReply.cpp uses, so reply messages
// from both files share one prefix.
const char* const kGetSocket = "ProtocolTUVO::getSocket:";
const char* const kReconnect = "ProtocolTUVO::getSocketReconnect:";
const char* const kReceive = "ProtocolTUVO::receiveSessionSetup:";
const char* const kSend = "ProtocolTUVO::sendSessionRequest:";
const char* const kSendReconnect = "ProtocolTUVO::sendSessionRequestReconnect:";
}  // namespace

// The defaults 12 and 13 differ only in bit 0x1, the bit chooseMode tests for a plain-text offer
// in the server's reply.
ProtocolTUVO::ProtocolTUVO(const char* host, int quiet, CertificateCallbackInterface* session, int port,
                           bool forceEncryption, PlainTextCallback plainTextCallback, int plainTextTimeout)
    : m_host(host ? host : ""),
      m_Port(port),
      m_plainTextTimeout(plainTextTimeout),
      m_quiet(quiet),
      m_session(session),
      m_plainTextCallback(std::move(plainTextCallback)),
      m_forceEncryption(forceEncryption),
      m_capabilities(forceEncryption ? 12 : 13) {
    // Made once, so an answer from another thread never meets a half-made one.
    m_plainTextSemaphore = std::make_unique<ASemaphore>();
    // When a reply carries its own random, adoptReply replaces this one, and the destructor wipes
    // the buffer.
    fillRandom(RANDOM_LENGTH, m_random);
}


void ProtocolTUVO::setSessionCertificate(X509* certificate) {
    // X509_up_ref returns 1 on success, and that extra reference is what m_sessionCert then holds;
    // on failure the pointer is dropped so no unreferenced certificate is stored, and null clears
    // the held one.
    if (certificate != nullptr && X509_up_ref(certificate) != 1) certificate = nullptr;
    m_sessionCert.reset(certificate);
}

ProtocolTUVO::~ProtocolTUVO() {
    LogMessage("%s Entered. %p\n", "ProtocolTUVO::~ProtocolTUVO:", static_cast<void*>(this));
    // The semaphore is released before it is closed, and the connection is closed before m_random,
    // which may hold the server's random, is wiped with OPENSSL_cleanse.
    m_plainTextSemaphore->release();
    m_plainTextSemaphore->close();
    closeSocket();
    OPENSSL_cleanse(m_random, sizeof m_random);
    LogMessage("%s Exit\n", "ProtocolTUVO::~ProtocolTUVO:");
}

void ProtocolTUVO::setCipherList(const char* ciphers) {
    // openConnection looks at m_hasCipherList, not the string, so an empty list passed in stays
    // distinct from none at all.
    m_hasCipherList = ciphers != nullptr;
    m_cipherList = ciphers ? ciphers : "";
}

// With capabilities 13 and clear-text reconnect on, the word is 0xD | 0x600 | 0x800 = 0xE0D.
// Capabilities 8 leaves out 0x600, the pair SessionSetupReply::parse reads as a reconnection
// offer, giving 0x8 or 0x808.
uint32_t ProtocolTUVO::capabilitiesWord() const {
    uint32_t word = uint32_t(m_capabilities);
    if (m_capabilities != 8) word |= 0x600;
    if (m_bClearTextReconnect) word |= 0x800;
    return word;
}

// Non-positive lengths do nothing. When RAND_bytes returns anything but 1, the bytes are read from
// /dev/urandom instead, and if that yields fewer than length bytes only a log line reports it.
void ProtocolTUVO::fillRandom(int length, uint8_t* buffer) {
    if (length <= 0) return;
    if (RAND_bytes(buffer, length) == 1) return;
    // The TLS library's generator failed: fall back to the kernel's.
    FILE* f = std::fopen("/dev/urandom", "rb");
    size_t got = f ? std::fread(buffer, 1, size_t(length), f) : 0;
    if (f) std::fclose(f);
    if (got != size_t(length)) LogMessage("%s no random source\n", "ProtocolTUVO::fillRandom:");
}

void ProtocolTUVO::closeSocket() {
    // Without a connection nothing happens, so a path that closes twice (startTls, then
    // closingOnFailure) closes only once.
    if (m_connection) {
        m_connection->close();
        m_connection.reset();
    }
}

// Every cancelled or refused path returns through here, so callers see a null socket with no
// connection left open.
ASocket* ProtocolTUVO::stop() {
    closeSocket();
    return nullptr;
}

ASocket* ProtocolTUVO::getCurrentSocket() const { return m_connection ? m_connection->socket() : nullptr; }

std::unique_ptr<Connection> ProtocolTUVO::takeConnection() {
    // The results are stamped into the connection before it moves out. After the move m_connection
    // is null, so getCurrentSocket returns null and closeSocket does nothing.
    if (m_connection) {
        SetupResult result;
        result.secure = m_secure;
        result.reconnectCapable = m_reconnectCapable;
        result.clearTextReconnect = m_bClearTextReconnect;
        result.capabilities = m_capabilities;
        result.peerTuvoVersion = m_peerTuvoVersion;
        result.zelkMajor = m_zelkMajor;
        result.zelkMinor = m_zelkMinor;
        result.firstTimeout = m_firstTimeout;
        result.secondTimeout = m_secondTimeout;
        m_connection->setResult(result);
    }
    return std::move(m_connection);
}

int64_t ProtocolTUVO::connectTimeoutMs() const {
    // A missing info or a non-positive configured value falls back to the default. For example, 30
    // seconds gives 30000 ms, computed in 64 bits.
    int seconds = m_info ? m_info->getConnectTimeout() : VMConnectionInfo::DEFAULT_TIMEOUT_CONNECT;
    if (seconds <= 0) seconds = VMConnectionInfo::DEFAULT_TIMEOUT_CONNECT;
    return int64_t(seconds) * 1000;
}

// Any failure ends as SessionError("Unable To Connect") after closing what was built: a thrown
// SessionError (which is logged), any other exception, or a socket left unconnected. On success
// the caller owns the connected Connection.
std::unique_ptr<Connection> ProtocolTUVO::openConnection(int port, int fallback) {
    std::unique_ptr<Connection> connection;
    try {
        connection = std::make_unique<Connection>(std::make_unique<ASocket>(
            m_host.c_str(), port, m_quiet, m_session, m_hasCipherList ? m_cipherList.c_str() : nullptr, 0,
            m_clientCert, m_clientKey, fallback));
        connection->socket()->connect(m_info ? m_info->getCertPath() : nullptr,
                                      m_info ? static_cast<X509*>(m_info->getManagedCert()) : nullptr);
        // The known certificate is set after connect and before any sslConnect. The one answered
        // in this set-up's first handshake, present only during retryTls, is preferred over the
        // session's.
        if (m_answeredCert)
            CertHandler::setKnownCertificate(m_answeredCert.get());
        else if (m_sessionCert)
            CertHandler::setKnownCertificate(m_sessionCert.get());
        if (connection->socket()->getSocketState() == ASocket::STATE_CONNECTED) return connection;
        // No address answered: nothing may be written on this socket.
        LogMessage("%s no connection to %s port %d\n", "ProtocolTUVO::openSocket:", m_host.c_str(), port);
    } catch (const SessionError& e) {
        LogMessage("%s %s\n", "ProtocolTUVO::openSocket:", e.what());
    } catch (...) {
    }
    if (connection) connection->close();
    throw SessionError("Unable To Connect");
}

void ProtocolTUVO::connectTo(int port, int fallback) {
    // The old connection is closed first; if opening throws, m_connection stays null.
    closeSocket();
    m_connection = openConnection(port, fallback);
}

template <class Steps>
ASocket* ProtocolTUVO::closingOnFailure(Steps steps) {
    try {
        return steps();
    } catch (...) {
        closeSocket();
        throw;
    }
}

void ProtocolTUVO::sendFirstRequest(const uint8_t* random) {
    // The request, and any proxy handshake before it, goes out with TLS bypassed; callers switch
    // bypass off before reading the reply.
    m_connection->socket()->setBypassSsl(true);
    if (m_info && m_info->isProxied()) {
        int status = proxyHandshake(m_connection->socket(), m_info->getSessionProxyOnly());
        LogMessage("ProtocolTUVO::getGORNSocket() Proxy Connection Status = %d\n", status);
    }
    sendRequestForMethod(random);
}

// Cancellation is checked before connecting, after connecting and after sending, each time ending
// in stop(). A fresh random is made per request, and the request carries nSessionId as last set (0
// unless a reconnect set it).
ASocket* ProtocolTUVO::getSocket(int method) {
    m_connectionKind = 2;
    if (m_cancelConnect) return stop();
    uint8_t random[RANDOM_LENGTH];
    fillRandom(RANDOM_LENGTH, random);
    m_reconnectMethod = method;

    std::printf("*******Initial Connection 1********\n");
    std::fflush(stdout);
    return closingOnFailure([&] {
        connectTo(m_Port, 0);
        LogMessage("%s returned from new Asocket m_cancelConnect=%c\n", kGetSocket, m_cancelConnect ? 'T' : 'F');
        if (!m_cancelConnect) {
            sendFirstRequest(random);
            m_connection->socket()->setBypassSsl(false);
            if (!m_cancelConnect) return receiveSessionSetup();
        }
        return stop();
    });
}

ASocket* ProtocolTUVO::getSocketReconnect(int method, int sessionId) {
    uint8_t random[RANDOM_LENGTH];
    fillRandom(RANDOM_LENGTH, random);
    m_connectionKind = 2;
    nSessionId = sessionId;
    m_reconnectMethod = method;

    std::printf("**********2*************");
    std::fflush(stdout);
    LogMessage("%s Initializing m_socket\n", kReconnect);
    // The version the connection had before, else TLS 1.2 (its retry is TLS 1.0).
    const int level = m_reconnectProtocol == "TLSv1.1" ? 2 : m_reconnectProtocol == "TLSv1" ? 3 : 1;
    LogMessage("%s fallback level %d for %s\n", kReconnect, level,
               m_reconnectProtocol.empty() ? "an unknown protocol" : m_reconnectProtocol.c_str());
    // A failed connect needs no closingOnFailure, because connectTo has already left m_connection
    // null.
    try {
        connectTo(m_Port, level);
    } catch (const SessionError&) {
        LogMessage("%s unable to connect.. throw exception\n", kReconnect);
        throw;
    }
    return closingOnFailure([&] {
        // Methods 1 and 2 map to the same packets as in sendRequestForMethod, but any other method
        // gets the plain request here and the extended one there.
        if (method == 1)
            sendSessionRequestReconnect(nSessionId, m_connectionKind, random);
        else
            sendSessionRequest(m_connectionKind, random, nSessionId);
        return receiveSessionSetup();
    });
}

void ProtocolTUVO::sendRequestForMethod(const uint8_t* random) {
    if (m_reconnectMethod == 2)
        sendSessionRequest(m_connectionKind, random, nSessionId);
    else
        sendSessionRequestReconnect(nSessionId, m_connectionKind, random);
}

// The version sent is m_zelkMajor.m_zelkMinor, 1.14 before any reply. adoptReply has replaced it
// by the time retryTls sends, so a retry's request carries the server's version. A failed write
// throws, and the callers' closingOnFailure turns that into a closed connection.
void ProtocolTUVO::writeSessionRequest(bool extended, int connectionKind, const uint8_t* random, int sessionId) {
    std::unique_ptr<SessionRequest> request = extended ? std::make_unique<SessionRequestEx>()
                                                       : std::make_unique<SessionRequest>();
    request->setConnectionKind(uint8_t(connectionKind));
    request->setVersion(uint8_t(m_zelkMajor), uint8_t(m_zelkMinor));
    request->setCapabilities(capabilitiesWord());
    request->setRandom(random, RANDOM_LENGTH);
    request->setSessionId(uint32_t(sessionId));
    std::vector<uint8_t> bytes = request->serialize();
    if (m_connection->socket()->write(reinterpret_cast<const char*>(bytes.data()), int(bytes.size())) <= 0) {
        LogMessage("%s write failed\n", extended ? kSendReconnect : kSend);
        throw SessionError("Failed write of session request");
    }
}

void ProtocolTUVO::sendSessionRequest(int connectionKind, const uint8_t* random, int sessionId) {
    LogMessage("%s (0x100) Request: TUVO version: 0X%x ZELK version: %i.%i\n", kSend, 0x103u, m_zelkMajor,
               m_zelkMinor);
    if (m_cancelConnect) return;
    LogMessage("%s m_bClearTextReconnect:%i\n", kSend, m_bClearTextReconnect ? 1 : 0);
    LogMessage("%s nSessionId:%d\n", kSend, sessionId);
    if (!m_connection) return;
    writeSessionRequest(false, connectionKind, random, sessionId);
}

void ProtocolTUVO::sendSessionRequestReconnect(int sessionId, int connectionKind, const uint8_t* random) {
    LogMessage("%s called (101) session id:%i\n", kSendReconnect, sessionId);
    LogMessage("%s m_bClearTextReconnect:%i\n", kSendReconnect, m_bClearTextReconnect ? 1 : 0);
    LogMessage("%s nSessionId:%d\n", kSendReconnect, sessionId);
    if (!m_connection) {
        LogMessage("%s m_socket==NULL\n", kSendReconnect);
        return;
    }
    LogMessage("%s Sending request reconnect packet\n", kSendReconnect);
    writeSessionRequest(true, connectionKind, random, sessionId);
}

int ProtocolTUVO::proxyHandshake(ASocket* socket, int64_t proxySession) {
    // Only the socket of the current connection is accepted, and the handshake is bounded by the
    // connect timeout.
    if (socket == nullptr || !m_connection || socket != m_connection->socket())
        throw SessionError("Failed write of to proxy server");
    return m_connection->proxyHandshake(proxySession, connectTimeoutMs());
}

void ProtocolTUVO::setPlainTextResponse(int answer) {
    // The answer is stored before the release, so askPlainText reads it once woken.
    m_plainTextAnswer = answer;
    m_plainTextSemaphore->release();
}

// Returns true only when a signal came within the wait and the answer is at least 1. A timeout, a
// cancel, or an answer of 0 or the reset -1 sets the cancel flag and closes the connection. With
// no configured timeout the wait is 25 seconds.
bool ProtocolTUVO::askPlainText() {
    m_plainTextSemaphore->timedWaitMs(0);  // drop a late answer to an earlier question
    m_plainTextAnswer = -1;
    int wait = getPlainTextWaitSeconds();
    LogMessage("%s wait for plain text response: timeout: %i\n", kReceive, wait);
    m_plainTextCallback(0);
    // A cancel sets the flag before it answers: one that came before the
    // drain above is seen here, a later one ends the wait.
    int r = m_cancelConnect ? ASemaphore::WAIT_TIMEOUT : m_plainTextSemaphore->timedWait(wait);
    if (r != ASemaphore::WAIT_OBTAINED || m_plainTextAnswer < 1) {
        LogMessage("%s plain text shutdown.\n", kReceive);
        m_cancelConnect = true;
        closeSocket();
        LogMessage("%s plain text return NULL socket.\n", kReceive);
        return false;
    }
    LogMessage("%s plain connection accepted.\n", kReceive);
    return true;
}

ASocket* ProtocolTUVO::receiveSessionSetup() {
    return closingOnFailure([this] { return setUpSession(); });
}

// The steps of one set-up, in the order the server's reply is met: the
// reply, the mode, the plain-text question, a port move, TLS.
ASocket* ProtocolTUVO::setUpSession() {
    if (m_cancelConnect) {
        m_bClearTextReconnect = false;
        return stop();
    }
    if (!m_connection) return nullptr;
    const std::vector<uint8_t> bytes = readReply();
    // Cancel is checked again after the blocking read, so a cancel that came during it stops
    // before parsing.
    if (m_cancelConnect) return stop();
    const SessionSetupReply reply = SessionSetupReply::parse(bytes);
    // adoptReply runs before confirmPlainText because confirmPlainText reads the
    // clear-text-reconnect flag it sets.
    adoptReply(reply);
    if (!chooseMode(reply.capabilities)) return stop();
    // A refusal has already closed the connection in askPlainText, so null is returned here
    // without stop().
    if (!confirmPlainText()) return nullptr;

    LogMessage("%s capabilities: %i port: %i\n", kReceive, m_capabilities, m_newPort);
    // The port move comes before TLS so that the handshake runs on the moved connection.
    followPortMove();
    // Only modes 4 and 8 start TLS; in mode 1 the socket is returned as it is.
    if (!m_cancelConnect && (m_capabilities == 4 || m_capabilities == 8)) {
        switch (startTls()) {
            case TlsOutcome::UP:
                break;
            case TlsOutcome::FAILED:
                return stop();
            case TlsOutcome::RETRY:
                return retryTls();
        }
    }
    if (m_cancelConnect) return stop();
    LogMessage("%s session setup complete.\n", kReceive);
    return m_connection->socket();
}

// The 10-byte header is read first to learn the total length, which counts the header. For
// example, a length of 68 means 58 more bytes are read into the same buffer after it. Both reads
// are bounded by the connect timeout.
std::vector<uint8_t> ProtocolTUVO::readReply() {
    uint8_t head[SessionSetupReply::HEADER_LENGTH];
    if (!m_connection->readWithin(reinterpret_cast<char*>(head), SessionSetupReply::HEADER_LENGTH,
                                  connectTimeoutMs())) {
        LogMessage("%s Socket Closed by peer reading header.\n", kReceive);
        throw SessionError("Socket Closed by peer reading header.");
    }
    const SessionSetupReply::Header header = SessionSetupReply::parseHeader(head);
    // The reconnect flags are cleared for each reply, because adoptReply can only set them.
    m_reconnectCapable = false;
    m_reconnectOffered = false;
    if (header.type == SessionSetupReply::TYPE_RECONNECT_REPLY) {
        LogMessage("%s TUVO 8101 returned m_reconnectMethod=%i\n", kReceive, m_reconnectMethod);
        // A 0x8101 reply makes the set-up reconnect-capable only for methods 1 and 2.
        m_reconnectCapable = m_reconnectMethod == 1 || m_reconnectMethod == 2;
        m_reconnectOffered = m_reconnectCapable.load();
    } else if (header.type == SessionSetupReply::TYPE_REPLY) {
        LogMessage("%s TUVO 8100 returned\n", kReceive);
    } else {
        throw SessionError("Protocol error, expecting packet of with type id 0x8100.");
    }
    // The minimum of 21 guarantees that byte 20, the random length, exists for parse, and the
    // maximum bounds the allocation below.
    SessionSetupReply::checkLength(header.length, uint32_t(MIN_REPLY_LENGTH), uint32_t(MAX_REPLY_LENGTH));
    std::vector<uint8_t> reply(header.length, 0);
    std::memcpy(reply.data(), head, SessionSetupReply::HEADER_LENGTH);
    if (!m_connection->readWithin(reinterpret_cast<char*>(reply.data()) + SessionSetupReply::HEADER_LENGTH,
                                  int(header.length) - SessionSetupReply::HEADER_LENGTH, connectTimeoutMs())) {
        LogMessage("%s Socket Closed by peer reading header.\n", kReceive);
        throw SessionError("Socket Closed by peer reading header.");
    }
    return reply;
}

void ProtocolTUVO::adoptReply(const SessionSetupReply& reply) {
    m_peerTuvoVersion = reply.peerTuvoVersion;
    m_zelkMajor = reply.zelkMajor;
    m_zelkMinor = reply.zelkMinor;
    LogMessage("%s TUVO version: 0X%x ZELK version: %i.%i\n", kReceive, unsigned(m_peerTuvoVersion), m_zelkMajor,
               m_zelkMinor);
    m_newPort = reply.newPort;
    // These flags are only ever set here, on top of what readReply decided.
    if (reply.reconnectOffered) m_reconnectCapable = true;
    if (reply.reconnectOffered) m_reconnectOffered = true;
    m_bClearTextReconnect = reply.clearTextReconnect;
    // The server random's length is a single byte, at most 255, which fits m_random. An empty
    // random keeps the client's own random and length.
    if (!reply.random.empty()) {
        std::memcpy(m_random, reply.random.data(), reply.random.size());
        m_randomLength = int(reply.random.size());
    }
    // A negative value means absent from the reply, so the earlier values (20 and 120 by default)
    // stay.
    if (reply.firstTimeout >= 0) m_firstTimeout = reply.firstTimeout;
    if (reply.secondTimeout >= 0) m_secondTimeout = reply.secondTimeout;
}

// Plain text only when it is all the server offers: the password never goes
// in clear when encryption was on offer. With encryption forced the
// plain-text bit is ignored, so nobody can make the client send its password
// in clear. The same goes for the TLS retry: the server asked for TLS first,
// and a broken handshake must not turn that into clear text.
bool ProtocolTUVO::chooseMode(uint32_t caps) {
    // For example, caps 0x601 on a first attempt without forced encryption picks 1, 0x60D picks 8,
    // and 0x1 with encryption forced returns false. On a retry, caps with neither 0x4 nor 0x8
    // throw before the zero check, so 0 throws there as well.
    bool plainOffered = (caps & 0x1) != 0 && (caps & 0xC) == 0 && !m_forceEncryption && m_retryCount == 0;
    if (m_retryCount > 0 && (caps & 0xC) == 0) {
        LogMessage("%s TLS retry offered no TLS (capabilities=%i): no clear text after TLS was asked\n", kReceive,
                   int(caps));
        throw SessionError("Unable To Connect");
    }
    if (caps == 0) {
        LogMessage("%s no capabilities offered\n", kReceive);
        return false;
    }
    if (plainOffered) {
        m_capabilities = 1;
    } else if (caps & 0x8) {
        m_capabilities = 8;
    } else if (caps & 0x4) {
        m_capabilities = 4;
    } else {
        LogMessage("%s Unsupported connection type requested. capabilities=%i\n", kReceive, int(caps));
        return false;
    }
    return true;
}

// The application is asked before anything goes in clear (false: refused,
// the connection is closed).
bool ProtocolTUVO::confirmPlainText() {
    // In plain mode, method 1 loses reconnection, as does any unencrypted socket. The application
    // is asked only on the first attempt, only with a callback, and only while not cancelled. A
    // reply with the clear-text-reconnect bit asks too, whatever the mode.
    if (m_capabilities == 1) {
        if (m_reconnectMethod == 1) m_reconnectCapable = false;
        if (!m_connection->socket()->isSslActive() && !m_cancelConnect) {
            LogMessage("%s Socket is NOT ENCRYPTED\n", kReceive);
            m_reconnectCapable = false;
            if (m_plainTextCallback && m_retryCount == 0 && !askPlainText()) return false;
        }
    }
    if (m_bClearTextReconnect && m_plainTextCallback && m_retryCount == 0 && !askPlainText()) return false;
    return true;
}

void ProtocolTUVO::followPortMove() {
    // Port 0 means staying on the current connection; any other value replaces it with one to that
    // port.
    if (m_newPort == 0) return;
    std::printf("**********3*************");
    std::fflush(stdout);
    connectTo(m_newPort, 0);
}

ProtocolTUVO::TlsOutcome ProtocolTUVO::startTls() {
    LogMessage("%s SSL Connection setup\n", kReceive);
    int ok = 0;
    bool timedOut = false;
    try {
        // A certificate question to the user has its own time limit;
        // reading the trust files and validating do not.
        SetupWatchdog watchdog(m_connection.get(), connectTimeoutMs(), [] { return CertHandler::isPrompting(); });
        ok = m_connection->socket()->sslConnect();
        timedOut = watchdog.expired();
    } catch (const SessionError& e) {
        LogMessage("%s SSL Connection setup failed: %s\n", kReceive, e.what());
        // The connection is closed and the error rethrown, and no retry follows a thrown handshake
        // error.
        closeSocket();
        if (CertHandler::getState() == CertHandler::STATE_CANCEL)
            LogMessage("%s SSL Connection Reason: Cancelled by user.\n", kReceive);
        throw;
    }
    if (timedOut) {
        // A silent peer, not a refused version: no fallback attempt.
        LogMessage("%s SSL Connection setup timed out\n", kReceive);
        throw SessionError("Timed out waiting for the TLS handshake.");
    }
    if (ok) {
        m_connection->socket()->setSslActive(true);
        m_secure = true;
        // What the user accepted here (or in the first attempt, for a retry)
        // holds for the session's later connections.
        if (X509* answered = CertHandler::getAnsweredCertificate())
            m_acceptedCert.reset(answered);
        else if (m_answeredCert && X509_up_ref(m_answeredCert.get()) == 1)
            m_acceptedCert.reset(m_answeredCert.get());
        return TlsOutcome::UP;
    }
    // A refused handshake is retried only on the first attempt; once retryTls has raised
    // m_retryCount, a refusal ends the set-up through stop().
    return m_retryCount > 0 ? TlsOutcome::FAILED : TlsOutcome::RETRY;
}

// A handshake the server refused is tried once more on a new connection,
// down to TLS 1.0, with the user's answer about the certificate kept.
ASocket* ProtocolTUVO::retryTls() {
    // The user's answer is saved before the close so that openConnection makes it the known
    // certificate of the new connection.
    m_answeredCert.reset(CertHandler::getAnsweredCertificate());
    closeSocket();
    LogMessage("Sleeping 500\n");
    tw::Clock::sleepMs(500);
    LogMessage("**********Attempting a fallback 2 *************\n");
    // The retry goes to the moved port if the reply named one, else to the original port.
    int port = m_newPort != 0 ? m_newPort : m_Port;
    LogMessage("%s new ASocket -- Host %s, Port %d, m_Port %d \n", kReceive, m_host.c_str(), port, m_Port);
    // The answered certificate is known for the retry only (openConnection
    // hands it over); afterwards the settings' one is known again.
    struct KnownForRetry {
        ProtocolTUVO* self;
        X509* previous;
        // This runs when retryTls returns or throws, restoring the known certificate found before
        // the retry and dropping the saved answer.
        ~KnownForRetry() {
            CertHandler::setKnownCertificate(previous);
            self->m_answeredCert.reset();
        }
    } known{this, CertHandler::getKnownCertificate()};
    connectTo(port, 3);
    uint8_t random[RANDOM_LENGTH];
    fillRandom(RANDOM_LENGTH, random);
    sendFirstRequest(random);
    LogMessage("%s calling:receiveSessionSetup\n", kReceive);
    // The count is raised before the reply is read. chooseMode then refuses clear text,
    // confirmPlainText asks nothing, and a second refusal gives FAILED, so there is at most one
    // retry.
    ++m_retryCount;
    m_connection->socket()->setBypassSsl(false);
    return receiveSessionSetup();
}
