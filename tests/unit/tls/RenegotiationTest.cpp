// Server renegotiations in the middle of an answer, read as the session's
// receive thread reads it: with the same certificate the answer goes on to
// its end; with another certificate the connection ends there, and nobody is
// asked.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "RenegotiatingPeer.h"
#include "TlsTestSupport.h"
#include "support/LogSandbox.h"
#include "tls/ASocket.h"
#include "tls/CertHandler.h"

using namespace tlstest;

namespace {

// Generous: a bound for a stalled transfer, not a measure of speed.
constexpr auto kStalled = std::chrono::seconds(60);

const RenegotiatingPeer::Identity kTrustedLeaf{"leaf.pem", "leaf.key", "int.pem"};
const RenegotiatingPeer::Identity kTrustedOtherHost{"dns.pem", "named.key", "int.pem"};
const RenegotiatingPeer::Identity kSelfSigned{"self.pem", "self.key", ""};
const RenegotiatingPeer::Identity kOtherSelfSigned{"ec.pem", "ec.key", ""};

struct Transfer {
    long read = 0;
    long written = 0;
    bool readEnded = false;   // a read failed
    bool writeEnded = false;  // a write failed
    bool patternOk = true;
    bool stalled = false;
};

// Reads total bytes of the pattern, as the session's receive thread reads,
// while another thread writes send bytes of it in pieces of an answer's size,
// as its send thread does; until done or failed. echo: the writer writes back
// what was read, as answers to requests.
Transfer transfer(ASocket& s, long total, long send = 0, bool echo = false) {
    Transfer t;
    std::mutex mutex;
    std::condition_variable readMore;
    std::string toEcho;
    bool readerDone = false;
    auto reader = std::async(std::launch::async, [&] {
        std::vector<char> buffer(64 * 1024);
        while (t.read < total) {
            const int want = static_cast<int>(std::min<long>(total - t.read, long(buffer.size())));
            const int n = s.readSome(buffer.data(), std::min(want, 5), want);
            if (n <= 0) {
                t.readEnded = true;
                break;
            }
            for (int i = 0; i < n; ++i)
                if (buffer[size_t(i)] != patternByte(t.read + i)) t.patternOk = false;
            t.read += n;
            std::lock_guard<std::mutex> lock(mutex);
            if (echo) toEcho.append(buffer.data(), size_t(n));
            readMore.notify_all();
        }
        std::lock_guard<std::mutex> lock(mutex);
        readerDone = true;
        readMore.notify_all();
    });
    auto writer = std::async(std::launch::async, [&] {
        std::vector<char> piece(40 * 1024 + 17);
        while (t.written < send) {
            int n = static_cast<int>(std::min<long>(send - t.written, long(piece.size())));
            if (echo) {
                std::unique_lock<std::mutex> lock(mutex);
                readMore.wait(lock, [&] { return !toEcho.empty() || readerDone; });
                if (toEcho.empty()) return;
                n = static_cast<int>(std::min(toEcho.size(), size_t(n)));
                std::memcpy(piece.data(), toEcho.data(), size_t(n));
                toEcho.erase(0, size_t(n));
            } else {
                for (int i = 0; i < n; ++i) piece[size_t(i)] = patternByte(t.written + i);
            }
            if (s.write(piece.data(), n) <= 0) {
                t.writeEnded = true;
                return;
            }
            t.written += n;
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + kStalled;
    if (reader.wait_until(deadline) != std::future_status::ready ||
        writer.wait_until(deadline) != std::future_status::ready) {
        t.stalled = true;
        s.close();  // lets them go
        std::lock_guard<std::mutex> lock(mutex);
        readerDone = true;
        readMore.notify_all();
    }
    reader.get();
    writer.get();
    return t;
}

// A read once the peer has closed ends at once (bounded here only to fail
// instead of hanging).
bool readEndsAfterPeerClose(ASocket& s) {
    auto r = std::async(std::launch::async, [&] {
        char c;
        return s.readSome(&c, 1, 1);
    });
    if (r.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        s.close();
        r.get();
        return false;
    }
    return r.get() == -1;
}

class Renegotiation : public ::testing::Test {
protected:
    void SetUp() override {
        // The threads must wake each other; the waits' bound would hide it.
        ASocket::setTlsWaitBoundForTesting(-1);
        CertHandler::setKnownCertificate(nullptr);
        ASSERT_EQ(std::system(("cp '" + cert("root.pem") + "' '" + trust.path() + "/root.pem'").c_str()), 0);
    }
    void TearDown() override {
        ASocket::setTlsWaitBoundForTesting(0);
        CertHandler::setTrustDirectory(nullptr);
        CertHandler::setKnownCertificate(nullptr);
    }
    // A connected socket after its first handshake, accepted by session.
    std::unique_ptr<ASocket> open(int port, CertificateCallbackInterface* session, int quiet = 1) {
        auto s = std::make_unique<ASocket>("127.0.0.1", port, quiet, session, nullptr, 0, nullptr, nullptr, 0);
        s->connect(trust.path().c_str(), nullptr);
        EXPECT_EQ(s->sslConnect(), 1);
        return s;
    }
    TempDir trust;
};

// Many renegotiations with the same certificate, full and resumed, with a
// certificate trusted through its CA and one the user accepted this once,
// with the client only reading and with it writing at the same time.
TEST_F(Renegotiation, WithTheSameCertificateTheAnswerGoesOn) {
    struct Case {
        const char* what;
        RenegotiatingPeer::Identity identity;
        bool resume;
        long send;
        long afterRequest;
        int asked;
        long window = 0;  // > 0: the client answers what it reads (send = total)
    } cases[] = {
        {"trusted, full handshakes", kTrustedLeaf, false, 0, 0, 0},
        {"trusted, resumed", kTrustedLeaf, true, 0, 0, 0},
        {"accepted once, full handshakes", kSelfSigned, false, 0, 0, 1},
        {"accepted once, resumed", kSelfSigned, true, 0, 0, 1},
        {"trusted, full handshakes, both ways", kTrustedLeaf, false, 6 << 20, 0, 0},
        {"trusted, resumed, both ways", kTrustedLeaf, true, 6 << 20, 0, 0},
        {"accepted once, full handshakes, both ways", kSelfSigned, false, 6 << 20, 0, 1},
        {"accepted once, resumed, both ways", kSelfSigned, true, 6 << 20, 0, 1},
        {"trusted, full handshakes, data after the request", kTrustedLeaf, false, 0, 32 << 10, 0},
        {"accepted once, resumed, data after the request", kSelfSigned, true, 0, 32 << 10, 1},
        {"trusted, full handshakes, both ways, data after the request", kTrustedLeaf, false, 6 << 20, 32 << 10, 0},
        {"accepted once, resumed, both ways, data after the request", kSelfSigned, true, 6 << 20, 32 << 10, 1},
        {"trusted, full handshakes, answers", kTrustedLeaf, false, 3 << 20, 0, 0, 16 << 10},
        {"trusted, resumed, answers, data after the request", kTrustedLeaf, true, 3 << 20, 32 << 10, 0, 48 << 10},
        {"accepted once, full handshakes, answers, data after the request", kSelfSigned, false, 3 << 20, 32 << 10, 1,
         48 << 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RenegotiatingPeer::Plan plan;
        plan.first = c.identity;
        plan.total = 3 << 20;
        plan.every = 96 << 10;
        plan.receive = c.send;
        plan.afterRequest = c.afterRequest;
        plan.window = c.window;
        plan.resume = c.resume;
        RenegotiatingPeer peer(plan);
        ScriptedSession session(CertHandler::ANSWER_RUN_ONCE);
        auto s = open(peer.port(), &session);
        const Transfer t = transfer(*s, plan.total, c.send, c.window > 0);
        EXPECT_FALSE(t.stalled) << "read " << t.read << ", written " << t.written << ", renegotiations "
                                << peer.renegotiations();
        EXPECT_FALSE(t.readEnded || t.writeEnded);
        EXPECT_EQ(t.read, plan.total);
        EXPECT_TRUE(t.patternOk);
        EXPECT_TRUE(readEndsAfterPeerClose(*s)) << "the peer's close is not seen";
        s->close();
        peer.join();
        EXPECT_FALSE(peer.failed());
        EXPECT_EQ(peer.received(), c.send);
        EXPECT_TRUE(peer.receivedIntact());
        EXPECT_GE(peer.renegotiations(), 10);
        EXPECT_EQ(session.calls(), c.asked) << "asked again during the session";
    }
}

// Another certificate in a renegotiation ends the connection, with a line
// that says so, and nobody is asked: (A) a chain trusted through its CA but
// for another host, (B) another self-signed key after the first was
// accepted this once.
TEST_F(Renegotiation, AnotherCertificateEndsTheConnection) {
    struct Case {
        const char* what;
        RenegotiatingPeer::Identity first, second;
        int asked;
    } cases[] = {
        {"CA-trusted chain for another host", kTrustedLeaf, kTrustedOtherHost, 0},
        {"another self-signed key", kSelfSigned, kOtherSelfSigned, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        twtest::LogSandbox log(3);
        RenegotiatingPeer::Plan plan;
        plan.first = c.first;
        plan.second = c.second;
        plan.total = 8 << 20;
        plan.every = 1 << 20;
        plan.switchAt = 1;
        RenegotiatingPeer peer(plan);
        ScriptedSession session(CertHandler::ANSWER_RUN_ONCE);
        auto s = open(peer.port(), &session, 0);
        testing::internal::CaptureStdout();
        const Transfer t = transfer(*s, plan.total);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(t.stalled);
        EXPECT_TRUE(t.readEnded);
        EXPECT_LT(t.read, plan.total);
        EXPECT_NE(s->getSocketState(), ASocket::STATE_CONNECTED);
        s->close();
        peer.join();
        EXPECT_TRUE(peer.failed());
        EXPECT_EQ(peer.renegotiations(), 0);
        EXPECT_LE(peer.sent(), plan.every + (64 << 10));
        EXPECT_EQ(session.calls(), c.asked) << "asked during the session";
        EXPECT_NE(log.logText().find("the server presented another certificate in a renegotiation"),
                  std::string::npos);
        EXPECT_NE(out.find("The server presented another certificate during the session: connection closed\n"),
                  std::string::npos)
            << out;
    }
}

}  // namespace
