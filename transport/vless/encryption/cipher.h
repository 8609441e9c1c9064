// The ciphers of the VLESS encryption layer: the record AEAD with its 12-byte counter nonce, the
// AES-256-CTR key streams that mask handshake parts and record headers, and the record header.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/error.h"
#include "lib/crypto/aead.h"

namespace transport::vless::encryption {

inline constexpr size_t kHeaderSize = 5;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kNonceSize = 12;
// Plaintext bytes a writer puts into one record, and the bounds of a sealed body a reader accepts.
inline constexpr size_t kMaxRecordPlain = 8192;
inline constexpr size_t kMinBody = 17;
inline constexpr size_t kMaxBody = 17000;

// "invalid header"; DecodeHeader's errors wrap it.
extern const common::Error ErrInvalidHeader;

// L of a record header 0x17 0x03 0x03 L (17 <= L <= 17000). An invalid header fails with
// "invalid header: [b0 b1 b2 b3 b4]".
common::Result<size_t> DecodeHeader(std::span<const uint8_t, kHeaderSize> header);
// True when the five bytes form a valid header.
bool IsValidHeader(std::span<const uint8_t, kHeaderSize> header);
// Writes the header of a record whose sealed body holds `body` bytes.
void EncodeHeader(std::span<uint8_t, kHeaderSize> out, size_t body);

// Fills `out` from the cryptographic random source.
void FillRandom(std::span<uint8_t> out);

// An AEAD (AES-256-GCM or ChaCha20-Poly1305) with its own counter nonce. Not shared between tasks.
class AEAD {
 public:
  using Nonce = std::array<uint8_t, kNonceSize>;

  // The key is BLAKE3 derive-key of `key` under the context `context` (arbitrary bytes).
  static common::Result<AEAD> New(std::span<const uint8_t> context, std::span<const uint8_t> key,
                                  bool use_aes);

  // Seal and Open with the counter: the counter is incremented first (big-endian, wrapping) and the
  // new value is the nonce, so the first message uses 00..01. `out` may alias the input.
  common::Result<void> Seal(std::span<const uint8_t> plain, std::span<const uint8_t> aad,
                            std::span<uint8_t> out);
  common::Result<size_t> Open(std::span<const uint8_t> sealed, std::span<const uint8_t> aad,
                              std::span<uint8_t> out);
  // The same with an explicit nonce; the counter is left alone.
  common::Result<void> SealWith(const Nonce& nonce, std::span<const uint8_t> plain,
                                std::span<const uint8_t> aad, std::span<uint8_t> out);
  common::Result<size_t> OpenWith(const Nonce& nonce, std::span<const uint8_t> sealed,
                                  std::span<const uint8_t> aad, std::span<uint8_t> out);

  // The counter's last value (all zero before the first message).
  const Nonce& Counter() const { return nonce_; }
  void SetCounter(const Nonce& n) { nonce_ = n; }
  // True when the next counter message wraps the counter; the ciphers are then renewed.
  bool CounterExhausted() const;
  bool UsesAES() const { return use_aes_; }

 private:
  AEAD(lib::crypto::AeadPtr aead, bool use_aes) : aead_(std::move(aead)), use_aes_(use_aes) {}
  void Increment();

  lib::crypto::AeadPtr aead_;
  Nonce nonce_{};
  bool use_aes_ = true;
};

// The nonce of the server's key block in a full handshake: 12 bytes of 0xFF.
inline constexpr AEAD::Nonce kAllOnesNonce = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                              0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// An AES-256-CTR key stream; its key is BLAKE3 derive-key of `key` under the context "VLESS", its
// initial counter block `iv`. Successive calls continue the stream.
class CTR {
 public:
  static common::Result<CTR> New(std::span<const uint8_t> key, std::span<const uint8_t, 16> iv);
  CTR(CTR&&) noexcept;
  CTR& operator=(CTR&&) noexcept;
  ~CTR();

  // XORs the next data.size() bytes of the stream into `data`.
  void XorKeyStream(std::span<uint8_t> data);

 private:
  struct Impl;
  explicit CTR(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace transport::vless::encryption
