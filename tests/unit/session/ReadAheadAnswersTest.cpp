// Reads the server keeps in flight, served by the running receive and send
// threads over a real socket: the answers to requests that were read ahead
// together leave in fewer writes than answers, and every answer is byte
// exact at any depth, also while the server leaves them unread long enough
// for the bounded send queue to fill.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "SessionRig.h"
#include "api/VMRemoteDrive.h"
#include "session/ReceiveThread.h"
#include "support/Eventually.h"

using namespace sessiontest;

namespace {

constexpr uint32_t kBlock = 2048;

// The client's end of a socket pair, as the transport uses it: reads ahead
// (what is there, up to the capacity), writes whole, a gathered write as one
// sendmsg, writes that do not wait. Counts the writes that carried bytes.
class SocketStream : public ByteStream {
public:
    explicit SocketStream(int fd) : m_fd(fd) {}
    ~SocketStream() override { ::close(m_fd); }
    int write(const char* data, int length) override {
        const ByteSegment one{data, length};
        return writeSegments(&one, 1);
    }
    int writeSegments(const ByteSegment* segments, int count) override {
        std::vector<iovec> iov;
        for (int i = 0; i < count; ++i)
            if (segments[i].length > 0) iov.push_back({const_cast<char*>(segments[i].data), size_t(segments[i].length)});
        m_writes.fetch_add(1);
        size_t next = 0;
        while (next < iov.size()) {
            msghdr msg{};
            msg.msg_iov = &iov[next];
            msg.msg_iovlen = std::min<size_t>(iov.size() - next, IOV_MAX);
            const ssize_t r = ::sendmsg(m_fd, &msg, MSG_NOSIGNAL);
            if (r <= 0) return -1;
            for (size_t sent = size_t(r); sent > 0;) {
                const size_t step = std::min(sent, iov[next].iov_len);
                iov[next].iov_base = static_cast<char*>(iov[next].iov_base) + step;
                iov[next].iov_len -= step;
                sent -= step;
                if (iov[next].iov_len == 0) ++next;
            }
        }
        return 1;
    }
    int writeSome(const char* data, int length) override {
        const ssize_t r = ::send(m_fd, data, size_t(length), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) m_writes.fetch_add(1);
        if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
        return int(r);
    }
    int writeSomeSegments(const ByteSegment* segments, int count) override {
        std::vector<iovec> iov;
        for (int i = 0; i < count; ++i)
            if (segments[i].length > 0) iov.push_back({const_cast<char*>(segments[i].data), size_t(segments[i].length)});
        msghdr msg{};
        msg.msg_iov = iov.data();
        msg.msg_iovlen = std::min<size_t>(iov.size(), IOV_MAX);
        const ssize_t r = ::sendmsg(m_fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) m_writes.fetch_add(1);
        if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
        return int(r);
    }
    int readFully(char* buffer, int count) override { return readSome(buffer, count, count); }
    int readSome(char* buffer, int minimum, int capacity) override {
        int got = 0;
        while (got < minimum) {
            const ssize_t r = ::recv(m_fd, buffer + got, size_t(capacity - got), 0);
            if (r <= 0) return -1;
            got += int(r);
        }
        return got;
    }
    void shut() { ::shutdown(m_fd, SHUT_RDWR); }
    int writes() const { return m_writes.load(); }

private:
    int m_fd;
    std::atomic<int> m_writes{0};
};

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + i / 2048 * 7) & 0xFF);
    return s;
}

// A session serving a mapped ISO image (remote drive 2) to the test's end of
// a socket pair, both threads running.
struct ServingRig {
    Rig rig{3, false};
    twtest::TempDir dir;
    std::string isoData = pattern(256 * kBlock);
    int peer = -1;
    std::shared_ptr<SocketStream> stream;

    // sendBuffer: the client's socket send buffer (0: the default).
    explicit ServingRig(int sendBuffer = 0) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        if (sendBuffer > 0) ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        peer = fds[1];
        stream = std::make_shared<SocketStream>(fds[0]);
        std::shared_ptr<SocketStream> s = stream;
        rig.session->setStreamForTesting(stream, [s] { s->shut(); });
        const std::string iso = dir.file("disc.iso");
        twtest::writeFile(iso, isoData);
        VMRemoteDrive cd;
        cd.setDriveId(2);
        cd.setRemoteDriveType(VMRemoteDrive::REMOTE_DRIVE_IS_CD);
        cd.setStatus(VMRemoteDrive::REMOTE_DRIVE_IDLE);
        std::vector<VMRemoteDrive*> list;
        for (int id = 0; id < 2; ++id) {
            auto* other = new VMRemoteDrive;
            other->setDriveId(id);
            other->setRemoteDriveType(VMRemoteDrive::REMOTE_DRIVE_IS_FLOPPY);
            other->setStatus(VMRemoteDrive::REMOTE_DRIVE_IDLE);
            list.push_back(other);
        }
        list.push_back(&cd);
        rig.drives.updateRemoteDriveList(list);
        delete list[0];
        delete list[1];
        rig.mapImage(iso, 2);
    }
    ~ServingRig() {
        rig.session->stopSession();
        ::close(peer);
    }
    void start() { rig.session->startForTesting(); }

    void sendAll(const Bytes& bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t r = ::send(peer, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            ASSERT_GT(r, 0);
            at += size_t(r);
        }
    }
    bool readExact(uint8_t* out, size_t n) {
        while (n > 0) {
            const ssize_t r = ::recv(peer, out, n, 0);
            if (r <= 0) return false;
            out += r;
            n -= size_t(r);
        }
        return true;
    }
    static Bytes request(uint32_t start, uint32_t count) {
        Bytes body;
        PutU32(body, start);
        PutU32(body, count);
        PutU32(body, 0);
        return Packet("ZELK", 0x8300, 2, body);
    }
    // The whole answer as it must arrive: one response with every block, then status 0.
    Bytes expected(uint32_t start, uint32_t count) const {
        Bytes body;
        PutU32(body, start + count);
        PutU32(body, count);
        body.insert(body.end(), isoData.begin() + long(start) * kBlock, isoData.begin() + long(start + count) * kBlock);
        Bytes out = Packet("ZELK", 0x0300, 2, body);
        Bytes status;
        PutU32(status, 0);
        const Bytes tail = Packet("ZELK", 0x0410, 2, status);
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    }
    // Reads the next answer and compares every byte.
    void expectAnswer(uint32_t start, uint32_t count) {
        const Bytes want = expected(start, count);
        Bytes got(want.size());
        ASSERT_TRUE(readExact(got.data(), got.size())) << "answer to " << start << "/" << count << " cut short";
        ASSERT_TRUE(got == want) << "answer to " << start << "/" << count << " differs";
    }
};

// The n-th request of a run: reads of 1 to 32 blocks all over the image,
// every fourth (the first too) of 64 KiB, more than the queue bound.
void requestNumber(int n, uint32_t& start, uint32_t& count) {
    count = n % 4 == 0 ? 32 : uint32_t(1 + (n * 7) % 32);
    start = uint32_t((n * 37) % (256 - 32));
}

TEST(ReadAheadAnswers, RequestsReadTogetherAreAnsweredInFewerWrites) {
    ServingRig s;
    constexpr int kRequests = 16;
    // Small answers: the socket takes them all at once, however they are written.
    auto startOf = [](int n) { return uint32_t(n * 9); };
    auto countOf = [](int n) { return uint32_t(1 + n % 2); };
    Bytes burst;
    for (int n = 0; n < kRequests; ++n) {
        const Bytes r = ServingRig::request(startOf(n), countOf(n));
        burst.insert(burst.end(), r.begin(), r.end());
    }
    // All in the socket before the client reads: one read takes them all.
    s.sendAll(burst);
    s.start();
    for (int n = 0; n < kRequests; ++n) s.expectAnswer(startOf(n), countOf(n));
    EXPECT_LT(s.stream->writes(), kRequests);
}

TEST(ReadAheadAnswers, EveryAnswerIsExactAtAnyDepthWithTheQueueFull) {
    for (int depth : {1, 4, 16, 64}) {
        SCOPED_TRACE("depth " + std::to_string(depth));
        // A small socket buffer and queue bound: answers the server leaves
        // unread fill the queue, and the client stops reading requests.
        ServingRig s(4096);
        SendThread* sender = s.rig.session->getSendThread();
        sender->setQueueLimit(16 * 1024);
        s.start();
        const int total = depth * 3 + 8;
        int sent = 0;
        auto sendNext = [&] {
            uint32_t start, count;
            requestNumber(sent++, start, count);
            s.sendAll(ServingRig::request(start, count));
        };
        while (sent < depth) sendNext();
        // Nothing read yet: the queue fills past its bound.
        ASSERT_TRUE(Eventually([&] { return sender->queuedBytes() > 16 * 1024; }))
            << sender->queuedBytes() << " bytes queued";
        for (int n = 0; n < total; ++n) {
            uint32_t start, count;
            requestNumber(n, start, count);
            s.expectAnswer(start, count);
            if (HasFatalFailure()) return;
            if (sent < total) sendNext();
        }
        EXPECT_TRUE(Eventually([&] { return sender->queuedBytes() == 0; }));
    }
}

}  // namespace
