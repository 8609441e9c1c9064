// The MD5 digest of provider content, kept to tell whether a downloaded file changed.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common::utils {

struct HashType {
  std::array<uint8_t, 16> md5{};  // all zero: no hash

  std::array<uint8_t, 16> Bytes() const { return md5; }
  static constexpr int Len() { return 16; }
  bool IsValid() const { return md5 != std::array<uint8_t, 16>{}; }
  // 32 lower-case hexadecimal digits.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // The 16 raw bytes, as the cache file keeps them.
  std::string MarshalBinary() const;
  // Exactly 16 bytes, else "invalid hash length"; the value is unchanged on error.
  Result<void> UnmarshalBinary(std::string_view data);
  bool operator==(const HashType&) const = default;
};

// The digest of `data`.
HashType MakeHash(std::string_view data);

// 32 hexadecimal digits in either case. A text that does not decode to 16 bytes fails with
// "invalid hash length"; an odd length or a bad digit with the hexadecimal decoder's error. The value
// is unchanged on error.
Result<void> UnmarshalText(HashType& h, std::string_view text);

// Decodes hexadecimal text with the platform decoder's error texts ("encoding/hex: odd length hex
// string", "encoding/hex: invalid byte: U+0067 'g'").
Result<std::string> DecodeHex(std::string_view text);

}  // namespace common::utils
