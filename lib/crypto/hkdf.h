// HKDF with SHA-256 (RFC 5869) and the TLS 1.3 HKDF-Expand-Label form of it (RFC 8446 section 7.1).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace lib::crypto {

inline constexpr size_t kSha256Size = 32;

// HKDF-Extract(salt, ikm): the pseudorandom key.
std::array<uint8_t, kSha256Size> HkdfExtractSha256(std::span<const uint8_t> salt,
                                                   std::span<const uint8_t> ikm);

// HKDF-Expand(prk, info, length); fails when length exceeds 255 hash blocks.
common::Result<std::vector<uint8_t>> HkdfExpandSha256(std::span<const uint8_t> prk,
                                                      std::span<const uint8_t> info, size_t length);

// HKDF-Expand-Label(secret, label, context, length) with the "tls13 " prefix added to `label`.
common::Result<std::vector<uint8_t>> HkdfExpandLabelSha256(std::span<const uint8_t> secret,
                                                           std::string_view label,
                                                           std::span<const uint8_t> context, size_t length);

}  // namespace lib::crypto
