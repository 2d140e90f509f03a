#pragma once
#include <openssl/types.h>

#include <atomic>
#include <cstdint>

#include "tls/SocketDescriptor.h"

// The waits of the threads that share one TLS connection: the reader, and
// the writer. A call on one side can take the other's records off the socket
// into OpenSSL's buffer, finish a handshake the other waits for, or flush a
// record the other left half written; the socket then shows nothing new. So
// each change a call makes to the connection is counted and wakes the other
// side, which tries its own call again instead of waiting on the socket.
// Only a wait for input can miss such a change: one for room in the socket
// is woken by the socket itself.
class TlsWaits {
public:
    enum Side { READER = 0, WRITER = 1 };

    // What a call can change for a side that waits for input.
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

    // The wake-up descriptors, made once the connection is on TLS (without
    // them, waits end at their bound).
    void open();
    // Once no thread can wait any more.
    void release();

    // Under the connection's lock, after a call: counts a change from before
    // and wakes the waiting sides. Returns the count the caller has seen.
    uint64_t afterCall(const Mark& before, const Mark& after);
    uint64_t seen() const { return m_changes.load(); }

    // Waits until the socket is ready (for writing, or for reading), or
    // boundMs passes (< 0: no bound); a wait for reading also ends when a
    // call changed the connection after the count seen, or on wakeAll().
    // Hang-up and errors end it too (the call reports them).
    void wait(Side side, int fd, bool forWrite, uint64_t seen, int boundMs);
    // Every wait for input returns (the connection is being closed; the
    // socket's shutdown wakes the others).
    void wakeAll();

private:
    void wake();

    // One eventfd per side, so that one side's wake-up is never taken by
    // the other.
    SocketDescriptor m_event[2];
    std::atomic<int> m_eventFd[2] = {-1, -1};
    std::atomic<bool> m_waiting[2] = {false, false};
    std::atomic<uint64_t> m_changes{0};
};
