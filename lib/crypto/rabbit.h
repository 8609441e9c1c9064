// The Rabbit stream cipher (RFC 4503), and the AEAD that pairs its keystream with Poly1305 in the
// RFC 8439 layout (docs/ciphers.md).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "lib/crypto/aead.h"

namespace lib::crypto {

inline constexpr size_t kRabbitKeySize = 16;
inline constexpr size_t kRabbitIvSize = 8;

class Rabbit {
 public:
  // Keys the cipher; with an IV the IV setup follows the key setup, as RFC 4503 describes.
  explicit Rabbit(std::span<const uint8_t, kRabbitKeySize> key);
  Rabbit(std::span<const uint8_t, kRabbitKeySize> key, std::span<const uint8_t, kRabbitIvSize> iv);
  ~Rabbit();
  Rabbit(const Rabbit&) = delete;
  Rabbit& operator=(const Rabbit&) = delete;

  // XORs the next in.size() keystream bytes into `in`, writing `out` (same size; may be the same bytes).
  void Xor(std::span<const uint8_t> in_span, std::span<uint8_t> out_span);

 private:
  void Next();
  void Extract();

  std::array<uint32_t, 8> x_;
  std::array<uint32_t, 8> c_;
  uint32_t carry_ = 0;
  std::array<uint8_t, 16> block_;
  size_t used_ = 16;  // keystream bytes of block_ already used
};

// Rabbit-Poly1305: a 16-byte key, the 8-byte nonce as Rabbit's IV, a 16-byte tag.
common::Result<AeadPtr> NewRabbitPoly1305(std::span<const uint8_t> key);

}  // namespace lib::crypto
