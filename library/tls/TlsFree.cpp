/*
 * Each overload passes its OpenSSL object to the matching free call, so every unique_ptr alias in
 * the header releases what it owns.
 */
#include "tls/TlsFree.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

void TlsFree::operator()(SSL* ssl) const { SSL_free(ssl); }
void TlsFree::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
void TlsFree::operator()(X509_STORE* store) const { X509_STORE_free(store); }
void TlsFree::operator()(X509_STORE_CTX* storeCtx) const { X509_STORE_CTX_free(storeCtx); }
void TlsFree::operator()(X509* cert) const { X509_free(cert); }
