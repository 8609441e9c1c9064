// SHA-256 and HMAC-SHA256 over byte strings, one shot.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace lib::crypto {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256(std::span<const uint8_t> data);
// The digest of the parts one after the other.
Sha256Digest Sha256(std::initializer_list<std::span<const uint8_t>> parts);
Sha256Digest HmacSha256(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts);

}  // namespace lib::crypto
