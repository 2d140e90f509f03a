// TCP side of the socket: connecting, plain reads and writes, closing.
#include <gtest/gtest.h>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/SessionError.h"
#include "TlsTestSupport.h"
#include "platform/Clock.h"
#include "protocol/Connection.h"
#include "tls/ASocket.h"

using namespace tlstest;

namespace {

// Every connection in these tests goes to the IPv4 loopback address.
const char* const kLoopback = "127.0.0.1";

// Resolves to the given loopback ports, in order (or fails when empty).
class ScriptedResolverSocket : public ASocket {
public:
    explicit ScriptedResolverSocket(std::vector<int> ports)
        : ASocket(kLoopback, 0, 1, nullptr, nullptr, 0, nullptr, nullptr, 0),
          m_ports(std::move(ports)) {}
    int resolved = 0;
    int freed = 0;

protected:
    int resolveAddresses(const char*, const char*, addrinfo** result) override {
        ++resolved;
        // An empty port list fails resolution; winConnect then throws "Cannot resolve address" and
        // has no list to free.
        if (m_ports.empty()) return EAI_NONAME;
        addrinfo* head = nullptr;
        // Walking the ports backwards and prepending each node leaves the list in the given order:
        // {A, B} becomes A then B.
        for (auto it = m_ports.rbegin(); it != m_ports.rend(); ++it) {
            auto* sa = new sockaddr_in{};
            sa->sin_family = AF_INET;
            sa->sin_port = htons(static_cast<uint16_t>(*it));
            sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            auto* ai = new addrinfo{};
            ai->ai_family = AF_INET;
            ai->ai_socktype = SOCK_STREAM;
            ai->ai_addr = reinterpret_cast<sockaddr*>(sa);
            ai->ai_addrlen = sizeof *sa;
            ai->ai_next = head;
            head = ai;
        }
        *result = head;
        return 0;
    }
    // Frees each node and its sockaddr_in with delete, matching the new in resolveAddresses.
    void freeAddresses(addrinfo* a) override {
        ++freed;
        while (a != nullptr) {
            addrinfo* next = a->ai_next;
            delete reinterpret_cast<sockaddr_in*>(a->ai_addr);
            delete a;
            a = next;
        }
    }

private:
    std::vector<int> m_ports;
};

// A socket to the loopback port; quiet 1 keeps the peer-close message off stdout.
std::unique_ptr<ASocket> plainSocket(int port, int quiet = 1) {
    return std::make_unique<ASocket>(kLoopback, port, quiet, nullptr, nullptr, 0, nullptr,
                                     nullptr, 0);
}

// Sets the library clock's scale for one scope and puts it back to 1.0 on exit, also when an
// assertion ends the test early.
class ScaledClock {
public:
    explicit ScaledClock(double scale) { tw::Clock::setScale(scale); }
    ~ScaledClock() { tw::Clock::setScale(1.0); }
};

// The socket reports STATE_NEW until connect and then has TCP_NODELAY set on its descriptor.
TEST(ASocketConnect, ConnectsAndSetsNoDelay) {
    Listener server;
    auto s = plainSocket(server.port());
    EXPECT_EQ(s->getSocketState(), ASocket::STATE_NEW);
    s->connect(nullptr, nullptr);
    ASSERT_EQ(s->getSocketState(), ASocket::STATE_CONNECTED);
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    ASSERT_EQ(getsockopt(s->getSocketFD(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_NE(nodelay, 0);
    const int peer = server.accept();
    EXPECT_GE(peer, 0);
    ::close(peer);
}

// A refused connect reports STATE_CONNECT_FAILED and leaves the socket closed instead of throwing.
TEST(ASocketConnect, RefusedGivesStateFourWithoutThrowing) {
    const int port = freePort();  // nothing listens there
    auto s = plainSocket(port);
    EXPECT_NO_THROW(s->winConnect(kLoopback, port));
    EXPECT_EQ(s->getSocketState(), ASocket::STATE_CONNECT_FAILED);
    EXPECT_FALSE(s->isOpen());
}

// The first port refuses and the second is tried; one resolution, one free, and the write reaches
// the second listener.
TEST(ASocketConnect, FirstAddressRefusedSecondConnects) {
    Listener server;
    ScriptedResolverSocket s({freePort(), server.port()});
    s.winConnect(kLoopback, 1);
    EXPECT_EQ(s.getSocketState(), ASocket::STATE_CONNECTED);
    EXPECT_EQ(s.freed, 1);
    const int peer = server.accept();
    ASSERT_GE(peer, 0);
    EXPECT_EQ(s.write("hi", 2), 2);
    EXPECT_EQ(readAll(peer, 200), "hi");
    ::close(peer);
}

// The second listener's accept timing out at -1 shows no connection was tried after the first one
// succeeded.
TEST(ASocketConnect, FirstAddressThatConnectsEndsTheSearch) {
    Listener first, second;
    ScriptedResolverSocket s({first.port(), second.port()});
    s.winConnect(kLoopback, 1);
    EXPECT_EQ(s.getSocketState(), ASocket::STATE_CONNECTED);
    const int a = first.accept(1000);
    EXPECT_GE(a, 0);
    EXPECT_EQ(second.accept(200), -1);
    ::close(a);
}

TEST(ASocketConnect, UnresolvableNameThrows) {
    ScriptedResolverSocket s({});
    try {
        s.winConnect("no.such.host.invalid", 2068);
        FAIL() << "no exception";
    } catch (const SessionError& e) {
        EXPECT_STREQ(e.what(), "Cannot resolve address");
    }
    EXPECT_EQ(s.freed, 0);
}

// With the queue filled by one connected socket, each of the two listed addresses waits for the
// connect timeout; at a scale of 0.01 the five seconds per attempt take about 50 ms.
TEST(ASocketConnect, TimesOutAfterFiveSecondsOfLibraryTime) {
    // A full accept queue: further connects neither succeed nor fail.
    Listener server(0);
    auto filler = plainSocket(server.port());
    filler->winConnect(kLoopback, server.port());
    ASSERT_EQ(filler->getSocketState(), ASocket::STATE_CONNECTED);
    auto filler2 = plainSocket(server.port());

    ScaledClock fast(0.01);
    const auto start = std::chrono::steady_clock::now();
    ScriptedResolverSocket s({server.port(), server.port()});
    EXPECT_NO_THROW(s.winConnect(kLoopback, server.port()));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(s.getSocketState(), ASocket::STATE_CONNECT_FAILED);
    EXPECT_LT(took, std::chrono::seconds(4));  // 2 x 50 ms of real time, not 10 s
}

// Reconnecting the same socket shuts the first connection down, so the first peer reads end of
// stream, and a second connection is accepted.
TEST(ASocketConnect, SecondConnectClosesTheFirstConnection) {
    Listener server;
    auto s = plainSocket(server.port());
    s->winConnect(kLoopback, server.port());
    const int first = server.accept();
    ASSERT_GE(first, 0);
    ScaledClock fast(0.01);
    s->winConnect(kLoopback, server.port());
    EXPECT_EQ(s->getSocketState(), ASocket::STATE_CONNECTED);
    EXPECT_EQ(readAll(first, 2000), "");  // end of stream: the old one was shut down
    const int second = server.accept();
    EXPECT_GE(second, 0);
    ::close(first);
    ::close(second);
}

// A socket that closes itself (a peer's close_notify, a refused
// certificate: both end in its close) leaves its connection closed; a new
// connection on it is open again.
TEST(ASocketConnect, AConnectionIsClosedWhenItsSocketClosesItself) {
    // The Connection is told when its socket closes itself; a later connect on the same socket
    // clears wasClosed.
    Listener server;
    Connection connection(plainSocket(server.port()));
    connection.socket()->connect(nullptr, nullptr);
    ASSERT_EQ(connection.socket()->getSocketState(), ASocket::STATE_CONNECTED);
    const int first = server.accept();
    EXPECT_FALSE(connection.isClosed());
    connection.socket()->close();
    EXPECT_TRUE(connection.isClosed());
    connection.socket()->winConnect(kLoopback, server.port());
    const int second = server.accept();
    EXPECT_FALSE(connection.socket()->wasClosed());
    ::close(first);
    ::close(second);
}

// Counts the entries of /proc/self/fd; the count includes the directory's own entries and
// descriptor, so only differences between calls are compared, and it is 0 if the directory cannot
// be opened.
int openDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

// Failed attempts and a replaced connection give their descriptors back at
// once; a closed connection keeps its number until the socket goes (a writer
// may still be on it), and an open one goes with the socket.
TEST(ASocketConnect, EveryDescriptorIsClosedTheClosedOneWithTheSocket) {
    Listener server;
    ScaledClock fast(0.01);
    const int before = openDescriptors();
    {
        // The refused first port's descriptor and the first connection replaced by the second one
        // are both given back, leaving three: two accepted ones and the socket's current one.
        ScriptedResolverSocket s({freePort(), server.port()});
        s.winConnect(kLoopback, 1);
        const int first = server.accept();
        s.winConnect(kLoopback, 1);
        const int second = server.accept();
        ASSERT_GE(first, 0);
        ASSERT_GE(second, 0);
        EXPECT_EQ(openDescriptors(), before + 3);  // two accepted, one ours
        const int fd = s.getSocketFD();
        // After close the descriptor is still valid, so its number cannot be reused until the
        // socket object is destroyed at the end of this block.
        s.close();
        EXPECT_NE(fcntl(fd, F_GETFD), -1);
        EXPECT_EQ(openDescriptors(), before + 3);
        ::close(first);
        ::close(second);
    }
    EXPECT_EQ(openDescriptors(), before);
    {
        // The accepted side is closed at once, leaving only the open socket's descriptor, which
        // goes away with the socket.
        auto open = plainSocket(server.port());
        open->winConnect(kLoopback, server.port());
        ::close(server.accept());
        EXPECT_EQ(openDescriptors(), before + 1);
    }
    EXPECT_EQ(openDescriptors(), before);
}

TEST(ASocketPlain, WriteAndReadWholeBuffers) {
    Listener server;
    auto s = plainSocket(server.port());
    s->connect(nullptr, nullptr);
    const int peer = server.accept();
    ASSERT_GE(peer, 0);

    // A zero-length write returns 0 and sends nothing.
    EXPECT_EQ(s->write("abc", 0), 0);
    const std::string big(300000, 'z');
    // The peer is drained on another thread so the 300000-byte write cannot block on full buffers;
    // it expects those bytes plus "hello".
    std::thread drain([&] { EXPECT_EQ(readAll(peer, 2000).size(), big.size() + 5); });
    EXPECT_GT(s->write(big.data(), static_cast<int>(big.size())), 0);
    EXPECT_GT(s->write("hello", 5), 0);
    // The peer answers in two pieces; readFully waits for the whole count.
    std::thread answer([&] {
        ::send(peer, "012", 3, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::send(peer, "3456789", 7, 0);
        ::shutdown(peer, SHUT_WR);
    });
    char buf[16] = {};
    EXPECT_EQ(s->readFully(buf, 10), 10);
    EXPECT_STREQ(buf, "0123456789");
    answer.join();
    // A zero count returns 0 without reading; after the peer's shutdown a one-byte read returns -1
    // and the state becomes STATE_CLOSED_BY_PEER.
    EXPECT_EQ(s->readFully(buf, 0), 0);
    EXPECT_EQ(s->readFully(buf, 1), -1);  // end of stream
    EXPECT_EQ(s->getSocketState(), ASocket::STATE_CLOSED_BY_PEER);
    EXPECT_EQ(s->write("x", 1), -1);      // state is no longer "connected"
    // Closing ends the stream for the drain thread, which can then return.
    s->close();
    drain.join();
    ::close(peer);
}

TEST(ASocketPlain, GatheredWriteArrivesAsOneRunOfBytes) {
    Listener server;
    auto s = plainSocket(server.port());
    s->winConnect(kLoopback, server.port());
    const int peer = server.accept();
    ASSERT_GE(peer, 0);
    // Many small pieces (more than one sendmsg takes) and a large one that
    // fills the socket buffer, so that writes go out in part.
    std::vector<std::string> pieces;
    // 1500 pieces of 1 to 5 bytes, an empty piece, three million bytes of 'L' and "end": their
    // concatenation is what the peer must read.
    for (int i = 0; i < 1500; ++i) pieces.push_back(std::string(1 + i % 5, char('a' + i % 26)));
    pieces.push_back("");
    pieces.push_back(std::string(3000000, 'L'));
    pieces.push_back("end");
    std::vector<ByteSegment> segments;
    std::string expected;
    for (const std::string& p : pieces) {
        segments.push_back({p.data(), static_cast<int>(p.size())});
        expected += p;
    }
    std::string got;
    std::thread drain([&] { got = readAll(peer, 10000); });
    EXPECT_GT(s->writeSegments(segments.data(), static_cast<int>(segments.size())), 0);
    s->close();
    drain.join();
    EXPECT_EQ(got.size(), expected.size());
    // Compared with EXPECT_TRUE so a mismatch does not print three megabytes.
    EXPECT_TRUE(got == expected);
    ::close(peer);
}

TEST(ASocketPlain, ReadSomeTakesWhatIsThereWithinItsBounds) {
    Listener server;
    auto s = plainSocket(server.port());
    s->winConnect(kLoopback, server.port());
    const int peer = server.accept();
    ASSERT_GE(peer, 0);
    const std::string sent = "0123456789abcdefghij";
    ::send(peer, sent.data(), sent.size(), 0);
    ::shutdown(peer, SHUT_WR);
    std::string got;
    char buf[8];
    for (;;) {
        // Each call returns between 3 and 5 bytes, or a negative value once the stream has ended.
        const int r = s->readSome(buf, 3, 5);
        if (r < 0) break;
        EXPECT_GE(r, 3);
        EXPECT_LE(r, 5);
        got.append(buf, size_t(r));
    }
    // 20 bytes in pieces of at least 3: all of them but a tail shorter than 3.
    EXPECT_EQ(got, sent.substr(0, got.size()));
    // Of the 20 bytes, at most a tail of 2 can be left unread, since a read takes no fewer than 3.
    EXPECT_GE(got.size(), sent.size() - 2);
    EXPECT_EQ(s->getSocketState(), ASocket::STATE_CLOSED_BY_PEER);
    ::close(peer);
}

TEST(ASocketPlain, PeerCloseIsAnnouncedUnlessQuiet) {
    // The same peer close is read with quiet 0 and quiet 1; only quiet 0 prints the message.
    for (int quiet : {0, 1}) {
        Listener server;
        auto s = plainSocket(server.port(), quiet);
        s->winConnect(kLoopback, server.port());
        const int peer = server.accept();
        ::send(peer, "ab", 2, 0);
        ::close(peer);
        char buf[8];
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(s->readFully(buf, 5), -1);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(s->getSocketState(), ASocket::STATE_CLOSED_BY_PEER);
        EXPECT_EQ(out.find("Connection closed by peer\n") != std::string::npos, quiet == 0) << out;
    }
}

TEST(ASocketPlain, NotConnectedMeansMinusOne) {
    // Never connected: read and write return -1 and close does not throw.
    auto s = plainSocket(1);
    char buf[4];
    EXPECT_EQ(s->write("x", 1), -1);
    EXPECT_EQ(s->readFully(buf, 4), -1);
    EXPECT_NO_THROW(s->close());
}

TEST(ASocketPlain, CloseWakesABlockedReader) {
    Listener server;
    auto s = plainSocket(server.port());
    s->winConnect(kLoopback, server.port());
    const int peer = server.accept();
    // The reader blocks waiting for four bytes that the peer never sends.
    auto reader = std::async(std::launch::async, [&] {
        char buf[4];
        return s->readFully(buf, 4);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int fd = s->getSocketFD();
    s->close();
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(reader.get(), -1);
    EXPECT_FALSE(s->isOpen());
    EXPECT_EQ(readAll(peer, 1000), "");  // the peer sees the end of the stream
    // The number stays taken until the object goes: a late write cannot land
    // in a file opened meanwhile.
    const int other = open("/dev/null", O_WRONLY);
    // The closed socket's number is still held, so a newly opened file gets a different one.
    EXPECT_NE(other, fd);
    ::close(other);
    ::close(peer);
}

TEST(ASocketPlain, OurOwnCloseIsNotReportedAsThePeers) {
    Listener server;
    // Quiet is 0 here, yet closing the socket ourselves prints nothing.
    auto s = plainSocket(server.port(), 0);
    s->winConnect(kLoopback, server.port());
    const int peer = server.accept();
    ::testing::internal::CaptureStdout();
    auto reader = std::async(std::launch::async, [&] {
        char buf[4];
        return s->readFully(buf, 4);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    s->close();
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(reader.get(), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ::close(peer);
}

TEST(ASocketPlain, WritingToAClosedPeerFailsWithoutKillingTheProcess) {
    Listener server;
    auto s = plainSocket(server.port());
    s->winConnect(kLoopback, server.port());
    const int peer = server.accept();
    ::close(peer);
    const std::string chunk(65536, 'q');
    // Writes 64 KiB chunks, up to 200 of them, until one fails against the closed peer; the test
    // process must survive the failed writes.
    int r = 1;
    for (int i = 0; i < 200 && r > 0; ++i) r = s->write(chunk.data(), static_cast<int>(chunk.size()));
    EXPECT_LT(r, 0);
    EXPECT_EQ(s->getSocketState(), ASocket::STATE_ERROR);
}

TEST(ASocketPlain, OneThreadWritesWhileAnotherReads) {
    Listener server;
    auto s = plainSocket(server.port());
    s->winConnect(kLoopback, server.port());
    const int peer = server.accept();
    // Echoes everything back until the socket ends, so reads and writes on our side run at the
    // same time.
    std::thread echo([&] {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(peer, buf, sizeof buf, 0);
            if (n <= 0) break;
            ::send(peer, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
        }
    });
    constexpr int kMessages = 200, kSize = 1000;
    std::thread writer([&] {
        std::string m(kSize, 'm');
        for (int i = 0; i < kMessages; ++i) ASSERT_GT(s->write(m.data(), kSize), 0);
    });
    std::vector<char> buf(kSize);
    // Each read waits for a full 1000-byte message while the writer thread is still sending.
    for (int i = 0; i < kMessages; ++i) ASSERT_EQ(s->readFully(buf.data(), kSize), kSize);
    writer.join();
    // Closing after the writer is done ends the echo thread's recv loop.
    s->close();
    echo.join();
    ::close(peer);
}

}  // namespace
