// TLS side of the socket against real peers: openssl s_server and Python's ssl.
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/SessionError.h"
#include "TlsTestSupport.h"
#include "support/LogSandbox.h"
#include "tls/ASocket.h"
#include "tls/CertHandler.h"

using namespace tlstest;

namespace {

// Drives the TLS client socket against real peers: openssl s_server processes set up by
// command-line arguments, and Python ssl servers that echo, hold or close. Each test builds an
// ASocket through tlsSocket, connects and handshakes through handshake, then checks the negotiated
// protocol and cipher, data passing both ways, or the socket's state after the peer or another
// thread closes. CertHandler keeps its trust directory and known certificate as static state, so
// the fixture clears both around every test to keep one test's settings out of the next.
const char* const kLoopback = "127.0.0.1";
// Server arguments for the leaf certificate and key, with the intermediate sent along as its
// chain.
const std::string kLeafServer = "-cert leaf.pem -key leaf.key -cert_chain int.pem";
// Appended to server arguments, this lets s_server offer old versions and suites that OpenSSL's
// default security level would refuse.
const std::string kLegacy = " -cipher DEFAULT:@SECLEVEL=0";

// Constructor arguments for tlsSocket. The defaults give a quiet socket with no session to ask
// about certificates, no cipher list, no client certificate and fallback level 0.
struct Options {
    int fallback = 0;
    int quiet = 1;
    const char* ciphers = nullptr;
    CertificateCallbackInterface* session = nullptr;
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
};

// Builds the socket without connecting it. The constructor itself can throw SessionError, as
// ClientCertificate shows for a key that does not match its certificate.
std::unique_ptr<ASocket> tlsSocket(int port, const Options& o = {}) {
    return std::make_unique<ASocket>(kLoopback, port, o.quiet, o.session, o.ciphers, 0, o.cert,
                                     o.key, o.fallback);
}

// Connects (trusting what is in trustDir) and runs the handshake.
int handshake(ASocket& s, const std::string& trustDir = "") {
    s.connect(trustDir.c_str(), nullptr);
    // A failed TCP connect returns -1 here, so it cannot be mistaken for sslConnect's results: 1
    // for a finished handshake and 0 for a failed one.
    if (s.getSocketState() != ASocket::STATE_CONNECTED) return -1;
    return s.sslConnect();
}

class ASocketTls : public ::testing::Test {
protected:
    // Clears CertHandler's process-wide trust directory and known certificate before and after
    // every test.
    void SetUp() override {
        CertHandler::setTrustDirectory(nullptr);
        CertHandler::setKnownCertificate(nullptr);
    }
    void TearDown() override {
        CertHandler::setTrustDirectory(nullptr);
        CertHandler::setKnownCertificate(nullptr);
    }
};

TEST_F(ASocketTls, DefaultServerWithoutConfiguredCiphers) {
    Peer server = Peer::sServer(kLeafServer);
    auto s = tlsSocket(server.port());
    ::testing::internal::CaptureStdout();
    const int r = handshake(*s);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(r, 1);
    EXPECT_TRUE(s->isSslActive());
    EXPECT_TRUE(s->isSslHandshakeOk());
    // TLS 1.2 is expected even though s_server also allows 1.3, because the client keeps TLS 1.3
    // off, as the fallback table's last row shows.
    EXPECT_EQ(s->getProtocolName(), "TLSv1.2");
    EXPECT_FALSE(s->getCipherName().empty());
    EXPECT_NE(out.find("m_socketState=1\n"), std::string::npos);
    EXPECT_NE(out.find("SSL Handshake Completed\n"), std::string::npos);
}

// One row holds the client's fallback level, the extra s_server arguments, the expected handshake
// result, and the protocol reported afterwards (empty after a failure).
struct Level {
    int fallback;
    std::string serverArgs;
    int expected;
    const char* protocol;
};

TEST_F(ASocketTls, FallbackLevelsPickTheProtocol) {
    // From the rows: level 1 insists on TLS 1.2, level 2 reaches down to TLS 1.1 and level 3 to
    // TLS 1.0. Level 0, and an unknown level such as 7, take TLS 1.1 or 1.2 from the server.
    const Level levels[] = {
        {2, "-tls1_1" + kLegacy, 1, "TLSv1.1"},
        {3, "-tls1" + kLegacy, 1, "TLSv1"},
        {1, "-tls1_1" + kLegacy, 0, ""},
        {1, "", 1, "TLSv1.2"},
        {7, "", 1, "TLSv1.2"},         // unknown levels behave as 0
        {0, "-tls1_1" + kLegacy, 1, "TLSv1.1"},
        {0, "-tls1_3", 0, ""},          // TLS 1.3 stays off
    };
    for (const Level& l : levels) {
        // A fresh server for each row, since each row changes what the server offers.
        Peer server = Peer::sServer(kLeafServer + " " + l.serverArgs);
        Options o;
        o.fallback = l.fallback;
        auto s = tlsSocket(server.port(), o);
        EXPECT_EQ(handshake(*s), l.expected) << "level " << l.fallback << " " << l.serverArgs;
        EXPECT_EQ(s->getProtocolName(), l.protocol) << "level " << l.fallback;
        EXPECT_EQ(s->isSslActive(), l.expected == 1);
    }
}

struct Server {
    std::string args;
    const char* protocol;
    const char* cipher;
};

// The first attempt reaches every version 1.0-1.2 with RSA and (EC)DHE key
// exchange; a TLS 1.2 server is met with the same suite whatever it offers.
TEST_F(ASocketTls, TheFirstAttemptReachesEveryVersionAndSuite) {
    // Each row forces a version and possibly a suite on the server, and names what the client must
    // report. Rows with DEFAULT or no -cipher show the client's own preference winning: an
    // ECDHE-RSA suite.
    const Server servers[] = {
        {"-tls1 -cipher AES128-SHA@SECLEVEL=0", "TLSv1", "AES128-SHA"},
        {"-tls1 -cipher ECDHE-RSA-AES128-SHA@SECLEVEL=0", "TLSv1", "ECDHE-RSA-AES128-SHA"},
        {"-tls1 -cipher DHE-RSA-AES128-SHA@SECLEVEL=0", "TLSv1", "DHE-RSA-AES128-SHA"},
        {"-tls1_1 -cipher AES128-SHA@SECLEVEL=0", "TLSv1.1", "AES128-SHA"},
        {"-tls1_1 -cipher ECDHE-RSA-AES128-SHA@SECLEVEL=0", "TLSv1.1", "ECDHE-RSA-AES128-SHA"},
        {"-tls1_1 -cipher DHE-RSA-AES128-SHA@SECLEVEL=0", "TLSv1.1", "DHE-RSA-AES128-SHA"},
        {"-no_tls1_2 -no_tls1_3 -cipher DEFAULT@SECLEVEL=0", "TLSv1.1", "ECDHE-RSA-AES256-SHA"},
        {"-tls1_2 -cipher AES128-GCM-SHA256", "TLSv1.2", "AES128-GCM-SHA256"},
        {"-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", "TLSv1.2", "ECDHE-RSA-AES128-GCM-SHA256"},
        {"-tls1_2", "TLSv1.2", "ECDHE-RSA-AES256-GCM-SHA384"},
        {"-no_tls1_3 -cipher DEFAULT@SECLEVEL=0", "TLSv1.2", "ECDHE-RSA-AES256-GCM-SHA384"},
        {"", "TLSv1.2", "ECDHE-RSA-AES256-GCM-SHA384"},
    };
    for (const Server& server : servers) {
        Peer peer = Peer::sServer(kLeafServer + " " + server.args);
        auto s = tlsSocket(peer.port());
        EXPECT_EQ(handshake(*s), 1) << server.args;
        EXPECT_EQ(s->getProtocolName(), server.protocol) << server.args;
        EXPECT_EQ(s->getCipherName(), server.cipher) << server.args;
    }
    // Security level 1 still holds for TLS 1.2: no SHA-1 signature there.
    Peer sha1 = Peer::sServer(kLeafServer + " -tls1_2 -sigalgs RSA+SHA1" + kLegacy);
    auto s = tlsSocket(sha1.port());
    // A result of 0 means the handshake fails outright rather than succeeding with the SHA-1
    // signature the server insists on.
    EXPECT_EQ(handshake(*s), 0);
}

TEST_F(ASocketTls, UserCipherListThatMatchesNothingFailsTheHandshake) {
    Peer server = Peer::sServer(kLeafServer);
    Options o;
    // A list that matches no suite leaves the client nothing to offer, and the handshake returns 0
    // rather than going on with default suites.
    o.ciphers = "NO-SUCH-CIPHER";
    auto s = tlsSocket(server.port(), o);
    EXPECT_EQ(handshake(*s), 0);
    Peer server2 = Peer::sServer(kLeafServer);
    // The same Options, now naming a single suite the server also has, must negotiate exactly that
    // suite.
    o.ciphers = "ECDHE-RSA-AES128-GCM-SHA256";
    auto s2 = tlsSocket(server2.port(), o);
    EXPECT_EQ(handshake(*s2), 1);
    EXPECT_EQ(s2->getCipherName(), "ECDHE-RSA-AES128-GCM-SHA256");
}

TEST_F(ASocketTls, ClientCertificate) {
    // -Verify 1 makes s_server demand a client certificate and check it against clientca.pem.
    const std::string args = kLeafServer + " -Verify 1 -CAfile clientca.pem";
    X509* cert = loadCert(tlstest::cert("client.pem"));
    EVP_PKEY* key = loadKey(tlstest::cert("client.key"));
    EVP_PKEY* other = loadKey(tlstest::cert("other.key"));
    ASSERT_TRUE(cert && key && other);
    {
        // TLS 1.2: there the server's refusal ends the handshake itself; in
        // 1.3 the client may finish before the refusal arrives.
        Peer server = Peer::sServer(args + " -tls1_2");
        auto s = tlsSocket(server.port());
        EXPECT_EQ(handshake(*s), 0);  // the server insists on one
    }
    {
        Peer server = Peer::sServer(args);
        Options o;
        // With the matching certificate and key, the server's demand is met.
        o.cert = cert;
        o.key = key;
        auto s = tlsSocket(server.port(), o);
        EXPECT_EQ(handshake(*s), 1);
    }
    Options bad;
    bad.cert = cert;
    bad.key = other;
    // A key that does not belong to the certificate is refused in the constructor, before any
    // connection, so port 1 is never dialled.
    try {
        tlsSocket(1, bad);
        FAIL() << "no exception";
    } catch (const SessionError& e) {
        EXPECT_STREQ(e.what(), "Can't get SSL Private Key");
    }
    // The test owns these objects and frees them only after every socket that used them has gone
    // out of scope.
    X509_free(cert);
    EVP_PKEY_free(key);
    EVP_PKEY_free(other);
}

TEST_F(ASocketTls, WriteAndReadThroughTls) {
    // The echo peer sends back every byte it receives, so what is read must equal what was
    // written.
    Peer peer = Peer::python("echo", "leaf_chain.pem", "leaf.key");
    auto s = tlsSocket(peer.port());
    ASSERT_EQ(handshake(*s), 1);
    // A zero-length write returns 0, and the round trip that follows shows the stream is still
    // usable.
    EXPECT_EQ(s->write("x", 0), 0);
    // 50000 bytes spans several TLS records, each carrying at most 16 KiB of data, so the write
    // and readFully must both cross record boundaries.
    const std::string msg(50000, 'k');
    ASSERT_GT(s->write(msg.data(), static_cast<int>(msg.size())), 0);
    std::string back(msg.size(), '\0');
    ASSERT_EQ(s->readFully(back.data(), static_cast<int>(back.size())), static_cast<int>(back.size()));
    EXPECT_EQ(back, msg);

    // Plain bytes while bypassing TLS go out as they are.
    s->setBypassSsl(true);
    EXPECT_TRUE(s->isBypassSsl());
    s->setBypassSsl(false);
}

TEST_F(ASocketTls, GatheredWriteAndReadAheadThroughTls) {
    Peer peer = Peer::python("echo", "leaf_chain.pem", "leaf.key");
    auto s = tlsSocket(peer.port());
    ASSERT_EQ(handshake(*s), 1);
    // Small neighbours are joined, a piece above a record's size goes alone.
    const std::vector<std::string> pieces = {"head", std::string(9000, 's'), "", std::string(40000, 'B'),
                                             "x", std::string(20000, 't'), "tail"};
    std::vector<ByteSegment> segments;
    std::string expected;
    for (const std::string& p : pieces) {
        // Each segment points into a string in pieces, and those strings outlive the write. The
        // empty piece gives a zero-length segment in the middle.
        segments.push_back({p.data(), static_cast<int>(p.size())});
        expected += p;
    }
    ASSERT_GT(s->writeSegments(segments.data(), static_cast<int>(segments.size())), 0);
    std::string back;
    std::vector<char> buf(100000);
    // Reads until the whole joined stream is back. Each readSome returns what has arrived so far,
    // so record boundaries do not matter.
    while (back.size() < expected.size()) {
        const int r = s->readSome(buf.data(), 1, static_cast<int>(buf.size()));
        ASSERT_GT(r, 0);
        back.append(buf.data(), size_t(r));
    }
    // EXPECT_TRUE is used instead of EXPECT_EQ so that a failure does not print two strings of
    // 69009 bytes (4+9000+0+40000+1+20000+4).
    EXPECT_TRUE(back == expected);
}

struct PeerClose {
    const char* mode;
    int quiet;
};

TEST_F(ASocketTls, PeerClosingMidReadGivesClosedByPeer) {
    // Each close mode runs once with printing and once quiet.
    const PeerClose cases[] = {{"send_close", 0}, {"send_close", 1}, {"unwrap", 0}, {"unwrap", 1}};
    // One peer process serves the four connections in turn.
    Peer peer = Peer::python("send_close,send_close,unwrap,unwrap", "leaf_chain.pem", "leaf.key", 10);
    for (const PeerClose& c : cases) {
        Options o;
        o.quiet = c.quiet;
        auto s = tlsSocket(peer.port(), o);
        ASSERT_EQ(handshake(*s), 1) << c.mode;
        char buf[32];
        ::testing::internal::CaptureStdout();
        // Asks for 20 bytes that never come, because the peer closes instead. readFully returns -1
        // and the state records that the peer closed.
        EXPECT_EQ(s->readFully(buf, 20), -1) << c.mode;
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(s->getSocketState(), ASocket::STATE_CLOSED_BY_PEER) << c.mode;
        // The close message is printed only when quiet is 0.
        EXPECT_EQ(out.find("Connection closed by peer\n") != std::string::npos, c.quiet == 0)
            << c.mode << " quiet=" << c.quiet;
    }
}

TEST_F(ASocketTls, CloseFromAnotherThreadWakesTheReader) {
    // The hold peer sends nothing, so the reader blocks inside readFully.
    Peer peer = Peer::python("hold", "leaf_chain.pem", "leaf.key");
    auto s = tlsSocket(peer.port());
    ASSERT_EQ(handshake(*s), 1);
    auto reader = std::async(std::launch::async, [&] {
        char buf[16];
        return s->readFully(buf, 16);
    });
    // The pause gives the reader time to enter its read before close runs on this thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    s->close();
    // A five-second limit turns a reader that stays blocked into a failure instead of a hung test.
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(reader.get(), -1);
    // Once closed, TLS is inactive and both directions fail with -1.
    EXPECT_FALSE(s->isSslActive());
    EXPECT_FALSE(s->isOpen());
    char buf[4];
    EXPECT_EQ(s->write("abc", 3), -1);
    EXPECT_EQ(s->readFully(buf, 4), -1);
}

TEST_F(ASocketTls, WritingToAClosedPeerFailsWithoutKillingTheProcess) {
    Peer peer = Peer::python("send_close", "leaf_chain.pem", "leaf.key", 0);
    auto s = tlsSocket(peer.port());
    ASSERT_EQ(handshake(*s), 1);
    // The pause lets the peer's close reach the client before writing starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string chunk(16384, 'w');
    int r = 1;
    // Up to 400 writes of 16384 bytes (about 6.5 MB), stopping at the first write that does not
    // return a positive count.
    for (int i = 0; i < 400 && r > 0; ++i) r = s->write(chunk.data(), static_cast<int>(chunk.size()));
    EXPECT_LE(r, 0);
    // Reaching these checks at all shows the failed writes did not end the process. The state is
    // STATE_ERROR, not STATE_CLOSED_BY_PEER.
    EXPECT_EQ(s->getSocketState(), ASocket::STATE_ERROR);
}

TEST_F(ASocketTls, OneThreadWritesWhileAnotherReads) {
    Peer peer = Peer::python("echo", "leaf_chain.pem", "leaf.key");
    auto s = tlsSocket(peer.port());
    ASSERT_EQ(handshake(*s), 1);
    // 300 messages of 700 bytes each. The first byte cycles through a..z, so the reader can tell
    // that messages come back whole and in order.
    constexpr int kMessages = 300, kSize = 700;
    std::thread writer([&] {
        std::string m(kSize, 'a');
        for (int i = 0; i < kMessages; ++i) {
            m[0] = static_cast<char>('a' + i % 26);
            ASSERT_GT(s->write(m.data(), kSize), 0);
        }
    });
    std::vector<char> buf(kSize);
    for (int i = 0; i < kMessages; ++i) {
        ASSERT_EQ(s->readFully(buf.data(), kSize), kSize);
        ASSERT_EQ(buf[0], static_cast<char>('a' + i % 26));
    }
    writer.join();
    s->close();
}

// A server may ask to renegotiate in the middle of a session (RFC 5746,
// secure): the client follows, and the connection goes on both ways.
TEST_F(ASocketTls, AServerRenegotiationIsFollowed) {
    twtest::LogSandbox log(3);  // to the file only
    // server.say feeds lines to s_server: "r" is its command to renegotiate, and other lines are
    // sent on to the client. Its own output is discarded.
    Peer server = Peer::sServer(kLeafServer + " -tls1_2 >/dev/null");
    auto s = tlsSocket(server.port());
    ASSERT_EQ(handshake(*s), 1);
    // The reader starts before the renegotiation so that the client is inside a read when the
    // server's request arrives. It must return exactly the 6 bytes of "after\n".
    auto reply = std::async(std::launch::async, [&] {
        std::string got(6, '\0');
        return s->readFully(got.data(), 6) == 6 ? got : std::string("read failed");
    });
    ASSERT_TRUE(server.say("r\n"));
    // Half a second for the renegotiation to finish before the client writes.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Writing after the renegotiation shows that client-to-server data still flows.
    ASSERT_EQ(s->write("ping\n", 5), 5);
    ASSERT_TRUE(server.say("after\n"));
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(reply.get(), "after\n");
    EXPECT_EQ(s->getSocketState(), ASocket::STATE_CONNECTED);
    EXPECT_GT(s->write("more\n", 5), 0);
    s->close();
    // The debug log must show the request was recognised as secure and followed, with no refusal.
    const std::string text = log.logText();
    EXPECT_NE(text.find("server asked to renegotiate (secure renegotiation supported)"), std::string::npos);
    EXPECT_EQ(text.find("renegotiation refused"), std::string::npos);
}

}  // namespace
