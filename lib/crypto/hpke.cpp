/*
 * Sets up encryption contexts between a sender and the holder of a private key, then seals or
 * opens messages in sequence with them. A Diffie-Hellman exchange in Encap or Decap gives both
 * sides one shared secret, and KeySchedule expands it into the key, base nonce and exporter secret
 * of a State. Both sides reach the same State only with the same suite, info and encapsulated key.
 * Each successful Seal or Open advances the State's sequence number, which enters the next nonce,
 * so messages must be opened in the order in which they were sealed. The State keeps its secrets
 * in SecretBytes, which wipes them on destruction.
 */
#include "lib/crypto/hpke.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>

#include "lib/crypto/aes.h"
#include "lib/crypto/ecdh.h"
#include "lib/crypto/secret.h"

namespace lib::crypto {

namespace {

using Bytes = std::vector<uint8_t>;
using View = std::span<const uint8_t>;

const common::Error kErrSuite("hpke: unsupported suite");
const common::Error kErrPublicKey("hpke: invalid public key");
const common::Error kErrPrivateKey("hpke: invalid private key");
const common::Error kErrEnc("hpke: invalid encapsulated key");
const common::Error kErrDeriveKeyPair("hpke: derive key pair failed");
const common::Error kErrExportOnly("hpke: export-only suite has no AEAD");
const common::Error kErrMessageLimit("hpke: message limit reached");
const common::Error kErrExportLength("hpke: export length too large");
const common::Error kErrLibrary("hpke: libcrypto failure");

// First byte of the key schedule context, for the mode without a pre-shared key or sender
// authentication.
constexpr uint8_t kModeBase = 0x00;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr std::string_view kVersionLabel = "HPKE-v1";

// A byte string holding secret material, wiped when it goes.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(Bytes bytes) : bytes_(std::move(bytes)) {}
  // Declaring the move operations removes the implicit copies, so a secret is not duplicated by
  // accident.
  SecretBytes(SecretBytes&&) = default;
  SecretBytes& operator=(SecretBytes&& other) {
    // The old bytes must go first, since the vector's move assignment frees its buffer without
    // clearing it.
    Clear();
    bytes_ = std::move(other.bytes_);
    return *this;
  }
  ~SecretBytes() { Clear(); }
  View view() const { return bytes_; }
  Bytes& Mutable() { return bytes_; }
  void Clear() {
    // Wiping comes before clear, which sets the size to 0 and would leave nothing to wipe.
    Wipe(bytes_.data(), bytes_.size());
    bytes_.clear();
  }

 private:
  Bytes bytes_;
};

View Str(std::string_view s) { return View(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

void Append(Bytes& out, View part) { out.insert(out.end(), part.begin(), part.end()); }

// Big-endian: 0x0102 is appended as 01 02.
void AppendU16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// The nullptr after the switch is for values outside the enum, which KeySchedule refuses before it
// asks for the hash.
const EVP_MD* KdfHash(HpkeKdf kdf) {
  switch (kdf) {
    case HpkeKdf::kHkdfSha256:
      return EVP_sha256();
    case HpkeKdf::kHkdfSha384:
      return EVP_sha384();
    case HpkeKdf::kHkdfSha512:
      return EVP_sha512();
  }
  return nullptr;
}

// HKDF (RFC 5869) over one hash, each step a single HMAC call.
SecretBytes Extract(const EVP_MD* md, View salt, View ikm) {
  const uint8_t none = 0;  // an empty salt is HashLen zeros, which HMAC's key padding gives
  Bytes prk(EVP_MD_get_size(md));
  unsigned int len = 0;
  // For an empty salt the length is 0, so the byte behind the pointer is not read as key.
  if (!HMAC(md, salt.empty() ? &none : salt.data(), static_cast<int>(salt.size()), ikm.data(), ikm.size(),
            prk.data(), &len)) {
    std::abort();  // HMAC with a built-in hash fails only without memory
  }
  return SecretBytes(std::move(prk));
}

common::Result<SecretBytes> Expand(const EVP_MD* md, View prk, View info, size_t length) {
  const size_t hash_len = EVP_MD_get_size(md);
  // The counter is one byte, which allows 255 blocks: 8160 bytes with SHA-256, 16320 with SHA-512.
  if (length > 255 * hash_len) return common::Unexpected(kErrExportLength);
  SecretBytes out;
  // Reserved up front, so that appending does not reallocate and leave parts of the output in
  // freed memory.
  out.Mutable().reserve(length);
  SecretBytes block;
  Bytes t;
  for (uint8_t counter = 1; out.Mutable().size() < length; ++counter) {
    // t is empty on the first pass, so the first block covers only info and the counter. That is
    // why t is resized after this copy and not before the loop.
    block.Mutable().assign(t.begin(), t.end());
    Append(block.Mutable(), info);
    block.Mutable().push_back(counter);
    t.resize(hash_len);
    unsigned int n = 0;
    if (!HMAC(md, prk.data(), static_cast<int>(prk.size()), block.Mutable().data(), block.Mutable().size(),
              t.data(), &n)) {
      std::abort();
    }
    // The last block is cut to fit: a 12-byte nonce takes the first 12 of 32 bytes with SHA-256.
    const size_t take = std::min<size_t>(n, length - out.Mutable().size());
    out.Mutable().insert(out.Mutable().end(), t.begin(), t.begin() + take);
  }
  // t holds the whole last block, with the bytes that were cut from the output.
  Wipe(t.data(), t.size());
  return out;
}

// The suite id and label are hashed ahead of ikm, so the same input under another suite or label
// gives an unrelated key. The salt goes in unlabelled.
SecretBytes LabeledExtract(const EVP_MD* md, View suite_id, View salt, std::string_view label, View ikm) {
  SecretBytes labeled;
  Append(labeled.Mutable(), Str(kVersionLabel));
  Append(labeled.Mutable(), suite_id);
  Append(labeled.Mutable(), Str(label));
  Append(labeled.Mutable(), ikm);
  return Extract(md, salt, labeled.view());
}

common::Result<SecretBytes> LabeledExpand(const EVP_MD* md, View suite_id, View prk, std::string_view label,
                                          View info, size_t length) {
  // The length must fit its two-byte field; Expand then applies the tighter bound of 255 hash
  // blocks.
  if (length > 0xffff) return common::Unexpected(kErrExportLength);
  Bytes labeled;
  // The length is part of the hashed info, so asking for fewer bytes gives a different output, not
  // a shorter cut of the same one.
  AppendU16(labeled, static_cast<uint16_t>(length));
  Append(labeled, Str(kVersionLabel));
  Append(labeled, suite_id);
  Append(labeled, Str(label));
  Append(labeled, info);
  return Expand(md, prk, labeled, length);
}

// --- DHKEM ---

Bytes KemSuiteId(HpkeKem kem) {
  // Five bytes: the text and the two-byte id. KEM derivations thus stay apart from those of the
  // key schedule, whose id begins with HPKE.
  Bytes id{'K', 'E', 'M'};
  AppendU16(id, static_cast<uint16_t>(kem));
  return id;
}

constexpr size_t kKemSecretSize = 32;  // Nsecret of both KEMs

// Both KEMs use SHA-256, whatever hash the suite names for its key schedule.
const EVP_MD* KemHash() { return EVP_sha256(); }

common::Result<EcdhSecret> Dh(HpkeKem kem, View private_key, View public_key) {
  // A kem other than X25519 is handled as P-256, here and in the size functions below.
  if (kem == HpkeKem::kDhkemX25519HkdfSha256) return X25519(private_key, public_key);
  return P256Ecdh(private_key, public_key);
}

// The raw Diffie-Hellman value is not used as a key. It is extracted first and then expanded
// together with both public keys, which ties the shared secret to this enc and this recipient.
common::Result<SecretBytes> ExtractAndExpand(HpkeKem kem, View dh, View kem_context) {
  const Bytes suite_id = KemSuiteId(kem);
  SecretBytes eae_prk = LabeledExtract(KemHash(), suite_id, {}, "eae_prk", dh);
  return LabeledExpand(KemHash(), suite_id, eae_prk.view(), "shared_secret", kem_context, kKemSecretSize);
}

struct Encapsulated {
  SecretBytes shared_secret;
  Bytes enc;
};

// The caller supplies the ephemeral pair, either random or derived from given key material; its
// public half becomes enc.
common::Result<Encapsulated> Encap(HpkeKem kem, View pk_r, const HpkeKeyPair& ephemeral) {
  if (pk_r.size() != HpkePublicKeySize(kem)) return common::Unexpected(kErrPublicKey);
  auto dh = Dh(kem, ephemeral.private_key, pk_r);
  if (!dh) return common::Unexpected(kErrPublicKey);
  // The order is enc, then the recipient's key. Decap must build the same string, or the two sides
  // get different secrets.
  Bytes kem_context = ephemeral.public_key;
  Append(kem_context, pk_r);
  auto secret = ExtractAndExpand(kem, *dh, kem_context);
  if (!secret) return common::Unexpected(secret.error());
  return Encapsulated{std::move(*secret), ephemeral.public_key};
}

common::Result<SecretBytes> Decap(HpkeKem kem, View enc, View sk_r) {
  // The recipient's public key is recomputed because kem_context needs it and only the private key
  // is passed in. With the private key accepted at this step, a later failure of Dh is put down to
  // enc.
  auto pk_r = HpkePublicKeyOf(kem, sk_r);
  if (!pk_r) return common::Unexpected(pk_r.error());
  if (enc.size() != HpkePublicKeySize(kem)) return common::Unexpected(kErrEnc);
  auto dh = Dh(kem, sk_r, enc);
  if (!dh) return common::Unexpected(kErrEnc);
  Bytes kem_context(enc.begin(), enc.end());
  Append(kem_context, *pk_r);
  return ExtractAndExpand(kem, *dh, kem_context);
}

// --- AEAD ---

const EVP_CIPHER* AeadCipher(HpkeAead aead) {
  switch (aead) {
    case HpkeAead::kAes128Gcm:
      return EVP_aes_128_gcm();
    case HpkeAead::kAes256Gcm:
      return EVP_aes_256_gcm();
    case HpkeAead::kChaCha20Poly1305:
      return EVP_chacha20_poly1305();
    // No cipher exists for this suite; Seal and Open turn it away before they get here.
    case HpkeAead::kExportOnly:
      return nullptr;
  }
  return nullptr;
}

// AES-256-GCM and ChaCha20-Poly1305 both take 32 bytes. KeySchedule does not ask for the
// export-only suite.
size_t AeadKeySize(HpkeAead aead) { return aead == HpkeAead::kAes128Gcm ? 16 : 32; }

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// The result is the ciphertext followed by the tag, so it is 16 bytes longer than plain; an empty
// plain gives the tag alone.
common::Result<Bytes> AeadSeal(HpkeAead aead, View key, View nonce, View aad, View plain) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  Bytes out(plain.size() + kTagSize);
  int len = 0;
  // EVP needs this order: key and nonce, associated data (marked by the null output), text, final
  // step, and only then the tag. The nonce length is not set, as 12 bytes is the default for these
  // ciphers.
  bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), AeadCipher(aead), nullptr, key.data(), nonce.data()) == 1 &&
      (aad.empty() ||
       EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1) &&
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + plain.size()) == 1;
  if (!ok) return common::Unexpected(kErrLibrary);
  return out;
}

common::Result<Bytes> AeadOpen(HpkeAead aead, View key, View nonce, View aad, View sealed) {
  // This check also keeps the subtraction below from wrapping around.
  if (sealed.size() < kTagSize) return common::Unexpected(ErrOpen);
  const size_t plain_size = sealed.size() - kTagSize;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  Bytes out(plain_size);
  int len = 0;
  // The plaintext is written to out before it is authenticated. The tag is only handed over here
  // and is compared in the final step below, so out must not be returned earlier.
  bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), AeadCipher(aead), nullptr, key.data(), nonce.data()) == 1 &&
      (aad.empty() ||
       EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1) &&
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(plain_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize,
                          const_cast<uint8_t*>(sealed.data() + plain_size)) == 1;
  if (!ok) return common::Unexpected(kErrLibrary);
  // A failure at this point means that the tag does not match, so it is reported as ErrOpen and
  // not as a library error, and the unauthenticated plaintext is wiped.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &len) != 1) {
    Wipe(out.data(), out.size());
    return common::Unexpected(ErrOpen);
  }
  return out;
}

}  // namespace

// --- Suites and keys ---

bool HpkeKemSupported(uint16_t kem_id) {
  return kem_id == static_cast<uint16_t>(HpkeKem::kDhkemP256HkdfSha256) ||
         kem_id == static_cast<uint16_t>(HpkeKem::kDhkemX25519HkdfSha256);
}

bool HpkeKdfSupported(uint16_t kdf_id) { return kdf_id >= 0x0001 && kdf_id <= 0x0003; }

bool HpkeAeadSupported(uint16_t aead_id) {
  return (aead_id >= 0x0001 && aead_id <= 0x0003) || aead_id == 0xffff;
}

common::Result<HpkeSuite> HpkeSuiteFromIds(uint16_t kem_id, uint16_t kdf_id, uint16_t aead_id) {
  // The ids are checked before the casts, so a suite made here holds only supported values.
  if (!HpkeKemSupported(kem_id) || !HpkeKdfSupported(kdf_id) || !HpkeAeadSupported(aead_id)) {
    return common::Unexpected(kErrSuite);
  }
  return HpkeSuite{static_cast<HpkeKem>(kem_id), static_cast<HpkeKdf>(kdf_id),
                   static_cast<HpkeAead>(aead_id)};
}

size_t HpkePublicKeySize(HpkeKem kem) {
  return kem == HpkeKem::kDhkemX25519HkdfSha256 ? kX25519KeySize : kP256PublicKeySize;
}

size_t HpkePrivateKeySize(HpkeKem kem) {
  return kem == HpkeKem::kDhkemX25519HkdfSha256 ? kX25519KeySize : kP256PrivateKeySize;
}

// An export-only suite seals nothing, hence no tag.
size_t HpkeTagSize(HpkeAead aead) { return aead == HpkeAead::kExportOnly ? 0 : kTagSize; }

HpkeKeyPair::~HpkeKeyPair() { Wipe(private_key.data(), private_key.size()); }

HpkeKeyPair& HpkeKeyPair::operator=(HpkeKeyPair&& other) {
  // The old private key is wiped before its buffer is freed by the move.
  Wipe(private_key.data(), private_key.size());
  private_key = std::move(other.private_key);
  public_key = std::move(other.public_key);
  return *this;
}

// Whatever reason the curve helper gives for refusing the key, callers see kErrPrivateKey.
common::Result<std::vector<uint8_t>> HpkePublicKeyOf(HpkeKem kem, std::span<const uint8_t> private_key) {
  if (kem == HpkeKem::kDhkemX25519HkdfSha256) {
    auto pub = X25519PublicKey(private_key);
    if (!pub) return common::Unexpected(kErrPrivateKey);
    return Bytes(pub->begin(), pub->end());
  }
  auto pub = P256PublicKey(private_key);
  if (!pub) return common::Unexpected(kErrPrivateKey);
  return Bytes(pub->begin(), pub->end());
}

namespace {

// The public half is computed from the private one, so the two agree, and a bad private key is
// refused before anything is stored.
common::Result<HpkeKeyPair> PairOf(HpkeKem kem, View private_key) {
  auto pub = HpkePublicKeyOf(kem, private_key);
  if (!pub) return common::Unexpected(pub.error());
  HpkeKeyPair pair;
  pair.private_key.assign(private_key.begin(), private_key.end());
  pair.public_key = std::move(*pub);
  return pair;
}

}  // namespace

common::Result<HpkeKeyPair> HpkeGenerateKeyPair(HpkeKem kem) {
  if (kem == HpkeKem::kDhkemX25519HkdfSha256) {
    auto sk = X25519GeneratePrivateKey();
    if (!sk) return common::Unexpected(sk.error());
    return PairOf(kem, *sk);
  }
  auto sk = P256GeneratePrivateKey();
  if (!sk) return common::Unexpected(sk.error());
  return PairOf(kem, *sk);
}

// Deterministic: the same kem and ikm give the same pair, so ikm needs the same secrecy as the
// private key.
common::Result<HpkeKeyPair> HpkeDeriveKeyPair(HpkeKem kem, std::span<const uint8_t> ikm) {
  const Bytes suite_id = KemSuiteId(kem);
  SecretBytes dkp_prk = LabeledExtract(KemHash(), suite_id, {}, "dkp_prk", ikm);
  // X25519 accepts any 32 bytes as a private key, so one expansion is enough. A P-256 scalar must
  // be nonzero and below the group order, hence the search below.
  if (kem == HpkeKem::kDhkemX25519HkdfSha256) {
    auto sk = LabeledExpand(KemHash(), suite_id, dkp_prk.view(), "sk", {}, kX25519KeySize);
    if (!sk) return common::Unexpected(sk.error());
    return PairOf(kem, sk->view());
  }
  // P-256: candidates until one is a valid scalar (bitmask 0xff, so no masking).
  for (unsigned counter = 0; counter < 256; ++counter) {
    // The counter goes in as info, so each try gives an unrelated candidate. After 255, the last
    // value that one byte holds, the derivation fails.
    const uint8_t c[1] = {static_cast<uint8_t>(counter)};
    auto sk = LabeledExpand(KemHash(), suite_id, dkp_prk.view(), "candidate", c, kP256PrivateKeySize);
    if (!sk) return common::Unexpected(sk.error());
    if (P256PrivateKeyValid(sk->view())) return PairOf(kem, sk->view());
  }
  return common::Unexpected(kErrDeriveKeyPair);
}

// --- Contexts ---

struct HpkeContext::State {
  HpkeSuite suite;
  // key and base_nonce stay empty for an export-only suite.
  SecretBytes key;
  SecretBytes base_nonce;
  SecretBytes exporter_secret;
  // Counts the messages sealed or opened with success, and is the one part of the State that
  // changes after setup.
  uint64_t seq = 0;

  std::array<uint8_t, kNonceSize> Nonce() const {
    std::array<uint8_t, kNonceSize> nonce;
    std::copy(base_nonce.view().begin(), base_nonce.view().end(), nonce.begin());
    // seq goes big-endian into the last 8 of the 12 bytes: 0 leaves the base nonce as it is, 1
    // flips the lowest bit of byte 11, and 256 flips that of byte 10.
    for (size_t i = 0; i < 8; ++i) nonce[kNonceSize - 1 - i] ^= static_cast<uint8_t>(seq >> (8 * i));
    return nonce;
  }
};

HpkeContext::HpkeContext(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted at this point because State is complete here, as its deletion requires. A context that
// was moved from has no State and must not be used again.
HpkeContext::HpkeContext(HpkeContext&&) noexcept = default;
HpkeContext& HpkeContext::operator=(HpkeContext&&) noexcept = default;
HpkeContext::~HpkeContext() = default;
HpkeSenderContext::HpkeSenderContext(std::unique_ptr<State> state) : HpkeContext(std::move(state)) {}
HpkeRecipientContext::HpkeRecipientContext(std::unique_ptr<State> state) : HpkeContext(std::move(state)) {}

const HpkeSuite& HpkeContext::Suite() const { return state_->suite; }

// Works for the export-only suite too and leaves seq alone, so it can be called at any time
// between messages; equal arguments give equal bytes.
common::Result<std::vector<uint8_t>> HpkeContext::Export(std::span<const uint8_t> exporter_context,
                                                         size_t length) const {
  // Must be the same ten bytes that KeySchedule builds, or the two sides' exports would not follow
  // the suite they agreed on.
  Bytes suite_id{'H', 'P', 'K', 'E'};
  AppendU16(suite_id, static_cast<uint16_t>(state_->suite.kem));
  AppendU16(suite_id, static_cast<uint16_t>(state_->suite.kdf));
  AppendU16(suite_id, static_cast<uint16_t>(state_->suite.aead));
  auto out = LabeledExpand(KdfHash(state_->suite.kdf), suite_id, state_->exporter_secret.view(), "sec",
                           exporter_context, length);
  if (!out) return common::Unexpected(out.error());
  // Hands over the buffer itself without a copy; from then on, wiping it is up to the caller.
  return std::move(out->Mutable());
}

common::Result<std::vector<uint8_t>> HpkeSenderContext::Seal(std::span<const uint8_t> aad,
                                                             std::span<const uint8_t> plain) {
  if (state_->suite.aead == HpkeAead::kExportOnly) return common::Unexpected(kErrExportOnly);
  // A 96-bit nonce space outlasts a 64-bit counter; stop before the counter would wrap.
  if (state_->seq == UINT64_MAX) return common::Unexpected(kErrMessageLimit);
  const auto nonce = state_->Nonce();
  auto sealed = AeadSeal(state_->suite.aead, state_->key.view(), nonce, aad, plain);
  if (!sealed) return sealed;
  // Advanced only on success. A failed call gave out no ciphertext, so its nonce is still unused.
  ++state_->seq;
  return sealed;
}

common::Result<std::vector<uint8_t>> HpkeRecipientContext::Open(std::span<const uint8_t> aad,
                                                                std::span<const uint8_t> sealed) {
  if (state_->suite.aead == HpkeAead::kExportOnly) return common::Unexpected(kErrExportOnly);
  if (state_->seq == UINT64_MAX) return common::Unexpected(kErrMessageLimit);
  const auto nonce = state_->Nonce();
  auto plain = AeadOpen(state_->suite.aead, state_->key.view(), nonce, aad, sealed);
  if (!plain) return plain;
  // A message that fails to open does not use up a number, so the genuine message with this number
  // can still be opened afterwards.
  ++state_->seq;
  return plain;
}

// Holds the setup steps shared by the three HpkeSetup functions below.
struct HpkeContextFactory {
  // KeySchedule(mode_base, shared_secret, info, "", "").
  static common::Result<std::unique_ptr<HpkeContext::State>> KeySchedule(const HpkeSuite& suite,
                                                                         View shared_secret, View info) {
    // A caller can fill in a suite without HpkeSuiteFromIds, so the ids are checked again before
    // KdfHash and the key sizes rely on them.
    if (!HpkeSuiteFromIds(static_cast<uint16_t>(suite.kem), static_cast<uint16_t>(suite.kdf),
                          static_cast<uint16_t>(suite.aead))) {
      return common::Unexpected(kErrSuite);
    }
    const EVP_MD* md = KdfHash(suite.kdf);
    Bytes suite_id{'H', 'P', 'K', 'E'};
    AppendU16(suite_id, static_cast<uint16_t>(suite.kem));
    AppendU16(suite_id, static_cast<uint16_t>(suite.kdf));
    AppendU16(suite_id, static_cast<uint16_t>(suite.aead));

    // Base mode has an empty pre-shared key id, but its hash still takes its place in the context.
    SecretBytes psk_id_hash = LabeledExtract(md, suite_id, {}, "psk_id_hash", {});
    SecretBytes info_hash = LabeledExtract(md, suite_id, {}, "info_hash", info);
    // The mode byte and two hashes, 65 bytes with SHA-256. All outputs below are expanded over it,
    // so a different info changes each of them.
    Bytes context{kModeBase};
    Append(context, psk_id_hash.view());
    Append(context, info_hash.view());
    // The shared secret takes the place of the salt here, and the input is the empty pre-shared
    // key.
    SecretBytes secret = LabeledExtract(md, suite_id, shared_secret, "secret", {});

    auto state = std::make_unique<HpkeContext::State>();
    state->suite = suite;
    if (suite.aead != HpkeAead::kExportOnly) {
      auto key = LabeledExpand(md, suite_id, secret.view(), "key", context, AeadKeySize(suite.aead));
      auto nonce = LabeledExpand(md, suite_id, secret.view(), "base_nonce", context, kNonceSize);
      if (!key || !nonce) return common::Unexpected(kErrLibrary);
      state->key = std::move(*key);
      state->base_nonce = std::move(*nonce);
    }
    // As long as the hash output: 32 bytes with SHA-256, 64 with SHA-512.
    auto exporter = LabeledExpand(md, suite_id, secret.view(), "exp", context, EVP_MD_get_size(md));
    if (!exporter) return common::Unexpected(kErrLibrary);
    state->exporter_secret = std::move(*exporter);
    return state;
  }

  // ephemeral is only borrowed; the calling setup function owns it, and its private key is wiped
  // when that function returns.
  static common::Result<HpkeSender> SetupS(const HpkeSuite& suite, View pk_r, View info,
                                           const HpkeKeyPair& ephemeral) {
    auto encapsulated = Encap(suite.kem, pk_r, ephemeral);
    if (!encapsulated) return common::Unexpected(encapsulated.error());
    auto state = KeySchedule(suite, encapsulated->shared_secret.view(), info);
    if (!state) return common::Unexpected(state.error());
    return HpkeSender{std::move(encapsulated->enc), HpkeSenderContext(std::move(*state))};
  }

  // A valid private key that does not match enc goes unnoticed here: setup succeeds with another
  // shared secret, and the first Open fails.
  static common::Result<HpkeRecipientContext> SetupR(const HpkeSuite& suite, View enc, View sk_r, View info) {
    auto shared_secret = Decap(suite.kem, enc, sk_r);
    if (!shared_secret) return common::Unexpected(shared_secret.error());
    auto state = KeySchedule(suite, shared_secret->view(), info);
    if (!state) return common::Unexpected(state.error());
    return HpkeRecipientContext(std::move(*state));
  }
};

// Makes a new ephemeral pair for each call, so two setups with equal arguments give different enc
// values and keys.
common::Result<HpkeSender> HpkeSetupBaseS(const HpkeSuite& suite,
                                          std::span<const uint8_t> recipient_public_key,
                                          std::span<const uint8_t> info) {
  auto ephemeral = HpkeGenerateKeyPair(suite.kem);
  if (!ephemeral) return common::Unexpected(ephemeral.error());
  return HpkeContextFactory::SetupS(suite, recipient_public_key, info, *ephemeral);
}

// With equal arguments this gives the same key and base nonce, and seq starts at 0 again. Use each
// ikm_e for one setup only, or different messages would be sealed under the same key and nonce.
common::Result<HpkeSender> HpkeSetupBaseSDerand(const HpkeSuite& suite,
                                                std::span<const uint8_t> recipient_public_key,
                                                std::span<const uint8_t> info,
                                                std::span<const uint8_t> ikm_e) {
  auto ephemeral = HpkeDeriveKeyPair(suite.kem, ikm_e);
  if (!ephemeral) return common::Unexpected(ephemeral.error());
  return HpkeContextFactory::SetupS(suite, recipient_public_key, info, *ephemeral);
}

common::Result<HpkeRecipientContext> HpkeSetupBaseR(const HpkeSuite& suite, std::span<const uint8_t> enc,
                                                    std::span<const uint8_t> recipient_private_key,
                                                    std::span<const uint8_t> info) {
  return HpkeContextFactory::SetupR(suite, enc, recipient_private_key, info);
}

}  // namespace lib::crypto
