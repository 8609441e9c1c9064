/*
 * Chains the parts of a key into one running 64-bit state: text goes in as 8-byte words, an
 * address as its bytes, then zone, then port, with each result seeding the next step. Seeds come
 * from the kernel or, failing that, std::random_device, and zero is redrawn.
 */
#include "common/xsync/hash.h"

#include <sys/random.h>

#include <cstring>
#include <random>

namespace common::xsync {

using detail::kP0;
using detail::kP1;
using detail::kP2;
using detail::Mix;

uint64_t Comparable(uint64_t seed, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  uint64_t h = seed ^ Mix(n ^ kP0, kP1);
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = Mix(h ^ w, kP1);
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    // n is 1 to 7 here.
    h = Mix(h ^ w ^ (static_cast<uint64_t>(n) << 56), kP2);
  }
  return Mix(h ^ kP0, kP2);
}

uint64_t Comparable(uint64_t seed, const AddrPort& ap) {
  const IP& ip = ap.Addr();
  uint64_t h = Comparable(seed, ip.Bytes());
  if (!ip.Zone().empty()) h = Comparable(h, ip.Zone());
  return Comparable(h, (static_cast<uint64_t>(ip.BitLen()) << 16) | ap.Port());
}

uint64_t MakeSeed() {
  for (;;) {
    uint64_t s = 0;
    if (getrandom(&s, sizeof s, 0) != static_cast<ssize_t>(sizeof s)) {
      std::random_device rd;
      s = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    }
    if (s != 0) return s;
  }
}

}  // namespace common::xsync
