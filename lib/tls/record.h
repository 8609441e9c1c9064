// The record layer's codec: record headers with their limits, cipher suites, and the protection of
// one direction (TLS 1.3 TLSCiphertext with the per-record nonce and the hidden content type and
// padding; TLS 1.2 AEAD records with the explicit GCM nonce or the ChaCha20-Poly1305 XOR nonce).
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "lib/tls/consts.h"

namespace lib::tls {

struct Suite {
  uint16_t id;
  const EVP_CIPHER* (*cipher)();
  size_t key_size;
  const EVP_MD* (*md)();
  bool tls13;
  bool chacha;
};

// The suite with that code point (TLS 1.3 and the TLS 1.2 ECDHE AEAD suites), or nullptr.
const Suite* FindSuite(uint16_t id);

struct RecordHeader {
  ContentType type;
  uint16_t version;
  uint16_t length;
};
// Parses the 5-byte header; fails on an unknown type or a length over `max_length`.
common::Result<RecordHeader> ParseRecordHeader(std::span<const uint8_t> header, size_t max_length);
// Appends an unprotected record.
void AppendPlainRecord(std::vector<uint8_t>& out, ContentType type, std::span<const uint8_t> data,
                       uint16_t version = kVersionTls12);

// "tls: bad record MAC": a record that does not authenticate.
extern const common::Error ErrBadRecordMac;

// The protection of one direction: keys, nonce and sequence number.
class RecordProtection {
 public:
  ~RecordProtection();
  RecordProtection(const RecordProtection&) = delete;
  RecordProtection& operator=(const RecordProtection&) = delete;

  // TLS 1.3: key and IV derived from the traffic secret.
  static common::Result<std::unique_ptr<RecordProtection>> New13(const Suite& suite,
                                                                 std::span<const uint8_t> secret,
                                                                 bool encrypt);
  // TLS 1.2: the key block's key and IV (4-byte salt for GCM, 12 bytes for ChaCha20-Poly1305).
  static common::Result<std::unique_ptr<RecordProtection>> New12(const Suite& suite,
                                                                 std::span<const uint8_t> key,
                                                                 std::span<const uint8_t> iv, bool encrypt);

  // Appends one protected record holding `data` of content type `type` (at most 2^14 bytes), with
  // `padding` zero bytes of TLS 1.3 padding.
  common::Result<void> Seal(ContentType type, std::span<const uint8_t> data, size_t padding,
                            std::vector<uint8_t>& out);
  // Opens the record with header `header` and body `body` in place; returns the inner content type
  // and the plaintext (a subspan of body).
  common::Result<std::pair<ContentType, std::span<uint8_t>>> Open(std::span<const uint8_t> header,
                                                                  std::span<uint8_t> body);
  uint64_t Sequence() const { return seq_; }
  bool Tls13() const { return tls13_; }

 private:
  RecordProtection() = default;
  void Nonce(uint8_t out[12]) const;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  uint8_t iv_[12] = {};
  size_t iv_size_ = 12;
  uint64_t seq_ = 0;
  bool tls13_ = true;
  bool explicit_nonce_ = false;
};

}  // namespace lib::tls
