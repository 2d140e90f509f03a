#include "tls/UnverifiedCertificateNotice.h"

#include <cstring>

#include "tls/CertificatePrompt.h"

namespace {

// The record's texts are zero-terminated within their fields; read no further.
std::string field(const char* text, size_t capacity) { return std::string(text, strnlen(text, capacity)); }

}  // namespace

std::string UnverifiedCertificateNotice(const CertificatePrompt& prompt) {
    std::string reason = field(prompt.reason, sizeof prompt.reason);
    // The subject is one line: the certificate's control characters come as \xHH.
    std::string subject = field(prompt.subject, sizeof prompt.subject);
    const std::string hex = field(prompt.sha256Fingerprint, sizeof prompt.sha256Fingerprint);
    std::string fingerprint;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        if (!fingerprint.empty()) fingerprint += ':';
        fingerprint += hex.substr(i, 2);
    }
    if (reason.empty()) reason = "unknown reason";
    if (subject.empty()) subject = "unknown";
    if (fingerprint.empty()) fingerprint = "unknown";
    return "The server certificate is not verified (" + reason +
           ") and is used for this connection anyway: subject " + subject + ", SHA-256 fingerprint " +
           fingerprint + "\n";
}
