#include "RenegotiatingPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

// A handshake counts once the client's hello was read and the handshake is
// done (sending a HelloRequest alone also ends in "done").
void RenegotiatingPeer::onInfo(const SSL* ssl, int where, int) {
    auto* self = static_cast<RenegotiatingPeer*>(SSL_get_app_data(ssl));
    if (self == nullptr || (where & SSL_CB_HANDSHAKE_DONE) == 0) return;
    if (self->m_clientHello.exchange(false)) self->m_handshakes.fetch_add(1);
}

void RenegotiatingPeer::onMessage(int written, int, int contentType, const void* bytes, size_t length, SSL* ssl,
                                  void*) {
    auto* self = static_cast<RenegotiatingPeer*>(SSL_get_app_data(ssl));
    constexpr int kHandshake = 22, kClientHello = 1;
    if (self != nullptr && !written && contentType == kHandshake && length > 0 &&
        static_cast<const unsigned char*>(bytes)[0] == kClientHello)
        self->m_clientHello.store(true);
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
    SSL_CTX_set_info_callback(ctx, onInfo);
    SSL_CTX_set_msg_callback(ctx, onMessage);
    SSL* ssl = SSL_new(ctx);
    SSL_set_app_data(ssl, this);
    // A full handshake is one: the client's offer to resume is declined.
    if (!m_plan.resume) SSL_set_options(ssl, SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
    SSL_set_fd(ssl, c);
    bool ok = useIdentity(ssl, m_plan.first);

    // Waits for what the last calls wanted (bounded, so that a stop is seen).
    auto waitFor = [&](bool forWrite) {
        pollfd p{c, short(POLLIN | (forWrite ? POLLOUT : 0)), 0};
        poll(&p, 1, kPollMs);
    };
    auto failedCall = [&](int r) {
        const int err = SSL_get_error(ssl, r);
        return err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE;
    };
    while (ok && !m_stop.load()) {
        const int r = SSL_accept(ssl);
        if (r == 1) break;
        if (failedCall(r)) ok = false;
        else waitFor(SSL_get_error(ssl, r) == SSL_ERROR_WANT_WRITE);
    }

    // Held bytes leave together on release: the request with the data after
    // it, and the handshake's last flight with the first data after it, as
    // from a busy server (the client then finds them in one read).
    auto cork = [&](bool on) {
        const int v = on ? 1 : 0;
        setsockopt(c, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
    };
    std::vector<char> out(kChunk), in(kChunk);
    int pending = 0;  // bytes of out an unfinished SSL_write must pass again
    long nextRenegotiation = m_plan.every;
    long sendUntil = 0;  // while renegotiating: data still sent after the request
    int started = 0;
    int handshakesBefore = 0;  // while renegotiating: handshakes done before its request
    bool renegotiating = false, requested = false, corked = false;
    while (ok && !m_stop.load() && (m_sent.load() < m_plan.total || m_received.load() < m_plan.receive)) {
        bool moved = false, wantWrite = false;
        if (!renegotiating && pending == 0 && m_sent.load() >= nextRenegotiation && m_sent.load() < m_plan.total) {
            ++started;
            nextRenegotiation += m_plan.every;
            if (m_plan.switchAt > 0 && started >= m_plan.switchAt && !useIdentity(ssl, m_plan.second)) break;
            if ((m_plan.resume ? SSL_renegotiate_abbreviated(ssl) : SSL_renegotiate(ssl)) != 1) break;
            renegotiating = true;
            requested = false;
            handshakesBefore = m_handshakes.load();
            sendUntil = std::min(m_plan.total, m_sent.load() + m_plan.afterRequest);
            cork(corked = true);
        }
        if (renegotiating && !requested) {
            // OpenSSL puts the request off while records are pending: it is
            // out once bytes went.
            const uint64_t before = BIO_number_written(SSL_get_wbio(ssl));
            const int r = SSL_do_handshake(ssl);
            requested = BIO_number_written(SSL_get_wbio(ssl)) != before;
            if (r <= 0 && failedCall(r)) ok = false;
            moved = requested;
        }
        const bool sending = !renegotiating || (requested && m_sent.load() < sendUntil);
        if (corked && renegotiating && requested && !sending) cork(corked = false);
        // Whatever the client sent, and the client's handshake.
        if (renegotiating && !sending) cork(corked = true);
        const int got = SSL_read(ssl, in.data(), kChunk);
        if (got > 0) {
            for (int i = 0; i < got; ++i)
                if (in[size_t(i)] != patternByte(m_received.load() + i)) m_receivedIntact.store(false);
            m_received.fetch_add(got);
            moved = true;
        } else if (failedCall(got)) {
            ok = false;
        }
        if (renegotiating && requested && m_handshakes.load() > handshakesBefore) {
            renegotiating = false;
            m_renegotiations.fetch_add(1);
            moved = true;
        } else if (renegotiating && !sending && corked) {
            cork(corked = false);  // this flight goes now
        }
        const bool answered = m_plan.window <= 0 || pending > 0 || m_sent.load() - m_received.load() < m_plan.window;
        if (ok && answered && (!renegotiating || (requested && m_sent.load() < sendUntil)) &&
            m_sent.load() < m_plan.total) {
            if (pending == 0) {
                long size = std::min<long>(kChunk, m_plan.total - m_sent.load());
                if (m_plan.window > 0) size = std::min(size, m_plan.window - (m_sent.load() - m_received.load()));
                pending = static_cast<int>(size);
                for (int i = 0; i < pending; ++i) out[size_t(i)] = patternByte(m_sent.load() + i);
            }
            const int w = SSL_write(ssl, out.data(), pending);
            if (w > 0) {
                m_sent.fetch_add(w);
                pending = 0;
                moved = true;
            } else if (failedCall(w)) {
                ok = false;
            } else {
                wantWrite = SSL_get_error(ssl, w) == SSL_ERROR_WANT_WRITE;
            }
        }
        // The handshake's last flight leaves with the data written after it,
        // or alone when nothing could be written.
        if (corked && !renegotiating) cork(corked = false);
        if (ok && !moved) {
            if (corked) cork(corked = false);  // nothing held while it waits
            waitFor(wantWrite);
        }
    }
    if (corked) cork(false);
    if (!ok || m_sent.load() < m_plan.total || m_received.load() < m_plan.receive) m_failed.store(true);
    ERR_clear_error();
    SSL_shutdown(ssl);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::shutdown(c, SHUT_RDWR);
    close(c);
}

}  // namespace tlstest
