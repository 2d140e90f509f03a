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
    for (int side = READER; side <= WRITER; ++side) {
        if (m_event[side]) continue;
        m_event[side].reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        m_eventFd[side].store(m_event[side].get());
    }
}

void TlsWaits::release() {
    for (int side = READER; side <= WRITER; ++side) {
        m_eventFd[side].store(-1);
        m_event[side].reset();
    }
}

uint64_t TlsWaits::afterCall(const Mark& before, const Mark& after) {
    if (before == after) return m_changes.load();
    const uint64_t now = m_changes.fetch_add(1) + 1;
    // Pairs with wait(): a side that registered before this count either
    // sees it or is woken.
    wake();
    return now;
}

void TlsWaits::wakeAll() {
    m_changes.fetch_add(1);
    wake();
}

void TlsWaits::wake() {
    for (int side = READER; side <= WRITER; ++side) {
        const int fd = m_eventFd[side].load();
        if (!m_waiting[side].load() || fd < 0) continue;
        const uint64_t one = 1;
        ssize_t r;
        do r = ::write(fd, &one, sizeof one);
        while (r < 0 && errno == EINTR);
    }
}

void TlsWaits::wait(Side side, int fd, bool forWrite, uint64_t seen, int boundMs) {
    if (forWrite) {
        pollfd p{fd, POLLOUT, 0};
        (void)poll(&p, 1, boundMs);
        return;
    }
    m_waiting[side].store(true);
    if (m_changes.load() == seen) {
        const int event = m_eventFd[side].load();
        pollfd p[2] = {{fd, POLLIN, 0}, {event, POLLIN, 0}};
        (void)poll(p, event >= 0 ? 2 : 1, boundMs);
    }
    m_waiting[side].store(false);
    // A wake-up that came late, or with the socket, is spent here: the
    // call is tried again in any case.
    if (const int event = m_eventFd[side].load(); event >= 0) {
        uint64_t count;
        (void)!::read(event, &count, sizeof count);
    }
}
