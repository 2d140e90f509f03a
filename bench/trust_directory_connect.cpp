// Connect time (TCP connect and TLS handshake) with a large trust directory:
// N trust files (default 10,000; most of them certificates saved for other
// hosts, some without hosts), against a loopback TLS server presenting
//   - a chain under a CA that is one of the trust files,
//   - a self-signed certificate saved for 127.0.0.1,
//   - a self-signed certificate saved for another host only (the question
//     is asked and answered RUN ONCE: validation and the saved look run too).
// Prints the median of a few connections per case and the peak memory.
//
// Usage: bench_trust_directory_connect [--files N] [--runs N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tls/ASocket.h"
#include "tls/CertHandler.h"
#include "tls/CertificateCallbackInterface.h"
#include "tls/CertificatePrompt.h"

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key newKey() {
    Key key(EVP_EC_gen("P-256"));
    if (!key) throw std::runtime_error("key generation failed");
    return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) throw std::runtime_error("extension failed");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for subject's key, signed by issuerKey (self-signed when
// issuer is null).
Cert makeCert(const std::string& cn, long serial, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca) {
    Cert cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(cert.get(), key);
    X509* signer = issuer != nullptr ? issuer : cert.get();
    addExtension(cert.get(), signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    if (!ca) addExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1");
    if (X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0)
        throw std::runtime_error("signing failed");
    return cert;
}

void writePem(const std::string& path, X509* cert, const std::string& head) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) throw std::runtime_error("cannot write " + path);
    std::fputs(head.c_str(), f);
    PEM_write_X509(f, cert);
    std::fclose(f);
}

// Serves TLS handshakes on loopback with the identity it is given, one
// connection at a time, until destroyed.
class Server {
public:
    Server() {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_fd, 8) != 0)
            throw std::runtime_error("listen failed");
        socklen_t n = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n);
        m_port = ntohs(a.sin_port);
        m_ctx = SSL_CTX_new(TLS_server_method());
        m_thread = std::thread([this] { serve(); });
    }
    ~Server() {
        m_stop.store(true);
        shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        close(m_fd);
        SSL_CTX_free(m_ctx);
    }
    int port() const { return m_port; }
    // Set between connections only.
    void use(X509* cert, EVP_PKEY* key, X509* chain) {
        SSL_CTX_use_certificate(m_ctx, cert);
        SSL_CTX_use_PrivateKey(m_ctx, key);
        SSL_CTX_clear_chain_certs(m_ctx);
        if (chain != nullptr) SSL_CTX_add1_chain_cert(m_ctx, chain);
    }

private:
    void serve() {
        while (!m_stop.load()) {
            const int c = accept(m_fd, nullptr, nullptr);
            if (c < 0) continue;
            SSL* ssl = SSL_new(m_ctx);
            SSL_set_fd(ssl, c);
            if (SSL_accept(ssl) == 1) {
                char b;
                SSL_read(ssl, &b, 1);  // until the client closes
            }
            SSL_free(ssl);
            close(c);
            ERR_clear_error();
        }
    }
    int m_fd = -1;
    int m_port = 0;
    SSL_CTX* m_ctx = nullptr;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class RunOnce : public CertificateCallbackInterface {
public:
    void CallbackCertificateSave(CertificatePrompt* prompt) override {
        prompt->answer = CertHandler::ANSWER_RUN_ONCE;
        asked.fetch_add(1);
    }
    std::atomic<int> asked{0};
};

double connectMs(int port, const std::string& dir, RunOnce& session, bool* ok) {
    const auto start = std::chrono::steady_clock::now();
    ASocket s("127.0.0.1", port, 1, &session, nullptr, 0, nullptr, nullptr, 0);
    s.connect(dir.c_str(), nullptr);
    *ok = s.getSocketState() == ASocket::STATE_CONNECTED && s.sslConnect() == 1;
    const auto end = std::chrono::steady_clock::now();
    s.close();
    return std::chrono::duration<double, std::milli>(end - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    int files = 10000;
    int runs = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--files") == 0) files = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    }
    char base[] = "/tmp/tw-bench-trust-XXXXXX";
    if (mkdtemp(base) == nullptr) return 1;
    const std::string dir = base;

    const Key caKey = newKey();
    const Cert ca = makeCert("Bench Root", 1, caKey.get(), nullptr, nullptr, true);
    const Key leafKey = newKey();
    const Cert leaf = makeCert("Bench Device", 2, leafKey.get(), ca.get(), caKey.get(), false);
    const Key savedKey = newKey();
    const Cert saved = makeCert("Bench Saved", 3, savedKey.get(), nullptr, nullptr, false);
    const Key elsewhereKey = newKey();
    const Cert elsewhere = makeCert("Bench Elsewhere", 4, elsewhereKey.get(), nullptr, nullptr, false);

    // Filler: one key, many certificates, one in ten without hosts.
    const Key fillerKey = newKey();
    for (int i = 0; i < files - 3; ++i) {
        const Cert c = makeCert("Filler " + std::to_string(i), 100 + i, fillerKey.get(), nullptr, nullptr, false);
        const std::string head =
            i % 10 == 0 ? "" : "# Accepted for these hosts only:\nHost: 10.0." + std::to_string(i / 250) + "." +
                                   std::to_string(i % 250) + "\n";
        writePem(dir + "/TKW_filler_" + std::to_string(i) + ".pem", c.get(), head);
    }
    writePem(dir + "/root.pem", ca.get(), "");
    writePem(dir + "/TKW_saved.pem", saved.get(), "# Accepted for these hosts only:\nHost: 127.0.0.1\n");
    writePem(dir + "/TKW_elsewhere.pem", elsewhere.get(), "# Accepted for these hosts only:\nHost: 10.9.9.9\n");

    Server server;
    struct Case {
        const char* name;
        X509* cert;
        EVP_PKEY* key;
        X509* chain;
    } cases[] = {
        {"CA-trusted chain", leaf.get(), leafKey.get(), nullptr},
        {"saved self-signed", saved.get(), savedKey.get(), nullptr},
        {"saved for another host (asked)", elsewhere.get(), elsewhereKey.get(), nullptr},
    };
    std::printf("trust directory: %d files\n", files);
    int status = 0;
    for (const Case& c : cases) {
        server.use(c.cert, c.key, c.chain);
        std::vector<double> times;
        RunOnce session;
        bool allOk = true;
        for (int r = 0; r < runs; ++r) {
            bool ok = false;
            times.push_back(connectMs(server.port(), dir, session, &ok));
            allOk = allOk && ok;
        }
        std::sort(times.begin(), times.end());
        std::printf("  %-32s median %8.1f ms  (min %8.1f, max %8.1f)  asked %d of %d%s\n", c.name,
                    times[times.size() / 2], times.front(), times.back(), session.asked.load(), runs,
                    allOk ? "" : "  HANDSHAKE FAILED");
        if (!allOk) status = 1;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("  peak memory %ld MiB\n", usage.ru_maxrss / 1024);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return status;
}
