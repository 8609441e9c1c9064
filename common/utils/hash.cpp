/*
 * Computes MD5 digests and converts them to and from raw bytes and hexadecimal text. Text goes
 * through a length check, then DecodeHex, then UnmarshalBinary, which alone writes the digest, so
 * a failure at an earlier step leaves the old value in place.
 */
#include "common/utils/hash.h"

#include <openssl/evp.h>

#include "common/quote.h"

namespace common::utils {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%#U" of the byte as a rune: U+0067 'g', or U+0000 for a non-printable one.
Error InvalidByte(char c) {
  // The step through uint8_t stops a negative char from being sign-extended into a huge code
  // point.
  auto r = static_cast<char32_t>(static_cast<uint8_t>(c));
  std::string text = fmt::format("encoding/hex: invalid byte: U+{:04X}", static_cast<uint32_t>(r));
  if (IsPrint(r)) {
    std::string utf8;
    if (r < 0x80) {
      utf8 += static_cast<char>(r);
    } else {
      // Bytes from 0x80 up need two UTF-8 bytes: 0xE9 becomes 0xC3 0xA9.
      utf8 += static_cast<char>(0xC0 | (r >> 6));
      utf8 += static_cast<char>(0x80 | (r & 0x3F));
    }
    text += fmt::format(" '{}'", utf8);
  }
  return Error(std::move(text));
}

}  // namespace

Result<std::string> DecodeHex(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  // j points at the second digit of a pair, so a lone last digit ends the loop and is left at j -
  // 1.
  size_t j = 1;
  for (; j < text.size(); j += 2) {
    int a = HexValue(text[j - 1]);
    int b = HexValue(text[j]);
    if (a < 0) return Fail(InvalidByte(text[j - 1]));
    if (b < 0) return Fail(InvalidByte(text[j]));
    out += static_cast<char>(a << 4 | b);
  }
  if (text.size() % 2 == 1) {
    // A bad last digit is reported ahead of the odd length: "abg" fails on 'g', "abc" on its
    // length.
    if (HexValue(text[j - 1]) < 0) return Fail(InvalidByte(text[j - 1]));
    return Fail("encoding/hex: odd length hex string");
  }
  return out;
}

std::string HashType::String() const {
  std::string out;
  out.reserve(32);
  for (uint8_t b : md5) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

std::string HashType::MarshalBinary() const { return std::string(md5.begin(), md5.end()); }

Result<void> HashType::UnmarshalBinary(std::string_view data) {
  if (data.size() != md5.size()) return Fail("invalid hash length");
  std::copy(data.begin(), data.end(), md5.begin());
  return {};
}

HashType MakeHash(std::string_view data) {
  HashType h;
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), h.md5.data(), &len, EVP_md5(), nullptr);
  return h;
}

Result<void> UnmarshalText(HashType& h, std::string_view text) {
  // The division rounds down, so 33 digits pass as 16 and get DecodeHex's odd-length error, while
  // 31 count as 15 and stop here.
  if (text.size() / 2 != h.md5.size()) return Fail("invalid hash length");
  auto bytes = DecodeHex(text);
  if (!bytes) return Fail(bytes.error());
  return h.UnmarshalBinary(*bytes);
}

}  // namespace common::utils
