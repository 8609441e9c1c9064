// The hashing and key derivation of TLS on libcrypto: transcript hashes, HKDF and HMAC over the
// suite's hash, the TLS 1.3 key schedule (RFC 8446 section 7) and the TLS 1.2 PRF (RFC 5246).
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace lib::tls {

using Bytes = std::vector<uint8_t>;

// Hashes and ciphers fetched once: the implicit fetch of EVP_sha256() and the like costs a lookup
// under a lock on every use.
const EVP_MD* Sha256();
const EVP_MD* Sha384();
const EVP_MD* Sha512();

// Constant-time equality of two byte strings (false for different lengths).
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);
// Random bytes from the system's generator; aborts if none can be had.
void RandomBytes(std::span<uint8_t> out);

Bytes Digest(const EVP_MD* md, std::span<const uint8_t> data);
Bytes Hmac(const EVP_MD* md, std::span<const uint8_t> key, std::span<const uint8_t> data);
Bytes HkdfExtract(const EVP_MD* md, std::span<const uint8_t> salt, std::span<const uint8_t> ikm);
Bytes HkdfExpand(const EVP_MD* md, std::span<const uint8_t> prk, std::span<const uint8_t> info,
                 size_t length);
// HKDF-Expand-Label with the "tls13 " prefix.
Bytes HkdfExpandLabel(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label,
                      std::span<const uint8_t> context, size_t length);
// The TLS 1.2 PRF (P_hash with the suite's hash).
Bytes Prf12(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label,
            std::span<const uint8_t> seed, size_t length);

// The running transcript: the handshake messages in order, hashed on demand. The hash is chosen
// when the suite is known; before that the messages are kept.
class Transcript {
 public:
  void Add(std::span<const uint8_t> message) { data_.insert(data_.end(), message.begin(), message.end()); }
  Bytes Hash(const EVP_MD* md) const { return Digest(md, data_); }
  // After a HelloRetryRequest: the first ClientHello becomes a message_hash message.
  void ReplaceWithMessageHash(const EVP_MD* md);
  const Bytes& Data() const { return data_; }

 private:
  Bytes data_;
};

// The TLS 1.3 key schedule without PSK.
class KeySchedule {
 public:
  explicit KeySchedule(const EVP_MD* md);
  const EVP_MD* Md() const { return md_; }
  size_t HashSize() const { return hash_size_; }

  // From the (EC)DHE secret and the transcript hash through ServerHello.
  void SetHandshakeSecret(std::span<const uint8_t> shared);
  Bytes ClientHandshakeSecret(std::span<const uint8_t> hello_hash) const;
  Bytes ServerHandshakeSecret(std::span<const uint8_t> hello_hash) const;
  // The master secret; the application secrets from the hash through the server's Finished.
  void SetMasterSecret();
  Bytes ClientApplicationSecret(std::span<const uint8_t> finished_hash) const;
  Bytes ServerApplicationSecret(std::span<const uint8_t> finished_hash) const;
  Bytes ExporterSecret(std::span<const uint8_t> finished_hash) const;

  // verify_data of a Finished message under a traffic secret.
  Bytes FinishedMac(std::span<const uint8_t> base_secret, std::span<const uint8_t> transcript_hash) const;
  // The next application traffic secret (KeyUpdate).
  Bytes NextSecret(std::span<const uint8_t> secret) const;

 private:
  Bytes Derive(std::span<const uint8_t> secret, std::string_view label, std::span<const uint8_t> hash) const;
  const EVP_MD* md_;
  size_t hash_size_;
  Bytes early_, handshake_, master_;
};

}  // namespace lib::tls
