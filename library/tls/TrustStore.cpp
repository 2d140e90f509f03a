#include "tls/TrustStore.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "tls/TlsFree.h"
#include "tls/CertHandler.h"
#include "tls/CertLog.h"
#include "tls/CertificateText.h"

namespace {

constexpr int kKeptBytes = 40960;
constexpr int kKeptSizes = 20;
constexpr int kTolerated[] = {
    X509_V_ERR_CERT_HAS_EXPIRED,            X509_V_ERR_CRL_HAS_EXPIRED,
    X509_V_ERR_CERT_NOT_YET_VALID,          X509_V_ERR_CRL_NOT_YET_VALID,
    X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN,
    X509_V_ERR_INVALID_CA,                  X509_V_ERR_INVALID_NON_CA,
    X509_V_ERR_PATH_LENGTH_EXCEEDED,        X509_V_ERR_INVALID_PURPOSE,
    X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION};
constexpr int kNoPriority = 0;

struct KeptChain {
    std::mutex mutex;
    std::vector<unsigned char> bytes;  // at most kKeptBytes
    int total = 0;
    std::vector<int> sizes;  // at most kKeptSizes, without the closing 0
};
KeptChain& kept() {
    static KeptChain k;
    return k;
}

// Best (smallest) tolerated priority met in the validation running on this thread.
thread_local int t_bestPriority = kNoPriority;

int priorityOf(int error) {
    for (size_t i = 0; i < sizeof kTolerated / sizeof kTolerated[0]; ++i)
        if (kTolerated[i] == error) return static_cast<int>(i) + 1;
    return kNoPriority;
}

int storeVerifyCallback(int ok, X509_STORE_CTX* context) {
    if (ok) return ok;
    const int p = priorityOf(X509_STORE_CTX_get_error(context));
    if (p == kNoPriority) return 0;
    if (t_bestPriority != kNoPriority && t_bestPriority < p)
        X509_STORE_CTX_set_error(context, kTolerated[t_bestPriority - 1]);
    else
        t_bestPriority = p;
    return 1;
}

bool pathFits(const std::string& path) { return !path.empty() && path.size() < PATH_MAX; }

// A trust file is read only when it is a regular file of at most this size:
// a FIFO, a device or a huge file left in the directory must not hang or
// swamp the connection set-up.
constexpr off_t kMaxTrustFileBytes = 1024 * 1024;
const char* const kHostLine = "Host: ";

// The names that count: *.pem, and the <hash>.<n> names of a hashed CA
// directory (openssl rehash).
bool isTrustFileName(const char* name) {
    if (std::strstr(name, ".pem") != nullptr) return true;
    size_t i = 0;
    while (i < 8 && std::isxdigit(static_cast<unsigned char>(name[i]))) ++i;
    if (i != 8 || name[8] != '.' || name[9] == '\0') return false;
    for (const char* p = name + 9; *p != '\0'; ++p)
        if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    return true;
}

// Full paths of the trust files of the trust directory, in name order.
std::vector<std::string> trustDirectoryFiles() {
    std::vector<std::string> paths;
    const std::string dir = CertHandler::getTrustDirectory();
    if (dir.empty()) return paths;
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (isTrustFileName(e->d_name)) names.emplace_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string path;
        if (!BuildCertificatePath(path, name)) continue;
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        paths.push_back(path);
    }
    return paths;
}

// The whole file, or false when it is not a regular file within the bound.
// The open never waits (a FIFO put there after the listing included).
bool readBounded(const std::string& path, std::string& content) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxTrustFileBytes;
    content.clear();
    if (ok) {
        char buffer[8192];
        for (;;) {
            const ssize_t r = ::read(fd, buffer, sizeof buffer);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) ok = false;
            if (r <= 0) break;
            content.append(buffer, size_t(r));
            if (content.size() > size_t(kMaxTrustFileBytes)) {
                ok = false;  // grew while being read
                break;
            }
        }
    }
    ::close(fd);
    return ok;
}

// One trust file: its first certificate, and the hosts it was accepted for
// ("Host: " lines before the PEM block). A file without hosts (put there by
// hand, or saved before hosts were recorded) is a trust anchor; one with
// hosts vouches for its own certificate at those hosts only.
// The certificate is kept as its DER bytes and decoded only where it is
// needed (a trust anchor for this peer): decoding is most of the cost of
// reading a large directory, and comparing needs the bytes alone.
struct TrustFile {
    std::string path;
    std::vector<unsigned char> der;
    std::vector<std::string> hosts;
    // The decoded certificate, or null when the bytes are not one.
    X509* cert() const {
        if (!decodeTried) {
            decodeTried = true;
            const unsigned char* p = der.data();
            decoded.reset(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
            ERR_clear_error();
        }
        return decoded.get();
    }
    bool holds(const std::vector<unsigned char>& other) const { return !der.empty() && der == other; }
    // A host line that could not be read: the file then vouches for nothing,
    // whatever else it names (a misread restriction must not widen trust).
    bool unreadableHost = false;
    bool restricted() const { return !hosts.empty() || unreadableHost; }

private:
    mutable X509Ptr decoded;
    mutable bool decodeTried = false;
};

std::vector<unsigned char> derOf(X509* cert) {
    unsigned char* bytes = nullptr;
    const int n = cert != nullptr ? i2d_X509(cert, &bytes) : -1;
    std::vector<unsigned char> der;
    if (n > 0) der.assign(bytes, bytes + n);
    OPENSSL_free(bytes);
    return der;
}

bool hostListed(const std::vector<std::string>& hosts, const std::string& peer);

// Whether the file's certificate counts at peer.
bool vouchesFor(const TrustFile& file, const std::string& peer) {
    return !file.restricted() || (!file.unreadableHost && hostListed(file.hosts, peer));
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string trimmed(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// A line of a trust file's head, read as a person writes it: "host" in any
// case, blanks anywhere around the colon and the name. kNotHost for any other
// line, kBadHost for one that starts like a host line but names no single host.
enum class HostLine { kNotHost, kHost, kBadHost };
HostLine readHostLine(const std::string& raw, std::string& host) {
    const std::string line = trimmed(raw);
    constexpr size_t kWord = 4;  // "host"
    if (line.size() < kWord || strncasecmp(line.c_str(), "host", kWord) != 0) return HostLine::kNotHost;
    size_t pos = kWord;
    while (pos < line.size() && isBlank(line[pos])) ++pos;
    if (pos >= line.size() || line[pos] != ':') return HostLine::kBadHost;
    const std::string value = trimmed(line.substr(pos + 1));
    if (value.empty()) return HostLine::kBadHost;
    for (char c : value)
        if (isBlank(c)) return HostLine::kBadHost;
    host = value;
    return HostLine::kHost;
}

bool parseTrustFile(const std::string& content, TrustFile& file) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(content.data(), static_cast<int>(content.size())), BIO_free);
    if (!bio) return false;
    char* name = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // The first certificate block, as PEM_read_bio_X509 would take it.
    const int found = PEM_bytes_read_bio(&data, &length, &name, PEM_STRING_X509, bio.get(), nullptr, nullptr);
    ERR_clear_error();
    if (found == 1 && length > 0) file.der.assign(data, data + length);
    OPENSSL_free(name);
    OPENSSL_free(data);
    if (file.der.empty()) return false;
    const size_t begin = content.find("-----BEGIN ");
    size_t pos = 0;
    while (pos < begin && pos < content.size()) {
        size_t end = content.find('\n', pos);
        if (end == std::string::npos) end = content.size();
        std::string host;
        switch (readHostLine(content.substr(pos, end - pos), host)) {
        case HostLine::kHost:
            file.hosts.push_back(host);
            break;
        case HostLine::kBadHost:
            file.unreadableHost = true;
            break;
        case HostLine::kNotHost:
            break;
        }
        pos = end + 1;
    }
    return true;
}

bool readTrustFile(const std::string& path, TrustFile& file) {
    const char* const fn = "PEM_read_file_X509:";
    std::string content;
    file.path = path;
    if (!readBounded(path, content)) {
        CertLog("%s Cert file %s open failed\n", fn, path.c_str());
        return false;
    }
    if (!parseTrustFile(content, file)) {
        CertLog("%s Cert file %s read failed\n", fn, path.c_str());
        return false;
    }
    if (file.unreadableHost)
        CertLog("%s Cert file %s has a host line that cannot be read: trusted for no host\n", fn, path.c_str());
    CertLog("%s Cert file %s read success\n", fn, path.c_str());
    return true;
}

std::vector<TrustFile> readTrustFiles() {
    std::vector<TrustFile> files;
    for (const std::string& path : trustDirectoryFiles()) {
        TrustFile f;
        if (readTrustFile(path, f)) files.push_back(std::move(f));
    }
    return files;
}

X509_STORE* buildStore(const std::vector<TrustFile>& files, const std::string& peer);

// The trust directory as read once for the connection attempt running on
// this thread (HoldTrustDirectory), with the store built from it.
struct HeldDirectory {
    bool active = false;
    std::string directory;
    std::string peer;
    std::shared_ptr<const std::vector<TrustFile>> files;
    X509_STORE* store = nullptr;  // own reference, for peer
};
thread_local HeldDirectory t_held;

bool holdingFor(const std::string& directory) { return t_held.active && t_held.directory == directory; }

std::shared_ptr<const std::vector<TrustFile>> trustFiles() {
    if (holdingFor(CertHandler::getTrustDirectory())) return t_held.files;
    return std::make_shared<const std::vector<TrustFile>>(readTrustFiles());
}

bool hostListed(const std::vector<std::string>& hosts, const std::string& peer) {
    for (const std::string& h : hosts)
        if (strcasecmp(h.c_str(), peer.c_str()) == 0) return true;
    return false;
}

// An MD5 (or older) signature on a certificate of the verified chain below
// the certificate it is trusted through (a root, a saved certificate). A
// self-signature at the top proves nothing and is not looked at.
bool hasWeakSignature(X509_STORE_CTX* context) {
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context);
    const int count = chain != nullptr ? sk_X509_num(chain) : 0;
    const int below = std::min(count, X509_STORE_CTX_get_num_untrusted(context));
    for (int i = 0; i < below; ++i) {
        X509* cert = sk_X509_value(chain, i);
        if (i == count - 1 && (X509_get_extension_flags(cert) & EXFLAG_SS) != 0) continue;
        int digest = NID_undef;
        if (OBJ_find_sigid_algs(X509_get_signature_nid(cert), &digest, nullptr) != 1) continue;
        if (digest == NID_md5 || digest == NID_md5_sha1 || digest == NID_md4 || digest == NID_md2)
            return true;
    }
    return false;
}

// A key weaker than 80 bits of security (RSA below 1024 bits, as a TLS 1.2
// connection judges it) on a certificate of the verified chain below the
// one it is trusted through: 66 for the leaf, 67 for a CA, else 0.
int weakKeyError(X509_STORE_CTX* context) {
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context);
    const int count = chain != nullptr ? sk_X509_num(chain) : 0;
    const int below = std::min(count, X509_STORE_CTX_get_num_untrusted(context));
    for (int i = 0; i < below; ++i) {
        EVP_PKEY* key = X509_get0_pubkey(sk_X509_value(chain, i));
        const int bits = key != nullptr ? EVP_PKEY_get_security_bits(key) : 0;
        if (bits > 0 && bits < 80) return i == 0 ? X509_V_ERR_EE_KEY_TOO_SMALL : X509_V_ERR_CA_KEY_TOO_SMALL;
    }
    return 0;
}

// The trust directory's save lock: an flock on a file of its own in the
// directory, held by one saver at a time across threads (each opens it anew)
// and processes. The wait is bounded: a saver stuck elsewhere costs this save,
// not the connection set-up that is waiting for it.
class TrustDirectoryLock {
public:
    explicit TrustDirectoryLock(const std::string& dir) {
        std::string path = dir;
        if (!path.empty() && path.back() != '/') path += '/';
        path += kLockName;
        if (!pathFits(path)) return;
        m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
        if (m_fd < 0) return;
        struct stat st;
        if (fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            release();
            return;
        }
        for (int waited = 0; flock(m_fd, LOCK_EX | LOCK_NB) != 0; waited += kLockPauseMs) {
            if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= kLockWaitMs) {
                release();
                return;
            }
            usleep(kLockPauseMs * 1000);
        }
        m_held = true;
    }
    ~TrustDirectoryLock() { release(); }
    TrustDirectoryLock(const TrustDirectoryLock&) = delete;
    TrustDirectoryLock& operator=(const TrustDirectoryLock&) = delete;
    bool held() const { return m_held; }

private:
    static constexpr const char* kLockName = ".TKW_save.lock";  // not a trust file name
    static constexpr int kLockWaitMs = 10000;
    static constexpr int kLockPauseMs = 5;
    void release() {
        if (m_fd >= 0) ::close(m_fd);  // drops the lock with it
        m_fd = -1;
        m_held = false;
    }
    int m_fd = -1;
    bool m_held = false;
};

// Writes header and cert as a new file beside path and renames it into place:
// a reader meets the old file or the new one, never a missing or half-written
// one. 0, or 50 (nothing changed).
int replaceTrustFile(const std::string& path, X509* cert, const std::string& header) {
    const char* const fn = "PEM_write_file_X509:";
    const size_t slash = path.rfind('/');
    // Hidden, and without ".pem" in it: never read as a trust file.
    std::string temp = path.substr(0, slash + 1) + ".TKW_save_XXXXXX";
    const int fd = pathFits(temp) ? mkostemp(temp.data(), O_CLOEXEC) : -1;
    if (fd < 0) {
        CertLog("%s BIO_write_filename to %s failed\n", fn, path.c_str());
        return 50;
    }
    fchmod(fd, 0644);
    BIO* bio = BIO_new_fd(fd, BIO_NOCLOSE);
    bool ok = bio != nullptr &&
              (header.empty() || BIO_write(bio, header.data(), static_cast<int>(header.size())) ==
                                     static_cast<int>(header.size())) &&
              PEM_write_bio_X509(bio, cert) == 1 && BIO_flush(bio) == 1;
    BIO_free(bio);
    ok = ok && fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        ERR_clear_error();
        CertLog("%s PEM_write_bio_X509 to %s failede\n", fn, path.c_str());
        return 50;
    }
    CertLog("%s Cert file %s write success\n", fn, path.c_str());
    return 0;
}

}  // namespace

bool GetKeptLeaf(std::vector<unsigned char>& der, bool* tooLarge) {
    KeptChain& k = kept();
    std::lock_guard<std::mutex> lock(k.mutex);
    if (tooLarge != nullptr) *tooLarge = false;
    if (k.sizes.empty() || k.sizes[0] <= 0) return false;
    const size_t n = static_cast<size_t>(k.sizes[0]);
    if (n > k.bytes.size()) {
        if (tooLarge != nullptr) *tooLarge = true;
        return false;
    }
    der.assign(k.bytes.begin(), k.bytes.begin() + n);
    return true;
}

void ClearKeptChain() {
    KeptChain& k = kept();
    std::lock_guard<std::mutex> lock(k.mutex);
    k.bytes.clear();
    k.sizes.clear();
    k.total = 0;
}

bool CheckAlgorithmsRegistered() {
    // The old DSS1 digest no longer exists as a name; the rest still does.
    return EVP_get_cipherbyname("DES-CBC") != nullptr &&
           EVP_get_cipherbyname("AES-128-CBC") != nullptr &&
           EVP_get_cipherbyname("AES-256-CBC") != nullptr &&
           EVP_get_digestbyname("MD5") != nullptr && EVP_get_digestbyname("SHA1") != nullptr;
}

std::string Sha256Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const size_t n = std::min<size_t>(text.size(), 512);
    if (EVP_Digest(text.data(), n, digest, &length, EVP_sha256(), nullptr) != 1) return "";
    char hex[2 * EVP_MAX_MD_SIZE + 1];
    BytesToHexString(digest, static_cast<int>(length), hex, sizeof hex);
    return hex;
}

bool BuildCertificatePath(std::string& out, const std::string& name) {
    const std::string dir = CertHandler::getTrustDirectory();
    if (dir.empty()) return false;
    std::string path = dir;
    if (path.back() != '/') path += '/';
    path += name;
    if (!pathFits(path)) return false;
    out = path;
    return true;
}

X509* PEM_read_file_X509(const std::string& path) {
    if (!pathFits(path)) {
        CertLog("%s Cert file %s open failed\n", "PEM_read_file_X509:", path.c_str());
        return nullptr;
    }
    TrustFile file;
    return readTrustFile(path, file) && file.cert() != nullptr ? X509_dup(file.cert()) : nullptr;
}

int PEM_write_file_X509(const std::string& path, X509* cert) {
    return PEM_write_file_X509(path, cert, std::string());
}

int PEM_write_file_X509(const std::string& path, X509* cert, const std::string& header) {
    const char* const fn = "PEM_write_file_X509:";
    if (cert == nullptr) return 50;
    BIO* bio = pathFits(path) ? BIO_new_file(path.c_str(), "w") : nullptr;
    if (bio == nullptr) {
        ERR_clear_error();
        CertLog("%s BIO_write_filename to %s failed\n", fn, path.c_str());
        return 50;
    }
    const bool headerOk = header.empty() || BIO_write(bio, header.data(), static_cast<int>(header.size())) ==
                                                static_cast<int>(header.size());
    const int ok = headerOk ? PEM_write_bio_X509(bio, cert) : 0;
    const int flushed = BIO_flush(bio);
    BIO_free(bio);
    if (ok == 1 && flushed == 1) {
        CertLog("%s Cert file %s write success\n", fn, path.c_str());
        return 0;
    }
    ERR_clear_error();
    CertLog("%s PEM_write_bio_X509 to %s failede\n", fn, path.c_str());
    return 50;
}

X509_STORE* InitSSLContext() { return InitSSLContext(std::string()); }

void HoldTrustDirectory(const std::string& peer) {
    ReleaseTrustDirectory();
    auto files = std::make_shared<const std::vector<TrustFile>>(readTrustFiles());
    X509_STORE* store = buildStore(*files, peer);
    t_held.directory = CertHandler::getTrustDirectory();
    t_held.peer = peer;
    t_held.files = std::move(files);
    t_held.store = store;
    t_held.active = true;
}

void ReleaseTrustDirectory() {
    X509_STORE_free(t_held.store);
    t_held = HeldDirectory();
}

X509_STORE* InitSSLContext(const std::string& peer) {
    if (holdingFor(CertHandler::getTrustDirectory()) && t_held.peer == peer && t_held.store != nullptr &&
        X509_STORE_up_ref(t_held.store) == 1)
        return t_held.store;
    const auto files = trustFiles();
    return buildStore(*files, peer);
}

namespace {

X509_STORE* buildStore(const std::vector<TrustFile>& files, const std::string& peer) {
    const char* const fn = "InitSSLContext:";
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return nullptr;
    X509_STORE_set_verify_cb(store, storeVerifyCallback);

    // The system CA bundle stands in for the system root store; there is
    // nothing like the intermediate, publisher or personal stores here.
    const char* bundle = std::getenv(X509_get_default_cert_file_env());
    if (bundle == nullptr || *bundle == '\0') bundle = X509_get_default_cert_file();
    if (X509_STORE_load_file(store, bundle) != 1) {
        ERR_clear_error();
        CertLog("%s CertOpenSystemStore() failed, ignore\n", fn);
    }

    for (const TrustFile& file : files) {
        CertLog("%s Cert file %s found\n", fn, file.path.c_str());
        // A certificate accepted for some hosts anchors nothing elsewhere.
        if (!vouchesFor(file, peer)) continue;
        if (file.cert() == nullptr || X509_STORE_add_cert(store, file.cert()) != 1) ERR_clear_error();
    }
    return store;
}

}  // namespace

int SavedCertificateStatus(X509* cert, const std::string& peer) {
    if (cert == nullptr) return SAVED_NOT;
    int status = SAVED_NOT;
    const std::vector<unsigned char> der = derOf(cert);
    const auto files = trustFiles();
    for (const TrustFile& file : *files) {
        if (!file.restricted() || !file.holds(der)) continue;
        if (vouchesFor(file, peer)) return SAVED_FOR_PEER;
        status = SAVED_ELSEWHERE;
    }
    return status;
}

int ValidateX509Certificate(const int* sizes, const unsigned char* chain, int total) {
    return ValidateX509Certificate(sizes, chain, total, std::string());
}

int ValidateX509Certificate(const int* sizes, const unsigned char* chain, int total,
                            const std::string& peer) {
    const char* const fn = "ValidateX509Certificate:";
    t_bestPriority = kNoPriority;
    if (!CheckAlgorithmsRegistered()) OPENSSL_init_ssl(0, nullptr);
    CertLog("%s Entered. Path=%s\n", fn, CertHandler::getTrustDirectory().c_str());
    if (chain == nullptr || sizes == nullptr) {
        CertLog("%s NULL certificate (%p) or chainSizes (%p) pointer\n", fn,
                static_cast<const void*>(chain), static_cast<const void*>(sizes));
        return 50;
    }
    if (total < 0) total = 0;

    {
        KeptChain& k = kept();
        std::lock_guard<std::mutex> lock(k.mutex);
        k.bytes.assign(chain, chain + std::min(total, kKeptBytes));
        k.total = total;
        k.sizes.clear();
        for (int i = 0; i < kKeptSizes && sizes[i] != 0; ++i) k.sizes.push_back(sizes[i]);
    }

    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(InitSSLContext(peer),
                                                                 X509_STORE_free);
    if (!store) {
        CertLog("%s InitSSLContext() failed\n", fn);
        return 17;
    }
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(
        X509_STORE_CTX_new(), X509_STORE_CTX_free);
    if (!context) {
        CertLog("%s X509_STORE_CTX_new() failed\n", fn);
        return 17;
    }
    auto freeStack = [](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); };
    std::unique_ptr<STACK_OF(X509), decltype(freeStack)> untrusted(sk_X509_new_null(), freeStack);
    if (!untrusted) {
        CertLog("%s sk_X509_new_null() failed\n", fn);
        return 17;
    }

    if (sizes[0] <= 0 || sizes[0] > total) {
        CertLog("%s cert buffer too small for server cert\n", fn);
        return 50;
    }
    const unsigned char* p = chain;
    X509Ptr leaf(d2i_X509(nullptr, &p, sizes[0]));
    if (!leaf) {
        ERR_clear_error();
        CertLog("%s d2i_X509() for chkCert failed\n", fn);
        return 50;
    }
    int offset = sizes[0];
    for (int i = 1; sizes[i] != 0; ++i) {
        if (sizes[i] < 0 || total - offset < sizes[i]) {
            CertLog("%s cert buffer too small for chain cert, ignore\n", fn);
            break;
        }
        p = chain + offset;
        X509* cert = d2i_X509(nullptr, &p, sizes[i]);
        if (cert == nullptr) {
            ERR_clear_error();
            CertLog("%s d2i_X509 returns NULL for chain (%d)\n", fn, i);
            break;
        }
        if (sk_X509_push(untrusted.get(), cert) <= 0) {
            X509_free(cert);
            break;
        }
        offset += sizes[i];
    }

    int result = 17;
    if (X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), untrusted.get()) == 1) {
        // A certificate the user saved is trusted even when its issuer is unknown.
        X509_STORE_CTX_set_flags(context.get(), X509_V_FLAG_PARTIAL_CHAIN);
        X509_verify_cert(context.get());
        result = X509_STORE_CTX_get_error(context.get());
        // Nothing rests on an MD5 signature, however trusted the signer.
        if ((result == 0 || priorityOf(result) != kNoPriority) && hasWeakSignature(context.get())) {
            CertLog("%s MD5 signature in the chain\n", fn);
            result = X509_V_ERR_CA_MD_TOO_WEAK;
        }
        if (result == 0 || priorityOf(result) != kNoPriority) {
            if (const int weak = weakKeyError(context.get())) {
                CertLog("%s key too weak in the chain\n", fn);
                result = weak;
            }
        }
    }
    ERR_clear_error();
    if (result != 0) CertLog("%s X509_verify_cert() validation failed (%d)\n", fn, result);
    return result;
}

int SaveX509Certificate(const unsigned char* chain, int total) {
    return SaveX509Certificate(chain, total, std::string());
}

int SaveX509Certificate(const unsigned char* chain, int total, const std::string& peer) {
    const char* const fn = "SaveX509Certificate:";
    CertLog("%s SaveX509Certificate path=%s\n", fn, CertHandler::getTrustDirectory().c_str());
    const unsigned char* p = chain;
    X509Ptr cert(chain != nullptr && total > 0 ? d2i_X509(nullptr, &p, total) : nullptr);
    if (!cert) {
        ERR_clear_error();
        CertLog("%s SaveX509Certificate - d2i_X509() failed\n", fn);
        return 50;
    }
    char issuer[513];
    if (ExtractIssuerNameUtf8(cert.get(), issuer, sizeof issuer) == 0) {
        CertLog("%s ExtractIssuerName failed\n", fn);
        return 50;
    }
    char serial[1024];
    if (ExtractSerialNumberUtf8(cert.get(), serial, sizeof serial) == 0) {
        CertLog("%s ExtractSerialNumber failed\n", fn);
        return 50;
    }
    const std::string name = "TKW_" + Sha256Hex(issuer) + "_" + serial + ".pem";
    std::string path;
    if (!BuildCertificatePath(path, name)) {
        // A cut name would never be loaded again: refuse rather than lose it.
        CertLog("%s SaveX509Certificate filename=%s\n", fn, name.c_str());
        return 50;
    }
    CertLog("%s SaveX509Certificate filename=%s\n", fn, path.c_str());
    // Other threads and processes save into the same directory: the file is
    // read, merged and replaced by one saver at a time.
    const TrustDirectoryLock lock(CertHandler::getTrustDirectory());
    if (!lock.held()) {
        CertLog("%s trust directory lock not taken, %s not saved\n", fn, path.c_str());
        return 50;
    }
    if (peer.empty()) return replaceTrustFile(path, cert.get(), std::string());
    // The hosts the same certificate was accepted for before stay with it.
    std::vector<std::string> hosts;
    TrustFile old;
    if (readTrustFile(path, old) && old.holds(derOf(cert.get()))) hosts = old.hosts;
    if (!hostListed(hosts, peer)) hosts.push_back(peer);
    std::string header = "# Accepted for these hosts only:\n";
    for (const std::string& h : hosts) header += kHostLine + h + "\n";
    return replaceTrustFile(path, cert.get(), header);
}
