/*
 * Hashes text with SipHash-2-4 under a key derived from one random seed per process. The data is
 * absorbed as little-endian 8-byte words, then a last word holding the tail and the length, and
 * four closing rounds mix the state before it is folded to 64 bits.
 */
#include "common/utils/maphash.h"

#include <openssl/rand.h>

#include <bit>
#include <cstring>
#include <random>

namespace common::utils {
namespace {

struct SipState {
  uint64_t v0, v1, v2, v3;
  void Round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void Absorb(uint64_t m) {
    v3 ^= m;
    Round();
    Round();
    v0 ^= m;
  }
};

uint64_t LoadLE(const char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  return v;
}

// Falls back to std::random_device when OpenSSL cannot supply bytes, and draws again on 0, so a
// returned seed is nonzero.
uint64_t DrawSeed() {
  uint64_t seed = 0;
  while (seed == 0) {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed) != 1) {
      std::random_device rd;
      seed = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    }
  }
  return seed;
}

}  // namespace

uint64_t SipHash24(uint64_t k0, uint64_t k1, std::string_view data) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  size_t full = data.size() & ~size_t{7};
  for (size_t i = 0; i < full; i += 8) s.Absorb(LoadLE(data.data() + i, 8));
  // The length modulo 256 takes the top byte and the tail at most the seven below it, so they
  // cannot overlap: 13 bytes give one full word, then five bytes with 13 on top.
  uint64_t last = static_cast<uint64_t>(data.size()) << 56;
  last |= LoadLE(data.data() + full, data.size() - full);
  s.Absorb(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.Round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

uint64_t MapHashSeed() {
  static const uint64_t seed = DrawSeed();
  return seed;
}

uint64_t MapHash(std::string_view text) {
  uint64_t seed = MapHashSeed();
  return SipHash24(seed, std::rotl(seed, 32) ^ 0x9e3779b97f4a7c15ULL, text);
}

}  // namespace common::utils
