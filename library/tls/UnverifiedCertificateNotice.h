#pragma once
#include <string>

struct CertificatePrompt;

// The line a console user sees when a server certificate that could not be
// verified is used without asking: why it failed and which certificate it is
// (its subject and its SHA-256 fingerprint, in the colon form that
// `openssl x509 -noout -fingerprint -sha256` prints), so that the user or a
// script can compare it with the one the server should have.
std::string UnverifiedCertificateNotice(const CertificatePrompt& prompt);
