/*
 * Wraps one socket with a close that can run more than once and two timed setup steps. readWithin
 * bounds a read with a SetupWatchdog and turns its expiry into a SessionError. proxyHandshake
 * sends a fixed 23-byte request and uses readWithin to read the proxy's fixed 17-byte reply.
 */
#include "protocol/Connection.h"

#include "base/DebugLog.h"
#include "base/SessionError.h"
#include "protocol/PacketBytes.h"
#include "protocol/SetupWatchdog.h"
#include "tls/ASocket.h"

Connection::Connection(std::unique_ptr<ASocket> socket) : m_socket(std::move(socket)) {}

Connection::~Connection() {
    if (!m_closed.load() && m_socket) {
        LogMessage("%s connection dropped without a close; closing it.\n", "Connection::~Connection:");
        close();
    }
}

bool Connection::isClosed() const { return m_closed.load() || (m_socket && m_socket->wasClosed()); }

void Connection::close() {
    // exchange lets only the first caller, from whatever thread, reach the socket's close.
    if (m_closed.exchange(true)) return;
    if (m_socket) m_socket->close();
}

bool Connection::readWithin(char* buffer, int count, int64_t limitMs) {
    bool ok;
    {
        SetupWatchdog watchdog(this, limitMs);
        ok = m_socket->readFully(buffer, count) == count;
        // On expiry the read's result is discarded, whatever it was, and the time limit is thrown
        // instead.
        if (!watchdog.expired()) return ok;
    }
    LogMessage("%s no answer within the connect timeout\n", "ProtocolTUVO::receiveSessionSetup:");
    throw SessionError("Timed out waiting for session setup reply.");
}

int Connection::proxyHandshake(int64_t proxySession, int64_t limitMs) {
    uint8_t request[23] = {0x01, 'O', 'm', 'K', 'K', 0x01};
    WriteUInt32BE(12, request, 6);
    request[10] = 0x01;
    WriteUInt16BE(8, request, 11);
    // proxySession goes as two big-endian halves, high first: 0x0000000100000002 fills bytes 13-16
    // with 00 00 00 01 and bytes 17-20 with 00 00 00 02.
    WriteUInt32BE(uint32_t(uint64_t(proxySession) >> 32), request, 13);
    WriteUInt32BE(uint32_t(uint64_t(proxySession)), request, 17);
    request[21] = 0xFF;
    request[22] = 13;
    if (m_socket->write(reinterpret_cast<const char*>(request), 23) <= 0)
        throw SessionError("Failed write of to proxy server");
    // Fields of 1, 4, 1, 4, 1, 2, 2, 1 and 1 bytes; only bytes 13-14 (the
    // status) are used. A short reply fails the connection.
    uint8_t reply[17] = {};
    if (!readWithin(reinterpret_cast<char*>(reply), 17, limitMs)) {
        LogMessage("%s short proxy reply\n", "ProtocolTUVO::proxyHandshake:");
        throw SessionError("Unable To Connect");
    }
    // The status is read as a signed 16-bit value: reply bytes FF FE give -2.
    return int16_t(ReadUInt16BE(13, reply));
}
