/*
 * Provides in-memory doubles for session tests. Packet and PutU32 build big-endian server packets
 * for the test to feed. PipeStream stands in for the connection: bytes the test feeds are what the
 * client reads, and what the client writes is parsed back into Sent packets. FakeHost records
 * status changes and semaphore releases. ClockScale speeds up library time for one scope, and
 * CallbackLog gathers the codes that plain-function callbacks receive, in four static slots.
 */
#pragma once
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/VMConstants.h"
#include "base/ByteStream.h"
#include "device/VMDriveList.h"
#include "platform/Clock.h"
#include "session/SessionHost.h"

namespace sessiontest {

using Bytes = std::vector<uint8_t>;

// A server packet: 12-byte header (magic, length, type, parameter) and body.
inline Bytes Packet(const char* magic, int type, int param, const Bytes& body = {}) {
    // The length counts the 12-byte header, so an 8-byte body gives 20, written in bytes 4 to 7 as
    // 00 00 00 14.
    const uint32_t length = uint32_t(12 + body.size());
    Bytes p(length, 0);
    for (int i = 0; i < 4; ++i) p[size_t(i)] = uint8_t(magic[i]);
    for (int i = 0; i < 4; ++i) p[size_t(4 + i)] = uint8_t(length >> (24 - 8 * i));
    // Only the low 16 bits of type and param are kept, high byte first, so a param of 2 becomes 00
    // 02.
    p[8] = uint8_t(type >> 8);
    p[9] = uint8_t(type);
    p[10] = uint8_t(param >> 8);
    p[11] = uint8_t(param);
    for (size_t i = 0; i < body.size(); ++i) p[12 + i] = body[i];
    return p;
}

inline void PutU32(Bytes& b, uint32_t v) {
    // Appends most significant byte first: 0x01020304 appends 01 02 03 04.
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

// One packet the client wrote.
struct Sent {
    std::string magic;
    int type = 0;
    int param = 0;
    Bytes body;
};

// Both ends of a connection in memory: the client writes into it, the test
// feeds what the client reads. close() ends every read, like a shutdown.
class PipeStream : public ByteStream {
public:
    int write(const char* data, int length) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed) return -1;
        m_out.insert(m_out.end(), data, data + length);
        // This lets a test tell whether several packets left in one write or in several.
        m_largestWrite = std::max(m_largestWrite, length);
        m_changed.notify_all();
        return length;
    }
    // The most bytes one write carried.
    int largestWrite() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_largestWrite;
    }
    int readFully(char* buffer, int count) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Blocks until all count bytes are present or the stream is closed; a partial read is
        // never returned.
        m_changed.wait(lock, [&] { return m_closed || m_in.size() >= size_t(count); });
        // If the stream was closed with fewer than count bytes, the result is -1 and the fed bytes
        // stay queued.
        if (m_in.size() < size_t(count)) return -1;
        for (int i = 0; i < count; ++i) {
            buffer[i] = char(m_in.front());
            m_in.pop_front();
        }
        return count;
    }
    void feed(const Bytes& bytes) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_in.insert(m_in.end(), bytes.begin(), bytes.end());
        m_changed.notify_all();
    }
    void close() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        m_changed.notify_all();
    }
    // Every whole packet written so far.
    std::vector<Sent> sent() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return parse();
    }
    // Waits (real time) until pred holds for the packets written.
    template <typename Pred>
    bool waitSent(Pred pred, int ms = 5000) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate runs on a fresh parse each time write, feed or close notifies, with
        // m_mutex held. It must therefore not call members that lock it, such as sent().
        return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return pred(parse()); });
    }
    // Goes through sent(), so a packet still partly written is not counted.
    size_t countType(int type) {
        size_t n = 0;
        for (const Sent& s : sent())
            if (s.type == type) ++n;
        return n;
    }

private:
    int m_largestWrite = 0;
    std::vector<Sent> parse() const {
        std::vector<Sent> out;
        size_t at = 0;
        // Parsing stops at the first incomplete packet or at a length below 12, which hides every
        // byte after that point.
        while (at + 12 <= m_out.size()) {
            const uint32_t len = uint32_t(m_out[at + 4]) << 24 | uint32_t(m_out[at + 5]) << 16 |
                                 uint32_t(m_out[at + 6]) << 8 | m_out[at + 7];
            if (len < 12 || at + len > m_out.size()) break;
            Sent s;
            s.magic.assign(reinterpret_cast<const char*>(&m_out[at]), 4);
            s.type = m_out[at + 8] << 8 | m_out[at + 9];
            s.param = m_out[at + 10] << 8 | m_out[at + 11];
            s.body.assign(m_out.begin() + long(at + 12), m_out.begin() + long(at + len));
            out.push_back(std::move(s));
            at += len;
        }
        return out;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<uint8_t> m_in;
    Bytes m_out;
    bool m_closed = false;
};

// The facade's side of a session, as far as the session uses it.
class FakeHost : public SessionHost {
public:
    std::atomic<int> status{VMConstants::VMAPI_CONNECTED};
    std::atomic<int> statusChanges{0};
    std::atomic<int> semaphoreReleases{0};

    int getConnectionStatus() override { return status.load(); }
    void setConnectionStatus(int s) override { storeConnectionStatus(s); }
    // Returns true and counts every call, even one that leaves the status unchanged.
    bool storeConnectionStatus(int s) override {
        status.store(s);
        statusChanges.fetch_add(1);
        return true;
    }
    void announceConnectionStatus() override {}
    int acquireConnectSemaphore(int64_t timeoutMs) override { return m_sem.timedWaitMs(timeoutMs); }
    void releaseConnectSemaphore() override {
        // Counted before the release, so a thread woken by the semaphore already sees the new
        // count.
        semaphoreReleases.fetch_add(1);
        m_sem.release();
    }
    // With no drive list and every unmap failing, drive-related paths in the session see no
    // drives.
    VMDriveList* getDriveList() override { return nullptr; }
    int unmapDrive(int) override { return VMConstants::API_ERROR; }

private:
    ASemaphore m_sem{true};
};

// Runs library time faster for one test, and back to real time after.
class ClockScale {
public:
    // The scale is process-wide; the destructor always restores 1.0, even when scopes are nested,
    // not the scale that was set before.
    explicit ClockScale(double scale) { tw::Clock::setScale(scale); }
    ~ClockScale() { tw::Clock::setScale(1.0); }
};

// Records the codes a plain-function callback receives (one per slot).
class CallbackLog {
public:
    static std::vector<int>& codes(int slot) {
        // These function-local statics persist across all tests in the process, so a test should
        // call clear() first. The slot must be 0 to 3.
        static std::vector<int> s[4];
        return s[slot];
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    template <int Slot>
    static void record(int code) {
        std::lock_guard<std::mutex> lock(mutex());
        codes(Slot).push_back(code);
    }
    static std::vector<int> get(int slot) {
        std::lock_guard<std::mutex> lock(mutex());
        return codes(slot);
    }
    static void clear() {
        std::lock_guard<std::mutex> lock(mutex());
        for (int i = 0; i < 4; ++i) codes(i).clear();
    }
};

}  // namespace sessiontest
