// The seeded 64-bit hash of the concurrent map's keys: texts by their bytes, integers by their value,
// addresses with port by address, zone and port.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/netip.h"

namespace common::xsync {

namespace detail {
inline uint64_t Mix(uint64_t a, uint64_t b) {
  unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}
inline constexpr uint64_t kP0 = 0xa0761d6478bd642full;
inline constexpr uint64_t kP1 = 0xe7037ed1a0b428dbull;
inline constexpr uint64_t kP2 = 0x8ebc6af09c88c6e3ull;
}  // namespace detail

uint64_t Comparable(uint64_t seed, std::string_view s);
inline uint64_t Comparable(uint64_t seed, const std::string& s) { return Comparable(seed, std::string_view(s)); }
inline uint64_t Comparable(uint64_t seed, const char* s) { return Comparable(seed, std::string_view(s)); }

template <std::integral I>
uint64_t Comparable(uint64_t seed, I v) {
  return detail::Mix(detail::Mix(seed ^ detail::kP0, static_cast<uint64_t>(v) ^ detail::kP1), detail::kP2);
}

uint64_t Comparable(uint64_t seed, const AddrPort& ap);

// A random seed, never 0.
uint64_t MakeSeed();

// The map's default hash: Comparable over the key.
struct ComparableHash {
  template <typename K>
  uint64_t operator()(uint64_t seed, const K& key) const {
    return Comparable(seed, key);
  }
};

}  // namespace common::xsync
