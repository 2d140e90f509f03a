// The session set-up reply read from its bytes alone, as the set-up reads
// it: the header first, then the whole reply of the length it gives. Input:
// the reply as a server would send it.
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "base/SessionError.h"
#include "protocol/ProtocolTUVO.h"
#include "protocol/SessionSetupReply.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Inputs shorter than the fixed header are dropped here, so parseHeader never reads past the
    // buffer.
    if (size < size_t(SessionSetupReply::HEADER_LENGTH)) return 0;
    SessionSetupReply::Header header;
    try {
        // The two catch checks and the one after tie acceptance to the four-byte signature alone:
        // a header that starts with "TUVO" must never be refused, and one that is taken must start
        // with it.
        header = SessionSetupReply::parseHeader(data);
    } catch (const SessionError& error) {
        twfuzz::check(*error.what() != '\0', "an empty error");
        twfuzz::check(std::memcmp(data, "TUVO", 4) != 0, "a signed header refused");
        return 0;
    }
    twfuzz::check(std::memcmp(data, "TUVO", 4) == 0, "an unsigned header taken");
    try {
        // checkLength throws only for a length outside [MIN_REPLY_LENGTH, MAX_REPLY_LENGTH]; the
        // catch asserts that a length inside those bounds is never refused.
        SessionSetupReply::checkLength(header.length, uint32_t(ProtocolTUVO::MIN_REPLY_LENGTH),
                                       uint32_t(ProtocolTUVO::MAX_REPLY_LENGTH));
    } catch (const SessionError&) {
        twfuzz::check(header.length < uint32_t(ProtocolTUVO::MIN_REPLY_LENGTH) ||
                          header.length > uint32_t(ProtocolTUVO::MAX_REPLY_LENGTH),
                      "a length within the bounds refused");
        return 0;
    }
    // A valid length larger than the supplied bytes is skipped rather than parsed, matching a live
    // read that would still be waiting.
    if (size < header.length) return 0;  // the server would still owe the rest
    // Exactly header.length bytes are copied, so parse sees the reply and none of the input after
    // it.
    const std::vector<uint8_t> bytes(data, data + header.length);
    const SessionSetupReply reply = SessionSetupReply::parse(bytes);

    twfuzz::check(reply.type == header.type, "the type read twice differs");
    twfuzz::check(reply.newPort >= 0 && reply.newPort <= 0xFFFF, "a port outside 16 bits");
    twfuzz::check(reply.peerTuvoVersion != 0 || reply.zelkMinor <= 13, "an old server above version 1.13");
    twfuzz::check(!reply.reconnectOffered || reply.type == SessionSetupReply::TYPE_REPLY,
                  "reconnection offered by a reconnect reply");
    twfuzz::check(reply.clearTextReconnect == ((reply.capabilities & 0x800) != 0), "clear-text bit misread");
    // The byte at offset 20 gives the random's length and the random follows from offset 21; the
    // three checks confirm the length, the bound and the contents.
    if (!reply.random.empty()) {
        twfuzz::check(reply.random.size() == bytes[20], "random length misread");
        twfuzz::check(21 + reply.random.size() <= bytes.size(), "random read past the reply");
        twfuzz::check(std::memcmp(reply.random.data(), bytes.data() + 21, reply.random.size()) == 0,
                      "random bytes misread");
    }
    twfuzz::check(reply.firstTimeout <= 0xFFFF && reply.secondTimeout <= 0xFFFF, "a timeout outside 16 bits");
    // A negative secondTimeout means none was read; one may appear only in a TYPE_REPLY exactly 68
    // bytes long.
    twfuzz::check(reply.secondTimeout < 0 || (reply.type == SessionSetupReply::TYPE_REPLY && bytes.size() == 68),
                  "a second timeout outside a 68-byte first reply");
    return 0;
}
