#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "base/AThread.h"
#include "base/ByteStream.h"

class ZELKPacket;
class ZELKSession;

// Writes every packet the session sends, in the order queued, to the
// session's current transport. Packets queued together leave together: one
// gathered write per batch. send() may be called from any thread. After
// stopThread the packets still queued are written (or, without a transport,
// dropped) before run() returns.
class SendThread : public AThread {
public:
    static constexpr int INITIAL_BUFFER_SIZE = 1024;
    // Bounds of one batch (a first packet larger than that goes alone).
    static constexpr size_t MAX_BATCH_PACKETS = 64;
    static constexpr size_t MAX_BATCH_BYTES = size_t(1) << 20;
    // How long an idle run() sleeps between looks at its flags.
    static constexpr int64_t WAKE_WAIT_MS = 1000;
    // Bytes queued (or being written) past which the receive thread reads
    // no further request until the server has taken some: a server that
    // stops reading then stops being read, and memory stays flat.
    static constexpr size_t MAX_QUEUED_BYTES = size_t(8) << 20;
    // Held answers past which they leave without waiting for more (sixteen
    // 64 KiB answers; a quarter of it measured slower on loopback, on one
    // CPU and on two).
    static constexpr size_t MAX_GATHER_BYTES = size_t(1) << 20;

    explicit SendThread(ZELKSession* session);
    ~SendThread() override;

    // Takes ownership; a null packet is ignored.
    void send(ZELKPacket* packet);
    // As send, but a packet with wire bytes of its own (a read answer) is
    // written on the calling thread when the thread runs and nothing is
    // queued or being written: it saves waking this thread. Only what the
    // transport takes without waiting is written so; the rest is queued first.
    void sendNow(ZELKPacket* packet);
    // sendNow in two steps, for a caller that must fix the packet's place
    // among others' packets while it holds a lock of its own: the first
    // step queues (or holds) the packet, or claims the transport and returns
    // it; the claimed packet (or null) must then be given to writeClaimed
    // (without the lock).
    std::unique_ptr<ZELKPacket> claimOrQueue(ZELKPacket* packet);
    void writeClaimed(std::unique_ptr<ZELKPacket> packet);
    // Answers to reads the server has already sent the next requests for
    // are held (not written) while on, and leave together, in request
    // order, in one gathered write when it is turned off or they reach
    // MAX_GATHER_BYTES; to the queue first when anything else is sent, the
    // queue is over its bound, the thread stops, or all-sent is waited for.
    // Only the receive thread turns it on or off.
    void setGathering(bool on);
    void run() override;
    void stopThread() override;

    // True when every packet queued so far has left the queue through a write.
    bool isAllSent() const { return m_allSent.load(); }
    // Waits up to ms (library time) until the queue is empty and no write is
    // under way; true when so.
    bool waitAllSent(int64_t ms);
    size_t queuedCount();
    // Wire bytes queued or being written.
    size_t queuedBytes() const { return m_queuedBytes.load(); }
    // Waits up to ms (library time) until the queued bytes are at most the
    // limit (MAX_QUEUED_BYTES by default); true when so. Ends early, false,
    // once the thread is stopped.
    bool waitForRoom(int64_t ms);
    // Tests: a smaller limit.
    void setQueueLimit(size_t bytes) { m_queueLimit.store(bytes); }
    // Drops every packet still queued (they belong to a connection that is
    // gone); returns how many.
    size_t discardQueued();
    // Drops the queued (and held) answers to the server's requests (block
    // data, their statuses, tables of contents) that no write has started,
    // so that what a stop queues next does not wait behind them. A packet
    // partly written stays, and so does every packet of another kind.
    // Returns how many went.
    size_t dropUnstarted();
    // Waits up to ms (library time) until everything queued has been written
    // and the peer has taken it; true when so and no write on the current
    // connection has failed.
    bool flush(int64_t ms);
    // Size of the reusable send buffer (it only grows).
    size_t bufferSize() const { return m_bufferSize.load(); }

private:
    // Moves packets from the front of the queue into m_batch (queue lock held).
    void takeBatch();
    // Writes m_batch; false when nothing could be written (no transport).
    bool writeBatch();
    void queue(std::unique_ptr<ZELKPacket> packet);
    // Moves the held answers behind the queued packets (queue lock held);
    // true when there were any, and the thread is to be woken.
    bool releaseGatheredLocked();
    // Writes the held answers from the calling thread (see writeNow).
    void writeGathered();
    // Writes the packets (each with wire bytes of its own) on the calling
    // thread when the thread runs and nothing is queued or being written,
    // only what the transport takes without waiting; the rest, or all of
    // them when the thread is busy, is queued.
    void writeNow(std::vector<std::unique_ptr<ZELKPacket>> batch);
    // Claims the transport for a write on the calling thread when the thread
    // runs and nothing is queued, held or being written (queue lock held).
    bool claimLocked();
    // Writes packets whose claim the caller holds (see writeNow).
    void writeClaimedBatch(std::vector<std::unique_ptr<ZELKPacket>> batch);

    ZELKSession* m_session;
    std::mutex m_queueMutex;
    std::condition_variable m_wake;
    std::condition_variable m_drained;
    std::deque<std::unique_ptr<ZELKPacket>> m_queue;
    // Held answers (see setGathering), under the queue lock; their bytes
    // count as queued.
    std::vector<std::unique_ptr<ZELKPacket>> m_gathered;
    size_t m_gatheredBytes = 0;
    std::atomic<bool> m_gathering{false};
    std::atomic<bool> m_allSent{true};
    bool m_wakePending = false;
    bool m_writing = false;
    // Only the thread itself uses these: the batch, the buffer the packets
    // without wire bytes of their own are serialized into, and the pieces.
    std::vector<std::unique_ptr<ZELKPacket>> m_batch;
    std::vector<uint8_t> m_buffer;
    std::vector<ByteSegment> m_segments;
    // The pieces of a write on a caller's thread (used under the write claim).
    std::vector<ByteSegment> m_callerSegments;
    std::atomic<size_t> m_bufferSize{0};
    // Counted under the queue lock; read without it for reports.
    std::atomic<size_t> m_queuedBytes{0};
    std::atomic<size_t> m_queueLimit{MAX_QUEUED_BYTES};
    std::condition_variable m_room;
    // The connection (stream id) a write last failed on; 0 for none.
    std::atomic<uint64_t> m_failedStream{0};
    void noteFailedWrite(const ByteStream& stream);
    // Subtracts bytes that left the queue (queue lock held) and wakes a
    // producer waiting for room.
    void released(size_t bytes);
};
