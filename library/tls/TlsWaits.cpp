#include "tls/TlsWaits.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

TlsWaits::Mark TlsWaits::markOf(SSL* ssl, bool held) {
    Mark m;
    if (BIO* in = SSL_get_rbio(ssl)) m.taken = BIO_number_read(in);
    m.inHandshake = SSL_in_init(ssl);
    m.buffered = SSL_has_pending(ssl) != 0 || held ? 1 : 0;
    m.renegotiation = SSL_renegotiate_pending(ssl);
    // A server's request to renegotiate is put off while a record is half
    // written; the write that finishes it lets the reader start it.
    BIO* out = SSL_get_wbio(ssl);
    if (m.renegotiation != 0 && m.inHandshake == 0 && out != nullptr) m.unblocked = BIO_number_written(out);
    return m;
}

void TlsWaits::open() {
    if (m_event) return;
    m_event.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE));
    m_eventFd.store(m_event.get());
}

void TlsWaits::release() {
    m_eventFd.store(-1);
    m_event.reset();
}

uint64_t TlsWaits::afterCall(const Mark& before, const Mark& after) {
    if (before == after) return m_changes.load();
    const uint64_t now = m_changes.fetch_add(1) + 1;
    // Pairs with wait(): a waiter that registered before this count either
    // sees it or gets a token.
    wake();
    return now;
}

void TlsWaits::wakeAll() {
    m_changes.fetch_add(1);
    wake();
}

void TlsWaits::wake() {
    const int waiters = m_waiters.load();
    const int fd = m_eventFd.load();
    if (waiters <= 0 || fd < 0) return;
    const uint64_t tokens = static_cast<uint64_t>(waiters);
    ssize_t r;
    do r = ::write(fd, &tokens, sizeof tokens);
    while (r < 0 && errno == EINTR);
}

void TlsWaits::wait(int fd, bool forWrite, uint64_t seen, int boundMs) {
    if (forWrite) {
        pollfd p{fd, POLLOUT, 0};
        (void)poll(&p, 1, boundMs);
        return;
    }
    m_waiters.fetch_add(1);
    if (m_changes.load() == seen) {
        const int event = m_eventFd.load();
        pollfd p[2] = {{fd, POLLIN, 0}, {event, POLLIN, 0}};
        const int r = poll(p, event >= 0 ? 2 : 1, boundMs);
        if (r > 0 && event >= 0 && (p[1].revents & POLLIN) != 0) {
            uint64_t token;
            (void)!::read(event, &token, sizeof token);
        }
    }
    m_waiters.fetch_sub(1);
}
