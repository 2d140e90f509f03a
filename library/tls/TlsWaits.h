#pragma once
#include <openssl/types.h>

#include <atomic>
#include <cstdint>

#include "tls/SocketDescriptor.h"

// The waits of the threads that share one TLS connection (one reads, one
// writes). A call on one thread can take the other's records off the socket
// into OpenSSL's buffer, finish a handshake the other waits for, or flush a
// record the other left half written; the socket then shows nothing new. So
// each change a call makes to the connection is counted and wakes the other
// thread, which tries its own call again instead of waiting on the socket.
// Only a thread that waits for input can miss such a change: one that waits
// for room in the socket is woken by the socket itself.
class TlsWaits {
public:
    // What a call can change for a thread that waits for input.
    struct Mark {
        uint64_t taken = 0;     // bytes read off the socket
        uint64_t unblocked = 0; // bytes written while a handshake is put off
        int inHandshake = 0;
        int buffered = 0;       // records or data waiting, inside OpenSSL or held
        int renegotiation = 0;  // a handshake asked for and not yet done
        bool operator==(const Mark&) const = default;
    };
    // held: whether data taken off OpenSSL waits for the reader.
    static Mark markOf(SSL* ssl, bool held);

    // The wake-up descriptor, made once the connection is on TLS (without
    // one, waits end at their bound).
    void open();
    // Once no thread can wait any more.
    void release();

    // Under the connection's lock, after a call: counts a change from before
    // and wakes the waiters. Returns the count the caller has seen.
    uint64_t afterCall(const Mark& before, const Mark& after);
    uint64_t seen() const { return m_changes.load(); }

    // Waits until the socket is ready (for writing, or for reading), or
    // boundMs passes; a wait for reading also ends when another thread
    // changed the connection after the count seen, or on wakeAll(). Hang-up
    // and errors end it too (the call reports them).
    void wait(int fd, bool forWrite, uint64_t seen, int boundMs);
    // Every waiter for input returns (the connection is being closed; the
    // socket's shutdown wakes the others).
    void wakeAll();

private:
    void wake();

    SocketDescriptor m_event;  // eventfd in semaphore mode: one token per waiter
    std::atomic<int> m_eventFd{-1};
    std::atomic<uint64_t> m_changes{0};
    std::atomic<int> m_waiters{0};
};
