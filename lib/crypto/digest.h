// Digests, the SHA-1 HKDF of the older proxy formats, and random bytes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"

namespace lib::crypto {

inline constexpr size_t kMd5Size = 16;

std::array<uint8_t, kMd5Size> Md5(std::span<const uint8_t> data);
// MD5 of two pieces joined.
std::array<uint8_t, kMd5Size> Md5(std::span<const uint8_t> a, std::span<const uint8_t> b);

// HKDF with SHA-1 (RFC 5869): extract and expand in one step; fails when length exceeds 255 blocks.
common::Result<std::vector<uint8_t>> HkdfSha1(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                                              std::span<const uint8_t> info, size_t length);

// Fills `out` from the system's cryptographic random source.
common::Result<void> RandomBytes(std::span<uint8_t> out);

}  // namespace lib::crypto
