#pragma once
#include <openssl/types.h>

#include <string>
#include <vector>

// A DER chain is the chain's certificates, leaf first, back to back; its size
// list holds each certificate's size in the same order and ends with 0.

// Verifies the chain against InitSSLContext's store. Returns 0 when trusted,
// else the failing X509 error code or the highest-priority tolerated one;
// 17 when the store cannot be built, 50 for missing or undecodable input.
// Keeps a copy of the chain for ExtractX509Certificate.
int ValidateX509Certificate(const int* sizes, const unsigned char* chain, int total);
// The same for a connection to peer (host name or address as given): a
// certificate saved for that peer is trusted, one saved for others is not.
int ValidateX509Certificate(const int* sizes, const unsigned char* chain, int total,
                            const std::string& peer);

// A new store (owned by the caller): the system CA bundle ($SSL_CERT_FILE or
// OpenSSL's default file) and the first certificate of every trust file of
// the trust directory (*.pem and hashed <hash>.<n> names; regular files of
// at most 1 MiB, opened without waiting). A file that records the hosts it
// was accepted for counts only for a peer among them. Null when no store
// can be made. The same store serves the handshake and the validation.
X509_STORE* InitSSLContext();
X509_STORE* InitSSLContext(const std::string& peer);

// Reads the trust directory once for the connection attempt on this thread:
// until ReleaseTrustDirectory (or the next hold), InitSSLContext(peer),
// ValidateX509Certificate and SavedCertificateStatus on this thread use what
// was read here and the store built from it, as long as the trust directory
// stays the same.
void HoldTrustDirectory(const std::string& peer);
void ReleaseTrustDirectory();

// Writes the chain's first certificate as PEM into the trust directory as
// TKW_<SHA-256 of the issuer name>_<serial>.pem. 0, or 50 on failure.
int SaveX509Certificate(const unsigned char* chain, int total);
// The same, recording peer in the file ("Host: " lines before the PEM
// block) together with the hosts the file already held for it. Savers in
// any thread or process take the trust directory's lock (a ".TKW_save.lock"
// file there) for the read, merge and write, and the new file is renamed
// into place: a reader meets the old file or the new one.
int SaveX509Certificate(const unsigned char* chain, int total, const std::string& peer);

// Whether cert was saved with recorded hosts, and for this peer or not.
constexpr int SAVED_NOT = 0;
constexpr int SAVED_FOR_PEER = 1;
constexpr int SAVED_ELSEWHERE = 2;
int SavedCertificateStatus(X509* cert, const std::string& peer);

// New X509* or null.
X509* PEM_read_file_X509(const std::string& path);
// 0 or 50.
int PEM_write_file_X509(const std::string& path, X509* cert);
// With header text written before the PEM block.
int PEM_write_file_X509(const std::string& path, X509* cert, const std::string& header);

// trust directory + "/" + name; false when there is no trust directory or
// the result would be longer than a path may be.
bool BuildCertificatePath(std::string& out, const std::string& name);
// SHA-256 of text as 64 uppercase hex digits.
std::string Sha256Hex(const std::string& text);
bool CheckAlgorithmsRegistered();

// The leaf of the last validated chain (DER). false when none was kept;
// *tooLarge tells a leaf that did not fit into the kept bytes.
bool GetKeptLeaf(std::vector<unsigned char>& der, bool* tooLarge = nullptr);
void ClearKeptChain();
