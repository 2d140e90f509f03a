/*
 * Unique_ptr aliases for the OpenSSL objects the library owns, all sharing the one deleter
 * declared here.
 */
#pragma once
#include <openssl/types.h>

#include <memory>

// Deleter of the OpenSSL objects the library owns.
struct TlsFree {
    // Bodies live in the source file, so this header needs only the incomplete types of
    // openssl/types.h.
    void operator()(SSL* ssl) const;
    void operator()(SSL_CTX* ctx) const;
    void operator()(X509_STORE* store) const;
    void operator()(X509_STORE_CTX* storeCtx) const;
    void operator()(X509* cert) const;
};

using SslPtr = std::unique_ptr<SSL, TlsFree>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, TlsFree>;
using X509StorePtr = std::unique_ptr<X509_STORE, TlsFree>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, TlsFree>;
using X509Ptr = std::unique_ptr<X509, TlsFree>;
