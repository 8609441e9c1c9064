/*
 * Loads a certificate chain with its private key, and signs and verifies TLS handshake messages
 * through OpenSSL. The PEM loader parses its input and hands over to the OpenSSL-object loader,
 * while the DER loader does its own parsing; each yields a Credential only if the key matches the
 * leaf. Signing and verifying both look the scheme up in one constant table, which supplies the
 * digest and padding. For a TLS 1.3 CertificateVerify, the bytes to sign or verify are built
 * first, then passed in as the message.
 */
#include "lib/tls/credential.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <cstring>

#include "lib/tls/consts.h"
#include "lib/tls/crypto.h"

namespace lib::tls {

namespace {

struct Scheme {
  uint16_t id;
  int key_type;           // EVP_PKEY_RSA, EVP_PKEY_EC, EVP_PKEY_ED25519, EVP_PKEY_RSA_PSS
  const EVP_MD* (*md)();  // null for Ed25519
  bool pss;
  int curve_bits;  // for ECDSA in TLS 1.3, the curve the scheme names
};

// Lets callers run s->md() for every row without testing the pointer; the null digest it returns
// is what OpenSSL requires for Ed25519, which hashes internally.
const EVP_MD* NoMd() { return nullptr; }

constexpr std::array<Scheme, 13> kSchemes{{
    {sig::kEcdsaSecp256r1Sha256, EVP_PKEY_EC, &Sha256, false, 256},
    {sig::kRsaPssRsaeSha256, EVP_PKEY_RSA, &Sha256, true, 0},
    {sig::kRsaPkcs1Sha256, EVP_PKEY_RSA, &Sha256, false, 0},
    {sig::kEcdsaSecp384r1Sha384, EVP_PKEY_EC, &Sha384, false, 384},
    {sig::kRsaPssRsaeSha384, EVP_PKEY_RSA, &Sha384, true, 0},
    {sig::kRsaPkcs1Sha384, EVP_PKEY_RSA, &Sha384, false, 0},
    {sig::kRsaPssRsaeSha512, EVP_PKEY_RSA, &Sha512, true, 0},
    {sig::kRsaPkcs1Sha512, EVP_PKEY_RSA, &Sha512, false, 0},
    {sig::kEd25519, EVP_PKEY_ED25519, &NoMd, false, 0},
    {sig::kEcdsaSecp521r1Sha512, EVP_PKEY_EC, &Sha512, false, 521},
    {sig::kRsaPssPssSha256, EVP_PKEY_RSA_PSS, &Sha256, true, 0},
    {sig::kRsaPssPssSha384, EVP_PKEY_RSA_PSS, &Sha384, true, 0},
    {sig::kRsaPssPssSha512, EVP_PKEY_RSA_PSS, &Sha512, true, 0},
}};

// Leaves out the rsa_pss_pss schemes with SHA-384 and SHA-512, which FindScheme still resolves.
constexpr std::array<uint16_t, 11> kDefault{
    sig::kEcdsaSecp256r1Sha256, sig::kRsaPssRsaeSha256,    sig::kRsaPkcs1Sha256,
    sig::kEcdsaSecp384r1Sha384, sig::kRsaPssRsaeSha384,    sig::kRsaPkcs1Sha384,
    sig::kRsaPssRsaeSha512,     sig::kRsaPkcs1Sha512,      sig::kEd25519,
    sig::kRsaPssPssSha256,      sig::kEcdsaSecp521r1Sha512};

const Scheme* FindScheme(uint16_t id) {
  for (const Scheme& s : kSchemes) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

// Decides whether a key may be used with a scheme; both choosing a scheme and verifying a peer go
// through it.
bool Suits(const Scheme& s, EVP_PKEY* key, bool tls13) {
  // TLS 1.3 bars PKCS#1 v1.5 in handshake signatures, so 0x0401 with an RSA key passes for TLS 1.2
  // only.
  if (tls13 && !s.pss && s.key_type == EVP_PKEY_RSA) return false;
  const int type = EVP_PKEY_get_base_id(key);
  if (type != s.key_type) return false;
  // TLS 1.3 ties each ECDSA scheme to one curve: a 256-bit key fails 0x0503, which needs 384. In
  // TLS 1.2 the scheme names only the hash, so the same pair passes.
  if (type == EVP_PKEY_EC && tls13 && EVP_PKEY_get_bits(key) != s.curve_bits) return false;
  return true;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

std::shared_ptr<EVP_PKEY> Own(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free); }

}  // namespace

std::span<const uint16_t> DefaultSignatureSchemes() { return kDefault; }

common::Result<Credential> Credential::FromOpenSsl(X509* leaf, std::span<X509* const> intermediates,
                                                   EVP_PKEY* key) {
  if (!leaf || !key) return common::Fail("tls: certificate or key missing");
  Credential c;
  auto add = [&c](X509* x) {
    unsigned char* der = nullptr;
    // With a null output pointer, i2d_X509 allocates the buffer itself, so it has to be released
    // with OPENSSL_free once copied.
    const int n = i2d_X509(x, &der);
    if (n <= 0) return false;
    c.chain.emplace_back(der, der + n);
    OPENSSL_free(der);
    return true;
  };
  if (!add(leaf)) return common::Fail("tls: bad certificate");
  for (X509* x : intermediates) {
    if (!add(x)) return common::Fail("tls: bad certificate");
  }
  // The caller keeps its own reference; this extra one belongs to the shared_ptr, which drops it
  // when the last copy goes.
  EVP_PKEY_up_ref(key);
  c.key = Own(key);
  if (X509_check_private_key(leaf, key) != 1)
    return common::Fail("tls: private key does not match certificate");
  return c;
}

common::Result<Credential> Credential::FromDer(std::vector<std::vector<uint8_t>> chain,
                                               std::span<const uint8_t> key_der) {
  if (chain.empty()) return common::Fail("tls: certificate or key missing");
  const unsigned char* p = key_der.data();
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_der.size()));
  if (!key) return common::Fail("tls: bad private key");
  Credential c;
  // Taking ownership at once means each later return frees the key.
  c.key = Own(key);
  // d2i_X509 advances the pointer it is given, so it gets a copy. Only the leaf is parsed; the
  // other chain entries are stored as they came.
  const unsigned char* cp = chain[0].data();
  X509* leaf = d2i_X509(nullptr, &cp, static_cast<long>(chain[0].size()));
  if (!leaf) return common::Fail("tls: bad certificate");
  const bool match = X509_check_private_key(leaf, key) == 1;
  X509_free(leaf);
  if (!match) return common::Fail("tls: private key does not match certificate");
  c.chain = std::move(chain);
  return c;
}

common::Result<Credential> Credential::FromPem(std::string_view chain_pem, std::string_view key_pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(
      BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size())), &BIO_free);
  // The first certificate in the PEM text is taken as the leaf and the rest as intermediates, in
  // order. Reading stops at the first null result.
  std::vector<X509*> certs;
  while (X509* x = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr)) certs.push_back(x);
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(
      BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())), &BIO_free);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
  common::Result<Credential> out = common::Fail("tls: no certificate or key in PEM");
  if (!certs.empty() && key) out = FromOpenSsl(certs[0], std::span<X509* const>(certs).subspan(1), key);
  // Freeing is right on success too, because FromOpenSsl copied the certificates as DER and took
  // its own key reference. EVP_PKEY_free accepts null.
  for (X509* x : certs) X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

std::vector<uint8_t> CertificateVerifyInput(bool server, std::span<const uint8_t> transcript_hash) {
  const std::string_view ctx =
      server ? "TLS 1.3, server CertificateVerify" : "TLS 1.3, client CertificateVerify";
  // The 0x20 fill supplies the 64 leading spaces; the rest is overwritten. With a 32-byte hash the
  // size is 64 + 33 + 1 + 32 = 130.
  std::vector<uint8_t> out(64 + ctx.size() + 1 + transcript_hash.size(), 0x20);
  std::memcpy(out.data() + 64, ctx.data(), ctx.size());
  out[64 + ctx.size()] = 0;
  std::memcpy(out.data() + 64 + ctx.size() + 1, transcript_hash.data(), transcript_hash.size());
  return out;
}

// The peer's order decides. For an RSA key in TLS 1.3 and a peer list of 0x0403, 0x0401, 0x0804,
// the first fails on key type, the second on padding, and 0x0804 is returned. Unknown ids are
// skipped, and no match gives nullopt.
std::optional<uint16_t> PickSignatureScheme(EVP_PKEY* key, std::span<const uint16_t> peer, bool tls13) {
  for (uint16_t id : peer) {
    const Scheme* s = FindScheme(id);
    if (s && Suits(*s, key, tls13)) return id;
  }
  return std::nullopt;
}

// The key is not checked against the scheme's TLS rules here, so the scheme should come from
// PickSignatureScheme for the same key and version.
common::Result<std::vector<uint8_t>> Sign(uint16_t scheme, EVP_PKEY* key, std::span<const uint8_t> message) {
  const Scheme* s = FindScheme(scheme);
  if (!s) return common::Fail("tls: unsupported signature scheme");
  MdCtx ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, s->md(), nullptr, key) != 1) {
    return common::Fail("tls: signing failed");
  }
  // pctx belongs to ctx and must not be freed separately. The salt is as long as the digest, as
  // TLS requires, and the verifier sets the same.
  if (s->pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                 EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1)) {
    return common::Fail("tls: signing failed");
  }
  size_t n = 0;
  // The first call only reports the maximum size. An ECDSA signature is DER-encoded and can come
  // out shorter, hence the resize after the second call.
  if (EVP_DigestSign(ctx.get(), nullptr, &n, message.data(), message.size()) != 1) {
    return common::Fail("tls: signing failed");
  }
  std::vector<uint8_t> out(n);
  if (EVP_DigestSign(ctx.get(), out.data(), &n, message.data(), message.size()) != 1) {
    return common::Fail("tls: signing failed");
  }
  out.resize(n);
  return out;
}

common::Result<void> VerifySignature(uint16_t scheme, std::span<const uint8_t> leaf_der,
                                     std::span<const uint8_t> message, std::span<const uint8_t> signature,
                                     bool tls13) {
  // Shared by setup failures and a signature mismatch, so callers see the same error for both.
  static const common::Error kInvalid("tls: invalid signature by the peer certificate");
  const Scheme* s = FindScheme(scheme);
  if (!s) return common::Fail("tls: peer used an unsupported signature scheme");
  const unsigned char* p = leaf_der.data();
  std::unique_ptr<X509, decltype(&X509_free)> leaf(d2i_X509(nullptr, &p, static_cast<long>(leaf_der.size())),
                                                   &X509_free);
  if (!leaf) return common::Fail("tls: failed to parse certificate from peer");
  // A borrowed pointer, valid only while leaf lives.
  EVP_PKEY* key = X509_get0_pubkey(leaf.get());
  if (!key || !Suits(*s, key, tls13))
    return common::Fail("tls: peer signature scheme does not match its key");
  MdCtx ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, s->md(), nullptr, key) != 1)
    return common::Fail(kInvalid);
  if (s->pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                 EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1)) {
    return common::Fail(kInvalid);
  }
  // OpenSSL returns 0 for a mismatch and may return a negative value for other errors, so only
  // exactly 1 counts as verified.
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) != 1) {
    return common::Fail(kInvalid);
  }
  return {};
}

}  // namespace lib::tls
