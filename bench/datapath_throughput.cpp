// Throughput of the data path: a loopback peer plays the managed server and
// reads a large sparse ISO image in 64 KiB requests, keeping 1, 4 or 16 of
// them in flight, from
//   - the real client (the library through its facade, in a child process),
//   - a baseline: a minimal server that only preads and sends the bytes,
//   - as a reference, when nbdkit and nbdcopy are installed, nbdkit serving
//     the image to nbdcopy with as many requests in flight (nbd_reference.sh),
// with both sides on one CPU, on two CPUs, and unpinned, in interleaved
// rounds. Prints min/median/max MB/s, the ratios of the medians, the
// client's CPU seconds per GiB and context switches per request. Then the
// same over TLS (one read in flight, unpinned; the baseline uses the cipher
// the client negotiated), and the client's peak memory while a server that
// has stopped reading is owed hundreds of large reads (sent in one burst,
// then nothing read for a while).
//
// Usage: bench_datapath_throughput [--size-mib N] [--max-blocks N] [--runs N] [--stall-ms N]
//                                  [--depths 1,4,16] [--cpus PEER,CLIENT] [--no-reference]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/VMConnectionInfo.h"
#include "api/VMConstants.h"
#include "device/VMLocalDrive.h"
#include "facade/RP_VMAPI_LIB.h"
#include "platform/WideText.h"

namespace {

constexpr uint32_t kBlock = 2048;
constexpr uint32_t kRequestBlocks = 32;  // 64 KiB

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

std::vector<uint8_t> packet(const char* magic, uint16_t type, uint16_t param, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> p(12 + body.size());
    std::memcpy(p.data(), magic, 4);
    put32(&p[4], uint32_t(p.size()));
    put16(&p[8], type);
    put16(&p[10], param);
    std::copy(body.begin(), body.end(), p.begin() + 12);
    return p;
}

// One side of a connection, plain or TLS.
class Conn {
public:
    explicit Conn(int fd) : m_fd(fd) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Conn() {
        if (m_ssl) SSL_free(m_ssl);
        if (m_fd >= 0) ::close(m_fd);
    }
    void startTls(SSL_CTX* ctx, bool server) {
        m_ssl = SSL_new(ctx);
        SSL_set_fd(m_ssl, m_fd);
        if ((server ? SSL_accept(m_ssl) : SSL_connect(m_ssl)) != 1) {
            ERR_print_errors_fp(stderr);
            throw std::runtime_error("TLS handshake failed");
        }
    }
    SSL* ssl() const { return m_ssl; }
    bool readExact(uint8_t* p, size_t n) {
        while (n > 0) {
            const long r = m_ssl ? SSL_read(m_ssl, p, int(std::min<size_t>(n, 1 << 30))) : ::recv(m_fd, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= size_t(r);
        }
        return true;
    }
    void writeAll(const uint8_t* p, size_t n) {
        while (n > 0) {
            const long r = m_ssl ? SSL_write(m_ssl, p, int(std::min<size_t>(n, 1 << 30))) : ::send(m_fd, p, n, MSG_NOSIGNAL);
            if (r <= 0) throw std::runtime_error("write failed");
            p += r;
            n -= size_t(r);
        }
    }
    void writeAll(const std::vector<uint8_t>& v) { writeAll(v.data(), v.size()); }
    // One packet: header fields and body.
    bool readPacket(uint16_t* type, uint16_t* param, std::vector<uint8_t>* body) {
        uint8_t h[12];
        if (!readExact(h, 12)) return false;
        const uint32_t length = be32(h + 4);
        if (length < 12 || length > (64u << 20)) throw std::runtime_error("bad packet length");
        *type = be16(h + 8);
        *param = be16(h + 10);
        body->resize(length - 12);
        return readExact(body->data(), body->size());
    }

private:
    int m_fd;
    SSL* m_ssl = nullptr;
};

struct TlsKeys {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
};

TlsKeys makeSelfSigned() {
    TlsKeys k;
    k.key = EVP_RSA_gen(2048);
    k.cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(k.cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(k.cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(k.cert), 86400);
    X509_set_pubkey(k.cert, k.key);
    X509_NAME* name = X509_get_subject_name(k.cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(k.cert, name);
    X509_sign(k.cert, k.key, EVP_sha256());
    return k;
}

struct PeerResult {
    double seconds = 0;
    double firstAnswerMs = 0;
    uint64_t bytes = 0;
    uint64_t requests = 0;
    std::string tls;
    bool ok = false;
};

// The managed server's side up to the map request: session set-up, login,
// drive list. False when the client went away.
bool setUpSession(Conn& c, bool tls, SSL_CTX* serverCtx, PeerResult& result) {
    uint8_t req[68];
    if (!c.readExact(req, 68)) return false;
    std::vector<uint8_t> reply(68, 0);
    std::memcpy(reply.data(), "TUVO", 4);
    put32(&reply[4], 68);
    put16(&reply[8], 0x8100);
    put16(&reply[10], 0x0103);
    reply[12] = 1;
    reply[13] = 14;
    put32(&reply[14], tls ? 0x8 : 0x1);
    reply[20] = 32;
    for (int i = 0; i < 32; ++i) reply[21 + i] = uint8_t(0x40 + i);
    put16(&reply[54], 20);
    put16(&reply[56], 120);
    c.writeAll(reply);
    if (tls) {
        c.startTls(serverCtx, true);
        result.tls = std::string(SSL_get_version(c.ssl())) + " " + SSL_get_cipher_name(c.ssl());
    }
    uint16_t type = 0, param = 0;
    std::vector<uint8_t> body;
    bool mapped = false;
    while (!mapped) {
        if (!c.readPacket(&type, &param, &body)) return false;
        if (type >= 0x0100 && type <= 0x0105) {  // any form of login
            c.writeAll(packet("ZELK", 0x8100, 0, {0, 0, 0}));
        } else if (type == 0x0200) {
            c.writeAll(packet("ZELK", 0x8200, 0, {0, 1, 2, 0, 0, 0}));
        } else if (type == 0x0210) {
            mapped = true;
        }
    }
    return true;
}

std::vector<uint8_t> readRequest(uint64_t block, uint32_t blocks, uint32_t maxBlocks) {
    std::vector<uint8_t> r(12);
    put32(&r[0], uint32_t(block));
    put32(&r[4], blocks);
    put32(&r[8], maxBlocks);
    return packet("ZELK", 0x8300, 0, r);
}

// The managed server: session set-up, login, drive list, then the reads,
// `depth` of them in flight (a new one as each answer is complete).
PeerResult runPeer(int listener, bool tls, SSL_CTX* serverCtx, uint64_t totalBlocks, uint32_t maxBlocks,
                   uint32_t depth) {
    PeerResult result;
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return result;
    Conn c(fd);
    if (!setUpSession(c, tls, serverCtx, result)) return result;
    uint16_t type = 0, param = 0;
    std::vector<uint8_t> body;
    // Reads packets until one whole answer is in; the data bytes it carried.
    auto readAnswer = [&](uint64_t* bytes) {
        for (;;) {
            if (!c.readPacket(&type, &param, &body)) return false;
            if (type == 0x0300 && body.size() >= 8) *bytes += body.size() - 8;
            if (type == 0x0410) {
                if (body.size() < 4 || be32(body.data()) != 0) {
                    std::fprintf(stderr, "a read answered %u\n", body.size() >= 4 ? be32(body.data()) : 0xFFFFFFFFu);
                    return false;
                }
                return true;
            }
        }
    };
    // The first read is answered only once the session has finished setting
    // up (the client lets a new drive list settle first): timed on its own,
    // so the throughput is that of the data path.
    const auto mapTime = std::chrono::steady_clock::now();
    uint64_t firstBytes = 0;
    c.writeAll(readRequest(0, kRequestBlocks, maxBlocks));
    if (!readAnswer(&firstBytes)) return result;
    const auto start = std::chrono::steady_clock::now();
    result.firstAnswerMs = std::chrono::duration<double, std::milli>(start - mapTime).count();
    uint64_t next = 0;
    uint32_t inFlight = 0;
    for (;;) {
        while (inFlight < depth && next < totalBlocks) {
            c.writeAll(readRequest(next, kRequestBlocks, maxBlocks));
            next += kRequestBlocks;
            ++inFlight;
        }
        if (inFlight == 0) break;
        if (!readAnswer(&result.bytes)) return result;
        --inFlight;
        ++result.requests;
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.ok = result.bytes == totalBlocks * kBlock;
    return result;
}

// A managed server that stops reading: after the map, reads requests of
// blocksPerRead blocks each in one burst, then reads nothing for holdMs and
// hangs up. ok: the burst went out.
PeerResult runStalledPeer(int listener, uint64_t totalBlocks, uint32_t reads, uint32_t blocksPerRead, int holdMs) {
    PeerResult result;
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return result;
    Conn c(fd);
    if (!setUpSession(c, false, nullptr, result)) return result;
    std::vector<uint8_t> burst;
    const uint64_t span = totalBlocks > blocksPerRead ? totalBlocks - blocksPerRead : 1;
    for (uint32_t i = 0; i < reads; ++i) {
        const std::vector<uint8_t> r = readRequest((uint64_t(i) * blocksPerRead) % span, blocksPerRead, 64);
        burst.insert(burst.end(), r.begin(), r.end());
    }
    c.writeAll(burst);
    const auto start = std::chrono::steady_clock::now();
    ::usleep(useconds_t(holdMs) * 1000);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.ok = true;
    return result;
}

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The baseline: answers the peer with preads, nothing else.
int runBaseline(int port, bool tls, const std::string& version, const std::string& cipher, const char* iso) {
    const int image = ::open(iso, O_RDONLY | O_CLOEXEC);
    const int fd = connectTo(port);
    if (image < 0 || fd < 0) return 1;
    Conn c(fd);
    std::vector<uint8_t> req(68, 0);
    std::memcpy(req.data(), "TUVO", 4);
    put32(&req[4], 68);
    put16(&req[8], 0x0100);
    c.writeAll(req);
    uint8_t reply[68];
    if (!c.readExact(reply, 68)) return 1;
    SSL_CTX* ctx = nullptr;
    if (tls) {
        ctx = SSL_CTX_new(TLS_client_method());
        const int v = version == "TLSv1.3" ? TLS1_3_VERSION : TLS1_2_VERSION;
        SSL_CTX_set_min_proto_version(ctx, v);
        SSL_CTX_set_max_proto_version(ctx, v);
        if (v == TLS1_3_VERSION)
            SSL_CTX_set_ciphersuites(ctx, cipher.c_str());
        else
            SSL_CTX_set_cipher_list(ctx, cipher.c_str());
        c.startTls(ctx, false);
    }
    c.writeAll(packet("ZELK", 0x0100, 0, std::vector<uint8_t>(141, 0)));
    uint16_t type = 0, param = 0;
    std::vector<uint8_t> body;
    if (!c.readPacket(&type, &param, &body)) return 1;
    c.writeAll(packet("ZELK", 0x0200, 0xFFFF, {}));
    if (!c.readPacket(&type, &param, &body)) return 1;
    std::vector<uint8_t> map(12 + 20, 0);
    c.writeAll(packet("ZELK", 0x0210, 0, map));
    std::vector<uint8_t> out;
    while (c.readPacket(&type, &param, &body)) {
        if (type != 0x8300 || body.size() < 12) continue;
        const uint32_t start = be32(&body[0]);
        const uint32_t count = be32(&body[4]);
        uint32_t max = be32(&body[8]);
        if (max == 0 || max > count) max = count;
        const uint32_t packets = (count + max - 1) / max;
        out.resize(size_t(count) * kBlock + packets * 20 + 16);
        size_t at = 0;
        for (uint32_t done = 0; done < count;) {
            const uint32_t n = std::min(max, count - done);
            const ssize_t got = ::pread(image, &out[at + 20], size_t(n) * kBlock, off_t(start + done) * kBlock);
            if (got != ssize_t(n) * kBlock) return 1;
            std::memcpy(&out[at], "ZELK", 4);
            put32(&out[at + 4], 20 + n * kBlock);
            put16(&out[at + 8], 0x0300);
            put16(&out[at + 10], param);
            put32(&out[at + 12], start + count);
            put32(&out[at + 16], n);
            at += 20 + size_t(n) * kBlock;
            done += n;
        }
        std::memcpy(&out[at], "ZELK", 4);
        put32(&out[at + 4], 16);
        put16(&out[at + 8], 0x0410);
        put16(&out[at + 10], param);
        put32(&out[at + 12], 0);
        c.writeAll(out.data(), at + 16);
    }
    if (ctx) SSL_CTX_free(ctx);
    ::close(image);
    return 0;
}

// The real client: maps the image and serves until told to stop.
int runClient(int port, const char* iso, const char* certDir, int stopFd) {
    VMConnectionInfo settings;
    settings.setIpAddress("127.0.0.1");
    settings.setPort(port);
    settings.setCertPath(certDir);
    settings.setUserId("bench");
    settings.setPassword("bench");
    settings.setVMStyle(VMConnectionInfo::VM_STYLE_MOSKA);
    auto lib = std::make_unique<RP_VMAPI_LIB>();
    int r = lib->connect(&settings, nullptr);
    if (r != VMConstants::API_SUCCESS) {
        std::fprintf(stderr, "client: connect %d\n", r);
        return 1;
    }
    r = lib->requestRemoteDriveList();
    if (r != VMConstants::API_SUCCESS) {
        std::fprintf(stderr, "client: drive list %d\n", r);
        return 1;
    }
    const std::wstring path = tw::fromUtf8(iso);
    std::unique_ptr<VMLocalDrive> drive(lib->getLocalDriveObject(path.c_str(), true));
    r = drive ? lib->mapDrive(drive->getDriveId()) : VMConstants::API_ERROR;
    if (r != VMConstants::API_SUCCESS) {
        std::fprintf(stderr, "client: map %d\n", r);
        return 1;
    }
    char c;
    while (::read(stopFd, &c, 1) < 0 && errno == EINTR) {
    }
    lib->disconnect();
    return 0;
}

struct Run {
    PeerResult peer;
    double cpuSeconds = 0;
    long maxRssKiB = 0;
    long switches = 0;  // the child's, voluntary and not
};

// Where the two sides run: both on the peer's CPU, each on its own, or
// wherever the kernel puts them.
enum class Placement { OneCpu, TwoCpus, Unpinned };
const char* placementName(Placement p) {
    return p == Placement::OneCpu ? "one CPU" : p == Placement::TwoCpus ? "two CPUs" : "unpinned";
}

cpu_set_t g_allCpus;
int g_cpuPeer = -1;
int g_cpuClient = -1;

void pinTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (cpu < 0)
        set = g_allCpus;
    else
        CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

template <typename Peer, typename Child>
Run measureWith(Peer peer, Child child, Placement placement = Placement::Unpinned) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("cannot listen");
    const int port = ntohs(a.sin_port);
    int stop[2];
    if (pipe(stop) != 0) throw std::runtime_error("pipe");
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(listener);
        ::close(stop[1]);
        const int devnull = ::open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        // Before the library starts a thread: they all inherit it.
        pinTo(placement == Placement::OneCpu ? g_cpuPeer : placement == Placement::TwoCpus ? g_cpuClient : -1);
        _exit(child(port, stop[0]));
    }
    ::close(stop[0]);
    pinTo(placement == Placement::Unpinned ? -1 : g_cpuPeer);
    Run run;
    run.peer = peer(listener);
    pinTo(-1);
    ::close(stop[1]);
    ::close(listener);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    run.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.maxRssKiB = usage.ru_maxrss;
    run.switches = usage.ru_nvcsw + usage.ru_nivcsw;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) run.peer.ok = false;
    return run;
}

template <typename Child>
Run measure(bool tls, SSL_CTX* serverCtx, uint64_t blocks, uint32_t maxBlocks, uint32_t depth, Placement placement,
            Child child) {
    return measureWith([&](int listener) { return runPeer(listener, tls, serverCtx, blocks, maxBlocks, depth); },
                       child, placement);
}

double mbps(const Run& r) { return r.peer.seconds > 0 ? double(r.peer.bytes) / 1e6 / r.peer.seconds : 0; }

double cpuPerGiB(const Run& r) {
    const double gib = double(r.peer.bytes) / double(1ull << 30);
    return gib > 0 ? r.cpuSeconds / gib : 0.0;
}

double switchesPerRequest(const Run& r) {
    return r.peer.requests > 0 ? double(r.switches) / double(r.peer.requests) : 0.0;
}

// The reference: nbdkit and nbdcopy through the script beside this file.
// ok false when it failed.
Run measureReference(const std::string& image, uint32_t depth, Placement placement) {
    Run run;
    const char* where = placement == Placement::OneCpu ? "one" : placement == Placement::TwoCpus ? "two" : "any";
    const std::string command = std::string("sh '") + TW_SOURCE_DIR + "/bench/nbd_reference.sh' '" + image + "' " +
                                std::to_string(depth) + " " + where + " " + std::to_string(g_cpuPeer) + " " +
                                std::to_string(g_cpuClient);
    std::fflush(nullptr);
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return run;
    char line[256] = {};
    const bool got = std::fgets(line, sizeof line, p) != nullptr;
    const int status = pclose(p);
    unsigned long long bytes = 0;
    if (!got || status != 0 || std::sscanf(line, "%llu %lf %lf", &bytes, &run.peer.seconds, &run.cpuSeconds) != 3)
        return run;
    run.peer.bytes = bytes;
    run.peer.ok = run.peer.seconds > 0;
    return run;
}

bool haveReference() {
    return std::system("command -v nbdkit >/dev/null 2>&1 && command -v nbdcopy >/dev/null 2>&1") == 0;
}

// min/median/max of the rounds that succeeded.
struct Spread {
    std::vector<double> v;
    void add(double x) { v.push_back(x); }
    double at(double q) const {
        if (v.empty()) return 0;
        std::vector<double> s = v;
        std::sort(s.begin(), s.end());
        return s[size_t(q * double(s.size() - 1) + 0.5)];
    }
    double min() const { return at(0); }
    double median() const {
        if (v.empty()) return 0;
        std::vector<double> s = v;
        std::sort(s.begin(), s.end());
        const size_t n = s.size();
        return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
    }
    double max() const { return at(1); }
    std::string text() const {
        char b[64];
        std::snprintf(b, sizeof b, "%.0f/%.0f/%.0f", min(), median(), max());
        return v.empty() ? "-" : b;
    }
};

// The first and the last CPU this process may use.
void chooseCpus() {
    sched_getaffinity(0, sizeof g_allCpus, &g_allCpus);
    int first = -1, last = -1;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &g_allCpus)) {
            if (first < 0) first = i;
            last = i;
        }
    if (g_cpuPeer < 0) g_cpuPeer = first;
    if (g_cpuClient < 0) g_cpuClient = last;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t sizeMiB = 1024;
    uint32_t maxBlocks = 32;
    int runs = 3;
    int stallMs = 10000;
    bool reference = true;
    std::vector<uint32_t> depths = {1, 4, 16};
    for (int i = 1; i < argc; ++i) {
        const std::string o = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : "";
        if (o == "--no-reference") {
            reference = false;
            continue;
        }
        if (o == "--size-mib") sizeMiB = std::strtoull(v, nullptr, 10);
        else if (o == "--max-blocks") maxBlocks = uint32_t(std::strtoul(v, nullptr, 10));
        else if (o == "--runs") runs = std::max(1, std::atoi(v));
        else if (o == "--stall-ms") stallMs = std::max(0, std::atoi(v));
        else if (o == "--cpus") std::sscanf(v, "%d,%d", &g_cpuPeer, &g_cpuClient);
        else if (o == "--depths") {
            depths.clear();
            std::stringstream list(v);
            for (std::string d; std::getline(list, d, ',');)
                if (std::atoi(d.c_str()) > 0) depths.push_back(uint32_t(std::atoi(d.c_str())));
        }
        ++i;
    }
    chooseCpus();
    signal(SIGPIPE, SIG_IGN);
    char dirTemplate[] = "/tmp/tw-bench-XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) return 1;
    const std::string dir = dirTemplate;
    // The library looks for its debug configuration in the current directory.
    if (chdir(dir.c_str()) != 0) return 1;
    if (const char* level = std::getenv("TW_BENCH_LOG")) {
        // Switches the library's debug log on (it slows the client down).
        FILE* f = std::fopen("kxrtdebug.cfg", "w");
        if (f) {
            std::fprintf(f, "[DEBUG]\nVirtualMedia=%s\n", level);
            std::fclose(f);
        }
    }
    const std::string iso = dir + "/bench.iso";
    const std::string certs = dir + "/certs";
    mkdir(certs.c_str(), 0700);
    {
        const int f = ::open(iso.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        if (f < 0 || ftruncate(f, off_t(sizeMiB) << 20) != 0) return 1;
        ::close(f);
    }
    const uint64_t blocks = (sizeMiB << 20) / kBlock;
    {
        // Every run then reads from the page cache, whichever comes first.
        const int f = ::open(iso.c_str(), O_RDONLY);
        std::vector<char> buf(1 << 20);
        while (f >= 0 && ::read(f, buf.data(), buf.size()) > 0) {
        }
        if (f >= 0) ::close(f);
    }

    TlsKeys keys = makeSelfSigned();
    SSL_CTX* serverCtx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(serverCtx, keys.cert);
    SSL_CTX_use_PrivateKey(serverCtx, keys.key);
    SSL_CTX_set_security_level(serverCtx, 0);
    SSL_CTX_set_cipher_list(serverCtx, "ALL:@SECLEVEL=0");
    SSL_CTX_set_num_tickets(serverCtx, 0);

    if (reference && !haveReference()) {
        std::printf("nbdkit/nbdcopy not installed: no reference run (apt-get install nbdkit libnbd-bin)\n");
        reference = false;
    }
    std::printf("Sequential read of a %llu MiB sparse ISO image in 64 KiB requests, at most %u blocks per "
                "response, plain TCP, %d interleaved rounds; MB/s min/median/max; peer on CPU %d, client on "
                "CPU %d when on two\n",
                static_cast<unsigned long long>(sizeMiB), maxBlocks, runs, g_cpuPeer, g_cpuClient);
    std::printf("%-5s %-9s %-15s %-15s %-15s %7s %7s %8s %8s %8s\n", "depth", "placement", "client", "baseline",
                "nbdkit", "c/base", "c/nbd", "cpu/GiB", "nbd cpu", "csw/req");
    bool allOk = true;
    const Placement placements[] = {Placement::TwoCpus, Placement::OneCpu, Placement::Unpinned};
    for (uint32_t depth : depths) {
        for (Placement placement : placements) {
            Spread client, baseline, nbd, clientCpu, nbdCpu, switches;
            // Interleaved, so a busy machine slows every side alike.
            for (int i = 0; i < runs; ++i) {
                Run r = measure(false, serverCtx, blocks, maxBlocks, depth, placement, [&](int port, int stopFd) {
                    return runClient(port, iso.c_str(), certs.c_str(), stopFd);
                });
                allOk = allOk && r.peer.ok;
                if (r.peer.ok) {
                    client.add(mbps(r));
                    clientCpu.add(cpuPerGiB(r));
                    switches.add(switchesPerRequest(r));
                }
                Run b = measure(false, serverCtx, blocks, maxBlocks, depth, placement,
                                [&](int port, int) { return runBaseline(port, false, "", "", iso.c_str()); });
                allOk = allOk && b.peer.ok;
                if (b.peer.ok) baseline.add(mbps(b));
                if (reference) {
                    Run n = measureReference(iso, depth, placement);
                    if (n.peer.ok) {
                        nbd.add(mbps(n));
                        nbdCpu.add(cpuPerGiB(n));
                    }
                }
            }
            const double c = client.median(), b = baseline.median(), n = nbd.median();
            char nbdRatio[16] = "-", nbdCpuText[16] = "-";
            if (n > 0) {
                std::snprintf(nbdRatio, sizeof nbdRatio, "%.2f", c / n);
                std::snprintf(nbdCpuText, sizeof nbdCpuText, "%.3f", nbdCpu.median());
            }
            std::printf("%-5u %-9s %-15s %-15s %-15s %7.2f %7s %8.3f %8s %8.2f\n", depth, placementName(placement),
                        client.text().c_str(), baseline.text().c_str(), nbd.text().c_str(), b > 0 ? c / b : 0.0,
                        nbdRatio, clientCpu.median(), nbdCpuText, switches.median());
            std::fflush(stdout);
        }
    }
    {
        // TLS, one read in flight, unpinned.
        Spread client, baseline, clientCpu;
        std::string version, cipher, negotiated;
        for (int i = 0; i < runs; ++i) {
            Run r = measure(true, serverCtx, blocks, maxBlocks, 1, Placement::Unpinned, [&](int port, int stopFd) {
                return runClient(port, iso.c_str(), certs.c_str(), stopFd);
            });
            allOk = allOk && r.peer.ok;
            if (r.peer.ok) {
                client.add(mbps(r));
                clientCpu.add(cpuPerGiB(r));
            }
            if (version.empty() && !r.peer.tls.empty()) {
                negotiated = r.peer.tls;
                version = r.peer.tls.substr(0, r.peer.tls.find(' '));
                cipher = r.peer.tls.substr(r.peer.tls.find(' ') + 1);
            }
            Run b = measure(true, serverCtx, blocks, maxBlocks, 1, Placement::Unpinned, [&](int port, int) {
                return runBaseline(port, true, version, cipher, iso.c_str());
            });
            allOk = allOk && b.peer.ok;
            if (b.peer.ok) baseline.add(mbps(b));
        }
        std::printf("TLS, one in flight, unpinned: client %s MB/s (cpu %.3f s/GiB), baseline %s MB/s, ratio %.2f  %s\n",
                    client.text().c_str(), clientCpu.median(), baseline.text().c_str(),
                    baseline.median() > 0 ? client.median() / baseline.median() : 0.0, negotiated.c_str());
    }
    // A server that stops reading with many large reads pending: the client
    // stops reading it too, so its memory stays flat however much is asked.
    struct {
        uint32_t reads;
        uint32_t blocks;
    } stalls[] = {{400, 8000}, {1000, 1024}};
    for (const auto& st : stalls) {
        if (uint64_t(st.blocks) > blocks) continue;
        Run r = measureWith([&](int listener) { return runStalledPeer(listener, blocks, st.reads, st.blocks, stallMs); },
                            [&](int port, int stopFd) { return runClient(port, iso.c_str(), certs.c_str(), stopFd); });
        allOk = allOk && r.peer.ok;
        std::printf("plain stalled server: %u reads of %.1f MiB pending for %.1f s, client peak memory %ld KiB\n",
                    st.reads, double(st.blocks) * kBlock / double(1 << 20), r.peer.seconds, r.maxRssKiB);
    }
    SSL_CTX_free(serverCtx);
    X509_free(keys.cert);
    EVP_PKEY_free(keys.key);
    unlink(iso.c_str());
    std::string cleanup = "rm -rf '" + dir + "'";
    if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
    if (!allOk) std::printf("SOME RUNS FAILED\n");
    return allOk ? 0 : 1;
}
