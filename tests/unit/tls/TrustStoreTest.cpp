// Re-verification against the trust store, and the saved certificates.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "TlsTestSupport.h"
#include "tls/CertHandler.h"
#include "tls/TrustStore.h"

#include <openssl/x509.h>

using namespace tlstest;

namespace {

// Turns the named certificates in certDir() into one DER buffer with its size list (leaf first,
// closing 0) and returns what ValidateX509Certificate gives for it: 0 when the chain is trusted,
// otherwise a nonzero code compared as a number by the tests.
int validate(const std::vector<std::string>& files) {
    std::vector<unsigned char> bytes;
    std::vector<int> sizes;
    std::vector<std::string> paths;
    for (const std::string& f : files) paths.push_back(cert(f));
    derChain(paths, bytes, sizes);
    return ValidateX509Certificate(sizes.data(), bytes.data(), static_cast<int>(bytes.size()));
}

// The ASSERT here ends only this helper when cp fails; the failure is recorded, but the calling
// test goes on with a directory that lacks the file.
void copyInto(const TempDir& dir, const std::string& from, const std::string& to) {
    ASSERT_EQ(std::system(("cp '" + cert(from) + "' '" + dir.path() + "/" + to + "'").c_str()), 0);
}

// The name a saved certificate must get, computed by the openssl command.
std::string expectedSaveName(const std::string& file) {
    // The saved file's name is "TKW_", then the SHA-256 of the issuer line (compat form, "issuer="
    // and newline removed) as 64 upper-case hex digits, then "_", the serial, and ".pem".
    const std::string p = cert(file);
    const std::string hash = run("openssl x509 -noout -issuer -nameopt compat -in '" + p +
                                 "' | sed 's/^issuer=//' | tr -d '\\n' | sha256sum | cut -c1-64 | "
                                 "tr a-f A-F");
    const std::string serial = run("openssl x509 -noout -serial -in '" + p + "' | sed 's/^serial=//'");
    return "TKW_" + hash + "_" + serial + ".pem";
}

// TearDown clears the trust directory, so a later test never validates against a TempDir that is
// already gone; dir is fresh for each test.
class TrustStoreTest : public ::testing::Test {
protected:
    void TearDown() override { CertHandler::setTrustDirectory(nullptr); }
    TempDir dir;
};

// One row of ValidationResults: chain is sent leaf first, trusted names files copied under the
// same name, and expected is the exact return value.
struct Case {
    const char* name;
    std::vector<std::string> chain;
    std::vector<std::string> trusted;  // copied into the trust directory
    int expected;
};

TEST_F(TrustStoreTest, ValidationResults) {
    // Rows differ by one thing at a time. For example, "root missing" and "root trusted" send the
    // same chain, and only root.pem in the directory turns 20 into 0.
    const Case cases[] = {
        {"self-signed, nothing trusted", {"self.pem"}, {}, 18},
        {"expired and self-signed", {"selfexpired.pem"}, {}, 10},
        {"self-signed and saved", {"self.pem"}, {"self.pem"}, 0},
        {"forged leaf under trusted root", {"forged.pem", "int.pem"}, {"root.pem"}, 7},
        {"expired leaf under trusted root", {"expired.pem", "int.pem"}, {"root.pem"}, 10},
        {"root missing", {"leaf.pem", "int.pem"}, {}, 20},
        {"root trusted", {"leaf.pem", "int.pem"}, {"root.pem"}, 0},
        {"intermediate not sent", {"leaf.pem"}, {"root.pem"}, 20},
        {"saved leaf whose issuer is unknown", {"leaf.pem", "int.pem"}, {"leaf.pem"}, 0},
        // An MD5 signature anywhere below the trusted top is not trusted.
        {"MD5-signed leaf under trusted root", {"md5.pem", "int.pem"}, {"root.pem"}, 68},
        {"MD5-signed intermediate under trusted root", {"md5intleaf.pem", "md5int.pem"}, {"root.pem"}, 68},
        {"MD5-signed leaf, root missing", {"md5.pem", "int.pem"}, {}, 20},
        {"MD5-signed leaf saved itself", {"md5.pem", "int.pem"}, {"md5.pem"}, 0},
        {"leaf under a trusted MD5-signed intermediate", {"md5intleaf.pem", "md5int.pem"}, {"md5int.pem"}, 0},
        // A key too weak is named as such, not as a missing issuer.
        {"512-bit leaf under trusted intermediate", {"weak.pem", "int.pem"}, {"int.pem"}, 66},
        {"512-bit leaf under trusted root", {"weak.pem", "int.pem"}, {"root.pem"}, 66},
    };
    for (const Case& c : cases) {
        // Each row gets its own empty directory, so files trusted in one row cannot make a later
        // row pass.
        TempDir trust;
        for (const std::string& t : c.trusted) copyInto(trust, t, t);
        CertHandler::setTrustDirectory(trust.path().c_str());
        EXPECT_EQ(validate(c.chain), c.expected) << c.name;
    }
}

// Each argument is checked before any parsing: a null size list, a null buffer, or a first size
// (100) larger than the 10-byte buffer all give 50.
TEST_F(TrustStoreTest, BadInput) {
    const int sizes[] = {100, 0};
    const unsigned char bytes[10] = {};
    EXPECT_EQ(ValidateX509Certificate(nullptr, bytes, 10), 50);
    EXPECT_EQ(ValidateX509Certificate(sizes, nullptr, 10), 50);
    EXPECT_EQ(ValidateX509Certificate(sizes, bytes, 10), 50);  // leaf larger than the buffer
}

// With no trust directory, the roots come from the file named by SSL_CERT_FILE. It is read again
// on each call, since switching to /dev/null turns 0 into 20. The variable is restored afterwards,
// or removed if it was unset.
TEST_F(TrustStoreTest, SystemBundleComesFromSslCertFile) {
    CertHandler::setTrustDirectory(nullptr);
    const char* old = std::getenv("SSL_CERT_FILE");
    const std::string saved = old ? old : "";
    setenv("SSL_CERT_FILE", cert("root.pem").c_str(), 1);
    EXPECT_EQ(validate({"leaf.pem", "int.pem"}), 0);
    setenv("SSL_CERT_FILE", "/dev/null", 1);
    EXPECT_EQ(validate({"leaf.pem", "int.pem"}), 20);
    if (old) setenv("SSL_CERT_FILE", saved.c_str(), 1); else unsetenv("SSL_CERT_FILE");
}

// Any name containing ".pem" is read, even "b.pem.bak", while "c.crt" is skipped. A directory and
// an unparsable file under .pem names do not stop the other files from counting, and dsa.pem stays
// untrusted.
TEST_F(TrustStoreTest, DirectoryReadsEveryPemNameAndSkipsTheRest) {
    copyInto(dir, "self.pem", "a.pem");
    copyInto(dir, "ec.pem", "b.pem.bak");
    copyInto(dir, "dsa.pem", "c.crt");  // no ".pem" in the name
    ASSERT_EQ(mkdir((dir.path() + "/x.pem").c_str(), 0755), 0);
    std::ofstream(dir.path() + "/junk.pem") << "not a certificate\n";
    CertHandler::setTrustDirectory(dir.path().c_str());
    EXPECT_EQ(validate({"self.pem"}), 0);
    EXPECT_EQ(validate({"ec.pem"}), 0);
    EXPECT_EQ(validate({"dsa.pem"}), 18);
}

// Only the first certificate of the buffer is saved. The file must equal openssl's PEM form byte
// for byte. After that, leaf plus int validates with no root, because the saved leaf itself is
// trusted.
TEST_F(TrustStoreTest, SaveWritesTheNamedPemAndItIsTrustedNextTime) {
    CertHandler::setTrustDirectory(dir.path().c_str());
    std::vector<unsigned char> bytes;
    std::vector<int> sizes;
    derChain({cert("leaf.pem"), cert("int.pem")}, bytes, sizes);
    ASSERT_EQ(SaveX509Certificate(bytes.data(), static_cast<int>(bytes.size())), 0);

    const std::string name = expectedSaveName("leaf.pem");
    ASSERT_EQ(dir.files(), std::vector<std::string>{name});
    const std::string reference = dir.path() + "/reference";
    run("openssl x509 -in '" + cert("leaf.pem") + "' -outform PEM -out '" + reference + "'");
    EXPECT_EQ(run("cmp '" + reference + "' '" + dir.path() + "/" + name + "' && echo same"), "same");
    EXPECT_EQ(validate({"leaf.pem", "int.pem"}), 0);

    // Saving again overwrites the same file.
    ASSERT_EQ(SaveX509Certificate(bytes.data(), static_cast<int>(bytes.size())), 0);
    // Two files mean the second save reused the name computed from issuer and serial instead of
    // adding a new one.
    EXPECT_EQ(dir.files().size(), 2u);  // the saved one and the reference
}

// Components of 200 'd' are added while the result stays under 4050 characters. For example, with
// a 20-character base, 20 components give 4040 characters; the directory itself is accepted, but
// adding the file name to it is refused.
TEST_F(TrustStoreTest, SaveRefusesWhatWouldHaveToBeCut) {
    // A real directory so deep that the file name no longer fits in a path.
    std::string deep = dir.path();
    const std::string part(200, 'd');
    while (deep.size() + part.size() + 1 < 4050) {
        deep += "/" + part;
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    CertHandler::setTrustDirectory(deep.c_str());
    ASSERT_EQ(CertHandler::getTrustDirectory(), deep);
    std::vector<unsigned char> bytes;
    std::vector<int> sizes;
    derChain({cert("self.pem")}, bytes, sizes);
    EXPECT_EQ(SaveX509Certificate(bytes.data(), static_cast<int>(bytes.size())), 50);
    // No regular file anywhere under dir, so nothing shortened or partial was written before the
    // refusal.
    EXPECT_EQ(run("find '" + dir.path() + "' -type f | wc -l"), "0");

    // A trust directory that cannot be a path is none at all, not a cut one.
    CertHandler::setTrustDirectory((deep + "/" + part).c_str());
    // 4040 plus "/" plus 200 gives 4241 characters. That path is not stored shortened; the getter
    // returns "", and saving then fails with the same 50.
    EXPECT_EQ(CertHandler::getTrustDirectory(), "");
    EXPECT_EQ(SaveX509Certificate(bytes.data(), static_cast<int>(bytes.size())), 50);
}

// Backslashes become forward slashes, and an empty string leaves no trust directory.
TEST_F(TrustStoreTest, TrustDirectoryTakesForwardSlashes) {
    CertHandler::setTrustDirectory("C:\\certs\\trusted");
    EXPECT_EQ(CertHandler::getTrustDirectory(), "C:/certs/trusted");
    CertHandler::setTrustDirectory("");
    EXPECT_EQ(CertHandler::getTrustDirectory(), "");
}

// Writing back what was read reproduces self.pem exactly. A null certificate and a missing parent
// directory each give 50, and reading a missing file gives nullptr.
TEST_F(TrustStoreTest, PemFilesRoundTrip) {
    X509* x = PEM_read_file_X509(cert("self.pem"));
    ASSERT_NE(x, nullptr);
    const std::string out = dir.path() + "/copy.pem";
    EXPECT_EQ(PEM_write_file_X509(out, x), 0);
    EXPECT_EQ(run("cmp '" + out + "' '" + cert("self.pem") + "' && echo same"), "same");
    EXPECT_EQ(PEM_write_file_X509(out, nullptr), 50);
    EXPECT_EQ(PEM_write_file_X509(dir.path() + "/no/such/dir/x.pem", x), 50);
    EXPECT_EQ(PEM_read_file_X509(dir.path() + "/missing.pem"), nullptr);
    X509_free(x);
}

// Host lines as a person edits them. A readable one restricts the file to
// its hosts; one that looks like a host line but cannot be read leaves the
// file trusted at no host, never at every host its certificate names.
TEST_F(TrustStoreTest, HandEditedHostLines) {
    // Judging by the rows, the keyword ignores case and surrounding blanks and accepts a tab or
    // CRLF. Notes and other Host lines may precede it. Two names on one line, a missing colon, an
    // empty value, "Hosts", or any unreadable line alongside a good one leave no host trusted.
    struct HostCase {
        const char* head;
        bool atListed;  // trusted at 127.0.0.1
    } cases[] = {
        {"Host: 127.0.0.1\n", true},
        {"HOST: 127.0.0.1\n", true},
        {"host:127.0.0.1\n", true},
        {" Host: 127.0.0.1\n", true},
        {"Host:\t127.0.0.1\n", true},
        {"\tHost :  127.0.0.1  \r\n", true},
        {"# a note\nHost: example.org\nhost: 127.0.0.1\n", true},
        {"Host: 127.0.0.1 example.org\n", false},
        {"Host 127.0.0.1\n", false},
        {"Host:\n", false},
        {"Hosts: 127.0.0.1\n", false},
        {"Host: 127.0.0.1\nHost:\n", false},
    };
    // bytes feeds validation, pem is appended under each head, and self is compared by
    // SavedCertificateStatus.
    std::vector<unsigned char> bytes;
    std::vector<int> sizes;
    derChain({cert("self.pem")}, bytes, sizes);
    std::ifstream in(cert("self.pem"));
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    X509* self = loadCert(cert("self.pem"));
    ASSERT_NE(self, nullptr);
    CertHandler::setTrustDirectory(dir.path().c_str());
    for (const HostCase& c : cases) {
        SCOPED_TRACE(c.head);
        // Truncating rewrites the one saved file for each row, so no earlier head lingers.
        std::ofstream(dir.path() + "/TKW_hand.pem", std::ios::trunc) << c.head << pem;
        const auto validateAt = [&](const char* peer) {
            return ValidateX509Certificate(sizes.data(), bytes.data(), static_cast<int>(bytes.size()), peer);
        };
        EXPECT_EQ(validateAt("127.0.0.1"), c.atListed ? 0 : X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
        EXPECT_EQ(validateAt("other.example"), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
        EXPECT_EQ(SavedCertificateStatus(self, "127.0.0.1"), c.atListed ? SAVED_FOR_PEER : SAVED_ELSEWHERE);
        EXPECT_EQ(SavedCertificateStatus(self, "other.example"), SAVED_ELSEWHERE);
    }
    X509_free(self);
}

// Savers at the same moment, for other hosts of one certificate: two
// processes and two threads. Every host saved stays in the file, and a reader
// meanwhile always finds the whole file.
TEST_F(TrustStoreTest, ConcurrentSavesKeepEveryHostAndTheWholeFile) {
    // Each round runs four savers with 15 hosts each, so 60 saves race to add hosts to the file
    // created by "first".
    constexpr int kRounds = 10;
    constexpr int kSaves = 15;
    std::vector<unsigned char> bytes;
    std::vector<int> sizes;
    derChain({cert("self.pem")}, bytes, sizes);
    CertHandler::setTrustDirectory(dir.path().c_str());
    const auto save = [&](const std::string& host) {
        return SaveX509Certificate(bytes.data(), static_cast<int>(bytes.size()), host);
    };
    // Saving first creates the file, which gives the reader a path and makes every later save an
    // addition to an existing file.
    ASSERT_EQ(save("first"), 0);
    ASSERT_EQ(dir.files().size(), 1u);
    const std::string path = dir.path() + "/" + dir.files()[0];
    X509* self = loadCert(cert("self.pem"));
    ASSERT_NE(self, nullptr);

    const auto checkHosts = [&](const std::vector<std::string>& hosts) {
        std::ifstream in(path);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (const std::string& h : hosts) EXPECT_NE(text.find("Host: " + h + "\n"), std::string::npos) << h;
        // The file must end with the END line, meaning no save left it cut short.
        EXPECT_EQ(text.substr(text.size() - 26), "-----END CERTIFICATE-----\n");
        // Besides the saved file, only the lock file may remain; a leftover temporary file fails
        // the check.
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            const std::string name = entry.path().filename();
            EXPECT_TRUE(entry.path() == path || name == ".TKW_save.lock") << name << " left beside it";
        }
    };
    const auto hostsOf = [&](const std::string& who, int round) {
        std::vector<std::string> hosts;
        for (int i = 0; i < kSaves; ++i)
            hosts.push_back(who + "-" + std::to_string(round) + "-" + std::to_string(i) + ".example");
        return hosts;
    };

    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        std::vector<pid_t> children;
        for (const char* who : {"p1", "p2"}) {
            const pid_t child = fork();
            ASSERT_NE(child, -1);
            // The child saves from its own process and leaves with _exit, skipping atexit handlers
            // and the test framework's teardown. Its exit status is the number of failed saves,
            // from 0 to 15.
            if (child == 0) {
                int failed = 0;
                for (const std::string& h : hostsOf(who, round)) failed += save(h) != 0;
                _exit(failed);
            }
            children.push_back(child);
        }
        std::atomic<bool> saving{true};
        std::atomic<int> looks{0}, misses{0};
        // The reader runs until every saver has finished. Each look must parse a certificate equal
        // to self; a missing or torn file counts as a miss.
        std::thread reader([&] {
            while (saving.load()) {
                X509* seen = PEM_read_file_X509(path);
                looks.fetch_add(1);
                if (seen == nullptr || X509_cmp(seen, self) != 0) misses.fetch_add(1);
                X509_free(seen);
            }
        });
        std::vector<std::thread> threads;
        std::atomic<int> threadFailures{0};
        for (const char* who : {"t1", "t2"})
            threads.emplace_back([&, who] {
                for (const std::string& h : hostsOf(who, round)) threadFailures.fetch_add(save(h) != 0);
            });
        for (std::thread& t : threads) t.join();
        // Children are reaped only after the threads join, and the reader is stopped last, so it
        // overlaps every save.
        for (pid_t child : children) {
            int status = -1;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "saves failed in a child";
        }
        saving.store(false);
        reader.join();
        EXPECT_EQ(threadFailures.load(), 0);
        EXPECT_EQ(misses.load(), 0) << "of " << looks.load() << " looks";
        // Only "first" and this round's 60 hosts are checked; earlier rounds' hosts are not looked
        // for.
        std::vector<std::string> all{"first"};
        for (const char* who : {"p1", "p2", "t1", "t2"})
            for (const std::string& h : hostsOf(who, round)) all.push_back(h);
        checkHosts(all);
    }
    X509_free(self);
}

TEST(TrustStoreHelpers, Sha256Hex) {
    // The digest comes back as 64 upper-case hex digits, the same form expectedSaveName builds
    // with tr.
    EXPECT_EQ(Sha256Hex("abc"), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    EXPECT_TRUE(CheckAlgorithmsRegistered());
}

}  // namespace
