#include "common/utils/uuid.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <bit>
#include <random>

namespace common::utils {
namespace {

uint64_t SystemRandom64() {
  uint64_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
    std::random_device rd;
    v = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }
  return v;
}

// A generator per thread (splitmix64), seeded once from the system's source. The identifiers are no
// secrets, and OpenSSL 3.0's RAND_bytes takes a process-wide write lock on every call, which every
// connection of every loop would otherwise queue on.
uint64_t ThreadRandom64() {
  thread_local uint64_t state = SystemRandom64();
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Fills `out` from one 64-bit random value stretched with a multiply-xor mixer per 8-byte block.
void FillRandom(uint8_t* out, size_t n) {
  uint64_t v = ThreadRandom64();
  for (size_t off = 0; off < n; off += 8) {
    v = (v ^ 0xa0761d6478bd642fULL) * 0xe7037ed1a0b428dbULL;
    for (size_t i = 0; i < 8 && off + i < n; ++i) out[off + i] ^= static_cast<uint8_t>(v >> (8 * i));
    v = std::rotl(v, 32);
  }
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hex digits, optionally with dashes at 8, 13, 18 and 23 (36 characters).
std::optional<UUID> ParsePlain(std::string_view s) {
  bool dashed = s.size() == 36;
  if (!dashed && s.size() != 32) return std::nullopt;
  UUID u;
  size_t b = 0;
  for (size_t i = 0; i < s.size();) {
    if (dashed && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (s[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = Hex(s[i]), lo = Hex(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[b++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return u;
}

}  // namespace

std::string UUID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  for (size_t i = 0, at = 0; i < 16; ++i, at += 2) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
    out[at] = kHex[bytes[i] >> 4];
    out[at + 1] = kHex[bytes[i] & 0xF];
  }
  return out;
}

UUID NewUUIDV4() {
  UUID u;
  FillRandom(u.bytes.data(), u.bytes.size());
  u.bytes[6] = (u.bytes[6] & 0x0f) | 0x40;
  u.bytes[8] = (u.bytes[8] & 0x3f) | 0x80;
  return u;
}

UUID NewUUIDV5(const UUID& ns, std::string_view name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  EVP_DigestUpdate(ctx, ns.bytes.data(), ns.bytes.size());
  EVP_DigestUpdate(ctx, name.data(), name.size());
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  UUID u;
  std::copy(digest, digest + 16, u.bytes.begin());
  u.bytes[6] = (u.bytes[6] & 0x0f) | 0x50;
  u.bytes[8] = (u.bytes[8] & 0x3f) | 0x80;
  return u;
}

std::optional<UUID> ParseUUID(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.starts_with(kUrn)) return ParsePlain(text.substr(kUrn.size()));
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    return ParsePlain(text.substr(1, text.size() - 2));
  }
  return ParsePlain(text);
}

UUID UUIDMap(std::string_view text) {
  if (auto u = ParseUUID(text)) return *u;
  return NewUUIDV5(UUID{}, text);
}

}  // namespace common::utils
