// The Poly1305 tag of the RFC 8439 AEAD layout, for stream ciphers of ours that use it.
#pragma once

#include <cstdint>
#include <span>

namespace lib::crypto {

inline constexpr size_t kPoly1305KeySize = 32;
inline constexpr size_t kPoly1305TagSize = 16;

// Poly1305 under the one-time key `otk` of: aad, zeros to a multiple of 16, ciphertext, zeros to a
// multiple of 16, the aad length and the ciphertext length as 64-bit little-endian numbers.
void Rfc8439Tag(std::span<const uint8_t, kPoly1305KeySize> otk, std::span<const uint8_t> aad,
                std::span<const uint8_t> ciphertext, std::span<uint8_t, kPoly1305TagSize> tag);

}  // namespace lib::crypto
