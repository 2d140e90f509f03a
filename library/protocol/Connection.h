#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "protocol/SetupResult.h"

class ASocket;

// One connection to the server: its socket (descriptor and TLS state), the
// proxy handshake run on it and what the set-up learned. close() is the one
// way a connection is closed; it may come from any thread, any number of
// times. The descriptor's number is given back when the object goes, after
// every thread that may still be inside a read or write has let it go.
class Connection {
public:
    explicit Connection(std::unique_ptr<ASocket> socket);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    ASocket* socket() const { return m_socket.get(); }
    void close();
    // Closed by close(), or by the socket itself (the peer's close_notify,
    // a refused certificate).
    bool isClosed() const;

    // Reads count bytes, closing the connection when limitMs pass first.
    // Returns false on a short read; throws SessionError on the time limit.
    bool readWithin(char* buffer, int count, int64_t limitMs);
    // Asks the proxy for proxySession; returns the status of its reply.
    int proxyHandshake(int64_t proxySession, int64_t limitMs);

    const SetupResult& result() const { return m_result; }
    void setResult(const SetupResult& result) { m_result = result; }

private:
    std::unique_ptr<ASocket> m_socket;
    std::atomic<bool> m_closed{false};
    SetupResult m_result;
};
