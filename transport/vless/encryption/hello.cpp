/*
 * Produces and reads the key-exchange block of a handshake and the sealed length fields. Client
 * and server walk the hops in the same order: each hop yields a shared secret, which keys a CTR
 * stream over the next hop's key hash and the first 32 bytes of its part. The last hop's secret is
 * returned and keys the handshake AEAD. The server learns which AEAD the client chose by trying
 * both on the first length. No state is kept between calls.
 */
#include "transport/vless/encryption/hello.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <optional>

#include "lib/crypto/ecdh.h"
#include "lib/crypto/mlkem.h"

namespace transport::vless::encryption {

using common::Fail;
using common::Result;

namespace {

constexpr size_t kHashSize = 32;

size_t PartSize(bool mlkem) {
  return mlkem ? lib::crypto::kMlKem768CiphertextSize : lib::crypto::kX25519KeySize;
}

// XORs in place with a stream that starts afresh on each call, so a second call with the same key
// and iv undoes the first. This lets both directions share it.
Result<void> Mask(std::span<const uint8_t> key, std::span<const uint8_t, kIVSize> iv,
                  std::span<uint8_t> data) {
  auto ctr = CTR::New(key, iv);
  if (!ctr) return Fail(ctr.error());
  ctr->XorKeyStream(data);
  return {};
}

}  // namespace

Result<AEAD> HandshakeAEAD(std::span<const uint8_t, kIVSize> iv, const HopSecret& secret, bool use_aes) {
  return AEAD::New(iv, secret, use_aes);
}

// An ML-KEM hop followed by an X25519 hop takes 1088 + 32 (hash) + 32 = 1152 bytes. The keys must
// not be empty, or the default secret comes back; both Init methods refuse an empty list.
Result<HopSecret> BuildRelays(const std::vector<ClientKey>& keys, uint32_t mode,
                              std::span<const uint8_t, kIVSize> iv, std::span<uint8_t> out) {
  std::optional<CTR> chain;
  HopSecret secret;
  size_t p = 0;
  for (size_t j = 0; j < keys.size(); ++j) {
    const ClientKey& key = keys[j];
    const size_t q = PartSize(key.mlkem);
    if (out.size() < p + q) return Fail("vless encryption: key-exchange block too short");
    auto part = out.subspan(p, q);
    if (key.mlkem) {
      auto enc = lib::crypto::MlKem768Encapsulate(key.public_bytes);
      if (!enc) return Fail(enc.error());
      std::copy(enc->ciphertext.begin(), enc->ciphertext.end(), part.begin());
      secret = HopSecret(enc->shared_secret.Span());
    } else {
      auto priv = lib::crypto::X25519GeneratePrivateKey();
      if (!priv) return Fail(priv.error());
      auto pub = lib::crypto::X25519PublicKey(*priv);
      if (!pub) return Fail(pub.error());
      std::copy(pub->begin(), pub->end(), part.begin());
      auto shared = lib::crypto::X25519(*priv, key.public_bytes);
      if (!shared) return Fail(shared.error());
      secret = HopSecret(shared->Span());
    }
    if (mode != kXorNative) {
      if (auto r = Mask(key.public_bytes, iv, part); !r) return Fail(r.error());
    }
    // The previous hop's stream already spent its first 32 bytes on this hop's hash, so this uses
    // the next 32. ReadRelays must draw in the same order. It covers a whole X25519 part but only
    // the head of an ML-KEM ciphertext.
    if (j > 0) chain->XorKeyStream(part.first(kHashSize));
    if (j + 1 < keys.size()) {
      auto next = CTR::New(secret, iv);
      if (!next) return Fail(next.error());
      chain = std::move(*next);
      if (out.size() < p + q + kHashSize) return Fail("vless encryption: key-exchange block too short");
      auto hash = out.subspan(p + q, kHashSize);
      std::copy(keys[j + 1].hash.begin(), keys[j + 1].hash.end(), hash.begin());
      chain->XorKeyStream(hash);
      p += q + kHashSize;
    }
  }
  return secret;
}

// Hops must be read in order, since each secret opens the next hop's bytes. The block is left
// unmasked, so it cannot be read a second time.
Result<HopSecret> ReadRelays(const std::vector<ServerKey>& keys, uint32_t mode,
                             std::span<const uint8_t, kIVSize> iv, std::span<uint8_t> block) {
  std::optional<CTR> chain;
  HopSecret secret;
  size_t p = 0;
  for (size_t j = 0; j < keys.size(); ++j) {
    const ServerKey& key = keys[j];
    const size_t q = PartSize(key.mlkem);
    if (block.size() < p + q) return Fail("vless encryption: key-exchange block too short");
    auto part = block.subspan(p, q);
    if (j > 0) chain->XorKeyStream(part.first(kHashSize));
    if (mode != kXorNative) {
      if (auto r = Mask(key.public_bytes, iv, part); !r) return Fail(r.error());
    }
    if (key.mlkem) {
      auto shared = key.dk->Decapsulate(part);
      if (!shared) return Fail(shared.error());
      secret = HopSecret(shared->Span());
    } else {
      // X25519 ignores this bit, so without the check two different encodings would give the same
      // secret. It can be tested only after both masks are off.
      if (part[31] & 0x80) {
        return Fail("the highest bit of the last byte of the peer-sent X25519 public key is not 0");
      }
      auto shared = lib::crypto::X25519(key.x25519, part);
      if (!shared) return Fail(shared.error());
      secret = HopSecret(shared->Span());
    }
    if (j + 1 < keys.size()) {
      auto next = CTR::New(secret, iv);
      if (!next) return Fail(next.error());
      chain = std::move(*next);
      if (block.size() < p + q + kHashSize) return Fail("vless encryption: key-exchange block too short");
      auto hash = block.subspan(p + q, kHashSize);
      chain->XorKeyStream(hash);
      // ML-KEM decapsulation with the wrong key yields an unrelated secret, not an error, so a
      // mismatch first shows here. The last hop has no hash after it; there the failure surfaces
      // when the length is opened.
      if (!std::equal(hash.begin(), hash.end(), keys[j + 1].hash.begin())) {
        return Fail(common::Errorf("unexpected hash32: [{}]", fmt::join(hash, " ")));
      }
      p += q + kHashSize;
    }
  }
  return secret;
}

// 300 becomes the bytes 0x01 0x2C, and the 16-byte tag brings them to 18.
Result<void> SealLength(AEAD& aead, uint16_t value, std::span<uint8_t> out) {
  const std::array<uint8_t, 2> v = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return aead.Seal(v, {}, out.first(kLengthSize));
}

Result<uint16_t> OpenLength(AEAD& aead, std::span<const uint8_t> sealed) {
  std::array<uint8_t, 2> v;
  auto r = aead.Open(sealed.first(kLengthSize), {}, v);
  if (!r) return Fail(r.error());
  return static_cast<uint16_t>(v[0] << 8 | v[1]);
}

Result<ClientLength> OpenClientLength(std::span<const uint8_t, kIVSize> iv, const HopSecret& secret,
                                      std::span<const uint8_t> sealed) {
  Result<uint16_t> value = Fail("unreached");
  for (bool use_aes : {true, false}) {
    auto aead = HandshakeAEAD(iv, secret, use_aes);
    if (!aead) return Fail(aead.error());
    value = OpenLength(*aead, sealed);
    // The AEAD that succeeded is handed on itself, along with any state the open left in it. If
    // both fail, the caller gets the error of the second try.
    if (value) return ClientLength{std::move(*aead), use_aes, *value};
  }
  return Fail(value.error());
}

}  // namespace transport::vless::encryption
