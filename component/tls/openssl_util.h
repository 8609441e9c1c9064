// OpenSSL ownership helpers and error texts, for the .cpp files of the TLS and certificate code only.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace component::tls::ossl {

template <auto F>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    F(p);
  }
};

using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL_free>>;
using SessionPtr = std::unique_ptr<SSL_SESSION, Deleter<SSL_SESSION_free>>;

inline void FreeX509Stack(STACK_OF(X509) * s) { sk_X509_free(s); }
inline void FreeX509StackDeep(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
// A stack that does not own its certificates, and one that does.
using X509StackRef = std::unique_ptr<STACK_OF(X509), Deleter<FreeX509Stack>>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), Deleter<FreeX509StackDeep>>;

inline X509Ptr UpRef(X509* x) {
  X509_up_ref(x);
  return X509Ptr(x);
}

// The first queued OpenSSL error as text ("unknown error" when the queue is empty); clears the queue.
std::string LastErrorText();

// An Error "<prefix>: <openssl text>".
common::Error Failure(std::string_view prefix);

// A read-only memory BIO over `data` (which must outlive it).
BioPtr MemBio(std::string_view data);

// Every certificate of the PEM blocks in `text`; blocks of other types are skipped.
std::vector<X509Ptr> ParsePemCertificates(std::string_view text);

// One DER certificate; null when the bytes are not exactly one certificate.
X509Ptr ParseDerCertificate(std::span<const uint8_t> der);

std::vector<uint8_t> DerOf(X509* cert);

// True when `name` is an IP address literal (no zone): such a name is checked against the
// certificate's IP entries and never sent as SNI.
bool IsIPLiteral(std::string_view name);

// The name a peer certificate must match: its IP entries for an IP literal, else its DNS names with
// whole-label wildcards only.
void SetExpectedName(X509_VERIFY_PARAM* param, const std::string& name);

}  // namespace component::tls::ossl
