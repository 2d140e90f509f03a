#include "tls/ASocket.h"

#include <errno.h>
#include <fcntl.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "base/SessionError.h"
#include "base/DebugLog.h"
#include "platform/Clock.h"
#include "platform/SystemInfo.h"
#include "tls/CertHandler.h"
#include "tls/TrustStore.h"

namespace {

const char* const kDefaultCipherList =
    "EDH-DSS-CBC-SHA:EDH-DSS-DES-CBC3-SHA:RC4-MD5:RC4-SHA:DES-CBC-SHA:DES-CBC3-SHA:EXP-RC4-MD5:"
    "+AES128";
constexpr int kConnectWaitMs = 5000;
constexpr int kGracefulWaitMs = 1000;
constexpr int kGracefulPauseMs = 100;
// Segments below this size are joined into one TLS write (one record).
constexpr int kTlsGatherLimit = 16 * 1024;
// A wait for the socket under TLS ends at least this often, so that the
// call is tried again and a close is seen whatever else happens.
constexpr int kTlsWaitBoundMs = 1000;
std::atomic<int> g_tlsWaitBoundMs{kTlsWaitBoundMs};

// Process-wide TLS state: the library-initialised flag and the lock table.
// OpenSSL 3 locks internally, so the table is kept only as the "installed" mark.
std::mutex g_tlsStateMutex;
std::atomic<bool> g_libraryInitialised{false};
std::unique_ptr<std::mutex[]> g_lockTable;

void installLockingCallbacks() {
    std::lock_guard<std::mutex> lock(g_tlsStateMutex);
    if (g_lockTable) return;
    g_lockTable.reset(new std::mutex[CRYPTO_num_locks()]);
}

void removeLockingCallbacks() {
    std::lock_guard<std::mutex> lock(g_tlsStateMutex);
    g_lockTable.reset();
}

// Writing to a connection the peer closed must fail, not kill the process.
void ignoreSigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

void appendErrorQueue(const char* fileName) {
    if (FILE* f = std::fopen(fileName, "a+")) {
        ERR_print_errors_fp(f);
        std::fclose(f);
    } else {
        ERR_clear_error();
    }
}

bool setBlocking(int fd, bool blocking) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    return fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

// Polls fd for events within a time limit in library milliseconds (< 0: none),
// restarting after signals with the time left. Returns revents, 0 on timeout.
int pollFor(int fd, short events, long long limitMs) {
    const long long deadline = limitMs < 0 ? 0 : tw::Clock::nowMs() + limitMs;
    for (;;) {
        int waitMs = -1;
        if (limitMs >= 0) {
            const long long left = deadline - tw::Clock::nowMs();
            if (left <= 0) return 0;
            waitMs = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(tw::Clock::toReal(left))
                    .count() + 1);
        }
        pollfd p{fd, events, 0};
        const int r = poll(&p, 1, waitMs);
        if (r > 0) return p.revents;
        if (r == 0) {
            if (limitMs >= 0) continue;  // re-checks the deadline
            return 0;
        }
        if (errno != EINTR) return POLLERR;
    }
}

bool waitReady(int fd, bool forWrite) {
    if (fd < 0) return false;
    // Hang-up and errors are left for the next call to report.
    return pollFor(fd, forWrite ? POLLOUT : POLLIN, -1) != 0;
}

constexpr ssize_t kWouldBlock = -2;

// The one retry loop of every plain send and receive: the call is repeated
// after a signal, and after waiting for the socket when it is not ready (or,
// without wait, kWouldBlock is returned). Otherwise the call's result, -1 on
// an error.
template <class Call>
ssize_t plainIo(int fd, bool forWrite, bool wait, Call call) {
    for (;;) {
        const ssize_t r = call();
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (!wait) return kWouldBlock;
        if (!waitReady(fd, forWrite)) return -1;
    }
}

// The peer the certificate must name: the host the connection was opened to.
void expectPeer(SSL* ssl, const char* host) {
    if (host == nullptr || *host == '\0') return;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    unsigned char address[sizeof(in6_addr)];
    const bool isAddress = inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int set = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(param, host)
                              : X509_VERIFY_PARAM_set1_host(param, host, 0);
    if (set != 1) {
        ERR_clear_error();
        LogMessage("%s cannot expect peer %s\n", "ASocket::sslConnect:", host);
    }
}

using SecurityCallback = int (*)(const SSL*, const SSL_CTX*, int, int, int, void*, void*);
// The context's own security rules (security level 1), kept for TLS 1.2.
std::atomic<SecurityCallback> g_defaultSecurity{nullptr};

// TLS 1.0 and 1.1 sign the key exchange with MD5+SHA1, which security level 1
// refuses: a connection that settled on one of them is held to level 0's
// rules (what the TLS 1.0 fallback has always used), every other one keeps
// level 1. Before the server has answered, the version is the highest offered.
int securityByVersion(const SSL* ssl, const SSL_CTX* ctx, int op, int bits, int nid, void* other,
                      void* ex) {
    const int version = op == SSL_SECOP_VERSION ? nid : ssl != nullptr ? SSL_version(ssl) : 0;
    const bool oldVersion = version >= TLS1_VERSION && version < TLS1_2_VERSION;
    if (oldVersion) return op == SSL_SECOP_TMP_DH && bits < 80 ? 0 : 1;
    const SecurityCallback level1 = g_defaultSecurity.load();
    return level1 != nullptr ? level1(ssl, ctx, op, bits, nid, other, ex) : 0;
}

// Names a server's request to renegotiate, and the client's refusal when the
// server does not offer secure renegotiation (then the connection goes on
// without it, or the server ends it).
void logRenegotiation(int writing, int /*version*/, int contentType, const void* buf, size_t len, SSL* ssl,
                      void* /*arg*/) {
    const unsigned char* bytes = static_cast<const unsigned char*>(buf);
    if (!writing && contentType == SSL3_RT_HANDSHAKE && len >= 1 && bytes[0] == SSL3_MT_HELLO_REQUEST) {
        LogMessage("%s server asked to renegotiate (secure renegotiation %s)\n", "ASocket::renegotiation:",
                   SSL_get_secure_renegotiation_support(ssl) ? "supported" : "not supported");
    } else if (writing && contentType == SSL3_RT_ALERT && len >= 2 && bytes[1] == SSL_AD_NO_RENEGOTIATION) {
        LogMessage("%s renegotiation refused: the server does not support secure renegotiation\n",
                   "ASocket::renegotiation:");
    }
}

bool hasTls12Suite(SSL_CTX* ctx) {
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i)
        if (std::strcmp(SSL_CIPHER_get_version(sk_SSL_CIPHER_value(ciphers, i)), "TLSv1.3") != 0)
            return true;
    return false;
}

const char* const kSetupFn = "ASocket::SSLSetup:";
const char* const kWinConnectFn = "ASocket::winConnect:";
const char* const kSslConnectFn = "ASocket::sslConnect:";

// Library initialisation, once per process (again after finalCleanup).
void initTlsLibrary() {
    ignoreSigpipe();
    if (!g_libraryInitialised.load()) {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        g_libraryInitialised.store(true);
    }
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    installLockingCallbacks();
}

// The old protocol levels exist only to reach old controllers, which need
// security level 0; the others keep level 1 (1.0.1 had no levels at all)
// for TLS 1.2 and level 0's rules for an older version the server chose.
void setSecurityLevel(SSL_CTX* ctx, int fallback) {
    const bool legacy = fallback == 2 || fallback == 3;
    SSL_CTX_set_security_level(ctx, legacy ? 0 : 1);
    if (!legacy) {
        SecurityCallback level1 = nullptr;
        g_defaultSecurity.compare_exchange_strong(level1, SSL_CTX_get_security_callback(ctx));
        SSL_CTX_set_security_callback(ctx, securityByVersion);
    }
}

void setCipherList(SSL_CTX* ctx, const char* cipherList) {
    if (cipherList != nullptr) {
        LogMessage("%s Setting user defined cipher list\n", kSetupFn);
        LogMessage("\nEnabled Cipher Strings : %s\n", cipherList);
        // A list that matches nothing fails the handshake with the usual error.
        if (SSL_CTX_set_cipher_list(ctx, cipherList) != 1) ERR_clear_error();
        return;
    }
    LogMessage("%s Setting default cipher list\n", kSetupFn);
    LogMessage("\nEnabled Cipher Strings : %s\n", kDefaultCipherList);
    const int ok = SSL_CTX_set_cipher_list(ctx, kDefaultCipherList);
    ERR_clear_error();
    // None of the old default suites exists any more; without this every
    // handshake would fail.
    if (ok != 1 || !hasTls12Suite(ctx)) {
        SSL_CTX_set_cipher_list(ctx, "DEFAULT");
        LogMessage("\nEnabled Cipher Strings : %s\n", "DEFAULT");
    }
}

void setProtocolRange(SSL_CTX* ctx, int fallback) {
    int minVersion = TLS1_VERSION;
    int maxVersion = TLS1_2_VERSION;
    switch (fallback) {
    case 1:
        LogMessage("%s Setting Fallback_TLSv1_2 option \n", kSetupFn);
        minVersion = TLS1_2_VERSION;
        break;
    case 2:
        LogMessage("%s Setting Fallback_TLSv1_1 option \n", kSetupFn);
        minVersion = maxVersion = TLS1_1_VERSION;
        break;
    case 3:
        LogMessage("%s Setting Fallback_TLSv1 option \n", kSetupFn);
        maxVersion = TLS1_VERSION;
        break;
    default:
        LogMessage("%s Setting Fallback default options \n", kSetupFn);
        break;
    }
    SSL_CTX_set_min_proto_version(ctx, minVersion);
    SSL_CTX_set_max_proto_version(ctx, maxVersion);
}

void setOptionsAndVerify(SSL_CTX* ctx, CertificateCallbackInterface* session) {
    // Old servers without secure renegotiation may connect, and a TCP close
    // without close_notify is reported as a close. A server's request to
    // renegotiate is followed when it is secure (RFC 5746); the client never
    // asks for one itself.
    SSL_CTX_set_options(ctx, SSL_OP_LEGACY_SERVER_CONNECT | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_msg_callback(ctx, logRenegotiation);

    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, CertHandler::verify_callback);
    CertHandler::init(session);
}

// Ends a connection that is being replaced: our side first, then a short
// wait for the peer's close before the descriptor goes.
void closeGracefully(SocketDescriptor fd) {
    LogMessage("%s CTcpSocket::closeConnection socket\n", kWinConnectFn);
    shutdown(fd.get(), SHUT_WR);
    pollFor(fd.get(), POLLIN | POLLRDHUP, kGracefulWaitMs);
    fd.reset();
    tw::Clock::sleepMs(kGracefulPauseMs);
}

// Connects the non-blocking socket fd to one address, waiting at most
// kConnectWaitMs. True when connected.
bool connectWithin(int fd, const addrinfo& address) {
    if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) {
        LogMessage("%s -- Connected No Wait\n", kWinConnectFn);
        return true;
    }
    if (errno != EINPROGRESS && errno != EWOULDBLOCK) {
        LogMessage("%s --Connect Error %d \n", kWinConnectFn, errno);
        return false;
    }
    LogMessage("%s -- Connect() returned WSAEWOULDBLOCK. Need to Wait.. \n", kWinConnectFn);
    if (pollFor(fd, POLLOUT, kConnectWaitMs) == 0) {
        LogMessage("%s -- Connect Timed out \n", kWinConnectFn);
        return false;
    }
    // A refused connect also shows as writable: only SO_ERROR tells.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
        LogMessage("%s -- Connected \n", kWinConnectFn);
        return true;
    }
    LogMessage("%s --Select() Error.\n", kWinConnectFn);
    return false;
}

// One attempt on one address: the connected socket, or none (the attempt's
// socket closed). anySocket is set once a socket could be created.
SocketDescriptor tryAddress(const addrinfo& address, bool& anySocket) {
    SocketDescriptor fd(socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol));
    if (!fd) {
        // Another family may still work (IPv6 switched off, for example).
        LogMessage("%s --Connect Error %d \n", kWinConnectFn, errno);
        return {};
    }
    anySocket = true;
    setBlocking(fd.get(), false);
    if (!connectWithin(fd.get(), address)) return {};
    return fd;
}

// The trust directory as it is now, for this peer.
void useTrustStore(SSL_CTX* ctx, const char* host) {
    X509StorePtr store(InitSSLContext(host != nullptr ? host : ""));
    // The context takes the store over and frees it itself: handed on, not freed here.
    if (store) SSL_CTX_set_cert_store(ctx, store.release());
}

void logFailedHandshake(int result, int sslError) {
    const int savedErrno = errno;
    LogMessage("%s SSL_connect=%d SSL_get_error=%d errno=%d (%s)\n", kSslConnectFn, result, sslError,
               savedErrno, tw::errorText(savedErrno).c_str());
    LogMessage("%s Writing SSL errors to %s.\n", kSslConnectFn, "sslErrorN.log");
    appendErrorQueue("sslErrorN.log");
}

void logClosedDuringHandshake(bool quiet) {
    LogMessage("%s SSL connection error, TCP Socket closed\n", kSslConnectFn);
    if (!quiet) {
        std::printf(" SSL connection error, TCP Socket closed.\n");
        std::fflush(stdout);
    }
}

}  // namespace

ASocket::ASocket(const char* host, int port, int quiet, CertificateCallbackInterface* session,
                 const char* cipherList, int reserved, X509* clientCert, EVP_PKEY* clientKey,
                 int fallback)
    : m_host(host), m_port(port), m_quiet(quiet), m_cipherList(cipherList), m_reserved(reserved),
      m_clientCert(clientCert), m_clientKey(clientKey), m_session(session) {
    SSLSetup(fallback);
    m_socketState.store(STATE_NEW);
    LogMessage("%s Exiting.\n", "ASocket::ASocket:");
}

void ASocket::SSLSetup(int fallback) {
    LogMessage("%s Entered.\n", kSetupFn);
    initTlsLibrary();
    createContext(fallback);
    setSecurityLevel(m_ctx.get(), fallback);
    setCipherList(m_ctx.get(), m_cipherList);
    useClientIdentity();
    setProtocolRange(m_ctx.get(), fallback);
    setOptionsAndVerify(m_ctx.get(), m_session);

    // The trust files are loaded by sslConnect, once connect has named the
    // trust directory: the handshake and the validation read the same files.
    m_store.reset(X509_STORE_new());
    m_storeCtx.reset(X509_STORE_CTX_new());
    ERR_clear_error();
}

void ASocket::createContext(int fallback) {
    LogMessage("%s fallback=%d\n", kSetupFn, fallback);
    m_ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!m_ctx) {
        LogMessage("%s Can't get SSL context.\n", kSetupFn);
        appendErrorQueue("sslError.log");
        ssl_error("Can't get SSL context");
        throw SessionError("Can't get SSL context");
    }
}

// The client certificate and key, when given.
void ASocket::useClientIdentity() {
    if (m_clientCert != nullptr && SSL_CTX_use_certificate(m_ctx.get(), m_clientCert) != 1) {
        m_ctx.reset();
        ssl_error("setup_ctx: Error loading the Kerbit certificate in context.");
        throw SessionError("Can't get SSL Certificate");
    }
    if (m_clientKey != nullptr && SSL_CTX_use_PrivateKey(m_ctx.get(), m_clientKey) != 1) {
        m_ctx.reset();
        ssl_error("setup_ctx: Error loading private key from file");
        throw SessionError("Can't get SSL Private Key");
    }
}

ASocket::~ASocket() {
    const char* const fn = "ASocket::~ASocket:";
    LogMessage("%s Entered.\n", fn);
    LogMessage("%s m_socketFD=%d\n", fn, m_socketFD.load());
    m_destructorLock.wait();
    if (m_socketFD.load() != -1) close();
    releaseDeferred();
    m_ctx.reset();
    m_clientCert = nullptr;
    m_clientKey = nullptr;
    m_storeCtx.reset();
    m_store.reset();
    m_destructorLock.release();
    LogMessage("%s destructor completed\n", fn);
    m_destructorLock.close();
}

// Frees what close() left for later: the TLS objects and the descriptor.
void ASocket::releaseDeferred() {
    std::lock_guard<std::mutex> lock(m_sslMutex);
    m_ssl.reset();
    m_detachedSsl.reset();
    m_deferredSocket.reset();
    m_tlsWaits.release();
    m_heldInput.clear();
    m_heldFrom = 0;
    m_writeUnfinished = false;
}

int ASocket::resolveAddresses(const char* host, const char* service, addrinfo** result) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    return getaddrinfo(host, service, &hints, result);
}

void ASocket::freeAddresses(addrinfo* addresses) {
    if (addresses != nullptr) freeaddrinfo(addresses);
}

void ASocket::winConnect(const char* host, int port) {
    discardConnection();
    m_port = port;
    auto release = [this](addrinfo* list) { freeAddresses(list); };
    std::unique_ptr<addrinfo, decltype(release)> addresses(resolve(host, port), release);

    SocketDescriptor fd;
    bool anySocket = false;
    for (const addrinfo* a = addresses.get(); a != nullptr && !fd; a = a->ai_next)
        fd = tryAddress(*a, anySocket);
    if (!anySocket) throw SessionError("Bad Socket");
    if (!fd) {
        LogMessage("%s -- socket timeout\n", kWinConnectFn);
        m_socketState.store(STATE_CONNECT_FAILED);
        return;
    }
    useConnection(std::move(fd));
}

// A new connection: nothing of the old one may be used again.
void ASocket::discardConnection() {
    const int old = m_socketFD.exchange(-1);
    if (old != -1) closeGracefully(SocketDescriptor(old));
    releaseDeferred();
    m_sslActive.store(false);
    m_sslHandshakeOk.store(false);
}

// The addresses of host (never null; the caller frees them with freeAddresses).
addrinfo* ASocket::resolve(const char* host, int port) {
    char service[16];
    std::snprintf(service, sizeof service, "%d", port);
    addrinfo* list = nullptr;
    if (host == nullptr || resolveAddresses(host, service, &list) != 0 || list == nullptr) {
        if (list != nullptr) freeAddresses(list);
        LogMessage("%s CTcpSocket::Cannot resolve address\n", kWinConnectFn);
        throw SessionError("Cannot resolve address");
    }
    return list;
}

// Sets up the connected socket and makes it the connection.
void ASocket::useConnection(SocketDescriptor fd) {
    const int one = 1;
    if (setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        fd.reset();
        LogMessage("%s -- setsockopt error\n", kWinConnectFn);
        throw SessionError("setsockopt error");
    }
    // Blocking while the connection is plain: a receive that has to wait is
    // then one recv, not a poll and a recv; close() still wakes it with
    // shutdown. sslConnect makes it non-blocking again, since TLS calls run
    // under a lock and wait with poll outside it. Writes that must not block
    // pass MSG_DONTWAIT either way.
    m_blockingReads.store(setBlocking(fd.get(), true));
    m_socketFD.store(fd.release());
    m_closed.store(false);
    m_socketState.store(STATE_CONNECTED);
}

void ASocket::connect(const char* trustDirectory, X509* knownCertificate) {
    winConnect(m_host, m_port);
    std::printf("m_socketState=%d\n", m_socketState.load());
    std::fflush(stdout);
    CertHandler::setTrustDirectory(trustDirectory);
    CertHandler::setKnownCertificate(knownCertificate);
}

int ASocket::sslConnect() {
    // The handshake's store, the validation of a chain it does not trust and
    // the look for a saved certificate all use one read of the directory.
    struct HeldTrust {
        explicit HeldTrust(const char* host) { HoldTrustDirectory(host != nullptr ? host : ""); }
        ~HeldTrust() { ReleaseTrustDirectory(); }
    } held(m_host);
    useTrustStore(m_ctx.get(), m_host);
    SslPtr ssl = newConnectionObject();
    const int fd = nonBlockingSocket();
    const bool completed = fd != -1 && handshake(ssl, fd);
    if (!completed) {
        // A fresh object on the same context, kept for a later attempt.
        ssl.reset();
        std::lock_guard<std::mutex> lock(m_sslMutex);
        m_ssl.reset(SSL_new(m_ctx.get()));
    }
    ERR_clear_error();
    return reportHandshake();
}

SslPtr ASocket::newConnectionObject() {
    SslPtr ssl(SSL_new(m_ctx.get()));
    if (!ssl) {
        LogMessage("%s SSL_new failed.\n", kSslConnectFn);
        m_sslHandshakeOk.store(false);
        throw SessionError("SSL_new failed");
    }
    {
        // Replaces a connection object left by an earlier failed attempt.
        std::lock_guard<std::mutex> lock(m_sslMutex);
        m_ssl.reset();
    }
    return ssl;
}

// The open socket switched to non-blocking mode, or -1 (none open, or it
// cannot be switched).
int ASocket::nonBlockingSocket() {
    const int fd = m_socketFD.load();
    m_blockingReads.store(false);
    if (fd != -1 && !setBlocking(fd, false)) {
        // An SSL call must never block while it holds the TLS lock.
        LogMessage("%s cannot make the socket non-blocking, errno=%d\n", kSslConnectFn, errno);
        return -1;
    }
    return fd;
}

// The handshake on fd and its outcome: true when completed (ssl is then the
// connection's), false when it failed; throws when the certificate was refused.
bool ASocket::handshake(SslPtr& ssl, int fd) {
    SSL_clear(ssl.get());
    SSL_set_fd(ssl.get(), fd);
    expectPeer(ssl.get(), m_host);
    if (!m_quiet) {
        std::printf(" SSL Start handshake\n");
        std::fflush(stdout);
    }
    enumerate_ciphers(ssl.get());
    enumerate_protocols(ssl.get());
    int err = SSL_ERROR_NONE;
    const int r = runHandshake(ssl.get(), fd, &err);

    const int state = CertHandler::getState();
    if (state == CertHandler::STATE_CANCEL || state == CertHandler::STATE_TIMEOUT)
        refuseCertificate(std::move(ssl), r);
    if (m_socketFD.load() != -1 && r > 0) {
        completeHandshake(std::move(ssl));
        return true;
    }
    if (m_socketFD.load() != -1)
        logFailedHandshake(r, err);
    else
        logClosedDuringHandshake(m_quiet != 0);
    m_sslHandshakeOk.store(false);
    return false;
}

// SSL_connect until it is done, waiting for the socket in between. Nobody
// else sees this object until the handshake is over, so the certificate
// prompt inside it holds no lock that close() needs.
int ASocket::runHandshake(SSL* ssl, int fd, int* sslError) {
    int r;
    int err;
    for (;;) {
        ERR_clear_error();
        errno = 0;
        r = SSL_connect(ssl);
        err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            if (m_socketFD.load() == -1) break;
            pollFor(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, -1);
            continue;
        }
        break;
    }
    LogMessage("%s SSL_connect returned %d, protocol %s\n", kSslConnectFn, r, SSL_get_version(ssl));
    *sslError = err;
    return r;
}

// The user refused the certificate (or nobody answered): the password must
// not go over this connection.
void ASocket::refuseCertificate(SslPtr ssl, int result) {
    LogMessage("%s SSL Closing due to certificate callback CANCEL state\n", kSslConnectFn);
    {
        std::lock_guard<std::mutex> lock(m_sslMutex);
        m_ssl = std::move(ssl);
    }
    m_sslActive.store(result > 0);
    m_sslHandshakeOk.store(result > 0);
    close();
    m_sslActive.store(false);
    throw SessionError("SSL Connection error", SessionError::Code::CERTIFICATE_REFUSED);
}

void ASocket::completeHandshake(SslPtr ssl) {
    std::printf("SSL Handshake Completed\n");
    std::fflush(stdout);
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl.get());
    {
        std::lock_guard<std::mutex> lock(m_sslMutex);
        m_protocolName = SSL_get_version(ssl.get());
        m_cipherName = cipher != nullptr ? SSL_CIPHER_get_name(cipher) : "";
        // Whatever the peer has sent comes in with one read; nothing
        // reads this socket past TLS from here on.
        SSL_set_read_ahead(ssl.get(), 1);
        // A server without secure renegotiation (RFC 5746) gets none.
        if (SSL_get_secure_renegotiation_support(ssl.get()) == 0) SSL_set_options(ssl.get(), SSL_OP_NO_RENEGOTIATION);
        // The identity proven or accepted now holds for the whole connection:
        // a renegotiation runs on the I/O threads, where nobody is asked, and
        // its certificate is held to this one (a refusal fails the handshake).
        m_peerIdentity.reset(SSL_get1_peer_certificate(ssl.get()));
        SSL_set_app_data(ssl.get(), this);
        SSL_set_verify(ssl.get(), SSL_VERIFY_PEER, verifySamePeer);
        m_tlsWaits.open();
        m_ssl = std::move(ssl);
    }
    LogMessage("\n%s Negotiated: SSL connection using protocol %s and cipher %s\n", kSslConnectFn,
               m_protocolName.c_str(), m_cipherName.c_str());
    if (cipher != nullptr) {
        char description[128];
        SSL_CIPHER_description(cipher, description, sizeof description);
        LogMessage("%s Cipher description: %s\n", kSslConnectFn, description);
    }
    m_sslHandshakeOk.store(true);
    m_sslActive.store(true);
}

int ASocket::reportHandshake() {
    if (m_sslHandshakeOk.load()) {
        LogMessage("%s SSL Handshake OK\n", kSslConnectFn);
        if (!m_quiet) std::printf(" SSL Handshake Completed\n");
    } else {
        LogMessage("%s SSL Handshake Failed\n", kSslConnectFn);
        if (!m_quiet) std::printf(" SSL Handshake Failed\n");
    }
    std::fflush(stdout);
    m_sslActive.store(m_sslHandshakeOk.load());
    return m_sslHandshakeOk.load() ? 1 : 0;
}

// One SSL_read or SSL_write under the lock, waiting outside it until the
// socket is ready or the other thread's call changed the connection. Returns
// the call's result; *sslError its SSL_get_error.
// waitFirst (reads): when nothing is at hand and no handshake is due, wait
// for the socket before the first SSL_read rather than after a read that
// finds nothing.
int ASocket::sslIo(bool writing, char* buffer, int length, int* sslError, bool waitFirst) {
    for (;;) {
        int r = -1;
        int err = SSL_ERROR_WANT_READ;
        int fd;
        uint64_t seen;
        {
            std::lock_guard<std::mutex> lock(m_sslMutex);
            if (!m_ssl) {
                *sslError = SSL_ERROR_SSL;
                return -2;  // the connection is gone
            }
            SSL* ssl = m_ssl.get();
            fd = SSL_get_fd(ssl);
            if (!writing && m_heldInput.size() > m_heldFrom) {
                *sslError = SSL_ERROR_NONE;
                return takeHeldInput(buffer, length);
            }
            // A handshake the server asked for may have been put off by
            // OpenSSL until the next call: that call must be made.
            const bool waitNow = waitFirst && !writing && SSL_has_pending(ssl) == 0 && !handshakeDue(ssl);
            waitFirst = false;
            if (waitNow) {
                seen = m_tlsWaits.seen();
            } else {
                const TlsWaits::Mark before = markOf(ssl);
                ERR_clear_error();
                const bool driveHandshake = writing && !m_writeUnfinished && handshakeDue(ssl);
                if (driveHandshake) {
                    r = readDuringHandshake(ssl);
                } else {
                    r = writing ? SSL_write(ssl, buffer, length) : SSL_read(ssl, buffer, length);
                }
                err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
                if (writing && !driveHandshake)
                    m_writeUnfinished = err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
                if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) ERR_clear_error();
                seen = m_tlsWaits.afterCall(before, markOf(ssl));
                // Data read for the reader, or the handshake over: the write
                // is tried again at once.
                if (driveHandshake && (r > 0 || !handshakeDue(ssl))) continue;
            }
        }
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            if (m_socketFD.load() == -1) {
                *sslError = SSL_ERROR_SYSCALL;
                return -1;
            }
            m_tlsWaits.wait(writing ? TlsWaits::WRITER : TlsWaits::READER, fd, err == SSL_ERROR_WANT_WRITE, seen,
                            g_tlsWaitBoundMs.load());
            continue;
        }
        *sslError = err;
        return r;
    }
}

void ASocket::setTlsWaitBoundForTesting(int ms) { g_tlsWaitBoundMs.store(ms < 0 ? -1 : ms == 0 ? kTlsWaitBoundMs : ms); }

// A handshake is under way, or asked for by the server and not started yet.
bool ASocket::handshakeDue(SSL* ssl) { return SSL_in_init(ssl) != 0 || SSL_renegotiate_pending(ssl) != 0; }

TlsWaits::Mark ASocket::markOf(SSL* ssl) const { return TlsWaits::markOf(ssl, m_heldInput.size() > m_heldFrom); }

// The writer's part in a handshake, under m_sslMutex. OpenSSL takes the
// server's data during a renegotiation only in a read (a write that meets it
// fails the connection), so the writer goes through the handshake with
// SSL_read and keeps what data it reads for the reader, in order.
int ASocket::readDuringHandshake(SSL* ssl) {
    char piece[4096];
    const int r = SSL_read(ssl, piece, sizeof piece);
    if (r > 0) {
        if (m_heldFrom == m_heldInput.size()) {
            m_heldInput.clear();
            m_heldFrom = 0;
        }
        m_heldInput.insert(m_heldInput.end(), piece, piece + r);
    }
    return r;
}

int ASocket::takeHeldInput(char* buffer, int length) {
    const size_t n = std::min(m_heldInput.size() - m_heldFrom, size_t(length));
    std::memcpy(buffer, m_heldInput.data() + m_heldFrom, n);
    m_heldFrom += n;
    if (m_heldFrom == m_heldInput.size()) {
        m_heldInput.clear();
        m_heldFrom = 0;
    }
    return static_cast<int>(n);
}

int ASocket::verifySamePeer(int ok, X509_STORE_CTX* context) {
    (void)ok;  // the chain was judged once, by the first handshake
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(context, SSL_get_ex_data_X509_STORE_CTX_idx()));
    ASocket* self = ssl != nullptr ? static_cast<ASocket*>(SSL_get_app_data(ssl)) : nullptr;
    X509* presented = X509_STORE_CTX_get0_cert(context);
    if (self != nullptr && self->m_peerIdentity && presented != nullptr &&
        X509_cmp(presented, self->m_peerIdentity.get()) == 0)
        return 1;
    // The first refusal ends the verification: one line per handshake.
    LogMessage("%s the server presented another certificate in a renegotiation: connection closed\n",
               "ASocket::renegotiation:");
    if (self != nullptr && !self->m_quiet) {
        std::printf("The server presented another certificate during the session: connection closed\n");
        std::fflush(stdout);
    }
    X509_STORE_CTX_set_error(context, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

bool ASocket::waitIo(int fd, bool forWrite) { return waitReady(fd, forWrite); }

int ASocket::write(const char* data, int length) {
    if (m_socketState.load() != STATE_CONNECTED) return -1;
    int result = 0;
    if (!m_sslActive.load() || m_bypassSsl.load()) {
        const int fd = m_socketFD.load();
        if (fd == -1) return -1;
        if (length <= 0) return 0;
        int sent = 0;
        while (sent < length) {
            const ssize_t r = plainIo(fd, true, true,
                                      [&] { return send(fd, data + sent, size_t(length - sent), MSG_NOSIGNAL); });
            result = static_cast<int>(r);
            if (r <= 0) break;
            sent += static_cast<int>(r);
        }
    } else {
        if (length <= 0) return 0;
        int written = 0;
        while (written < length) {
            int err = 0;
            const int r = sslIo(true, const_cast<char*>(data + written), length - written, &err);
            if (r == -2) return -1;
            result = r;
            if (r > 0) {
                written += r;
                continue;
            }
            if (err == SSL_ERROR_ZERO_RETURN) {
                LogMessage("%s SSL_Write returned SSL_ERROR_ZERO_RETURN\n", "ASocket::write");
                close();
                return -1;
            }
            break;
        }
    }
    if (result < 0) m_socketState.store(STATE_ERROR);
    return result;
}

int ASocket::readFully(char* buffer, int count) { return readSome(buffer, count, count); }

int ASocket::readSome(char* buffer, int minimum, int capacity) {
    if (m_socketState.load() != STATE_CONNECTED) return -1;
    if (minimum <= 0) return 0;
    if (capacity < minimum) capacity = minimum;
    int got = 0;
    // A read that starts with nothing at hand mostly finds nothing yet (the
    // peer waits for an answer): wait first, then read.
    bool waitFirst = true;
    while (got < minimum) {
        int r;
        if (!m_sslActive.load() || m_bypassSsl.load()) {
            const int fd = m_socketFD.load();
            if (fd == -1) return -1;
            if (waitFirst && !m_blockingReads.load()) {
                // Looks at the descriptor again after the wait: a close()
                // meanwhile is ours, not the peer's.
                waitFirst = false;
                if (!waitIo(fd, false)) return -1;
                continue;
            }
            r = static_cast<int>(
                plainIo(fd, false, true, [&] { return recv(fd, buffer + got, size_t(capacity - got), 0); }));
            // A blocking recv waits in place of the poll: the same look at
            // the descriptor once it returns.
            if (waitFirst && r <= 0 && m_socketFD.load() == -1) return -1;
            waitFirst = false;
        } else {
            int err = 0;
            r = sslIo(false, buffer + got, capacity - got, &err, waitFirst);
            waitFirst = false;
            if (r == -2) return -1;
            if (r < 0) {
                if (err == SSL_ERROR_ZERO_RETURN) {
                    LogMessage("%s SSL_Write returned SSL_ERROR_ZERO_RETURN\n",
                               "ASocket::readFully");
                    close();
                }
                r = -1;
            }
        }
        if (r < 0) {
            m_socketState.store(STATE_ERROR);
            return -1;
        }
        if (r == 0) {
            m_socketState.store(STATE_CLOSED_BY_PEER);
            if (!m_quiet) {
                std::printf("Connection closed by peer\n");
                std::fflush(stdout);
            }
            return -1;
        }
        got += r;
    }
    return got;
}

int ASocket::writeSegments(const ByteSegment* segments, int count) {
    if (count == 1) return write(segments[0].data, segments[0].length);
    if (m_socketState.load() != STATE_CONNECTED) return -1;
    if (!m_sslActive.load() || m_bypassSsl.load()) return writePlainSegments(segments, count);
    std::vector<char> joined;
    int result = 0;
    auto flush = [&]() {
        if (joined.empty()) return true;
        result = write(joined.data(), static_cast<int>(joined.size()));
        joined.clear();
        return result > 0;
    };
    for (int i = 0; i < count; ++i) {
        const ByteSegment& seg = segments[i];
        if (seg.length <= 0) continue;
        if (seg.length >= kTlsGatherLimit) {
            if (!flush()) return result;
            result = write(seg.data, seg.length);
            if (result <= 0) return result;
            continue;
        }
        if (joined.size() + size_t(seg.length) > size_t(kTlsGatherLimit) && !flush()) return result;
        joined.insert(joined.end(), seg.data, seg.data + seg.length);
    }
    flush();
    return result;
}

bool ASocket::waitDelivered(int64_t ms) {
    // The kernel tells no waiter when its send queue empties: it is looked
    // at in short steps until the bound.
    constexpr int64_t STEP_MS = 5;
    const int64_t deadline = tw::Clock::nowMs() + ms;
    for (;;) {
        const int fd = m_socketFD.load();
        int held = 0;
        if (fd == -1 || ioctl(fd, SIOCOUTQ, &held) != 0) return false;
        if (held == 0) return true;
        // A connection the peer has reset delivers nothing more.
        tcp_info info{};
        socklen_t size = sizeof info;
        if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || info.tcpi_state == TCP_CLOSE) return false;
        if (tw::Clock::nowMs() >= deadline) {
            LogMessage("%s %d bytes not taken by the peer in time.\n", "ASocket::waitDelivered:", held);
            return false;
        }
        tw::Clock::sleepMs(STEP_MS);
    }
}

int ASocket::writeSome(const char* data, int length) {
    if (m_socketState.load() != STATE_CONNECTED) return -1;
    if (length <= 0) return 0;
    int done = 0;
    if (!m_sslActive.load() || m_bypassSsl.load()) {
        const int fd = m_socketFD.load();
        if (fd == -1) return -1;
        while (done < length) {
            const ssize_t r = plainIo(fd, true, false, [&] {
                return send(fd, data + done, size_t(length - done), MSG_NOSIGNAL | MSG_DONTWAIT);
            });
            if (r == kWouldBlock) break;
            if (r < 0) {
                m_socketState.store(STATE_ERROR);
                return -1;
            }
            if (r == 0) break;
            done += static_cast<int>(r);
        }
        return done;
    }
    int err = SSL_ERROR_NONE;
    {
        std::lock_guard<std::mutex> lock(m_sslMutex);
        if (!m_ssl) return -1;
        ERR_clear_error();
        // A handshake is the send thread's to go through (write()).
        if (!m_writeUnfinished && handshakeDue(m_ssl.get())) return 0;
        // All of it, or nothing yet: the records written so far and the one
        // under way are OpenSSL's to finish on the next call.
        const TlsWaits::Mark before = markOf(m_ssl.get());
        const int r = SSL_write(m_ssl.get(), data, length);
        m_tlsWaits.afterCall(before, markOf(m_ssl.get()));
        err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(m_ssl.get(), r);
        m_writeUnfinished = err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ;
        if (r > 0) return r;
        if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) return 0;
        ERR_clear_error();
    }
    if (err == SSL_ERROR_ZERO_RETURN) {
        LogMessage("%s SSL_Write returned SSL_ERROR_ZERO_RETURN\n", "ASocket::writeSome");
        close();
        return -1;
    }
    m_socketState.store(STATE_ERROR);
    return -1;
}

namespace {

// The non-empty pieces as the kernel takes them.
std::vector<iovec> toIovecs(const ByteSegment* segments, int count) {
    std::vector<iovec> iov;
    iov.reserve(size_t(count));
    for (int i = 0; i < count; ++i)
        if (segments[i].length > 0)
            iov.push_back({const_cast<char*>(segments[i].data), size_t(segments[i].length)});
    return iov;
}

}  // namespace

int ASocket::writeSomeSegments(const ByteSegment* segments, int count) {
    if (m_socketState.load() != STATE_CONNECTED) return -1;
    // Under TLS the pieces go as one SSL_write of the joined bytes, which may
    // wait: that is the send thread's (writeSegments). Nothing is started here.
    if (m_sslActive.load() && !m_bypassSsl.load()) return 0;
    const int fd = m_socketFD.load();
    if (fd == -1) return -1;
    std::vector<iovec> iov = toIovecs(segments, count);
    if (iov.empty()) return 0;
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = std::min<size_t>(iov.size(), IOV_MAX);
    // What the socket takes at once; the caller queues the rest.
    const ssize_t r = plainIo(fd, true, false, [&] { return sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT); });
    if (r == kWouldBlock) return 0;
    if (r < 0) {
        m_socketState.store(STATE_ERROR);
        return -1;
    }
    return static_cast<int>(std::min<ssize_t>(r, INT_MAX));
}

int ASocket::writePlainSegments(const ByteSegment* segments, int count) {
    const int fd = m_socketFD.load();
    if (fd == -1) return -1;
    std::vector<iovec> iov = toIovecs(segments, count);
    size_t total = 0;
    for (const iovec& v : iov) total += v.iov_len;
    size_t next = 0;
    while (next < iov.size()) {
        msghdr msg{};
        msg.msg_iov = &iov[next];
        msg.msg_iovlen = std::min<size_t>(iov.size() - next, IOV_MAX);
        const ssize_t r = plainIo(fd, true, true, [&] { return sendmsg(fd, &msg, MSG_NOSIGNAL); });
        if (r < 0) {
            m_socketState.store(STATE_ERROR);
            return -1;
        }
        if (r == 0) return 0;
        // Steps over what went out; a segment sent in part goes on from there.
        size_t sent = size_t(r);
        while (sent > 0) {
            if (sent >= iov[next].iov_len) {
                sent -= iov[next].iov_len;
                ++next;
            } else {
                iov[next].iov_base = static_cast<char*>(iov[next].iov_base) + sent;
                iov[next].iov_len -= sent;
                sent = 0;
            }
        }
    }
    return static_cast<int>(std::min<size_t>(total, INT_MAX));
}

void ASocket::close() {
    const char* const fn = "ASocket::close:";
    LogMessage("%s Entered.\n", fn);
    const int fd = m_socketFD.exchange(-1);
    if (fd == -1) return;
    m_closed.store(true);
    if (m_sslActive.load() && !m_bypassSsl.load()) {
        std::lock_guard<std::mutex> lock(m_sslMutex);
        if (m_ssl) {
            // Detached, not freed: another thread may be about to use it.
            // One detached earlier is freed now.
            m_detachedSsl = std::move(m_ssl);
            LogMessage("%s call SSL_shutdown\n", fn);
            ERR_clear_error();
            SSL_shutdown(m_detachedSsl.get());  // best effort close_notify
            ERR_clear_error();
        }
        m_sslHandshakeOk.store(false);
    }
    // Wakes a reader blocked on this socket; the number itself stays taken
    // until the destructor so that it cannot be reused under a writer.
    shutdown(fd, SHUT_RDWR);
    m_tlsWaits.wakeAll();
    {
        std::lock_guard<std::mutex> lock(m_sslMutex);
        m_deferredSocket = SocketDescriptor(fd);  // closes one deferred before
    }
    m_sslActive.store(false);
    LogMessage("%s return from close[socket]\n", fn);
}

void ASocket::ssl_error(const char* message) {
    char text[1024];
    std::memset(text, 0, sizeof text);
    const unsigned long code = ERR_get_error();
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    LogMessage("%s: szMessage (%s) err_buf (%s)\n", "ASocket::ssl_error", message,
               text[0] ? text : "NULL");
    if (text[0])
        std::printf("%s - %s\n", message, text);
    else
        std::printf("%s\n", message);
    std::fflush(stdout);
}

void ASocket::enumerate_ciphers(SSL* ssl) {
    const char* const fn = "ASocket::enumerate_ciphers:";
    if (ssl == nullptr || DebugLogLevel() == 0) return;
    STACK_OF(SSL_CIPHER)* ciphers = SSL_get_ciphers(ssl);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
        char name[4096];
        std::snprintf(name, sizeof name, "%s", SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
        LogMessage("%s Cipher list (Priority = %d): %s\n", fn, i, name);
    }
    LogMessage("%s End of List\n", fn);
}

void ASocket::enumerate_protocols(SSL* ssl) {
    const char* const fn = "ASocket::enumerate_protocols:";
    if (ssl == nullptr || DebugLogLevel() == 0) return;
    STACK_OF(SSL_CIPHER)* ciphers = SSL_get_ciphers(ssl);
    std::vector<std::string> seen;
    std::string line;
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
        const SSL_CIPHER* c = sk_SSL_CIPHER_value(ciphers, i);
        const std::string version = SSL_CIPHER_get_version(c);
        bool known = false;
        for (const std::string& v : seen) known = known || v == version;
        if (known) continue;
        seen.push_back(version);
        line += " [" + version + " " + SSL_CIPHER_get_name(c) + "]";
    }
    LogMessage("%s%s\n%s End of List\n", fn, line.c_str(), fn);
}

void ASocket::finalCleanup() {
    const char* const fn = "ASocket::finalCleanup:";
    LogMessage("%s Entered.\n", fn);
    // OpenSSL is never de-initialised: it could not be initialised again.
    removeLockingCallbacks();
    g_libraryInitialised.store(false);
    CertHandler::clearCertificates();
    LogMessage("%s Exiting.\n", fn);
}

std::string ASocket::getProtocolName() const {
    std::lock_guard<std::mutex> lock(m_sslMutex);
    return m_protocolName;
}

std::string ASocket::getCipherName() const {
    std::lock_guard<std::mutex> lock(m_sslMutex);
    return m_cipherName;
}
