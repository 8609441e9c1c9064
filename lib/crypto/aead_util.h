// Argument checks and small helpers shared by the AEAD implementations of this directory.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "lib/crypto/aead.h"
#include "lib/crypto/aes.h"

namespace lib::crypto::detail {

inline common::Result<void> CheckSeal(size_t nonce_size, size_t tag_size, std::span<const uint8_t> nonce,
                                      std::span<const uint8_t> plain, std::span<uint8_t> out) {
  if (nonce.size() != nonce_size) return common::Fail("crypto: invalid nonce size");
  if (out.size() < plain.size() + tag_size) return common::Fail("crypto: output too short");
  return {};
}

// The plaintext length of `sealed`, once the arguments are sound.
inline common::Result<size_t> CheckOpen(size_t nonce_size, size_t tag_size, std::span<const uint8_t> nonce,
                                        std::span<const uint8_t> sealed, std::span<uint8_t> out) {
  if (nonce.size() != nonce_size) return common::Fail("crypto: invalid nonce size");
  if (sealed.size() < tag_size) return common::Fail(ErrOpen);
  const size_t n = sealed.size() - tag_size;
  if (out.size() < n) return common::Fail("crypto: output too short");
  return n;
}

inline void Wipe(void* p, size_t n) {
  if (n) OPENSSL_cleanse(p, n);
}

inline bool TagEqual(const uint8_t* a, const uint8_t* b, size_t n) { return CRYPTO_memcmp(a, b, n) == 0; }

// A failed open: whatever was decrypted into `out` is wiped before the error is returned.
inline common::Unexpected Refuse(uint8_t* out, size_t n) {
  Wipe(out, n);
  return common::Fail(ErrOpen);
}

inline common::Result<AeadPtr> BadKeySize() { return common::Fail("crypto: invalid key size"); }

inline uint32_t Load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void Store32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline void Store64(uint8_t* p, uint64_t v) {
  Store32(p, uint32_t(v));
  Store32(p + 4, uint32_t(v >> 32));
}

}  // namespace lib::crypto::detail
