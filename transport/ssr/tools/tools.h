// Helpers shared by the ShadowsocksR obfs and protocol layers: an injectable random source, keyed
// hashes and digests, the two checksums, Base64 and the xorshift128+ generator.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace transport::ssr::tools {

// Where every random byte and draw of these layers comes from; tests inject a fixed one.
class Rand {
 public:
  virtual ~Rand() = default;
  virtual void Bytes(std::span<uint8_t> out) = 0;
  // Uniform in 0..n-1; n > 0.
  uint64_t Intn(uint64_t n);
  // Uniform in [0, 1): 53 random bits over 2^53.
  double Float64();
  virtual uint64_t Uint64();
};

using RandPtr = std::shared_ptr<Rand>;

// The system's cryptographic random source, shared.
RandPtr SystemRand();
// `r` when set, else the system source.
Rand& Or(const RandPtr& r);

inline constexpr size_t kMd5Size = 16;
inline constexpr size_t kSha1Size = 20;

std::array<uint8_t, kMd5Size> HmacMD5(std::span<const uint8_t> key, std::span<const uint8_t> data);
std::array<uint8_t, kSha1Size> HmacSHA1(std::span<const uint8_t> key, std::span<const uint8_t> data);
std::array<uint8_t, kMd5Size> MD5Sum(std::span<const uint8_t> data);
std::array<uint8_t, kSha1Size> SHA1Sum(std::span<const uint8_t> data);

uint32_t Crc32(std::span<const uint8_t> data);
uint32_t Adler32(std::span<const uint8_t> data);

// Standard alphabet with padding.
std::string Base64(std::span<const uint8_t> data);

void AppendRandBytes(std::vector<uint8_t>& buf, size_t n, Rand& rand);

void PutLE16(std::vector<uint8_t>& b, uint16_t v);
void PutLE32(std::vector<uint8_t>& b, uint32_t v);
void PutBE16(std::vector<uint8_t>& b, uint16_t v);
inline uint16_t LE16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint16_t BE16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t LE32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

class XorShift128Plus {
 public:
  uint64_t Next();
  // The first two little-endian words of the seed, padded with zeros to 16 bytes.
  void InitFromBin(std::span<const uint8_t> seed);
  // As InitFromBin with the first two bytes replaced by `length`, then four draws dropped.
  void InitFromBinAndLength(std::span<const uint8_t> seed, uint16_t length);

  uint64_t s[2] = {0, 0};
};

}  // namespace transport::ssr::tools
