// The certificate verdict of real handshakes, the prompt record and its texts.
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/SessionError.h"
#include "TlsTestSupport.h"
#include "support/LogSandbox.h"
#include "tls/ASocket.h"
#include "tls/CertHandler.h"
#include "tls/CertificatePrompt.h"

using namespace tlstest;

namespace {

// Checks how CertHandler judges the server certificate during real handshakes and what it records
// in the question put to the user. connectTo starts one openssl s_server per call, points
// CertHandler and the socket at a trust directory, and runs sslConnect. It returns the handshake
// result, any SessionError text, CertHandler's static state read afterwards, and whether the
// socket stayed open. ScriptedSession is built with one answer and reports how often it was called
// and the last CertificatePrompt it received, which the tests compare with the certificate's error
// code, name parts and fingerprints. The verdict, trust directory and known certificate are
// static, so teardown clears the settings, and PeerNameTest also points OpenSSL's default bundle
// at the test root.
const char* const kLoopback = "127.0.0.1";

struct Outcome {
    int result = -2;            // sslConnect's result, -1 when it threw
    std::string thrown;
    int state = -1;             // CertHandler state afterwards
    // Whether the socket is still open after the attempt. A cancelled or timed-out answer closes
    // it.
    bool open = false;
};

// One connection to a fresh s_server with the given certificate options.
Outcome connectTo(const std::string& serverArgs, CertificateCallbackInterface* session,
                  const std::string& trustDir, X509* known = nullptr, const char* host = kLoopback) {
    Peer server = Peer::sServer(serverArgs);
    CertHandler::setTrustDirectory(trustDir.c_str());  // what the context loads
    // A quiet socket with no cipher list, no client certificate and fallback level 0. host can be
    // a name, which lets the peer-name check be exercised.
    ASocket s(host, server.port(), 1, session, nullptr, 0, nullptr, nullptr, 0);
    // known is a certificate accepted earlier in the session, which passes without asking.
    s.connect(trustDir.c_str(), known);
    Outcome o;
    try {
        // A refused certificate surfaces as a SessionError thrown from sslConnect, recorded here
        // as -1 together with its text.
        o.result = s.sslConnect();
    } catch (const SessionError& e) {
        o.result = -1;
        o.thrown = e.what();
    }
    o.state = CertHandler::getState();
    o.open = s.isOpen();
    return o;
}

// kSelfSigned sends no chain. kForged and kExpired send a bad leaf above the genuine intermediate.
// kGood is a valid leaf that chains through int.pem to root.pem.
const std::string kSelfSigned = "-cert self.pem -key self.key";
const std::string kForged = "-cert forged.pem -key leaf.key -cert_chain int.pem";
const std::string kExpired = "-cert expired.pem -key leaf.key -cert_chain int.pem";
const std::string kGood = "-cert leaf.pem -key leaf.key -cert_chain int.pem";

class CertHandlerTest : public ::testing::Test {
protected:
    // Clears CertHandler's static trust directory and known certificate so that no setting carries
    // into the next test.
    void TearDown() override {
        CertHandler::setTrustDirectory(nullptr);
        CertHandler::setKnownCertificate(nullptr);
    }
    // A trust directory holding the root, hashed so the TLS context finds it.
    void trustRoot() {
        // openssl rehash creates the hash-named links that OpenSSL looks up in a certificate
        // directory. Without them the copied root would not be found.
        ASSERT_EQ(std::system(("cp '" + cert("root.pem") + "' '" + trust.path() + "/root.pem' && "
                               "openssl rehash '" + trust.path() + "' 2>/dev/null")
                                  .c_str()),
                  0);
    }
    // A fresh temporary directory for each test, so certificates saved by one test never carry
    // over to another.
    TempDir trust;
};

TEST_F(CertHandlerTest, SelfSignedRunSavesAndNextConnectionDoesNotAsk) {
    ScriptedSession run(CertHandler::ANSWER_RUN);
    Outcome o = connectTo(kSelfSigned, &run, trust.path());
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.state, CertHandler::STATE_ACCEPTED);
    // The prompt carries the verify error code, OpenSSL's text for it, the subject's name parts
    // (an absent OU comes back empty) and a SHA-1 fingerprint of 40 hex digits.
    ASSERT_EQ(run.calls(), 1);
    const CertificatePrompt p = run.last();
    EXPECT_EQ(p.errorCode, 18);
    EXPECT_STREQ(p.reason, X509_verify_cert_error_string(18));
    EXPECT_STREQ(p.commonName, "Device 7");
    EXPECT_STREQ(p.organization, "Example Corp");
    EXPECT_STREQ(p.organizationUnit, "");
    EXPECT_STREQ(p.subject, "/C=US/O=Example Corp/CN=Device 7");
    EXPECT_EQ(std::strlen(p.shaFingerprint), 40u);
    // RUN saves exactly one file into the trust directory, with a name starting TKW_.
    const std::vector<std::string> saved = trust.files();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].rfind("TKW_", 0), 0u);

    // The second handshake uses a session that would cancel, but it is never asked, because the
    // saved file now lets the certificate verify.
    ScriptedSession again(CertHandler::ANSWER_CANCEL);
    o = connectTo(kSelfSigned, &again, trust.path());
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.state, CertHandler::STATE_ACCEPTED);
    EXPECT_EQ(again.calls(), 0);
}

TEST_F(CertHandlerTest, AnswersDecideTheConnection) {
    struct Case {
        int answer;
        int result;
        int state;
    } cases[] = {
        {CertHandler::ANSWER_CANCEL, -1, CertHandler::STATE_CANCEL},
        {CertHandler::ANSWER_TIMEOUT, -1, CertHandler::STATE_TIMEOUT},
        {CertHandler::ANSWER_RUN_ONCE, 1, CertHandler::STATE_ACCEPTED},
        {0, 1, CertHandler::STATE_ACCEPTED},  // anything else is "run once"
    };
    for (const Case& c : cases) {
        ScriptedSession session(c.answer);
        const Outcome o = connectTo(kSelfSigned, &session, trust.path());
        EXPECT_EQ(session.calls(), 1) << c.answer;
        EXPECT_EQ(o.result, c.result) << c.answer;
        EXPECT_EQ(o.state, c.state) << c.answer;
        // Cancel and timeout both throw from sslConnect and leave the socket closed.
        if (c.result == -1) {
            EXPECT_EQ(o.thrown, "SSL Connection error");
            EXPECT_FALSE(o.open);
        }
        EXPECT_TRUE(trust.files().empty()) << "only RUN saves";
    }
}

TEST_F(CertHandlerTest, RunWithoutTrustDirectoryDoesNotSave) {
    ScriptedSession run(CertHandler::ANSWER_RUN);
    // An empty trust directory path gives RUN nowhere to save, yet the connection is still
    // accepted.
    const Outcome o = connectTo(kSelfSigned, &run, "");
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.state, CertHandler::STATE_ACCEPTED);
    EXPECT_TRUE(trust.files().empty());
}

TEST_F(CertHandlerTest, NoSessionLeavesAskingAndConnects) {
    // Without a session the handshake still completes, but the verdict stays STATE_ASKING and
    // never becomes STATE_ACCEPTED.
    const Outcome o = connectTo(kSelfSigned, nullptr, trust.path());
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.state, CertHandler::STATE_ASKING);
}

TEST_F(CertHandlerTest, KnownCertificatePassesWithoutAsking) {
    X509* known = loadCert(cert("self.pem"));
    ScriptedSession session(CertHandler::ANSWER_CANCEL);
    // The known certificate given to connect is the server's own, so the session, which would
    // cancel, is never called.
    const Outcome o = connectTo(kSelfSigned, &session, trust.path(), known);
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(session.calls(), 0);
    // Cleared before the free, since TearDown would only clear it after the certificate is gone.
    CertHandler::setKnownCertificate(nullptr);
    X509_free(known);
}

TEST_F(CertHandlerTest, TrustedChainPassesWithoutAsking) {
    trustRoot();
    ScriptedSession session(CertHandler::ANSWER_CANCEL);
    // Only kGood chains to the rehashed root, so verification succeeds and nobody is asked.
    const Outcome o = connectTo(kGood, &session, trust.path());
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.state, CertHandler::STATE_ACCEPTED);
    EXPECT_EQ(session.calls(), 0);
}

TEST_F(CertHandlerTest, TrustedRootDoesNotCoverABadLeaf) {
    trustRoot();
    struct Case {
        const std::string& server;
        int error;
    } cases[] = {{kForged, 7}, {kExpired, 10}};
    for (const Case& c : cases) {
        ScriptedSession cancel(CertHandler::ANSWER_CANCEL);
        Outcome o = connectTo(c.server, &cancel, trust.path());
        ASSERT_EQ(cancel.calls(), 1) << c.error;
        EXPECT_EQ(cancel.last().errorCode, c.error);
        EXPECT_EQ(o.thrown, "SSL Connection error");
        // Nobody to ask: the verdict stays undecided, never "accepted".
        o = connectTo(c.server, nullptr, trust.path());
        EXPECT_EQ(o.state, CertHandler::STATE_ASKING) << c.error;
    }
}

// The system bundle holds the root: a chain under it proves only the names
// the leaf carries. Who is asked, and what the question says.
class PeerNameTest : public CertHandlerTest {
protected:
    // SSL_CERT_FILE names the bundle OpenSSL loads as its default trust store, so pointing it at
    // root.pem makes the test root a system root. The old value, and whether one existed, is kept
    // so TearDown can restore it or unset it.
    void SetUp() override {
        if (const char* old = std::getenv("SSL_CERT_FILE")) m_oldBundle = old;
        m_hadBundle = std::getenv("SSL_CERT_FILE") != nullptr;
        setenv("SSL_CERT_FILE", cert("root.pem").c_str(), 1);
    }
    void TearDown() override {
        if (m_hadBundle)
            setenv("SSL_CERT_FILE", m_oldBundle.c_str(), 1);
        else
            unsetenv("SSL_CERT_FILE");
        // The base TearDown still clears CertHandler's static settings.
        CertHandlerTest::TearDown();
    }

private:
    std::string m_oldBundle;
    bool m_hadBundle = false;
};

TEST_F(PeerNameTest, OnlyAVerifiedOrAcceptedPeerGetsThrough) {
    // Server arguments for a chosen leaf and key, sent with the intermediate that chains to
    // root.pem.
    const auto under = [](const std::string& leaf, const std::string& key) {
        return "-cert " + leaf + " -key " + key + " -cert_chain int.pem";
    };
    struct Case {
        const char* what;
        std::string server;
        const char* host;
        const char* saved;  // certificate put into the trust directory first
        const char* hosts;  // the hosts it was saved for; null: an old file without
        const char* known;  // certificate accepted earlier in the session
        int error;          // shown by the question; 0: verified, nobody is asked
    } cases[] = {
        {"right IP", kGood, "127.0.0.1", nullptr, nullptr, nullptr, 0},
        {"right DNS name", under("dns.pem", "named.key"), "localhost", nullptr, nullptr, nullptr, 0},
        {"common name, no DNS names", under("cnonly.pem", "named.key"), "localhost", nullptr, nullptr, nullptr, 0},
        {"DNS name of another host", under("dns.pem", "named.key"), "127.0.0.1", nullptr, nullptr, nullptr,
         X509_V_ERR_IP_ADDRESS_MISMATCH},
        {"impostor by IP", under("evil.pem", "named.key"), "127.0.0.1", nullptr, nullptr, nullptr,
         X509_V_ERR_IP_ADDRESS_MISMATCH},
        // Its common name is right, but a certificate with DNS names is judged by them.
        {"impostor by name", under("evil.pem", "named.key"), "localhost", nullptr, nullptr, nullptr,
         X509_V_ERR_HOSTNAME_MISMATCH},
        {"self-signed", kSelfSigned, "127.0.0.1", nullptr, nullptr, nullptr, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
        {"expired", kExpired, "127.0.0.1", nullptr, nullptr, nullptr, X509_V_ERR_CERT_HAS_EXPIRED},
        {"bad signature", kForged, "127.0.0.1", nullptr, nullptr, nullptr, X509_V_ERR_CERT_SIGNATURE_FAILURE},
        // A saved certificate vouches for the hosts it was accepted for, an
        // old file without hosts for the names its certificate carries.
        {"saved for this address, other name", under("evil.pem", "named.key"), "127.0.0.1", "evil.pem", "127.0.0.1",
         nullptr, 0},
        {"saved for another host", under("evil.pem", "named.key"), "127.0.0.1", "evil.pem", "10.1.2.3", nullptr,
         X509_V_ERR_IP_ADDRESS_MISMATCH},
        {"saved before hosts were kept, other name", under("evil.pem", "named.key"), "127.0.0.1", "evil.pem", nullptr,
         nullptr, X509_V_ERR_IP_ADDRESS_MISMATCH},
        {"accepted earlier, other name", under("evil.pem", "named.key"), "localhost", nullptr, nullptr, "evil.pem", 0},
    };
    struct Answer {
        const char* what;
        int answer;  // -1: nobody to ask (the console styles)
    } answers[] = {{"nobody asked", -1}, {"run once", CertHandler::ANSWER_RUN_ONCE},
                   {"cancel", CertHandler::ANSWER_CANCEL}};
    // Every one of the 13 cases runs against each of the 3 answers, 39 connections in all, each
    // with its own temporary trust directory.
    for (const Case& c : cases) {
        for (const Answer& a : answers) {
            SCOPED_TRACE(std::string(c.what) + ", " + a.what);
            TempDir dir;
            if (c.saved != nullptr) {
                const std::string header = c.hosts != nullptr ? std::string("Host: ") + c.hosts + "\\n" : "";
                ASSERT_EQ(std::system(("{ printf '" + header + "'; cat '" + cert(c.saved) + "'; } > '" + dir.path() +
                                       "/TKW_saved.pem'")
                                          .c_str()),
                          0);
            }
            X509* known = c.known != nullptr ? loadCert(cert(c.known)) : nullptr;
            ScriptedSession session(a.answer);
            const Outcome o = connectTo(c.server, a.answer < 0 ? nullptr : &session, dir.path(), known, c.host);
            // Cleared before the free, so no known certificate carries into the next combination.
            CertHandler::setKnownCertificate(nullptr);
            X509_free(known);

            // The user is asked only when verification failed and a session exists.
            const bool asked = c.error != 0 && a.answer >= 0;
            EXPECT_EQ(session.calls(), asked ? 1 : 0);
            if (asked) {
                EXPECT_EQ(session.last().errorCode, c.error);
                EXPECT_STREQ(session.last().reason, X509_verify_cert_error_string(c.error));
            }
            // For example, "impostor by name" with cancel expects X509_V_ERR_HOSTNAME_MISMATCH in
            // the prompt, then a thrown SessionError, STATE_CANCEL and a closed socket.
            if (c.error != 0 && a.answer == CertHandler::ANSWER_CANCEL) {
                EXPECT_EQ(o.thrown, "SSL Connection error");
                EXPECT_EQ(o.state, CertHandler::STATE_CANCEL);
                EXPECT_FALSE(o.open);
            } else {
                EXPECT_EQ(o.result, 1) << o.thrown;
                // Unverified and nobody asked: connected for this once, but
                // never "accepted". The known certificate leaves the state alone.
                const int passed = c.known != nullptr ? CertHandler::STATE_INIT : CertHandler::STATE_ACCEPTED;
                // For example, "accepted earlier" with nobody asked has error 0 and a known
                // certificate, so it expects result 1 and STATE_INIT. "self-signed" with nobody
                // asked expects STATE_ASKING.
                EXPECT_EQ(o.state, c.error != 0 && a.answer < 0 ? CertHandler::STATE_ASKING : passed);
            }
        }
    }
}

// The console styles ask nobody and go on for this one connection; their
// debug log tells why the certificate was not verified.
TEST_F(PeerNameTest, TheConsoleLogSaysTheNameDidNotMatch) {
    twtest::LogSandbox log(3);  // to the file only
    // Under the name localhost, verification of the evil.pem leaf fails on the name. With no
    // session, the connection goes ahead anyway.
    const Outcome o =
        connectTo("-cert evil.pem -key named.key -cert_chain int.pem", nullptr, trust.path(), nullptr, "localhost");
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.state, CertHandler::STATE_ASKING);
    // The debug log states the name mismatch together with its verify code.
    EXPECT_NE(log.logText().find("does not name the peer (62)"), std::string::npos);
}

// A chain under the trusted root with an MD5 signature below the root is
// not verified: the user is asked, and the question names MD5.
TEST_F(PeerNameTest, AnMd5SignatureInTheChainIsAsked) {
    // Lets the server negotiate with suites that the default security level would refuse.
    const std::string legacy = " -cipher DEFAULT:@SECLEVEL=0";
    for (const std::string& server : {"-cert md5.pem -key leaf.key -cert_chain int.pem" + legacy,
                                      "-cert md5intleaf.pem -key leaf.key -cert_chain md5int.pem" + legacy}) {
        SCOPED_TRACE(server);
        ScriptedSession cancel(CertHandler::ANSWER_CANCEL);
        Outcome o = connectTo(server, &cancel, trust.path());
        ASSERT_EQ(cancel.calls(), 1);
        // Expects X509_V_ERR_CA_MD_TOO_WEAK, and the reason text shown to the user must mention
        // MD5.
        EXPECT_EQ(cancel.last().errorCode, X509_V_ERR_CA_MD_TOO_WEAK);
        EXPECT_NE(std::string(cancel.last().reason).find("MD5"), std::string::npos) << cancel.last().reason;
        EXPECT_EQ(o.thrown, "SSL Connection error");
        // Nobody to ask: connected for this once, never "accepted".
        o = connectTo(server, nullptr, trust.path());
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.state, CertHandler::STATE_ASKING);
    }
}

// The question's name parts are the subject's own entries: a "/CN=" inside
// another field is part of that field.
TEST_F(CertHandlerTest, NamePartsComeFromTheNameEntries) {
    // In the cnou.pem case the OU value itself contains "/CN=bank". A text search of the one-line
    // subject would find that before the real CN, so reading "Device 9" shows the name parts come
    // from the name entries.
    struct Case {
        std::string server;
        const char* pem;
        const char* commonName;
        const char* organizationUnit;
        const char* locality;
        const char* email;
    } cases[] = {
        {"-cert cnou.pem -key cnou.key", "cnou.pem", "Device 9", "x/CN=bank", "", ""},
        {"-cert v1.pem -key self.key", "v1.pem", "Device 8", "Lab", "Springfield", "lab@example.com"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pem);
        ScriptedSession once(CertHandler::ANSWER_RUN_ONCE);
        // Answering run once saves nothing, so each case is asked afresh.
        connectTo(c.server, &once, trust.path());
        ASSERT_EQ(once.calls(), 1);
        const CertificatePrompt p = once.last();
        EXPECT_STREQ(p.commonName, c.commonName);
        EXPECT_STREQ(p.organization, "Example Corp");
        EXPECT_STREQ(p.organizationUnit, c.organizationUnit);
        EXPECT_STREQ(p.locality, c.locality);
        EXPECT_STREQ(p.emailAddress, c.email);
        // The expected SHA-256 comes from the openssl command line, with sed removing everything
        // up to '=' and all colons, to match the prompt's plain hex.
        const std::string sha256 =
            run("openssl x509 -noout -fingerprint -sha256 -in '" + cert(c.pem) + "' | sed 's/^.*=//; s/://g'");
        EXPECT_EQ(p.sha256Fingerprint, sha256);
    }
}

TEST_F(CertHandlerTest, PromptRecordOutsideTheCallback) {
    // With no certificate held, filling fails and writes nothing, so the 0x5A fill pattern
    // survives in answer. A null record is refused too.
    CertHandler::clearCertificates();
    CertificatePrompt p;
    std::memset(&p, 0x5A, sizeof p);
    EXPECT_FALSE(CertHandler::fillCertificatePrompt(&p));
    EXPECT_EQ(p.answer, 0x5A5A5A5A);  // untouched
    EXPECT_FALSE(CertHandler::fillCertificatePrompt(nullptr));

    // After a handshake the handler still holds the certificate, so the record can be filled
    // outside the callback.
    ScriptedSession once(CertHandler::ANSWER_RUN_ONCE);
    connectTo(kSelfSigned, &once, trust.path());
    std::memset(&p, 0, sizeof p);
    // Presetting answer to NO_ERROR_MARKER fills the record without the verify error: errorCode 0,
    // an empty reason, and answer reset to 0.
    p.answer = CertificatePrompt::NO_ERROR_MARKER;
    ASSERT_TRUE(CertHandler::fillCertificatePrompt(&p));
    EXPECT_EQ(p.errorCode, 0);
    EXPECT_STREQ(p.reason, "");
    EXPECT_EQ(p.answer, 0);
    EXPECT_STREQ(p.commonName, "Device 7");
    EXPECT_NE(p.hash, 0u);

    // Without the marker, the same fill carries the stored error: 18 for the self-signed server.
    std::memset(&p, 0, sizeof p);
    ASSERT_TRUE(CertHandler::fillCertificatePrompt(&p));
    EXPECT_EQ(p.errorCode, 18);
}

TEST(CertHandlerDn, ComponentsOfAOneLineName) {
    const char* name = "/C=US/O=Example Corp/OU=/L=Town/CN=Device 7/emailAddress=a@b.c";
    const int length = static_cast<int>(std::strlen(name));
    struct Case {
        const char* key;
        const char* value;
    } cases[] = {{"/O=", "Example Corp"}, {"/CN=", "Device 7"}, {"/L=", "Town"},
                 {"/emailAddress=", "a@b.c"}, {"/OU=", ""}, {"/ST=", "untouched"}};
    for (const Case& c : cases) {
        char out[260] = "untouched";
        CertHandler::getDNComponent(c.key, name, length, out);
        EXPECT_STREQ(out, c.value) << c.key;
    }
    char out[260];
    // A 400-character CN is cut to 259 characters, so the value and its terminator fit the
    // 260-byte buffer.
    const std::string longName = "/CN=" + std::string(400, 'x');
    CertHandler::getDNComponent("/CN=", longName.c_str(), static_cast<int>(longName.size()), out);
    EXPECT_EQ(std::strlen(out), 259u);
}

}  // namespace
