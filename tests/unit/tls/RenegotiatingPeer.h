#pragma once
#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

#include <openssl/types.h>

namespace tlstest {

// A TLS 1.2 server on loopback, in a thread of the test, for one connection:
// it sends `total` bytes of a counting pattern and renegotiates after every
// `every` bytes it sent, as a full handshake or one that may resume the
// session; meanwhile it reads and checks `receive` bytes of the same pattern
// from the client. Like a server that waits for its handshake, it sends
// nothing more from its request (and `afterRequest` bytes after it) until the
// client's handshake is done. From
// the renegotiation number `switchAt` on (1-based; 0 never) it presents the
// second identity. Once both are done, or the connection fails, it sends
// close_notify and closes.
class RenegotiatingPeer {
public:
    struct Identity {
        std::string cert, key, chain;  // certificate directory names; chain may be empty
    };
    struct Plan {
        Identity first;
        Identity second;
        long total = 4 << 20;
        long every = 256 << 10;
        long receive = 0;
        long afterRequest = 0;  // sent after each request, before waiting for the handshake
        // > 0: like requests waiting for their answers, at most this many
        // bytes are sent ahead of what came back (receive = total, echoed).
        long window = 0;
        bool resume = false;
        int switchAt = 0;
    };
    explicit RenegotiatingPeer(const Plan& plan);
    ~RenegotiatingPeer();
    RenegotiatingPeer(const RenegotiatingPeer&) = delete;
    RenegotiatingPeer& operator=(const RenegotiatingPeer&) = delete;

    int port() const { return m_port; }
    // After the thread is done (join()).
    void join();
    long received() const { return m_received.load(); }  // application data from the client
    bool receivedIntact() const { return m_receivedIntact.load(); }
    long sent() const { return m_sent.load(); }
    int renegotiations() const { return m_renegotiations.load(); }  // completed
    bool failed() const { return m_failed.load(); }  // the connection ended in an error

private:
    void serve();
    static void onInfo(const SSL* ssl, int where, int ret);
    static void onMessage(int written, int version, int contentType, const void* bytes, size_t length, SSL* ssl,
                          void* arg);
    Plan m_plan;
    std::atomic<int> m_handshakes{0};  // completed, the first one included
    std::atomic<bool> m_clientHello{false};
    std::atomic<bool> m_receivedIntact{true};
    int m_listen = -1;
    int m_port = 0;
    std::atomic<long> m_received{0}, m_sent{0};
    std::atomic<int> m_renegotiations{0};
    std::atomic<bool> m_failed{false}, m_stop{false};
    std::thread m_thread;
};

// The byte of the counting pattern at offset n of a stream.
inline char patternByte(long n) { return static_cast<char>((n * 7 + n / 251) & 0xff); }

}  // namespace tlstest
