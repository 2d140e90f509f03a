/*
 * Parsing defers to ReceivedPacket; on refusal, when two bytes exist, it logs the big-endian
 * declared count against the bytes received.
 */
#include "protocol/VDiskInfo.h"

#include "base/DebugLog.h"

bool VDiskInfo::parse(const uint8_t* header, const uint8_t* body, int length) {
    if (ReceivedPacket::parse(header, body, length)) return true;
    const size_t n = bodyLength(length);
    if (n >= 2)
        LogMessage("%s count %i runs past the %i bytes received: drive list refused\n", "VDiskInfo::parse:",
                   int(body[0]) << 8 | body[1], int(n));
    return false;
}
