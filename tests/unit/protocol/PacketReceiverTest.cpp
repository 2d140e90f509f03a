/*
 * Tests PacketReceiver by feeding it byte streams and checking the packet objects, nulls or
 * SessionError texts that `receive` gives back. Most tests use a MemoryStream. LongPacketStream
 * generates bodies near the 32-bit length limit without storing them. Each test builds its own
 * receiver, so no state carries between tests. Several tests also check `getBodyCapacity` and the
 * stream's remaining bytes, which shows how far the receiver read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/SessionError.h"
#include "PacketTestUtil.h"
#include "protocol/Heartbeat.h"
#include "protocol/LoginResponse.h"
#include "protocol/PacketReceiver.h"
#include "protocol/VDiskInfo.h"
#include "protocol/VDiskRelease.h"
#include "protocol/VDiskWrite.h"

namespace {

// Returns the message of a SessionError thrown by a single `receive`, or a marker text when
// nothing is thrown, so cases can compare error texts as plain strings. Exceptions of any other
// type still propagate to the test.
std::string ThrownBy(PacketReceiver& r, MemoryStream& s) {
    try {
        r.receive(&s);
    } catch (const SessionError& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

// Builds a ZELK packet of type 0x8310 for device 0. The body is 8 prefix bytes plus `dataBytes` of
// data, all 0x5A, so the body is `dataBytes + 8` and the whole packet is that plus a 12-byte
// header.
std::vector<uint8_t> Write(size_t dataBytes) {
    return Packet("ZELK", 0x8310, 0, std::vector<uint8_t>(8 + dataBytes, 0x5A));
}

TEST(PacketReceiverTest, BodyBufferGrowsToTheLargestBodyAndIsReused) {
    PacketReceiver r;
    MemoryStream s;
    // 1016 data bytes plus the 8-byte prefix make a 1024-byte body, and with the 12-byte header
    // the packet is 1036 bytes.
    s.append(Write(1024 - 8));  // total 1036: body exactly 1024
    // 4980 data bytes give a 4988-byte body, and 4988 plus the 12-byte header makes 5000.
    s.append(Write(5000 - 20));  // total 5000
    s.append(Write(100));
    EXPECT_NE(r.receive(&s), nullptr);
    EXPECT_EQ(r.getBodyCapacity(), 1024);
    auto big = r.receive(&s);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(static_cast<VDiskWrite&>(*big).getDataLength(), 5000 - 20);
    // The capacity grows exactly to the 4988-byte body, not to the 5000-byte packet.
    EXPECT_EQ(r.getBodyCapacity(), 4988);
    auto small = r.receive(&s);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(static_cast<VDiskWrite&>(*small).getDataLength(), 100);
    // The 108-byte body fits, so the buffer keeps its larger size and is not shrunk.
    EXPECT_EQ(r.getBodyCapacity(), 4988);
    EXPECT_EQ(s.remaining(), 0u);
}

// While login is pending, writes and the TUVO session-id packet come back as null, but they are
// still consumed. Heartbeats and the 0x8200 drive list pass through. Only the login response
// clears the filter.
TEST(PacketReceiverTest, WhileLoginIsPendingOnlyLoginDrivesAndHeartbeatsPass) {
    PacketReceiver r;
    r.setExpectingLogin(true);
    MemoryStream s;
    s.append(Write(4));                                            // dropped
    s.append(Hex("54 55 56 4F 00 00 00 0C 04 00 00 00"));          // heartbeat passes
    s.append(Packet("ZELK", 0x8200, 0, Hex("00 00")));             // drive list passes
    s.append(Packet("TUVO", 0x8102, 0, Hex("00 00 00 01 00 10")));  // session id: dropped
    s.append(Hex("5A 45 4C 4B 00 00 00 0F 81 00 00 00 00 00 00"));  // login response clears the filter
    s.append(Write(4));
    EXPECT_EQ(r.receive(&s), nullptr);
    EXPECT_NE(dynamic_cast<Heartbeat*>(r.receive(&s).get()), nullptr);
    EXPECT_NE(dynamic_cast<VDiskInfo*>(r.receive(&s).get()), nullptr);
    // The dropped session-id packet does not count as the login, so the filter stays on.
    EXPECT_EQ(r.receive(&s), nullptr);
    EXPECT_TRUE(r.isExpectingLogin());
    EXPECT_NE(dynamic_cast<LoginResponse*>(r.receive(&s).get()), nullptr);
    EXPECT_FALSE(r.isExpectingLogin());
    EXPECT_NE(dynamic_cast<VDiskWrite*>(r.receive(&s).get()), nullptr);
}

// The same type number is read differently by magic. A heartbeat type or session-id type under
// ZELK is unknown and gives null. The third packet is taken as a heartbeat and marked as TUVO.
TEST(PacketReceiverTest, MagicDecidesSessionLayerTypes) {
    PacketReceiver r;
    MemoryStream s;
    s.append(Hex("5A 45 4C 4B 00 00 00 0C 04 00 00 00"));  // heartbeat under ZELK: unknown
    s.append(Packet("ZELK", 0x8102, 0, Hex("00 00 00 01")));  // session id under ZELK: unknown
    s.append(Hex("54 55 56 4F 00 00 00 0C 84 00 00 00"));
    // A release whose last two bytes become device index 0x0102, as the check below confirms.
    s.append(Hex("5A 45 4C 4B 00 00 00 0C 82 40 01 02"));
    s.append(Packet("ZELK", 0x7777, 0, Hex("01 02 03")));  // unknown: consumed
    s.append(Hex("5A 45 4C 4B 00 00 00 0C 82 40 00 01"));
    EXPECT_EQ(r.receive(&s), nullptr);
    EXPECT_EQ(r.receive(&s), nullptr);
    auto hb = r.receive(&s);
    ASSERT_NE(dynamic_cast<Heartbeat*>(hb.get()), nullptr);
    EXPECT_TRUE(static_cast<Heartbeat&>(*hb).isTuvo());
    EXPECT_TRUE(r.lastWasTuvo());
    auto release = r.receive(&s);
    ASSERT_NE(dynamic_cast<VDiskRelease*>(release.get()), nullptr);
    EXPECT_EQ(static_cast<VDiskRelease&>(*release).getDeviceIndex(), 0x0102);
    // The unknown 0x7777 packet gives null, but its 3 body bytes are consumed.
    EXPECT_EQ(r.receive(&s), nullptr);
    EXPECT_NE(r.receive(&s), nullptr);  // still in step after the unknown type
}

// Every case uses a fresh receiver and stream. Lengths below the 12-byte header fail at once.
// Lengths above the limit fail only because the receiver tries to read the body in order to skip
// it, and the stream has nothing left. Either way the body buffer never grows for a header that
// fails.
TEST(PacketReceiverTest, FramingErrorsAreThrownAndNeverReadPastTheData) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::string error;
    };
    // A long body is read to be skipped: without it the peer has gone.
    const std::string tooLong = "Socket Closed by peer reading payload.";
    const std::string tooShort = "Error, packet length below header size";
    std::vector<Case> cases = {
        {"length 0", Header("ZELK", 0, 0x8100, 0), tooShort},
        {"length 11", Header("ZELK", 11, 0x8100, 0), tooShort},
        {"length 0x7FFFFFFF", Header("ZELK", 0x7FFFFFFF, 0x8310, 0), tooLong},
        {"length 0x80000000", Header("ZELK", 0x80000000u, 0x8310, 0), tooLong},
        {"length 0xFFFFFFFF", Header("ZELK", 0xFFFFFFFFu, 0x8310, 0), tooLong},
        {"one past the limit", Header("ZELK", ZELKPacket::MAX_PACKET_LENGTH + 1, 0x8310, 0), tooLong},
        {"bad magic", Header("ZELX", 12, 0x8100, 0), "Bad magic string while reading ZELK packet."},
        {"zero magic", Header("\0\0\0\0", 12, 0x8100, 0), "Bad magic string while reading ZELK packet."},
        {"cut in the header", Hex("5A 45 4C 4B 00 00"), "Socket Closed by peer reading header."},
        {"cut in the body", Cat(Header("ZELK", 24, 0x8300, 0), Hex("00 00 00 01")),
         "Socket Closed by peer reading payload."},
        {"nothing at all", {}, "Socket Closed by peer reading header."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PacketReceiver r;
        MemoryStream s(c.bytes);
        EXPECT_EQ(ThrownBy(r, s), c.error);
        // A rejected length, even 0xFFFFFFFF, must not have resized the body buffer.
        EXPECT_EQ(r.getBodyCapacity(), PacketReceiver::INITIAL_BODY_CAPACITY);
    }
}

// A packet whose body is generated as it is read: every 12 bytes of it
// would pass for a server release header. Then the packets after it.
class LongPacketStream : public ByteStream {
public:
    // Generates a stream of `head`, then `filler` bytes, then `tail`, without holding the filler
    // in memory. Every 12-byte step of the filler is a valid release header, so a receiver that
    // lost its place in the body would decode releases. `m_pattern` is `kChunk + 12` repeated
    // header bytes, so a copy can start at any phase of the pattern and still take up to `kChunk`
    // bytes.
    LongPacketStream(std::vector<uint8_t> head, uint64_t filler, std::vector<uint8_t> tail)
        : m_head(std::move(head)), m_filler(filler), m_tail(std::move(tail)) {
        const std::vector<uint8_t> release = Hex("5A 45 4C 4B 00 00 00 0C 82 40 00 01");
        m_pattern.resize(kChunk + release.size());
        for (size_t i = 0; i < m_pattern.size(); ++i) m_pattern[i] = release[i % release.size()];
    }
    int write(const char*, int length) override { return length; }
    // Succeeds only when all `count` bytes are delivered, as the receiver expects from a full
    // read.
    int readFully(char* buffer, int count) override { return readSome(buffer, count, count) == count ? count : -1; }
    int readSome(char* buffer, int minimum, int capacity) override {
        // Records the largest capacity asked for, so the test can check that skipped bodies are
        // read in bounded pieces.
        largestRead = std::max(largestRead, capacity);
        const uint64_t total = m_head.size() + m_filler + m_tail.size();
        // With fewer than `minimum` bytes left, the read fails and consumes nothing.
        if (total - m_pos < uint64_t(minimum)) return -1;
        const int n = int(std::min<uint64_t>(uint64_t(capacity), total - m_pos));
        for (int done = 0; done < n;) {
            const uint64_t at = m_pos + uint64_t(done);
            int piece;
            if (at < m_head.size()) {
                piece = int(std::min<uint64_t>(uint64_t(n - done), m_head.size() - at));
                std::memcpy(buffer + done, m_head.data() + at, size_t(piece));
            } else if (at < m_head.size() + m_filler) {
                const uint64_t f = at - m_head.size();
                // Capping a piece at `kChunk` keeps the copy from `m_pattern + f % 12` inside the
                // pattern's `kChunk + 12` bytes.
                piece = int(std::min<uint64_t>({uint64_t(n - done), m_filler - f, kChunk}));
                // Starting at `f % 12` keeps the filler in phase with its position. For example,
                // filler offset 25 starts at pattern byte 1.
                std::memcpy(buffer + done, m_pattern.data() + f % 12, size_t(piece));
            } else {
                const uint64_t t = at - m_head.size() - m_filler;
                piece = int(std::min<uint64_t>(uint64_t(n - done), m_tail.size() - t));
                std::memcpy(buffer + done, m_tail.data() + t, size_t(piece));
            }
            done += piece;
        }
        m_pos += uint64_t(n);
        return n;
    }
    uint64_t remaining() const { return m_head.size() + m_filler + m_tail.size() - m_pos; }

    int largestRead = 0;

private:
    static constexpr uint64_t kChunk = 1 << 16;
    std::vector<uint8_t> m_head;
    uint64_t m_filler;
    std::vector<uint8_t> m_tail;
    std::vector<uint8_t> m_pattern;
    uint64_t m_pos = 0;
};

// A body too long to keep is read and dropped in bounded pieces, never taken
// for headers; a write comes without its data (so that it is refused), any
// other packet is dropped, and the next packet is read in step.
TEST(PacketReceiverTest, BodiesOverTheLimitAreSkippedInStep) {
    // The lengths range from one byte over the limit to 0xFFFFFFFF. The types cover a write, a
    // drive list and an unknown type.
    struct Case {
        const char* what;
        uint32_t length;
        uint16_t type;
    } cases[] = {
        {"write one byte over", ZELKPacket::MAX_PACKET_LENGTH + 1, 0x8310},
        {"drive list one byte over", ZELKPacket::MAX_PACKET_LENGTH + 1, 0x8200},
        {"write of 0x7FFFFFFF", 0x7FFFFFFF, 0x8310},
        {"unknown type of 0xFFFFFFFF", 0xFFFFFFFFu, 0x7777},
    };
    const std::vector<uint8_t> login = Hex("5A 45 4C 4B 00 00 00 0F 81 00 00 00 00 00 00");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PacketReceiver r;
        // start 5, count 3, then the generated rest of the body.
        const std::vector<uint8_t> head = Cat(Header("ZELK", c.length, c.type, 2), Hex("00 00 00 05 00 00 00 03"));
        // The head is 12 header bytes plus 8 prefix bytes, so the filler is the declared length
        // minus 20. Head plus filler then equals the declared length, and the login response
        // follows right after. The arithmetic is 64-bit so that 0xFFFFFFFF does not wrap.
        LongPacketStream s(head, uint64_t(c.length) - head.size(), login);
        std::unique_ptr<ZELKPacket> first;
        ASSERT_NO_THROW(first = r.receive(&s));
        if (c.type == 0x8310) {
            auto* write = dynamic_cast<VDiskWrite*>(first.get());
            ASSERT_NE(write, nullptr);
            EXPECT_EQ(write->getDeviceIndex(), 2);
            EXPECT_EQ(write->getStartBlock(), 5u);
            EXPECT_EQ(write->getBlockCount(), 3u);
            // The start block and count are kept from the prefix, but the oversized data is not
            // delivered.
            EXPECT_EQ(write->getDataLength(), 0);
        } else {
            EXPECT_EQ(first, nullptr);
        }
        EXPECT_NE(dynamic_cast<LoginResponse*>(r.receive(&s).get()), nullptr);
        // The whole oversized body and the login response were consumed, with nothing over-read or
        // left behind.
        EXPECT_EQ(s.remaining(), 0u);
        EXPECT_EQ(r.getBodyCapacity(), PacketReceiver::INITIAL_BODY_CAPACITY);
        // Skipping reads no more than one read buffer at a time, even for bodies of several GiB.
        EXPECT_LE(s.largestRead, PacketReceiver::READ_BUFFER_SIZE);
    }
}

// A framing error leaves no state behind that would spoil the next stream.
TEST(PacketReceiverTest, ReceiverStaysUsableAfterAFramingError) {
    PacketReceiver r;
    MemoryStream bad(Header("ZELK", 5, 0x8100, 0));
    EXPECT_EQ(ThrownBy(r, bad), "Error, packet length below header size");
    MemoryStream good(Hex("5A 45 4C 4B 00 00 00 0F 81 00 00 00 00 00 00"));
    EXPECT_NE(r.receive(&good), nullptr);
}

// While held, `receive` returns null after pausing at least 5 ms and never touches the stream.
// Releasing the hold lets the same buffered login response through.
TEST(PacketReceiverTest, HeldReceiverReadsNothingAndPausesInsteadOfSpinning) {
    PacketReceiver r;
    MemoryStream s(Hex("5A 45 4C 4B 00 00 00 0F 81 00 00 00 00 00 00"));
    r.setHold(true);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(r.receive(&s), nullptr);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5));
    EXPECT_EQ(s.reads, 0);

    r.setHold(false);
    EXPECT_NE(r.receive(&s), nullptr);
}

// A null stream gives null rather than an error. `stop` can be called again after the receiver has
// stopped.
TEST(PacketReceiverTest, NullStreamGivesNull) {
    PacketReceiver r;
    EXPECT_EQ(r.receive(nullptr), nullptr);
    r.stop();
    EXPECT_FALSE(r.isRunning());
    r.stop();  // a second stop does not block
}

}  // namespace
