/*
 * Turns a configured key into seed text. ClientAEADSeed trims the input and tries it as hex, first
 * as a public point and then as a private key through RecoverPublicKey. A reading that succeeds is
 * written out by EncodePoint; otherwise the trimmed text itself is the seed. The server function
 * calls the client one, so both ends get equal seeds from equal keys.
 */
#include "transport/sudoku/seed.h"

#include <cctype>
#include <optional>
#include <vector>

namespace transport::sudoku {
namespace {

// An odd length or a character outside the hex digits gives nullopt, while empty input gives an
// empty vector. "7c" becomes 7 * 16 + 12 = 124.
std::optional<std::vector<uint8_t>> DecodeHex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(s[2 * i]), lo = nibble(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return out;
}

// The result points into s and lives no longer than its text. isspace is undefined for negative
// values, hence the casts.
std::string_view Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

}  // namespace

std::string EncodePoint(const lib::crypto::Ed25519Encoding& point) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : point) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

common::Result<lib::crypto::Ed25519Encoding> RecoverPublicKey(std::string_view hex_key) {
  auto bytes = DecodeHex(hex_key);
  if (!bytes) return std::unexpected(common::Error("invalid hex: encoding/hex: invalid byte"));
  const std::span<const uint8_t> b(*bytes);
  if (b.size() == 32) {
    auto pub = lib::crypto::Ed25519PublicFromScalar(b);
    if (!pub)
      return std::unexpected(common::Error::Wrap("invalid scalar: " + pub.error().Text(), pub.error()));
    return pub;
  }
  if (b.size() == 64) {
    // The halves are checked one by one so that the error can say which of them is out of range.
    if (!lib::crypto::Ed25519ScalarCanonical(b.first(32))) {
      return std::unexpected(common::Error("invalid scalar r: scalar is not below the group order"));
    }
    if (!lib::crypto::Ed25519ScalarCanonical(b.last(32))) {
      return std::unexpected(common::Error("invalid scalar k: scalar is not below the group order"));
    }
    auto sum = lib::crypto::Ed25519ScalarAdd(b.first(32), b.last(32));
    if (!sum) return std::unexpected(sum.error());
    return lib::crypto::Ed25519PublicFromScalar(*sum);
  }
  return std::unexpected(common::Error("invalid key length: must be 32 bytes (Master) or 64 bytes (Split)"));
}

std::string ClientAEADSeed(std::string_view key) {
  const std::string_view trimmed = Trim(key);
  if (trimmed.empty()) return std::string();
  auto bytes = DecodeHex(trimmed);
  if (!bytes) return std::string(trimmed);
  // The point reading comes first: 32 bytes that are valid both as a point and as a scalar count
  // as a public key.
  if (bytes->size() == 32) {
    if (auto point = lib::crypto::CanonicalizeEd25519Point(*bytes)) return EncodePoint(*point);
  }
  if (bytes->size() == 32 || bytes->size() == 64) {
    if (auto pub = RecoverPublicKey(trimmed)) return EncodePoint(*pub);
  }
  return std::string(trimmed);
}

std::string ServerAEADSeed(std::string_view key) { return ClientAEADSeed(key); }

}  // namespace transport::sudoku
