// What the trust directory holds, against real s_server handshakes: entries a
// careless or hostile user may leave there, saved certificates met at other
// hosts, hashed CA names, and the reason a question names.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <openssl/x509.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>

#include "base/SessionError.h"
#include "TlsTestSupport.h"
#include "tls/ASocket.h"
#include "tls/CertHandler.h"
#include "tls/CertificatePrompt.h"

using namespace tlstest;

namespace {

struct Outcome {
    int result = -2;  // sslConnect's result, -1 when it threw
    int state = -1;   // CertHandler state afterwards
};

// One handshake with a fresh s_server. The socket is made before the trust
// directory is named, as on a process's first connection.
Outcome handshake(const std::string& serverArgs, CertificateCallbackInterface* session, const std::string& trustDir,
                  const char* host = "127.0.0.1") {
    Peer server = Peer::sServer(serverArgs);
    CertHandler::setTrustDirectory(nullptr);
    ASocket s(host, server.port(), 1, session, nullptr, 0, nullptr, nullptr, 0);
    s.connect(trustDir.c_str(), nullptr);
    Outcome o;
    try {
        o.result = s.sslConnect();
    } catch (const SessionError&) {
        o.result = -1;
    }
    o.state = CertHandler::getState();
    return o;
}

int sh(const std::string& command) { return std::system(command.c_str()); }

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

const std::string kGood = "-cert leaf.pem -key leaf.key -cert_chain int.pem";
const std::string kSelfSigned = "-cert self.pem -key self.key";

class TrustDirectoryTest : public ::testing::Test {
protected:
    void TearDown() override {
        CertHandler::setTrustDirectory(nullptr);
        CertHandler::setKnownCertificate(nullptr);
    }
    std::string in(const std::string& name) const { return "'" + trust.path() + "/" + name + "'"; }
    TempDir trust;
};

// Nothing in the directory can hold up the set-up: what is not a regular
// file of bounded size is skipped, and the rest still counts.
TEST_F(TrustDirectoryTest, OnlyRegularFilesWithinTheBoundAreRead) {
    const std::string rootHash = run("openssl x509 -hash -noout -in '" + cert("root.pem") + "'");
    struct Case {
        const char* what;
        std::string make;  // run in the trust directory
        bool rootFile;     // root.pem is there too
        bool trusted;      // the server's chain is trusted (nobody is asked)
    } cases[] = {
        {"FIFO named like a PEM file", "mkfifo stale.pem", true, true},
        {"FIFO under the root's hashed name", "mkfifo " + rootHash + ".0", true, true},
        {"directory named like a PEM file", "mkdir d.pem", true, true},
        {"link to a character device", "ln -s /dev/zero zero.pem", true, true},
        {"dangling link", "ln -s /nonexistent/x.pem gone.pem", true, true},
        {"link to the root", "ln -s '" + cert("root.pem") + "' linked.pem", false, true},
        {"root in a file over the size bound",
         "{ cat '" + cert("root.pem") + "'; head -c 1100000 /dev/zero | tr '\\0' ' '; } > big.pem", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_EQ(sh("cd '" + dir.path() + "' && " + c.make), 0);
        if (c.rootFile) {
            ASSERT_EQ(sh("cp '" + cert("root.pem") + "' '" + dir.path() + "/root.pem'"), 0);
        }
        ScriptedSession cancel(CertHandler::ANSWER_CANCEL);
        auto done = std::async(std::launch::async, [&] { return handshake(kGood, &cancel, dir.path()); });
        if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // Lets a reader blocked on a FIFO go, so that the test can end.
            ADD_FAILURE() << "the handshake hangs";
            for (const std::string& fifo : {dir.path() + "/stale.pem", dir.path() + "/" + rootHash + ".0"}) {
                const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) ::close(fd);
            }
        }
        const Outcome o = done.get();
        EXPECT_EQ(cancel.calls(), c.trusted ? 0 : 1);
        if (c.trusted) {
            EXPECT_EQ(o.result, 1);
            EXPECT_EQ(o.state, CertHandler::STATE_ACCEPTED);
        } else if (cancel.calls() == 1) {
            EXPECT_EQ(cancel.last().errorCode, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
        }
    }
}

// A CA stored only under its hashed name counts for the handshake and for
// the validation, from the first connection on.
TEST_F(TrustDirectoryTest, HashedCaNamesCountFromTheFirstConnection) {
    const std::string rootHash = run("openssl x509 -hash -noout -in '" + cert("root.pem") + "'");
    ASSERT_EQ(sh("cp '" + cert("root.pem") + "' " + in(rootHash + ".0")), 0);
    ScriptedSession cancel(CertHandler::ANSWER_CANCEL);
    const Outcome o = handshake(kGood, &cancel, trust.path());
    EXPECT_EQ(cancel.calls(), 0);
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.state, CertHandler::STATE_ACCEPTED);
}

// A 512-bit leaf under a trusted intermediate: the question names the weak
// key, judged on the chain the server sent.
TEST_F(TrustDirectoryTest, AWeakKeyIsNamedAsSuch) {
    ASSERT_EQ(sh("cp '" + cert("int.pem") + "' " + in("int.pem")), 0);
    ScriptedSession cancel(CertHandler::ANSWER_CANCEL);
    const Outcome o =
        handshake("-cert weak.pem -key weak.key -cert_chain int.pem -cipher DEFAULT:@SECLEVEL=0", &cancel, trust.path());
    ASSERT_EQ(cancel.calls(), 1);
    EXPECT_EQ(cancel.last().errorCode, X509_V_ERR_EE_KEY_TOO_SMALL);
    EXPECT_STREQ(cancel.last().reason, X509_verify_cert_error_string(X509_V_ERR_EE_KEY_TOO_SMALL));
    EXPECT_EQ(o.result, -1);
}

// "Accept and save" at one host vouches for that host only: met at another
// name, the certificate is asked about again with the mismatch as reason,
// and saving it again adds that host to the same file.
TEST_F(TrustDirectoryTest, ASavedCertificateIsBoundToTheHostsItWasAcceptedFor) {
    ScriptedSession run(CertHandler::ANSWER_RUN);
    ASSERT_EQ(handshake(kSelfSigned, &run, trust.path(), "127.0.0.1").result, 1);
    ASSERT_EQ(run.calls(), 1);
    ASSERT_EQ(trust.files().size(), 1u);
    const std::string saved = trust.path() + "/" + trust.files()[0];
    EXPECT_NE(fileText(saved).find("Host: 127.0.0.1\n"), std::string::npos) << fileText(saved);

    ScriptedSession cancel(CertHandler::ANSWER_CANCEL);
    EXPECT_EQ(handshake(kSelfSigned, &cancel, trust.path(), "localhost").result, -1);
    ASSERT_EQ(cancel.calls(), 1);
    EXPECT_EQ(cancel.last().errorCode, X509_V_ERR_HOSTNAME_MISMATCH);
    EXPECT_STREQ(cancel.last().reason, X509_verify_cert_error_string(X509_V_ERR_HOSTNAME_MISMATCH));

    ScriptedSession runAgain(CertHandler::ANSWER_RUN);
    ASSERT_EQ(handshake(kSelfSigned, &runAgain, trust.path(), "localhost").result, 1);
    EXPECT_EQ(runAgain.calls(), 1);
    ASSERT_EQ(trust.files().size(), 1u);
    const std::string both = fileText(saved);
    EXPECT_NE(both.find("Host: 127.0.0.1\n"), std::string::npos) << both;
    EXPECT_NE(both.find("Host: localhost\n"), std::string::npos) << both;

    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        ScriptedSession nobody(CertHandler::ANSWER_CANCEL);
        const Outcome o = handshake(kSelfSigned, &nobody, trust.path(), host);
        EXPECT_EQ(nobody.calls(), 0);
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.state, CertHandler::STATE_ACCEPTED);
    }
}

// A file saved before hosts were recorded holds the PEM block alone: it is
// trusted as a CA's certificate is, for the names the certificate carries.
TEST_F(TrustDirectoryTest, AnOldSavedFileCountsForTheNamesItsCertificateCarries) {
    // cnou.pem is self-signed and names 127.0.0.1 only.
    ASSERT_EQ(sh("cp '" + cert("cnou.pem") + "' " + in("TKW_OLD_1.pem")), 0);
    struct Case {
        const char* host;
        int error;  // 0: nobody is asked
    } cases[] = {{"127.0.0.1", 0}, {"localhost", X509_V_ERR_HOSTNAME_MISMATCH}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        ScriptedSession cancel(CertHandler::ANSWER_CANCEL);
        const Outcome o = handshake("-cert cnou.pem -key cnou.key", &cancel, trust.path(), c.host);
        EXPECT_EQ(cancel.calls(), c.error != 0 ? 1 : 0);
        if (c.error != 0 && cancel.calls() == 1) {
            EXPECT_EQ(cancel.last().errorCode, c.error);
        }
        EXPECT_EQ(o.result, c.error != 0 ? -1 : 1);
    }
}

// One connection attempt reads each trust file once, also when the chain is
// validated again and looked for among the saved certificates before the
// question (counted with inotify: every open of the file).
TEST_F(TrustDirectoryTest, OneConnectionAttemptReadsTheDirectoryOnce) {
    ASSERT_EQ(sh("cp '" + cert("root.pem") + "' " + in("root.pem")), 0);
    ASSERT_EQ(sh("{ printf 'Host: 10.1.1.1\\n'; cat '" + cert("self.pem") + "'; } > " + in("TKW_self.pem")), 0);
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, trust.path().c_str(), IN_OPEN), 0);
    ScriptedSession cancel(CertHandler::ANSWER_CANCEL);
    EXPECT_EQ(handshake(kSelfSigned, &cancel, trust.path()).result, -1);
    EXPECT_EQ(cancel.calls(), 1);
    std::map<std::string, int> opens;
    alignas(inotify_event) char buffer[8192];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;)
        for (char* p = buffer; p < buffer + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len) {
            const inotify_event* e = reinterpret_cast<inotify_event*>(p);
            if (e->len > 0) ++opens[e->name];
        }
    ::close(watch);
    EXPECT_EQ(opens["root.pem"], 1);
    EXPECT_EQ(opens["TKW_self.pem"], 1);
}

}  // namespace
