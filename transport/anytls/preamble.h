// The first bytes inside a new AnyTLS TLS connection: the SHA-256 of the password, a 16-bit filler
// length N (big-endian) and N zero bytes, N taken from packet 0 of the padding scheme.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "transport/anytls/padding/padding.h"

namespace transport::anytls {

inline constexpr size_t kPasswordDigestSize = 32;
inline constexpr size_t kPreambleHeadSize = kPasswordDigestSize + 2;

using PasswordDigest = std::array<uint8_t, kPasswordDigestSize>;

// The first entry of packet 0's size list; 0 for an empty list or a check marker first, at most 65,535.
uint16_t PreambleFillerLength(const padding::PaddingFactory& scheme);
std::vector<uint8_t> BuildPreamble(const PasswordDigest& digest, const padding::PaddingFactory& scheme);

struct Preamble {
  PasswordDigest digest{};
  uint16_t filler = 0;
  size_t size = 0;  // bytes taken, filler included
};
// The preamble at the front of `in`; nothing while it is incomplete.
std::optional<Preamble> ParsePreamble(std::span<const uint8_t> in);
// The digest and filler length from the first kPreambleHeadSize bytes of `in`, for a reader that then
// skips the filler itself; nothing when `in` is shorter.
std::optional<Preamble> ParsePreambleHead(std::span<const uint8_t> in);

}  // namespace transport::anytls
