// HPKE (RFC 9180), base mode: DHKEM(X25519, HKDF-SHA256) and DHKEM(P-256, HKDF-SHA256); HKDF-SHA256,
// -SHA384 and -SHA512; AES-128-GCM, AES-256-GCM, ChaCha20-Poly1305 and export-only.
//
// A context lives as long as its user needs it: ECH seals the ClientHello after a HelloRetryRequest
// with the same sender context (its sequence number then 1), and the server opens it with the same
// recipient context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/error.h"

namespace lib::crypto {

enum class HpkeKem : uint16_t {
  kDhkemP256HkdfSha256 = 0x0010,
  kDhkemX25519HkdfSha256 = 0x0020,
};

enum class HpkeKdf : uint16_t {
  kHkdfSha256 = 0x0001,
  kHkdfSha384 = 0x0002,
  kHkdfSha512 = 0x0003,
};

enum class HpkeAead : uint16_t {
  kAes128Gcm = 0x0001,
  kAes256Gcm = 0x0002,
  kChaCha20Poly1305 = 0x0003,
  kExportOnly = 0xffff,
};

struct HpkeSuite {
  HpkeKem kem;
  HpkeKdf kdf;
  HpkeAead aead;
};

// The suite of these wire identifiers, or "hpke: unsupported suite" when one is not built here.
common::Result<HpkeSuite> HpkeSuiteFromIds(uint16_t kem_id, uint16_t kdf_id, uint16_t aead_id);

// Whether the KEM, KDF or AEAD of this wire identifier is built here.
bool HpkeKemSupported(uint16_t kem_id);
bool HpkeKdfSupported(uint16_t kdf_id);
bool HpkeAeadSupported(uint16_t aead_id);

// Sizes: the encapsulated key and public key (Nenc = Npk), the private key (Nsk), the AEAD tag
// (0 for export-only).
size_t HpkePublicKeySize(HpkeKem kem);
size_t HpkePrivateKeySize(HpkeKem kem);
size_t HpkeTagSize(HpkeAead aead);

// A key pair in the KEM's serialized forms; the private key is wiped when the pair goes.
struct HpkeKeyPair {
  HpkeKeyPair() = default;
  HpkeKeyPair(HpkeKeyPair&&) = default;
  HpkeKeyPair& operator=(HpkeKeyPair&& other);
  ~HpkeKeyPair();
  std::vector<uint8_t> private_key;
  std::vector<uint8_t> public_key;
};

common::Result<HpkeKeyPair> HpkeGenerateKeyPair(HpkeKem kem);

// DeriveKeyPair(ikm) of the KEM.
common::Result<HpkeKeyPair> HpkeDeriveKeyPair(HpkeKem kem, std::span<const uint8_t> ikm);

// The public key of a serialized private key (checks the private key).
common::Result<std::vector<uint8_t>> HpkePublicKeyOf(HpkeKem kem, std::span<const uint8_t> private_key);

class HpkeContext {
 public:
  // A moved-from context may only be destroyed or assigned to.
  HpkeContext(HpkeContext&&) noexcept;
  HpkeContext& operator=(HpkeContext&&) noexcept;
  ~HpkeContext();

  const HpkeSuite& Suite() const;

  // Export(exporter_context, length); at most 255 hash lengths.
  common::Result<std::vector<uint8_t>> Export(std::span<const uint8_t> exporter_context, size_t length) const;

  struct State;

 protected:
  explicit HpkeContext(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class HpkeSenderContext : public HpkeContext {
 public:
  // Seals one message with the next sequence number: the ciphertext followed by the tag. Fails on an
  // export-only suite and, instead of reusing a nonce, once the sequence numbers are used up.
  common::Result<std::vector<uint8_t>> Seal(std::span<const uint8_t> aad, std::span<const uint8_t> plain);

 private:
  explicit HpkeSenderContext(std::unique_ptr<State> state);
  friend struct HpkeContextFactory;
};

class HpkeRecipientContext : public HpkeContext {
 public:
  // Opens the next message. A tag that does not verify fails with ErrOpen and leaves the sequence
  // number where it was.
  common::Result<std::vector<uint8_t>> Open(std::span<const uint8_t> aad, std::span<const uint8_t> sealed);

 private:
  explicit HpkeRecipientContext(std::unique_ptr<State> state);
  friend struct HpkeContextFactory;
};

struct HpkeSender {
  std::vector<uint8_t> enc;  // the encapsulated key to send to the recipient
  HpkeSenderContext context;
};

// SetupBaseS(pkR, info) with a fresh ephemeral key.
common::Result<HpkeSender> HpkeSetupBaseS(const HpkeSuite& suite,
                                          std::span<const uint8_t> recipient_public_key,
                                          std::span<const uint8_t> info);

// The same with the ephemeral key pair derived from `ikm_e` (DeriveKeyPair), for known-answer tests.
common::Result<HpkeSender> HpkeSetupBaseSDerand(const HpkeSuite& suite,
                                                std::span<const uint8_t> recipient_public_key,
                                                std::span<const uint8_t> info,
                                                std::span<const uint8_t> ikm_e);

// SetupBaseR(enc, skR, info).
common::Result<HpkeRecipientContext> HpkeSetupBaseR(const HpkeSuite& suite, std::span<const uint8_t> enc,
                                                    std::span<const uint8_t> recipient_private_key,
                                                    std::span<const uint8_t> info);

}  // namespace lib::crypto
