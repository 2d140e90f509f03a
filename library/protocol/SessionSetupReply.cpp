/*
 * Decodes the server's session reply from fixed big-endian offsets. parseHeader checks the
 * four-byte signature and yields the type (bytes 8–9) and the total length (bytes 4–7).
 * checkLength bounds that length, and parse reads the whole buffer, reading fields past byte 20
 * only when the length covers them.
 */
#include "protocol/SessionSetupReply.h"

#include <cstring>

#include "base/DebugLog.h"
#include "base/SessionError.h"
#include "protocol/PacketBytes.h"

namespace {
const char* const kReceive = "ProtocolTUVO::receiveSessionSetup:";
}  // namespace

SessionSetupReply::Header SessionSetupReply::parseHeader(const uint8_t* head) {
    if (std::memcmp(head, "TUVO", 4) != 0) {
        LogMessage("%s bad packet signature %02x%02x%02x%02x\n", kReceive, head[0], head[1], head[2], head[3]);
        throw SessionError("Protocol error, bad packet signature.");
    }
    Header header;
    header.type = ReadUInt16BE(8, head);
    header.length = ReadUInt32BE(4, head);
    return header;
}

void SessionSetupReply::checkLength(uint32_t length, uint32_t minLength, uint32_t maxLength) {
    if (length >= minLength && length <= maxLength) return;
    LogMessage("%s session reply length %u refused\n", kReceive, length);
    throw SessionError("Protocol error, bad session reply length.");
}

SessionSetupReply SessionSetupReply::parse(const std::vector<uint8_t>& reply) {
    SessionSetupReply r;
    const uint32_t length = uint32_t(reply.size());
    r.type = ReadUInt16BE(8, reply.data());
    r.peerTuvoVersion = ReadUInt16BE(10, reply.data());
    r.zelkMajor = reply[12];
    r.zelkMinor = reply[13];
    // A peer version of 0 caps the minor version at 13, so 1.14 becomes 1.13.
    if (r.peerTuvoVersion == 0 && r.zelkMinor > 13) r.zelkMinor = 13;
    r.capabilities = ReadUInt32BE(14, reply.data());
    r.newPort = ReadUInt16BE(18, reply.data());
    // For example, type 0x8100 with peer version 0x0103 and caps 0x60C is an offer; with version
    // 0x0101 it is not.
    r.reconnectOffered =
        r.type == TYPE_REPLY && (r.capabilities & 0x600) == 0x600 && r.peerTuvoVersion > 0x0101;
    r.clearTextReconnect = (r.capabilities & 0x800) != 0;
    const int randomLength = reply[20];
    // The random is taken only when whole, so a length byte of 32 needs at least 53 bytes.
    if (randomLength > 0 && 21u + uint32_t(randomLength) <= length)
        r.random.assign(reply.begin() + 21, reply.begin() + 21 + randomLength);
    if (r.type == TYPE_RECONNECT_REPLY && length >= 56) r.firstTimeout = ReadUInt16BE(54, reply.data());
    // A 0x8100 reply carries both timeouts only at exactly 68 bytes, while a 0x8101 reply needs 56
    // bytes for the first.
    if (r.type == TYPE_REPLY && length == 68) {
        r.firstTimeout = ReadUInt16BE(54, reply.data());
        r.secondTimeout = ReadUInt16BE(56, reply.data());
    }
    return r;
}
