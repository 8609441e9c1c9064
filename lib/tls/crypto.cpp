/*
 * Builds key derivation on one HMAC routine, with libcrypto supplying the digests. Extract and
 * expand call that HMAC, the labelled expand adds the TLS 1.3 framing, and the key schedule chains
 * these into early, handshake and master secrets. The order of calls matters: SetHandshakeSecret
 * comes before the handshake traffic secrets and SetMasterSecret, which in turn comes before the
 * application and exporter secrets. A getter called too soon would derive from an empty secret.
 */
#include "lib/tls/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "lib/tls/consts.h"
#include "lib/tls/wire.h"

namespace lib::tls {

namespace {

// A digest that can't be fetched ends the process, so callers need no null check; they don't own
// the pointer and must not free it.
const EVP_MD* Fetch(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (!md) std::abort();
  return md;  // kept for the life of the process
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

const EVP_MD* Sha256() {
  static const EVP_MD* md = Fetch("SHA256");
  return md;
}
const EVP_MD* Sha384() {
  static const EVP_MD* md = Fetch("SHA384");
  return md;
}
const EVP_MD* Sha512() {
  static const EVP_MD* md = Fetch("SHA512");
  return md;
}

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void RandomBytes(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

Bytes Digest(const EVP_MD* md, std::span<const uint8_t> data) {
  Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  return out;
}

// HMAC (RFC 2104) over one reused digest context: HMAC() and EVP_MAC fetch their algorithm on every
// call, which dominated the key schedule.
Bytes Hmac(const EVP_MD* md, std::span<const uint8_t> key, std::span<const uint8_t> data) {
  // Each thread has its own context, so concurrent callers share no state; every
  // EVP_DigestInit_ex2 below starts it afresh.
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  const size_t block = static_cast<size_t>(EVP_MD_get_block_size(md));
  const size_t size = static_cast<size_t>(EVP_MD_get_size(md));
  // k and pad hold one block and inner one digest, so md may have a block of at most 128 bytes and
  // a digest of at most 64, as SHA-512 has. The zeros in k fill a short key up to the full block.
  uint8_t k[128] = {}, pad[128], inner[64];
  unsigned int n = 0;
  if (key.size() > block) {
    EVP_Digest(key.data(), key.size(), k, &n, md, nullptr);
  } else {
    std::memcpy(k, key.data(), key.size());
  }
  for (size_t i = 0; i < block; ++i) pad[i] = k[i] ^ 0x36;
  EVP_DigestInit_ex2(ctx.get(), md, nullptr);
  EVP_DigestUpdate(ctx.get(), pad, block);
  EVP_DigestUpdate(ctx.get(), data.data(), data.size());
  EVP_DigestFinal_ex(ctx.get(), inner, &n);
  for (size_t i = 0; i < block; ++i) pad[i] = k[i] ^ 0x5c;
  Bytes out(size);
  EVP_DigestInit_ex2(ctx.get(), md, nullptr);
  EVP_DigestUpdate(ctx.get(), pad, block);
  EVP_DigestUpdate(ctx.get(), inner, size);
  EVP_DigestFinal_ex(ctx.get(), out.data(), &n);
  // Both buffers give away the key, pad being the key XORed with a constant, and a plain memset
  // here could be optimised away.
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(pad, sizeof pad);
  return out;
}

Bytes HkdfExtract(const EVP_MD* md, std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  const Bytes zeros(static_cast<size_t>(EVP_MD_get_size(md)), 0);
  return Hmac(md, salt.empty() ? std::span<const uint8_t>(zeros) : salt, ikm);
}

Bytes HkdfExpand(const EVP_MD* md, std::span<const uint8_t> prk, std::span<const uint8_t> info,
                 size_t length) {
  Bytes out;
  out.reserve(length);
  Bytes t, block;
  // Each block is the HMAC of the previous block, info and a counter from 1, and the last is cut
  // to fit: 48 bytes with SHA-256 take 32 from the first and 16 from the second. The counter is
  // one byte, so length must not exceed 255 digests.
  for (uint8_t i = 1; out.size() < length; ++i) {
    block.assign(t.begin(), t.end());
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(i);
    t = Hmac(md, prk, block);
    out.insert(out.end(), t.begin(),
               t.begin() + static_cast<ptrdiff_t>(std::min(t.size(), length - out.size())));
  }
  return out;
}

Bytes HkdfExpandLabel(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label,
                      std::span<const uint8_t> context, size_t length) {
  Bytes info;
  Writer w(info);
  w.U16(static_cast<uint16_t>(length));
  // The 6 is the length of the prefix below. For "derived" with a 32-byte hash and length 32, info
  // is 00 20, 0d, the 13 characters of "tls13 derived", 20 and the hash.
  w.U8(static_cast<uint8_t>(6 + label.size()));
  static constexpr std::string_view kPrefix = "tls13 ";
  w.Bytes({reinterpret_cast<const uint8_t*>(kPrefix.data()), kPrefix.size()});
  w.Bytes({reinterpret_cast<const uint8_t*>(label.data()), label.size()});
  w.Vec8(context);
  return HkdfExpand(md, secret, info, length);
}

Bytes Prf12(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label,
            std::span<const uint8_t> seed, size_t length) {
  Bytes label_seed(label.begin(), label.end());
  label_seed.insert(label_seed.end(), seed.begin(), seed.end());
  Bytes out;
  out.reserve(length);
  // a is the chaining value: each round outputs the HMAC of a, label and seed, then replaces a by
  // its own HMAC, so output bytes never feed the next round.
  Bytes a = Hmac(md, secret, label_seed);
  while (out.size() < length) {
    Bytes in = a;
    in.insert(in.end(), label_seed.begin(), label_seed.end());
    const Bytes p = Hmac(md, secret, in);
    out.insert(out.end(), p.begin(),
               p.begin() + static_cast<ptrdiff_t>(std::min(p.size(), length - out.size())));
    a = Hmac(md, secret, a);
  }
  return out;
}

void Transcript::ReplaceWithMessageHash(const EVP_MD* md) {
  // The hash comes first, since clearing data_ loses the messages. With SHA-256 the transcript is
  // then 36 bytes: a type byte, a 3-byte length and the digest.
  const Bytes h = Digest(md, data_);
  data_.clear();
  Writer w(data_);
  w.U8(static_cast<uint8_t>(HandshakeType::kMessageHash));
  w.Vec24(h);
}

KeySchedule::KeySchedule(const EVP_MD* md) : md_(md), hash_size_(static_cast<size_t>(EVP_MD_get_size(md))) {
  const Bytes zeros(hash_size_, 0);
  early_ = HkdfExtract(md_, {}, zeros);
}

Bytes KeySchedule::Derive(std::span<const uint8_t> secret, std::string_view label,
                          std::span<const uint8_t> hash) const {
  return HkdfExpandLabel(md_, secret, label, hash, hash_size_);
}

void KeySchedule::SetHandshakeSecret(std::span<const uint8_t> shared) {
  const Bytes empty_hash = Digest(md_, {});
  handshake_ = HkdfExtract(md_, Derive(early_, "derived", empty_hash), shared);
}

Bytes KeySchedule::ClientHandshakeSecret(std::span<const uint8_t> h) const {
  return Derive(handshake_, "c hs traffic", h);
}
Bytes KeySchedule::ServerHandshakeSecret(std::span<const uint8_t> h) const {
  return Derive(handshake_, "s hs traffic", h);
}

void KeySchedule::SetMasterSecret() {
  const Bytes empty_hash = Digest(md_, {});
  const Bytes zeros(hash_size_, 0);
  // No new secret enters at this stage: the input is zeros and the result rests on handshake_
  // alone.
  master_ = HkdfExtract(md_, Derive(handshake_, "derived", empty_hash), zeros);
}

Bytes KeySchedule::ClientApplicationSecret(std::span<const uint8_t> h) const {
  return Derive(master_, "c ap traffic", h);
}
Bytes KeySchedule::ServerApplicationSecret(std::span<const uint8_t> h) const {
  return Derive(master_, "s ap traffic", h);
}
Bytes KeySchedule::ExporterSecret(std::span<const uint8_t> h) const {
  return Derive(master_, "exp master", h);
}

Bytes KeySchedule::FinishedMac(std::span<const uint8_t> base,
                               std::span<const uint8_t> transcript_hash) const {
  // The MAC key is itself expanded from base, so the traffic secret passed in decides whose
  // Finished this is.
  const Bytes key = HkdfExpandLabel(md_, base, "finished", {}, hash_size_);
  return Hmac(md_, key, transcript_hash);
}

Bytes KeySchedule::NextSecret(std::span<const uint8_t> secret) const {
  // Nothing is stored: the caller keeps the result and passes it in for the next update.
  return HkdfExpandLabel(md_, secret, "traffic upd", {}, hash_size_);
}

}  // namespace lib::tls
