/*
 * Feeds the padded RFC 8439 message to libsodium's incremental Poly1305, so the parts need not be
 * joined in one buffer.
 */
#include "lib/crypto/poly1305.h"

#include <sodium.h>

#include "lib/crypto/aead_util.h"

namespace lib::crypto {

void Rfc8439Tag(std::span<const uint8_t, kPoly1305KeySize> otk, std::span<const uint8_t> aad,
                std::span<const uint8_t> ciphertext, std::span<uint8_t, kPoly1305TagSize> tag) {
  static const uint8_t kZeros[16] = {};
  crypto_onetimeauth_poly1305_state st;
  crypto_onetimeauth_poly1305_init(&st, otk.data());
  crypto_onetimeauth_poly1305_update(&st, aad.data(), aad.size());
  // The outer remainder turns a full block of padding into none: 20 bytes get 12 zeros, 32 bytes
  // get 0.
  crypto_onetimeauth_poly1305_update(&st, kZeros, (16 - aad.size() % 16) % 16);
  crypto_onetimeauth_poly1305_update(&st, ciphertext.data(), ciphertext.size());
  crypto_onetimeauth_poly1305_update(&st, kZeros, (16 - ciphertext.size() % 16) % 16);
  uint8_t lengths[16];
  detail::Store64(lengths, aad.size());
  detail::Store64(lengths + 8, ciphertext.size());
  crypto_onetimeauth_poly1305_update(&st, lengths, sizeof lengths);
  crypto_onetimeauth_poly1305_final(&st, tag.data());
  // The state is derived from the one-time key.
  detail::Wipe(&st, sizeof st);
}

}  // namespace lib::crypto
