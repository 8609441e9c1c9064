// A random source for tests: scripted draws first, then a fixed sequence.
#pragma once

#include <deque>

#include "transport/ssr/tools/tools.h"

namespace transport::ssr::tools {

class FakeRand final : public Rand {
 public:
  explicit FakeRand(uint64_t seed = 1) { gen_.s[0] = seed, gen_.s[1] = seed * 0x9E3779B97F4A7C15ull + 7; }
  // Bytes come from `byte` when set, else from the sequence.
  void Bytes(std::span<uint8_t> out) override {
    for (auto& b : out) b = fill >= 0 ? uint8_t(fill) : uint8_t(gen_.Next() >> 32);
  }
  // Intn(n) answers draws[k] % n while scripted values remain.
  uint64_t Uint64() override {
    if (!draws.empty()) {
      const uint64_t v = draws.front();
      draws.pop_front();
      return v;
    }
    return gen_.Next();
  }

  std::deque<uint64_t> draws;
  int fill = -1;

 private:
  XorShift128Plus gen_;
};

}  // namespace transport::ssr::tools
