#include "RenegotiatingPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <stdexcept>
#include <cstdio>
#include <vector>

#include "TlsTestSupport.h"

namespace tlstest {

namespace {

constexpr int kChunk = 16 * 1024;
constexpr int kPollMs = 100;

bool useIdentity(SSL* ssl, const RenegotiatingPeer::Identity& id) {
    if (SSL_use_certificate_file(ssl, cert(id.cert).c_str(), SSL_FILETYPE_PEM) != 1) return false;
    if (SSL_use_PrivateKey_file(ssl, cert(id.key).c_str(), SSL_FILETYPE_PEM) != 1) return false;
    SSL_clear_chain_certs(ssl);
    if (!id.chain.empty()) {
        X509* chain = loadCert(cert(id.chain));
        const bool added = chain != nullptr && SSL_add0_chain_cert(ssl, chain) == 1;
        if (!added) X509_free(chain);
        if (!added) return false;
    }
    return true;
}

}  // namespace

RenegotiatingPeer::RenegotiatingPeer(const Plan& plan) : m_plan(plan) {
    certDir();  // made before the thread needs it
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_listen, 1) != 0 ||
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &n) != 0)
        throw std::runtime_error("RenegotiatingPeer: cannot listen");
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { serve(); });
}

RenegotiatingPeer::~RenegotiatingPeer() {
    m_stop.store(true);
    join();
    if (m_listen >= 0) close(m_listen);
}

void RenegotiatingPeer::join() {
    if (m_thread.joinable()) m_thread.join();
}

void RenegotiatingPeer::serve() {
    int c = -1;
    while (c < 0 && !m_stop.load()) {
        pollfd p{m_listen, POLLIN, 0};
        if (poll(&p, 1, kPollMs) == 1) c = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    }
    if (c < 0) {
        m_failed.store(true);
        return;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    static const unsigned char kContext[] = "renegotiating-peer";
    SSL_CTX_set_session_id_context(ctx, kContext, sizeof kContext - 1);
    SSL* ssl = SSL_new(ctx);
    // A full handshake is one: the client's offer to resume is declined.
    if (!m_plan.resume) SSL_set_options(ssl, SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
    SSL_set_fd(ssl, c);
    bool ok = useIdentity(ssl, m_plan.first);

    // Waits for what the last calls wanted (bounded, so that a stop is seen).
    auto waitFor = [&](bool forWrite) {
        pollfd p{c, short(POLLIN | (forWrite ? POLLOUT : 0)), 0};
        poll(&p, 1, kPollMs);
    };
    while (ok && !m_stop.load()) {
        const int r = SSL_accept(ssl);
        if (r == 1) break;
        const int err = SSL_get_error(ssl, r);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) ok = false;
        else waitFor(err == SSL_ERROR_WANT_WRITE);
    }

    // Streams the answer and, at each renegotiation point, stops sending: the
    // request is the last record in flight, as from a server that waits for
    // its handshake, and the client's reads carry the handshake to its end.
    std::vector<char> out(kChunk), in(kChunk);
    long nextRenegotiation = m_plan.every;
    int started = 0;
    while (ok && !m_stop.load() && m_sent.load() < m_plan.total) {
        if (m_sent.load() >= nextRenegotiation) {
            ++started;
            nextRenegotiation += m_plan.every;
            if (m_plan.switchAt > 0 && started >= m_plan.switchAt && !useIdentity(ssl, m_plan.second)) break;
            if ((m_plan.resume ? SSL_renegotiate_abbreviated(ssl) : SSL_renegotiate(ssl)) != 1) break;
            bool requested = false, inHandshake = false, done = false;
            while (!done && !m_stop.load()) {
                // The request first (OpenSSL puts it off while records are
                // pending: it is out once bytes went), then reads until the
                // client's handshake ends.
                int r;
                if (!requested) {
                    const uint64_t before = BIO_number_written(SSL_get_wbio(ssl));
                    r = SSL_do_handshake(ssl);
                    requested = BIO_number_written(SSL_get_wbio(ssl)) != before;
                    if (!requested && r > 0) r = SSL_read(ssl, in.data(), kChunk);
                } else {
                    r = SSL_read(ssl, in.data(), kChunk);
                }
                if (r > 0 && requested) m_received.fetch_add(r);
                if (SSL_in_init(ssl) && requested) inHandshake = true;
                if (inHandshake && !SSL_in_init(ssl)) done = true;
                if (r <= 0) {
                    const int err = SSL_get_error(ssl, r);
                    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) break;
                    if (!done) waitFor(err == SSL_ERROR_WANT_WRITE);
                }
            }
            if (!done) {
                ok = false;
                break;
            }
            m_renegotiations.fetch_add(1);
        }
        const int n = static_cast<int>(std::min<long>(kChunk, m_plan.total - m_sent.load()));
        for (int i = 0; i < n; ++i) out[size_t(i)] = patternByte(m_sent.load() + i);
        for (;;) {
            const int w = SSL_write(ssl, out.data(), n);
            if (w > 0) {
                m_sent.fetch_add(w);
                break;
            }
            const int err = SSL_get_error(ssl, w);
            if ((err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) || m_stop.load()) {
                ok = false;
                break;
            }
            waitFor(err == SSL_ERROR_WANT_WRITE);
        }
    }
    if (!ok || m_sent.load() < m_plan.total) m_failed.store(true);
    ERR_clear_error();
    SSL_shutdown(ssl);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::shutdown(c, SHUT_RDWR);
    close(c);
}

}  // namespace tlstest
